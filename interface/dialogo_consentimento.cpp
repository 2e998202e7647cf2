#include "interface/dialogo_consentimento.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "interface/componentes.h"

namespace kiv::interface {

namespace {

std::string texto_contagem(std::int32_t segundos) {
    return fmt::format("Recusa automática em {} s", segundos);
}

// The countdown holds its own reference to the state, like every closure posted to the
// main loop: the dialog and its timer may outlive InterfaceLinux, and the timer must never
// tick on a freed state.
using Referencia = std::shared_ptr<InterfaceLinux::Estado>;

void liberar_referencia(gpointer dados) {
    delete static_cast<Referencia*>(dados);
}

gboolean ao_passar_segundo(gpointer dados) {
    return passo_contagem_consentimento(**static_cast<Referencia*>(dados));
}

void ao_aceitar(GtkButton*, gpointer dados) {
    responder_consentimento(*static_cast<InterfaceLinux::Estado*>(dados),
                            contrato::RespostaConsentimento::aceito);
}

void ao_recusar(GtkButton*, gpointer dados) {
    responder_consentimento(*static_cast<InterfaceLinux::Estado*>(dados),
                            contrato::RespostaConsentimento::recusado);
}

gboolean ao_fechar(GtkWidget*, GdkEvent*, gpointer dados) {
    // Closing the window is a refusal. The window is hidden when this returns and kept for
    // the next request, so GTK must not destroy it.
    responder_consentimento(*static_cast<InterfaceLinux::Estado*>(dados),
                            contrato::RespostaConsentimento::recusado);
    return TRUE;
}

}  // namespace

InterfaceLinux::Estado::~Estado() {
    for (GtkWidget* restante : {janela_consentimento, aba_anterior}) {
        if (restante != nullptr) {
            gtk_widget_destroy(restante);
        }
    }
}

void receber_pedido_consentimento(InterfaceLinux::Estado& estado,
                                  const contrato::PedidoConsentimento& pedido,
                                  std::promise<contrato::RespostaConsentimento> promessa) {
    if (estado.fechando) {
        promessa.set_value(contrato::RespostaConsentimento::sem_resposta);
        return;
    }
    mostrar_dialogo_consentimento(estado, pedido);
    estado.promessa = std::move(promessa);
    estado.consentimento_pendente = true;
}

void responder_consentimento(InterfaceLinux::Estado& estado,
                             contrato::RespostaConsentimento resposta) {
    // Removing the countdown may drop the last other reference to the state.
    const Referencia guarda = estado.shared_from_this();
    if (estado.consentimento_pendente) {
        estado.promessa.set_value(resposta);
        estado.consentimento_pendente = false;
        estado.promessa = std::promise<contrato::RespostaConsentimento>();
    }
    if (estado.fonte_contagem != 0) {
        g_source_remove(estado.fonte_contagem);
        estado.fonte_contagem = 0;
    }
    if (estado.dialogo_consentimento != nullptr) {
        GtkWidget* dialogo = estado.dialogo_consentimento;
        estado.dialogo_consentimento = nullptr;
        estado.rotulo_contagem = nullptr;
        // Hidden, not destroyed: the next request shows the same window again. Accessibility
        // clients keep the accessible objects of a window they have read for a while; once
        // its widgets were gone, every later query of theirs would reach objects without a
        // widget.
        gtk_widget_hide(dialogo);
    }
}

gboolean passo_contagem_consentimento(InterfaceLinux::Estado& estado) {
    --estado.segundos_restantes;
    if (estado.segundos_restantes <= 0) {
        estado.fonte_contagem = 0;
        responder_consentimento(estado, contrato::RespostaConsentimento::sem_resposta);
        return G_SOURCE_REMOVE;
    }
    if (estado.rotulo_contagem != nullptr) {
        gtk_label_set_text(GTK_LABEL(estado.rotulo_contagem),
                           texto_contagem(estado.segundos_restantes).c_str());
    }
    return G_SOURCE_CONTINUE;
}

namespace {

// The window, built once and kept (hidden between requests); the request's text and the
// countdown are filled in by mostrar_dialogo_consentimento.
GtkWidget* construir_janela_consentimento(InterfaceLinux::Estado& estado) {
    GtkWidget* janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(janela), "KIV Dazovo — Permitir acesso?");
    gtk_window_set_resizable(GTK_WINDOW(janela), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(janela), TRUE);
    gtk_window_set_position(GTK_WINDOW(janela), GTK_WIN_POS_CENTER);
    gtk_window_set_urgency_hint(GTK_WINDOW(janela), TRUE);
    if (GdkPixbuf* icone = icone_janela()) {
        gtk_window_set_icon(GTK_WINDOW(janela), icone);
    }

