// The program itself, run as a child process in a private home: the password-file modes,
// the start-up without a display and, on an Xvfb, the fatal dialogs and the exit codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/descritor.h"
#include "dadevi/convites.h"
#include "dadevi/opcoes.h"
#include "testes/apoio/programa/ambiente_do_agente.h"
#include "testes/apoio/x11/janelas_x.h"
#include "testes/comum/processo.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string SEM_TELA =
    "KIV Dazovo Dadevi: não foi possível abrir a tela (rode numa sessão gráfica).\n";
const std::string SENHA_FRACA =
    "KIV Dazovo Dadevi: senha fraca (mínimo 8 caracteres, com letras e números).\n";

// One finished run. The exit code starts at -1, a value no test here expects, so a result that was
// never filled in cannot pass.
struct Resultado {
    int codigo = -1;
    std::string erros;
    std::string saida;
};

class Programa : public ::testing::Test {
  protected:
    PastaTemporaria pasta;
    // Follows from XDG_DATA_HOME in ambiente(): the program gets <home>/dados as its data root and
    // keeps its own folder below it. Change one and the other must change too.
    fs::path pasta_dados = pasta.caminho() / "dados" / "KivDazovo";
    fs::path arquivo_senha = pasta_dados / "nao-supervisionado.dat";
    // Tests that run the program several times compare the whole text of these two files, so they
    // count on each start replacing what the previous run left there.
    fs::path arquivo_erros = pasta.caminho() / "erros.txt";
    fs::path arquivo_saida = pasta.caminho() / "saida.txt";

    // No display of any kind unless a test gives one; nothing of the real session.
    std::map<std::string, std::optional<std::string>> ambiente() const {
        const std::string casa = pasta.caminho().string();
        // Created here because the environment below names it as XDG_RUNTIME_DIR. The call does
        // nothing when the folder already exists, so ambiente() can run once per start.
        fs::create_directories(pasta.caminho() / "execucao");
        return {{"HOME", casa},
                {"XDG_DATA_HOME", casa + "/dados"},
                {"XDG_CONFIG_HOME", casa + "/config"},
                {"XDG_CACHE_HOME", casa + "/cache"},
                {"XDG_RUNTIME_DIR", casa + "/execucao"},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"GDK_BACKEND", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                {"NO_AT_BRIDGE", "1"},
                {"GSETTINGS_BACKEND", "memory"},
                {"GTK_USE_PORTAL", "0"}};
    }

    std::unique_ptr<Processo> iniciar(
        std::vector<std::string> argumentos,
        const std::map<std::string, std::optional<std::string>>& extras = {}) const {
        Processo::Opcoes opcoes;
        // The path of the binary comes first, as argv[0]; the options of the test follow it.
        opcoes.argumentos = {(pasta_binarios() / "dadevi" / "kiv-dazovo-dadevi").string()};
        opcoes.argumentos.insert(opcoes.argumentos.end(), argumentos.begin(), argumentos.end());
        opcoes.ambiente = ambiente();
        for (const auto& [nome, valor] : extras) {
            // Assignment, not insert(): the map already holds DISPLAY and the session bus as
            // nullopt, and insert() would keep those entries and drop the values the test gives.
            opcoes.ambiente[nome] = valor;
        }
        opcoes.erros = arquivo_erros;
        opcoes.saida = arquivo_saida;
        return std::make_unique<Processo>(opcoes);
    }

    Resultado rodar(std::vector<std::string> argumentos) const {
        std::unique_ptr<Processo> processo = iniciar(std::move(argumentos));
        Resultado r;
        // The files are read only after this wait, so the text compared is all the program wrote.
        // A run has 60 seconds because the password modes spend time on Argon2id.
        r.codigo = processo->esperar_codigo(60s);
        r.erros = ler_texto(arquivo_erros);
        r.saida = ler_texto(arquivo_saida);
        return r;
    }

