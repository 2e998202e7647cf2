// The real agent's window read through the accessibility bus, as a screen reader does:
// it follows a fixed password set or removed from the command line while the agent runs,
// and a whole attended session read object by object leaves no GTK critical on the agent's
// standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/descritor.h"
#include "testes/apoio/programa/ambiente_do_agente.h"
#include "testes/apoio/programa/janela_do_programa.h"
#include "testes/comum/processo.h"

// Xlib defines None and friends as macros: after GoogleTest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testes/apoio/x11/janelas_x.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TITULO_DIALOGO = "KIV Dazovo — Acesso não supervisionado";
const std::string NOTA_LIGADO = "Acesso não supervisionado LIGADO: .*";
const std::string NOTA_DESLIGADO = "Ninguém acessa este computador sem a sua permissão\\..*";
const std::string LOG_DEFINIDA =
    "UTC  Senha de acesso não supervisionado definida neste computador\n";
const std::string LOG_REMOVIDA = "UTC  Senha de acesso não supervisionado removida\n";

size_t contar(const std::string& texto, const std::string& trecho) {
    size_t n = 0;
    for (size_t i = texto.find(trecho); i != std::string::npos; i = texto.find(trecho, i + 1)) {
        ++n;
    }
    return n;
}

class JanelaAcessivel : public ::testing::Test, protected AmbienteDoAgente {
  protected:
    JanelasX janelas{xvfb.display()};
    fs::path erros_agente = pasta.caminho() / "agente.erros";
    std::uint16_t porta = porta_para_o_agente();

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "dadevi.log:\n"
                      << ler_texto(pasta_dados / "dadevi.log") << "agente:\n"
                      << ler_texto(erros_agente) << "visitante:\n"
                      << ler_texto(pasta.caminho() / "visitante.saida")
                      << ler_texto(pasta.caminho() / "visitante.erros");
        }
    }

    Processo::Opcoes opcoes(const fs::path& programa, std::vector<std::string> argumentos,
                            const std::string& nome) const {
        Processo::Opcoes o =
            opcoes_programa(programa, argumentos, pasta.caminho() / (nome + ".erros"));
        o.saida = pasta.caminho() / (nome + ".saida");
        return o;
    }

    std::unique_ptr<Processo> iniciar_agente() const {
        return std::make_unique<Processo>(
            opcoes(binario_agente(), {"--servidor", "nenhum", "--porta", std::to_string(porta)},
                   "agente"));
    }
    std::string registro() const { return ler_texto(pasta_dados / "dadevi.log"); }

    void fechar(Processo& agente) {
        const Window janela = janelas.esperar(TITULO_AGENTE, false, 20s);
        ASSERT_NE(janela, 0u);
        janelas.pedir_fechamento(janela);
        EXPECT_EQ(agente.esperar_codigo(20s), 0);
    }
};

// The change reaches the window within 2 s of the other program's end.
TEST_F(JanelaAcessivel, SenhaFixaDefinidaOuRemovidaPorOutroProcessoAparece) {
    std::unique_ptr<Processo> agente = iniciar_agente();
    ASSERT_EQ(ler_janela({"rotulo", NOTA_DESLIGADO, "20"}).empty(), false);

    ASSERT_EQ(modo_senha({"--definir-senha-fixa-arquivo", arquivo("a.txt", "Senha1234\n")}), 0);
    EXPECT_FALSE(ler_janela({"rotulo", NOTA_LIGADO, "2"}).empty())
        << "a janela não mostrou a senha fixa definida por outro processo";
    EXPECT_EQ(contar(registro(), LOG_DEFINIDA), 1u) << registro();

    // With the dialog open, its state line and its remove button follow too.
    clicar_na_janela(TITULO_AGENTE, "Acesso não supervisionado");
    ASSERT_NE(janelas.esperar(TITULO_DIALOGO, true, 20s), 0u);
    EXPECT_FALSE(
        ler_janela({"rotulo", "Situação: LIGADO \\(salvar troca a senha\\)", "5"}).empty());

    ASSERT_EQ(modo_senha({"--remover-senha-fixa"}), 0);
    EXPECT_FALSE(ler_janela({"rotulo", "Situação: desligado \\(padrão\\)", "2"}).empty())
        << "o diálogo não mostrou a remoção";
    EXPECT_FALSE(ler_janela({"rotulo", NOTA_DESLIGADO, "2"}).empty());
    EXPECT_EQ(contar(registro(), LOG_REMOVIDA), 1u) << registro();

    // Replacing a password that is already set is a change as well.
    ASSERT_EQ(modo_senha({"--definir-senha-fixa-arquivo", arquivo("b.txt", "Outra5678\n")}), 0);
    EXPECT_FALSE(
        ler_janela({"rotulo", "Situação: LIGADO \\(salvar troca a senha\\)", "2"}).empty());
    ASSERT_EQ(modo_senha({"--definir-senha-fixa-arquivo", arquivo("c.txt", "Mais9012\n")}), 0);
    EXPECT_FALSE(ler_janela({"rotulo", NOTA_LIGADO, "2"}).empty());
    const Window dialogo = janelas.esperar(TITULO_DIALOGO, true, 5s);
    ASSERT_NE(dialogo, 0u);
    janelas.pedir_fechamento(dialogo);
    ASSERT_TRUE(janelas.esperar_sumir(dialogo, 5s));
    fechar(*agente);
    EXPECT_EQ(contar(registro(), LOG_DEFINIDA), 3u) << registro();

    const std::string auditoria = [&] {
        std::string tudo;
        std::error_code erro;
        for (const auto& e : fs::directory_iterator(pasta_dados / "auditoria", erro)) {
            tudo += ler_texto(e.path());
        }
        return tudo;
    }();
    EXPECT_EQ(contar(auditoria, "senha de acesso nao supervisionado definida"), 3u) << auditoria;
    EXPECT_EQ(contar(auditoria, "senha de acesso nao supervisionado removida"), 1u) << auditoria;
}