    GtkWidget* caixa = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(janela), caixa);

    GtkWidget* painel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(painel), "kiv-painel");
    gtk_widget_set_size_request(painel, 190, -1);
    GtkWidget* imagem = criar_imagem_nitida(logo(), 324);
    gtk_widget_set_margin_top(imagem, 24);
    gtk_box_pack_start(GTK_BOX(painel), imagem, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(caixa), painel, FALSE, FALSE, 0);

    GtkWidget* coluna = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_margin_start(coluna, 18);
    gtk_widget_set_margin_end(coluna, 18);
    gtk_widget_set_margin_top(coluna, 18);
    gtk_widget_set_margin_bottom(coluna, 16);
    gtk_box_pack_start(GTK_BOX(caixa), coluna, TRUE, TRUE, 0);

    gtk_box_pack_start(GTK_BOX(coluna),
                       criar_rotulo("Permitir acesso a este computador?", {"kiv-titulo"}, false),
                       FALSE, FALSE, 0);
    estado.rotulo_mensagem_consentimento = criar_rotulo("", {}, true);
    gtk_box_pack_start(GTK_BOX(coluna), estado.rotulo_mensagem_consentimento, FALSE, FALSE, 0);
    estado.rotulo_contagem_consentimento = criar_rotulo("", {"kiv-suave", "kiv-pequeno"}, false);
    gtk_box_pack_start(GTK_BOX(coluna), estado.rotulo_contagem_consentimento, FALSE, FALSE, 0);

    GtkWidget* botoes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(botoes, GTK_ALIGN_START);
    GtkWidget* aceitar = gtk_button_new_with_label("Aceitar");
    gtk_widget_set_name(aceitar, "BotaoAceitar");
    gtk_widget_set_size_request(aceitar, 115, 36);
    estado.botao_recusar_consentimento = gtk_button_new_with_label("Recusar");
    GtkWidget* recusar = estado.botao_recusar_consentimento;
    gtk_widget_set_name(recusar, "BotaoRecusar");
    gtk_widget_set_size_request(recusar, 115, 36);
    gtk_box_pack_start(GTK_BOX(botoes), aceitar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(botoes), recusar, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(coluna), botoes, FALSE, FALSE, 0);

    g_signal_connect(aceitar, "clicked", G_CALLBACK(ao_aceitar), &estado);
    g_signal_connect(recusar, "clicked", G_CALLBACK(ao_recusar), &estado);
    g_signal_connect(janela, "delete-event", G_CALLBACK(ao_fechar), &estado);
    return janela;
}

}  // namespace

void mostrar_dialogo_consentimento(InterfaceLinux::Estado& estado,
                                   const contrato::PedidoConsentimento& pedido) {
    responder_consentimento(estado, contrato::RespostaConsentimento::recusado);

    if (estado.janela_consentimento == nullptr) {
        estado.janela_consentimento = construir_janela_consentimento(estado);
    }
    GtkWidget* janela = estado.janela_consentimento;
    estado.dialogo_consentimento = janela;
    // Plain text, never markup: the names come from the other end of the connection.
    const std::string mensagem = fmt::format(
        "{} quer acessar este computador.\nComputador do Visitante: {}\nEndereço: {}\n\n"
        "Se você aceitar, o Visitante verá sua tela e poderá usar o mouse e o teclado. Você "
        "pode encerrar a sessão a qualquer momento.",
        pedido.visitante, pedido.computador, pedido.endereco);
    gtk_label_set_text(GTK_LABEL(estado.rotulo_mensagem_consentimento), mensagem.c_str());

    estado.segundos_restantes = SEGUNDOS_CONSENTIMENTO;
    estado.rotulo_contagem = estado.rotulo_contagem_consentimento;
    gtk_label_set_text(GTK_LABEL(estado.rotulo_contagem),
                       texto_contagem(estado.segundos_restantes).c_str());

    estado.fonte_contagem =
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 1, ao_passar_segundo,
                                   new Referencia(estado.shared_from_this()), liberar_referencia);

    gtk_widget_show_all(janela);
    // Enter or Space right away refuses: nobody is let in by a reflex key press.
    gtk_widget_grab_focus(estado.botao_recusar_consentimento);
    gtk_window_present(GTK_WINDOW(janela));
}

}  // namespace kiv::interface
