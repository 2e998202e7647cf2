/*
 * Builds, refreshes and retires the floating window that tells the user a remote session is
 * running and lets them end it. `mostrar_aba_sessao` clears the previous session, stores the new
 * data, then builds a small handle and a larger panel in one window, of which one is visible at a
 * time. GTK callbacks and a 500 ms timer then work on the shared `Estado`: the callbacks switch,
 * drag or run session actions, and the timer rewrites the time and transfer rows. Size changes end
 * in `posicionar_aba`, which puts the window back in place. `ocultar_aba_sessao` stops the timer
 * before letting go of widgets and actions.
 */
#include "interface/aba_sessao.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "interface/componentes.h"
#include "interface/dialogos.h"
#include "interface/formatacao.h"

namespace kiv::interface {

namespace {

using Estado = InterfaceLinux::Estado;

void adicionar_classe(GtkWidget* w, const char* classe) {
    gtk_style_context_add_class(gtk_widget_get_style_context(w), classe);
}

// Safe to repeat on each refresh: adding a class that is already there, or removing one that is
// not, changes nothing in GTK.
void definir_classe(GtkWidget* w, const char* classe, bool presente) {
    GtkStyleContext* contexto = gtk_widget_get_style_context(w);
    if (presente) {
        gtk_style_context_add_class(contexto, classe);
    } else {
        gtk_style_context_remove_class(contexto, classe);
    }
}

// Shrinks the window to its natural size, then puts it back against the edge.
void reajustar(Estado& e) {
    // GTK raises the 1×1 request to the smallest size the visible content permits, so this works
    // after both expanding and collapsing.
    gtk_window_resize(GTK_WINDOW(e.aba), 1, 1);
    posicionar_aba(e);
}

// Reached from `ao_soltar` when a press on the handle turns out to be a click. The visibility
// changes come before `reajustar`, which measures whatever is visible at that moment.
void expandir(Estado& e) {
    e.aba_expandida = true;
    gtk_widget_hide(e.alca);
    gtk_widget_show(e.painel);
    gtk_window_present(GTK_WINDOW(e.aba));
    reajustar(e);
}

// Only swaps panel for handle; the session, the timer and the row contents carry on, so expanding
// again shows current data.
void ao_recolher(GtkButton*, gpointer dados) {
    auto& e = *static_cast<Estado*>(dados);
    e.aba_expandida = false;
    gtk_widget_show(e.alca);
    gtk_widget_hide(e.painel);
    reajustar(e);
}

// Starts a gesture that `ao_mover` and `ao_soltar` continue. It records where the pointer and the
// window were, because the drag is computed from these starting points and not from step to step.
// A press of another button leaves `pressionado` false, so it neither drags nor expands.
gboolean ao_pressionar(GtkWidget*, GdkEventButton* evento, gpointer dados) {
    auto& e = *static_cast<Estado*>(dados);
    e.arrastou = false;
    e.pressionado = evento->button == 1;
    // Root coordinates are needed because the window itself moves during the drag; coordinates
    // relative to it would shift with each move.
    e.y_raiz_inicial = evento->y_root;
    gint y = 0;
    gtk_window_get_position(GTK_WINDOW(e.aba), nullptr, &y);
    e.y_janela_inicial = y;
    return TRUE;
}

// Motion also arrives with no button held, hence the check on `pressionado`.
gboolean ao_mover(GtkWidget*, GdkEventMotion* evento, gpointer dados) {
    auto& e = *static_cast<Estado*>(dados);
    if (!e.pressionado) {
        return TRUE;
    }
    // `arrastou` latches: once the threshold has been passed, moving back near the starting point
    // still moves the tab, and the release no longer counts as a click.
    if (e.arrastou || excede_limiar_arrasto(e.y_raiz_inicial, evento->y_root)) {
        e.arrastou = true;
        // Only the height follows the pointer. `posicionar_aba` computes the horizontal position
        // and may replace this height with the one it settles on.
        e.aba_y = aba_y_arrastada(e.y_raiz_inicial, evento->y_root, e.y_janela_inicial);
        posicionar_aba(e);
    }
    return TRUE;
}

// Ends the gesture begun in `ao_pressionar`. `pressionado` is cleared on either outcome, so later
// motion without a press is ignored.
gboolean ao_soltar(GtkWidget*, GdkEventButton*, gpointer dados) {
    auto& e = *static_cast<Estado*>(dados);
    // Only a press that stayed within the threshold is a click; a drag never expands.
    if (e.pressionado && !e.arrastou) {
        expandir(e);
    }
    e.pressionado = false;
    return TRUE;
}

// Ending takes two steps: this one only swaps the button for the Sim/Não question, and
// `ao_confirmar_encerrar` does the actual request. `ao_nao_encerrar` reverses the swap.
void ao_encerrar(GtkButton*, gpointer dados) {
    auto& e = *static_cast<Estado*>(dados);
    gtk_widget_hide(e.botao_encerrar);
    gtk_widget_show_all(e.caixa_confirmacao);
    // The question is wider than the button: the tab is placed again at once, or it would
    // stick out past the edge until the next refresh moved it, under the user's pointer.
    reajustar(e);
}

void ao_nao_encerrar(GtkButton*, gpointer dados) {
    auto& e = *static_cast<Estado*>(dados);
    gtk_widget_hide(e.caixa_confirmacao);
    gtk_widget_show(e.botao_encerrar);
    reajustar(e);
}

void ao_confirmar_encerrar(GtkButton*, gpointer dados) {
    auto& e = *static_cast<Estado*>(dados);
    // The tab stays until the session runner hides it.
    if (e.acoes.encerrar) {
        e.acoes.encerrar();
    }
}

void ao_enviar_arquivo(GtkButton*, gpointer dados) {
    escolher_arquivo_para_enviar(*static_cast<Estado*>(dados));
}

// Returning TRUE stops GTK's default handling of a close request, which would destroy the window
// while `Estado` still points to it and its labels.
gboolean ao_fechar(GtkWidget*, GdkEvent*, gpointer) {
    return TRUE;  // the tab lives as long as the session
}

// Undoes minimizing at once, so the notice of a running session stays on screen. FALSE lets GTK go
// on handling the state change.
gboolean ao_mudar_estado(GtkWidget* janela, GdkEventWindowState* evento, gpointer) {
    if ((evento->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0) {
        gtk_window_deiconify(GTK_WINDOW(janela));
    }
    return FALSE;
}

// The refresh holds its own reference to the state, like every closure posted to the main
// loop: the tab may outlive InterfaceLinux, and the timer must never run on a freed state.
using Referencia = std::shared_ptr<Estado>;

// Runs when GLib drops the timer source, as after `g_source_remove`. Deleting the heap-allocated
// `shared_ptr` gives up the timer's share of the state, which may be the last one.
void liberar_referencia(gpointer dados) {
    delete static_cast<Referencia*>(dados);
}

// `dados` points to a `shared_ptr`, hence the double dereference. The timer goes on until
// `ocultar_aba_sessao` removes it.
gboolean ao_atualizar(gpointer dados) {
    atualizar_aba(**static_cast<Referencia*>(dados));
    return G_SOURCE_CONTINUE;
}

// The row buttons already use their callback data for the row, so the state travels as object data
// under the key "estado", set in `construir_linha`. The result is null if that key was not set.
Estado* estado_do_botao(GtkButton* botao) {
    return static_cast<Estado*>(g_object_get_data(G_OBJECT(botao), "estado"));
}

// `linha.id` is read at the moment of the click, so the request goes to the transfer the row shows
// then, even if the row showed another one earlier.
void ao_cancelar_transferencia(GtkButton* botao, gpointer dados) {
    const auto& linha = *static_cast<LinhaTransferencia*>(dados);
    Estado* e = estado_do_botao(botao);
    if (e != nullptr && e->acoes.cancelar_transferencia) {
        e->acoes.cancelar_transferencia(linha.id);
    }
}

void ao_abrir_pasta(GtkButton* botao, gpointer dados) {
    const auto& linha = *static_cast<LinhaTransferencia*>(dados);
    Estado* e = estado_do_botao(botao);
    if (e == nullptr) {
        return;
    }
    // `linha.caminho` is empty unless the transfer is complete, so the received-files folder is
    // passed along as the other candidate. An empty result means there is nothing to open.
    const std::filesystem::path pasta = pasta_para_abrir(linha.caminho, e->info.pasta_recebidos);
    if (pasta.empty()) {
        return;
    }
    std::error_code erro;
    // The `error_code` overload keeps a filesystem error from being thrown through GTK's C code.
    // The error is not examined; opening is attempted regardless.
    std::filesystem::create_directories(pasta, erro);
    gchar* uri = g_filename_to_uri(pasta.c_str(), nullptr, nullptr);
    // `g_filename_to_uri` returns null when it cannot convert the path, for instance a relative
    // one. A string it does return belongs to the caller.
    if (uri != nullptr) {
        gtk_show_uri_on_window(nullptr, uri, GDK_CURRENT_TIME, nullptr);
        g_free(uri);
    }
}

GtkWidget* criar_botao_link(const char* texto) {
    GtkWidget* botao = gtk_button_new_with_label(texto);
    gtk_button_set_relief(GTK_BUTTON(botao), GTK_RELIEF_NONE);
    adicionar_classe(botao, "kiv-link");
    return botao;
}

// Creates the widgets of one row with empty texts; `atualizar_linha` fills them and decides which
// buttons show. Both buttons keep the address of `linha`, so the row must already be at its final
// place in the vector.
void construir_linha(Estado& e, LinhaTransferencia& linha, GtkWidget* corpo) {
    linha.caixa = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    linha.rotulo_nome = criar_rotulo("", {"kiv-subtitulo"}, false);
    gtk_label_set_ellipsize(GTK_LABEL(linha.rotulo_nome), PANGO_ELLIPSIZE_MIDDLE);
    linha.rotulo_direcao = criar_rotulo("", {"kiv-suave", "kiv-pequeno"}, false);
    linha.barra = gtk_progress_bar_new();
    linha.rotulo_estado = criar_rotulo("", {"kiv-suave", "kiv-pequeno"}, false);
    gtk_label_set_ellipsize(GTK_LABEL(linha.rotulo_estado), PANGO_ELLIPSIZE_END);
    GtkWidget* botoes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    linha.botao_cancelar = criar_botao_link("Cancelar");
    linha.botao_abrir = criar_botao_link("Abrir pasta");
    gtk_box_pack_start(GTK_BOX(botoes), linha.botao_cancelar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(botoes), linha.botao_abrir, FALSE, FALSE, 0);
    for (GtkWidget* w :
         {linha.rotulo_nome, linha.rotulo_direcao, linha.barra, linha.rotulo_estado, botoes}) {
        gtk_box_pack_start(GTK_BOX(linha.caixa), w, FALSE, FALSE, 0);
    }
    g_object_set_data(G_OBJECT(linha.botao_cancelar), "estado", &e);
    g_object_set_data(G_OBJECT(linha.botao_abrir), "estado", &e);
    // The row lives in `linhas`, which keeps its four elements in place until the tab (and
    // with it these buttons) is destroyed.
    g_signal_connect(linha.botao_cancelar, "clicked", G_CALLBACK(ao_cancelar_transferencia),
                     &linha);
    g_signal_connect(linha.botao_abrir, "clicked", G_CALLBACK(ao_abrir_pasta), &linha);
    gtk_box_pack_start(GTK_BOX(corpo), linha.caixa, FALSE, FALSE, 0);
}

GtkWidget* construir_alca(Estado& e) {
    // Boxes and labels have no window of their own to receive input; the event box supplies one
    // for the press, motion and release handlers.
    GtkWidget* alca = gtk_event_box_new();
    GtkWidget* caixa = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_size_request(caixa, 46, ALTURA_ALCA);
    gtk_widget_set_valign(caixa, GTK_ALIGN_CENTER);
    // 60 device pixels are shown as 30 logical ones, which fits the requested width of 46.
    gtk_box_pack_start(GTK_BOX(caixa), criar_imagem_nitida(icone_janela(), 60), FALSE, FALSE, 14);
    GtkWidget* ponto = gtk_label_new("●");
    adicionar_classe(ponto, "kiv-ponto");
    gtk_box_pack_start(GTK_BOX(caixa), ponto, FALSE, FALSE, 0);
    GtkWidget* seta = gtk_label_new("‹");
    adicionar_classe(seta, "kiv-subtitulo");
    gtk_box_pack_start(GTK_BOX(caixa), seta, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(alca), caixa);
    gtk_widget_set_tooltip_text(alca, "Sessão remota ativa — clique para ver detalhes");
    gtk_widget_add_events(
        alca, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(alca, "button-press-event", G_CALLBACK(ao_pressionar), &e);
    g_signal_connect(alca, "motion-notify-event", G_CALLBACK(ao_mover), &e);
    g_signal_connect(alca, "button-release-event", G_CALLBACK(ao_soltar), &e);
    return alca;
}

// Visitor, computer and address are copied into labels once, here, so `e.info` must be set
// beforehand. Only the time, the rows and the empty-list label are kept up to date by
// `atualizar_aba`.
GtkWidget* construir_painel(Estado& e) {
    GtkWidget* painel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_size_request(painel, 360, -1);

    GtkWidget* cabecalho = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    adicionar_classe(cabecalho, "kiv-aba-cabecalho");
    GtkWidget* titulos = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_margin_start(titulos, 16);
    gtk_widget_set_margin_top(titulos, 12);
    gtk_widget_set_margin_bottom(titulos, 12);
    gtk_box_pack_start(GTK_BOX(titulos),
                       criar_rotulo("● Sessão remota ativa", {"kiv-subtitulo"}, false), FALSE,
                       FALSE, 0);
    gtk_box_pack_start(
        GTK_BOX(titulos),
        criar_rotulo(e.info.nao_supervisionado ? "Acesso não supervisionado (senha fixa)"
                                               : "Seu computador está sendo acessado",
                     {"kiv-pequeno"}, false),
        FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(cabecalho), titulos, TRUE, TRUE, 0);
    GtkWidget* recolher = gtk_button_new_with_label("›");
    gtk_widget_set_tooltip_text(recolher, "Recolher (a sessão continua)");
    gtk_button_set_relief(GTK_BUTTON(recolher), GTK_RELIEF_NONE);
    gtk_widget_set_valign(recolher, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_end(recolher, 8);
    gtk_box_pack_end(GTK_BOX(cabecalho), recolher, FALSE, FALSE, 0);
    g_signal_connect(recolher, "clicked", G_CALLBACK(ao_recolher), &e);
    gtk_box_pack_start(GTK_BOX(painel), cabecalho, FALSE, FALSE, 0);

    GtkWidget* corpo = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_margin_start(corpo, 16);
    gtk_widget_set_margin_end(corpo, 16);
    gtk_widget_set_margin_bottom(corpo, 14);
    auto empacotar = [corpo](GtkWidget* w, guint espaco = 0) {
        gtk_box_pack_start(GTK_BOX(corpo), w, FALSE, FALSE, espaco);
    };
    empacotar(criar_rotulo("VISITANTE", {"kiv-secao"}, false));
    empacotar(criar_rotulo(e.info.visitante, {"kiv-subtitulo"}, true));
    empacotar(criar_rotulo(e.info.computador + "  ·  " + e.info.endereco, {"kiv-suave"}, true));
    e.rotulo_tempo = criar_rotulo("", {"kiv-suave"}, false);
    empacotar(e.rotulo_tempo);
    empacotar(gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), 4);
    empacotar(criar_rotulo("TRANSFERÊNCIAS", {"kiv-secao"}, false));
    e.rotulo_sem_transferencias =
        criar_rotulo("Nenhuma transferência nesta sessão.", {"kiv-suave"}, false);
    empacotar(e.rotulo_sem_transferencias);
    e.linhas.clear();
    // The four rows are created in one step before any address is taken. Adding elements later
    // could move them and leave the button callbacks with stale pointers.
    e.linhas.resize(LINHAS_TRANSFERENCIA);
    for (LinhaTransferencia& linha : e.linhas) {
        construir_linha(e, linha, corpo);
    }
    GtkWidget* enviar = gtk_button_new_with_label("Enviar arquivo ao Visitante");
    gtk_widget_set_name(enviar, "BotaoEnviarArquivo");
    g_signal_connect(enviar, "clicked", G_CALLBACK(ao_enviar_arquivo), &e);
    empacotar(enviar, 4);
    e.rotulo_envio = criar_rotulo("", {"kiv-vermelho", "kiv-pequeno"}, true);
    empacotar(e.rotulo_envio);
    empacotar(gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), 4);

    e.botao_encerrar = gtk_button_new_with_label("Encerrar sessão");
    gtk_widget_set_name(e.botao_encerrar, "BotaoEncerrarSessao");
    adicionar_classe(e.botao_encerrar, "kiv-perigo");
    g_signal_connect(e.botao_encerrar, "clicked", G_CALLBACK(ao_encerrar), &e);
    empacotar(e.botao_encerrar);

    e.caixa_confirmacao = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(e.caixa_confirmacao),
                       criar_rotulo("Encerrar a sessão agora?", {"kiv-subtitulo"}, false), TRUE,
                       TRUE, 0);
    GtkWidget* sim = gtk_button_new_with_label("Sim");
    gtk_widget_set_name(sim, "BotaoConfirmarEncerrar");
    adicionar_classe(sim, "kiv-perigo");
    g_signal_connect(sim, "clicked", G_CALLBACK(ao_confirmar_encerrar), &e);
    GtkWidget* nao = gtk_button_new_with_label("Não");
    g_signal_connect(nao, "clicked", G_CALLBACK(ao_nao_encerrar), &e);
    gtk_box_pack_start(GTK_BOX(e.caixa_confirmacao), sim, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(e.caixa_confirmacao), nao, FALSE, FALSE, 0);
    empacotar(e.caixa_confirmacao);

    gtk_box_pack_start(GTK_BOX(painel), corpo, FALSE, FALSE, 0);
    return painel;
}

// Needs `info` and `acoes` already stored and no earlier timer running. The order matters: create
// both views, show everything, hide what should not be seen, measure and place, then start the
// refresh.
void construir_aba(Estado& e) {
    e.aba = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* janela = GTK_WINDOW(e.aba);
    gtk_window_set_title(janela, "KIV Dazovo — Sessão remota ativa");
    gtk_window_set_decorated(janela, FALSE);
    // With resizing off, the window's size follows its content instead of the user's hand.
    gtk_window_set_resizable(janela, FALSE);
    gtk_window_set_keep_above(janela, TRUE);
    gtk_window_stick(janela);
    gtk_window_set_skip_pager_hint(janela, TRUE);
    // Appearing must not take the keyboard from the program in use. An unattended session asks for
    // attention explicitly through `gtk_window_present` below.
    gtk_window_set_focus_on_map(janela, FALSE);
    gtk_window_set_type_hint(janela, GDK_WINDOW_TYPE_HINT_UTILITY);
    if (GdkPixbuf* icone = icone_janela()) {
        gtk_window_set_icon(janela, icone);
    }

    GtkWidget* externa = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    adicionar_classe(externa, "kiv-aba");
    gtk_container_add(GTK_CONTAINER(e.aba), externa);
    e.alca = construir_alca(e);
    gtk_box_pack_start(GTK_BOX(externa), e.alca, FALSE, FALSE, 0);
    e.painel = construir_painel(e);
    gtk_box_pack_start(GTK_BOX(externa), e.painel, FALSE, FALSE, 0);

    g_signal_connect(e.aba, "delete-event", G_CALLBACK(ao_fechar), &e);
    g_signal_connect(e.aba, "window-state-event", G_CALLBACK(ao_mudar_estado), &e);

    // Must come before the hiding below, since `show_all` would bring back the confirmation box
    // and whichever of handle or panel is meant to stay hidden.
    gtk_widget_show_all(e.aba);
    gtk_widget_hide(e.caixa_confirmacao);
    // The user has just accepted an attended session; an unattended one must be noticed.
    e.aba_expandida = e.info.nao_supervisionado;
    gtk_widget_set_visible(e.alca, !e.aba_expandida);
    gtk_widget_set_visible(e.painel, e.aba_expandida);
    if (e.aba_expandida) {
        gtk_window_present(janela);
    }
    reajustar(e);
    if (e.info.nao_supervisionado) {
        gdk_display_beep(gdk_display_get_default());
    }
    // The source owns the new `shared_ptr` and frees it through `liberar_referencia`. Its id is
    // kept because removing the source is the only way this timer ends.
    e.fonte_aba = g_timeout_add_full(G_PRIORITY_DEFAULT, 500, ao_atualizar,
                                     new Referencia(e.shared_from_this()), liberar_referencia);
    // The first tick is 500 ms away; without this call the tab would open with a blank time and
    // four empty rows.
    atualizar_aba(e);
}

// Rows are matched to transfers by position, not by id, so a row may change transfer between
// refreshes. Each text, class and visibility is therefore set again from `t`, leaving nothing of
// the former occupant.
void atualizar_linha(LinhaTransferencia& linha, const contrato::InfoTransferencia& t) {
    const bool terminada = !contrato::transferencia_ativa(t.estado);
    const bool enviada = t.direcao == contrato::DirecaoTransferencia::saida;
    linha.id = t.id;
    // The path is offered only once the transfer is complete; until then `ao_abrir_pasta` sees an
    // empty path.
    linha.caminho = t.estado == contrato::TRANSF_CONCLUIDA ? t.caminho : std::filesystem::path();
    gtk_label_set_text(GTK_LABEL(linha.rotulo_nome), ((enviada ? "↑ " : "↓ ") + t.nome).c_str());
    gtk_label_set_text(GTK_LABEL(linha.rotulo_direcao),
                       enviada ? "enviado ao Visitante" : "recebido do Visitante");
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(linha.barra), fracao_transferencia(t));
    definir_classe(linha.barra, "kiv-verde", t.estado == contrato::TRANSF_CONCLUIDA);
    definir_classe(linha.barra, "kiv-vermelho", t.estado == contrato::TRANSF_FALHOU);
    gtk_label_set_text(GTK_LABEL(linha.rotulo_estado), texto_estado_transferencia(t).c_str());
    definir_classe(linha.rotulo_estado, "kiv-vermelho", t.estado == contrato::TRANSF_FALHOU);
    // Also shows both buttons, so it has to precede the two visibility rules below.
    gtk_widget_show_all(linha.caixa);
    gtk_widget_set_visible(linha.botao_cancelar, !terminada);
    // A running outgoing transfer offers only cancel, and a running incoming one offers both
    // buttons. After a failure, an outgoing row has neither, while an incoming one still offers
    // the folder.
    gtk_widget_set_visible(linha.botao_abrir, !enviada || t.estado == contrato::TRANSF_CONCLUIDA);
}

}  // namespace

