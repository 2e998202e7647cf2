// The partial file and its move to a final name, in a real folder. The competing files and
// links appear through the attempt hook, exactly between choosing a name and using it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testes/comum/processo.h"
#include "transferencias/armazenamento.h"

using namespace kiv::transferencias;
namespace fs = std::filesystem;
using kiv::testes::ler_texto;
using kiv::testes::PastaTemporaria;

namespace {

// Creates the file or replaces its content. It follows symbolic links, unlike the code under test,
// so it is used on names that are free or already regular files.
void escrever(const fs::path& p, const std::string& conteudo) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << conteudo;
}

// Reads the mode of the entry itself, never that of a link's target. The mask keeps the setuid,
// setgid and sticky bits, so a leftover 04000 would show in a comparison with 0644.
unsigned modo(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Value of an extended attribute, or nullopt when it is absent.
std::optional<std::string> atributo(const fs::path& p, const char* nome) {
    // Ample for the short labels compared here. A longer value would make the read fail and look
    // the same as an absent attribute.
    char valor[256];
    const ssize_t n = ::lgetxattr(p.c_str(), nome, valor, sizeof valor);
    if (n < 0) {
        return std::nullopt;
    }
    // Attribute values carry no terminating zero; the length comes from the call.
    return std::string(valor, static_cast<std::size_t>(n));
}

// Whether the file system of `pasta` accepts user.* extended attributes.
bool aceita_atributos(const fs::path& pasta) {
    // Support depends on the file system that holds the temporary folder, so it is found out by
    // trying on a throwaway file, removed again so that the folder keeps only what the test put
    // there.
    const fs::path sonda = pasta / "sonda-atributos";
    escrever(sonda, "");
    const bool aceita = ::setxattr(sonda.c_str(), "user.kiv.sonda", "1", 1, 0) == 0;
    fs::remove(sonda);
    return aceita;
}

// Sets the umask for one scope and puts the former one back even when an ASSERT leaves the test
// early. The umask belongs to the whole process, so without this it would leak into the tests that
// follow.
class UmaskTemporaria {
  public:
    explicit UmaskTemporaria(mode_t m) : anterior_(::umask(m)) {}
    ~UmaskTemporaria() { ::umask(anterior_); }

  private:
    mode_t anterior_;
};

// Gives each test its own received-files folder and a sibling folder that nothing may write to
// through a planted link.
class Armazenamento : public testing::Test {
  protected:
    void SetUp() override {
        pasta = tmp.caminho() / "Downloads" / "KIV Dazovo" / "Recebidos";
        // The folder comes from the code under test, parents included. A failed ASSERT in SetUp
        // keeps the test body from running without it.
        ASSERT_TRUE(criar_pasta_recebidos(pasta));
        fora = tmp.caminho() / "fora";
        fs::create_directory(fora);
    }

    // A received file from start to end, as the manager stores it.
    fs::path receber(const std::string& nome, const std::string& conteudo) {
        // Uses EXPECT and an explicit return because ASSERT can't be used in a function that
        // returns a value. On failure the path is empty and the test is already marked as failed.
        auto parcial = ArquivoParcial::criar(pasta, nome);
        EXPECT_TRUE(parcial);
        if (!parcial) {
            return {};
        }
        EXPECT_TRUE(parcial->gravar(conteudo.data(), conteudo.size()));
        auto final = parcial->concluir();
        EXPECT_TRUE(final.has_value());
        return final.value_or(fs::path());
    }

    PastaTemporaria tmp;
    fs::path pasta;
    fs::path fora;  // outside the received-files folder: where a planted link points
};

}  // namespace

TEST_F(Armazenamento, CriarPastaComOsPais) {
    EXPECT_TRUE(fs::is_directory(pasta));
    EXPECT_TRUE(criar_pasta_recebidos(pasta));  // already there
    // A regular file stands where a parent folder is needed, so the folders can't be created and
    // the function must report it.
    escrever(fora / "arquivo", "x");
    EXPECT_FALSE(criar_pasta_recebidos(fora / "arquivo" / "Recebidos"));
}

