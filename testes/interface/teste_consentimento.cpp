// The consent dialog on a real X server: every way a request ends gives its answer exactly
// once, before the dialog and its countdown are gone.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "interface/dialogo_consentimento.h"
#include "testes/comum/gtk.h"
#include "testes/interface/teste_consentimento_relogio.h"

using namespace kiv::dadevi;
using namespace kiv::testes;
using namespace std::chrono_literals;

namespace {

const char* const TITULO = "KIV Dazovo — Permitir acesso?";

class Consentimento : public ::testing::Test {
  public:
    void SetUp() override {
        if (!abrir_gtk_em_xvfb()) {
            GTEST_SKIP() << "sem Xvfb ou GTK";
        }
        estado_.contagem = relogio_.temporizador();
    }
    void TearDown() override {
        // Nothing may outlive the state its handlers point at.
        responder_consentimento(estado_, RespostaConsentimento::sem_resposta);
        escoar_eventos();
    }

    std::future<RespostaConsentimento> pedir(const PedidoConsentimento& pedido,
                                             bool fechando = false) {
        auto promessa = std::make_shared<std::promise<RespostaConsentimento>>();
        auto futuro = promessa->get_future();
        receber_pedido_consentimento(estado_, pedido, promessa, fechando);
        return futuro;
    }

    // The dialog's window must be gone and the countdown stopped once it is answered.
    void esperar_encerrado() {
        EXPECT_EQ(estado_.dialogo_consentimento, nullptr);
        EXPECT_EQ(estado_.fonte_contagem, 0u);
        EXPECT_FALSE(relogio_.ativo());
        EXPECT_FALSE(estado_.consentimento_pendente);
        escoar_eventos();
        EXPECT_EQ(achar_janela(TITULO), nullptr);
    }

    static bool pronto(std::future<RespostaConsentimento>& f) {
        return f.wait_for(0s) == std::future_status::ready;
    }

    PedidoConsentimento pedido_{"Ana <b>Suporte</b>", "estacao-07", "192.0.2.10"};
    EstadoConsentimento estado_;
    RelogioManual relogio_;
};

void enviar_delete(GtkWidget* janela) {
    // What GTK makes of the window manager's WM_DELETE_WINDOW message.
    GdkEvent* evento = gdk_event_new(GDK_DELETE);
    evento->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(janela)));
    evento->any.send_event = TRUE;
    gtk_main_do_event(evento);
    gdk_event_free(evento);
}

// Root coordinates of the middle of a widget.
std::pair<int, int> centro_na_tela(GtkWidget* w) {
    GtkWidget* topo = gtk_widget_get_toplevel(w);
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(w, topo, 0, 0, &x, &y);
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(topo), &ox, &oy);
    return {ox + x + gtk_widget_get_allocated_width(w) / 2,
            oy + y + gtk_widget_get_allocated_height(w) / 2};
}

}  // namespace

TEST_F(Consentimento, DialogoMostraOPedidoEComecaEmSessenta) {
    auto futuro = pedir(pedido_);
    GtkWidget* janela = achar_janela(TITULO);
    ASSERT_NE(janela, nullptr);
    EXPECT_EQ(janela, estado_.dialogo_consentimento);
    EXPECT_TRUE(gtk_window_get_urgency_hint(GTK_WINDOW(janela)));
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(janela)));
    EXPECT_NE(achar_rotulo(janela, "Permitir acesso a este computador?"), nullptr);
    // The visitor's name is shown as typed, never read as markup.
    EXPECT_NE(achar_rotulo(janela,
                           "Ana <b>Suporte</b> quer acessar este computador.\n"
                           "Computador do Visitante: estacao-07\nEndereço: 192.0.2.10\n\n"
                           "Se você aceitar, o Visitante verá sua tela e poderá usar o mouse "
                           "e o teclado. Você pode encerrar a sessão a qualquer momento."),
              nullptr);
    ASSERT_NE(estado_.rotulo_contagem, nullptr);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(estado_.rotulo_contagem)),
                 "Recusa automática em 60 s");
    EXPECT_TRUE(tem_classe(estado_.rotulo_contagem, "kiv-suave"));
    EXPECT_TRUE(tem_classe(estado_.rotulo_contagem, "kiv-pequeno"));
    GtkWidget* recusar = achar_widget(janela, "BotaoRecusar");
    ASSERT_NE(recusar, nullptr);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(janela)), recusar);
    ASSERT_NE(achar_widget(janela, "BotaoAceitar"), nullptr);
    EXPECT_TRUE(relogio_.ativo());
    EXPECT_FALSE(pronto(futuro));
}

