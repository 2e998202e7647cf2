// The main window under a real X server: its widgets, the update operations, copying and
// closing.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "interface/componentes.h"
#include "interface/interface_linux.h"
#include "testes/interface/ambiente_gtk.h"
#include "testes/interface/dadevi_falso.h"

using namespace kiv::interface;
using namespace kiv::testes;
using namespace kiv::testes::telas;
using namespace std::chrono_literals;

namespace {

// `interface` is declared before `dadevi`, which takes a reference to it when constructed, so the
// order of these two members matters.
struct Janela : ::testing::Test {
    std::unique_ptr<InterfaceLinux> interface = std::make_unique<InterfaceLinux>();
    DadeviFalso dadevi{*interface};

    // A copy of the window pointer, because `DestruirComPedidoPendente` resets `interface`, after
    // which `e()` can no longer be used. TearDown still has to reach the window then.
    GtkWidget* janela = nullptr;

    InterfaceLinux::Estado& e() { return *interface->estado(); }
    GtkWidget* widget(const char* nome) { return procurar_por_nome(e().janela, nome); }
    void construir(std::vector<std::string> enderecos, bool rede_local, bool servidor) {
        ASSERT_TRUE(interface->construir_janela(&dadevi, enderecos, 7450, rede_local, servidor));
        janela = e().janela;
        processar_pendentes();
    }
    // The program ends after its window closes; a test process goes on, so the window
    // (whose handlers point at this test's state) goes too.
    void TearDown() override {
        // Stays null if the window could not be built, and then there is nothing to destroy.
        if (janela != nullptr) {
            gtk_widget_destroy(janela);
        }
    }
};

TEST_F(Janela, ComServidorMostraIdSenhaEStatus) {
    construir({"192.168.0.10", "10.1.2.3"}, true, true);
    ASSERT_NE(e().janela, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(e().janela)), "KIV Dazovo — Dadevi");
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(e().janela)));
    EXPECT_TRUE(gtk_widget_get_visible(e().janela));

    GtkWidget* id = widget("RotuloId");
    // The lookup by name and the pointer in the state must give the same widget, since updates go
    // through the pointer and the checks often through the name.
    ASSERT_EQ(id, e().rotulo_id);
    EXPECT_EQ(texto(id), "--- --- ---");
    EXPECT_TRUE(tem_classe(id, "kiv-grande"));
    EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(id)));
    GtkWidget* senha = widget("RotuloSenha");
    ASSERT_EQ(senha, e().rotulo_senha);
    EXPECT_EQ(texto(senha), "--- ---");
    for (const char* nome :
         {"BotaoCopiarId", "BotaoCopiarSenha", "BotaoNovaSenha", "BotaoNaoSupervisionado"}) {
        EXPECT_NE(widget(nome), nullptr) << nome;
    }
    // A button takes the first focus. A selectable label there would have its text highlighted as
    // soon as the window opens.
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(e().janela)), widget("BotaoNovaSenha"));
    EXPECT_EQ(gtk_widget_get_tooltip_text(widget("BotaoCopiarSenha")), std::string("Copiar senha"));

    EXPECT_NE(rotulo_com_texto(e().janela, "Seu ID"), nullptr);
    EXPECT_EQ(rotulo_com_texto(e().janela, "Endereço"), nullptr);
    // Before any word from the server the status already reads as not connected, in red, instead
    // of being empty.
    EXPECT_EQ(texto(e().rotulo_servidor), "Conectando ao servidor...");
    EXPECT_TRUE(tem_classe(e().rotulo_servidor, "kiv-vermelho"));
    EXPECT_TRUE(tem_classe(e().ponto_servidor, "kiv-vermelho"));
    EXPECT_NE(rotulo_com_texto(e().janela, "Rede local: 192.168.0.10, 10.1.2.3  ·  porta 7450"),
              nullptr);
    EXPECT_NE(rotulo_com_texto(e().janela, "Suporte remoto com a sua permissão"), nullptr);

    interface->atualizar_servidor("123 456 789", true, "Conectado ao servidor");
    EXPECT_EQ(texto(id), "123 456 789");
    EXPECT_EQ(texto(e().rotulo_servidor), "Conectado ao servidor");
    // Both classes are checked on the text and on the dot, since adding one without removing the
    // other would leave the colour to the order of the style sheet.
    for (GtkWidget* w : {e().rotulo_servidor, e().ponto_servidor}) {
        EXPECT_TRUE(tem_classe(w, "kiv-verde"));
        EXPECT_FALSE(tem_classe(w, "kiv-vermelho"));
    }
    // The way back matters as well: losing the connection must remove the green that the previous
    // update added.
    interface->atualizar_servidor("--- --- ---", false, "Sem conexão com o servidor");
    for (GtkWidget* w : {e().rotulo_servidor, e().ponto_servidor}) {
        EXPECT_FALSE(tem_classe(w, "kiv-verde"));
        EXPECT_TRUE(tem_classe(w, "kiv-vermelho"));
    }
}