TEST(CandidatoNome, OrdemEFormaDosCandidatos) {
    const fs::path p = "/r";
    // Candidate 0 is the plain name; numbering starts at 1. The partial suffix goes after the
    // extension, so the number still falls before ".jpg".
    EXPECT_EQ(candidato_nome(p, "foto.jpg", SUFIXO_PARCIAL, 0), "/r/foto.jpg.kivparcial");
    EXPECT_EQ(candidato_nome(p, "foto.jpg", SUFIXO_PARCIAL, 1), "/r/foto (1).jpg.kivparcial");
    EXPECT_EQ(candidato_nome(p, "relatorio.pdf", "", 2), "/r/relatorio (2).pdf");
    // Only the last extension is split off: "arquivo.tar.gz" gives "arquivo.tar" and ".gz", with
    // the number between them.
    EXPECT_EQ(candidato_nome(p, "arquivo.tar.gz", "", 3), "/r/arquivo.tar (3).gz");
    // A dot at the very start doesn't begin an extension, so the number goes to the end, as for a
    // name without dots.
    EXPECT_EQ(candidato_nome(p, ".bashrc", "", 1), "/r/.bashrc (1)");
    EXPECT_EQ(candidato_nome(p, "LEIAME", "", 9999), "/r/LEIAME (9999)");
    // The last dot is the second character, so it does split: the stem is "." and the extension
    // ".nota".
    EXPECT_EQ(candidato_nome(p, "..nota", "", 4), "/r/. (4).nota");
}

TEST_F(Armazenamento, NomeLivrePulaArquivoPastaELinkPendente) {
    EXPECT_EQ(nome_livre(pasta, "foto.jpg", ""), pasta / "foto.jpg");
    escrever(pasta / "foto.jpg", "a");
    fs::create_directory(pasta / "foto (1).jpg");
    // The link points to nothing, so a check that follows links would call this name free. It must
    // count as taken, which makes (3) the first free number.
    fs::create_symlink(fora / "nao-existe", pasta / "foto (2).jpg");
    EXPECT_EQ(nome_livre(pasta, "foto.jpg", ""), pasta / "foto (3).jpg");
    // The suffix is part of the name that is checked, so the taken final names don't push the
    // partial name to a higher number.
    EXPECT_EQ(nome_livre(pasta, "foto.jpg", SUFIXO_PARCIAL), pasta / "foto.jpg.kivparcial");
}

TEST_F(Armazenamento, CicloCompletoModo0644EAtributos) {
    UmaskTemporaria umask_aberta(0);  // the partial file is created 0666 here
    auto parcial = ArquivoParcial::criar(pasta, "foto.jpg");
    ASSERT_TRUE(parcial);
    EXPECT_EQ(parcial->caminho(), pasta / "foto.jpg.kivparcial");
    std::string dados(200000, '\0');
    for (std::size_t i = 0; i < dados.size(); ++i) {
        // The product wraps at 256 and, 7 being odd, each run of 256 bytes holds every byte value
        // once, zeros included. Text handling or a stop at a zero byte would show.
        dados[i] = static_cast<char>(i * 7);
    }
    // Two pieces of 65536 and 134464 bytes make up the 200000; the next call adds nothing and must
    // still succeed.
    ASSERT_TRUE(parcial->gravar(dados.data(), 65536));
    ASSERT_TRUE(parcial->gravar(dados.data() + 65536, dados.size() - 65536));
    ASSERT_TRUE(parcial->gravar(dados.data(), 0));
    // The content is complete in the file before concluir, so nothing written is still waiting in
    // a buffer of the object.
    EXPECT_EQ(ler_texto(parcial->caminho()), dados);

    const auto final = parcial->concluir();
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(*final, pasta / "foto.jpg");
    // symlink_status looks at the entry itself, so even a dangling link left under the partial
    // name would fail this.
    EXPECT_FALSE(fs::exists(fs::symlink_status(parcial->caminho())));
    EXPECT_EQ(ler_texto(*final), dados);
    EXPECT_EQ(modo(*final), 0644u);

    // Checked after the content, name and mode, so a file system without these attributes skips
    // the labels and nothing else.
    if (!aceita_atributos(pasta)) {
        GTEST_SKIP() << "o sistema de arquivos de " << pasta
                     << " não aceita atributos user.*: rótulos não verificados";
    }
    EXPECT_EQ(atributo(*final, ATRIBUTO_ORIGEM), std::string("kiv-remoto:transferencia"));
    EXPECT_EQ(atributo(*final, ATRIBUTO_REFERENCIA), std::string("KIV Dazovo"));
    // The exact lengths, 24 and 10, show that no terminating zero was stored with the values.
    EXPECT_EQ(atributo(*final, ATRIBUTO_ORIGEM)->size(), 24u);
    EXPECT_EQ(atributo(*final, ATRIBUTO_REFERENCIA)->size(), 10u);
}

