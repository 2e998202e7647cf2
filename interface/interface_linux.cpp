/*
 * Builds the agent's main window and keeps its texts and colours up to date, whichever thread a
 * change comes from. The public update methods wrap each change in a closure that holds a strong
 * reference to the shared Estado, and executar_na_interface runs it on the GTK thread; button
 * handlers work on the same state through a plain pointer. The autostart command has to be set
 * before construir_janela, which reads it, and executar_laco comes last. Closing the window sets a
 * lasting flag, settles an open consent request and ends the main loop, while the widgets stay
 * hidden rather than destroyed.
 */
#include "interface/interface_linux.h"

#include <cstdio>
#include <string>
#include <utility>

#include "base/inicio_automatico.h"
#include "interface/aba_sessao.h"
#include "interface/componentes.h"
#include "interface/dialogo_consentimento.h"
#include "interface/dialogos.h"

namespace kiv::interface {

namespace {

using Estado = InterfaceLinux::Estado;

constexpr const char* kTitulo = "KIV Dazovo — Dadevi";
constexpr const char* kLegendaMarca = "Suporte remoto com a sua permissão";

// The return value makes this a one-shot callback: any other result would make GLib call the same
// function again.
gboolean executar_funcao(gpointer dado) {
    (*static_cast<std::function<void()>*>(dado))();
    return G_SOURCE_REMOVE;
}

// GLib calls this when it lets go of the callback, whether the function ran or its source was
// dropped undispatched. The delete also releases the strong reference to the state that the
// closure captured.
void destruir_funcao(gpointer dado) {
    delete static_cast<std::function<void()>*>(dado);
}

// The separator goes only between items: "a" and "b" with ", " give "a, b", one item comes back
// unchanged, and an empty list gives an empty text.
std::string juntar(const std::vector<std::string>& partes, const char* separador) {
    std::string texto;
    for (size_t i = 0; i < partes.size(); ++i) {
        if (i > 0) {
            texto += separador;
        }
        texto += partes[i];
    }
    return texto;
}

// Brings the open dialog and the main window's note in line with e.nao_supervisionado, so the flag
// must be set before the call. It runs once while the window is built and again on each posted
// change.
void aplicar_nao_supervisionado(Estado& e) {
    aplicar_nao_supervisionado_no_dialogo(e);
    // A change may arrive before the window exists. Nothing is lost then, since the flag is
    // already stored and construir_janela calls this function once the label is there.
    if (e.rotulo_nao_supervisionado == nullptr) {
        return;
    }
    GtkLabel* rotulo = GTK_LABEL(e.rotulo_nao_supervisionado);
    if (e.nao_supervisionado) {
        gtk_label_set_text(rotulo,
                           "Acesso não supervisionado LIGADO: com a senha fixa o Visitante "
                           "entra sem pedir permissão (a aba sempre aparece).");
        // The second argument is the class to add and the third the one to remove, so the two
        // colours never apply together, however often the state flips.
        trocar_classe(e.rotulo_nao_supervisionado, "kiv-vermelho", "kiv-suave");
    } else {
        gtk_label_set_text(rotulo,
                           "Ninguém acessa este computador sem a sua permissão. A senha muda "
                           "a cada sessão.");
        trocar_classe(e.rotulo_nao_supervisionado, "kiv-suave", "kiv-vermelho");
    }
}

void ao_copiar_id(GtkWidget* botao, gpointer dado) {
    copiar_digitos(botao, static_cast<Estado*>(dado)->rotulo_id);
}

void ao_copiar_senha(GtkWidget* botao, gpointer dado) {
    copiar_digitos(botao, static_cast<Estado*>(dado)->rotulo_senha);
}

// Only asks for a new password. The label is not touched here; the text to show arrives through
// atualizar_senha.
void ao_gerar_nova_senha(GtkWidget*, gpointer dado) {
    auto* e = static_cast<Estado*>(dado);
    if (e->dadevi != nullptr) {
        e->dadevi->nova_senha();
    }
}

void ao_abrir_nao_supervisionado(GtkWidget*, gpointer dado) {
    auto* e = static_cast<Estado*>(dado);
    if (e->dadevi != nullptr) {
        abrir_dialogo_nao_supervisionado(*e);
    }
}

// The user closed the main window: everything leaves the screen now, since stopping the
// agent after the main loop may take a moment, and the main loop ends.
void fechar_janela_principal(Estado& e) {
    // Set first and never cleared: if the main loop has not started yet, this flag is what makes
    // executar_laco return instead of waiting behind a hidden window.
    e.fechando = true;
    // Whoever waits on the future from pedir_consentimento gets an answer now, not only when the
    // interface object is destroyed.
    responder_consentimento(e, contrato::RespostaConsentimento::sem_resposta);
    if (e.aba != nullptr) {
        gtk_widget_hide(e.aba);
    }
    gtk_widget_hide(e.janela);
    // Hiding only queues requests to the display. No main loop iteration may follow to send them,
    // so without the flush the windows could stay visible while the agent stops.
    gdk_display_flush(gtk_widget_get_display(e.janela));
    // Before gtk_main there is no loop to end: executar_laco then does not start one.
    if (gtk_main_level() > 0) {
        // This ends the loop of gtk_main only. A dialog inside gtk_dialog_run has a nested loop of
        // its own, which must return first; tratar_evento sees to that.
        gtk_main_quit();
    }
}

gboolean ao_fechar_janela(GtkWidget*, GdkEvent*, gpointer dado) {
    fechar_janela_principal(*static_cast<Estado*>(dado));
    // TRUE stops GTK's default answer to a close, which is to destroy the window. The widget
    // pointers in the state must stay valid, because closures that are still queued test them only
    // for null.
    return TRUE;
}

// Every event passes here before GTK's own handling. While a modal dialog (the unattended
// dialog, its question, the file chooser) holds a grab, GTK drops the close of any other
// window, so the main window's close would be lost: it is acted on here, and the dialog's
// own loop is ended so that the main loop can end too.
void tratar_evento(GdkEvent* evento, gpointer dado) {
    auto* e = static_cast<Estado*>(dado);
    GtkWidget* modal = gtk_grab_get_current();
    if (evento->type == GDK_DELETE && modal != nullptr && e->janela != nullptr &&
        evento->any.window == gtk_widget_get_window(e->janela)) {
        GtkWidget* dialogo = gtk_widget_get_toplevel(modal);
        // When the grab belongs to the main window itself, GTK delivers the close normally and
        // ao_fechar_janela handles it, so only a foreign grab is treated here.
        if (dialogo != e->janela) {
            fechar_janela_principal(*e);
            if (GTK_IS_DIALOG(dialogo)) {
                // The same response the dialog gives when the user closes it, so the code that
                // runs it takes its ordinary cancel path.
                gtk_dialog_response(GTK_DIALOG(dialogo), GTK_RESPONSE_DELETE_EVENT);
            }
            return;
        }
    }
    // Installing a handler replaces GTK's own for the whole process. Without this call no widget
    // would receive input, redraws or any other event.
    gtk_main_do_event(evento);
}

// GTK's own handling alone, once the state is gone.
void tratar_evento_sem_janela(GdkEvent* evento, gpointer) {
    gtk_main_do_event(evento);
}

void anexar(GtkWidget* grade, GtkWidget* filho, int coluna, int linha) {
    gtk_grid_attach(GTK_GRID(grade), filho, coluna, linha, 1, 1);
}

// The switch shows the file's state: a failed write or removal is reported and the switch
// goes back to what is on disk.
void ao_alternar_inicio_automatico(GtkToggleButton* botao, gpointer dado) {
    auto* e = static_cast<Estado*>(dado);
    std::string erro;
    // "toggled" is emitted after the button has changed, so the active state read here is the one
    // the user wants, not the one before the click.
    const bool feito = gtk_toggle_button_get_active(botao)
                           ? base::ligar_inicio_automatico(e->comando_inicio_automatico, erro)
                           : base::desligar_inicio_automatico(erro);
    if (feito) {
        return;
    }
    // Setting the button below emits "toggled" again. Unblocked, that would re-enter this handler
    // and attempt the opposite operation right after the failure.
    g_signal_handlers_block_by_func(
        botao, reinterpret_cast<gpointer>(ao_alternar_inicio_automatico), dado);
    // The state is read back rather than inverted, because a failed operation does not tell by
    // itself which state was left behind.
    gtk_toggle_button_set_active(botao, base::inicio_automatico_ligado());
    g_signal_handlers_unblock_by_func(
        botao, reinterpret_cast<gpointer>(ao_alternar_inicio_automatico), dado);
    // The "%s" keeps a percent sign in the error text from being read as a format.
    GtkWidget* dialogo =
        gtk_message_dialog_new(GTK_WINDOW(e->janela), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                               GTK_BUTTONS_OK, "%s", erro.c_str());
    // The dialog is only shown, not run in a nested loop, so this handler returns at once. OK and
    // closing the window both emit "response", and either one destroys it.
    g_signal_connect(dialogo, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialogo);
}

// The size is a minimum: GTK still makes the button larger if its label needs more room.
GtkWidget* criar_botao(const char* texto, const char* nome, int largura, int altura) {
    GtkWidget* botao = gtk_button_new_with_label(texto);
    gtk_widget_set_name(botao, nome);
    gtk_widget_set_size_request(botao, largura, altura);
    return botao;
}

GtkWidget* criar_painel_marca() {
    GtkWidget* painel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_style_context_add_class(gtk_widget_get_style_context(painel), "kiv-painel");
    gtk_widget_set_size_request(painel, 276, -1);
    GtkWidget* imagem = criar_imagem_nitida(logo(), 480);
    gtk_widget_set_margin_top(imagem, 26);
    gtk_box_pack_start(GTK_BOX(painel), imagem, FALSE, FALSE, 0);
    GtkWidget* legenda = criar_rotulo(kLegendaMarca, {"kiv-suave"}, false);
    gtk_label_set_xalign(GTK_LABEL(legenda), 0.5f);
    gtk_widget_set_margin_top(legenda, 6);
    gtk_widget_set_margin_bottom(legenda, 20);
    gtk_box_pack_start(GTK_BOX(painel), legenda, FALSE, FALSE, 0);
    return painel;
}

}  // namespace

void executar_na_interface(const Estado& estado, std::function<void()> funcao) {
    // A GLib callback carries a single pointer, so the function moves to the heap. On both paths
    // below ownership passes to GLib, which frees it through destruir_funcao.
    auto* f = new std::function<void()>(std::move(funcao));
    if (std::this_thread::get_id() == estado.thread_interface) {
        // On the GTK thread this normally runs the function before returning, even before
        // gtk_main. Such a call can therefore overtake closures that other threads posted earlier
        // and that still wait in the queue.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, executar_funcao, f,
                                   destruir_funcao);
        return;
    }
    // Another thread could acquire the default context while gtk_main has not started yet
    // and would then run the function itself; an idle source always waits for the GTK
    // thread.
    GSource* fonte = g_idle_source_new();
    // Idle sources start at a lower priority than input and redrawing, and a busy window could
    // hold updates back. At the default priority they take their turn with events, and closures
    // posted one after another run in that order.
    g_source_set_priority(fonte, G_PRIORITY_DEFAULT);
    g_source_set_callback(fonte, executar_funcao, f, destruir_funcao);
    g_source_attach(fonte, nullptr);
    // The context holds its own reference after the attach; this drops the creator's, so the
    // source and its closure go away once it has run.
    g_source_unref(fonte);
}

