#include "interface/dialogo_consentimento.h"

#include <fmt/format.h>

#include <string>

namespace kiv::dadevi {

namespace {

std::string texto_contagem(int32_t segundos) {
    return fmt::format("Recusa automática em {} s", segundos);
}

void adicionar_classe(GtkWidget* w, const char* classe) {
    gtk_style_context_add_class(gtk_widget_get_style_context(w), classe);
}

// The logo at half its pixel size through a surface of scale 2, so it stays sharp on
// high-density screens; an empty label stands in when there is no logo.
GtkWidget* criar_logo(GdkPixbuf* logo, int pixels) {
    if (logo != nullptr) {
        GdkPixbuf* escalado = gdk_pixbuf_scale_simple(logo, pixels, pixels, GDK_INTERP_HYPER);
        if (escalado != nullptr) {
            cairo_surface_t* superficie =
                gdk_cairo_surface_create_from_pixbuf(escalado, 2, nullptr);
            g_object_unref(escalado);
            GtkWidget* imagem = gtk_image_new_from_surface(superficie);
            cairo_surface_destroy(superficie);
            return imagem;
        }
    }
    return gtk_label_new("");
}

gboolean passo_contagem(gpointer dados) {
    auto& estado = *static_cast<EstadoConsentimento*>(dados);
    --estado.segundos_restantes;
    if (estado.segundos_restantes <= 0) {
        // Returning G_SOURCE_REMOVE ends the timer; it must not be removed a second time.
        estado.fonte_contagem = 0;
        responder_consentimento(estado, RespostaConsentimento::sem_resposta);
        return G_SOURCE_REMOVE;
    }
    gtk_label_set_text(GTK_LABEL(estado.rotulo_contagem),
                       texto_contagem(estado.segundos_restantes).c_str());
    return G_SOURCE_CONTINUE;
}

void ao_aceitar(GtkButton*, gpointer dados) {
    responder_consentimento(*static_cast<EstadoConsentimento*>(dados),
                            RespostaConsentimento::aceito);
}

void ao_recusar(GtkButton*, gpointer dados) {
    responder_consentimento(*static_cast<EstadoConsentimento*>(dados),
                            RespostaConsentimento::recusado);
}

gboolean ao_fechar(GtkWidget*, GdkEvent*, gpointer dados) {
    // Closing the window is a refusal; the window is already destroyed when this returns.
    responder_consentimento(*static_cast<EstadoConsentimento*>(dados),
                            RespostaConsentimento::recusado);
    return TRUE;
}

}  // namespace

Temporizador temporizador_glib(guint segundos) {
    Temporizador t;
    t.iniciar = [segundos](GSourceFunc passo, gpointer dados) {
        return g_timeout_add_seconds(segundos, passo, dados);
    };
    t.remover = [](guint fonte) { g_source_remove(fonte); };
    return t;
}

void responder_consentimento(EstadoConsentimento& estado, RespostaConsentimento resposta) {
    if (estado.consentimento_pendente) {
        estado.promessa.set_value(resposta);
        estado.consentimento_pendente = false;
        estado.promessa = std::promise<RespostaConsentimento>();
    }
    if (estado.fonte_contagem != 0) {
        estado.contagem.remover(estado.fonte_contagem);
        estado.fonte_contagem = 0;
    }
    if (estado.dialogo_consentimento != nullptr) {
        GtkWidget* dialogo = estado.dialogo_consentimento;
        estado.dialogo_consentimento = nullptr;
        estado.rotulo_contagem = nullptr;
        gtk_widget_destroy(dialogo);
    }
}

void mostrar_dialogo_consentimento(EstadoConsentimento& estado, const PedidoConsentimento& pedido) {
    responder_consentimento(estado, RespostaConsentimento::recusado);

    GtkWidget* janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    estado.dialogo_consentimento = janela;
    gtk_window_set_title(GTK_WINDOW(janela), "KIV Dazovo — Permitir acesso?");
    gtk_window_set_resizable(GTK_WINDOW(janela), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(janela), TRUE);
    gtk_window_set_position(GTK_WINDOW(janela), GTK_WIN_POS_CENTER);
    gtk_window_set_urgency_hint(GTK_WINDOW(janela), TRUE);
    if (estado.icone != nullptr) {
        gtk_window_set_icon(GTK_WINDOW(janela), estado.icone);
    }

    GtkWidget* caixa = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(janela), caixa);

