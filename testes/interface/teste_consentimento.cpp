// The consent dialog on a real X server, through InterfaceLinux: every way a request ends
// gives its answer exactly once, and the dialog and its countdown are gone after it.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "interface/dialogo_consentimento.h"
#include "interface/interface_linux.h"
#include "testes/comum/processo.h"
#include "testes/interface/ambiente_gtk.h"
#include "testes/interface/interface_na_tela.h"

using namespace kiv::interface;
using namespace kiv::testes;
using namespace kiv::testes::telas;
using namespace std::chrono_literals;

namespace {

// The tests find the dialog among the open windows by this title alone, so it must match the
// dialog's own title byte for byte. If the two drifted apart, the checks that expect 0 open
// windows would pass without looking at anything.
const char* const TITULO = "KIV Dazovo — Permitir acesso?";

// The full label text for `pedido_`, compared whole, so it has to change together with that
// request and with the dialog's wording. It also serves in reverse: after a second request, not
// finding it shows that the first request's text is gone.
const char* const MENSAGEM_ANA =
    "Ana <b>Suporte</b> quer acessar este computador.\nComputador do Visitante: estacao-07\n"
    "Endereço: 192.0.2.10\n\nSe você aceitar, o Visitante verá sua tela e poderá usar o "
    "mouse e o teclado. Você pode encerrar a sessão a qualquer momento.";

// Polls with a zero wait instead of blocking, because these tests run on the thread that produces
// the answer. Call it before `get()`, which leaves the future without a state to ask.
bool pronto(std::future<kiv::contrato::RespostaConsentimento>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

// What GTK makes of the window manager's WM_DELETE_WINDOW message.
void enviar_delete(GtkWidget* janela) {
    GdkEvent* evento = gdk_event_new(GDK_DELETE);
    // `gdk_event_free` drops a reference to the event's window, so the event needs one of its own.
    // Without the extra reference the free would take away the one the widget holds.
    evento->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(janela)));
    evento->any.send_event = TRUE;
    // Delivery is synchronous: the handlers have run when this returns, so a caller can check the
    // answer on its next line. GTK destroys the window itself when no handler claims the event.
    gtk_main_do_event(evento);
    gdk_event_free(evento);
}

// Root coordinates of the middle of a widget.
std::pair<int, int> centro_na_tela(GtkWidget* w) {
    // Works in two steps: the widget's corner relative to its toplevel, then the toplevel's origin
    // on the screen. With the window at (300, 150) and an 80x30 button at (200, 100) inside it,
    // the result is (540, 265). The widget must already be realized and laid out, or the size and
    // offset mean nothing.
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

// A test normally goes through `pedir`, one way of ending the request, `pronto`, `get` and then
// `conferir_encerrado`. `pedir` has to be the way in, because it records the timer that the last
// step looks up.
class Consentimento : public InterfaceNaTela {
  public:
    // Handlers point at the state: close what is open before it goes.
    void fechar_o_que_ficou() override {
        responder_consentimento(estado(), kiv::contrato::RespostaConsentimento::sem_resposta);
        // The consent dialog opens without a main window, so most tests have none to destroy here.
        if (estado().janela != nullptr) {
            gtk_widget_destroy(estado().janela);
        }
    }

    // Called on the GTK thread, the request is shown before this returns.
    std::future<kiv::contrato::RespostaConsentimento> pedir(
        const kiv::contrato::PedidoConsentimento& pedido) {
        auto futuro = interface_->pedir_consentimento(pedido);
        // Once the request is answered the state's field is 0, so this copy is what still lets
        // `conferir_encerrado` ask GLib whether the source itself is gone. A later request
        // overwrites it with the newer timer.
        fonte_ = estado().fonte_contagem;
        return futuro;
    }

    // Takes the countdown off the one-second timer, so the test moves it by hand.
    void assumir_contagem() {
        // A failed assertion here leaves only this helper, not the test that called it.
        ASSERT_NE(estado().fonte_contagem, 0u);
        g_source_remove(estado().fonte_contagem);
        // Cleared by hand because the state did not see the removal. A stale id would be removed a
        // second time when the request ends, and GLib complains about ids it no longer knows.
        estado().fonte_contagem = 0;
    }
    // Runs the same step the timer would run, but nobody acts on the returned value: after
    // G_SOURCE_REMOVE it is up to the test to stop calling.
    gboolean tique() { return passo_contagem_consentimento(estado()); }

    // Answered means: no dialog, no countdown, nothing owed.
    void conferir_encerrado() {
        EXPECT_EQ(estado().dialogo_consentimento, nullptr);
        EXPECT_EQ(estado().rotulo_contagem, nullptr);
        EXPECT_EQ(estado().fonte_contagem, 0u);
        EXPECT_FALSE(estado().consentimento_pendente);
        // Zero is not a valid source id; it means the last request started no countdown, so there
        // is nothing to look up.
        if (fonte_ != 0) {
            EXPECT_EQ(g_main_context_find_source_by_id(nullptr, fonte_), nullptr);
        }
        // Lets queued work run before counting, so that a window still due to close, or one
        // wrongly about to open, is counted as it ends up.
        processar_pendentes();
        EXPECT_EQ(janelas_abertas(TITULO), 0);
    }

    const kiv::contrato::PedidoConsentimento pedido_{"Ana <b>Suporte</b>", "estacao-07",
                                                     "192.0.2.10"};
    guint fonte_ = 0;
};

}  // namespace