TEST_F(Armazenamento, Modo0644QualquerQueSejaAUmask) {
    // This umask would reduce a file created 0666 to 0600. Reaching 0644 therefore takes an
    // explicit change of mode, not just the mode given at creation.
    UmaskTemporaria umask_fechada(077);
    const fs::path final = receber("a.sh", "#!/bin/sh\n");
    EXPECT_EQ(modo(final), 0644u);
}

TEST_F(Armazenamento, ArquivoVazio) {
    // Nothing is ever written: concluir must accept a transfer of zero bytes and still produce the
    // file.
    auto parcial = ArquivoParcial::criar(pasta, "vazio");
    ASSERT_TRUE(parcial);
    const auto final = parcial->concluir();
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(fs::file_size(*final), 0u);
}

TEST_F(Armazenamento, DoisRecebimentosSimultaneosDoMesmoNome) {
    auto primeiro = ArquivoParcial::criar(pasta, "foto.jpg");
    auto segundo = ArquivoParcial::criar(pasta, "foto.jpg");
    ASSERT_TRUE(primeiro && segundo);
    EXPECT_EQ(primeiro->caminho(), pasta / "foto.jpg.kivparcial");
    // The first partial file exists as soon as it is created, before any data, so the second gets
    // number 1.
    EXPECT_EQ(segundo->caminho(), pasta / "foto (1).jpg.kivparcial");
    ASSERT_TRUE(primeiro->gravar("um", 2));
    ASSERT_TRUE(segundo->gravar("dois", 4));
    // Final names go in the order of completion, not of the offers.
    EXPECT_EQ(segundo->concluir(), pasta / "foto.jpg");
    // "foto.jpg" has just been taken by the second transfer, so the first is numbered. The number
    // in a partial name has no bearing on the final one.
    EXPECT_EQ(primeiro->concluir(), pasta / "foto (1).jpg");
    EXPECT_EQ(ler_texto(pasta / "foto.jpg"), "dois");
    EXPECT_EQ(ler_texto(pasta / "foto (1).jpg"), "um");
    EXPECT_FALSE(fs::exists(pasta / "foto.jpg.kivparcial"));
    EXPECT_FALSE(fs::exists(pasta / "foto (1).jpg.kivparcial"));
}

TEST_F(Armazenamento, LinkJaPlantadoNoNomeParcialNaoEhSeguido) {
    escrever(fora / "vitima", "conteudo da vitima");
    fs::create_symlink(fora / "vitima", pasta / "doc.txt.kivparcial");
    // A dangling link this time: opening it with creation and without refusing links would make
    // the target appear outside the folder.
    fs::create_symlink(fora / "criado-pelo-link", pasta / "doc (1).txt.kivparcial");
    auto parcial = ArquivoParcial::criar(pasta, "doc.txt");
    ASSERT_TRUE(parcial);
    // Both links count as taken names, so the first usable candidate is number 2.
    EXPECT_EQ(parcial->caminho(), pasta / "doc (2).txt.kivparcial");
    ASSERT_TRUE(parcial->gravar("dados do outro lado", 19));
    EXPECT_EQ(ler_texto(fora / "vitima"), "conteudo da vitima");
    EXPECT_FALSE(fs::exists(fora / "criado-pelo-link"));
    // The planted link is skipped, not removed or replaced.
    EXPECT_TRUE(fs::is_symlink(pasta / "doc.txt.kivparcial"));
}