// Creating the state records the current thread as the GTK thread. Built on another thread,
// executar_na_interface would choose the wrong path for every later call.
InterfaceLinux::InterfaceLinux() : estado_(std::make_shared<Estado>()) {
    GtkCssProvider* provedor = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provedor, folha_de_estilo(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(provedor),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen keeps its own reference to the provider, so the stylesheet stays in force.
    g_object_unref(provedor);
}

InterfaceLinux::~InterfaceLinux() {
    // The window's event handler holds a plain pointer to the state, which may be freed after
    // this, so it is replaced first. Without a window it was never installed.
    if (estado_->janela != nullptr) {
        gdk_event_handler_set(tratar_evento_sem_janela, nullptr, nullptr);
    }
    // The flag guards the promise: set_value on one that was already answered would throw.
    if (estado_->consentimento_pendente) {
        estado_->promessa.set_value(contrato::RespostaConsentimento::sem_resposta);
        estado_->promessa = {};
        // The state can outlive this object through queued closures, so it must not still claim
        // that an answer is owed.
        estado_->consentimento_pendente = false;
    }
}

bool InterfaceLinux::construir_janela(contrato::OperacoesDadevi* dadevi,
                                      const std::vector<std::string>& enderecos,
                                      std::uint16_t porta, bool rede_local, bool servidor) {
    Estado& e = *estado_;
    e.dadevi = dadevi;

    e.janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* janela = GTK_WINDOW(e.janela);
    gtk_window_set_title(janela, kTitulo);
    // The user cannot resize the window, so its size follows from its contents.
    gtk_window_set_resizable(janela, FALSE);
    gtk_window_set_position(janela, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icone = icone_janela()) {
        gtk_window_set_icon(janela, icone);
        gtk_window_set_default_icon(icone);
    }

    GtkWidget* externa = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(externa), "kiv-fundo");

    GtkWidget* corpo = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(GTK_BOX(externa), corpo, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(corpo), criar_painel_marca(), FALSE, FALSE, 0);

    GtkWidget* coluna = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_margin_start(coluna, 24);
    gtk_widget_set_margin_end(coluna, 24);
    gtk_widget_set_margin_top(coluna, 22);
    gtk_widget_set_margin_bottom(coluna, 18);
    gtk_widget_set_size_request(coluna, 380, -1);
    gtk_box_pack_start(GTK_BOX(corpo), coluna, TRUE, TRUE, 0);
    GtkBox* caixa_coluna = GTK_BOX(coluna);

    gtk_box_pack_start(caixa_coluna, criar_rotulo(kTitulo, {"kiv-titulo"}, false), FALSE, FALSE, 0);
    gtk_box_pack_start(
        caixa_coluna,
        criar_rotulo("Para receber suporte, informe ao Visitante:", {"kiv-suave"}, false), FALSE,
        FALSE, 0);

    GtkWidget* grade = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grade), 18);
    gtk_grid_set_row_spacing(GTK_GRID(grade), 2);
    gtk_widget_set_margin_top(grade, 8);
    // Row of the password, below whatever identifies this computer: the ID takes row 0 and leaves
    // row 1, while address and port take rows 0 and 1 and leave row 2.
    int linha_senha = 0;
    if (servidor) {
        anexar(grade, criar_rotulo("Seu ID", {"kiv-suave"}, false), 0, 0);
        // A placeholder until atualizar_servidor brings the ID.
        e.rotulo_id = criar_rotulo("--- --- ---", {"kiv-grande"}, false);
        gtk_label_set_selectable(GTK_LABEL(e.rotulo_id), TRUE);
        gtk_widget_set_name(e.rotulo_id, "RotuloId");
        anexar(grade, e.rotulo_id, 1, 0);
        GtkWidget* copiar_id = criar_botao_copiar("Copiar ID");
        gtk_widget_set_name(copiar_id, "BotaoCopiarId");
        g_signal_connect(copiar_id, "clicked", G_CALLBACK(ao_copiar_id), &e);
        anexar(grade, copiar_id, 2, 0);
        linha_senha = 1;
    } else {
        anexar(grade, criar_rotulo("Endereço", {"kiv-suave"}, false), 0, 0);
        // All addresses share one cell, one per line, so their number does not shift the rows
        // below.
        anexar(grade,
               criar_rotulo(enderecos.empty() ? "(sem rede)" : juntar(enderecos, "\n"),
                            {"kiv-subtitulo"}, false),
               1, 0);
        anexar(grade, criar_rotulo("Porta", {"kiv-suave"}, false), 0, 1);
        anexar(grade, criar_rotulo(std::to_string(porta), {"kiv-subtitulo"}, false), 1, 1);
        linha_senha = 2;
    }
    anexar(grade, criar_rotulo("Senha", {"kiv-suave"}, false), 0, linha_senha);
    e.rotulo_senha = criar_rotulo("--- ---", {"kiv-grande"}, false);
    gtk_label_set_selectable(GTK_LABEL(e.rotulo_senha), TRUE);
    gtk_widget_set_name(e.rotulo_senha, "RotuloSenha");
    anexar(grade, e.rotulo_senha, 1, linha_senha);
    GtkWidget* copiar_senha = criar_botao_copiar("Copiar senha");
    gtk_widget_set_name(copiar_senha, "BotaoCopiarSenha");
    g_signal_connect(copiar_senha, "clicked", G_CALLBACK(ao_copiar_senha), &e);
    anexar(grade, copiar_senha, 2, linha_senha);
    gtk_box_pack_start(caixa_coluna, grade, FALSE, FALSE, 0);

    if (servidor) {
        GtkWidget* linha_servidor = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        // Starts red, matching the "Conectando" text; atualizar_servidor recolours the dot and the
        // text together.
        e.ponto_servidor = criar_rotulo("●", {"kiv-vermelho"}, false);
        e.rotulo_servidor =
            criar_rotulo("Conectando ao servidor...", {"kiv-vermelho", "kiv-pequeno"}, true);
        gtk_box_pack_start(GTK_BOX(linha_servidor), e.ponto_servidor, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(linha_servidor), e.rotulo_servidor, FALSE, FALSE, 0);
        gtk_box_pack_start(caixa_coluna, linha_servidor, FALSE, FALSE, 0);
        // Needed only in server mode, since otherwise the grid above already shows address and
        // port.
        if (rede_local) {
            std::string texto =
                "Rede local: " + juntar(enderecos, ", ") + "  ·  porta " + std::to_string(porta);
            gtk_box_pack_start(caixa_coluna,
                               criar_rotulo(texto, {"kiv-suave", "kiv-pequeno"}, true), FALSE,
                               FALSE, 0);
        }
    }

    GtkWidget* botoes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_halign(botoes, GTK_ALIGN_START);
    gtk_widget_set_margin_top(botoes, 10);
    GtkWidget* nova_senha = criar_botao("Gerar nova senha", "BotaoNovaSenha", 180, 34);
    g_signal_connect(nova_senha, "clicked", G_CALLBACK(ao_gerar_nova_senha), &e);
    GtkWidget* nao_supervisionado =
        criar_botao("Acesso não supervisionado", "BotaoNaoSupervisionado", 190, 34);
    g_signal_connect(nao_supervisionado, "clicked", G_CALLBACK(ao_abrir_nao_supervisionado), &e);
    gtk_box_pack_start(GTK_BOX(botoes), nova_senha, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(botoes), nao_supervisionado, FALSE, FALSE, 0);
    // Packed from the end, so the buttons stay at the bottom of the column when the brand panel
    // beside it is taller.
    gtk_box_pack_end(caixa_coluna, botoes, FALSE, FALSE, 0);

    GtkWidget* faixa = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_style_context_add_class(gtk_widget_get_style_context(faixa), "kiv-faixa");
    e.rotulo_situacao = criar_rotulo("", {}, true);
    // Caps the width the label asks for; a long status text could otherwise widen the whole
    // window.
    gtk_label_set_max_width_chars(GTK_LABEL(e.rotulo_situacao), 80);
    gtk_widget_set_margin_start(e.rotulo_situacao, 18);
    gtk_widget_set_margin_top(e.rotulo_situacao, 10);
    e.rotulo_nao_supervisionado = criar_rotulo("", {"kiv-suave", "kiv-pequeno"}, false);
    gtk_widget_set_margin_start(e.rotulo_nao_supervisionado, 18);
    // The note does not wrap and its "LIGADO" text is the widest line of the window.
    gtk_widget_set_margin_end(e.rotulo_nao_supervisionado, 18);
    gtk_widget_set_margin_bottom(e.rotulo_nao_supervisionado, 10);
    // The note was created empty. This fills it before the window is shown, including a change
    // that arrived before the window was built.
    aplicar_nao_supervisionado(e);
    gtk_box_pack_start(GTK_BOX(faixa), e.rotulo_situacao, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(faixa), e.rotulo_nao_supervisionado, FALSE, FALSE, 0);
    if (!e.comando_inicio_automatico.empty()) {
        e.marcar_inicio_automatico = gtk_check_button_new_with_label("Iniciar com a sessão");
        gtk_widget_set_name(e.marcar_inicio_automatico, "MarcarInicioAutomatico");
        gtk_widget_set_tooltip_text(
            e.marcar_inicio_automatico,
            "Abre o agente ao entrar na sessão, para o acesso não supervisionado continuar "
            "depois de reiniciar o computador");
        gtk_widget_set_margin_start(e.marcar_inicio_automatico, 18);
        gtk_widget_set_margin_bottom(e.marcar_inicio_automatico, 8);
        // Set before the handler is connected. In the opposite order, showing an entry that is
        // already on would emit "toggled" and write the autostart entry again just by opening the
        // window.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(e.marcar_inicio_automatico),
                                     base::inicio_automatico_ligado());
        g_signal_connect(e.marcar_inicio_automatico, "toggled",
                         G_CALLBACK(ao_alternar_inicio_automatico), &e);
        gtk_box_pack_start(GTK_BOX(faixa), e.marcar_inicio_automatico, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(externa), faixa, FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(e.janela), externa);
    g_signal_connect(e.janela, "delete-event", G_CALLBACK(ao_fechar_janela), &e);
    // From here on every GDK event of the process goes through tratar_evento, until the destructor
    // swaps the handler.
    gdk_event_handler_set(tratar_evento, &e, nullptr);
    // The ID and password labels are selectable so they can be copied by hand; GTK would
    // otherwise select a whole label when it takes the focus, and the window would open
    // with the ID highlighted.
    g_object_set(gtk_settings_get_default(), "gtk-label-select-on-focus", FALSE, nullptr);
    gtk_widget_show_all(e.janela);
    gtk_widget_grab_focus(nova_senha);
    return true;
}

