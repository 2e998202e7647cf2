// kiv-visitante's way in by ID, misused: --servidor, --id and --credenciais given wrong are
// refused with their own message before anything is sent, and a password is never taken
// from the command line. Without --credenciais the account is asked on the terminal, the
// password without echo: driven here through a pseudo-terminal, as a person would type.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testes/apoio/encontro/servidor_real.h"
#include "testes/comum/processo.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path visitante() {
    return pasta_binarios() / "visitante" / "cli" / "kiv-visitante";
}

// Filled in by executar(). codigo starts at -1, which no case expects, so a result that was never
// filled in cannot pass for a success.
struct Execucao {
    int codigo = -1;
    std::string erros;
    std::string saida;
};

// Runs the program to its end with its two outputs sent to files in pasta, then reads them back.
// The server test calls this several times with one folder, so the texts are copied into the
// result before the next run.
Execucao executar(const fs::path& pasta, std::vector<std::string> argumentos) {
    Processo::Opcoes o;
    // setsid puts the program in a new session, which has no controlling terminal, so it cannot
    // reach the developer's own terminal to ask for an account. With -w, setsid waits and exits
    // with the program's code; without it the code checked could be that of setsid alone.
    o.argumentos = {"setsid", "-w", visitante().string()};  // no terminal to fall back on
    o.argumentos.insert(o.argumentos.end(), argumentos.begin(), argumentos.end());
    o.saida = pasta / "saida";
    o.erros = pasta / "erros";
    Processo p(o);
    Execucao e;
    // The files are read only after the exit code is in, so both texts are complete by then.
    e.codigo = p.esperar_codigo(30s);
    e.saida = ler_texto(pasta / "saida");
    e.erros = ler_texto(pasta / "erros");
    return e;
}

// What is put at the path of the case: a regular file, a named pipe, or a regular file whose owner
// is not the user running the test.
enum class TipoArquivo { comum, fifo, de_outro_usuario };