TEST_F(Armazenamento, NomeParcialTomadoEntreEscolhaEAbertura) {
    escrever(fora / "vitima", "conteudo da vitima");
    // The candidates in the order the hook received them. The hook runs after the name was found
    // free and before the file is created, so what it plants is seen by the creation alone.
    std::vector<fs::path> tentativas;
    // First attempt: a symbolic link appears; second: a regular file of someone else.
    auto gancho = [&](const fs::path& candidato) {
        tentativas.push_back(candidato);
        if (tentativas.size() == 1) {
            fs::create_symlink(fora / "vitima", candidato);
        } else if (tentativas.size() == 2) {
            escrever(candidato, "arquivo do usuario");
        }
    };
    auto parcial = ArquivoParcial::criar(pasta, "foto.jpg", gancho);
    ASSERT_TRUE(parcial);
    // Two lost races and one success. After each loss the search must move to another name rather
    // than open what is there.
    ASSERT_EQ(tentativas.size(), 3u);
    EXPECT_EQ(tentativas[0], pasta / "foto.jpg.kivparcial");
    EXPECT_EQ(tentativas[1], pasta / "foto (1).jpg.kivparcial");
    EXPECT_EQ(parcial->caminho(), pasta / "foto (2).jpg.kivparcial");
    ASSERT_TRUE(parcial->gravar("novo", 4));
    EXPECT_EQ(ler_texto(fora / "vitima"), "conteudo da vitima");
    // The other file keeps its content, so the creation neither truncated nor reused it.
    EXPECT_EQ(ler_texto(pasta / "foto (1).jpg.kivparcial"), "arquivo do usuario");
    EXPECT_EQ(ler_texto(parcial->caminho()), "novo");
}

TEST_F(Armazenamento, NomeFinalTomadoEntreEscolhaEMovimento) {
    escrever(fora / "vitima", "conteudo da vitima");
    auto parcial = ArquivoParcial::criar(pasta, "foto.jpg");
    ASSERT_TRUE(parcial);
    ASSERT_TRUE(parcial->gravar("recebido", 8));
    std::vector<fs::path> tentativas;
    // Same race as at creation, now before the move. The file comes first and the link second, so
    // both kinds meet a move that must not replace them.
    auto gancho = [&](const fs::path& candidato) {
        tentativas.push_back(candidato);
        if (tentativas.size() == 1) {
            escrever(candidato, "arquivo do usuario");
        } else if (tentativas.size() == 2) {
            fs::create_symlink(fora / "vitima", candidato);
        }
    };
    const auto final = parcial->concluir(gancho);
    ASSERT_TRUE(final.has_value());
    ASSERT_EQ(tentativas.size(), 3u);
    EXPECT_EQ(tentativas[0], pasta / "foto.jpg");
    EXPECT_EQ(tentativas[1], pasta / "foto (1).jpg");
    EXPECT_EQ(*final, pasta / "foto (2).jpg");
    EXPECT_EQ(ler_texto(*final), "recebido");
    EXPECT_EQ(ler_texto(pasta / "foto.jpg"), "arquivo do usuario");
    // A plain rename would have replaced the link with the received file; it has to be still
    // there.
    EXPECT_TRUE(fs::is_symlink(pasta / "foto (1).jpg"));
    EXPECT_EQ(ler_texto(fora / "vitima"), "conteudo da vitima");
    EXPECT_NE(modo(fora / "vitima"), 0u);
    EXPECT_FALSE(fs::exists(parcial->caminho()));
}

TEST_F(Armazenamento, DezMilNomesOcupados) {
    escrever(pasta / "a.txt", "");
    // With the plain name created above, this takes every candidate from 0 to
    // TENTATIVAS_NOME_LIVRE - 1.
    for (int i = 1; i < TENTATIVAS_NOME_LIVRE; ++i) {
        escrever(pasta / ("a (" + std::to_string(i) + ").txt"), "");
    }
    try {
        (void)nome_livre(pasta, "a.txt", "");
        // Returning any name at all is the failure here; the exception is the expected way out.
        ADD_FAILURE() << "nome_livre devia falhar";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sem nome livre");
    }
    // The partial name is tested with its suffix: still free.
    EXPECT_EQ(nome_livre(pasta, "a.txt", SUFIXO_PARCIAL), pasta / "a.txt.kivparcial");
    auto parcial = ArquivoParcial::criar(pasta, "a.txt");
    ASSERT_TRUE(parcial);
    ASSERT_TRUE(parcial->gravar("x", 1));
    // nome_livre throws when the names run out, but concluir turns that into an empty result for
    // its caller.
    EXPECT_FALSE(parcial->concluir().has_value());
    EXPECT_TRUE(fs::exists(parcial->caminho()));  // left for the caller to delete
    EXPECT_FALSE(fs::exists(pasta / "a (10000).txt"));
    EXPECT_EQ(ler_texto(pasta / "a.txt"), "");
}