    fs::path escrever_arquivo(const std::string& nome, const std::string& conteudo) const {
        const fs::path caminho = pasta.caminho() / nome;
        // The unnamed stream is closed at the end of this statement, so the content is complete
        // before any child starts. Binary mode keeps CR and LF just as the case gives them.
        std::ofstream(caminho, std::ios::binary) << conteudo;
        return caminho;
    }
};

// The key the agent must have stored for `senha`: Argon2id 1.3, 3 passes, 128 MiB, with
// the salt the file itself holds.
void conferir_chave(const fs::path& arquivo, const std::string& senha) {
    const std::string conteudo = ler_texto(arquivo);
    // The layout is 6 bytes of magic, 16 of salt and 32 of key: 6 + 16 + 32 = 54. Checking the
    // size first keeps the offsets 6 and 22 below inside the string. A failed ASSERT leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(conteudo.size(), 54u);
    ASSERT_EQ(conteudo.substr(0, 6), "KIVNS1");
    // sodium_init() returns 1 when the library is already initialised, as on a second call in the
    // same process, so only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    std::array<unsigned char, 32> chave{};
    ASSERT_EQ(crypto_pwhash(chave.data(), chave.size(), senha.data(), senha.size(),
                            reinterpret_cast<const unsigned char*>(conteudo.data() + 6), 3,
                            134217728, crypto_pwhash_ALG_ARGON2ID13),
              0);
    // The key starts at 22, after 6 bytes of magic and 16 of salt. Deriving it again from the
    // stored salt is the only way to tell which password was saved, since the file never holds the
    // text itself.
    EXPECT_EQ(conteudo.substr(22), std::string(chave.begin(), chave.end()))
        << "a chave gravada não é a de \"" << senha << "\"";
    struct stat estado {};
    ASSERT_EQ(stat(arquivo.c_str(), &estado), 0);
    // The mask 07777 also covers the set-id and sticky bits, so exactly read and write for the
    // owner is accepted and nothing more.
    EXPECT_EQ(estado.st_mode & 07777, 0600u);
}

// ---- Password-file modes: no display needed.

struct CasoArquivo {
    // Becomes the last part of the test name in gtest, so it must be unique in the suite and hold
    // only letters and digits.
    const char* nome;
    std::string conteudo;
    std::string senha;  // what must be stored
};

// Found by gtest through argument-dependent lookup. Without it a failure would show the parameter
// as a dump of raw bytes.
void PrintTo(const CasoArquivo& c, std::ostream* s) {
    *s << c.nome;
}

class ArquivoDeSenha : public Programa, public ::testing::WithParamInterface<CasoArquivo> {};

// Four things have to hold together: exit 0, silence on the error output, the source file gone,
// and a key derived from exactly the expected bytes. A line end or byte order mark left in the
// password would give another key and fail in conferir_chave().
TEST_P(ArquivoDeSenha, GuardaAPrimeiraLinhaEApagaOArquivo) {
    const fs::path origem = escrever_arquivo("senha.txt", GetParam().conteudo);
    const Resultado r = rodar({"--definir-senha-fixa-arquivo", origem.string()});
    EXPECT_EQ(r.codigo, 0) << r.erros;
    EXPECT_EQ(r.erros, "");
    EXPECT_FALSE(fs::exists(origem));
    conferir_chave(arquivo_senha, GetParam().senha);
}