TEST_F(Janela, AbreSemTextoSelecionado) {
    construir({"192.168.0.10"}, true, true);
    interface->atualizar_servidor("--- --- ---", false, "Sem conexão com o servidor");
    interface->atualizar_senha("123 456");
    processar_pendentes();
    // Whatever label ends up with the focus, none opens highlighted.
    for (GtkWidget* rotulo : {e().rotulo_id, e().rotulo_senha}) {
        // GTK normally selects all the text of a selectable label when it gains focus by the
        // keyboard or by code, so grabbing the focus is what would bring the highlight out.
        gtk_widget_grab_focus(rotulo);
        processar_pendentes();
        EXPECT_FALSE(gtk_label_get_selection_bounds(GTK_LABEL(rotulo), nullptr, nullptr))
            << gtk_widget_get_name(rotulo);
    }
}

TEST_F(Janela, ComServidorERedeSemEnderecosMostraSoAPorta) {
    construir({}, true, true);
    // With no addresses the list between the prefix and the port is empty, which leaves three
    // spaces in a row before the dot.
    EXPECT_NE(rotulo_com_texto(e().janela, "Rede local:   ·  porta 7450"), nullptr);
}

TEST_F(Janela, ServidorSemRedeLocalNaoMostraLinhaDaRede) {
    construir({"192.168.0.10"}, false, true);
    // Goes through the labels looking for a fragment, because an exact match would miss a network
    // line with different contents.
    for (GtkWidget* r : rotulos(e().janela)) {
        EXPECT_EQ(texto(r).find("Rede local"), std::string::npos);
    }
}

TEST_F(Janela, SemServidorMostraEnderecoEPorta) {
    construir({"192.168.0.10", "10.1.2.3"}, true, false);
    // Without a server these widgets are not created and their pointers stay null, so code that
    // updates them has to allow for that.
    EXPECT_EQ(e().rotulo_id, nullptr);
    EXPECT_EQ(e().rotulo_servidor, nullptr);
    EXPECT_EQ(e().ponto_servidor, nullptr);
    EXPECT_EQ(widget("RotuloId"), nullptr);
    EXPECT_EQ(widget("BotaoCopiarId"), nullptr);
    EXPECT_NE(widget("RotuloSenha"), nullptr);
    EXPECT_NE(rotulo_com_texto(e().janela, "Endereço"), nullptr);
    EXPECT_NE(rotulo_com_texto(e().janela, "192.168.0.10\n10.1.2.3"), nullptr);
    EXPECT_NE(rotulo_com_texto(e().janela, "Porta"), nullptr);
    EXPECT_NE(rotulo_com_texto(e().janela, "7450"), nullptr);
    EXPECT_EQ(rotulo_com_texto(e().janela, "Conectando ao servidor..."), nullptr);

    // With no widgets to fill, a server update must pass without effect, neither failing on the
    // null pointers nor adding labels.
    interface->atualizar_servidor("123 456 789", true, "Conectado");
    EXPECT_EQ(rotulo_com_texto(e().janela, "123 456 789"), nullptr);
    EXPECT_EQ(rotulo_com_texto(e().janela, "Conectado"), nullptr);
}