void mostrar_aba_sessao(Estado& estado, contrato::InfoSessao info, contrato::AcoesSessao acoes) {
    // Has to run first: it resets `acoes`, so calling it after the assignments would throw away
    // the new session's actions.
    ocultar_aba_sessao(estado);
    estado.info = std::move(info);
    estado.acoes = std::move(acoes);
    construir_aba(estado);
}

// Can be called with no tab shown, since the timer and widget steps are each skipped when there is
// nothing to release. `estado` must be owned by a `shared_ptr` even then, because
// `shared_from_this` is called unconditionally. `aba_y` is left alone so that the next tab opens
// at the same height.
void ocultar_aba_sessao(Estado& estado) {
    // Removing the refresh may drop the last other reference to the state.
    const Referencia guarda = estado.shared_from_this();
    // Zero means no timer. Removing it first ensures that no further refresh is dispatched for
    // this session.
    if (estado.fonte_aba != 0) {
        g_source_remove(estado.fonte_aba);
        estado.fonte_aba = 0;
    }
    if (estado.aba != nullptr) {
        GtkWidget* aba = estado.aba;
        // These pointers are cleared although the widgets still exist, so that `posicionar_aba`
        // and `atualizar_aba` see a null `aba` and leave the retired window alone.
        estado.aba = nullptr;
        estado.alca = nullptr;
        estado.painel = nullptr;
        estado.rotulo_tempo = nullptr;
        estado.rotulo_sem_transferencias = nullptr;
        estado.rotulo_envio = nullptr;
        estado.botao_encerrar = nullptr;
        estado.caixa_confirmacao = nullptr;
        // Hidden, not destroyed: a screen reader may be walking the tab's objects right now,
        // and destroyed widgets behind its cached objects give GTK criticals. The tab of
        // the session before goes instead, a whole session later.
        gtk_widget_hide(aba);
        // At most one retired tab is kept. With sessions A, B and C in turn, hiding B destroys A
        // and keeps B, and hiding C destroys B.
        if (estado.aba_anterior != nullptr) {
            gtk_widget_destroy(estado.aba_anterior);
        }
        estado.aba_anterior = aba;
    }
    estado.linhas.clear();
    // The session's callables die here, on the GTK thread, not on whichever thread drops
    // the last reference to the state.
    estado.acoes = contrato::AcoesSessao{};
    estado.aba_expandida = false;
    // A session can end while the handle is held down; without this reset the next tab would start
    // in the middle of a gesture.
    estado.pressionado = false;
    estado.arrastou = false;
}

