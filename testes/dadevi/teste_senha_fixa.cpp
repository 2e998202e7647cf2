/*
 * Checks the store of the fixed password from three sides: the rules a password must meet, the
 * file that holds its derived key, and the lockout after wrong attempts. File tests work in a
 * temporary folder and compare the stored bytes with an Argon2id key computed here, apart from the
 * store. Lockout tests never sleep: they move a clock by hand, and the store reads it through a
 * function given at construction. Defining or removing a password touches both file and lockout,
 * so several tests fill in one state and then check the other.
 */
#include "dadevi/senha_fixa.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testes/comum/processo.h"

namespace kiv::dadevi {
namespace {

namespace fs = std::filesystem;
using testes::PastaTemporaria;

// The store's clock counts nanoseconds, while lockouts are reported in whole seconds.
constexpr std::int64_t SEGUNDO = 1'000'000'000;

// The store's clock, moved by hand.
struct RelogioManual {
    std::int64_t agora = 1000 * SEGUNDO;
    SenhaFixa::Relogio funcao() {
        // Captures this, so the store reads later changes to agora. The clock must therefore stay
        // at the same address and outlive the store that holds the function.
        return [this] { return agora; };
    }
};

std::vector<std::uint8_t> chave_esperada(const std::string& senha,
                                         const std::array<std::uint8_t, 16>& sal) {
    EXPECT_GE(sodium_init(), 0);
    std::vector<std::uint8_t> chave(32);
    // The same parameters the store must use: 3 passes and 134217728 bytes of memory, which is 128
    // x 1024 x 1024. A change to either side makes existing password files useless, and this
    // comparison shows it.
    EXPECT_EQ(crypto_pwhash(chave.data(), chave.size(), senha.data(), senha.size(), sal.data(), 3,
                            134217728, crypto_pwhash_ALG_ARGON2ID13),
              0);
    return chave;
}

void escrever(const fs::path& p, const std::string& conteudo, mode_t modo) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << conteudo;
    // The mode is set after the write because the umask alters the one a new file gets. The
    // unnamed stream above is already closed, so the content is complete by now.
    ASSERT_EQ(chmod(p.c_str(), modo), 0);
}

uid_t uid_alheio() {
    for (uid_t u = 3999000; u < 3999100; ++u) {
        // An identifier with no account cannot belong to the user running the test. If all hundred
        // are taken, the first is returned anyway.
        if (getpwuid(u) == nullptr) {
            return u;
        }
    }
    return 3999000;
}

// ---- Rules: bytes of the UTF-8 text, not characters.

struct CasoRegra {
    const char* nome;
    std::string senha;
    std::string_view erro;  // empty: accepted
};

void PrintTo(const CasoRegra& c, std::ostream* s) {
    *s << c.nome;
}

class RegrasSenhaFixa : public ::testing::TestWithParam<CasoRegra> {};

TEST_P(RegrasSenhaFixa, AplicaAsRegrasNaOrdem) {
    std::string erro;
    const bool aceita = SenhaFixa::validar_senha_fixa(GetParam().senha, erro);
    // An empty expected text means the password is accepted, so one field carries both the verdict
    // and the message. The message is compared only on refusal; on success its content is not
    // fixed here.
    EXPECT_EQ(aceita, GetParam().erro.empty()) << erro;
    if (!aceita) {
        EXPECT_EQ(erro, GetParam().erro);
    }
}

const std::string ACENTO = "\xC3\xA9";  // "é", two bytes

std::string repetir(const std::string& s, int vezes) {
    std::string r;
    for (int i = 0; i < vezes; ++i) {
        r += s;
    }
    return r;
}

// The limits are 8 and 64 bytes, both included: 7 is too short and 8 passes, 63 + 1 = 64 passes
// and 64 + 1 = 65 is too long. Control characters have no text of their own and are reported with
// the letters-and-digits message.
INSTANTIATE_TEST_SUITE_P(
    Casos, RegrasSenhaFixa,
    ::testing::Values(CasoRegra{"Vazia", "", TEXTO_SENHA_CURTA},
                      CasoRegra{"SeteBytes", "abcdef1", TEXTO_SENHA_CURTA},
                      // Seven bytes of control characters: the length is judged first.
                      CasoRegra{"SeteBytesDeControle", std::string(7, '\t'), TEXTO_SENHA_CURTA},
                      CasoRegra{"OitoMisturados", "abcdefg1", ""},
                      CasoRegra{"SoLetras", "abcdefgh", TEXTO_SENHA_SEM_LETRAS_E_NUMEROS},
                      CasoRegra{"SoDigitos", "12345678", TEXTO_SENHA_SEM_LETRAS_E_NUMEROS},
                      CasoRegra{"MaiusculasEDigito", "ABCDEFG1", ""},
                      CasoRegra{"SessentaEQuatro", std::string(63, 'a') + "1", ""},
                      CasoRegra{"SessentaECinco", std::string(64, 'a') + "1", TEXTO_SENHA_LONGA},
                      // Four accented letters and a digit: 5 characters but 9 bytes.
                      CasoRegra{"CincoCaracteresNoveBytes", repetir(ACENTO, 4) + "1", ""},
                      // Three accented letters and a digit: 4 characters, 7 bytes.
                      CasoRegra{"AcentuadasCurta", repetir(ACENTO, 3) + "1", TEXTO_SENHA_CURTA},
                      // 33 characters, 65 bytes.
                      CasoRegra{"AcentuadasLonga", repetir(ACENTO, 32) + "1", TEXTO_SENHA_LONGA},
                      CasoRegra{"ComTab", "abcd\tef1", TEXTO_SENHA_SEM_LETRAS_E_NUMEROS},
                      CasoRegra{"ComDel",
                                "abcd\x7F"
                                "ef1",
                                TEXTO_SENHA_SEM_LETRAS_E_NUMEROS},
                      // A NUL would hide the rest of the text from a C-string check.
                      CasoRegra{"ComNulo", std::string("abcdefg1\0xyz", 12),
                                TEXTO_SENHA_SEM_LETRAS_E_NUMEROS},
                      CasoRegra{"ComEspaco", "abc def 1", ""}),
    [](const ::testing::TestParamInfo<CasoRegra>& caso) { return std::string(caso.param.nome); });

// ---- The file.

class ArquivoSenhaFixa : public ::testing::Test {
  protected:
    PastaTemporaria pasta;
    // The folder "dados" is not created here, so a successful definir() has to create it as well.
    fs::path arquivo = pasta.caminho() / "dados" / "nao-supervisionado.dat";
    RelogioManual relogio;
    // Declared last because it takes the path and the clock above. Members are built in this order
    // and destroyed in reverse, so the clock outlives the store.
    SenhaFixa senha_fixa{arquivo, relogio.funcao()};
};

TEST_F(ArquivoSenhaFixa, DefinirGravaMagicoSalEChaveArgon2idComModo0600) {
    std::string erro_senha;
    // 4 + 2 + 3 = 9 bytes for 8 characters. The accented letter shows that the UTF-8 bytes go into
    // the derivation unchanged.
    const std::string senha = "Cafe" + ACENTO + "123";
    ASSERT_TRUE(senha_fixa.definir(senha, erro_senha)) << erro_senha;

    const std::string conteudo = testes::ler_texto(arquivo);
    ASSERT_EQ(conteudo.size(), 54u);
    EXPECT_EQ(conteudo.substr(0, 6), "KIVNS1");
    struct stat estado {};
    ASSERT_EQ(stat(arquivo.c_str(), &estado), 0);
    EXPECT_EQ(estado.st_mode & 07777, 0600u);
    EXPECT_EQ(estado.st_uid, getuid());
    // A temporary file left beside the real one would be a second copy of the key.
    EXPECT_FALSE(fs::exists(arquivo.string() + ".tmp"));

    const std::optional<ChaveSenhaFixa> lida = senha_fixa.carregar();
    ASSERT_TRUE(lida.has_value());
    // Offsets in the file: magic at 0, salt at 6 for 16 bytes, key at 22 for 32 bytes. What
    // carregar() returns must be those same bytes.
    EXPECT_EQ(std::string(lida->sal.begin(), lida->sal.end()), conteudo.substr(6, 16));
    EXPECT_EQ(std::string(lida->chave.begin(), lida->chave.end()), conteudo.substr(22, 32));
    const std::vector<std::uint8_t> esperada = chave_esperada(senha, lida->sal);
    EXPECT_TRUE(std::equal(esperada.begin(), esperada.end(), lida->chave.begin()));
    EXPECT_TRUE(senha_fixa.existe());

    // A new password draws a new salt.
    ASSERT_TRUE(senha_fixa.definir("outra senha 2", erro_senha)) << erro_senha;
    const std::optional<ChaveSenhaFixa> nova = senha_fixa.carregar();
    ASSERT_TRUE(nova.has_value());
    // With a fixed salt, equal passwords would give equal keys. The second definir() also shows
    // that an existing file is replaced.
    EXPECT_NE(nova->sal, lida->sal);
    const std::vector<std::uint8_t> esperada_nova = chave_esperada("outra senha 2", nova->sal);
    EXPECT_TRUE(std::equal(esperada_nova.begin(), esperada_nova.end(), nova->chave.begin()));
}

TEST_F(ArquivoSenhaFixa, SenhaFracaNaoTocaNoArquivo) {
    std::string erro_senha;
    ASSERT_TRUE(senha_fixa.definir("boa senha 1", erro_senha)) << erro_senha;
    const std::string antes = testes::ler_texto(arquivo);
    EXPECT_FALSE(senha_fixa.definir("curta1", erro_senha));
    EXPECT_EQ(erro_senha, std::string(TEXTO_SENHA_CURTA));
    EXPECT_FALSE(senha_fixa.definir("semdigitos", erro_senha));
    EXPECT_EQ(erro_senha, std::string(TEXTO_SENHA_SEM_LETRAS_E_NUMEROS));
    // The whole file is compared, salt included, so even storing the same password again would be
    // noticed.
    EXPECT_EQ(testes::ler_texto(arquivo), antes);
}

struct CasoConteudo {
    const char* nome;
    // Puts the file at the given path into the state under test; the case "Ausente" leaves it
    // missing.
    std::function<void(const fs::path& arquivo)> preparar;
};

void PrintTo(const CasoConteudo& c, std::ostream* s) {
    *s << c.nome;
}

class ConteudoInvalido : public ::testing::TestWithParam<CasoConteudo> {};

// 6 + 48 = 54 bytes, the exact size. Any bytes after the magic form a salt and a key, so this
// counts as a valid file, and each case below spoils one property of it.
const std::string VALIDO = "KIVNS1" + std::string(48, 'x');

TEST_P(ConteudoInvalido, ContaComoNenhumaSenha) {
    PastaTemporaria pasta;
    const fs::path arquivo = pasta.caminho() / "nao-supervisionado.dat";
    GetParam().preparar(arquivo);
    // GTEST_SKIP inside a case's lambda returns from the lambda only. Without this check the test
    // would go on with a file whose owner was never changed and fail.
    if (::testing::Test::IsSkipped()) {
        return;
    }
    SenhaFixa senha_fixa(arquivo);
    EXPECT_FALSE(senha_fixa.existe());
    EXPECT_FALSE(senha_fixa.carregar().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ConteudoInvalido,
    ::testing::Values(
        CasoConteudo{"Ausente", [](const fs::path&) {}},
        CasoConteudo{"Modo0644", [](const fs::path& a) { escrever(a, VALIDO, 0644); }},
        CasoConteudo{"Modo0640", [](const fs::path& a) { escrever(a, VALIDO, 0640); }},
        CasoConteudo{"UmByteAMenos",
                     [](const fs::path& a) { escrever(a, VALIDO.substr(1), 0600); }},
        CasoConteudo{"UmByteAMais", [](const fs::path& a) { escrever(a, VALIDO + "x", 0600); }},
        CasoConteudo{"OutroMagico",
                     [](const fs::path& a) { escrever(a, "KIVNS2" + VALIDO.substr(6), 0600); }},
        CasoConteudo{"Vazio", [](const fs::path& a) { escrever(a, "", 0600); }},
        CasoConteudo{"LinkSimbolico",
                     [](const fs::path& a) {
                         // The target is valid in content, mode and owner, so the link itself is
                         // the only reason left to refuse it.
                         escrever(a.string() + ".real", VALIDO, 0600);
                         fs::create_symlink(a.string() + ".real", a);
                     }},
        CasoConteudo{"DeOutroDono",
                     [](const fs::path& a) {
                         escrever(a, VALIDO, 0600);
                         // Changing the owner normally needs root. Root can also read a file of
                         // any owner, so the refusal must come from a check of the owner and not
                         // from a failed open.
                         if (chown(a.c_str(), uid_alheio(), getgid()) != 0) {
                             GTEST_SKIP() << "sem permissão para mudar o dono (rode como root)";
                         }
                     }}),
    [](const ::testing::TestParamInfo<CasoConteudo>& caso) {
        return std::string(caso.param.nome);
    });

TEST(ConteudoValido, QualquerSalEChaveComOMagicoContam) {
    PastaTemporaria pasta;
    const fs::path arquivo = pasta.caminho() / "nao-supervisionado.dat";
    escrever(arquivo, VALIDO, 0600);
    EXPECT_TRUE(SenhaFixa(arquivo).existe());
    // 0400 is accepted while 0640 and 0644 above are not: what counts against a file is access for
    // others, not a missing write bit for the owner. The rewrite works because the file is still
    // 0600 when it is opened.
    escrever(arquivo, VALIDO, 0400);
    EXPECT_TRUE(SenhaFixa(arquivo).existe());
}

TEST_F(ArquivoSenhaFixa, GravacaoImpossivelDevolveOCaminhoEMantemBloqueio) {
    std::string erro_senha;
    // A regular file where the data folder should be.
    escrever(pasta.caminho() / "dados", "", 0600);
    // Locks the store first, so the checks below can show that a definir() that stores nothing
    // leaves the lockout running. Otherwise a failed save would be a way to clear it.
    for (int i = 0; i < 5; ++i) {
        senha_fixa.registrar_falha();
    }
    ASSERT_TRUE(senha_fixa.bloqueio().bloqueado);
    EXPECT_FALSE(senha_fixa.definir("boa senha 1", erro_senha));
    // The message ends with the full path, so the user can see which file could not be written.
    EXPECT_EQ(erro_senha, std::string(TEXTO_SENHA_NAO_GRAVADA) + arquivo.string());
    EXPECT_TRUE(senha_fixa.bloqueio().bloqueado);
    EXPECT_FALSE(senha_fixa.existe());
}

TEST_F(ArquivoSenhaFixa, RemoverApagaEConfirma) {
    std::string erro_senha;
    EXPECT_TRUE(senha_fixa.remover());  // nothing to remove
    ASSERT_TRUE(senha_fixa.definir("boa senha 1", erro_senha)) << erro_senha;
    EXPECT_TRUE(senha_fixa.remover());
    EXPECT_FALSE(fs::exists(arquivo));
    EXPECT_FALSE(senha_fixa.existe());

    // A foreign file (mode 0644) counts as no password but is still removed.
    escrever(arquivo, VALIDO, 0644);
    EXPECT_TRUE(senha_fixa.remover());
    EXPECT_FALSE(fs::exists(arquivo));
}

TEST_F(ArquivoSenhaFixa, RemoverQueNaoConsegueApagarDevolveFalso) {
    // A folder that is not empty cannot be removed.
    fs::create_directories(arquivo / "dentro");
    EXPECT_FALSE(senha_fixa.remover());
    EXPECT_TRUE(fs::exists(arquivo / "dentro"));
}

// ---- Lockout.

// Four failures leave it open; the fifth locks it for `duracao` seconds.
void cinco_falhas_bloqueiam(SenhaFixa& senha_fixa, RelogioManual& relogio, std::int64_t duracao) {
    for (int i = 0; i < 4; ++i) {
        senha_fixa.registrar_falha();
        ASSERT_FALSE(senha_fixa.bloqueio().bloqueado) << "falha " << i + 1;
    }
    // The clock has not moved since the first failure, so the full duration is still left at this
    // point.
    senha_fixa.registrar_falha();
    EstadoBloqueio estado = senha_fixa.bloqueio();
    ASSERT_TRUE(estado.bloqueado);
    EXPECT_EQ(estado.segundos_restantes, duracao);

    // Rounded up to whole seconds, open exactly at the deadline.
    const std::int64_t inicio = relogio.agora;
    // One nanosecond later, with a duration of 300, 299.999999999 seconds remain and round up to
    // 300. Rounding down would show 0 during the last second of a lockout that still holds.
    relogio.agora = inicio + 1;
    EXPECT_EQ(senha_fixa.bloqueio().segundos_restantes, duracao);
    relogio.agora = inicio + (duracao - 1) * SEGUNDO;
    EXPECT_EQ(senha_fixa.bloqueio().segundos_restantes, 1);
    relogio.agora = inicio + duracao * SEGUNDO - 1;
    estado = senha_fixa.bloqueio();
    EXPECT_TRUE(estado.bloqueado);
    EXPECT_EQ(estado.segundos_restantes, 1);
    // The clock stays at the deadline on return, so the next call starts open and its first four
    // failures must not lock. The calls can thus be chained to walk through the steps.
    relogio.agora = inicio + duracao * SEGUNDO;
    estado = senha_fixa.bloqueio();
    EXPECT_FALSE(estado.bloqueado);
    EXPECT_EQ(estado.segundos_restantes, 0);
}

TEST_F(ArquivoSenhaFixa, BloqueiosCrescemAte3600Segundos) {
    EXPECT_FALSE(senha_fixa.bloqueio().bloqueado);
    // Each lockout doubles the one before: 300, 600, 1200, 2400. The next would be 4800 and is cut
    // to 3600, where it stays. The end of a lockout clears the failure count but not the step
    // reached.
    for (std::int64_t duracao : {300, 600, 1200, 2400, 3600, 3600, 3600}) {
        SCOPED_TRACE(duracao);
        cinco_falhas_bloqueiam(senha_fixa, relogio, duracao);
    }
}

TEST_F(ArquivoSenhaFixa, ZerarDefinirERemoverRecomecamEm300) {
    std::string erro_senha;
    cinco_falhas_bloqueiam(senha_fixa, relogio, 300);
    cinco_falhas_bloqueiam(senha_fixa, relogio, 600);

    // A correct fixed password.
    for (int i = 0; i < 3; ++i) {
        // Three failures are pending when zerar() is called. Were they kept, the second failure of
        // the next round would already lock, and the helper allows four.
        senha_fixa.registrar_falha();
    }
    senha_fixa.zerar();
    cinco_falhas_bloqueiam(senha_fixa, relogio, 300);

    // A new password clears a running lockout, and the earlier failures.
    cinco_falhas_bloqueiam(senha_fixa, relogio, 600);
    // This is the third lockout in a row and would last 1200 seconds. The two failures after it,
    // counted during the lockout or not, must leave no trace once a password is defined.
    for (int i = 0; i < 5; ++i) {
        senha_fixa.registrar_falha();
    }
    ASSERT_TRUE(senha_fixa.bloqueio().bloqueado);
    senha_fixa.registrar_falha();
    senha_fixa.registrar_falha();
    ASSERT_TRUE(senha_fixa.definir("boa senha 1", erro_senha)) << erro_senha;
    EXPECT_FALSE(senha_fixa.bloqueio().bloqueado);
    // 300 again, not 2400: a new password puts the step back to the start as well as lifting the
    // current lockout.
    cinco_falhas_bloqueiam(senha_fixa, relogio, 300);

    // So does removing it.
    for (int i = 0; i < 5; ++i) {
        senha_fixa.registrar_falha();
    }
    ASSERT_TRUE(senha_fixa.bloqueio().bloqueado);
    ASSERT_TRUE(senha_fixa.remover());
    EXPECT_FALSE(senha_fixa.bloqueio().bloqueado);
    // Removal gives the same full reset: the lockout is lifted, five fresh failures are needed,
    // and the duration starts over at 300.
    cinco_falhas_bloqueiam(senha_fixa, relogio, 300);
}

}  // namespace
}  // namespace kiv::dadevi