TEST_F(Janela, SemServidorESemRedeMostraSemRede) {
    construir({}, true, false);
    EXPECT_NE(rotulo_com_texto(e().janela, "(sem rede)"), nullptr);
}

TEST_F(Janela, AtualizacoesDeSenhaESituacao) {
    construir({}, true, false);
    interface->atualizar_senha("042 917");
    interface->atualizar_situacao("Aguardando conexão do Visitante.");
    EXPECT_EQ(texto(e().rotulo_senha), "042 917");
    EXPECT_EQ(texto(e().rotulo_situacao), "Aguardando conexão do Visitante.");
}

TEST_F(Janela, NovaSenhaChamaOAgenteEAtualizaAntesDeVoltar) {
    construir({}, true, true);
    dadevi.proxima_senha = "555 123";
    gtk_button_clicked(GTK_BUTTON(widget("BotaoNovaSenha")));
    EXPECT_EQ(dadevi.novas_senhas, 1);
    // No turn of the main loop separates the click from this check, so the new password must be on
    // the label before the click returns.
    EXPECT_EQ(texto(e().rotulo_senha), "555 123");
}

TEST_F(Janela, NaoSupervisionadoAntesDaJanelaAbreVermelho) {
    // There is no widget to change yet, so the value has to be kept and applied when the window is
    // built.
    interface->atualizar_nao_supervisionado(true);
    construir({}, true, true);
    GtkWidget* nota = e().rotulo_nao_supervisionado;
    EXPECT_EQ(texto(nota),
              "Acesso não supervisionado LIGADO: com a senha fixa o Visitante entra sem pedir "
              "permissão (a aba sempre aparece).");
    EXPECT_TRUE(tem_classe(nota, "kiv-vermelho"));
    EXPECT_FALSE(tem_classe(nota, "kiv-suave"));

    // The same label now changes while shown, and must swap its colour class along with its text.
    interface->atualizar_nao_supervisionado(false);
    EXPECT_EQ(texto(nota),
              "Ninguém acessa este computador sem a sua permissão. A senha muda a cada sessão.");
    EXPECT_FALSE(tem_classe(nota, "kiv-vermelho"));
    EXPECT_TRUE(tem_classe(nota, "kiv-suave"));
}

std::optional<std::string> texto_da_area_de_transferencia() {
    // Runs the main loop until the clipboard's owner replies, so timers and other handlers can
    // fire during this call. It gives null when there is no text, and otherwise a string the
    // caller must free.
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (t == nullptr) {
        return std::nullopt;
    }
    std::string s = t;
    g_free(t);
    return s;
}

TEST_F(Janela, CopiarSenhaPoeSeisDigitosEMostraConfirmacao) {
    construir({}, true, true);
    interface->atualizar_senha("012 345");
    GtkWidget* botao = widget("BotaoCopiarSenha");
    ASSERT_EQ(icone_do_botao(botao), "edit-copy-symbolic");
    // Taken before the click, so the measured time can only be longer than the time the
    // confirmation icon was shown, never shorter.
    const auto antes = std::chrono::steady_clock::now();
    gtk_button_clicked(GTK_BUTTON(botao));
    // The space goes but the leading zero stays: "012 345" is copied as text, not as a number.
    EXPECT_EQ(texto_da_area_de_transferencia(), "012345");
    EXPECT_EQ(icone_do_botao(botao), "object-select-symbolic");
    ASSERT_TRUE(esperar_ate([&] { return icone_do_botao(botao) == "edit-copy-symbolic"; }, 5s));
    // Without a lower bound, an icon that flashed by too fast to be seen would pass as well.
    EXPECT_GE(std::chrono::steady_clock::now() - antes, 1200ms);
}