TEST_F(Armazenamento, DezMilNomesParciaisTomadosNaHora) {
    int chamadas = 0;
    // Each candidate is free when chosen and taken a moment later, so the creation loses every
    // time and only the limit on attempts ends it.
    auto gancho = [&](const fs::path& candidato) {
        ++chamadas;
        escrever(candidato, "");
    };
    EXPECT_FALSE(ArquivoParcial::criar(pasta, "b.bin", gancho));
    // Counts one call per attempt, with no attempt beyond the limit. The last candidate is 9999
    // because numbering starts at 0 with the plain name.
    EXPECT_EQ(chamadas, TENTATIVAS_NOME_LIVRE);
    EXPECT_TRUE(fs::exists(pasta / "b (9999).bin.kivparcial"));
    EXPECT_FALSE(fs::exists(pasta / "b (10000).bin.kivparcial"));
}

TEST_F(Armazenamento, CriarFalhaSemPastaOuSemNome) {
    int chamadas = 0;
    auto gancho = [&](const fs::path&) { ++chamadas; };
    // A missing folder is not a taken name: one attempt, then failure.
    EXPECT_FALSE(ArquivoParcial::criar(pasta / "nao-existe", "x.txt", gancho));
    EXPECT_EQ(chamadas, 1);
    // Names that are empty, stand for a folder, contain a separator or contain a zero byte. The
    // last is built with its length, 3, since a plain literal would stop at "a".
    for (const std::string& nome :
         std::vector<std::string>{"", ".", "..", "../fora", std::string("a\0b", 3)}) {
        EXPECT_FALSE(ArquivoParcial::criar(pasta, nome)) << nome;
    }
    // None of the refusals may leave a partial file behind, here or under a shortened name.
    EXPECT_TRUE(fs::is_empty(pasta));
}

TEST_F(Armazenamento, FalhaDeGravacaoEhDefinitiva) {
    auto parcial = ArquivoParcial::criar(pasta, "grande.bin");
    ASSERT_TRUE(parcial);
    // A real write failure: the file-size limit makes write() fail with EFBIG.
    struct sigaction ignorar {
    }, anterior{};
    // By default SIGXFSZ ends the process. With it ignored, write() returns the error instead and
    // the code under test can handle it.
    ignorar.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignorar, &anterior), 0);
    struct rlimit antes {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &antes), 0);
    // Only the soft limit is lowered, so the former value can be restored without privileges.
    struct rlimit pequeno = antes;
    // 16 is well under the 100 bytes to be written: the kernel may accept the first 16, but the
    // rest has to fail.
    pequeno.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &pequeno), 0);
    const std::string dados(100, 'd');
    const bool gravou = parcial->gravar(dados.data(), dados.size());
    // Put back before the checks, because the limit applies to every file this process writes, a
    // test report included.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &antes), 0);
    ::sigaction(SIGXFSZ, &anterior, nullptr);

    EXPECT_FALSE(gravou);
    EXPECT_TRUE(parcial->falhou());
    EXPECT_FALSE(parcial->gravar("x", 1));  // the limit is gone, the failure is not
    // A file known to be incomplete must never get its final name, though the partial one stays
    // until the caller deletes it.
    EXPECT_FALSE(parcial->concluir().has_value());
    EXPECT_TRUE(fs::exists(parcial->caminho()));
    EXPECT_FALSE(fs::exists(pasta / "grande.bin"));
    apagar_arquivo_parcial(parcial->caminho());
    EXPECT_FALSE(fs::exists(parcial->caminho()));
}