// The checks follow `pedir` with no turn of the main loop between them, so everything here must
// already be in place when the request returns on the GTK thread.
TEST_F(Consentimento, DialogoMostraOPedidoEComecaEmSessenta) {
    auto futuro = pedir(pedido_);
    GtkWidget* janela = estado().dialogo_consentimento;
    ASSERT_NE(janela, nullptr);
    // Comparing pointers ties the state's field to the window GTK lists, so the later checks
    // through the state are about the real dialog.
    EXPECT_EQ(janela_com_titulo(TITULO), janela);
    EXPECT_TRUE(gtk_window_get_urgency_hint(GTK_WINDOW(janela)));
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(janela)));
    EXPECT_NE(rotulo_com_texto(janela, "Permitir acesso a este computador?"), nullptr);
    // The visitor's name is shown as sent, never read as markup.
    EXPECT_NE(rotulo_com_texto(janela, MENSAGEM_ANA), nullptr);
    ASSERT_NE(estado().rotulo_contagem, nullptr);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(estado().rotulo_contagem)),
                 "Recusa automática em 60 s");
    EXPECT_TRUE(tem_classe(estado().rotulo_contagem, "kiv-suave"));
    EXPECT_TRUE(tem_classe(estado().rotulo_contagem, "kiv-pequeno"));
    GtkWidget* recusar = procurar_por_nome(janela, "BotaoRecusar");
    ASSERT_NE(recusar, nullptr);
    // The initial focus decides what a bare Enter does; `EnterLogoAoAbrirRecusa` relies on it
    // being the refusal.
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(janela)), recusar);
    ASSERT_NE(procurar_por_nome(janela, "BotaoAceitar"), nullptr);
    EXPECT_NE(estado().fonte_contagem, 0u);
    EXPECT_TRUE(estado().consentimento_pendente);
    EXPECT_FALSE(pronto(futuro));
}

TEST_F(Consentimento, CadaFormaDeTerminarDaASuaResposta) {
    using Acao = std::function<void(Consentimento&, GtkWidget*)>;
    // Each row pairs a way of ending the request with its answer. The rows share one interface, so
    // from the second row on they also show that a new request works after the previous one ended.
    const struct {
        const char* nome;
        Acao acao;
        kiv::contrato::RespostaConsentimento esperada;
    } casos[] = {
        {"Aceitar",
         [](Consentimento&, GtkWidget* j) {
             gtk_button_clicked(GTK_BUTTON(procurar_por_nome(j, "BotaoAceitar")));
         },
         kiv::contrato::RespostaConsentimento::aceito},
        {"Recusar",
         [](Consentimento&, GtkWidget* j) {
             gtk_button_clicked(GTK_BUTTON(procurar_por_nome(j, "BotaoRecusar")));
         },
         kiv::contrato::RespostaConsentimento::recusado},
        {"fechada pelo gerenciador de janelas",
         [](Consentimento&, GtkWidget* j) { enviar_delete(j); },
         kiv::contrato::RespostaConsentimento::recusado},
        {"sessenta segundos",
         [](Consentimento& t, GtkWidget*) {
             // The real timer goes first, or it could add a step of its own to the sixty counted
             // here.
             t.assumir_contagem();
             // The count starts at 60 and the sixtieth step is the one that answers, so 59 steps
             // would leave the future pending.
             for (int i = 0; i < 60; ++i) {
                 t.tique();
             }
         },
         kiv::contrato::RespostaConsentimento::sem_resposta},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        auto futuro = pedir(pedido_);
        GtkWidget* janela = estado().dialogo_consentimento;
        ASSERT_NE(janela, nullptr);
        c.acao(*this, janela);
        // Has to stop the test on failure: `get()` on an unanswered future would block the very
        // thread that should answer it.
        ASSERT_TRUE(pronto(futuro));
        EXPECT_EQ(futuro.get(), c.esperada);
        conferir_encerrado();
    }
}