TEST_F(Janela, CopiarIdSemDigitosNaoMudaNada) {
    construir({}, true, true);
    // Known contents make an untouched clipboard distinguishable from one that was emptied or
    // overwritten.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "anterior", -1);
    GtkWidget* botao = widget("BotaoCopiarId");
    // The ID still reads "--- --- ---", which has no digits. Nothing is copied, and the icon must
    // not confirm a copy that did not happen.
    gtk_button_clicked(GTK_BUTTON(botao));
    EXPECT_EQ(texto_da_area_de_transferencia(), "anterior");
    EXPECT_EQ(icone_do_botao(botao), "edit-copy-symbolic");

    interface->atualizar_servidor("123 456 789", true, "Conectado");
    gtk_button_clicked(GTK_BUTTON(botao));
    EXPECT_EQ(texto_da_area_de_transferencia(), "123456789");
}

TEST_F(Janela, FecharAJanelaRespondeSemRespostaEEncerraOLaco) {
    construir({}, true, true);
    std::future<kiv::contrato::RespostaConsentimento> pendente =
        interface->pedir_consentimento({"Visitante", "OFICINA-01", "192.0.2.7"});
    ASSERT_NE(e().dialogo_consentimento, nullptr);
    ASSERT_NE(janela_com_titulo("KIV Dazovo — Permitir acesso?"), nullptr);
    // Queued rather than called directly, so that the close happens inside `gtk_main`, which is
    // the loop it has to end.
    g_idle_add(
        [](gpointer dado) -> gboolean {
            gtk_window_close(GTK_WINDOW(dado));
            return G_SOURCE_REMOVE;
        },
        e().janela);
    // If closing fails to end the loop, this turns a test that would hang into a failure after ten
    // seconds.
    guint guarda = g_timeout_add_seconds(
        10,
        [](gpointer) -> gboolean {
            ADD_FAILURE() << "o laço não terminou";
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    // Without this the guard would still be armed and could report a failure, and quit the loop,
    // during a later test.
    g_source_remove(guarda);
    EXPECT_TRUE(e().fechando);
    ASSERT_EQ(pendente.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(pendente.get(), kiv::contrato::RespostaConsentimento::sem_resposta);
    EXPECT_EQ(e().dialogo_consentimento, nullptr);
    EXPECT_EQ(e().fonte_contagem, 0u);
    EXPECT_EQ(janela_com_titulo("KIV Dazovo — Permitir acesso?"), nullptr);
    // The window is kept (the program is about to end), not destroyed by GTK.
    EXPECT_TRUE(GTK_IS_WINDOW(e().janela));

    // A request that arrives after the close gets its answer at once, so a caller waiting on the
    // future is not left blocked.
    std::future<kiv::contrato::RespostaConsentimento> tardio =
        interface->pedir_consentimento({"Visitante", "OFICINA-01", "192.0.2.7"});
    ASSERT_EQ(tardio.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(tardio.get(), kiv::contrato::RespostaConsentimento::sem_resposta);
}

TEST_F(Janela, DestruirComPedidoPendenteRespondeSemResposta) {
    construir({}, true, true);
    std::future<kiv::contrato::RespostaConsentimento> pendente =
        interface->pedir_consentimento({"Visitante", "OFICINA-01", "192.0.2.7"});
    processar_pendentes();
    // Shows that the request is really pending, so that the answer seen after the reset can only
    // come from destroying the interface.
    ASSERT_EQ(pendente.wait_for(0s), std::future_status::timeout);
    interface.reset();
    ASSERT_EQ(pendente.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(pendente.get(), kiv::contrato::RespostaConsentimento::sem_resposta);
}

TEST(ErroFatal, EscreveNaSaidaDeErrosEMostraDialogo) {
    InterfaceLinux interface;
    Roteiro roteiro;
    // The step is registered before the error is shown because that call does not return until its
    // dialog is answered, so the answer has to come from inside its loop.
    roteiro.quando(
        "diálogo de erro aberto",
        [] { return mensagem_com_texto("Porta 7450 em uso.") != nullptr; },
        [] {
            GtkWidget* d = mensagem_com_texto("Porta 7450 em uso.");
            EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "KIV Dazovo — Dadevi");
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
        });
    roteiro.iniciar();
    ::testing::internal::CaptureStderr();
    InterfaceLinux::mostrar_erro_fatal("Porta 7450 em uso.");
    std::string erros = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(roteiro.terminou());
    // Looks for the line within the output instead of comparing it whole, since GTK may write
    // warnings of its own to the same stream.
    EXPECT_NE(erros.find("KIV Dazovo Dadevi: Porta 7450 em uso.\n"), std::string::npos);
}

TEST(Recursos, IconeELogotipoSao512ComAlfa) {
    for (GdkPixbuf* p : {icone_janela(), logo()}) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(p), 512);
        EXPECT_EQ(gdk_pixbuf_get_height(p), 512);
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(p));
    }
    // Decoded once: the same object every time.
    EXPECT_EQ(icone_janela(), icone_janela());
}

TEST(Recursos, JanelaUsaOIconeEOLogotipoNitido) {
    InterfaceLinux interface;
    interface.construir_janela(nullptr, {}, 7450, false, false);
    GtkWidget* janela = interface.estado()->janela;
    EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(janela)), icone_janela());
    int logos = 0;
    for (GtkWidget* w : descendentes(janela)) {
        // Only images that hold a cairo surface are taken for the logo; icons kept in other forms
        // are passed over.
        if (!GTK_IS_IMAGE(w) || gtk_image_get_storage_type(GTK_IMAGE(w)) != GTK_IMAGE_SURFACE) {
            continue;
        }
        ++logos;
        cairo_surface_t* s = nullptr;
        // `g_object_get` returns a new reference to the surface, which the destroy at the end of
        // the pass gives back.
        g_object_get(w, "surface", &s, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(cairo_image_surface_get_width(s), 480);
        double escala_x = 0, escala_y = 0;
        cairo_surface_get_device_scale(s, &escala_x, &escala_y);
        // 480 pixels at a device scale of 2 take up 240 logical ones, so the picture keeps its
        // detail on a display with doubled scale.
        EXPECT_EQ(escala_x, 2.0);
        int largura = 0;
        gtk_widget_get_preferred_width(w, nullptr, &largura);
        // The preferred width includes the widget's margins, so they are added to the 240 of the
        // picture itself.
        EXPECT_EQ(largura, 240 + gtk_widget_get_margin_start(w) + gtk_widget_get_margin_end(w));
        EXPECT_EQ(gtk_widget_get_margin_top(w), 26);
        cairo_surface_destroy(s);
    }
    // The checks in the loop would pass by default if no image matched, and this count rules that
    // out.
    EXPECT_EQ(logos, 1);
    gtk_widget_destroy(janela);
}