TEST_F(Armazenamento, MovimentoFalhaQuandoOParcialSumiu) {
    auto parcial = ArquivoParcial::criar(pasta, "sumiu.txt");
    ASSERT_TRUE(parcial);
    // Removes the name while the object still holds the file open, so the move finds no source.
    apagar_arquivo_parcial(parcial->caminho());
    int chamadas = 0;
    EXPECT_FALSE(parcial->concluir([&](const fs::path&) { ++chamadas; }).has_value());
    EXPECT_EQ(chamadas, 1);  // a failure other than "taken" is not retried elsewhere
    EXPECT_FALSE(fs::exists(pasta / "sumiu.txt"));
}

// Deleting acts on the entry with the given name and never on what a link points to.
TEST_F(Armazenamento, ApagarParcialNaoSegueLink) {
    escrever(fora / "vitima", "v");
    fs::create_symlink(fora / "vitima", pasta / "x.kivparcial");
    apagar_arquivo_parcial(pasta / "x.kivparcial");
    EXPECT_FALSE(fs::exists(fs::symlink_status(pasta / "x.kivparcial")));
    EXPECT_EQ(ler_texto(fora / "vitima"), "v");
    apagar_arquivo_parcial(pasta / "nao-existe");  // no effect, no failure
    // An empty path must be accepted too, so callers needn't check whether there ever was a
    // partial file.
    apagar_arquivo_parcial(fs::path());
    // Even an empty folder is left alone: only names of files and links go.
    fs::create_directory(pasta / "pasta.kivparcial");
    apagar_arquivo_parcial(pasta / "pasta.kivparcial");
    EXPECT_TRUE(fs::is_directory(pasta / "pasta.kivparcial"));
}

// Calls the move directly with its third argument set to true, then repeats the failed and taken
// cases without it: both ways have to give the same answers.
TEST_F(Armazenamento, MovimentoPorLinkNaoSubstitui) {
    escrever(pasta / "origem", "novo");
    escrever(pasta / "ocupado", "antigo");
    fs::create_symlink(fora / "nao-existe", pasta / "link-pendente");
    using detalhe::Movimento;
    EXPECT_EQ(detalhe::mover_sem_substituir(pasta / "origem", pasta / "ocupado", true),
              Movimento::OCUPADO);
    EXPECT_EQ(detalhe::mover_sem_substituir(pasta / "origem", pasta / "link-pendente", true),
              Movimento::OCUPADO);
    // The dangling link was reported as taken; a move that followed it would have created its
    // target.
    EXPECT_FALSE(fs::exists(fora / "nao-existe"));
    EXPECT_EQ(ler_texto(pasta / "ocupado"), "antigo");
    EXPECT_EQ(detalhe::mover_sem_substituir(pasta / "origem", pasta / "destino", true),
              Movimento::FEITO);
    EXPECT_FALSE(fs::exists(pasta / "origem"));
    EXPECT_EQ(ler_texto(pasta / "destino"), "novo");
    // The source was moved just above. A missing source is FALHOU, not OCUPADO; concluir relies on
    // the difference to decide whether another name is worth trying.
    EXPECT_EQ(detalhe::mover_sem_substituir(pasta / "origem", pasta / "outro", true),
              Movimento::FALHOU);
    EXPECT_EQ(detalhe::mover_sem_substituir(pasta / "origem", pasta / "outro"), Movimento::FALHOU);
    EXPECT_EQ(detalhe::mover_sem_substituir(pasta / "destino", pasta / "ocupado"),
              Movimento::OCUPADO);
    // Checked again because the last call reached this name without the third argument, where a
    // plain rename would have replaced it.
    EXPECT_EQ(ler_texto(pasta / "ocupado"), "antigo");
}

TEST_F(Armazenamento, RotularArquivoExecutavel) {
    escrever(pasta / "programa", "#!/bin/sh\n");
    // Setuid plus execute permission: labelling has to clear all of it, so a received program
    // can't be run as it arrives.
    fs::permissions(pasta / "programa", fs::perms(04755));
    rotular_arquivo_recebido(pasta / "programa");
    EXPECT_EQ(modo(pasta / "programa"), 0644u);
    if (!aceita_atributos(pasta)) {
        GTEST_SKIP() << "o sistema de arquivos de " << pasta
                     << " não aceita atributos user.*: rótulos não verificados";
    }
    EXPECT_EQ(atributo(pasta / "programa", ATRIBUTO_ORIGEM),
              std::string("kiv-remoto:transferencia"));
    EXPECT_EQ(atributo(pasta / "programa", ATRIBUTO_REFERENCIA), std::string("KIV Dazovo"));
}

