// The "Iniciar com a sessão" switch of the main window against real files in a test config
// folder, read back the way the desktop reads an autostart entry (GIO's desktop-entry
// parser and its command-line splitting).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/inicio_automatico.h"
#include "interface/interface_linux.h"
#include "testes/comum/processo.h"
#include "testes/interface/ambiente_gtk.h"
#include "testes/interface/dadevi_falso.h"

using namespace kiv::base;
using namespace kiv::interface;
using namespace kiv::testes;
using namespace kiv::testes::telas;
namespace fs = std::filesystem;

namespace {

// The command GIO would run for the entry: the Exec value read with GLib's key-file parser
// (which undoes the file format's escapes) and split with its shell-word rules. GIO's own
// GDesktopAppInfo does the same, but refuses entries whose program is not installed.
std::vector<std::string> comando_lido_pelo_desktop(const fs::path& entrada) {
    GKeyFile* arquivo = g_key_file_new();
    // A missing or malformed file gives an empty list, which cannot equal a written command, since
    // those have at least the program.
    if (!g_key_file_load_from_file(arquivo, entrada.c_str(), G_KEY_FILE_NONE, nullptr)) {
        g_key_file_free(arquivo);
        return {};
    }
    gchar* exec = g_key_file_get_string(arquivo, G_KEY_FILE_DESKTOP_GROUP,
                                        G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    gchar** argv = nullptr;
    std::vector<std::string> comando;
    // `argv` stays null when the split fails or is skipped, and the frees below accept null, so
    // each way through reaches the same clean-up.
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a != nullptr; ++a) {
            // Field codes are expanded by the launcher; "%%" stands for one "%".
            std::string palavra = *a;
            // Erasing one "%" and then stepping past the kept one treats each pair once: "100%%"
            // becomes "100%", and "%%%%" becomes "%%" rather than shrinking to a single "%".
            for (std::size_t p = 0; (p = palavra.find("%%", p)) != std::string::npos; ++p) {
                palavra.erase(p, 1);
            }
            comando.push_back(palavra);
        }
    }
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(arquivo);
    return comando;
}

// `pasta` must stay declared first: the variable takes its path from it, and members are destroyed
// in reverse order. Pointing XDG_CONFIG_HOME there keeps the tests away from the user's own
// autostart entries.
struct InicioAutomatico : ::testing::Test {
    PastaTemporaria pasta;
    VariavelAmbiente config{"XDG_CONFIG_HOME", (pasta.caminho() / "config").string()};
};

TEST_F(InicioAutomatico, ComandoLidoPeloDesktopEIgualAoGravado) {
    std::string erro;
    // The cases gather characters that some layer treats specially: spaces, quotes, "$",
    // backticks, backslashes, "%", "#", "~" and an empty argument. Each must survive the file's
    // escapes, the shell quoting and the field codes together.
    const std::vector<std::vector<std::string>> comandos = {
        {"/usr/bin/kiv-dazovo-dadevi"},
        {"/usr/bin/kiv-dazovo-dadevi", "--rede-local", "--porta", "7451"},
        {"/opt/KIV Dazovo/bin/kiv-dazovo-dadevi", "--servidor", "wss://h.example:8443/a?b=1&c=2"},
        {"/home/ana/programas \"novos\"/kiv", "--servidor", "ws://h/$HOME/`x`/\\d/100%"},
        {"/tmp/kiv", "", "a'b", "#c", "~d"},
    };
    // Nothing is removed between passes, so from the second on this also checks that turning it on
    // replaces the earlier entry.
    for (const auto& comando : comandos) {
        ASSERT_TRUE(ligar_inicio_automatico(comando, erro)) << erro;
        EXPECT_TRUE(inicio_automatico_ligado());
        EXPECT_EQ(comando_lido_pelo_desktop(caminho_inicio_automatico()), comando)
            << linha_exec(comando);
    }
    // A line break inside an argument would end the Exec line and turn the rest into a key of its
    // own, here one that hides the entry. The command is refused with a message instead of being
    // escaped.
    EXPECT_FALSE(ligar_inicio_automatico({"/tmp/kiv", "a\nHidden=true"}, erro));
    EXPECT_NE(erro.find("quebra de linha"), std::string::npos) << erro;
}

