// The unattended-access dialog driven through its real widgets, and the send-file chooser.
#include <gtest/gtest.h>

#include <fstream>

#include "interface/dialogos.h"
#include "interface/interface_linux.h"
#include "testes/comum/processo.h"
#include "testes/interface/ambiente_gtk.h"
#include "testes/interface/dadevi_falso.h"

using namespace kiv::interface;
using namespace kiv::testes;
using namespace kiv::testes::telas;
using namespace std::chrono_literals;

namespace {

// Drives two GTK dialogs from the inside while the call that opened them blocks. Each test queues
// steps in a Roteiro, a condition paired with an action, before the opening call; the steps type,
// click and answer, and the checks after the call read what was recorded and what the window's
// state became. In the password tests the record is kept by DadeviFalso, in the file tests by the
// enviar_arquivo action the fixture installs. The last step has to close the dialog, or the
// opening call does not return.
constexpr const char* kTitulo = "KIV Dazovo — Acesso não supervisionado";
constexpr const char* kPergunta = "Remover a senha de acesso não supervisionado?";

// Looked up afresh on each call, so no step keeps a pointer to a dialog that is already destroyed.
// Null is how the tests recognise a closed dialog.
GtkWidget* dialogo() {
    return janela_com_titulo(kTitulo);
}
bool aberto() {
    return dialogo() != nullptr;
}
GtkWidget* campo(const char* nome) {
    return procurar_por_nome(dialogo(), nome);
}
// Used as a step condition, so it may be asked when no dialog exists; testing aberto() first keeps
// the label search from starting at a null widget.
bool mostra(const std::string& texto) {
    return aberto() && rotulo_com_texto(dialogo(), texto) != nullptr;
}
// gtk_entry_set_text replaces the whole content, so a second attempt in the same dialog does not
// append to the first.
void digitar(const char* senha, const char* repetida) {
    gtk_entry_set_text(GTK_ENTRY(campo("CampoSenhaFixa")), senha);
    gtk_entry_set_text(GTK_ENTRY(campo("CampoRepetirSenhaFixa")), repetida);
}
// Takes either a GTK response, which is negative, or the dialog's own response 2, which leads to
// removing the password.
GtkWidget* botao_da_resposta(int resposta) {
    return gtk_dialog_get_widget_for_response(GTK_DIALOG(dialogo()), resposta);
}
// Goes through the real button, unlike gtk_dialog_response, which would answer the dialog without
// touching any button.
void clicar(int resposta) {
    gtk_button_clicked(GTK_BUTTON(botao_da_resposta(resposta)));
}

// The fake is built with a reference to interface and therefore must be declared after it. Members
// are destroyed in reverse order, after TearDown has already destroyed the window that was given a
// pointer to the fake.
struct NaoSupervisionado : ::testing::Test {
    InterfaceLinux interface;
    DadeviFalso dadevi{interface};
    Roteiro roteiro;

    InterfaceLinux::Estado& e() { return *interface.estado(); }
    void SetUp() override {
        interface.construir_janela(&dadevi, {}, 7450, false, true);
        // Lets work queued while building the window run now, so that it does not mix with the
        // steps of the test.
        processar_pendentes();
    }
    void TearDown() override { gtk_widget_destroy(e().janela); }
    // Clicks the main window's button; returns when the dialog has closed.
    void abrir() {
        // The script has to start before the click: the click blocks until the dialog closes, and
        // only the script can answer the dialog meanwhile.
        roteiro.iniciar();
        gtk_button_clicked(GTK_BUTTON(procurar_por_nome(e().janela, "BotaoNaoSupervisionado")));
        // Expectations inside a step that never ran would go unnoticed, so an unfinished script is
        // itself a failure.
        EXPECT_TRUE(roteiro.terminou());
        EXPECT_FALSE(aberto());
    }
    std::string situacao() { return gtk_label_get_text(GTK_LABEL(e().rotulo_situacao)); }
};

TEST_F(NaoSupervisionado, SalvarDefineASenhaEAtualizaAJanela) {
    roteiro.quando("diálogo aberto", aberto, [] {
        EXPECT_NE(campo("CampoSenhaFixa"), nullptr);
        EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialogo())), campo("CampoSenhaFixa"));
        // No password is set yet, so there is nothing to remove; RemoverPerguntaERemoveSoComSim
        // checks the same button with the state on.
        EXPECT_FALSE(gtk_widget_get_sensitive(botao_da_resposta(2)));
        EXPECT_TRUE(mostra("Situação: desligado (padrão)"));
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(campo("CampoSenhaFixa"))));
        // GTK counts characters here, not bytes, so 64 accented letters take more than 64 bytes in
        // UTF-8.
        EXPECT_EQ(gtk_entry_get_max_length(GTK_ENTRY(campo("CampoSenhaFixa"))), 64);
        digitar("cafe2024pao", "cafe2024pao");
        clicar(GTK_RESPONSE_OK);
    });
    GdkCursor* cursor_ao_definir = nullptr;
    // The cursor can only be sampled while the password is being set, when the dialog is still
    // open. The lambda writes to a local by reference, which is fine because abrir() returns
    // before the local goes away.
    dadevi.durante_definir = [&] {
        cursor_ao_definir = gdk_window_get_cursor(gtk_widget_get_window(dialogo()));
    };
    abrir();
    EXPECT_NE(cursor_ao_definir, nullptr) << "sem cursor de espera enquanto a senha é salva";
    EXPECT_EQ(dadevi.validadas, std::vector<std::string>{"cafe2024pao"});
    // One entry in each list shows that a single click validates once and saves once, with the
    // text exactly as typed.
    EXPECT_EQ(dadevi.definidas, std::vector<std::string>{"cafe2024pao"});
    EXPECT_EQ(situacao(), "Senha de acesso não supervisionado definida.");
    // The state flag and the label's style are checked separately, since either could change
    // without the other.
    EXPECT_TRUE(e().nao_supervisionado);
    EXPECT_TRUE(gtk_style_context_has_class(
        gtk_widget_get_style_context(e().rotulo_nao_supervisionado), "kiv-vermelho"));
}

