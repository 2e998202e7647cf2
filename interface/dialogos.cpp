/*
 * Runs the modal dialog that sets or removes the fixed password, and the file chooser that starts
 * a transfer. The password dialog is built anew on each opening and loops over the user's
 * responses, passing the typed text to `dadevi` for checking and storing. While it is open, its
 * widgets are published in the shared Estado, so a state change arriving during the nested loop
 * can refresh it; the pointers are cleared before the widgets are destroyed. The chooser instead
 * remembers which session tab it was opened for and compares it again after the user has picked.
 */
#include "interface/dialogos.h"

#include <optional>
#include <string>

#include "base/segredo.h"
#include "interface/componentes.h"

namespace kiv::interface {

namespace {

using Estado = InterfaceLinux::Estado;

// GTK's predefined response ids are negative, so this positive id cannot collide with
// GTK_RESPONSE_OK or GTK_RESPONSE_CANCEL in the response loop.
constexpr int kRespostaRemover = RESPOSTA_REMOVER_SENHA_FIXA;

// A copy of a typed password, wiped however the scope is left.
base::Segredo copia_do_campo(GtkWidget* campo) {
    // The returned pointer belongs to the entry and goes stale when its text changes, hence the
    // copy.
    const char* texto = gtk_entry_get_text(GTK_ENTRY(campo));
    return base::Segredo(texto != nullptr ? texto : "");
}

// Makes a masked entry; `nome` becomes the widget name. The limit of 64 counts characters, not
// bytes, so accented text can be longer than 64 bytes in UTF-8.
GtkWidget* criar_campo_senha(const char* nome) {
    GtkWidget* campo = gtk_entry_new();
    gtk_widget_set_name(campo, nome);
    gtk_entry_set_visibility(GTK_ENTRY(campo), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(campo), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_max_length(GTK_ENTRY(campo), 64);
    gtk_entry_set_width_chars(GTK_ENTRY(campo), 28);
    return campo;
}

// A signal handler gets a single data pointer: the first field arrives as `dado`, the second
// through the "repetir" key that must be set on the check button before it can be toggled. Both
// fields switch together.
void ao_mostrar_senha(GtkToggleButton* marcador, gpointer dado) {
    auto* repetir = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(marcador), "repetir"));
    gboolean visivel = gtk_toggle_button_get_active(marcador);
    gtk_entry_set_visibility(GTK_ENTRY(dado), visivel);
    gtk_entry_set_visibility(GTK_ENTRY(repetir), visivel);
}

// Copies whatever the first field holds at that moment, whether or not it has been validated,
// repeated correctly or saved.
void ao_copiar_senha_fixa(GtkWidget* botao, gpointer dado) {
    const base::Segredo senha = copia_do_campo(GTK_WIDGET(dado));
    copiar_texto(botao, senha.texto());
}

// Does nothing while the status label does not exist.
void mostrar_situacao(Estado& e, const char* texto) {
    if (e.rotulo_situacao != nullptr) {
        gtk_label_set_text(GTK_LABEL(e.rotulo_situacao), texto);
    }
}

// Validates and saves; false, with the message for the user in `erro`, when it did not.
bool salvar_senha_fixa(Estado& e, GtkWidget* dialogo, GtkWidget* campo, GtkWidget* repetir,
                       std::string& erro) {
    // Taken once, before events are processed further down, so the text that was compared and
    // validated is exactly the text that gets stored.
    const base::Segredo senha = copia_do_campo(campo);
    {
        // The inner block ends the life of this second copy before the slow key derivation starts,
        // leaving one copy in memory during it.
        const base::Segredo repetida = copia_do_campo(repetir);
        if (senha.texto() != repetida.texto()) {
            erro = "As duas senhas não são iguais.";
            return false;
        }
    }
    // On refusal the reason is already in `erro`, and the wait cursor has not been set, so there
    // is nothing to undo.
    if (!e.dadevi->validar_senha_fixa(senha.texto(), erro)) {
        return false;
    }
    // Null until the dialog is realized; the cursor changes are skipped in that case.
    GdkWindow* janela = gtk_widget_get_window(dialogo);
    // May be null when the cursor theme has no such cursor, which is why the unref below is
    // guarded.
    GdkCursor* espera = gdk_cursor_new_from_name(gtk_widget_get_display(dialogo), "wait");
    if (janela != nullptr) {
        gdk_window_set_cursor(janela, espera);
    }
    // Deriving the key takes a moment: let the cursor reach the screen first.
    while (gtk_events_pending()) {
        gtk_main_iteration();
    }
    // Blocks the GTK thread. On success the agent reports the new state from inside this call.
    const bool definida = e.dadevi->definir_senha_fixa(senha.texto(), erro);
    if (janela != nullptr) {
        // A null cursor makes the window use its parent's again. This runs on failure too, because
        // the dialog then stays open.
        gdk_window_set_cursor(janela, nullptr);
    }
    if (espera != nullptr) {
        g_object_unref(espera);
    }
    return definida;
}

// Asks in a nested modal loop with No as the default button. Anything but an explicit Yes,
// including Escape or closing the question, keeps the password.
bool confirmar_remocao(GtkWidget* dialogo) {
    GtkWidget* pergunta = gtk_message_dialog_new(
        GTK_WINDOW(dialogo), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_YES_NO, "%s", "Remover a senha de acesso não supervisionado?");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(pergunta), "%s", "Depois disso, todo acesso volta a pedir \"Aceitar\".");
    gtk_dialog_set_default_response(GTK_DIALOG(pergunta), GTK_RESPONSE_NO);
    int resposta = gtk_dialog_run(GTK_DIALOG(pergunta));
    // gtk_dialog_run leaves the dialog alive, so it has to be destroyed here.
    gtk_widget_destroy(pergunta);
    return resposta == GTK_RESPONSE_YES;
}

}  // namespace

