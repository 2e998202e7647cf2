// The consent dialog: asks the person at this computer whether the technician may connect,
// counting down from 60 seconds and refusing by itself when nobody answers.
//
// Thread: GTK thread only; InterfaceLinux::pedir_consentimento posts into
// receber_pedido_consentimento. The only value that leaves this thread is the answer, set
// on the promise whose future the agent's intake thread waits on.
//
// Every request is answered exactly once, and the answer is set before the countdown and
// the window go away, however the dialog ends.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <future>

#include "interface/interface_linux.h"

namespace kiv::interface {

inline constexpr std::int32_t SEGUNDOS_CONSENTIMENTO = 60;

// The posted half of pedir_consentimento. When the main window was already closed the
// promise is answered `sem_resposta` at once and no dialog is shown; otherwise the dialog
// opens (refusing an older open request) and the promise is kept in the state until it is
// answered.
void receber_pedido_consentimento(InterfaceLinux::Estado& estado,
                                  const contrato::PedidoConsentimento& pedido,
                                  std::promise<contrato::RespostaConsentimento> promessa);

// Answers the pending request, if any, with `resposta`; in every case stops the countdown
// and destroys an open consent dialog.
void responder_consentimento(InterfaceLinux::Estado& estado,
                             contrato::RespostaConsentimento resposta);

// Refuses an earlier open request (the newest always wins), then builds and shows the
// dialog for `pedido` with the countdown at 60 and its timer started. The new request's
// promise is not touched.
void mostrar_dialogo_consentimento(InterfaceLinux::Estado& estado,
                                   const contrato::PedidoConsentimento& pedido);

// One step of the countdown, what the one-second timer `fonte_contagem` runs: one second
// less on the label, and at zero the answer `sem_resposta`. Returns G_SOURCE_CONTINUE
// while the countdown goes on; G_SOURCE_REMOVE after it answered, with `fonte_contagem`
// already 0, so the caller's timer ends by that return and is not removed again.
//
// A test drives the countdown by hand by removing that timer (g_source_remove, then
// `fonte_contagem` = 0) and calling this instead, one call per second it wants to pass.
gboolean passo_contagem_consentimento(InterfaceLinux::Estado& estado);

}  // namespace kiv::interface
