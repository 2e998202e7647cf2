// Posting onto the GTK main loop: widget work happens on the GTK thread however early or
// from wherever the agent calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "interface/interface_linux.h"
#include "testes/interface/ambiente_gtk.h"

using namespace kiv::interface;
using namespace kiv::testes;
using namespace kiv::testes::telas;
using namespace std::chrono_literals;

namespace {

// Checks on which thread, and when, work handed to executar_na_interface and to the atualizar
// methods takes effect. Called from the GTK thread it runs before the call returns, with or
// without a running loop; called from another thread it is queued and runs in order once the GTK
// thread turns the main loop. The last test covers ownership: a queued function keeps what it
// captured alive until it has run.
struct Postagem : ::testing::Test {
    InterfaceLinux interface;
    InterfaceLinux::Estado& e() { return *interface.estado(); }
    void SetUp() override { interface.construir_janela(nullptr, {}, 7450, false, true); }
    void TearDown() override { gtk_widget_destroy(e().janela); }
};

TEST_F(Postagem, DeOutraThreadAntesDoLacoEsperaPelaThreadGtk) {
    const std::thread::id principal = std::this_thread::get_id();
    std::thread::id onde_rodou;
    // A plain int is enough: the agent writes it before ending, and join() makes the write visible
    // here.
    int ordem = 0;
    std::vector<int> vistos;
    std::thread agente([&] {
        interface.atualizar_senha("111 222");
        for (int i = 0; i < 50; ++i) {
            // i is captured by value because each function runs long after its loop turn has
            // ended; the other locals outlive the draining below.
            executar_na_interface(e(), [&, i] {
                onde_rodou = std::this_thread::get_id();
                vistos.push_back(i);
            });
        }
        interface.atualizar_senha("333 444");
        ordem = 1;
    });
    agente.join();
    ASSERT_EQ(ordem, 1);
    // Nothing ran on the agent's thread, although nobody owned the main context yet.
    EXPECT_EQ(texto(e().rotulo_senha), "--- ---");
    EXPECT_TRUE(vistos.empty());

    processar_pendentes();
    // Updates were posted before and after the loop, so "333 444" means the later one also ran
    // later.
    EXPECT_EQ(texto(e().rotulo_senha), "333 444");
    ASSERT_EQ(vistos.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(vistos[i], i);
    }
    EXPECT_EQ(onde_rodou, principal);
}

TEST_F(Postagem, NaThreadGtkAntesDoLacoRodaNaHora) {
    bool rodou = false;
    executar_na_interface(e(), [&] { rodou = true; });
    EXPECT_TRUE(rodou);
    interface.atualizar_situacao("Aguardando conexão do Visitante.");
    EXPECT_EQ(texto(e().rotulo_situacao), "Aguardando conexão do Visitante.");
}

TEST_F(Postagem, DeUmTratadorRodaAntesDeVoltarEDeOutraThreadDepois) {
    const std::thread::id principal = std::this_thread::get_id();
    // g_idle_add passes only one pointer, so everything the handler needs is gathered here. It
    // lives on this stack frame, which stays valid until gtk_main has returned and the agent is
    // joined.
    struct Contexto {
        Postagem* teste;
        std::thread::id principal;
        std::thread agente;
        std::atomic<bool> agente_chamou{false};
        std::thread::id onde_rodou;
    } contexto{this, principal, {}, {}, {}};

    g_idle_add(
        [](gpointer dado) -> gboolean {
            auto* c = static_cast<Contexto*>(dado);
            // Inside gtk_main, from a handler: takes effect before the call returns.
            c->teste->interface.atualizar_situacao("de um tratador");
            EXPECT_EQ(texto(c->teste->e().rotulo_situacao), "de um tratador");
            c->agente = std::thread([c] {
                c->teste->interface.atualizar_servidor("987 654 321", true, "Conectado");
                executar_na_interface(c->teste->e(), [c] {
                    c->onde_rodou = std::this_thread::get_id();
                    gtk_main_quit();
                });
                c->agente_chamou = true;
            });
            return G_SOURCE_REMOVE;
        },
        &contexto);
    // If the posted function never ran, nobody would call gtk_main_quit; after ten seconds this
    // ends the loop and records a failure instead of hanging.
    guint guarda = g_timeout_add_seconds(
        10,
        [](gpointer) -> gboolean {
            ADD_FAILURE() << "a função postada não rodou";
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    g_source_remove(guarda);
    // The agent may still be about to set agente_chamou when gtk_main returns, so the join must
    // come before the check.
    contexto.agente.join();
    EXPECT_TRUE(contexto.agente_chamou);
    EXPECT_EQ(contexto.onde_rodou, principal);
    EXPECT_EQ(texto(e().rotulo_id), "987 654 321");
}

TEST(PostagemEstado, FuncaoPostadaMantemOEstadoAteRodarEDepoisSolta) {
    std::weak_ptr<InterfaceLinux::Estado> fraco;
    bool rodou = false;
    {
        auto estado = std::make_shared<InterfaceLinux::Estado>();
        fraco = estado;
        std::thread agente([&] {
            executar_na_interface(*estado, [estado, &rodou] { rodou = estado != nullptr; });
        });
        agente.join();
    }
    // The local pointer and the agent's function are gone, so the copy captured by the queued
    // function is what keeps the state alive.
    EXPECT_FALSE(fraco.expired());
    processar_pendentes();
    EXPECT_TRUE(rodou);
    // Once run, the function is destroyed with its captured pointer, and the state goes with it.
    EXPECT_TRUE(fraco.expired());
}

}  // namespace