// Blocks in nested loops until the dialog is finished with. `e.dadevi` is used without a null
// check, so it must be set before this is called.
void abrir_dialogo_nao_supervisionado(Estado& e) {
    GtkWidget* dialogo = gtk_dialog_new_with_buttons(
        "KIV Dazovo — Acesso não supervisionado", GTK_WINDOW(e.janela),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        "Remover senha fixa", kRespostaRemover, "Cancelar", GTK_RESPONSE_CANCEL, "Salvar",
        GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialogo), GTK_RESPONSE_OK);

    GtkWidget* conteudo = gtk_dialog_get_content_area(GTK_DIALOG(dialogo));
    gtk_box_set_spacing(GTK_BOX(conteudo), 8);
    gtk_widget_set_margin_start(conteudo, 18);
    gtk_widget_set_margin_end(conteudo, 18);
    gtk_widget_set_margin_top(conteudo, 18);
    GtkBox* caixa = GTK_BOX(conteudo);

    gtk_box_pack_start(caixa, criar_rotulo("Acesso não supervisionado", {"kiv-subtitulo"}, false),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(
        caixa,
        criar_rotulo("Opcional. Com uma senha fixa, o Visitante conecta a este computador SEM "
                     "alguém clicar \"Aceitar\". A aba \"Sessão remota ativa\" continua "
                     "aparecendo e tudo fica na auditoria. Mínimo de 8 caracteres, com letras e "
                     "números. A senha não é guardada, só uma chave derivada dela.",
                     {"kiv-suave", "kiv-pequeno"}, true),
        FALSE, FALSE, 0);
    // Both pointers must be set before the call below: it returns at once without a dialog and
    // writes to the label without checking it.
    e.dialogo_nao_supervisionado = dialogo;
    e.rotulo_estado_nao_supervisionado = criar_rotulo("", {}, false);
    aplicar_nao_supervisionado_no_dialogo(e);
    gtk_box_pack_start(caixa, e.rotulo_estado_nao_supervisionado, FALSE, FALSE, 0);

    GtkWidget* grade = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grade), 10);
    gtk_grid_set_row_spacing(GTK_GRID(grade), 6);
    GtkWidget* campo = criar_campo_senha("CampoSenhaFixa");
    GtkWidget* repetir = criar_campo_senha("CampoRepetirSenhaFixa");
    // Enter in the second field triggers Salvar, the default response; the first field does not
    // get this behaviour.
    gtk_entry_set_activates_default(GTK_ENTRY(repetir), TRUE);
    GtkWidget* copiar = criar_botao_copiar("Copiar senha");
    g_signal_connect(copiar, "clicked", G_CALLBACK(ao_copiar_senha_fixa), campo);
    GtkWidget* mostrar = gtk_check_button_new_with_label("Mostrar senha");
    // Read back by ao_mostrar_senha under the same key.
    g_object_set_data(G_OBJECT(mostrar), "repetir", repetir);
    g_signal_connect(mostrar, "toggled", G_CALLBACK(ao_mostrar_senha), campo);
    gtk_grid_attach(GTK_GRID(grade), criar_rotulo("Nova senha", {}, false), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grade), campo, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grade), copiar, 2, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grade), criar_rotulo("Repita a senha", {}, false), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grade), repetir, 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grade), mostrar, 1, 2, 1, 1);
    gtk_box_pack_start(caixa, grade, FALSE, FALSE, 0);

    GtkWidget* mensagem = criar_rotulo("", {"kiv-vermelho", "kiv-pequeno"}, true);
    gtk_box_pack_start(caixa, mensagem, FALSE, FALSE, 0);

    gtk_widget_show_all(dialogo);
    gtk_widget_grab_focus(campo);

    // The main window may be closed while this runs: then nothing more is asked.
    while (!e.fechando) {
        int resposta = gtk_dialog_run(GTK_DIALOG(dialogo));
        if (resposta == GTK_RESPONSE_OK) {
            std::string texto;
            if (salvar_senha_fixa(e, dialogo, campo, repetir, texto)) {
                mostrar_situacao(e, "Senha de acesso não supervisionado definida.");
                break;
            }
            // A failed save keeps the dialog open with the typed text intact, so the user can
            // correct it and try again.
            gtk_label_set_text(GTK_LABEL(mensagem), texto.c_str());
        } else if (resposta == kRespostaRemover) {
            // Declining the question falls through to the next turn of the loop, back to the open
            // dialog.
            if (confirmar_remocao(dialogo)) {
                e.dadevi->remover_senha_fixa();
                mostrar_situacao(
                    e,
                    "Senha de acesso não supervisionado removida. Todo acesso pede \"Aceitar\".");
                break;
            }
        } else {
            // Cancel, Escape and the close button all end here with nothing changed.
            break;
        }
    }
    // The entry buffers overwrite the text they drop.
    gtk_entry_set_text(GTK_ENTRY(campo), "");
    gtk_entry_set_text(GTK_ENTRY(repetir), "");
    // Cleared before the destroy, so a later state update finds no dialog instead of freed
    // widgets.
    e.dialogo_nao_supervisionado = nullptr;
    e.rotulo_estado_nao_supervisionado = nullptr;
    gtk_widget_destroy(dialogo);
}