// The first line ends at LF, at CR LF or at a lone CR, and a leading UTF-8 byte order mark (EF BB
// BF) is not part of the password. The accented case has 7 characters but 9 bytes, so it passes
// the minimum of 8 only because bytes are counted.
INSTANTIATE_TEST_SUITE_P(
    Casos, ArquivoDeSenha,
    ::testing::Values(CasoArquivo{"SemFimDeLinha", "Senha1234", "Senha1234"},
                      CasoArquivo{"ComLf", "Senha1234\nsegunda linha\n", "Senha1234"},
                      CasoArquivo{"ComCrLf", "Senha1234\r\nsegunda linha\r\n", "Senha1234"},
                      CasoArquivo{"SoCr", "Senha1234\rsegunda", "Senha1234"},
                      CasoArquivo{"MarcaDeOrdem", "\xEF\xBB\xBFSenha1234\r\n", "Senha1234"},
                      CasoArquivo{"Acentuada",
                                  "\xEF\xBB\xBF"
                                  "Ma\xC3\xA7\xC3\xA3 42\n",
                                  "Ma\xC3\xA7\xC3\xA3 42"},
                      // Spaces are part of the password; only the line ends are cut.
                      CasoArquivo{"EspacosNasPontas", " senha 1 \n", " senha 1 "}),
    [](const ::testing::TestParamInfo<CasoArquivo>& caso) { return std::string(caso.param.nome); });

TEST_F(Programa, SenhaFracaSai3ComAvisoEApagaOArquivo) {
    // The third case has an empty first line: the good password on the second line must not be
    // taken instead. The last two leave nothing at all, an empty file and one with only the byte
    // order mark, and count as weak rather than unreadable.
    for (const std::string conteudo :
         {"curta1\n", "semdigitos\n", "\r\nSenha1234\n", "", "\xEF\xBB\xBF"}) {
        SCOPED_TRACE(conteudo);
        const fs::path origem = escrever_arquivo("senha.txt", conteudo);
        const Resultado r = rodar({"--definir-senha-fixa-arquivo", origem.string()});
        EXPECT_EQ(r.codigo, 3);
        EXPECT_EQ(r.erros, SENHA_FRACA);
        EXPECT_FALSE(fs::exists(origem));
        EXPECT_FALSE(fs::exists(arquivo_senha));
    }
}

TEST_F(Programa, SenhaFracaNaoApagaASenhaAnterior) {
    ASSERT_EQ(
        rodar({"--definir-senha-fixa-arquivo", escrever_arquivo("a.txt", "Primeira1\n").string()})
            .codigo,
        0);
    const Resultado r =
        rodar({"--definir-senha-fixa-arquivo", escrever_arquivo("b.txt", "fraca\n").string()});
    EXPECT_EQ(r.codigo, 3);
    // Deriving from the first password shows that the old file still works, not merely that some
    // file is there.
    conferir_chave(arquivo_senha, "Primeira1");
}

TEST_F(Programa, ArquivoIlegivelOuGravacaoImpossivelSai4SemMensagem) {
    // Exit code 4 covers both ends of the job, reading the source and storing the key. It comes
    // without text, unlike code 3, so a caller has only the number to go by.
    Resultado r =
        rodar({"--definir-senha-fixa-arquivo", (pasta.caminho() / "nao-existe").string()});
    EXPECT_EQ(r.codigo, 4);
    EXPECT_EQ(r.erros, "");

    // A folder cannot be read as a file.
    fs::create_directories(pasta.caminho() / "uma-pasta");
    r = rodar({"--definir-senha-fixa-arquivo", (pasta.caminho() / "uma-pasta").string()});
    EXPECT_EQ(r.codigo, 4);
    EXPECT_EQ(r.erros, "");

    // A regular file where the data folder should be: the key cannot be stored.
    fs::create_directories(pasta.caminho() / "dados");
    // Only the parent folder was created above, so this name is free to become a regular file, and
    // the program can neither create nor enter its data folder.
    escrever_arquivo("dados/KivDazovo", "");
    const fs::path origem = escrever_arquivo("senha.txt", "Senha1234\n");
    r = rodar({"--definir-senha-fixa-arquivo", origem.string()});
    EXPECT_EQ(r.codigo, 4);
    EXPECT_EQ(r.erros, "");
    // The password file goes even when nothing was stored: a failure must not leave the clear text
    // behind.
    EXPECT_FALSE(fs::exists(origem));
}

