// The kiv-visitante program itself: its command line, and one whole session against an
// agent scripted in the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "base/versao.h"
#include "testes/apoio/agente_falso/agente_falso.h"
#include "testes/apoio/ws/fixtures_ws.h"
#include "testes/comum/processo.h"

namespace kiv::testes::visitante {
namespace {

namespace fs = std::filesystem;

fs::path programa() {
    return fs::path(KIV_BINARIOS) / "visitante" / "cli" / "kiv-visitante";
}

// One run of the program with a folder of its own. Call iniciar(), then terminar(), then read the
// outputs. pasta is declared first so that it is destroyed last, after the process that writes in
// it.
struct Execucao {
    PastaTemporaria pasta;
    // Empty until iniciar(); terminar() and the tests that ask for the pid use it without
    // checking.
    std::optional<Processo> processo;

    void iniciar(std::vector<std::string> argumentos) {
        argumentos.insert(argumentos.begin(), programa().string());
        processo.emplace(Processo::Opcoes{
            argumentos, {}, pasta.caminho() / "saida.txt", pasta.caminho() / "erros.txt", {}});
    }
    int terminar() { return processo->esperar_codigo(LIMITE); }
    // Reads the file on each call, so the text is complete only after terminar().
    std::string saida() { return ler_texto(pasta.caminho() / "saida.txt"); }
    std::string erros() { return ler_texto(pasta.caminho() / "erros.txt"); }
};

TEST(Programa, AjudaMostraOUso) {
    Execucao e;
    e.iniciar({"--ajuda"});
    EXPECT_EQ(e.terminar(), 0);
    // rfind with position 0 can match only at the start, so this means "begins with" and leaves
    // the rest of the help free to change.
    EXPECT_EQ(e.saida().rfind("Uso: kiv-visitante [opções] COMPUTADOR[:PORTA]", 0), 0u)
        << e.saida();
}

// --help works as --ajuda does, and --version names the program's version; neither needs an
// agent, a display or anything else of the command line.
TEST(Programa, HelpEVersionNaSaidaPadrao) {
    for (const char* opcao : {"--help", "--version"}) {
        SCOPED_TRACE(opcao);
        Execucao e;
        e.iniciar({opcao});
        EXPECT_EQ(e.terminar(), 0) << e.erros();
        EXPECT_EQ(e.erros(), "");
        // string_view compares the characters; a plain == would compare two pointers.
        if (std::string_view(opcao) == "--help")
            EXPECT_EQ(e.saida().rfind("Uso: kiv-visitante [opções] COMPUTADOR[:PORTA]", 0), 0u)
                << e.saida();
        else
            EXPECT_EQ(e.saida(), "KIV Dazovo Dadevi " + std::string(base::VERSAO_DADEVI) + "\n");
    }
}

// mensagem is only a fragment of the error, unlike the whole-text comparison used for the server
// options.
struct CasoUso {
    std::vector<std::string> argumentos;
    const char* mensagem;
};

// These cases have no name generator and are only numbered, so the printed arguments tell them
// apart. The brackets make an empty one visible, as in [--nome][].
void PrintTo(const CasoUso& c, std::ostream* saida) {
    for (const auto& a : c.argumentos)
        *saida << '[' << a << ']';
}

class UsoIncorreto : public ::testing::TestWithParam<CasoUso> {};

// Neither an agent nor a real host is needed: "h" is never meant to be contacted, because the
// arguments are refused first.
TEST_P(UsoIncorreto, SaiComCodigo1EMensagemEmPortugues) {
    Execucao e;
    e.iniciar(GetParam().argumentos);
    EXPECT_EQ(e.terminar(), 1);
    EXPECT_NE(e.erros().find(GetParam().mensagem), std::string::npos) << e.erros();
    EXPECT_NE(e.erros().find("Use --ajuda para ver as opções."), std::string::npos);
}

// Apart from the option under test the command line is kept valid, so the expected message is the
// one that comes out. "clicar 9" belongs here because the actions are checked before connecting,
// and not when their turn comes in the session.
INSTANTIATE_TEST_SUITE_P(
    Opcoes, UsoIncorreto,
    ::testing::Values(
        CasoUso{{"--senha", "123456"}, "indique o computador do agente"},
        CasoUso{{"h"}, "indique a senha"},
        CasoUso{{"h", "--senha", "12345"}, "a senha de sessão deve ter exatamente 6 dígitos"},
        CasoUso{{"h", "--senha-fixa", "abcdefgh1"}, "não é aceita na linha de comando"},
        CasoUso{{"h", "--senha", "123456", "--voar"}, "opção desconhecida: --voar"},
        CasoUso{{"h", "--senha", "123456", "--porta", "0"}, "porta inválida \"0\""},
        CasoUso{{"h", "g", "--senha", "123456"}, "mais de um computador"},
        CasoUso{{"h", "--senha", "123456", "--acoes"}, "a opção --acoes precisa de um valor"},
        CasoUso{{"h", "--senha", "123456", "--acoes", "clicar 9"}, "botão inválido \"9\""},
        CasoUso{{"h", "--senha", "123456", "--nome", ""}, "o nome deve ter de 1 a 63 bytes"},
        CasoUso{{"h", "--senha-arquivo", "/nao/existe"}, "arquivo de senha /nao/existe"},
        CasoUso{{"h", "--senha", "123456", "--limite-espera", "0"}, "--limite-espera espera"}));

TEST(Programa, SessaoCompletaComSenhaEmArquivo) {
    Execucao e;
    // The listener exists before the program starts, so the connection cannot arrive too early;
    // its port goes into the command line.
    Escuta escuta;
    const fs::path senha = e.pasta.caminho() / "senha";
    // The file ends in a newline and the agent below expects just the six digits, so the line
    // ending must not count as part of the password.
    std::ofstream(senha) << "271828\n";
    const fs::path png = e.pasta.caminho() / "tela.png";
    e.iniciar({fmt::format("127.0.0.1:{}", escuta.porta()), "--senha-arquivo", senha.string(),
               "--nome", "Bancada", "--png", png.string(), "--pasta-auditoria",
               (e.pasta.caminho() / "auditoria").string(), "--pasta-recebidos",
               (e.pasta.caminho() / "recebidos").string(), "--acoes",
               "esperar-quadros 1; texto oi; sair"});
    Agente a(escuta.aceitar());
    // The 8 by 8 given here is the screen size that comes back as "TELA 8x8" in the output.
    ASSERT_TRUE(a.admitir("271828", 8, 8));
    EXPECT_STREQ(a.pedido.nome_computador, "Bancada");
    // One JPEG tile that covers the whole 8 by 8 screen in a single colour: the one frame that
    // "esperar-quadros 1" waits for and that ends up in the PNG.
    auto q = quadro(0, 8, 8, {{0, 0, 8, 8, jpeg(8, 8, [](int, int) {
                                   return std::tuple<uint8_t, uint8_t, uint8_t>{9, 9, 9};
                               })}});
    ASSERT_TRUE(a.canal->enviar(q.data(), q.size(), false));
    std::vector<uint8_t> tipos;
    bool final = false;
    // final is tested before each receive, so the packet that sets it is still recorded. A failed
    // receive ends the loop too, and the list then comes out short.
    while (!final && a.receber(final))
        tipos.push_back(a.pacote[0]);
    // The order follows the actions: the frame is acknowledged, then the text goes out, then the
    // end. Text sent before the frame would show up here.
    EXPECT_EQ(tipos, (std::vector<uint8_t>{PACOTE_QUADRO_RECEBIDO, PACOTE_TEXTO, PACOTE_ENCERRAR}));
    a.conexao->fechar();
    EXPECT_EQ(e.terminar(), 0) << e.erros();
    // The whole output in order: the frame count and the PNG line come after the session has
    // ended.
    EXPECT_EQ(e.saida(), fmt::format("CONECTADO 127.0.0.1:{}\nAUTENTICADO\nTELA 8x8\n"
                                     "ENCERRADO local\nQUADROS 1\nPNG {}\n",
                                     escuta.porta(), png.string()));
    EXPECT_TRUE(fs::exists(png));
}

TEST(Programa, RecusaSaiComCodigo3ESemASenhaNaLinhaDeComando) {
    Execucao e;
    Escuta escuta;
    e.iniciar({fmt::format("127.0.0.1:{}", escuta.porta()), "--senha", "905905"});
    Agente a(escuta.aceitar());
    // Waiting for the hello comes first: reading /proc any earlier could catch the command line
    // before the program had cleared it.
    ASSERT_TRUE(a.receber_ola());
    // Past the hello the options were read: the password is no longer in the command line.
    std::string linha = ler_texto(fmt::format("/proc/{}/cmdline", e.processo->pid()));
    // The option name must still be there; otherwise an empty or failed read would satisfy the
    // next check.
    EXPECT_NE(linha.find("--senha"), std::string::npos);
    EXPECT_EQ(linha.find("905905"), std::string::npos);
    // The refusal comes right after the hello, before any password is checked, and it gets exit
    // code 3, apart from 1 for misuse and 2 for no connection.
    ASSERT_TRUE(a.canal->enviar_encerrar_claro(MOTIVO_BLOQUEADO));
    a.esperar_fechamento();
    EXPECT_EQ(e.terminar(), 3);
    EXPECT_NE(e.saida().find("RECUSADO motivo=10\n"), std::string::npos) << e.saida();
    EXPECT_NE(e.erros().find("bloqueado"), std::string::npos) << e.erros();
}

// The session password typed as the agent's window shows it, in two groups.
TEST(Programa, SenhaComOEspacoDaJanelaAutentica) {
    Execucao e;
    Escuta escuta;
    // "209 308" is a single argument with a space inside, while the agent admits "209308", so the
    // space must be dropped before authentication.
    e.iniciar(
        {fmt::format("127.0.0.1:{}", escuta.porta()), "--senha", "209 308", "--acoes", "sair"});
    Agente a(escuta.aceitar());
    ASSERT_TRUE(a.admitir("209308", 8, 8));
    EXPECT_TRUE(a.ate_o_fim());
    EXPECT_EQ(e.terminar(), 0) << e.erros();
    EXPECT_NE(e.saida().find("AUTENTICADO\n"), std::string::npos) << e.saida();
}

// Ctrl+C once the session runs ends it as "sair" would: the final packet, exit code 0.
TEST(Programa, CtrlCNaSessaoEncerraComOPacoteFinal) {
    Execucao e;
    Escuta escuta;
    // Without --acoes nothing ends the session by itself, so the signal is what does.
    e.iniciar({fmt::format("127.0.0.1:{}", escuta.porta()), "--senha", "314159"});
    Agente a(escuta.aceitar());
    ASSERT_TRUE(a.admitir("314159", 8, 8));
    // A frame acknowledged: the session is running.
    auto q = quadro(0, 8, 8, {{0, 0, 8, 8, jpeg(8, 8, [](int, int) {
                                   return std::tuple<uint8_t, uint8_t, uint8_t>{7, 7, 7};
                               })}});
    ASSERT_TRUE(a.canal->enviar(q.data(), q.size(), false));
    bool final = false;
    ASSERT_TRUE(a.receber(final));
    // An ASSERT, because a signal sent before the session runs would test the cancelling of a
    // connection and not this.
    ASSERT_EQ(a.pacote[0], PACOTE_QUADRO_RECEBIDO);
    ASSERT_EQ(::kill(e.processo->pid(), SIGINT), 0);
    EXPECT_TRUE(a.ate_o_fim());
    EXPECT_EQ(e.terminar(), 0) << e.erros();
    EXPECT_NE(e.saida().find("ENCERRADO local\n"), std::string::npos) << e.saida();
}

TEST(Programa, SemAgenteSaiComCodigo2) {
    Execucao e;
    uint16_t porta;
    {
        // The listener lives only in this block: it lends a port number that was free a moment ago
        // and closes, so nothing answers there when the program connects.
        Escuta fechada;
        porta = fechada.porta();
    }
    e.iniciar({fmt::format("127.0.0.1:{}", porta), "--senha", "123456"});
    EXPECT_EQ(e.terminar(), 2);
    EXPECT_NE(e.erros().find("não foi possível conectar a 127.0.0.1"), std::string::npos)
        << e.erros();
}

// Behind a name server that takes the query and never answers (a network and mount
// namespace of its own, where the resolver would wait for minutes), Ctrl+C cancels at once.
TEST(Programa, CtrlCDuranteNomeSemRespostaCancelaNaHora) {
    if (geteuid() != 0)
        GTEST_SKIP() << "sem root: não dá para criar o namespace com o servidor de nomes mudo";
    PastaTemporaria pasta;
    const std::string dns_mudo =
        (fs::path(KIV_BINARIOS) / "testes" / "kiv-teste-dns-mudo").string();
    const std::string resolv = (pasta.caminho() / "resolv.conf").string();
    // A trial run with "true" in place of the program, to learn whether the namespaces can be
    // made. Only 125 leads to a skip; another code is a real failure.
    if (const int codigo = rodar({dns_mudo, resolv, "true"}).codigo; codigo != 0) {
        // 125: the system refused the namespaces (a container without the privilege).
        ASSERT_EQ(codigo, 125);
        GTEST_SKIP() << "o sistema não deixa criar namespaces de rede e de montagem aqui";
    }
    LeitorLinhas saida;
    const fs::path erros = pasta.caminho() / "erros.txt";
    Processo envoltorio(Processo::Opcoes{
        {dns_mudo, resolv, programa().string(), "agente.kiv.invalid", "--senha", "123456"},
        {},
        saida.caminho_escrita(),
        erros,
        {}});
    saida.iniciar();
    // The signal must wait for this line, so that it lands while the name is being looked up and
    // not before.
    ASSERT_TRUE(saida.esperar("CONSULTA", 20s)) << ler_texto(erros);
    // The program is the namespace's one child; the signal goes to it, as a terminal's
    // Ctrl+C would.
    const std::string filhos =
        ler_texto(fmt::format("/proc/{}/task/{}/children", envoltorio.pid(), envoltorio.pid()));
    // The file lists pids separated by spaces and atoi takes the first; an empty list gives 0.
    const pid_t programa_pid = static_cast<pid_t>(std::atoi(filhos.c_str()));
    // Needed before the kill: pid 0 would send the signal to the test's own process group.
    ASSERT_GT(programa_pid, 0) << filhos;
    ASSERT_EQ(::kill(programa_pid, SIGINT), 0);
    // Ten seconds is far less than the resolver would wait, so a cancel that only took effect
    // after the lookup would fail here.
    EXPECT_EQ(envoltorio.esperar_codigo(10s), 2) << ler_texto(erros);
    EXPECT_EQ(ler_texto(erros), "kiv-visitante: conexão cancelada\n");
}

}  // namespace
}  // namespace kiv::testes::visitante
