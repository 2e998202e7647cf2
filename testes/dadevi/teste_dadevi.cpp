/*
 * Drives the agent object in this process, with no servidor configured, and checks what it leaves
 * behind in four places: the calls a recording interface received, the registro file, the audit
 * folder and the fixed password's file. The fixture points the data folders into a temporary
 * directory, then each test builds a Dadevi on the shared interface and registro. Some tests need
 * iniciar first, others call password methods on an agent that was never started. The last ones
 * use loopback sockets to check the listening port through failure, start and stop.
 */
#include "dadevi/dadevi.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/descritor.h"
#include "base/pastas.h"
#include "testes/apoio/programa/ambiente_do_agente.h"
#include "testes/comum/processo.h"
#include "testes/dadevi/interface_gravadora.h"

namespace kiv::dadevi {
namespace {

namespace fs = std::filesystem;
using testes::InterfaceGravadora;
using testes::PastaTemporaria;
using testes::VariavelAmbiente;

// Recorded calls have the form "name: argument", so this is compared whole against an entry of
// chamadas().
const std::string AGUARDANDO = "situacao: Aguardando conexão do Visitante.";

// These tests see no rendezvous server (the invitation tests have their own).
Opcoes sem_servidor() {
    // Cleared explicitly, so the tests do not depend on the default that Opcoes gives this field.
    Opcoes opcoes;
    opcoes.servidor.clear();
    return opcoes;
}

// Every line of every file in the folder.
std::string conteudo_da_pasta(const fs::path& pasta) {
    std::string tudo;
    // With the error_code overload a missing folder gives an empty loop instead of an exception,
    // so "" means no folder as well as no content. The order of entries is unspecified, so callers
    // should search for a fragment rather than compare the whole text.
    std::error_code erro;
    for (const auto& entrada : fs::directory_iterator(pasta, erro)) {
        tudo += testes::ler_texto(entrada.path());
    }
    return tudo;
}

// A dual-stack socket on [::]:porta (0: any free port). Listening when asked.
base::Descritor socket_na_porta(std::uint16_t porta, bool escutar) {
    base::Descritor fd = testes::socket_como_o_agente(porta);
    if (fd.valido() && escutar && ::listen(fd.get(), 4) != 0) {
        return base::Descritor();
    }
    return fd;
}

// A client connection to 127.0.0.1:porta whose reads give up after 10 s.
base::Descritor conectar(std::uint16_t porta) {
    base::Descritor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval limite{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    endereco.sin_port = htons(porta);
    // If socket() failed, connect fails too on the bad descriptor, so both cases return an invalid
    // one. The listening test relies on this in both directions: valid while the agent listens,
    // invalid after parar.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) {
        return base::Descritor();
    }
    return fd;
}

class AgenteTeste : public ::testing::Test {
  protected:
    // Declared first because the members below build their paths from it. Members are constructed
    // in order, so the environment is already set when a test body creates its Dadevi.
    PastaTemporaria pasta;
    VariavelAmbiente casa{"HOME", pasta.caminho().string()};
    VariavelAmbiente dados{"XDG_DATA_HOME", (pasta.caminho() / "dados").string()};
    fs::path arquivo_registro = pasta.caminho() / "dadevi.log";
    base::RegistroDadevi registro{arquivo_registro};
    InterfaceGravadora interface;