// One misuse and the exact refusal it must get. The last two fields have defaults, so a case stops
// after mensagem unless the mode or kind of its file is the point; the initialisers are
// positional, so the order of the fields matters.
struct CasoMauUso {
    const char* nome;
    std::vector<std::string> argumentos;  // "{arquivo}" is a file named after the case
    std::string conteudo;                 // of that file (none when empty)
    std::string mensagem;                 // the whole of standard error
    // The default is 0600, the mode the messages themselves ask for, so a case about something
    // else is not refused over permissions first.
    fs::perms modo = fs::perms::owner_read | fs::perms::owner_write;  // of that file
    TipoArquivo tipo = TipoArquivo::comum;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CasoMauUso. A failure then shows the name of the case and not a dump of the struct.
void PrintTo(const CasoMauUso& c, std::ostream* s) {
    *s << c.nome;
}

// Ends the messages about wrong options; those about the credentials file or a missing terminal
// come without it. It is a std::string so that a literal can be joined to it with +.
const std::string USO = "\nUse --ajuda para ver as opções.\n";

// Has no state of its own: each case gets a fresh temporary folder inside the test body.
class MauUsoPeloServidor : public ::testing::TestWithParam<CasoMauUso> {};

TEST_P(MauUsoPeloServidor, RecusadoComAMensagem) {
    const CasoMauUso& caso = GetParam();
    PastaTemporaria pasta;
    // The path is worked out even when no file is made. CredenciaisInexistentes relies on that:
    // its contents are empty, so {arquivo} names something that does not exist.
    fs::path arquivo = pasta.caminho() / caso.nome;
    if (caso.tipo == TipoArquivo::fifo) {
        // Nobody ever opens the other end, and a plain blocking open for reading would wait for a
        // writer. The case therefore also shows that the program refuses a pipe without hanging
        // until the 30 s limit. Mode 0600 leaves the kind of file as the only thing wrong.
        ASSERT_EQ(::mkfifo(arquivo.c_str(), 0600), 0);
    } else if (!caso.conteudo.empty()) {
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before its mode changes and the program reads it.
        std::ofstream(arquivo) << caso.conteudo;
        // Set explicitly because the mode of a new file depends on the umask of whoever runs the
        // tests.
        fs::permissions(arquivo, caso.modo);
        // Either branch yields a file the program can open, so the refusal comes from the owner
        // and not from a failed open. /etc/passwd is normally readable by everyone as well, so
        // there the expected message also needs ownership to be judged before the mode.
        if (caso.tipo == TipoArquivo::de_outro_usuario) {
            // Root hands its file to nobody; anyone else finds one of root's.
            if (::geteuid() == 0)
                ASSERT_EQ(::chown(arquivo.c_str(), 65534, 65534), 0);
            else
                arquivo = "/etc/passwd";
        }
    }
    std::vector<std::string> argumentos;
    // Only an argument that is exactly {arquivo} is replaced, so "ana:s3gredo" and "/" reach the
    // program as written.
    for (const std::string& a : caso.argumentos)
        argumentos.push_back(a == "{arquivo}" ? arquivo.string() : a);
    const Execucao e = executar(pasta.caminho(), argumentos);
    // Code 1 is for misuse; a failed connection gives 2, as ServidorNaoAlcancado expects. A case
    // that slipped through and tried to connect would be caught here.
    EXPECT_EQ(e.codigo, 1) << e.erros;
    std::string esperada = caso.mensagem;
    // A message may name the file twice, as in "{arquivo} está aberto a outros usuários; feche-o
    // com chmod 600 {arquivo}", hence the loop. The 9 is the length of "{arquivo}". It runs after
    // the ownership branch, which may have changed the path to /etc/passwd.
    for (size_t p = esperada.find("{arquivo}"); p != std::string::npos;
         p = esperada.find("{arquivo}", p))
        esperada.replace(p, 9, arquivo.string());
    // Compared whole and not searched, so an extra line, such as a second error or a warning,
    // fails the case too.
    EXPECT_EQ(e.erros, esperada);
    EXPECT_EQ(e.saida, "");
    // Nothing the case typed as a password comes back.
    EXPECT_EQ(e.erros.find("s3gredo"), std::string::npos);
}

// A well-formed address, so that the other arguments are what gets refused. No server is started
// for these cases, since none should get as far as connecting.
const std::string SERVIDOR = "wss://localhost:1";
// A valid first line, used where the contents are not the problem. The password is the text that
// the test then looks for in the error output.
const std::string COM_ARQUIVO = "ana:s3gredo\n";

// Each name serves as both test name and file name, so it must be unique and made of letters and
// digits. Cases spoil one thing at a time: "12345678" has eight digits, while "012 345 678" has
// nine in a grouping accepted elsewhere, so its leading zero is what is refused. In
// CredenciaisSemSenha the password sits on the second line, which must not be used.
INSTANTIATE_TEST_SUITE_P(
    Casos, MauUsoPeloServidor,
    ::testing::Values(
        CasoMauUso{"SemId",
                   {"--servidor", SERVIDOR, "--credenciais", "{arquivo}"},
                   COM_ARQUIVO,
                   "kiv-visitante: pelo servidor, indique --servidor e --id (sem COMPUTADOR nem "
                   "--porta)" +
                       USO},
        CasoMauUso{"SemServidor",
                   {"--id", "123456789", "--credenciais", "{arquivo}"},
                   COM_ARQUIVO,
                   "kiv-visitante: pelo servidor, indique --servidor e --id (sem COMPUTADOR nem "
                   "--porta)" +
                       USO},
        CasoMauUso{"IdComEndereco",
                   {"--servidor", SERVIDOR, "--id", "123456789", "127.0.0.1:7450"},
                   "",
                   "kiv-visitante: pelo servidor, indique --servidor e --id (sem COMPUTADOR nem "
                   "--porta)" +
                       USO},
        CasoMauUso{"IdComPorta",
                   {"--servidor", SERVIDOR, "--id", "123456789", "--porta", "7450"},
                   "",
                   "kiv-visitante: pelo servidor, indique --servidor e --id (sem COMPUTADOR nem "
                   "--porta)" +
                       USO},
        CasoMauUso{"IdCurto",
                   {"--servidor", SERVIDOR, "--id", "12345678", "--credenciais", "{arquivo}"},
                   COM_ARQUIVO,
                   "kiv-visitante: ID inválido: são nove dígitos, como \"123 456 789\"" + USO},
        CasoMauUso{"IdComLetra",
                   {"--servidor", SERVIDOR, "--id", "12345678a", "--credenciais", "{arquivo}"},
                   COM_ARQUIVO,
                   "kiv-visitante: ID inválido: são nove dígitos, como \"123 456 789\"" + USO},
        CasoMauUso{"IdComZeroNaFrente",
                   {"--servidor", SERVIDOR, "--id", "012 345 678", "--credenciais", "{arquivo}"},
                   COM_ARQUIVO,
                   "kiv-visitante: ID inválido: são nove dígitos, como \"123 456 789\"" + USO},
        CasoMauUso{
            "WsSemTls",
            {"--servidor", "ws://localhost:1", "--id", "123456789", "--credenciais", "{arquivo}"},
            COM_ARQUIVO,
            "kiv-visitante: o servidor é indicado como wss://HOST:PORTA (a conta do "
            "técnico só trafega com TLS)" +
                USO},
        CasoMauUso{"HttpsEmVezDeWss",
                   {"--servidor", "https://localhost:1", "--id", "123456789", "--credenciais",
                    "{arquivo}"},
                   COM_ARQUIVO,
                   "kiv-visitante: o servidor é indicado como wss://HOST:PORTA (a conta do "
                   "técnico só trafega com TLS)" +
                       USO},
        CasoMauUso{"CredenciaisInexistentes",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789",
                    "--credenciais", "{arquivo}"},
                   "",
                   "kiv-visitante: não foi possível abrir o arquivo de credenciais {arquivo}\n"},
        CasoMauUso{"CredenciaisNaLinhaDeComando",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789",
                    "--credenciais", "ana:s3gredo"},
                   "",
                   "kiv-visitante: as credenciais não são aceitas na linha de comando (outros "
                   "usuários as veriam); use --credenciais ARQUIVO\n"},
        CasoMauUso{"CredenciaisSemDoisPontos",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789",
                    "--credenciais", "{arquivo}"},
                   "ana s3gredo\n",
                   "kiv-visitante: o arquivo de credenciais deve ter na primeira linha "
                   "\"usuario:senha\"\n"},
        CasoMauUso{"CredenciaisSemSenha",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789",
                    "--credenciais", "{arquivo}"},
                   "ana:\ns3gredo\n",
                   "kiv-visitante: o arquivo de credenciais deve ter na primeira linha "
                   "\"usuario:senha\"\n"},
        CasoMauUso{"CredenciaisSemUsuario",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789",
                    "--credenciais", "{arquivo}"},
                   ":s3gredo\n",
                   "kiv-visitante: o arquivo de credenciais deve ter na primeira linha "
                   "\"usuario:senha\"\n"},
        CasoMauUso{"CredenciaisPasta",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789",
                    "--credenciais", "/"},
                   "",
                   "kiv-visitante: o arquivo de credenciais / não é um arquivo comum; ponha "
                   "\"usuario:senha\" num arquivo seu, fechado com chmod 600\n"},
        // A file others could read, or write in, or one that is not the technician's own,
        // is not believed; the message says how to mend it and never quotes the file.
        CasoMauUso{"CredenciaisLegiveisPorTodos",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789",
                    "--credenciais", "{arquivo}"},
                   COM_ARQUIVO,
                   "kiv-visitante: o arquivo de credenciais {arquivo} está aberto a outros "
                   "usuários; feche-o com chmod 600 {arquivo}\n",
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                       fs::perms::others_read},
        CasoMauUso{"CredenciaisLegiveisPeloGrupo",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789",
                    "--credenciais", "{arquivo}"},
                   COM_ARQUIVO,
                   "kiv-visitante: o arquivo de credenciais {arquivo} está aberto a outros "
                   "usuários; feche-o com chmod 600 {arquivo}\n",
                   fs::perms::owner_read | fs::perms::group_read},
        CasoMauUso{"CredenciaisGravaveisPorOutros",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789",
                    "--credenciais", "{arquivo}"},
                   COM_ARQUIVO,
                   "kiv-visitante: o arquivo de credenciais {arquivo} está aberto a outros "
                   "usuários; feche-o com chmod 600 {arquivo}\n",
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write},
        CasoMauUso{"CredenciaisDeOutroUsuario",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789",
                    "--credenciais", "{arquivo}"},
                   COM_ARQUIVO,
                   "kiv-visitante: o arquivo de credenciais {arquivo} é de outro usuário; crie "
                   "um arquivo seu e feche-o com chmod 600 {arquivo}\n",
                   fs::perms::owner_read | fs::perms::owner_write,
                   TipoArquivo::de_outro_usuario},
        CasoMauUso{"CredenciaisNumFifo",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789",
                    "--credenciais", "{arquivo}"},
                   "",
                   "kiv-visitante: o arquivo de credenciais {arquivo} não é um arquivo comum; "
                   "ponha \"usuario:senha\" num arquivo seu, fechado com chmod 600\n",
                   fs::perms::owner_read | fs::perms::owner_write,
                   TipoArquivo::fifo},
        CasoMauUso{"SemCredenciaisNemTerminal",
                   {"--senha", "123456", "--servidor", SERVIDOR, "--id", "123456789"},
                   "",
                   "kiv-visitante: sem terminal para pedir as credenciais; use --credenciais "
                   "ARQUIVO\n"}),
    [](const ::testing::TestParamInfo<CasoMauUso>& c) { return std::string(c.param.nome); });

