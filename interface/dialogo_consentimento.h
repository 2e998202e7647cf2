// The consent dialog: asks the person at this computer whether the technician may connect,
// counting down from 60 seconds and refusing by itself when nobody answers.
//
// Thread: everything here runs on the GTK thread. The only value that leaves it is the
// answer, set on the promise whose future the agent's intake thread waits on.
//
// Every request is answered exactly once, and the answer is set before the dialog's timer
// and window go away, however the dialog ends.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "interface/contrato/interface_dadevi.h"

namespace kiv::dadevi {

// A repeating timer as the dialog uses it: iniciar arms passo(dados) and returns a nonzero
// id; the timer stops when passo returns G_SOURCE_REMOVE or when remover is called with the
// id (never both). The default ticks every second on the main loop; tests put in a timer
// they step by hand, so the countdown never has to be waited for.
struct Temporizador {
    std::function<guint(GSourceFunc passo, gpointer dados)> iniciar;
    std::function<void(guint fonte)> remover;
};

// g_timeout_add_seconds with the given period and g_source_remove.
Temporizador temporizador_glib(guint segundos);

inline constexpr int32_t SEGUNDOS_CONSENTIMENTO = 60;

// The consent part of the window's state. Lives inside the window's shared state, so it
// stays alive while any closure or signal handler that points at it can still run.
struct EstadoConsentimento {
    GtkWidget* dialogo_consentimento = nullptr;  // the open consent window, or null
    GtkWidget* rotulo_contagem = nullptr;        // its countdown label
    std::promise<RespostaConsentimento> promessa;
    bool consentimento_pendente = false;  // promessa holds an unanswered promise
    int32_t segundos_restantes = 0;
    guint fonte_contagem = 0;  // 0 when no countdown runs
    Temporizador contagem = temporizador_glib(1);
    // The main window's icon and logo, owned by the window, when they could be decoded.
    GdkPixbuf* icone = nullptr;
    GdkPixbuf* logo = nullptr;

    EstadoConsentimento() = default;
    EstadoConsentimento(const EstadoConsentimento&) = delete;
    EstadoConsentimento& operator=(const EstadoConsentimento&) = delete;
};

// Answers the pending request, if any, with the given answer; then, in every case, stops
// the countdown and destroys an open dialog.
void responder_consentimento(EstadoConsentimento& estado, RespostaConsentimento resposta);

// Refuses an earlier open request (the newest always wins), then builds and shows the
// dialog for this one with the countdown at 60. Does not touch promessa for the new one.
void mostrar_dialogo_consentimento(EstadoConsentimento& estado, const PedidoConsentimento& pedido);

// What the closure posted by pedir_consentimento does on the GTK thread: with the main
// window already closed answers sem_resposta at once and shows nothing; otherwise shows the
// dialog and makes this request's promise the pending one.
void receber_pedido_consentimento(EstadoConsentimento& estado, const PedidoConsentimento& pedido,
                                  std::shared_ptr<std::promise<RespostaConsentimento>> promessa,
                                  bool fechando);

}  // namespace kiv::dadevi