TEST_F(Armazenamento, RotularNaoSegueLinkNemTravaEmFifo) {
    escrever(fora / "vitima", "v");
    // Different from 0644, so a mode change that went through the link would be noticed.
    fs::permissions(fora / "vitima", fs::perms(0600));
    fs::create_symlink(fora / "vitima", pasta / "link");
    rotular_arquivo_recebido(pasta / "link");
    EXPECT_EQ(modo(fora / "vitima"), 0600u);
    EXPECT_FALSE(atributo(fora / "vitima", ATRIBUTO_ORIGEM).has_value());
    // Opening a FIFO for reading normally waits for a writer. Labelling has to return without
    // waiting and leave it unchanged, since it isn't a regular file.
    ASSERT_EQ(::mkfifo((pasta / "fifo").c_str(), 0600), 0);
    rotular_arquivo_recebido(pasta / "fifo");  // returns at once: nobody writes to it
    EXPECT_EQ(modo(pasta / "fifo"), 0600u);
    rotular_arquivo_recebido(pasta / "nao-existe");
}

TEST_F(Armazenamento, FaltaEspaco) {
    EXPECT_FALSE(falta_espaco(pasta, 0));
    // The largest size to which the reserve can still be added without overflowing 64 bits; no
    // real disk has that much room.
    EXPECT_TRUE(falta_espaco(pasta, INT64_MAX - RESERVA_ESPACO_LIVRE));
    // A query that fails never refuses.
    EXPECT_FALSE(falta_espaco(pasta / "nao-existe", INT64_MAX - RESERVA_ESPACO_LIVRE));
}

TEST_F(Armazenamento, NomeHostilOferecidoFicaDentroDaPasta) {
    // The three offers, with both kinds of separator and an absolute path, all reduce to "vitima".
    // That is why the folder ends up with the plain name and the numbers 1 and 2.
    for (const char* oferecido : {"../../fora/vitima", "..\\..\\fora\\vitima", "/fora/vitima"}) {
        SCOPED_TRACE(oferecido);
        char seguro[CAPACIDADE_NOME_SEGURO];
        // The offered name goes through nome_arquivo_seguro first because ArquivoParcial::criar
        // refuses names that contain a separator.
        ASSERT_EQ(nome_arquivo_seguro(oferecido, seguro, sizeof seguro), NOME_SEGURO_OK);
        const fs::path final = receber(seguro, "de fora");
        EXPECT_EQ(final.parent_path(), pasta);
        EXPECT_FALSE(fs::exists(fora / "vitima"));
    }
    EXPECT_TRUE(fs::exists(pasta / "vitima"));
    EXPECT_TRUE(fs::exists(pasta / "vitima (1)"));
    EXPECT_TRUE(fs::exists(pasta / "vitima (2)"));
}