// Writes the state directly instead of posting, so it belongs on the GTK thread. The command is
// used twice: construir_janela tests whether it is empty, and the switch passes it on each time it
// is turned on.
void InterfaceLinux::definir_inicio_automatico(std::vector<std::string> comando) {
    estado_->comando_inicio_automatico = std::move(comando);
}

void InterfaceLinux::executar_laco() {
    if (!estado_->fechando) {
        gtk_main();
    }
}

void InterfaceLinux::mostrar_erro_fatal(const std::string& mensagem) {
    // Printed before anything else, so the message survives even if no dialog can be shown.
    std::fprintf(stderr, "KIV Dazovo Dadevi: %s\n", mensagem.c_str());
    // Without a display (the usual reason to fail this early) standard error is all there is.
    if (gdk_display_get_default() == nullptr) {
        return;
    }
    GtkWidget* dialogo = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                GTK_BUTTONS_OK, "%s", mensagem.c_str());
    gtk_window_set_title(GTK_WINDOW(dialogo), kTitulo);
    // Blocks in the dialog's own nested loop, so it works without gtk_main. It is called directly,
    // not posted, and so must run on the GTK thread.
    gtk_dialog_run(GTK_DIALOG(dialogo));
    // gtk_dialog_run returns without destroying the dialog; that is left to the caller.
    gtk_widget_destroy(dialogo);
}