    std::string registro_lido() const { return testes::ler_texto(arquivo_registro); }
    // Resolved through base::pasta_dados() at the time of the call, so a test can prepare or
    // inspect the same file that the agent uses.
    fs::path arquivo_senha_fixa() const { return base::pasta_dados() / "nao-supervisionado.dat"; }
};

TEST(SenhaParaExibir, DoisGruposDeTresComZerosAEsquerda) {
    // The password is text, not a number: "000042" must become "000 042", with its leading zeros
    // kept.
    EXPECT_EQ(senha_para_exibir("123456"), "123 456");
    EXPECT_EQ(senha_para_exibir("000042"), "000 042");
    EXPECT_EQ(senha_para_exibir("000000"), "000 000");
    // The empty password of a failed random source, and anything not six long, unchanged.
    EXPECT_EQ(senha_para_exibir(""), "");
    EXPECT_EQ(senha_para_exibir("12345"), "12345");
    EXPECT_EQ(senha_para_exibir("1234567"), "1234567");
}

TEST_F(AgenteTeste, IniciarSorteiaEMostraSenhaESituacao) {
    Dadevi dadevi(interface, registro, sem_servidor());
    EXPECT_TRUE(interface.chamadas().empty()) << "o construtor não inicia nada";
    std::string erro;
    ASSERT_TRUE(dadevi.iniciar(erro)) << erro;

    const std::string senha = dadevi.senha_atual();
    EXPECT_TRUE(std::regex_match(senha, std::regex("[0-9]{6}"))) << senha;
    // Comparing the whole list fixes both the order, password before status, and the absence of
    // any other call: without a fixed password, nao_supervisionado is not reported at all.
    EXPECT_EQ(interface.chamadas(),
              (std::vector<std::string>{"senha: " + senha_para_exibir(senha), AGUARDANDO}));
    EXPECT_EQ(registro_lido().find("LIGADO"), std::string::npos);
}

TEST_F(AgenteTeste, NovaSenhaMostraOQueGuardou) {
    Dadevi dadevi(interface, registro, sem_servidor());
    for (int i = 0; i < 20; ++i) {
        dadevi.nova_senha();
        // chamadas_de gives only the arguments of the named call, without the "senha: " prefix,
        // and accumulates them. After round i there must be exactly i + 1, one notice per draw.
        const std::vector<std::string> senhas = interface.chamadas_de("senha");
        ASSERT_EQ(senhas.size(), static_cast<std::size_t>(i + 1));
        EXPECT_TRUE(std::regex_match(senhas.back(), std::regex("[0-9]{3} [0-9]{3}")));
        EXPECT_EQ(senhas.back(), senha_para_exibir(dadevi.senha_atual()));
    }
}

// The window must end up showing the password that a technician has to type, however the
// draws from several threads interleave.
TEST_F(AgenteTeste, SorteiosSimultaneosDeixamJanelaEmDiaComASenha) {
    Dadevi dadevi(interface, registro, sem_servidor());
    for (int rodada = 0; rodada < 20; ++rodada) {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&dadevi] {
                for (int i = 0; i < 25; ++i) {
                    dadevi.nova_senha();
                }
            });
        }
        // Destroying the jthreads joins them, so all 100 draws of the round (4 threads of 25) are
        // over before the comparison. Otherwise the last shown password and senha_atual() could
        // come from different draws.
        threads.clear();
        ASSERT_EQ(interface.chamadas_de("senha").back(), senha_para_exibir(dadevi.senha_atual()))
            << "rodada " << rodada;
    }
}

TEST_F(AgenteTeste, IniciarComSenhaFixaValidaLigaNaoSupervisionado) {
    std::string erro_senha;
    // Written by a separate SenhaFixa before the agent exists, so iniciar has to find the password
    // on disk.
    ASSERT_TRUE(SenhaFixa(arquivo_senha_fixa()).definir("boa senha 1", erro_senha)) << erro_senha;
    Dadevi dadevi(interface, registro, sem_servidor());
    std::string erro;
    ASSERT_TRUE(dadevi.iniciar(erro));
    EXPECT_EQ(interface.chamadas_de("nao_supervisionado"), std::vector<std::string>{"1"});
    EXPECT_EQ(interface.chamadas().back(), "nao_supervisionado: 1");
    EXPECT_NE(registro_lido().find("UTC  Acesso não supervisionado LIGADO (senha fixa definida)\n"),
              std::string::npos);
}

TEST_F(AgenteTeste, ArquivoLegivelPorTodosNaoLigaNaoSupervisionado) {
    std::string erro_senha;
    ASSERT_TRUE(SenhaFixa(arquivo_senha_fixa()).definir("boa senha 1", erro_senha)) << erro_senha;
    // The password itself is the one accepted in the previous test; only the read permission for
    // group and others differs. iniciar must still succeed, just without turning unattended access
    // on.
    ASSERT_EQ(chmod(arquivo_senha_fixa().c_str(), 0644), 0);
    Dadevi dadevi(interface, registro, sem_servidor());
    std::string erro;
    ASSERT_TRUE(dadevi.iniciar(erro));
    EXPECT_TRUE(interface.chamadas_de("nao_supervisionado").empty());
    EXPECT_EQ(registro_lido().find("LIGADO"), std::string::npos);
}