TEST_F(Consentimento, ContagemLeSessentaAUmENuncaZero) {
    auto futuro = pedir(pedido_);
    assumir_contagem();
    // The first step shows 59 and the fifty-ninth shows 1. The sixtieth, after the loop, answers
    // instead of showing 0.
    for (int esperado = 59; esperado >= 1; --esperado) {
        ASSERT_EQ(tique(), G_SOURCE_CONTINUE);
        // The label pointer is null once the dialog has closed, so this must hold before the text
        // is read.
        ASSERT_NE(estado().rotulo_contagem, nullptr);
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(estado().rotulo_contagem)),
                  "Recusa automática em " + std::to_string(esperado) + " s");
        ASSERT_FALSE(pronto(futuro)) << esperado;
    }
    EXPECT_EQ(tique(), G_SOURCE_REMOVE);  // the sixtieth step answers
    ASSERT_TRUE(pronto(futuro));
    EXPECT_EQ(futuro.get(), kiv::contrato::RespostaConsentimento::sem_resposta);
    conferir_encerrado();
}

// The real timer, once: the first second passes on the main loop and moves the label.
TEST_F(Consentimento, TemporizadorDeUmSegundoAndaSozinho) {
    auto futuro = pedir(pedido_);
    // The wait leaves room for a slow machine, but 59 itself lasts only about a second before the
    // next tick replaces it.
    ASSERT_TRUE(esperar_ate([&] { return estado().segundos_restantes == 59; }, 3s));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(estado().rotulo_contagem)),
                 "Recusa automática em 59 s");
    EXPECT_FALSE(pronto(futuro));
}

TEST_F(Consentimento, PedidoNovoRecusaOAntigoEReiniciaAContagem) {
    auto primeiro = pedir(pedido_);
    assumir_contagem();
    // Twenty steps bring the count from 60 to 40. Without them, a countdown that was never
    // restarted would still read 60 and pass.
    for (int i = 0; i < 20; ++i) {
        tique();
    }
    auto segundo = pedir({"Bruno", "notebook", "198.51.100.4"});
    ASSERT_TRUE(pronto(primeiro));
    // Being replaced counts as a refusal, not as a missing answer, which is kept for the
    // countdown's end and for closing.
    EXPECT_EQ(primeiro.get(), kiv::contrato::RespostaConsentimento::recusado);
    EXPECT_FALSE(pronto(segundo));
    ASSERT_NE(estado().dialogo_consentimento, nullptr);
    // `assumir_contagem` left this at 0, so a nonzero id can only be a timer started for the
    // second request.
    EXPECT_NE(estado().fonte_contagem, 0u);
    EXPECT_EQ(estado().segundos_restantes, 60);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(estado().rotulo_contagem)),
                 "Recusa automática em 60 s");
    EXPECT_EQ(rotulo_com_texto(estado().dialogo_consentimento, MENSAGEM_ANA), nullptr);
    processar_pendentes();
    EXPECT_EQ(janelas_abertas(TITULO), 1);

    gtk_button_clicked(
        GTK_BUTTON(procurar_por_nome(estado().dialogo_consentimento, "BotaoAceitar")));
    ASSERT_TRUE(pronto(segundo));
    EXPECT_EQ(segundo.get(), kiv::contrato::RespostaConsentimento::aceito);
    conferir_encerrado();
}

TEST_F(Consentimento, FecharAJanelaPrincipalRespondeSemRespostaEDepoisNaoMostraNada) {
    // This test needs a main window to close. The null argument stands where other tests pass an
    // agent; nothing here calls one.
    ASSERT_TRUE(interface_->construir_janela(nullptr, {"192.0.2.1"}, 7450, true, false));
    auto futuro = pedir(pedido_);
    ASSERT_NE(estado().dialogo_consentimento, nullptr);
    // The event goes to the main window, not the dialog. The same event on the dialog gives
    // `recusado`; here the pending request must end as `sem_resposta`.
    enviar_delete(estado().janela);
    ASSERT_TRUE(pronto(futuro));
    EXPECT_EQ(futuro.get(), kiv::contrato::RespostaConsentimento::sem_resposta);
    conferir_encerrado();

    fonte_ = 0;
    // After the main window has closed, a request is answered before `pedir` returns and opens no
    // dialog.
    auto depois = pedir(pedido_);
    ASSERT_TRUE(pronto(depois));
    EXPECT_EQ(depois.get(), kiv::contrato::RespostaConsentimento::sem_resposta);
    conferir_encerrado();
}