TEST(Estilo, FolhaDeEstiloSemErrosDeSintaxe) {
    GtkCssProvider* provedor = gtk_css_provider_new();
    GError* erro = nullptr;
    // The length of -1 tells GTK that the text ends at its null byte. A syntax error comes back in
    // `erro`, whose message then goes into the failure.
    EXPECT_TRUE(gtk_css_provider_load_from_data(provedor, folha_de_estilo(), -1, &erro));
    EXPECT_EQ(erro, nullptr) << (erro != nullptr ? erro->message : "");
    if (erro != nullptr) {
        g_error_free(erro);
    }
    g_object_unref(provedor);
    std::string texto = folha_de_estilo();
    EXPECT_EQ(texto.front(), '\n');
    EXPECT_EQ(texto.back(), '\n');
    EXPECT_NE(texto.find("\n.kiv-grande { font-size: 34px; font-weight: bold; color: #1565C0; }\n"),
              std::string::npos);
}

TEST(Digitos, ApenasDigitosAsciiEmOrdem) {
    const std::pair<const char*, const char*> casos[] = {
        {"012 345", "012345"}, {"123 456 789", "123456789"},
        {"--- --- ---", ""},   {"", ""},
        {"a1b2", "12"},        {"٣ 7", "7"},
    };
    // The last row starts with a digit outside ASCII. Its UTF-8 bytes must be dropped like
    // letters, which leaves just "7"; input without digits gives an empty string.
    for (const auto& [entrada, esperado] : casos) {
        EXPECT_EQ(apenas_digitos(entrada), esperado) << entrada;
    }
}

}  // namespace