TEST_F(InicioAutomatico, EntradaEscondidaPeloDesktopContaComoDesligada) {
    std::string erro;
    ASSERT_TRUE(ligar_inicio_automatico({"/tmp/kiv"}, erro)) << erro;
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // next check reads the file.
    std::ofstream(caminho_inicio_automatico(), std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(inicio_automatico_ligado());
    // An entry that counts as off still exists as a file, and turning it off must remove that file
    // too.
    ASSERT_TRUE(desligar_inicio_automatico(erro)) << erro;
    EXPECT_FALSE(fs::exists(caminho_inicio_automatico()));
    EXPECT_TRUE(desligar_inicio_automatico(erro)) << erro;  // already gone
}

TEST_F(InicioAutomatico, ChaveDaJanelaGravaERemoveAEntrada) {
    auto interface = std::make_unique<InterfaceLinux>();
    DadeviFalso dadevi{*interface};
    const std::vector<std::string> comando = {"/usr/bin/kiv-dazovo-dadevi", "--rede-local"};
    // Set before the window is built, because the switch is created only when there is a command
    // to write; `JanelaSemComando` covers the other case.
    interface->definir_inicio_automatico(comando);
    ASSERT_TRUE(interface->construir_janela(&dadevi, {}, 7450, true, false));
    processar_pendentes();
    GtkWidget* chave = procurar_por_nome(interface->estado()->janela, "MarcarInicioAutomatico");
    ASSERT_NE(chave, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(chave)), "Iniciar com a sessão");
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(chave)));

    gtk_button_clicked(GTK_BUTTON(chave));
    processar_pendentes();
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(chave)));
    // Reads the file back instead of trusting the switch, which could look on without anything
    // having been written.
    EXPECT_EQ(comando_lido_pelo_desktop(caminho_inicio_automatico()), comando);

    gtk_button_clicked(GTK_BUTTON(chave));
    processar_pendentes();
    EXPECT_FALSE(fs::exists(caminho_inicio_automatico()));
    gtk_widget_destroy(interface->estado()->janela);
}

TEST_F(InicioAutomatico, JanelaAbreComOEstadoDoDiscoEVoltaSeAGravacaoFalha) {
    std::string erro;
    ASSERT_TRUE(ligar_inicio_automatico({"/tmp/kiv"}, erro)) << erro;
    auto interface = std::make_unique<InterfaceLinux>();
    DadeviFalso dadevi{*interface};
    interface->definir_inicio_automatico({"/tmp/kiv"});
    ASSERT_TRUE(interface->construir_janela(&dadevi, {}, 7450, true, false));
    GtkWidget* chave = procurar_por_nome(interface->estado()->janela, "MarcarInicioAutomatico");
    ASSERT_NE(chave, nullptr);
    // Nobody has clicked yet, so the switch can only have got this from the entry already on disk.
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(chave)));

    // A config folder that cannot hold the entry: the switch stays where the disk is.
    ASSERT_TRUE(desligar_inicio_automatico(erro)) << erro;
    // The entry was removed behind the window's back, so the switch is brought to off by hand. If
    // its handler runs, turning off an entry that is already gone still succeeds.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(chave), FALSE);
    fs::remove_all(pasta.caminho() / "config");
    // A regular file where the folder should be makes the write fail for every user. Taking away
    // permissions would not stop a test run as root.
    std::ofstream(pasta.caminho() / "config") << "um arquivo no lugar da pasta";
    gtk_button_clicked(GTK_BUTTON(chave));
    EXPECT_TRUE(esperar_ate([] {
        return mensagem_com_texto("Não foi possível gravar " +
                                  caminho_inicio_automatico().string() + ".") != nullptr;
    }));
    // The click had asked for on; since nothing was written, the switch must have gone back to
    // off.
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(chave)));
    // The message is a window of its own and would otherwise stay open for the tests that follow.
    gtk_widget_destroy(mensagem_com_texto("Não foi possível gravar " +
                                          caminho_inicio_automatico().string() + "."));
    gtk_widget_destroy(interface->estado()->janela);
}

TEST(JanelaSemComando, NaoMostraAChave) {
    auto interface = std::make_unique<InterfaceLinux>();
    DadeviFalso dadevi{*interface};
    ASSERT_TRUE(interface->construir_janela(&dadevi, {}, 7450, true, false));
    EXPECT_EQ(procurar_por_nome(interface->estado()->janela, "MarcarInicioAutomatico"), nullptr);
    gtk_widget_destroy(interface->estado()->janela);
}

}  // namespace
