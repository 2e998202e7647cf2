// The consent dialog: asks the local user whether the technician may connect, counts down
// and refuses by itself. GTK thread only; InterfaceLinux::pedir_consentimento posts into
// receber_pedido_consentimento.
#pragma once

#include <future>

#include "interface/interface_linux.h"

namespace kiv::dadevi {

// The posted half of pedir_consentimento. When the main window was already closed the
// promise is answered `sem_resposta` at once and no dialog is shown; otherwise the dialog
// opens (refusing an older open request) and the promise is kept in the state until it is
// answered.
void receber_pedido_consentimento(InterfaceLinux::Estado& estado, const PedidoConsentimento& pedido,
                                  std::promise<RespostaConsentimento> promessa);

// Answers the pending request, if any, with `resposta`; in every case stops the countdown
// and destroys an open consent dialog.
void responder_consentimento(InterfaceLinux::Estado& estado, RespostaConsentimento resposta);

// Builds and shows the dialog for `pedido`.
void mostrar_dialogo_consentimento(InterfaceLinux::Estado& estado,
                                   const PedidoConsentimento& pedido);

}  // namespace kiv::dadevi
