/*
 * Checks where the program puts its data, audit and received files, given the environment, the
 * user's folder settings and the password database. The fixture replaces HOME and clears the XDG
 * variables, and each test then overrides just what it studies. Results are mostly compared as
 * text, since comparing path objects would hide a doubled slash. The last group needs a user
 * without an account, so it changes identity in a child process and gets the answers back through
 * a pipe.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "base/pastas.h"
#include "testes/comum/processo.h"

namespace kiv::base {
namespace {

namespace fs = std::filesystem;
using testes::PastaTemporaria;
using testes::VariavelAmbiente;

// A private home and no XDG variables, whatever the machine has.
class Pastas : public ::testing::Test {
  protected:
    // Must stay the first member: the home text and the HOME variable are initialised from it, in
    // order of declaration. Destruction runs backwards, so the environment is restored before the
    // folder goes.
    PastaTemporaria pasta_;
    const std::string home_ = pasta_.caminho().string();
    VariavelAmbiente home_var_{"HOME", home_};
    VariavelAmbiente dados_{"XDG_DATA_HOME", std::nullopt};
    VariavelAmbiente config_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(Pastas, HomeUsadoComoEsta) {
    // Overrides the fixture's HOME until the end of the test. The trailing slash is kept in the
    // personal folder, but must not turn into two when further parts are appended.
    VariavelAmbiente h("HOME", "/casa/da/pessoa/");
    EXPECT_EQ(pasta_pessoal().string(), "/casa/da/pessoa/");
    EXPECT_EQ(pasta_dados().string(), "/casa/da/pessoa/.local/share/KivDazovo");
    EXPECT_EQ(pasta_auditoria().string(), "/casa/da/pessoa/.local/share/KivDazovo/auditoria");
    EXPECT_EQ(pasta_recebidos().string(), "/casa/da/pessoa/Downloads/KIV Dazovo/Recebidos");
}

TEST_F(Pastas, SemHomeUsaOBancoDeUsuarios) {
    const passwd* p = getpwuid(getuid());
    if (p == nullptr || p->pw_dir == nullptr || p->pw_dir[0] == '\0') {
        GTEST_SKIP() << "o usuário do teste não tem pasta no banco de usuários";
    }
    // Copied at once, because getpwuid returns static storage that the calls below may overwrite
    // with their own lookup.
    const std::string esperado = p->pw_dir;
    // An empty HOME has to behave like a missing one; used as it is, it would give paths that
    // start at the root.
    for (const std::optional<std::string>& valor :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        VariavelAmbiente h("HOME", valor);
        EXPECT_EQ(pasta_pessoal().string(), esperado);
        EXPECT_EQ(pasta_dados().string(), esperado + "/.local/share/KivDazovo");
    }
}

struct CasoXdg {
    std::optional<std::string> valor;
    // May be empty only in rows that have a value, because the expected path is then built by
    // dereferencing it.
    std::string relativo_ao_home;  // empty: the value itself
};

TEST_F(Pastas, XdgSoAceitaCaminhoAbsoluto) {
    // Only an absolute value counts. A leading "~" is not expanded and so is just another relative
    // path, and all of these fall back to the folder under home. "/outro/lugar" gives
    // "/outro/lugar/KivDazovo".
    const CasoXdg casos[] = {
        {std::nullopt, "/.local/share/KivDazovo"},     {"", "/.local/share/KivDazovo"},
        {"relativo/dados", "/.local/share/KivDazovo"}, {"./dados", "/.local/share/KivDazovo"},
        {"~/dados", "/.local/share/KivDazovo"},        {"/outro/lugar", ""},
    };
    for (const CasoXdg& c : casos) {
        VariavelAmbiente v("XDG_DATA_HOME", c.valor);
        const std::string esperado =
            c.relativo_ao_home.empty() ? *c.valor + "/KivDazovo" : home_ + c.relativo_ao_home;
        EXPECT_EQ(pasta_dados().string(), esperado) << c.valor.value_or("(sem valor)");
    }
    // The same rule seen through the general function, with another variable and fallback.
    VariavelAmbiente v("XDG_CONFIG_HOME", "rel");
    EXPECT_EQ(pasta_xdg("XDG_CONFIG_HOME", ".config").string(), home_ + "/.config");
}

struct CasoUserDirs {
    const char* nome;
    // No file and an empty file are separate cases, though both lead to the default folder.
    std::optional<std::string> conteudo;  // nullopt: no file
    std::string esperado;                 // "~" stands for the home folder
};

void PrintTo(const CasoUserDirs& c, std::ostream* s) {
    *s << c.nome;
}

// Adds parameters to the same fixture, so these cases also start from the private home.
class UserDirs : public Pastas, public ::testing::WithParamInterface<CasoUserDirs> {};

TEST_P(UserDirs, DaPastaDeRecebidos) {
    // The file lives in XDG_CONFIG_HOME when that is absolute.
    const fs::path config = pasta_.caminho() / "cfg";
    VariavelAmbiente c("XDG_CONFIG_HOME", config.string());
    fs::create_directories(config);
    if (GetParam().conteudo) {
        std::ofstream(config / "user-dirs.dirs", std::ios::binary) << *GetParam().conteudo;
    }
    std::string esperado = GetParam().esperado;
    // Expected values cannot name the temporary home in advance, so "~" is replaced here:
    // "~/Baixados" becomes the home path followed by "/Baixados". The text must not be empty, as
    // its first character is read.
    if (esperado.front() == '~') {
        esperado = home_ + esperado.substr(1);
    }
    EXPECT_EQ(pasta_recebidos().string(), esperado);
}

const std::string PADRAO = "~/Downloads/KIV Dazovo/Recebidos";

// A usable line starts in the first column, ends in its closing quote, and holds an absolute path
// or one under $HOME. Others, such as a line with a carriage return after the quote, are passed
// over, and the first usable line wins. Slashes right after $HOME collapse into one, a last line
// without a line feed still counts, and a backslash stays in the path as an ordinary character.
INSTANTIATE_TEST_SUITE_P(
    Casos, UserDirs,
    ::testing::Values(
        CasoUserDirs{"SemArquivo", std::nullopt, PADRAO},
        CasoUserDirs{"HomeLocalizado",
                     "# comentário\nXDG_DESKTOP_DIR=\"$HOME/Mesa\"\n"
                     "XDG_DOWNLOAD_DIR=\"$HOME/Transferências\"\n",
                     "~/Transferências/KIV Dazovo/Recebidos"},
        CasoUserDirs{"Absoluto", "XDG_DOWNLOAD_DIR=\"/mnt/baixados\"\n",
                     "/mnt/baixados/KIV Dazovo/Recebidos"},
        CasoUserDirs{"SoComentada", "# XDG_DOWNLOAD_DIR=\"$HOME/Outro\"\n", PADRAO},
        CasoUserDirs{"SoIndentada", "  XDG_DOWNLOAD_DIR=\"$HOME/Outro\"\n", PADRAO},
        CasoUserDirs{"SemLinhaDeDownload", "XDG_MUSIC_DIR=\"$HOME/Musica\"\n", PADRAO},
        CasoUserDirs{"Vazio", "", PADRAO},
        CasoUserDirs{"ValorVazio", "XDG_DOWNLOAD_DIR=\"\"\n", PADRAO},
        CasoUserDirs{"SemAspasFinais", "XDG_DOWNLOAD_DIR=\"/sem/fim\n", PADRAO},
        CasoUserDirs{"FinalCrlf", "XDG_DOWNLOAD_DIR=\"/dos\"\r\n", PADRAO},
        CasoUserDirs{"RelativoPulaParaAProxima",
                     "XDG_DOWNLOAD_DIR=\"relativo\"\nXDG_DOWNLOAD_DIR=\"/segunda\"\n",
                     "/segunda/KIV Dazovo/Recebidos"},
        CasoUserDirs{"PrimeiraUtilVence",
                     "XDG_DOWNLOAD_DIR=\"/primeira\"\nXDG_DOWNLOAD_DIR=\"/segunda\"\n",
                     "/primeira/KIV Dazovo/Recebidos"},
        CasoUserDirs{"BarrasRepetidasDepoisDoHome", "XDG_DOWNLOAD_DIR=\"$HOME//Baixados\"",
                     "~/Baixados/KIV Dazovo/Recebidos"},
        CasoUserDirs{"SoHome", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "~/KIV Dazovo/Recebidos"},
        CasoUserDirs{"SemEscapes", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n",
                     "~/a\\\"b/KIV Dazovo/Recebidos"}),
    [](const ::testing::TestParamInfo<CasoUserDirs>& caso) {
        return std::string(caso.param.nome);
    });

TEST_F(Pastas, UserDirsNaPastaConfigPadrao) {
    // With XDG_CONFIG_HOME unset by the fixture, the settings file is looked up in .config under
    // home.
    fs::create_directories(pasta_.caminho() / ".config");
    std::ofstream(pasta_.caminho() / ".config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Baixados\"\n";
    EXPECT_EQ(pasta_recebidos().string(), home_ + "/Baixados/KIV Dazovo/Recebidos");
}

// With HOME unset and no entry in the password database (an unknown user id, which only
// root can take on, in a child process), the folders end up under the temporary folder.
struct CasoTemporaria {
    // Set in the child after all the relevant variables were cleared; an empty value is set as
    // empty, not left unset.
    std::map<std::string, std::string> variaveis;
    std::string esperado;
};

void PrintTo(const CasoTemporaria& c, std::ostream* s) {
    for (const auto& [nome, valor] : c.variaveis) {
        *s << nome << "=" << valor << " ";
    }
}

class SemUsuario : public ::testing::TestWithParam<CasoTemporaria> {};

// Returns 0 when every id in the range has an account. The caller must reject that, since 0 is
// root and changing to it would change nothing.
uid_t uid_sem_entrada() {
    for (uid_t u = 3999000; u < 3999100; ++u) {
        if (getpwuid(u) == nullptr) {
            return u;
        }
    }
    return 0;
}

TEST_P(SemUsuario, UsaAPastaTemporaria) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "só root consegue assumir um usuário sem entrada";
    }
    const uid_t uid = uid_sem_entrada();
    ASSERT_NE(uid, 0u);
    int tubo[2];
    ASSERT_EQ(pipe(tubo), 0);
    // Once root has given up its identity with setuid it cannot take it back, so this happens in a
    // child. The changes to the environment stay there too.
    const pid_t filho = fork();
    ASSERT_GE(filho, 0);
    if (filho == 0) {
        close(tubo[0]);
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        // Cleared so that values from the machine cannot win over the ones of the case, which are
        // set only afterwards.
        for (const char* v : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
            unsetenv(v);
        }
        for (const auto& [nome, valor] : GetParam().variaveis) {
            setenv(nome.c_str(), valor.c_str(), 1);
        }
        if (setuid(uid) != 0) {
            // _exit leaves without running exit handlers or the rest of the test program in the
            // child. Codes 3 and 4 tell a failed identity change from a failed write.
            _exit(3);
        }
        const std::string r = pasta_pessoal().string() + "|" + pasta_dados().string() + "|" +
                              pasta_recebidos().string();
        const bool ok = write(tubo[1], r.data(), r.size()) == static_cast<ssize_t>(r.size());
        _exit(ok ? 0 : 4);
    }
    // The parent's copy of the write end has to be closed first, or the read loop would never see
    // the end of the data.
    close(tubo[1]);
    std::string lido;
    char bloco[512];
    for (ssize_t n; (n = read(tubo[0], bloco, sizeof bloco)) > 0;) {
        lido.append(bloco, static_cast<std::size_t>(n));
    }
    close(tubo[0]);
    int estado = 0;
    // Comes after the pipe is drained; it also reaps the child and gives its exit code.
    ASSERT_EQ(waitpid(filho, &estado, 0), filho);
    ASSERT_TRUE(WIFEXITED(estado));
    ASSERT_EQ(WEXITSTATUS(estado), 0);
    const std::string& t = GetParam().esperado;
    // The child joins three folders with "|": for "/t1" the text begins
    // "/t1|/t1/.local/share/KivDazovo|".
    EXPECT_EQ(lido,
              t + "|" + t + "/.local/share/KivDazovo|" + t + "/Downloads/KIV Dazovo/Recebidos");
}

// Each of the rows with several variables drops the winner of the row before, which fixes the
// order TMPDIR, TMP, TEMP, TEMPDIR, and then /tmp when none is set. The folders named here are
// compared as text and not created by the test.
INSTANTIATE_TEST_SUITE_P(
    Casos, SemUsuario,
    ::testing::Values(CasoTemporaria{{}, "/tmp"},
                      CasoTemporaria{
                          {{"TMPDIR", "/t1"}, {"TMP", "/t2"}, {"TEMP", "/t3"}, {"TEMPDIR", "/t4"}},
                          "/t1"},
                      CasoTemporaria{{{"TMP", "/t2"}, {"TEMP", "/t3"}, {"TEMPDIR", "/t4"}}, "/t2"},
                      CasoTemporaria{{{"TEMP", "/t3"}, {"TEMPDIR", "/t4"}}, "/t3"},
                      CasoTemporaria{{{"TEMPDIR", "/t4"}}, "/t4"},
                      // An empty value would leave the folders relative to the working directory.
                      CasoTemporaria{{{"TMPDIR", ""}, {"TMP", "/t2"}}, "/t2"},
                      CasoTemporaria{{{"HOME", ""}, {"TEMPDIR", "/t4"}}, "/t4"}));

}  // namespace
}  // namespace kiv::base