TEST_F(NaoSupervisionado, SenhasDiferentesNemValidamNemSalvam) {
    roteiro
        .quando("diálogo aberto", aberto,
                [] {
                    // Same length, and only the last character differs (letter o against digit
                    // zero), so comparing lengths or beginnings would not tell the two apart.
                    digitar("cafe2024pao", "cafe2024pa0");
                    clicar(GTK_RESPONSE_OK);
                })
        .quando(
            "aviso de senhas diferentes", [] { return mostra("As duas senhas não são iguais."); },
            [] {
                // The dialog runs again with the entries as they were.
                EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(campo("CampoSenhaFixa"))), "cafe2024pao");
                // The mismatch leaves the dialog open, so the script must cancel it for abrir() to
                // return.
                clicar(GTK_RESPONSE_CANCEL);
            });
    abrir();
    // Even the validation list stays empty: the two entries are compared before the password is
    // handed over for checking.
    EXPECT_TRUE(dadevi.validadas.empty());
    EXPECT_TRUE(dadevi.definidas.empty());
    EXPECT_EQ(situacao(), "");
}

TEST_F(NaoSupervisionado, SenhaFracaMostraARegraEContinuaAberto) {
    roteiro
        .quando("diálogo aberto", aberto,
                [] {
                    // Seven characters, one short of the minimum; the next step types "abc12345",
                    // exactly eight, so both sides of the limit are covered.
                    digitar("abc1234", "abc1234");
                    clicar(GTK_RESPONSE_OK);
                })
        .quando(
            "regra mostrada", [] { return mostra("A senha precisa ter pelo menos 8 caracteres."); },
            [] {
                digitar("abc12345", "abc12345");
                clicar(GTK_RESPONSE_OK);
            });
    abrir();
    // Both attempts reach validation, in order, but only the eight-character one goes on to be
    // saved.
    EXPECT_EQ(dadevi.validadas, (std::vector<std::string>{"abc1234", "abc12345"}));
    EXPECT_EQ(dadevi.definidas, std::vector<std::string>{"abc12345"});
    EXPECT_EQ(situacao(), "Senha de acesso não supervisionado definida.");
}

TEST_F(NaoSupervisionado, ErroAoSalvarFicaNoDialogo) {
    // Makes the fake answer the save with this error; the same text must then appear in the
    // dialog, unchanged.
    dadevi.erro_ao_definir = "Não foi possível gravar a senha em /x/nao-supervisionado.dat";
    roteiro
        .quando("diálogo aberto", aberto,
                [] {
                    digitar("cafe2024pao", "cafe2024pao");
                    clicar(GTK_RESPONSE_OK);
                })
        .quando(
            "erro mostrado",
            [] { return mostra("Não foi possível gravar a senha em /x/nao-supervisionado.dat"); },
            [] {
                // The wait cursor went away with the answer.
                EXPECT_EQ(gdk_window_get_cursor(gtk_widget_get_window(dialogo())), nullptr);
                clicar(GTK_RESPONSE_CANCEL);
            });
    abrir();
    // The fake records the attempt even though it fails, so one entry means the save was tried
    // once, not that it succeeded.
    EXPECT_EQ(dadevi.definidas.size(), 1u);
    EXPECT_FALSE(e().nao_supervisionado);
    EXPECT_EQ(situacao(), "");
}