void InterfaceLinux::atualizar_senha(const std::string& senha) {
    // The text is captured by value because the caller's string may be gone when the closure runs.
    // If it runs before the window is built, the text is not kept and the label later starts with
    // its placeholder.
    executar_na_interface(*estado_, [e = estado_, senha] {
        if (e->rotulo_senha != nullptr) {
            gtk_label_set_text(GTK_LABEL(e->rotulo_senha), senha.c_str());
        }
    });
}

void InterfaceLinux::atualizar_situacao(const std::string& texto) {
    executar_na_interface(*estado_, [e = estado_, texto] {
        if (e->rotulo_situacao != nullptr) {
            gtk_label_set_text(GTK_LABEL(e->rotulo_situacao), texto.c_str());
        }
    });
}

void InterfaceLinux::atualizar_servidor(const std::string& id, bool conectado,
                                        const std::string& situacao) {
    executar_na_interface(*estado_, [e = estado_, id, conectado, situacao] {
        // One test covers all three widgets: construir_janela creates the ID label, the dot and
        // the status label together, only in server mode.
        if (e->rotulo_id == nullptr) {
            return;
        }
        gtk_label_set_text(GTK_LABEL(e->rotulo_id), id.c_str());
        gtk_label_set_text(GTK_LABEL(e->rotulo_servidor), situacao.c_str());
        const char* adicionar = conectado ? "kiv-verde" : "kiv-vermelho";
        const char* remover = conectado ? "kiv-vermelho" : "kiv-verde";
        trocar_classe(e->ponto_servidor, adicionar, remover);
        trocar_classe(e->rotulo_servidor, adicionar, remover);
    });
}