void posicionar_aba(Estado& estado) {
    if (estado.aba == nullptr) {
        return;
    }
    AreaTrabalho area;
    GdkDisplay* tela = gdk_display_get_default();
    GdkMonitor* monitor = tela != nullptr ? gdk_display_get_primary_monitor(tela) : nullptr;
    // A display may have no primary monitor configured, so the first one is used instead.
    if (monitor == nullptr && tela != nullptr) {
        monitor = gdk_display_get_monitor(tela, 0);
    }
    if (monitor != nullptr) {
        GdkRectangle r;
        // The work area leaves out desktop panels and docks, and its origin is not zero on every
        // monitor, so x and y are passed along with the size.
        gdk_monitor_get_workarea(monitor, &r);
        area = {r.x, r.y, r.width, r.height};
    }
    gint largura = 0;
    gint altura = 0;
    // Asks for the natural size rather than the current one, because a resize just requested by
    // `reajustar` may not have taken effect yet.
    gtk_widget_get_preferred_width(estado.aba, nullptr, &largura);
    gtk_widget_get_preferred_height(estado.aba, nullptr, &altura);
    const PosicaoAba p = calcular_posicao_aba(area, largura, altura, estado.aba_y);
    // Stored back so that the next call starts from the height actually used, not from the raw
    // value a drag produced.
    estado.aba_y = p.aba_y;
    gtk_window_move(GTK_WINDOW(estado.aba), p.x, p.y);
}