TEST_F(Consentimento, DestruirAInterfaceRespondeSemResposta) {
    auto futuro = pedir(pedido_);
    // A weak pointer watches the state without prolonging its life. A shared one held in the test
    // would keep `expired()` false to the end.
    std::weak_ptr<InterfaceLinux::Estado> fraco = interface_->estado();
    interface_.reset();
    ASSERT_TRUE(pronto(futuro));
    EXPECT_EQ(futuro.get(), kiv::contrato::RespostaConsentimento::sem_resposta);
    // The dialog stays with GTK and its countdown keeps the state alive for its handlers;
    // the countdown's end then closes it and lets the state go.
    ASSERT_FALSE(fraco.expired());
    // Each `lock()` makes a temporary owner that goes at the end of its expression. The assertion
    // before this one matters, since an expired pointer would give null here.
    ASSERT_TRUE(esperar_ate([&] { return fraco.lock()->segundos_restantes == 59; }, 3s));
    // The answer was already given, so this click only ends the dialog and its countdown. The
    // temporary owner lives until the whole call is over, which keeps the state alive while the
    // handlers run and releases it before the next line.
    gtk_button_clicked(
        GTK_BUTTON(procurar_por_nome(fraco.lock()->dialogo_consentimento, "BotaoAceitar")));
    EXPECT_TRUE(fraco.expired());
    processar_pendentes();
    EXPECT_EQ(janelas_abertas(TITULO), 0);
}

// Real input through the X server: the dialog is mapped, focused and takes clicks.
TEST_F(Consentimento, EnterLogoAoAbrirRecusa) {
    auto futuro = pedir(pedido_);
    GtkWidget* janela = estado().dialogo_consentimento;
    // A key press goes to whichever window has the X focus, so sending it before the dialog is
    // active could type into nothing.
    ASSERT_TRUE(esperar_ate([&] { return gtk_window_is_active(GTK_WINDOW(janela)) != FALSE; }));
    ASSERT_EQ(rodar({"xdotool", "key", "Return"}).codigo, 0);
    // xdotool returning only means the key was sent; the dialog sees it when the main loop reads
    // the event.
    ASSERT_TRUE(esperar_ate([&] { return pronto(futuro); }));
    EXPECT_EQ(futuro.get(), kiv::contrato::RespostaConsentimento::recusado);
    conferir_encerrado();
}

TEST_F(Consentimento, CliqueDoMouseEmAceitar) {
    auto futuro = pedir(pedido_);
    GtkWidget* aceitar = procurar_por_nome(estado().dialogo_consentimento, "BotaoAceitar");
    // A widget that has not been laid out reports a width of 1, and the click would land near its
    // corner instead of its centre.
    ASSERT_TRUE(esperar_ate([&] {
        return gtk_widget_get_mapped(aceitar) && gtk_widget_get_allocated_width(aceitar) > 1;
    }));
    auto [x, y] = centro_na_tela(aceitar);
    ASSERT_EQ(
        rodar({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).codigo,
        0);
    ASSERT_TRUE(esperar_ate([&] { return pronto(futuro); }));
    EXPECT_EQ(futuro.get(), kiv::contrato::RespostaConsentimento::aceito);
    conferir_encerrado();
}

// From an agent thread the request travels through the main loop; the agent blocks on the
// future while the GTK thread answers.
TEST_F(Consentimento, PedidoDeOutraThreadChegaPeloLacoPrincipal) {
    std::future<kiv::contrato::RespostaConsentimento> futuro;
    // Joining at once shows that the request returns without waiting for an answer. The join also
    // orders the write to `futuro` before this thread reads it.
    std::thread agente([&] { futuro = interface_->pedir_consentimento(pedido_); });
    agente.join();
    EXPECT_EQ(estado().dialogo_consentimento, nullptr);  // not yet: posted, not run
    ASSERT_TRUE(esperar_ate([&] { return estado().dialogo_consentimento != nullptr; }));
    // The blocking `get()` sits on its own thread so that this one stays free to press the button.
    // Blocking here instead would leave nobody to answer.
    std::thread espera(
        [&] { EXPECT_EQ(futuro.get(), kiv::contrato::RespostaConsentimento::aceito); });
    gtk_button_clicked(
        GTK_BUTTON(procurar_por_nome(estado().dialogo_consentimento, "BotaoAceitar")));
    espera.join();
    conferir_encerrado();
}