// What a killed agent left behind goes; what is in use, what is not a regular file of this
// user and what has another name stays.
TEST_F(Armazenamento, ApagaSoParciaisAbandonadosDoUsuario) {
    // Two leftovers that no process holds open, one of them empty: size plays no part in the
    // choice.
    escrever(pasta / "velho.txt.kivparcial", "restos");
    escrever(pasta / "outro velho (1).kivparcial", "");
    // The open object marks this file as in use, although its name and owner are like those of the
    // leftovers.
    auto em_curso = ArquivoParcial::criar(pasta, "em curso.jpg");
    ASSERT_TRUE(em_curso);
    ASSERT_TRUE(em_curso->gravar("abc", 3));
    escrever(fora / "alvo", "intacto");
    fs::create_symlink(fora / "alvo", pasta / "link.kivparcial");
    fs::create_directory(pasta / "pasta.kivparcial");
    ASSERT_EQ(::mkfifo((pasta / "fila.kivparcial").c_str(), 0600), 0);
    escrever(pasta / "foto.jpg", "final");
    // The suffix must end the name; appearing in the middle isn't enough.
    escrever(pasta / "foto.jpg.kivparcial.txt", "outro sufixo");
    escrever(pasta / "alheio.kivparcial", "de outro usuário");
    const bool com_alheio = ::chown((pasta / "alheio.kivparcial").c_str(), 3999001, 3999001) == 0;

    EXPECT_EQ(apagar_parciais_abandonados(pasta), 2u);
    EXPECT_FALSE(fs::exists(pasta / "velho.txt.kivparcial"));
    EXPECT_FALSE(fs::exists(pasta / "outro velho (1).kivparcial"));
    EXPECT_TRUE(fs::exists(em_curso->caminho()));
    EXPECT_TRUE(fs::is_symlink(pasta / "link.kivparcial"));
    // The link has the suffix but is neither removed nor followed, so its target is untouched.
    EXPECT_EQ(ler_texto(fora / "alvo"), "intacto");
    EXPECT_TRUE(fs::is_directory(pasta / "pasta.kivparcial"));
    EXPECT_TRUE(fs::is_fifo(pasta / "fila.kivparcial"));
    EXPECT_TRUE(fs::exists(pasta / "foto.jpg"));
    EXPECT_TRUE(fs::exists(pasta / "foto.jpg.kivparcial.txt"));
    if (com_alheio) {
        EXPECT_TRUE(fs::exists(pasta / "alheio.kivparcial"));
    }

    // The transfer in use still completes, and once it has, nothing is left to remove.
    const std::optional<fs::path> final = em_curso->concluir();
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(ler_texto(*final), "abc");
    // After concluir the partial name is gone, so what still carries the suffix here is of the
    // kinds that are always left.
    EXPECT_EQ(apagar_parciais_abandonados(pasta), 0u);
    // A missing folder counts as nothing to remove, not as an error.
    EXPECT_EQ(apagar_parciais_abandonados(tmp.caminho() / "nao-existe"), 0u);
}

// A partial file being written by another process (another agent of the same user) is in
// use too: its lock lives as long as that process keeps it open, and dies with it.
TEST_F(Armazenamento, ParcialDeOutroProcessoVivoFicaEDeProcessoMortoSai) {
    // `pronto` carries one byte from the child once its file exists; `fim` keeps the child waiting
    // with the file open.
    int pronto[2];
    int fim[2];
    ASSERT_EQ(::pipe(pronto), 0);
    ASSERT_EQ(::pipe(fim), 0);
    const pid_t filho = ::fork();
    ASSERT_GE(filho, 0);
    if (filho == 0) {
        // Created after the fork, so the child alone holds it open; the parent has no descriptor
        // that could keep the lock alive.
        auto parcial = ArquivoParcial::criar(pasta, "do filho.bin");
        const char sinal = parcial ? 'p' : 'x';
        (void)!::write(pronto[1], &sinal, 1);
        char lixo;
        (void)!::read(fim[0], &lixo, 1);  // until the parent says or dies
        ::_exit(0);
    }
    ::close(pronto[1]);
    ::close(fim[0]);
    char sinal = 0;
    // Waits for the child's byte, so the scan below can't run before the file exists. The parent
    // has closed its own writing end: if the child died early, this would return 0 instead of
    // blocking.
    ASSERT_EQ(::read(pronto[0], &sinal, 1), 1);
    ASSERT_EQ(sinal, 'p');
    EXPECT_EQ(apagar_parciais_abandonados(pasta), 0u);
    EXPECT_TRUE(fs::exists(pasta / "do filho.bin.kivparcial"));

    // SIGKILL lets no destructor run, so the file stays on disk and its lock is released by the
    // kernel alone.
    ASSERT_EQ(::kill(filho, SIGKILL), 0);
    int estado = 0;
    // Waiting for the child's end guarantees that its descriptors are closed; scanning earlier
    // could still find the lock held.
    ASSERT_EQ(::waitpid(filho, &estado, 0), filho);
    ::close(pronto[0]);
    ::close(fim[1]);
    // Same file and same call as before: the death of its writer is all that turned it into a
    // leftover.
    EXPECT_EQ(apagar_parciais_abandonados(pasta), 1u);
    EXPECT_FALSE(fs::exists(pasta / "do filho.bin.kivparcial"));
}