// Called once while the dialog is being built, and usable at any time: without an open dialog it
// has no effect. The remove button is enabled only while unattended access is on.
void aplicar_nao_supervisionado_no_dialogo(Estado& e) {
    if (e.dialogo_nao_supervisionado == nullptr) {
        return;
    }
    // Set from the dialog or from elsewhere (another program changed the file): the state
    // shown is always the current one.
    gtk_dialog_set_response_sensitive(GTK_DIALOG(e.dialogo_nao_supervisionado), kRespostaRemover,
                                      e.nao_supervisionado);
    GtkWidget* rotulo = e.rotulo_estado_nao_supervisionado;
    if (e.nao_supervisionado) {
        gtk_label_set_text(GTK_LABEL(rotulo), "Situação: LIGADO (salvar troca a senha)");
        trocar_classe(rotulo, "kiv-vermelho", "kiv-suave");
    } else {
        gtk_label_set_text(GTK_LABEL(rotulo), "Situação: desligado (padrão)");
        trocar_classe(rotulo, "kiv-suave", "kiv-vermelho");
    }
}

void escolher_arquivo_para_enviar(Estado& e) {
    // Remembered before the nested loop, to be compared with the current tab afterwards.
    GtkWidget* aba = e.aba;
    GtkFileChooserNative* seletor = gtk_file_chooser_native_new(
        "KIV Dazovo — Enviar arquivo ao Visitante", aba != nullptr ? GTK_WINDOW(aba) : nullptr,
        GTK_FILE_CHOOSER_ACTION_OPEN, "Enviar", "Cancelar");
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(seletor)) == GTK_RESPONSE_ACCEPT) {
        // Newly allocated and owned by this function; null when the choice has no local path.
        gchar* nome = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(seletor));
        // The session may have ended (or been replaced) while the chooser was open; its tab,
        // message label and actions are then gone, and the file must not go to another one.
        if (nome != nullptr && e.aba == aba && aba != nullptr && e.acoes.enviar_arquivo) {
            std::string aviso;
            const bool iniciado = e.acoes.enviar_arquivo(nome, aviso);
            if (e.rotulo_envio != nullptr) {
                // A successful start also clears the message left by an earlier failure.
                gtk_label_set_text(GTK_LABEL(e.rotulo_envio), iniciado ? "" : aviso.c_str());
            }
        }
        g_free(nome);
    }
    // The native chooser is a plain GObject, not a widget, so it is released by dropping the
    // reference.
    g_object_unref(seletor);
}

}  // namespace kiv::interface