// The server cannot be reached the way it was named: each way says what to mend, from the
// kind of the failure (exit code 2, no connection).
TEST(ServidorNaoAlcancado, CadaFalhaDizOQueCorrigir) {
    // The declarations build on one another: the authorities write in this folder and the server
    // takes its authority from ca. Locals are destroyed in reverse, so the folder goes last.
    PastaTemporaria pasta;
    AutoridadeTeste ca{pasta.caminho()};
    // An authority that has nothing to do with the server's certificate. Trusting this one in
    // place of ca is what makes the first case fail.
    AutoridadeTeste outra{pasta.caminho(), "outra-ca"};
    AmbienteWs ambiente{ca.certificado().string(), std::nullopt};
    ServidorReal servidor{pasta.caminho(), ca};
    // Its port serves twice: as the server's in "porta fechada" and as the proxy's in "proxy
    // fechado", so the two messages show that the program tells which of them did not answer.
    PortaFechada fechada;
    const fs::path credenciais = pasta.caminho() / "conta";
    std::ofstream(credenciais) << COM_ARQUIVO;
    // Without this the umask could leave the file readable by others, and every case would stop at
    // the credentials check with code 1 before any connection.
    fs::permissions(credenciais, fs::perms::owner_read | fs::perms::owner_write);
    const std::string porta = std::to_string(servidor.porta());
    // A real proxy that asks for credentials the technician's environment lacks, and the
    // proxy's address with nothing behind it: the proxy is what failed, and said so.
    Tinyproxy tinyproxy{pasta.caminho(), servidor.porta(), "usuario", "s3nha"};
    // Given without user or password, which is why this proxy answers 407 in the last case.
    const std::string proxy_real = "127.0.0.1:" + std::to_string(tinyproxy.porta());
    const std::string proxy_fechado = "127.0.0.1:" + std::to_string(fechada.porta());
    // proxy comes last and has a default, so the cases that connect directly leave it out.
    struct Caso {
        const char* nome;
        std::string url;
        std::string autoridade;  // the one the technician's machine trusts
        std::string mensagem;    // the whole of standard error
        std::string proxy = "";  // https_proxy (unset when empty)
    };
    // Three direct connections, then three through a proxy. The proxy cases use the right address
    // and the right authority, so the proxy is the only thing that can fail. The .invalid domain
    // is reserved and does not resolve, which gives a host that is surely not found.
    const Caso casos[] = {
        {"autoridade desconhecida", servidor.url(), outra.certificado().string(),
         "kiv-visitante: o certificado de " + servidor.url() +
             " não vem de uma autoridade em que este computador confia (conexão recusada por "
             "segurança); instale a autoridade do servidor ou indique-a em SSL_CERT_FILE\n"},
        // The certificate names "localhost", not the address.
        {"nome de outro host", "wss://127.0.0.1:" + porta, ca.certificado().string(),
         "kiv-visitante: o certificado de wss://127.0.0.1:" + porta +
             " é de outro nome (conexão recusada por segurança); use em --servidor o nome que "
             "está no certificado\n"},
        {"porta fechada", "wss://localhost:" + std::to_string(fechada.porta()),
         ca.certificado().string(),
         "kiv-visitante: nada atende em wss://localhost:" + std::to_string(fechada.porta()) +
             "; confira o endereço e a porta de --servidor\n"},
        {"proxy fechado", servidor.url(), ca.certificado().string(),
         "kiv-visitante: nada atende no proxy " + proxy_fechado +
             "; confira o endereço e a porta do proxy do ambiente (https_proxy)\n",
         "http://" + proxy_fechado},
        {"proxy que não existe", servidor.url(), ca.certificado().string(),
         "kiv-visitante: o proxy nao-existe.invalid:3128 não foi encontrado ou está fora de "
         "alcance; confira o proxy do ambiente (https_proxy)\n",
         "http://nao-existe.invalid:3128"},
        {"proxy que recusa", servidor.url(), ca.certificado().string(),
         "kiv-visitante: o proxy " + proxy_real + " recusou a passagem até " + servidor.url() +
             " (HTTP 407); confira as credenciais e as regras do proxy\n",
         "http://" + proxy_real},
    };
    for (const Caso& c : casos) {
        // The cases share one test, so this is what names the failing one in the report.
        SCOPED_TRACE(c.nome);
        // Built anew on each turn with the authority of that case, and given https_proxy only when
        // the case has one.
        AmbienteWs confia{c.autoridade, std::nullopt};
        if (!c.proxy.empty())
            confia.definir("https_proxy", c.proxy);
        const Execucao e =
            executar(pasta.caminho(), {"--senha", "123456", "--servidor", c.url, "--id",
                                       "123456789", "--credenciais", credenciais.string()});
        // EXPECT and not ASSERT, so one wrong message does not hide the results of the cases after
        // it.
        EXPECT_EQ(e.codigo, 2) << e.erros;
        EXPECT_EQ(e.erros, c.mensagem);
        EXPECT_EQ(e.erros.find("s3gredo"), std::string::npos);
    }
}