// Killed during the derivation (about a second of Argon2id), the program has already
// wiped and deleted the password file: a second name of the same file, made beforehand,
// shows that what stayed on disk is zeros.
TEST_F(Programa, MortoDuranteADerivacaoNaoDeixaASenhaEmClaro) {
    const std::string conteudo = "Senha1234\nsegunda linha\n";
    const fs::path origem = escrever_arquivo("senha.txt", conteudo);
    const fs::path outro_nome = pasta.caminho() / "mesmo-arquivo.txt";
    // Both names lead to the same inode. Removing senha.txt drops one name only, so the bytes stay
    // readable through the other, and it shows whether they were overwritten before the deletion.
    fs::create_hard_link(origem, outro_nome);

    // The watch is in place before the child starts, otherwise a quick deletion could be missed
    // and the loop would wait out its 30 seconds. IN_NONBLOCK keeps read() from hanging if nothing
    // is queued.
    base::Descritor avisos(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(avisos.valido());
    ASSERT_GE(::inotify_add_watch(avisos.get(), pasta.caminho().c_str(), IN_DELETE), 0);
    std::unique_ptr<Processo> processo = iniciar({"--definir-senha-fixa-arquivo", origem.string()});

    // Waits for the deletion of senha.txt itself, then kills at once.
    bool apagado = false;
    const auto prazo = std::chrono::steady_clock::now() + 30s;
    while (!apagado && std::chrono::steady_clock::now() < prazo) {
        pollfd espera{avisos.get(), POLLIN, 0};
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            prazo - std::chrono::steady_clock::now());
        // The deadline can pass between the loop test and this line. The remainder would then be
        // negative, which poll() takes as no time limit at all, so it is clamped to 0.
        if (::poll(&espera, 1, static_cast<int>(std::max<std::int64_t>(resta.count(), 0))) <= 0) {
            continue;
        }
        // The buffer is read through inotify_event pointers, so it needs the alignment of that
        // type. One read can return several events in a row.
        alignas(inotify_event) char eventos[4096];
        const ssize_t n = ::read(avisos.get(), eventos, sizeof eventos);
        for (ssize_t i = 0; i < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(eventos + i);
            // The kernel pads the name with NULs up to len, and building a string from the pointer
            // stops at the first one. The name is compared because other files in the home may be
            // deleted too.
            if (e->len > 0 && std::string(e->name) == "senha.txt") {
                apagado = true;
            }
            // Each record is the fixed header plus its padded name, so the step differs from event
            // to event. A failed read gives n = -1 and the loop body is never entered.
            i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ASSERT_TRUE(apagado) << "o arquivo de senha não foi apagado";
    processo->sinalizar(SIGKILL);
    const std::optional<int> estado = processo->esperar(30s);
    ASSERT_TRUE(estado.has_value());
    // If the program ended by itself before the signal, the run says nothing about a kill halfway,
    // so that counts as a failure instead of a pass.
    EXPECT_TRUE(WIFSIGNALED(*estado)) << "a derivação já tinha terminado: o teste não mostra nada";

    EXPECT_FALSE(fs::exists(origem));
    // All 24 bytes must be zero, 10 for the first line and 14 for the second: the wipe covers the
    // whole file, keeps its length and does not stop at the password.
    EXPECT_EQ(ler_texto(outro_nome), std::string(conteudo.size(), '\0'));
    EXPECT_FALSE(fs::exists(arquivo_senha));
}

TEST_F(Programa, RemoverSenhaFixaSai0ComOuSemSenha) {
    // Nothing has been stored yet: removing a password that does not exist is a success, so the
    // mode can be run again without harm.
    Resultado r = rodar({"--remover-senha-fixa"});
    EXPECT_EQ(r.codigo, 0);
    EXPECT_EQ(r.erros, "");

    ASSERT_EQ(
        rodar({"--definir-senha-fixa-arquivo", escrever_arquivo("senha.txt", "Senha1234").string()})
            .codigo,
        0);
    ASSERT_TRUE(fs::exists(arquivo_senha));
    r = rodar({"--remover-senha-fixa"});
    EXPECT_EQ(r.codigo, 0);
    EXPECT_FALSE(fs::exists(arquivo_senha));

    // Something that cannot be removed stays, and the mode says so.
    fs::create_directories(arquivo_senha / "dentro");
    r = rodar({"--remover-senha-fixa"});
    EXPECT_EQ(r.codigo, 4);
    EXPECT_EQ(r.erros, "");
}

TEST_F(Programa, SemTelaSai1ComAvisoMesmoComLinhaDeComandoErrada) {
    // rodar() gives no display, so each of these ends with code 1 and the same text. The bad
    // options would give code 2 on a display, which shows that the missing screen is found before
    // the options are judged.
    for (const std::vector<std::string>& argumentos : {std::vector<std::string>{},
                                                       {"--porta", "x"},
                                                       {"--nao-existe"},
                                                       {"--servidor", "nenhum"}}) {
        SCOPED_TRACE(argumentos.empty() ? "" : argumentos[0]);
        const Resultado r = rodar(argumentos);
        EXPECT_EQ(r.codigo, 1);
        EXPECT_EQ(r.erros, SEM_TELA);
    }
}

// --help, --ajuda and --version answer on standard output and touch nothing else: no
// display, no log, no data folder.
TEST_F(Programa, AjudaEVersaoSaem0PelaSaidaPadraoSemTela) {
    const std::string uso = dadevi::texto_uso() + "\n";
    const std::string versao = "KIV Dazovo Dadevi " + std::string(base::VERSAO_DADEVI) + "\n";
    struct Caso {
        std::vector<std::string> argumentos;
        // A reference, not a copy: it points to uso or versao above, and both live until the end
        // of the test.
        const std::string& saida;
    };
    // The last two cases mix in other options. Help and version win over them wherever they stand,
    // and the removal of the password is not what answers.
    for (const Caso& caso :
         {Caso{{"--help"}, uso}, Caso{{"--ajuda"}, uso}, Caso{{"--version"}, versao},
          Caso{{"--servidor", "nenhum", "--porta", "9", "--help"}, uso},
          Caso{{"--remover-senha-fixa", "--version"}, versao}}) {
        SCOPED_TRACE(caso.argumentos.back());
        const Resultado r = rodar(caso.argumentos);
        EXPECT_EQ(r.codigo, 0);
        EXPECT_EQ(r.saida, caso.saida);
        EXPECT_EQ(r.erros, "");
        EXPECT_FALSE(fs::exists(pasta_dados));
    }
    // rfind() with position 0 matches only at the start. This ties the major version to 5, so a
    // new major number has to be changed here as well.
    EXPECT_EQ(versao.rfind("KIV Dazovo Dadevi 5.", 0), 0u);
}

// ---- On a display.

class ProgramaNaTela : public Programa {
  protected:
    void SetUp() override {
        // The X server comes first, because the window watcher connects to its display. Each test
        // gets a fresh server and bus, so no window of an earlier test can be found by mistake.
        xvfb_.emplace();
        barramento_.emplace();
        janelas_.emplace(xvfb_->display());
        ASSERT_TRUE(janelas_->conectado());
    }

    std::map<std::string, std::optional<std::string>> tela() const {
        return {{"DISPLAY", xvfb_->display()},
                {"DBUS_SESSION_BUS_ADDRESS", barramento_->endereco()}};
    }

    // Waits for the window, closes it as a window manager would, and returns the exit code.
    int fechar_e_esperar(Processo& processo, bool dialogo) {
        const Window janela = janelas_->esperar(TITULO_AGENTE, dialogo, 30s);
        EXPECT_NE(janela, 0u) << (dialogo ? "o diálogo" : "a janela") << " não apareceu";
        // The EXPECT above does not stop the function, and ASSERT cannot be used where an int is
        // returned. -1 differs from every code the tests expect, so the caller fails too.
        if (janela == 0) {
            return -1;
        }
        janelas_->pedir_fechamento(janela);
        return processo.esperar_codigo(30s);
    }

    // Members are destroyed in reverse order: the window connection goes first, then the bus, then
    // the server it was connected to. Keep this order.
    std::optional<Xvfb> xvfb_;
    std::optional<BarramentoPrivado> barramento_;
    std::optional<JanelasX> janelas_;
};

TEST_F(ProgramaNaTela, LinhaDeComandoErradaMostraErroComUsoESai2) {
    std::unique_ptr<Processo> processo = iniciar({"--qualidade", "0"}, tela());
    // The exit code comes only after the dialog is closed: true asks for a dialog, false in the
    // later tests for the main window.
    EXPECT_EQ(fechar_e_esperar(*processo, true), 2);
    EXPECT_EQ(ler_texto(arquivo_erros),
              "KIV Dazovo Dadevi: Opção inválida: --qualidade 0\n\n" + dadevi::texto_uso() + "\n");
}

TEST_F(ProgramaNaTela, PortaOcupadaMostraErroESai1) {
    // Port 0 lets the system choose a free port, read back below. The socket must stay open and
    // listening until the agent has failed, so it lives to the end of the test.
    base::Descritor ocupante = socket_como_o_agente(0);
    ASSERT_TRUE(ocupante.valido());
    ASSERT_EQ(::listen(ocupante.get(), 1), 0);
    const std::string porta = std::to_string(porta_do_socket(ocupante));

    std::unique_ptr<Processo> processo =
        iniciar({"--servidor", "nenhum", "--rede-local", "--porta", porta}, tela());
    EXPECT_EQ(fechar_e_esperar(*processo, true), 1);
    EXPECT_EQ(ler_texto(arquivo_erros),
              "KIV Dazovo Dadevi: Não foi possível iniciar o agente na porta " + porta +
                  ":\na porta já está em uso (outro agente aberto?)\n");
    // The log keeps the message on one line, with a colon and a space where the dialog text has a
    // line break. It is searched, not compared whole, because a time stamp stands before it.
    EXPECT_NE(ler_texto(pasta_dados / "dadevi.log")
                  .find("UTC  Não foi possível escutar na porta " + porta +
                        ": a porta já está em uso (outro agente aberto?)\n"),
              std::string::npos);
}

// With a display too the answer goes to standard output, with no dialog to close; an option
// that GTK takes out first does not hide it.
TEST_F(ProgramaNaTela, AjudaSaiSemDialogo) {
    for (const std::vector<std::string>& argumentos :
         {std::vector<std::string>{"--help"}, {"--display", xvfb_->display(), "--version"}}) {
        SCOPED_TRACE(argumentos.back());
        std::unique_ptr<Processo> processo = iniciar(argumentos, tela());
        // Waits for the exit without closing anything: a dialog would keep the process alive until
        // the 30 seconds ran out and fail the test.
        EXPECT_EQ(processo->esperar_codigo(30s), 0) << ler_texto(arquivo_erros);
        EXPECT_EQ(ler_texto(arquivo_erros), "");
        EXPECT_EQ(ler_texto(arquivo_saida)
                      .rfind(argumentos.back() == "--help" ? "Opções:\n" : "KIV Dazovo Dadevi ", 0),
                  0u);
    }
}

// A hard stop leaves its partial files behind, and anyone may have put a FIFO where the
// agent keeps its private files: the agent opens its window all the same, without waiting
// on the FIFOs and without using them, and removes only the stale partial files.
TEST_F(ProgramaNaTela, FilasNosArquivosPrivadosEParciaisAbandonados) {
    fs::create_directories(pasta_dados / "auditoria");
    for (const fs::path& fila : {pasta_dados / "dadevi.log", arquivo_senha}) {
        // Opening a FIFO normally blocks until the other end is opened, and nobody opens it here.
        // An agent that opened one of these in the plain way would never show its window.
        ASSERT_EQ(::mkfifo(fila.c_str(), 0600), 0) << fila;
    }
    const fs::path recebidos = pasta.caminho() / "Downloads" / "KIV Dazovo" / "Recebidos";
    fs::create_directories(recebidos);
    std::ofstream(recebidos / "relatorio.pdf.kivparcial") << "metade";
    std::ofstream(recebidos / "guardado.pdf") << "inteiro";

    std::unique_ptr<Processo> processo = iniciar({"--servidor", "ws://127.0.0.1:9"}, tela());
    EXPECT_EQ(fechar_e_esperar(*processo, false), 0) << ler_texto(arquivo_erros);
    EXPECT_FALSE(fs::exists(recebidos / "relatorio.pdf.kivparcial"));
    EXPECT_EQ(ler_texto(recebidos / "guardado.pdf"), "inteiro");
    // Still FIFOs at the end: the agent neither replaced them with regular files nor deleted them.
    EXPECT_TRUE(fs::is_fifo(pasta_dados / "dadevi.log"));
    EXPECT_TRUE(fs::is_fifo(arquivo_senha));
}

// The log line about the removal, with a log that can be written.
TEST_F(ProgramaNaTela, ParciaisAbandonadosApagadosNaPartidaFicamNoRegistro) {
    const fs::path recebidos = pasta.caminho() / "Downloads" / "KIV Dazovo" / "Recebidos";
    fs::create_directories(recebidos);
    std::ofstream(recebidos / "a.bin.kivparcial") << "a";
    std::ofstream(recebidos / "b.bin.kivparcial") << "b";
    std::unique_ptr<Processo> processo = iniciar({"--servidor", "ws://127.0.0.1:9"}, tela());
    EXPECT_EQ(fechar_e_esperar(*processo, false), 0) << ler_texto(arquivo_erros);
    // is_empty() throws when the path is missing, so this also requires that the folder itself
    // survives and only the two partial files go.
    EXPECT_TRUE(fs::is_empty(recebidos));
    EXPECT_NE(ler_texto(pasta_dados / "dadevi.log")
                  .find("UTC  Apagados 2 arquivos parciais deixados por transferências "
                        "interrompidas\n"),
              std::string::npos);
    struct stat estado {};
    ASSERT_EQ(::stat((pasta_dados / "dadevi.log").c_str(), &estado), 0);
    EXPECT_EQ(estado.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(pasta_dados.c_str(), &estado), 0);
    EXPECT_EQ(estado.st_mode & 07777, 0700u);
}

// An option only GTK knows fails the first look, so the password mode does not run; GTK
// takes its option out, and the agent starts with its window until it is closed.
TEST_F(ProgramaNaTela, OpcaoDoGtkAbreAJanelaSemRodarOModoDeSenha) {
    ASSERT_EQ(
        rodar({"--definir-senha-fixa-arquivo", escrever_arquivo("senha.txt", "Senha1234").string()})
            .codigo,
        0);
    // DISPLAY stays absent from the environment, so the window can appear only if the --display
    // argument was understood and taken out.
    std::unique_ptr<Processo> processo =
        iniciar({"--display", xvfb_->display(), "--remover-senha-fixa"},
                {{"DBUS_SESSION_BUS_ADDRESS", barramento_->endereco()}});
    EXPECT_EQ(fechar_e_esperar(*processo, false), 0) << ler_texto(arquivo_erros);
    // The key is still there and still the same, which shows that --remover-senha-fixa on the same
    // command line had no effect.
    conferir_chave(arquivo_senha, "Senha1234");
    EXPECT_NE(ler_texto(pasta_dados / "dadevi.log")
                  .find("UTC  Acesso não supervisionado LIGADO (senha fixa definida)\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kiv::testes