TEST_F(NaoSupervisionado, EnterNoSegundoCampoSalvaNoPrimeiroNao) {
    roteiro.quando("diálogo aberto", aberto, [this] {
        digitar("cafe2024pao", "cafe2024pao");
        // Activating an entry emits the signal that pressing Enter in it does.
        gtk_widget_activate(campo("CampoSenhaFixa"));
        // Gives a wrongly triggered save the chance to happen before the two checks below, which
        // would otherwise pass too early.
        processar_pendentes();
        EXPECT_TRUE(aberto());
        EXPECT_TRUE(dadevi.definidas.empty());
        // This activation saves and closes the dialog by itself, so the step needs no button
        // click.
        gtk_widget_activate(campo("CampoRepetirSenhaFixa"));
    });
    abrir();
    EXPECT_EQ(dadevi.definidas, std::vector<std::string>{"cafe2024pao"});
}

TEST_F(NaoSupervisionado, MostrarSenhaRevelaOsDoisCampos) {
    roteiro.quando("diálogo aberto", aberto, [] {
        GtkWidget* marcador = nullptr;
        // The check button is found by its visible label, so renaming "Mostrar senha" in the
        // dialog means changing it here too.
        for (GtkWidget* w : descendentes(dialogo())) {
            if (GTK_IS_CHECK_BUTTON(w) &&
                g_strcmp0(gtk_button_get_label(GTK_BUTTON(w)), "Mostrar senha") == 0) {
                marcador = w;
            }
        }
        ASSERT_NE(marcador, nullptr);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(marcador), TRUE);
        EXPECT_TRUE(gtk_entry_get_visibility(GTK_ENTRY(campo("CampoSenhaFixa"))));
        EXPECT_TRUE(gtk_entry_get_visibility(GTK_ENTRY(campo("CampoRepetirSenhaFixa"))));
        // Switching back off must hide both entries again; checking only the first switch would
        // miss a one-way toggle.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(marcador), FALSE);
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(campo("CampoSenhaFixa"))));
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(campo("CampoRepetirSenhaFixa"))));
        clicar(GTK_RESPONSE_CANCEL);
    });
    abrir();
}

TEST_F(NaoSupervisionado, RemoverPerguntaERemoveSoComSim) {
    // Turns the state on without saving a password, which is why dadevi.definidas can still be
    // expected empty at the end.
    interface.atualizar_nao_supervisionado(true);
    roteiro
        .quando("diálogo aberto", aberto,
                [] {
                    EXPECT_TRUE(mostra("Situação: LIGADO (salvar troca a senha)"));
                    EXPECT_TRUE(gtk_widget_get_sensitive(botao_da_resposta(2)));
                    clicar(2);
                })
        .quando(
            "pergunta aberta", [] { return mensagem_com_texto(kPergunta) != nullptr; },
            [] { gtk_dialog_response(GTK_DIALOG(mensagem_com_texto(kPergunta)), GTK_RESPONSE_NO); })
        .quando(
            "de volta ao diálogo",
            [] { return mensagem_com_texto(kPergunta) == nullptr && aberto(); },
            [this] {
                // This step waits until the question is gone, so the count is read after the No
                // answer, and the next step can only match a newly opened question.
                EXPECT_EQ(dadevi.remocoes, 0);
                clicar(2);
            })
        .quando(
            "pergunta de novo", [] { return mensagem_com_texto(kPergunta) != nullptr; },
            [] {
                GtkWidget* p = mensagem_com_texto(kPergunta);
                gchar* secundario = nullptr;
                // g_object_get hands back a copy of the string that the caller owns, hence the
                // g_free below.
                g_object_get(p, "secondary-text", &secundario, nullptr);
                EXPECT_STREQ(secundario, "Depois disso, todo acesso volta a pedir \"Aceitar\".");
                g_free(secundario);
                gtk_dialog_response(GTK_DIALOG(p), GTK_RESPONSE_YES);
            });
    abrir();
    // Two clicks on response 2 but one Yes: the count of 1 ties the removal to the answer, not to
    // the click.
    EXPECT_EQ(dadevi.remocoes, 1);
    EXPECT_FALSE(e().nao_supervisionado);
    EXPECT_EQ(situacao(),
              "Senha de acesso não supervisionado removida. Todo acesso pede \"Aceitar\".");
    EXPECT_TRUE(dadevi.definidas.empty());
}

