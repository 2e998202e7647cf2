#include "interface/dialogo_consentimento.h"

namespace kiv::dadevi {

// Placeholder owned by the consent-dialog work: it keeps and answers the promise exactly
// once, but shows no dialog yet.

void receber_pedido_consentimento(InterfaceLinux::Estado& estado, const PedidoConsentimento& pedido,
                                  std::promise<RespostaConsentimento> promessa) {
    if (estado.fechando) {
        promessa.set_value(RespostaConsentimento::sem_resposta);
        return;
    }
    mostrar_dialogo_consentimento(estado, pedido);
    estado.promessa = std::move(promessa);
    estado.consentimento_pendente = true;
}

void responder_consentimento(InterfaceLinux::Estado& estado, RespostaConsentimento resposta) {
    if (estado.consentimento_pendente) {
        estado.promessa.set_value(resposta);
        estado.consentimento_pendente = false;
        estado.promessa = {};
    }
    if (estado.fonte_contagem != 0) {
        g_source_remove(estado.fonte_contagem);
        estado.fonte_contagem = 0;
    }
    if (estado.dialogo_consentimento != nullptr) {
        GtkWidget* dialogo = estado.dialogo_consentimento;
        estado.dialogo_consentimento = nullptr;
        gtk_widget_destroy(dialogo);
    }
}

void mostrar_dialogo_consentimento(InterfaceLinux::Estado& estado, const PedidoConsentimento&) {
    responder_consentimento(estado, RespostaConsentimento::recusado);
}

}  // namespace kiv::dadevi
