// The agent with its real window, configured with the test rendezvous server over TLS: the
// main window shows the ID the server gave, in groups of three, and an invited technician
// reaches the consent dialog, which names the address followed by " (pela internet)"; the
// refusal pressed there goes back to the server as the outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/registro.h"
#include "dadevi/dadevi.h"
#include "dadevi/opcoes.h"
#include "interface/interface_linux.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "testes/apoio/tecnico/tecnico_teste.h"
#include "testes/apoio/ws/cliente_servidor_fixtures.h"
#include "testes/apoio/ws/fixtures_ws.h"
#include "testes/comum/processo.h"
#include "testes/interface/ambiente_gtk.h"

namespace kiv::testes {
namespace {

using namespace std::chrono_literals;
using telas::esperar_ate;

const char* const TITULO_CONSENTIMENTO = "KIV Dazovo — Permitir acesso?";

std::string texto(GtkWidget* rotulo) {
    return gtk_label_get_text(GTK_LABEL(rotulo));
}

// The text of the first label under `raiz` that contains `trecho`; empty when none.
std::string rotulo_contendo(GtkWidget* raiz, const std::string& trecho) {
    for (GtkWidget* r : telas::rotulos(raiz)) {
        if (texto(r).find(trecho) != std::string::npos) {
            return texto(r);
        }
    }
    return {};
}

struct ConviteNaJanela : ::testing::Test {
    PastaTemporaria pasta;
    VariavelAmbiente casa{"HOME", pasta.caminho().string()};
    VariavelAmbiente dados{"XDG_DATA_HOME", (pasta.caminho() / "dados").string()};
    AutoridadeTeste ca{pasta.caminho()};
    AmbienteWs ambiente{ca.certificado().string(), std::nullopt};
    ServidorEncontro servidor{ca.emitir("localhost", "localhost")};
    base::RegistroDadevi registro{pasta.caminho() / "dadevi.log"};
    std::unique_ptr<interface::InterfaceLinux> interface =
        std::make_unique<interface::InterfaceLinux>();
    std::optional<dadevi::Dadevi> agente;

    void TearDown() override {
        // A dialog still open holds the handling thread: refuse it, then stop the agent,
        // let what it posted run, and only then take the window away.
        if (GtkWidget* d = telas::janela_com_titulo(TITULO_CONSENTIMENTO)) {
            gtk_button_clicked(GTK_BUTTON(telas::procurar_por_nome(d, "BotaoRecusar")));
        }
        agente.reset();
        telas::processar_pendentes();
        if (interface->estado()->janela != nullptr) {
            gtk_widget_destroy(interface->estado()->janela);
        }
    }
};

TEST_F(ConviteNaJanela, IdEmGruposEConsentimentoPelaInternet) {
    dadevi::Opcoes opcoes;
    opcoes.servidor = servidor.url();
    opcoes.rede_local = false;
    agente.emplace(*interface, registro, opcoes);
    ASSERT_TRUE(interface->construir_janela(&*agente, {}, 7450, false, true));
    std::string erro;
    ASSERT_TRUE(agente->iniciar(erro)) << erro;

    GtkWidget* id = interface->estado()->rotulo_id;
    ASSERT_TRUE(esperar_ate([&] { return texto(id) == "123 456 789"; }, 20s)) << texto(id);
    EXPECT_EQ(texto(interface->estado()->rotulo_servidor), "Conectado ao servidor do KIV Dazovo.");

    const std::string sessao(64, 'a');
    ASSERT_EQ(servidor.comando("convite " + sessao + " 203.0.113.7"), "OK");
    const std::string senha = agente->senha_atual();
    // The technician blocks on the consent answer; the dialog needs this thread's loop.
    std::future<std::optional<codec::RespostaSessao>> resposta =
        std::async(std::launch::async, [&]() -> std::optional<codec::RespostaSessao> {
            TecnicoTeste tecnico(servidor.porta_tecnico());
            const std::string linha = sessao + "\n";
            if (!tecnico.conectado() ||
                !tecnico.canal().conexao().escrever(
                    reinterpret_cast<const std::uint8_t*>(linha.data()), linha.size()) ||
                !tecnico.autenticar(codec::MODO_SENHA_SESSAO, senha).estabelecido ||
                !tecnico.pedir_sessao("SUPORTE")) {
                return std::nullopt;
            }
            return tecnico.resposta_sessao();
        });

    GtkWidget* dialogo = nullptr;
    ASSERT_TRUE(esperar_ate(
        [&] { return (dialogo = telas::janela_com_titulo(TITULO_CONSENTIMENTO)) != nullptr; },
        20s));
    EXPECT_NE(rotulo_contendo(dialogo, "Endereço: 203.0.113.7 (pela internet)\n"), "")
        << rotulo_contendo(dialogo, "Endereço");
    EXPECT_NE(rotulo_contendo(dialogo, "SUPORTE quer acessar este computador."), "");

    GtkWidget* recusar = telas::procurar_por_nome(dialogo, "BotaoRecusar");
    ASSERT_NE(recusar, nullptr);
    gtk_button_clicked(GTK_BUTTON(recusar));
    ASSERT_TRUE(
        esperar_ate([&] { return resposta.wait_for(0s) == std::future_status::ready; }, 20s));
    const std::optional<codec::RespostaSessao> r = resposta.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->aceito, 0);
    EXPECT_EQ(r->motivo, codec::RECUSA_USUARIO);
    EXPECT_EQ(servidor.proximo("resultado"),
              "{\"resultado\":\"recusada\",\"sessao\":\"" + sessao + "\",\"tipo\":\"resultado\"}");
}

}  // namespace
}  // namespace kiv::testes
