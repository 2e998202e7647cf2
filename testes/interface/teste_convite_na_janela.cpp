// The agent with its real window, configured with the real rendezvous server over TLS: the
// main window shows the ID the server gave, in groups of three, and a technician who asks
// the server for that ID reaches the consent dialog, which names the address followed by
// " (pela internet)"; the refusal pressed there reaches the technician as the outcome.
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
#include "testes/apoio/encontro/servidor_real.h"
#include "testes/apoio/tecnico/tecnico_teste.h"
#include "testes/comum/processo.h"
#include "testes/interface/ambiente_gtk.h"

namespace kiv::testes {
namespace {

using namespace std::chrono_literals;
using telas::esperar_ate;
using telas::texto;

const char* const TITULO_CONSENTIMENTO = "KIV Dazovo — Permitir acesso?";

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
    ServidorReal servidor{pasta.caminho(), ca};
    base::RegistroDadevi registro{pasta.caminho() / "dadevi.log"};
    std::unique_ptr<interface::InterfaceLinux> interface =
        std::make_unique<interface::InterfaceLinux>();
    std::optional<dadevi::Dadevi> agente;

    // The account's tool is a child process: before the agent's threads start.
    void SetUp() override { servidor.adicionar_usuario("ana", "senha-da-ana-2026"); }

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
    const std::optional<std::string> conectado = servidor.saida().esperar("agente-conectado id=");
    ASSERT_TRUE(conectado.has_value()) << servidor.saida().tudo();
    const std::string numero = conectado->substr(conectado->find(" id=") + 4, 9);
    const std::string em_grupos =
        numero.substr(0, 3) + " " + numero.substr(3, 3) + " " + numero.substr(6);
    ASSERT_TRUE(esperar_ate([&] { return texto(id) == em_grupos; }, 20s)) << texto(id);
    EXPECT_EQ(texto(interface->estado()->rotulo_servidor), "Conectado ao servidor do KIV Dazovo.");

    const std::string senha = agente->senha_atual();
    // The technician blocks on the consent answer; the dialog needs this thread's loop.
    std::string resultado;
    std::future<std::optional<codec::RespostaSessao>> resposta =
        std::async(std::launch::async, [&]() -> std::optional<codec::RespostaSessao> {
            servidor::EntradaTecnico e =
                tecnico(servidor.url(), numero, "ana", "senha-da-ana-2026");
            servidor::ConexaoEncontro* encontro = e.conexao.get();
            TecnicoTeste t(std::move(e.conexao));
            if (!t.conectado() || !t.autenticar(codec::MODO_SENHA_SESSAO, senha).estabelecido ||
                !t.pedir_sessao("SUPORTE")) {
                return std::nullopt;
            }
            auto r = t.resposta_sessao();
            resultado = encontro->esperar_resultado(20s);
            return r;
        });

    GtkWidget* dialogo = nullptr;
    ASSERT_TRUE(esperar_ate(
        [&] { return (dialogo = telas::janela_com_titulo(TITULO_CONSENTIMENTO)) != nullptr; },
        20s));
    EXPECT_NE(rotulo_contendo(dialogo, "Endereço: 127.0.0.1 (pela internet)\n"), "")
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
    EXPECT_EQ(resultado, "recusada");
}

}  // namespace
}  // namespace kiv::testes
