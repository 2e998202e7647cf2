// The real agent program on an Xvfb with a private session bus, registered at the real
// kiv-dazovo-servidor, and the technician's tool kiv-visitante reaching it by ID through the
// server. The window is read through the accessibility bus (kiv-leitor-janela) and clicked
// with xdotool, as a person would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testes/apoio/encontro/agente_com_servidor.h"
#include "testes/apoio/programa/janela_do_programa.h"
#include "testes/apoio/x11/janelas_x.h"
#include "testes/comum/processo.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramaPeloServidor : public AgenteComServidor {
  protected:
    fs::path recebidos_agente = casa / "Downloads" / "KIV Dazovo" / "Recebidos";
    fs::path recebidos_tecnico = pasta.caminho() / "tecnico";

    void SetUp() override {
        AgenteComServidor::SetUp();
        fs::create_directories(recebidos_tecnico);
    }
    std::unique_ptr<Processo> agente() const {
        return iniciar(pasta_binarios() / "dadevi" / "kiv-dazovo-dadevi",
                       {"--servidor", servidor.url()}, "agente");
    }
    std::unique_ptr<Processo> visitante(const std::string& id, const std::string& senha,
                                        const std::string& acoes) const {
        return iniciar(pasta_binarios() / "visitante" / "cli" / "kiv-visitante",
                       {"--servidor", servidor.url(), "--id", id, "--credenciais",
                        credenciais.string(), "--senha", senha, "--nome", "SUPORTE",
                        "--pasta-recebidos", recebidos_tecnico.string(), "--pasta-auditoria",
                        (pasta.caminho() / "auditoria-tecnico").string(), "--acoes", acoes},
                       "visitante");
    }
    std::string id_no_arquivo() const {
        std::istringstream linhas(ler_texto(pasta_dados / "identidade.dat"));
        for (std::string l; std::getline(linhas, l);)
            if (l.rfind("id=", 0) == 0)
                return l.substr(3);
        return {};
    }
    void fechar_janela(Processo& programa) {
        JanelasX janelas(xvfb.display());
        const Window janela = janelas.esperar(TITULO_AGENTE, false, 30s);
        ASSERT_NE(janela, 0u);
        janelas.pedir_fechamento(janela);
        EXPECT_EQ(programa.esperar_codigo(30s), 0) << saida("agente");
    }
};

TEST_F(ProgramaPeloServidor, RegistraMostraOIdReiniciaComEleEResisteAoForjado) {
    std::unique_ptr<Processo> programa = agente();
    const std::string id = ler_janela({"id", "30"});
    ASSERT_EQ(id.size(), 9u) << saida("agente");
    EXPECT_EQ(id_no_arquivo(), id);
    ASSERT_TRUE(servidor.saida().esperar("agente-conectado id=" + id));

    // Someone else claims the ID with a secret of their own: refused, the owner stays.
    AgenteFalso forjado = AgenteFalso::registrar(servidor.url(), id, segredo_aleatorio());
    EXPECT_EQ(campo(forjado.resposta, "codigo"), "segredo-invalido") << forjado.resposta;
    EXPECT_EQ(servidor.metrica("kiv_encontro_agentes_conectados"), 1);
    EXPECT_EQ(servidor.saida().tudo().find("agente-desconectado id=" + id), std::string::npos);

    // The server restarts: the agent comes back with the same ID, taken from the registry.
    servidor.parar(SIGTERM);
    servidor.iniciar();
    ASSERT_TRUE(servidor.saida().esperar("agente-conectado id=" + id, 30s))
        << servidor.saida().tudo();
    EXPECT_EQ(servidor.saida().tudo().find("agente-novo"), std::string::npos);

    // The agent restarts: the same ID again, shown in the window.
    fechar_janela(*programa);
    programa = agente();
    EXPECT_EQ(ler_janela({"id", "30"}), id);
    fechar_janela(*programa);
}