// kiv-visitante on a pseudo-terminal of its own: what it writes is read from the master
// side, what the person types is written there.
class Terminal {
  public:
    // Starts the program at once. argumentos[0] must be a full path, since execv does not search
    // PATH. The pointers in argv borrow from argumentos, which outlives the call, and they are
    // gathered before the fork so the child has only to exec.
    explicit Terminal(const std::vector<std::string>& argumentos) {
        std::vector<char*> argv;
        for (const std::string& a : argumentos)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        // The child gets a new session with the slave side as controlling terminal and as its
        // standard input, output and error. The null arguments leave the terminal settings at
        // their defaults. If exec fails the child leaves with 127, so it never carries on running
        // the tests; if the fork fails, iniciado() is false.
        pid_ = ::forkpty(&mestre_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // pid_ is still positive only when codigo() was not called, as when an ASSERT left the test
    // early. The program is then killed and reaped, and the master side is closed last because
    // codigo() still reads from it.
    ~Terminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            codigo();
        }
        if (mestre_ >= 0)
            ::close(mestre_);
    }
    bool iniciado() const { return pid_ > 0; }
    // Reads until `trecho` appeared in everything read so far (true), or the limit or the end.
    bool esperar(const std::string& trecho, std::chrono::milliseconds limite = 20s) {
        // A fixed deadline on the steady clock: the time left is worked out again on each turn, so
        // output arriving in small pieces cannot stretch the limit.
        const auto prazo = std::chrono::steady_clock::now() + limite;
        // The search covers all the text kept since the start. A prompt that arrived along with
        // earlier output is found without reading, and one split between two reads is found once
        // its second half is appended.
        while (lido_.find(trecho) == std::string::npos) {
            const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(
                prazo - std::chrono::steady_clock::now());
            pollfd p{mestre_, POLLIN, 0};
            if (falta.count() <= 0 || ::poll(&p, 1, static_cast<int>(falta.count())) <= 0)
                return false;
            char b[512];
            const ssize_t n = ::read(mestre_, b, sizeof b);
            // A signal interrupted the read and nothing was lost, so it tries again within the
            // same deadline.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;  // EIO: the program closed the terminal
            lido_.append(b, static_cast<size_t>(n));
        }
        return true;
    }
    void digitar(const std::string& texto) {
        // A failed ASSERT returns from digitar() only; the test that called it goes on, with the
        // failure recorded.
        ASSERT_EQ(::write(mestre_, texto.data(), texto.size()), static_cast<ssize_t>(texto.size()));
    }
    // On Linux, asking the master side returns the settings of the slave, the ones the program
    // changes. They can still be read after the program has ended.
    bool eco_ligado() const {
        termios t{};
        return ::tcgetattr(mestre_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    // Everything read until the program ended, and its exit code.
    int codigo() {
        // A NUL is not expected in the program's text, so this reads on until the terminal closes.
        // Emptying it also keeps the program from blocking on a full terminal buffer before it
        // exits.
        esperar(std::string(1, '\0'), 30s);
        int estado = 0;
        const pid_t pid = pid_;
        // Cleared before the wait so that the destructor does not signal a number the system may
        // have given to another process. Call codigo() once per object: afterwards there is no
        // child left to wait for.
        pid_ = -1;
        // A program ended by a signal has no exit code and gives -1, which matches no case.
        return ::waitpid(pid, &estado, 0) == pid && WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
    }
    const std::string& lido() const { return lido_; }

  private:
    int mestre_ = -1;
    pid_t pid_ = -1;
    std::string lido_;
};

struct CasoTerminal {
    const char* nome;
    std::string usuario;
    std::string senha;
    int codigo;
    std::string mensagem;  // the last line the program writes
};

void PrintTo(const CasoTerminal& c, std::ostream* s) {
    *s << c.nome;
}

// The members are built in this order, each from the ones before: folder, authority, environment,
// server. Reordering them would use one before it exists. Each case gets its own set.
class CredenciaisNoTerminal : public ::testing::TestWithParam<CasoTerminal> {
  protected:
    PastaTemporaria pasta;
    AutoridadeTeste ca{pasta.caminho()};
    AmbienteWs ambiente{ca.certificado().string(), std::nullopt};
    ServidorReal servidor{pasta.caminho(), ca};
};

TEST_P(CredenciaisNoTerminal, PedidasSemEcoEUsadasNaEntrada) {
    const CasoTerminal& caso = GetParam();
    // Only this account is created, so "outra-coisa" is a wrong password for an existing user.
    servidor.adicionar_usuario("ana", "s3gredo-da-ana");
    // No --credenciais here, which is what makes the program ask on the terminal. No computer is
    // registered under this ID.
    Terminal t({visitante().string(), "--servidor", servidor.url(), "--id", "987 654 321",
                "--senha", "123456"});
    ASSERT_TRUE(t.iniciado());
    ASSERT_TRUE(t.esperar("Usuário do servidor: ")) << t.lido();
    EXPECT_TRUE(t.eco_ligado());
    // The newline plays the Enter key: the terminal hands over input a line at a time.
    t.digitar(caso.usuario + "\n");
    // The password is typed only once its prompt is out: echo is off by then.
    ASSERT_TRUE(t.esperar("Senha: ")) << t.lido();
    EXPECT_FALSE(t.eco_ligado());
    t.digitar(caso.senha + "\n");
    // codigo() also gathers the rest of the output, so it must come before the checks on lido().
    EXPECT_EQ(t.codigo(), caso.codigo) << t.lido();
    // Searched and not compared whole, since the text also holds both prompts and the echoed user
    // name.
    EXPECT_NE(t.lido().find(caso.mensagem), std::string::npos) << t.lido();
    // An empty string is found in any text, so the SemSenha case would fail this check for no
    // reason.
    if (!caso.senha.empty()) {
        EXPECT_EQ(t.lido().find(caso.senha), std::string::npos) << t.lido();
    }
    // The terminal is given back as it was.
    EXPECT_TRUE(t.eco_ligado());
}

// ContaCerta ends with 2 as well, since no computer has that ID; the message is what tells it from
// SenhaErrada. SemSenha gets 1, the code for misuse, because the account is incomplete.
INSTANTIATE_TEST_SUITE_P(
    Casos, CredenciaisNoTerminal,
    ::testing::Values(
        // The account is accepted: what follows is the server's answer about the ID.
        CasoTerminal{"ContaCerta", "ana", "s3gredo-da-ana", 2,
                     "kiv-visitante: Nenhum computador com o ID 987 654 321 está cadastrado "
                     "neste servidor. (id-desconhecido)"},
        CasoTerminal{"SenhaErrada", "ana", "outra-coisa", 2,
                     "kiv-visitante: Usuário ou senha incorretos. (credenciais-invalidas)"},
        CasoTerminal{"SemSenha", "ana", "", 1, "kiv-visitante: usuário e senha são necessários"}),
    [](const ::testing::TestParamInfo<CasoTerminal>& c) { return std::string(c.param.nome); });

}  // namespace
}  // namespace kiv::testes
