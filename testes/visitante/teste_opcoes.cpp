// The command line read in-process: password files, script files, defaults.
#include <gtest/gtest.h>

#include <fstream>

#include "testes/comum/processo.h"
#include "visitante/cli/opcoes.h"

namespace kiv::testes::visitante {
namespace {

using namespace kiv::visitante;
namespace fs = std::filesystem;

// Calls interpretar_opcoes with argument lists built in memory and inspects the options it fills
// in or, on refusal, the text in `erro`. Passwords and scripts that come from files are written to
// a temporary folder first, and their paths are passed as arguments. The first element takes the
// place of the program name, so the computer or the first option comes at index 1. Each parse gets
// a fresh OpcoesVisitante, so no value from an earlier one can satisfy a later check.
struct Arquivos {
    PastaTemporaria pasta;
    fs::path arquivo(const std::string& nome, const std::string& conteudo) {
        fs::path p = pasta.caminho() / nome;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to the parser.
        std::ofstream(p, std::ios::binary) << conteudo;
        return p;
    }
};

TEST(Opcoes, SenhaDeArquivoUsaSoAPrimeiraLinha) {
    Arquivos l;
    // Both the carriage return and the line feed have to go: a kept "\r" would make seven
    // characters and break the six-digit rule.
    auto senha = l.arquivo("s", "123456\r\nlixo\n");
    OpcoesVisitante o;
    std::string erro;
    ASSERT_TRUE(interpretar_opcoes(
        {"kiv-visitante", "[::1]:8000", "--senha-arquivo=" + senha.string()}, o, erro))
        << erro;
    EXPECT_EQ(o.sessao.senha.texto(), "123456");
    EXPECT_FALSE(o.sessao.senha_fixa);
    EXPECT_EQ(o.destino, (Destino{"::1", 8000}));
    EXPECT_EQ(o.pasta_recebidos, fs::path("."));
    EXPECT_FALSE(o.sessao.nome_computador.empty());
    // The default name has to obey the same limit as --nome, which refuses 64 characters in a
    // later test.
    EXPECT_LT(o.sessao.nome_computador.size(), 64u);
}

// The session password as the agent's window shows it ("209 308"): spaces do not count,
// from the command line or from a file; any other character still breaks the rule.
TEST(Opcoes, SenhaDeSessaoSemOsEspacosDaJanela) {
    struct Caso {
        const char* senha;
        const char* esperada;  // nullptr: refused
    };
    // The password is handled as text, so "012 345" keeps its leading zero. Digits are counted
    // after the spaces are dropped: "209 30" leaves five and "209 3088" seven, both refused. A tab
    // is not a space here, and a password of spaces alone leaves nothing.
    for (const Caso& c :
         {Caso{"209 308", "209308"}, Caso{" 209308 ", "209308"}, Caso{"2 0 9  3 0 8", "209308"},
          Caso{"012 345", "012345"}, Caso{"209 30", nullptr}, Caso{"209 3088", nullptr},
          Caso{"209\t308", nullptr}, Caso{"209-308", nullptr}, Caso{"   ", nullptr}}) {
        for (bool arquivo : {false, true}) {
            SCOPED_TRACE(std::string(c.senha) + (arquivo ? " (arquivo)" : ""));
            // Created anew on each round, so the password file "s" is never one left by another
            // case.
            Arquivos l;
            OpcoesVisitante o;
            std::string erro;
            std::vector<std::string> argumentos{"x", "h"};
            if (arquivo) {
                // The added line break makes the file route strip the line ending as well as the
                // spaces.
                argumentos.insert(argumentos.end(),
                                  {"--senha-arquivo", l.arquivo("s", c.senha + std::string("\n"))});
            } else {
                argumentos.insert(argumentos.end(), {"--senha", c.senha});
            }
            const bool aceita = interpretar_opcoes(argumentos, o, erro);
            if (c.esperada) {
                ASSERT_TRUE(aceita) << erro;
                EXPECT_EQ(o.sessao.senha.texto(), c.esperada);
            } else {
                EXPECT_FALSE(aceita);
                EXPECT_EQ(erro, "a senha de sessão deve ter exatamente 6 dígitos");
            }
        }
    }
}

TEST(Opcoes, SenhaFixaDeArquivoEValidadaPelaRegra) {
    Arquivos l;
    OpcoesVisitante o;
    std::string erro;
    // The file has no final line break, so a first line that ends with the file must be accepted.
    // The inner spaces of a fixed password stay, unlike those of a session password.
    ASSERT_TRUE(interpretar_opcoes({"x", "h", "--porta", "9", "--senha-fixa-arquivo",
                                    l.arquivo("f", "Senha fixa 2026").string()},
                                   o, erro))
        << erro;
    EXPECT_TRUE(o.sessao.senha_fixa);
    EXPECT_EQ(o.sessao.senha.texto(), "Senha fixa 2026");
    // The host was given without a port, so this value can only come from --porta.
    EXPECT_EQ(o.destino.porta, 9);

    OpcoesVisitante sem_digito;
    EXPECT_FALSE(interpretar_opcoes(
        {"x", "h", "--senha-fixa-arquivo", l.arquivo("g", "sem digitos\n").string()}, sem_digito,
        erro));
    EXPECT_NE(erro.find("ao menos uma letra e um dígito"), std::string::npos) << erro;
}

TEST(Opcoes, AcoesDeArquivoEOutrasOpcoes) {
    Arquivos l;
    auto roteiro = l.arquivo("a", "# entrar\nmover 1 2\ntexto oi; sair\n");
    OpcoesVisitante o;
    std::string erro;
    ASSERT_TRUE(interpretar_opcoes(
        {"x", "h", "--senha", "000000", "--acoes-arquivo", roteiro.string(), "--png", "t.png",
         "--mostrar-quadros", "--limite-arquivo-mb", "3", "--limite-espera", "7", "--nome",
         "Mesa ção", "--pasta-recebidos", "r", "--pasta-auditoria", "a"},
        o, erro))
        << erro;
    // The comment line yields no action, and the last line holds two, so the count is mover, texto
    // and sair. The assertion also guards the indexing below.
    ASSERT_EQ(o.sessao.acoes.size(), 3u);
    EXPECT_EQ(o.sessao.acoes[1].texto, "oi");
    EXPECT_EQ(o.sessao.png, fs::path("t.png"));
    EXPECT_TRUE(o.sessao.mostrar_quadros);
    // The option counts megabytes of 1024 * 1024 bytes, so 3 becomes 3145728.
    EXPECT_EQ(o.limite_bytes, 3 * 1048576);
    EXPECT_EQ(o.sessao.limite_espera, std::chrono::seconds(7));
    EXPECT_EQ(o.sessao.nome_computador, "Mesa ção");
    EXPECT_EQ(o.pasta_recebidos, fs::path("r"));
    EXPECT_EQ(o.pasta_auditoria, fs::path("a"));

    OpcoesVisitante dois;
    EXPECT_FALSE(interpretar_opcoes(
        {"x", "h", "--senha", "000000", "--acoes", "sair", "--acoes-arquivo", roteiro.string()},
        dois, erro));
    EXPECT_EQ(erro, "use --acoes ou --acoes-arquivo, não os dois");
    // A repeated password option is refused, rather than the last one winning.
    OpcoesVisitante duas_senhas;
    EXPECT_FALSE(interpretar_opcoes({"x", "h", "--senha", "000000", "--senha", "111111"},
                                    duas_senhas, erro));
    EXPECT_NE(erro.find("uma só vez"), std::string::npos);
    OpcoesVisitante nome_longo;
    EXPECT_FALSE(interpretar_opcoes({"x", "h", "--senha", "000000", "--nome", std::string(64, 'n')},
                                    nome_longo, erro));
}

TEST(Opcoes, ViaServidorPedeTokenEPortaESemComputador) {
    OpcoesVisitante o;
    std::string erro;
    ASSERT_TRUE(interpretar_opcoes(
        {"x", "--via-servidor", "127.0.0.1:9001", "--token", "abc123", "--senha", "000000"}, o,
        erro))
        << erro;
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(o.via_servidor.has_value());
    EXPECT_EQ(*o.via_servidor, (Destino{"127.0.0.1", 9001}));
    // The server's address is also copied to the ordinary destination, so both fields must agree
    // in this mode.
    EXPECT_EQ(o.destino, (Destino{"127.0.0.1", 9001}));
    EXPECT_EQ(o.token, "abc123");

    struct Caso {
        std::vector<std::string> argumentos;
        std::string erro;
    };
    // The port is mandatory here: "s" alone is refused instead of taking the default 7450 of a
    // plain address. A token fails on an inner space and also on a trailing line break, which is
    // not trimmed. The last two rows cover mixing the modes: a computer named together with the
    // server, and a token without one.
    const std::vector<Caso> casos = {
        {{"x", "--via-servidor", "s:1", "--senha", "000000"}, "--via-servidor precisa de --token"},
        {{"x", "--via-servidor", "s", "--token", "t", "--senha", "000000"},
         "indique a porta do servidor (SERVIDOR:PORTA)"},
        {{"x", "--via-servidor", "s:1", "--token", "t u", "--senha", "000000"},
         "token inválido (texto ASCII sem espaços)"},
        {{"x", "--via-servidor", "s:1", "--token", "t\n", "--senha", "000000"},
         "token inválido (texto ASCII sem espaços)"},
        {{"x", "h", "--via-servidor", "s:1", "--token", "t", "--senha", "000000"},
         "com --via-servidor, o agente é indicado pelo token (sem COMPUTADOR nem --porta)"},
        {{"x", "h", "--token", "t", "--senha", "000000"}, "--token só vale com --via-servidor"},
    };
    for (const Caso& c : casos) {
        // Index 2 exists in each row, the shortest having five arguments. It holds the server, or
        // an option name when a computer comes first.
        SCOPED_TRACE(c.argumentos[2]);
        OpcoesVisitante recusada;
        EXPECT_FALSE(interpretar_opcoes(c.argumentos, recusada, erro));
        EXPECT_EQ(erro, c.erro);
    }
}

}  // namespace
}  // namespace kiv::testes::visitante
