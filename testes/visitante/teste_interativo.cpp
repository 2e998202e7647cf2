// kiv-visitante --interativo: actions typed on standard input while the session runs, a
// bad line explained and skipped, the end of the input ending the session.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testes/apoio/agente_falso/agente_falso.h"
#include "testes/comum/processo.h"

namespace kiv::testes::visitante {
namespace {

namespace fs = std::filesystem;

TEST(Interativo, AcoesDaEntradaPadraoChegamEnquantoASessaoCorre) {
    PastaTemporaria pasta;
    Escuta escuta;
    int entrada[2];
    ASSERT_EQ(::pipe2(entrada, O_CLOEXEC), 0);
    const fs::path senha = pasta.caminho() / "senha";
    std::ofstream(senha) << "161803\n";
    // The read end becomes the program's standard input through the shell.
    Processo::Opcoes o;
    o.argumentos = {"sh",
                    "-c",
                    fmt::format("exec \"$0\" \"$@\" <&{}", entrada[0]),
                    (fs::path(KIV_BINARIOS) / "visitante" / "cli" / "kiv-visitante").string(),
                    fmt::format("127.0.0.1:{}", escuta.porta()),
                    "--senha-arquivo",
                    senha.string(),
                    "--pasta-auditoria",
                    (pasta.caminho() / "auditoria").string(),
                    "--pasta-recebidos",
                    pasta.caminho().string(),
                    "--interativo"};
    o.saida = pasta.caminho() / "saida.txt";
    o.erros = pasta.caminho() / "erros.txt";
    o.manter_descritores = {entrada[0]};
    Processo processo(o);
    ::close(entrada[0]);
    auto escrever = [&](const std::string& linha) {
        ASSERT_EQ(::write(entrada[1], linha.data(), linha.size()), ssize_t(linha.size()));
    };

    Agente a(escuta.aceitar());
    ASSERT_TRUE(a.admitir("161803", 100, 50));
    // One action, then a bad line, then two actions on one line and one split across writes.
    escrever("mover 99 49\n");
    bool final = false;
    ASSERT_TRUE(a.receber(final));
    EXPECT_EQ(a.pacote[0], PACOTE_MOUSE);
    escrever("voar 3\ntecla a; texto oi\nclic");
    escrever("ar direito\n");
    std::vector<uint8_t> tipos;
    for (int i = 0; i < 5 && a.receber(final); ++i)
        tipos.push_back(a.pacote[0]);
    EXPECT_EQ(tipos, (std::vector<uint8_t>{PACOTE_TECLA, PACOTE_TECLA, PACOTE_TEXTO, PACOTE_MOUSE,
                                           PACOTE_MOUSE}));
    // The end of the input ends the session politely.
    ::close(entrada[1]);
    EXPECT_TRUE(a.ate_o_fim());
    EXPECT_EQ(processo.esperar_codigo(LIMITE), 0);
    const std::string erros = ler_texto(pasta.caminho() / "erros.txt");
    EXPECT_NE(erros.find("linha 2: ação 1 (\"voar 3\"): ação desconhecida \"voar\""),
              std::string::npos)
        << erros;
    EXPECT_NE(ler_texto(pasta.caminho() / "saida.txt").find("ENCERRADO local"), std::string::npos);
}

}  // namespace
}  // namespace kiv::testes::visitante