// Everything a screen reader asks, by readers that come and go, from the consent dialog to
// the end of the session: a window whose widgets are gone while the accessibility layer
// still holds its objects answers with GTK criticals.
TEST_F(JanelaAcessivel, SessaoAssistidaLidaPeloLeitorDeTelaSemCriticos) {
    std::unique_ptr<Processo> agente = iniciar_agente();
    ASSERT_EQ(ler_janela({"senha", "20"}).size(), 6u);
    const auto varrer = [&] {
        EXPECT_EQ(rodar({(pasta_binarios() / "ferramentas" / "leitor-janela" / "kiv-leitor-janela")
                             .string(),
                         "varrer"},
                        40s)
                      .codigo,
                  0);
    };
    // The technician clicks "Gerar nova senha" in the agent's own window, as in a
    // demonstration: the label the reader looks at changes under it.
    const std::string botao = ler_janela({"botao", TITULO_AGENTE, "Gerar nova senha", "20"});
    ASSERT_FALSE(botao.empty());
    for (const char* resposta : {"Recusar", "Aceitar"}) {
        SCOPED_TRACE(resposta);
        const bool aceito = std::string(resposta) == "Aceitar";
        const std::string senha = ler_janela({"senha", "20"});
        // The session lasts until the test closes the technician's standard input: readers
        // on a loaded machine take long, and the session window must still be there for
        // them.
        int entrada[2];
        ASSERT_EQ(::pipe2(entrada, O_CLOEXEC), 0);
        base::Descritor leitura(entrada[0]);
        base::Descritor escrita(entrada[1]);
        Processo::Opcoes o = opcoes(
            pasta_binarios() / "visitante" / "cli" / "kiv-visitante",
            {"127.0.0.1", "--porta", std::to_string(porta), "--senha", senha, "--nome", "SUPORTE",
             "--pasta-recebidos", pasta.caminho().string(), "--interativo", "--acoes",
             "esperar-quadros 2; mover " + botao + "; clicar; enviar " +
                 arquivo("do-visitante.txt", "Arquivo que o Visitante enviou.\n").string() +
                 "; esperar-transferencias"},
            "visitante");
        o.argumentos.insert(o.argumentos.begin(),
                            {"sh", "-c", "exec \"$0\" \"$@\" <&" + std::to_string(leitura.get())});
        o.manter_descritores = {leitura.get()};
        Processo visitante(o);
        leitura.fechar();
        // Looked for while it is being shown, as a reader that follows the screen does: it
        // reaches the dialog's objects before the accessibility layer has taken them in.
        clicar_na_janela(TITULO_CONSENTIMENTO, resposta, DepoisDoClique::botao_some);
        varrer();
        if (aceito) {
            EXPECT_FALSE(ler_janela({"janela", "KIV Dazovo — Sessão remota ativa", "20"}).empty());
            varrer();
            escrita.fechar();  // the end of the input ends the session
        }
        EXPECT_EQ(visitante.esperar_codigo(60s), aceito ? 0 : 3);
        EXPECT_EQ(ler_texto(pasta.caminho() / "visitante.saida").find("TELA ") != std::string::npos,
                  aceito)
            << ler_texto(pasta.caminho() / "visitante.saida");
        varrer();
    }
    fechar(*agente);
    const std::string erros = ler_texto(erros_agente);
    EXPECT_EQ(erros.find("CRITICAL"), std::string::npos) << erros;
}

}  // namespace
}  // namespace kiv::testes
