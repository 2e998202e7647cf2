// The program itself on an Xvfb, configured with the real rendezvous server: it registers
// and keeps its ID, serves technicians who ask the server for it (kiv-visitante --servidor
// --id with an account's credentials) attended and unattended through the tunnel, reports
// each outcome to them, and leaves the server when its window is closed. The session password is
// read from the window and the consent dialog's button found through the accessibility bus
// (kiv-leitor-janela), then pressed with xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testes/apoio/encontro/agente_com_servidor.h"
#include "testes/apoio/programa/janela_do_programa.h"
#include "testes/apoio/x11/janelas_x.h"
#include "testes/comum/processo.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConvitesPrograma : public AgenteComServidor {
  protected:
    std::unique_ptr<Processo> agente(std::vector<std::string> args) const {
        return iniciar(pasta_binarios() / "dadevi" / "kiv-dazovo-dadevi", std::move(args),
                       "agente");
    }
    // kiv-visitante asking the server for the agent's ID; its output is kept under `nome`.
    std::unique_ptr<Processo> visitante(const std::string& id,
                                        const std::vector<std::string>& senha,
                                        const std::string& acoes, const std::string& nome) const {
        std::vector<std::string> args = {
            "--servidor",        servidor.url(),           "--id",    id,
            "--credenciais",     credenciais.string(),     "--nome",  "SUPORTE",
            "--pasta-recebidos", pasta.caminho().string(), "--acoes", acoes};
        args.insert(args.end(), senha.begin(), senha.end());
        return iniciar(pasta_binarios() / "visitante" / "cli" / "kiv-visitante", args, nome);
    }
};

TEST_F(ConvitesPrograma, RegistraAtendePeloTunelESaiDoServidorAoFechar) {
    const fs::path senha = arquivo("senha.txt", "Senha1234\n");
    ASSERT_EQ(agente({"--definir-senha-fixa-arquivo", senha.string()})->esperar_codigo(60s), 0);
    const fs::path senha_tecnico = arquivo("senha-tecnico.txt", "Senha1234\n");
    const fs::path errada = arquivo("errada.txt", "Errada1234\n");

    std::unique_ptr<Processo> programa = agente({"--servidor", servidor.url() + "/"});
    // A first registration, without an ID: the server makes one.
    const std::optional<std::string> novo = servidor.saida().esperar("agente-novo id=", 30s);
    ASSERT_TRUE(novo.has_value()) << saida("agente");
    const std::string id = novo->substr(novo->find(" id=") + 4, 9);
    const std::optional<std::string> registro =
        servidor.saida().esperar("agente-conectado id=" + id);
    ASSERT_TRUE(registro.has_value());
    EXPECT_NE(registro->find(" versao=5.2026.10.20.37.56.19"), std::string::npos) << *registro;

    const std::string senha_sessao = ler_janela({"senha", "20"});
    ASSERT_EQ(senha_sessao.size(), 6u);

    // Attended: the local user accepts in the dialog.
    std::unique_ptr<Processo> assistido =
        visitante(id, {"--senha", senha_sessao}, "esperar-quadros 1; sair", "assistido");
    clicar_na_janela(TITULO_CONSENTIMENTO, "Aceitar", DepoisDoClique::botao_some);
    EXPECT_EQ(assistido->esperar_codigo(60s), 0) << saida("assistido");
    EXPECT_NE(saida("assistido").find("TELA 1024x768"), std::string::npos);
    EXPECT_NE(saida("assistido").find("RESULTADO concluida"), std::string::npos)
        << saida("assistido");

    // Unattended, with the fixed password, and a wrong one.
    EXPECT_EQ(visitante(id, {"--senha-fixa-arquivo", senha_tecnico.string()},
                        "esperar-quadros 1; sair", "fixa")
                  ->esperar_codigo(60s),
              0)
        << saida("fixa");
    EXPECT_NE(saida("fixa").find("RESULTADO concluida"), std::string::npos) << saida("fixa");
    EXPECT_EQ(visitante(id, {"--senha-fixa-arquivo", errada.string()}, "sair", "errada")
                  ->esperar_codigo(60s),
              3)
        << saida("errada");
    EXPECT_NE(saida("errada").find("RESULTADO senha-incorreta"), std::string::npos)
        << saida("errada");

    JanelasX janelas(xvfb.display());
    const Window janela = janelas.esperar(TITULO_AGENTE, false, 30s);
    ASSERT_NE(janela, 0u);
    janelas.pedir_fechamento(janela);
    EXPECT_EQ(programa->esperar_codigo(30s), 0) << saida("agente");
    EXPECT_TRUE(servidor.saida().esperar("agente-desconectado id=" + id).has_value());

    EXPECT_NE(ler_texto(pasta_dados / "identidade.dat").find("\nid=" + id + "\n"),
              std::string::npos);
    const std::string log = ler_texto(pasta_dados / "dadevi.log");
    EXPECT_NE(log.find("UTC  Conectado ao servidor " + servidor.url() + " com o ID " +
                       id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("UTC  Pedido de acesso de SUPORTE (SUPORTE, 127.0.0.1 (pela "
                       "internet))\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("UTC  Acesso NÃO SUPERVISIONADO de SUPORTE (SUPORTE, 127.0.0.1 (pela "
                       "internet))\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("UTC  Senha de acesso não supervisionado incorreta informada por "
                       "127.0.0.1 (pela internet)\n"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace kiv::testes