void atualizar_aba(Estado& estado) {
    if (estado.aba == nullptr) {
        return;
    }
    gtk_label_set_text(
        GTK_LABEL(estado.rotulo_tempo),
        formatar_tempo_sessao(std::chrono::steady_clock::now() - estado.info.inicio).c_str());

    std::vector<contrato::InfoTransferencia> lista;
    // With no listing function the list stays empty, so the "no transfers" label shows and the
    // four rows are hidden.
    if (estado.acoes.listar_transferencias) {
        lista = estado.acoes.listar_transferencias();
    }
    // The manager lists oldest first; the tab shows the most recent ones.
    std::reverse(lista.begin(), lista.end());
    gtk_widget_set_visible(estado.rotulo_sem_transferencias, lista.empty());
    // With six transfers, 0 being the oldest, the reversed list fills the rows with 5, 4, 3 and 2.
    // With a single transfer, row 0 is filled and the other three are hidden.
    for (size_t i = 0; i < estado.linhas.size(); ++i) {
        if (i >= lista.size()) {
            gtk_widget_hide(estado.linhas[i].caixa);
        } else {
            atualizar_linha(estado.linhas[i], lista[i]);
        }
    }

    // Requested again on each refresh, in case the window manager or another program has taken the
    // tab off the top; the check below likewise brings back a hidden window.
    gtk_window_set_keep_above(GTK_WINDOW(estado.aba), TRUE);
    if (!gtk_widget_get_visible(estado.aba)) {
        gtk_widget_show(estado.aba);
    }
    // A collapsed tab is not repositioned here, so the refresh does not interfere with a drag,
    // which can only happen on the handle.
    if (estado.aba_expandida) {
        // Rows that came or went change the natural size: shrink or grow to it, so the
        // tab never keeps a stale width past the screen's edge.
        reajustar(estado);
    }
}

}  // namespace kiv::interface