TEST_F(AgenteTeste, DefinirERemoverSenhaFixaAvisamJanelaRegistroEAuditoria) {
    std::string erro_senha;
    Dadevi dadevi(interface, registro, sem_servidor());
    // "curta1" has letters and a digit, so only its length can be at fault; "semdigitos" below is
    // ten characters long and fails for lacking a digit.
    EXPECT_FALSE(dadevi.validar_senha_fixa("curta1", erro_senha));
    EXPECT_EQ(erro_senha, std::string(TEXTO_SENHA_CURTA));
    EXPECT_TRUE(dadevi.validar_senha_fixa("boa senha 1", erro_senha)) << erro_senha;

    // A refused password changes nothing and tells nobody.
    EXPECT_FALSE(dadevi.definir_senha_fixa("semdigitos", erro_senha));
    EXPECT_EQ(erro_senha, std::string(TEXTO_SENHA_SEM_LETRAS_E_NUMEROS));
    EXPECT_TRUE(interface.chamadas().empty());
    EXPECT_FALSE(fs::exists(arquivo_senha_fixa()));
    EXPECT_EQ(conteudo_da_pasta(base::pasta_auditoria()), "");

    ASSERT_TRUE(dadevi.definir_senha_fixa("boa senha 1", erro_senha)) << erro_senha;
    EXPECT_TRUE(dadevi.senha_fixa().existe());
    EXPECT_EQ(interface.chamadas(), std::vector<std::string>{"nao_supervisionado: 1"});
    EXPECT_NE(registro_lido().find("UTC  Senha de acesso não supervisionado definida neste "
                                   "computador\n"),
              std::string::npos);
    // The audit text is written without accents, unlike the registro line, and the quotes make the
    // search match a complete quoted value.
    EXPECT_NE(conteudo_da_pasta(base::pasta_auditoria())
                  .find("\"senha de acesso nao supervisionado definida\""),
              std::string::npos);

    dadevi.remover_senha_fixa();
    EXPECT_FALSE(fs::exists(arquivo_senha_fixa()));
    EXPECT_EQ(interface.chamadas(),
              (std::vector<std::string>{"nao_supervisionado: 1", "nao_supervisionado: 0"}));
    EXPECT_NE(registro_lido().find("UTC  Senha de acesso não supervisionado removida\n"),
              std::string::npos);
    EXPECT_NE(conteudo_da_pasta(base::pasta_auditoria())
                  .find("\"senha de acesso nao supervisionado removida\""),
              std::string::npos);
}

TEST_F(AgenteTeste, PortaOcupadaFazIniciarFalharSemMostrarNada) {
    // Kept in a named variable so that the port stays taken until the test ends.
    const base::Descritor ocupante = socket_na_porta(0, true);
    ASSERT_TRUE(ocupante.valido());
    const std::uint16_t porta = testes::porta_do_socket(ocupante);
    Opcoes opcoes = sem_servidor();
    opcoes.rede_local = true;
    opcoes.porta = porta;
    Dadevi dadevi(interface, registro, opcoes);
    std::string erro;
    EXPECT_FALSE(dadevi.iniciar(erro));
    EXPECT_EQ(erro, "a porta já está em uso (outro agente aberto?)");
    EXPECT_NE(registro_lido().find(fmt::format(
                  "UTC  Não foi possível escutar na porta {}: a porta já está em uso (outro "
                  "agente aberto?)\n",
                  porta)),
              std::string::npos);
    // Listening has to be attempted before the password and the status are shown, so a failed
    // start leaves the window untouched.
    EXPECT_TRUE(interface.chamadas().empty());
}

TEST_F(AgenteTeste, EscutaNaPortaPedidaAtePararEFecha) {
    Opcoes opcoes = sem_servidor();
    opcoes.rede_local = true;
    std::optional<Dadevi> dadevi;
    std::string erro;
    // A port found free may be taken by someone else before the agent binds it.
    for (int tentativa = 0; tentativa < 10; ++tentativa) {
        // The temporary socket closes at the end of this statement, which frees the port for the
        // agent but opens the gap that the retries cover.
        opcoes.porta = testes::porta_do_socket(socket_na_porta(0, false));
        dadevi.emplace(interface, registro, opcoes);
        if (dadevi->iniciar(erro)) {
            break;
        }
        // Emptied after a failed attempt, so has_value() after the loop means that iniciar
        // succeeded.
        dadevi.reset();
    }
    ASSERT_TRUE(dadevi.has_value()) << erro;
    EXPECT_NE(registro_lido().find(
                  fmt::format("UTC  Rede local ligada: escutando na porta {}\n", opcoes.porta)),
              std::string::npos);
    // Just the password and the status of the successful attempt; failed attempts share this
    // interface and must have added nothing.
    EXPECT_EQ(interface.chamadas().size(), 2u);

    EXPECT_EQ(dadevi->porta_escuta(), opcoes.porta);
    EXPECT_TRUE(conectar(opcoes.porta).valido());

    dadevi->parar();
    EXPECT_FALSE(conectar(opcoes.porta).valido()) << "parar deveria fechar a escuta";
    dadevi->parar();  // idempotent
    dadevi.reset();
}

// Has no assertion: the test passes when the destructor returns for an agent that was set to
// listen but never started.
TEST_F(AgenteTeste, DestruirSemIniciarNaoTrava) {
    Opcoes opcoes = sem_servidor();
    opcoes.rede_local = true;
    Dadevi dadevi(interface, registro, opcoes);
}

}  // namespace
}  // namespace kiv::dadevi