void InterfaceLinux::atualizar_nao_supervisionado(bool ligado) {
    executar_na_interface(*estado_, [e = estado_, ligado] {
        // Stored before it is applied, because aplicar_nao_supervisionado reads the flag from the
        // state.
        e->nao_supervisionado = ligado;
        aplicar_nao_supervisionado(*e);
    });
}

std::future<contrato::RespostaConsentimento> InterfaceLinux::pedir_consentimento(
    const contrato::PedidoConsentimento& pedido) {
    // std::function needs a copyable closure and a promise can only be moved, so the closure
    // shares a pointer to it and moves the promise out when it runs.
    auto promessa = std::make_shared<std::promise<contrato::RespostaConsentimento>>();
    // Taken before posting, since on the GTK thread the closure may run at once and leave the
    // promise moved-from.
    std::future<contrato::RespostaConsentimento> futuro = promessa->get_future();
    executar_na_interface(*estado_, [e = estado_, pedido, promessa] {
        receber_pedido_consentimento(*e, pedido, std::move(*promessa));
    });
    // Do not wait on this future on the GTK thread: the loop that has to deliver the user's answer
    // would be blocked. If the closure is dropped without running, get() throws a broken-promise
    // error.
    return futuro;
}

void InterfaceLinux::mostrar_sessao_ativa(contrato::InfoSessao info, contrato::AcoesSessao acoes) {
    // The closure is mutable because captures are const otherwise and could not be moved on.
    // Emptying them is fine, as it runs at most once.
    executar_na_interface(
        *estado_, [e = estado_, info = std::move(info), acoes = std::move(acoes)]() mutable {
            mostrar_aba_sessao(*e, std::move(info), std::move(acoes));
        });
}

void InterfaceLinux::ocultar_sessao_ativa() {
    // A hide posted after a show from the same thread also runs after it, so a short session does
    // not leave its tab on screen.
    executar_na_interface(*estado_, [e = estado_] { ocultar_aba_sessao(*e); });
}

}  // namespace kiv::interface