TEST_F(NaoSupervisionado, FecharOuCancelarNaoMudaNada) {
    roteiro.quando("diálogo aberto", aberto, [] {
        // Valid, matching passwords are typed first, so the empty lists below show that closing
        // discards them rather than that there was nothing to save.
        digitar("cafe2024pao", "cafe2024pao");
        // GTK's response for a window closed by the window manager; no button carries it, so it is
        // sent directly.
        gtk_dialog_response(GTK_DIALOG(dialogo()), GTK_RESPONSE_DELETE_EVENT);
    });
    abrir();
    EXPECT_TRUE(dadevi.validadas.empty());
    EXPECT_TRUE(dadevi.definidas.empty());
    EXPECT_EQ(dadevi.remocoes, 0);
}

// The chooser falls back to GTK's own file dialog here (no portal), which a test can drive.
GtkWidget* seletor() {
    return janela_com_titulo("KIV Dazovo — Enviar arquivo ao Visitante");
}

// The enviar_arquivo action installed here records the path and always refuses it with a message,
// so one call shows both what was sent and what the label displays.
struct EnviarArquivo : ::testing::Test {
    InterfaceLinux interface;
    PastaTemporaria pasta;
    // The initialiser calls pasta.caminho(), so pasta has to stay declared above this member.
    std::filesystem::path arquivo = pasta.caminho() / "relatorio.txt";
    std::vector<std::filesystem::path> enviados;
    Roteiro roteiro;

    InterfaceLinux::Estado& e() { return *interface.estado(); }
    void SetUp() override {
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // disk before the chooser looks for it.
        std::ofstream(arquivo) << "conteúdo";
        // Stands in for the session tab: a window and its message label.
        e().aba = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // A non-empty starting text lets CancelarNaoEnvia tell an untouched label from a cleared
        // one.
        e().rotulo_envio = gtk_label_new("aviso antigo");
        gtk_container_add(GTK_CONTAINER(e().aba), e().rotulo_envio);
        e().acoes.enviar_arquivo = [this](const std::filesystem::path& p, std::string& erro) {
            enviados.push_back(p);
            erro = "Arquivo maior que o limite de 1 MB.";
            return false;
        };
    }
    void TearDown() override {
        // A test may destroy the tab itself and set the pointer to null; without this check it
        // would be destroyed twice.
        if (e().aba != nullptr) {
            gtk_widget_destroy(e().aba);
        }
    }
    // Runs the chooser from opening to acceptance. The callback fires once the file is selected
    // and just before the accept, the moment at which a test can change the session under an open
    // chooser.
    void escolher_e(std::function<void()> depois_de_escolher) {
        roteiro
            .quando(
                "seletor aberto", [] { return seletor() != nullptr; },
                [this] {
                    // GTK loads the folder asynchronously, so the selection is not there when this
                    // returns; the next step waits for it before accepting.
                    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(seletor()), arquivo.c_str());
                })
            .quando(
                "arquivo escolhido",
                [this] {
                    // Returns an allocated string, or null while nothing is selected; null simply
                    // keeps the step waiting.
                    gchar* nome = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(seletor()));
                    bool ok = nome != nullptr && arquivo == nome;
                    g_free(nome);
                    return ok;
                },
                [depois_de_escolher] {
                    depois_de_escolher();
                    gtk_dialog_response(GTK_DIALOG(seletor()), GTK_RESPONSE_ACCEPT);
                });
        roteiro.iniciar();
        escolher_arquivo_para_enviar(e());
        EXPECT_TRUE(roteiro.terminou());
    }
};

TEST_F(EnviarArquivo, EscolhaEnviaEMostraAMensagem) {
    escolher_e([] {});
    EXPECT_EQ(enviados, std::vector<std::filesystem::path>{arquivo});
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(e().rotulo_envio)),
                 "Arquivo maior que o limite de 1 MB.");
}

TEST_F(EnviarArquivo, SessaoEncerradaDuranteAEscolhaNaoEnviaNada) {
    escolher_e([this] {
        // What hiding the tab does to the state while the chooser is open.
        gtk_widget_destroy(e().aba);
        // Marks the tab as gone, for TearDown as well. The accept that follows still carries a
        // chosen path, but there is no session left to take it.
        e().aba = nullptr;
        // Replaces the recording action along with the others, so enviados must stay empty.
        e().acoes = kiv::contrato::AcoesSessao{};
    });
    EXPECT_TRUE(enviados.empty());
}

TEST_F(EnviarArquivo, CancelarNaoEnvia) {
    roteiro.quando(
        "seletor aberto", [] { return seletor() != nullptr; },
        [] { gtk_dialog_response(GTK_DIALOG(seletor()), GTK_RESPONSE_CANCEL); });
    roteiro.iniciar();
    escolher_arquivo_para_enviar(e());
    EXPECT_TRUE(roteiro.terminou());
    EXPECT_TRUE(enviados.empty());
    // Cancelling leaves the earlier message in place instead of clearing it.
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(e().rotulo_envio)), "aviso antigo");
}

}  // namespace