TEST_F(ProgramaPeloServidor, SessaoPeloIdComConsentimentoQuadrosEArquivosNosDoisSentidos) {
    std::unique_ptr<Processo> programa = agente();
    const std::string id = ler_janela({"id", "30"});
    ASSERT_EQ(id.size(), 9u) << saida("agente");
    const std::string senha = ler_janela({"senha", "20"});
    ASSERT_EQ(senha.size(), 6u);

    const fs::path do_tecnico = pasta.caminho() / "do-tecnico.bin";
    std::ofstream(do_tecnico, std::ios::binary) << std::string(300000, 'k') << "fim";
    const fs::path da_aba = pasta.caminho() / "da-aba.txt";
    std::ofstream(da_aba, std::ios::binary) << "enviado pela aba do agente\n";

    // The ID as the window shows it, with its blanks.
    const std::string id_mostrado = id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6);
    auto v = visitante(id_mostrado, senha,
                       "esperar-quadros 2; enviar " + do_tecnico.string() +
                           "; esperar-transferencias; esperar-arquivos 1; sair");
    clicar_na_janela(TITULO_CONSENTIMENTO, "Aceitar", DepoisDoClique::botao_some);

    // The agent's side of the second file: the tab's button and the file chooser.
    clicar_na_janela(TITULO_ABA, "");
    clicar_na_janela(TITULO_ABA, "Enviar arquivo ao Visitante");
    std::string erro;
    ASSERT_TRUE(escolher_arquivo("KIV Dazovo — Enviar arquivo ao Visitante", da_aba, erro)) << erro;
    EXPECT_EQ(v->esperar_codigo(90s), 0) << saida("visitante");
    const std::string s = saida("visitante");
    EXPECT_NE(s.find("AUTENTICADO"), std::string::npos) << s;
    EXPECT_NE(s.find("TELA 1024x768"), std::string::npos) << s;
    EXPECT_NE(s.find("ARQUIVO_ENVIADO do-tecnico.bin"), std::string::npos) << s;
    EXPECT_NE(s.find("ARQUIVO_RECEBIDO da-aba.txt"), std::string::npos) << s;
    EXPECT_NE(s.find("RESULTADO concluida"), std::string::npos) << s;
    EXPECT_EQ(ler_texto(recebidos_agente / "do-tecnico.bin"), std::string(300000, 'k') + "fim");
    EXPECT_EQ(ler_texto(recebidos_tecnico / "da-aba.txt"), "enviado pela aba do agente\n");
    EXPECT_TRUE(servidor.saida().esperar("sessao-encerrada id=" + id +
                                         " usuario=ana "
                                         "resultado=concluida"));
    EXPECT_NE(ler_texto(pasta_dados / "dadevi.log").find("127.0.0.1 (pela internet)"),
              std::string::npos);

    // Refused in the dialog: the agent's outcome reaches the technician.
    auto recusado = visitante(id, ler_janela({"senha", "20"}), "sair");
    clicar_na_janela(TITULO_CONSENTIMENTO, "Recusar", DepoisDoClique::botao_some);
    EXPECT_EQ(recusado->esperar_codigo(60s), 3);
    EXPECT_NE(saida("visitante").find("RESULTADO recusada"), std::string::npos)
        << saida("visitante");

    // And an ID nobody has, through the same tool.
    auto desconhecido = visitante("987654321", senha, "sair");
    EXPECT_EQ(desconhecido->esperar_codigo(30s), 2);
    EXPECT_NE(saida("visitante").find("Nenhum computador com o ID 987 654 321"), std::string::npos)
        << saida("visitante");
    fechar_janela(*programa);
}

TEST_F(ProgramaPeloServidor, PeloProxyComTlsVerificado) {
    Tinyproxy proxy(pasta.caminho(), servidor.porta(), "usuario", "s3nha");
    extras_agente["https_proxy"] =
        "http://usuario:s3nha@127.0.0.1:" + std::to_string(proxy.porta());
    std::unique_ptr<Processo> programa = agente();
    const std::string id = ler_janela({"id", "30"});
    EXPECT_EQ(id.size(), 9u) << saida("agente");
    EXPECT_TRUE(proxy.registro().esperar("CONNECT localhost:" + std::to_string(servidor.porta())))
        << proxy.registro().tudo();
    fechar_janela(*programa);

    // A server whose certificate the agent does not trust is never registered with.
    extras_agente["SSL_CERT_FILE"] = (pasta.caminho() / "nenhuma.pem").string();
    std::ofstream(pasta.caminho() / "nenhuma.pem") << "";
    const size_t antes = servidor.saida().tudo().size();
    programa = agente();
    JanelasX janelas(xvfb.display());
    ASSERT_NE(janelas.esperar(TITULO_AGENTE, false, 30s), 0u);
    const auto prazo = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < prazo &&
           ler_texto(pasta_dados / "dadevi.log").find("certificado do servidor inválido") ==
               std::string::npos)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(ler_texto(pasta_dados / "dadevi.log").find("certificado do servidor inválido"),
              std::string::npos);
    EXPECT_EQ(servidor.saida().tudo().substr(antes).find("agente-conectado"), std::string::npos);
    fechar_janela(*programa);
}

}  // namespace
}  // namespace kiv::testes
