/*
 * Exercises private files on a real file system: reading them, replacing them atomically, creating
 * their folders, and opening the logs that share the same rules. Cases work in a temporary folder,
 * prepare a state there, call the function, and then look at content and permission bits from
 * outside. A read answers with an optional, where nullopt means refused, so an empty file and a
 * rejected one stay distinct. Several tests set the process-wide umask on purpose, to prove that
 * the final modes do not come from it. The FIFO cases run on a second thread with a time limit,
 * because a wrong open would block rather than fail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/arquivo_privado.h"
#include "base/auditoria.h"
#include "base/registro.h"
#include "testes/comum/processo.h"

namespace kiv::base {
namespace {

namespace fs = std::filesystem;
using testes::PastaTemporaria;

using Bytes = std::vector<std::uint8_t>;

// Copies by iterator range, so null bytes inside the text are kept.
Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The stream is a temporary that is flushed and closed at the end of its statement, so the content
// is on the path before chmod runs. That order lets a 0400 file be written first and closed to
// writing afterwards. The explicit chmod also makes the mode exact, whatever the umask or the mode
// of a file already there.
void escrever(const fs::path& p, const std::string& conteudo, mode_t modo) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << conteudo;
    ASSERT_EQ(chmod(p.c_str(), modo), 0);
}

// Uses lstat, so a symbolic link would be reported itself and not its target. The mask drops the
// file type and keeps the permission bits with setuid, setgid and sticky: 0100600 becomes 0600. On
// failure the expectation is recorded and the zeroed struct yields 0.
mode_t modo_de(const fs::path& p) {
    struct stat e {};
    EXPECT_EQ(lstat(p.c_str(), &e), 0) << p;
    return e.st_mode & 07777;
}

// The file-creation mask for one test, restored after.
class Umask {
  public:
    // umask returns the mask it replaces, which is the only way this class learns what to restore.
    // The mask belongs to the whole process, so other threads see the change too.
    explicit Umask(mode_t m) : anterior_(umask(m)) {}
    ~Umask() { umask(anterior_); }

  private:
    mode_t anterior_;
};

// Picks the first of a hundred high ids that has no account, or 3999000 if all are taken. chown
// takes the bare number, so no account needs to exist.
uid_t uid_alheio() {
    for (uid_t u = 3999000; u < 3999100; ++u) {
        if (getpwuid(u) == nullptr) {
            return u;
        }
    }
    return 3999000;
}

struct CasoLeitura {
    // Becomes part of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* nome;
    // Prepares the path; may skip.
    std::function<void(const fs::path& pasta, const fs::path& alvo)> preparar;
    // nullopt means the read must be refused; an empty vector means it must succeed with zero
    // bytes.
    std::optional<Bytes> esperado;
};

// GoogleTest finds this by argument-dependent lookup and shows the name instead of the raw bytes
// of the struct.
void PrintTo(const CasoLeitura& c, std::ostream* s) {
    *s << c.nome;
}

class LerArquivoPrivado : public ::testing::TestWithParam<CasoLeitura> {};

TEST_P(LerArquivoPrivado, SoDevolveArquivoDoUsuarioSemPermissoesAlheias) {
    PastaTemporaria pasta;
    const fs::path alvo = pasta.caminho() / "segredo.dat";
    GetParam().preparar(pasta.caminho(), alvo);
    // A skip inside the prepare function returns only from that function, so the test has to ask
    // and leave by itself. Without this the read would still be checked after a skip.
    if (::testing::Test::IsSkipped()) {
        return;
    }
    EXPECT_EQ(ler_arquivo_privado(alvo), GetParam().esperado);
}

// The explicit length of 15 covers all the bytes: 5 letters, the null, 8 characters and the line
// feed. Built from the bare literal, the string would end at the null with 5 bytes and the cases
// would no longer show that reads are binary.
const std::string SEGREDO = std::string("chave\0com nulo\n", 15);

// The refused modes each add a single bit for group or others (0040, 0004, 0010, 0001) to 0600, so
// one stray bit is enough, even an execute bit. 0700 and 0400 pass because the owner bits do not
// matter. The size limit is inclusive: 65536 bytes come back whole, while 65537 are refused rather
// than cut short.
INSTANTIATE_TEST_SUITE_P(
    Casos, LerArquivoPrivado,
    ::testing::Values(
        CasoLeitura{"Modo0600", [](auto&, auto& a) { escrever(a, SEGREDO, 0600); }, bytes(SEGREDO)},
        CasoLeitura{"Modo0400", [](auto&, auto& a) { escrever(a, SEGREDO, 0400); }, bytes(SEGREDO)},
        CasoLeitura{"Modo0700", [](auto&, auto& a) { escrever(a, SEGREDO, 0700); }, bytes(SEGREDO)},
        CasoLeitura{"Modo0640", [](auto&, auto& a) { escrever(a, SEGREDO, 0640); }, std::nullopt},
        CasoLeitura{"Modo0604", [](auto&, auto& a) { escrever(a, SEGREDO, 0604); }, std::nullopt},
        CasoLeitura{"Modo0610", [](auto&, auto& a) { escrever(a, SEGREDO, 0610); }, std::nullopt},
        CasoLeitura{"Modo0601", [](auto&, auto& a) { escrever(a, SEGREDO, 0601); }, std::nullopt},
        CasoLeitura{"Vazio", [](auto&, auto& a) { escrever(a, "", 0600); }, Bytes{}},
        CasoLeitura{"Ausente", [](auto&, auto&) {}, std::nullopt},
        CasoLeitura{"NoLimite", [](auto&, auto& a) { escrever(a, std::string(65536, 'k'), 0600); },
                    Bytes(65536, 'k')},
        CasoLeitura{"UmByteAlem",
                    [](auto&, auto& a) { escrever(a, std::string(65537, 'k'), 0600); },
                    std::nullopt},
        CasoLeitura{"LinkSimbolico",
                    [](const fs::path& p, const fs::path& a) {
                        // The target would be accepted if read by its own path, so the refusal can
                        // only come from the link.
                        escrever(p / "verdadeiro.dat", SEGREDO, 0600);
                        fs::create_symlink(p / "verdadeiro.dat", a);
                    },
                    std::nullopt},
        // Passes the owner and mode checks; the read itself must fail.
        CasoLeitura{"Pasta",
                    [](auto&, const fs::path& a) {
                        fs::create_directory(a);
                        // Without this a usual umask of 022 would leave the folder at 0755, and it
                        // would be refused for its mode before the read is reached.
                        ASSERT_EQ(chmod(a.c_str(), 0700), 0);
                    },
                    std::nullopt},
        CasoLeitura{"DeOutroDono",
                    [](auto&, const fs::path& a) {
                        // The mode is right, so the owner is the only thing left to refuse.
                        // Changing the owner normally takes root, and root could open the file
                        // anyway, so the refusal has to come from an explicit owner check.
                        escrever(a, SEGREDO, 0600);
                        if (chown(a.c_str(), uid_alheio(), getgid()) != 0) {
                            GTEST_SKIP() << "sem permissão para mudar o dono (rode como root)";
                        }
                    },
                    std::nullopt}),
    [](const ::testing::TestParamInfo<CasoLeitura>& caso) { return std::string(caso.param.nome); });

TEST(GravarArquivoAtomico, CriaPastasEGravaComModo0600QualquerQueSejaAUmask) {
    // A mode passed at creation is filtered by the mask: 0600 under 0377 leaves 0400, and under
    // 0777 leaves 0. Getting 0600 for all five masks therefore needs the mode to be set after
    // creation.
    for (mode_t m : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0377}, mode_t{0777}}) {
        // Declared before the folder, so the mask also covers the folder's creation and, as
        // destruction runs backwards, its removal.
        Umask u(m);
        PastaTemporaria pasta;
        // Neither "a" nor "b" exists yet; the write has to create both.
        const fs::path alvo = pasta.caminho() / "a" / "b" / "segredo.dat";
        const Bytes dados = bytes(SEGREDO);
        ASSERT_TRUE(gravar_arquivo_atomico(alvo, dados.data(), dados.size())) << std::oct << m;
        EXPECT_EQ(modo_de(alvo), 0600u) << std::oct << m;
        EXPECT_FALSE(fs::exists(alvo.string() + ".tmp"));
        EXPECT_EQ(testes::ler_texto(alvo), SEGREDO);
    }
}

TEST(GravarArquivoAtomico, SubstituiTmpVelhoEConteudoAnterior) {
    Umask u(022);
    PastaTemporaria pasta;
    const fs::path alvo = pasta.caminho() / "segredo.dat";
    // Old content and old temporary file are both far longer than the four new bytes, so a missing
    // truncation would show as a tail of 'v' or 't'.
    escrever(alvo, std::string(5000, 'v'), 0600);
    // Left behind by a crash, longer than the new content and readable by all.
    escrever(pasta.caminho() / "segredo.dat.tmp", std::string(9000, 't'), 0644);
    const Bytes dados = bytes("novo");
    ASSERT_TRUE(gravar_arquivo_atomico(alvo, dados.data(), dados.size()));
    EXPECT_EQ(testes::ler_texto(alvo), "novo");
    // The temporary file began at 0644, and a rename carries the mode along, so 0600 here proves
    // that the old mode was not inherited.
    EXPECT_EQ(modo_de(alvo), 0600u);
    EXPECT_FALSE(fs::exists(pasta.caminho() / "segredo.dat.tmp"));
    EXPECT_EQ(ler_arquivo_privado(alvo), dados);
}

TEST(GravarArquivoAtomico, ZeroBytesDaArquivoVazio) {
    PastaTemporaria pasta;
    const fs::path alvo = pasta.caminho() / "vazio.dat";
    escrever(alvo, "antigo", 0600);
    // Gives a valid pointer to pass with size 0; the byte itself must not reach the file.
    const std::uint8_t nada = 0;
    ASSERT_TRUE(gravar_arquivo_atomico(alvo, &nada, 0));
    // Comparing with an empty vector, not nullopt, checks that the file exists, is private and
    // lost its former content.
    EXPECT_EQ(ler_arquivo_privado(alvo), Bytes{});
}

TEST(GravarArquivoAtomico, FalhaSemDeixarTmpNemTocarNoAlvo) {
    PastaTemporaria pasta;
    const Bytes dados = bytes("x");

    // The rename cannot replace a non-empty folder: the temporary file is removed.
    const fs::path pasta_alvo = pasta.caminho() / "e-pasta";
    fs::create_directories(pasta_alvo / "dentro");
    EXPECT_FALSE(gravar_arquivo_atomico(pasta_alvo, dados.data(), dados.size()));
    EXPECT_FALSE(fs::exists(pasta.caminho() / "e-pasta.tmp"));
    EXPECT_TRUE(fs::is_directory(pasta_alvo / "dentro"));

    // A symbolic link planted at the temporary path is not followed.
    const fs::path fora = pasta.caminho() / "fora.txt";
    escrever(fora, "intacto", 0644);
    const fs::path alvo = pasta.caminho() / "segredo.dat";
    // Unlike the stale regular file of the earlier test, which gets replaced, a link here makes
    // the whole write fail. Content, mode and the absent destination are checked to show that
    // nothing went through the link.
    fs::create_symlink(fora, alvo.string() + ".tmp");
    EXPECT_FALSE(gravar_arquivo_atomico(alvo, dados.data(), dados.size()));
    EXPECT_EQ(testes::ler_texto(fora), "intacto");
    EXPECT_EQ(modo_de(fora), 0644u);
    EXPECT_FALSE(fs::exists(alvo));

    // A regular file where the parent folder should be.
    const fs::path bloqueio = pasta.caminho() / "bloqueio";
    escrever(bloqueio, "b", 0600);
    EXPECT_FALSE(gravar_arquivo_atomico(bloqueio / "segredo.dat", dados.data(), dados.size()));
    EXPECT_EQ(testes::ler_texto(bloqueio), "b");
}

TEST(GravarArquivoAtomico, LeitorVeSempreOConteudoInteiro) {
    PastaTemporaria pasta;
    const fs::path alvo = pasta.caminho() / "segredo.dat";
    // 60000 bytes stay under the 65536 the reader accepts, so a refused read cannot be blamed on
    // size.
    const Bytes a(60000, 'a');
    const Bytes b(60000, 'b');
    ASSERT_TRUE(gravar_arquivo_atomico(alvo, a.data(), a.size()));

    std::atomic<bool> fim{false};
    std::atomic<int> misturas{0};
    std::atomic<int> leituras{0};
    std::thread leitor([&] {
        while (!fim.load()) {
            auto lido = ler_arquivo_privado(alvo);
            // A refused read counts as a mixture too, so even a brief moment without a file at the
            // path would be caught, not only half-written content.
            if (!lido || (*lido != a && *lido != b)) {
                ++misturas;
            }
            ++leituras;
        }
    });
    for (int i = 0; i < 200; ++i) {
        // The file starts as 'a', so the even rounds, beginning with 0, write 'b'. Each write thus
        // changes the whole content, and no round is a replacement by equal bytes.
        const Bytes& d = (i % 2 == 0) ? b : a;
        ASSERT_TRUE(gravar_arquivo_atomico(alvo, d.data(), d.size()));
    }
    // Must come before the join, since the reader loops until it sees this flag.
    fim = true;
    leitor.join();
    EXPECT_EQ(misturas.load(), 0) << "de " << leituras.load() << " leituras";
}

// Runs `operacao` on a thread and waits for it at most two seconds. When it is still
// blocked then, the FIFO is opened from here for both directions, which releases any open
// waiting on it, so the test fails instead of hanging.
bool termina_sem_bloquear(const std::function<void()>& operacao, const fs::path& fila) {
    std::promise<void> feito;
    std::future<void> fim = feito.get_future();
    std::thread fio([&] {
        operacao();
        feito.set_value();
    });
    const bool terminou = fim.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!terminou) {
        // On Linux, opening a FIFO for reading and writing does not wait for a peer, and it counts
        // as both ends.
        const int liberar = ::open(fila.c_str(), O_RDWR | O_NONBLOCK);
        // The descriptor stays open until the operation has ended, so another open of the FIFO by
        // the same operation finds a peer as well.
        fim.wait();
        if (liberar >= 0) {
            ::close(liberar);
        }
    }
    // Needed on both paths: destroying a thread that is still joinable terminates the program, and
    // the thread uses locals of this function by reference.
    fio.join();
    return terminou;
}

// A FIFO (or any file that is not regular) put at the path of a private file must neither
// block the agent nor be used.
TEST(ArquivoPrivadoNaoRegular, FilaNoCaminhoNaoBloqueiaNemEhUsada) {
    struct Caso {
        const char* nome;
        std::string arquivo;  // relative to the folder; a FIFO is made there
        std::function<void(const fs::path& pasta)> operacao;
    };
    const Bytes dados = bytes("segredo");
    std::vector<Caso> casos = {
        {"leitura privada", "segredo.dat",
         [](const fs::path& p) {
             EXPECT_EQ(ler_arquivo_privado(p / "segredo.dat"), std::nullopt);
         }},
        {"temporário da gravação atômica", "identidade.dat.tmp",
         [&](const fs::path& p) {
             // Captures the data by reference, which holds because it is declared before the list
             // of cases and outlives it.
             EXPECT_FALSE(gravar_arquivo_atomico(p / "identidade.dat", dados.data(), dados.size()));
             EXPECT_FALSE(fs::exists(p / "identidade.dat"));
         }},
        {"registro de diagnóstico", "dadevi.log",
         [](const fs::path& p) {
             // The log object must still be usable when its file could not be opened: writing a
             // note to it has to return without blocking.
             RegistroDadevi registro(p / "dadevi.log");
             EXPECT_FALSE(registro.aberto());
             registro.anotar("perdida");
         }},
        {"registro aberto diretamente", "outro.log",
         [](const fs::path& p) { EXPECT_FALSE(abrir_registro_privado(p / "outro.log").valido()); }},
    };
    // The audit file of today (and of tomorrow, should the test cross midnight).
    for (int dias : {0, 1}) {
        // Only the FIFO at the current date stands in the way of the audit. In the other case the
        // record goes to an ordinary file beside it.
        const std::time_t t = std::time(nullptr) + dias * 86400;
        std::tm tm{};
        ASSERT_NE(localtime_r(&t, &tm), nullptr);
        char nome[32];
        std::strftime(nome, sizeof nome, "auditoria/%Y-%m-%d.log", &tm);
        casos.push_back(
            {dias == 0 ? "auditoria de hoje" : "auditoria de amanhã", nome, [](const fs::path& p) {
                 // Nothing is returned to check here, so the case rests on finishing in time and
                 // on the FIFO still being there.
                 Auditoria(p / "auditoria")
                     .registrar_evento({"PC", "192.0.2.7"}, "sessao iniciada");
             }});
    }
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        PastaTemporaria pasta;
        const fs::path fila = pasta.caminho() / caso.arquivo;
        fs::create_directories(fila.parent_path());
        ASSERT_EQ(::mkfifo(fila.c_str(), 0600), 0);
        EXPECT_TRUE(termina_sem_bloquear([&] { caso.operacao(pasta.caminho()); }, fila));
        // The path must still hold the FIFO, so it was neither deleted nor replaced by a regular
        // file.
        EXPECT_TRUE(fs::is_fifo(fila));
    }
}

TEST(ArquivoPrivadoNaoRegular, AuditoriaPrivada) {
    // Under 022 default creation would give 0755 folders and 0644 files, so the private modes
    // below cannot be an accident of the mask.
    Umask u(022);
    PastaTemporaria pasta;
    const fs::path auditoria = pasta.caminho() / "KivDazovo" / "auditoria";
    Auditoria(auditoria).registrar_evento({"PC", "192.0.2.7"}, "sessao iniciada");
    ASSERT_TRUE(fs::is_directory(auditoria));
    EXPECT_EQ(modo_de(auditoria), 0700u);
    EXPECT_EQ(modo_de(auditoria.parent_path()), 0700u);
    int arquivos = 0;
    for (const auto& e : fs::directory_iterator(auditoria)) {
        EXPECT_EQ(modo_de(e.path()), 0600u) << e.path();
        ++arquivos;
    }
    // Guards against an empty folder, in which the loop would check nothing and pass.
    EXPECT_EQ(arquivos, 1);
}

TEST(CriarPastaPrivada, CriaAsQueFaltamCom0700QualquerQueSejaAUmask) {
    // Under 0277 a folder asked for as 0700 comes out as 0500. Its owner, unless root, could not
    // create "b" inside "a", so each level needs its mode corrected before the next is made.
    for (mode_t m : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        Umask u(m);
        PastaTemporaria pasta;
        // Set to something other than 0700, so that a change to a folder that already existed
        // would be noticed.
        ASSERT_EQ(chmod(pasta.caminho().c_str(), 0755), 0);
        const fs::path alvo = pasta.caminho() / "a" / "b";
        ASSERT_TRUE(criar_pasta_privada(alvo)) << std::oct << m;
        EXPECT_EQ(modo_de(alvo), 0700u) << std::oct << m;
        EXPECT_EQ(modo_de(alvo.parent_path()), 0700u) << std::oct << m;
        EXPECT_EQ(modo_de(pasta.caminho()), 0755u) << "o que já existia fica como estava";
        // A second call finds the folder in place and must count that as success.
        EXPECT_TRUE(criar_pasta_privada(alvo));
    }
    PastaTemporaria pasta;
    escrever(pasta.caminho() / "arquivo", "", 0600);
    // A regular file is no substitute for the folder, either at the path itself or as one of its
    // parents.
    EXPECT_FALSE(criar_pasta_privada(pasta.caminho() / "arquivo"));
    EXPECT_FALSE(criar_pasta_privada(pasta.caminho() / "arquivo" / "dentro"));
}

}  // namespace
}  // namespace kiv::base