    GtkWidget* painel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    adicionar_classe(painel, "kiv-painel");
    gtk_widget_set_size_request(painel, 190, -1);
    GtkWidget* logo = criar_logo(estado.logo, 324);
    gtk_widget_set_margin_top(logo, 24);
    gtk_box_pack_start(GTK_BOX(painel), logo, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(caixa), painel, FALSE, FALSE, 0);

    GtkWidget* coluna = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_margin_start(coluna, 18);
    gtk_widget_set_margin_end(coluna, 18);
    gtk_widget_set_margin_top(coluna, 18);
    gtk_widget_set_margin_bottom(coluna, 16);
    gtk_box_pack_start(GTK_BOX(caixa), coluna, TRUE, TRUE, 0);

    GtkWidget* titulo = gtk_label_new("Permitir acesso a este computador?");
    gtk_label_set_xalign(GTK_LABEL(titulo), 0.0f);
    adicionar_classe(titulo, "kiv-titulo");
    gtk_box_pack_start(GTK_BOX(coluna), titulo, FALSE, FALSE, 0);

    const std::string mensagem = fmt::format(
        "{} quer acessar este computador.\nComputador do Visitante: {}\nEndereço: {}\n\n"
        "Se você aceitar, o Visitante verá sua tela e poderá usar o mouse e o teclado. Você "
        "pode encerrar a sessão a qualquer momento.",
        pedido.visitante, pedido.computador, pedido.endereco);
    // Plain text, never markup: the names come from the other side of the connection.
    GtkWidget* rotulo_mensagem = gtk_label_new(mensagem.c_str());
    gtk_label_set_xalign(GTK_LABEL(rotulo_mensagem), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(rotulo_mensagem), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(rotulo_mensagem), 40);
    gtk_box_pack_start(GTK_BOX(coluna), rotulo_mensagem, FALSE, FALSE, 0);

    estado.segundos_restantes = SEGUNDOS_CONSENTIMENTO;
    estado.rotulo_contagem = gtk_label_new(texto_contagem(estado.segundos_restantes).c_str());
    gtk_label_set_xalign(GTK_LABEL(estado.rotulo_contagem), 0.0f);
    adicionar_classe(estado.rotulo_contagem, "kiv-suave");
    adicionar_classe(estado.rotulo_contagem, "kiv-pequeno");
    gtk_box_pack_start(GTK_BOX(coluna), estado.rotulo_contagem, FALSE, FALSE, 0);

    GtkWidget* botoes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(botoes, GTK_ALIGN_START);
    GtkWidget* aceitar = gtk_button_new_with_label("Aceitar");
    gtk_widget_set_name(aceitar, "BotaoAceitar");
    gtk_widget_set_size_request(aceitar, 115, 36);
    GtkWidget* recusar = gtk_button_new_with_label("Recusar");
    gtk_widget_set_name(recusar, "BotaoRecusar");
    gtk_widget_set_size_request(recusar, 115, 36);
    gtk_box_pack_start(GTK_BOX(botoes), aceitar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(botoes), recusar, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(coluna), botoes, FALSE, FALSE, 0);

    g_signal_connect(aceitar, "clicked", G_CALLBACK(ao_aceitar), &estado);
    g_signal_connect(recusar, "clicked", G_CALLBACK(ao_recusar), &estado);
    g_signal_connect(janela, "delete-event", G_CALLBACK(ao_fechar), &estado);

    estado.fonte_contagem = estado.contagem.iniciar(passo_contagem, &estado);

    gtk_widget_show_all(janela);
    // Enter or Space right away refuses: nobody is let in by a reflex key press.
    gtk_widget_grab_focus(recusar);
    gtk_window_present(GTK_WINDOW(janela));
}

void receber_pedido_consentimento(EstadoConsentimento& estado, const PedidoConsentimento& pedido,
                                  std::shared_ptr<std::promise<RespostaConsentimento>> promessa,
                                  bool fechando) {
    if (fechando) {
        promessa->set_value(RespostaConsentimento::sem_resposta);
        return;
    }
    mostrar_dialogo_consentimento(estado, pedido);
    estado.promessa = std::move(*promessa);
    estado.consentimento_pendente = true;
}

}  // namespace kiv::dadevi