TEST_F(Consentimento, CadaFormaDeTerminarDaASuaResposta) {
    const struct {
        const char* nome;
        std::function<void(Consentimento&, GtkWidget*)> acao;
        RespostaConsentimento esperada;
    } casos[] = {
        {"Aceitar",
         [](Consentimento&, GtkWidget* j) {
             gtk_button_clicked(GTK_BUTTON(achar_widget(j, "BotaoAceitar")));
         },
         RespostaConsentimento::aceito},
        {"Recusar",
         [](Consentimento&, GtkWidget* j) {
             gtk_button_clicked(GTK_BUTTON(achar_widget(j, "BotaoRecusar")));
         },
         RespostaConsentimento::recusado},
        {"fechada pelo gerenciador de janelas",
         [](Consentimento&, GtkWidget* j) { enviar_delete(j); }, RespostaConsentimento::recusado},
        {"janela principal fechada",
         [](Consentimento& t, GtkWidget*) {
             responder_consentimento(t.estado_, RespostaConsentimento::sem_resposta);
         },
         RespostaConsentimento::sem_resposta},
        {"sessenta segundos",
         [](Consentimento& t, GtkWidget*) {
             for (int i = 0; i < 60; ++i) {
                 ASSERT_TRUE(t.relogio_.tique());
             }
         },
         RespostaConsentimento::sem_resposta},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        auto futuro = pedir(pedido_);
        GtkWidget* janela = achar_janela(TITULO);
        ASSERT_NE(janela, nullptr);
        c.acao(*this, janela);
        ASSERT_TRUE(pronto(futuro));
        EXPECT_EQ(futuro.get(), c.esperada);
        esperar_encerrado();
    }
}

TEST_F(Consentimento, ContagemLeSessentaAUmENuncaZero) {
    auto futuro = pedir(pedido_);
    for (int esperado = 59; esperado >= 1; --esperado) {
        ASSERT_TRUE(relogio_.tique());
        ASSERT_NE(estado_.rotulo_contagem, nullptr);
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(estado_.rotulo_contagem)),
                  "Recusa automática em " + std::to_string(esperado) + " s");
        ASSERT_FALSE(pronto(futuro)) << esperado;
    }
    ASSERT_TRUE(relogio_.tique());  // the sixtieth step answers
    ASSERT_TRUE(pronto(futuro));
    EXPECT_EQ(futuro.get(), RespostaConsentimento::sem_resposta);
    esperar_encerrado();
    EXPECT_FALSE(relogio_.tique());
}

TEST_F(Consentimento, PedidoNovoRecusaOAntigoEReiniciaAContagem) {
    auto primeiro = pedir(pedido_);
    for (int i = 0; i < 20; ++i) {
        relogio_.tique();
    }
    auto segundo = pedir({"Bruno", "notebook", "198.51.100.4"});
    ASSERT_TRUE(pronto(primeiro));
    EXPECT_EQ(primeiro.get(), RespostaConsentimento::recusado);
    EXPECT_FALSE(pronto(segundo));
    EXPECT_NE(estado_.dialogo_consentimento, nullptr);
    EXPECT_NE(achar_rotulo(estado_.dialogo_consentimento,
                           "Bruno quer acessar este computador.\nComputador do Visitante: "
                           "notebook\nEndereço: 198.51.100.4\n\nSe você aceitar, o Visitante "
                           "verá sua tela e poderá usar o mouse e o teclado. Você pode encerrar "
                           "a sessão a qualquer momento."),
              nullptr);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(estado_.rotulo_contagem)),
                 "Recusa automática em 60 s");
    escoar_eventos();
    GList* janelas = gtk_window_list_toplevels();
    int abertas = 0;
    for (GList* l = janelas; l != nullptr; l = l->next) {
        abertas += g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), TITULO) == 0;
    }
    g_list_free(janelas);
    EXPECT_EQ(abertas, 1);

    gtk_button_clicked(GTK_BUTTON(achar_widget(estado_.dialogo_consentimento, "BotaoAceitar")));
    ASSERT_TRUE(pronto(segundo));
    EXPECT_EQ(segundo.get(), RespostaConsentimento::aceito);
    esperar_encerrado();
}

TEST_F(Consentimento, DepoisDeFecharAJanelaPrincipalNaoMostraNada) {
    auto futuro = pedir(pedido_, /*fechando=*/true);
    ASSERT_TRUE(pronto(futuro));
    EXPECT_EQ(futuro.get(), RespostaConsentimento::sem_resposta);
    EXPECT_FALSE(relogio_.ativo());
    esperar_encerrado();
}

TEST_F(Consentimento, ResponderSemPedidoNaoFazNada) {
    responder_consentimento(estado_, RespostaConsentimento::aceito);
    esperar_encerrado();
}

// Real input through the X server: the dialog must be mapped, focused and clickable.
TEST_F(Consentimento, EnterLogoAoAbrirRecusa) {
    auto futuro = pedir(pedido_);
    GtkWidget* janela = estado_.dialogo_consentimento;
    ASSERT_TRUE(esperar_ate([&] { return gtk_window_is_active(GTK_WINDOW(janela)) != FALSE; }));
    ASSERT_EQ(rodar({"xdotool", "key", "Return"}).codigo, 0);
    ASSERT_TRUE(esperar_ate([&] { return pronto(futuro); }));
    EXPECT_EQ(futuro.get(), RespostaConsentimento::recusado);
    esperar_encerrado();
}

TEST_F(Consentimento, CliqueDoMouseEmAceitar) {
    auto futuro = pedir(pedido_);
    GtkWidget* aceitar = achar_widget(estado_.dialogo_consentimento, "BotaoAceitar");
    ASSERT_TRUE(esperar_ate([&] {
        return gtk_widget_get_mapped(aceitar) && gtk_widget_get_allocated_width(aceitar) > 1;
    }));
    auto [x, y] = centro_na_tela(aceitar);
    ASSERT_EQ(
        rodar({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).codigo,
        0);
    ASSERT_TRUE(esperar_ate([&] { return pronto(futuro); }));
    EXPECT_EQ(futuro.get(), RespostaConsentimento::aceito);
    esperar_encerrado();
}
