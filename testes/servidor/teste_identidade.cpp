// The identity file: format, tolerant reading, atomic private writing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "servidor/identidade.h"
#include "testes/comum/processo.h"

using namespace kiv::servidor;
using kiv::testes::ler_texto;
using kiv::testes::PastaTemporaria;

namespace fs = std::filesystem;

namespace {

// Must equal, byte for byte, the first line gravar_identidade writes, because the tests compare
// whole files.
constexpr const char* COMENTARIO =
    "# KIV Dazovo Dadevi - identidade deste computador no servidor de conexão. Não "
    "compartilhe.";
const std::string HEX_A = std::string(64, 'a');  // 32 bytes of 0xaa
const std::array<uint8_t, 32> SEGREDO_A = [] {
    std::array<uint8_t, 32> s;
    s.fill(0xaa);
    return s;
}();

// Gives 1, 9, 17 and so on up to 31 * 8 + 1 = 249, with no wrap. All 32 bytes differ, so a swapped
// or reversed byte is noticed, which a uniform secret such as SEGREDO_A would hide.
std::array<uint8_t, 32> sequencia() {
    std::array<uint8_t, 32> s;
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<uint8_t>(i * 8 + 1);
    }
    return s;
}
// The bytes of sequencia() in hexadecimal, spelled out rather than computed, so that the writer is
// checked against an independent value. Change the two together.
const std::string HEX_SEQUENCIA =
    "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9";

// The default mode is 0600, which the reader accepts; a test passes another one to see it refused.
// The temporary stream closes at the end of its statement, so the content is on file before the
// mode changes. The folder must already exist, or fs::permissions throws.
void escrever_privado(const fs::path& p, const std::string& conteudo,
                      fs::perms modo = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(p, std::ios::binary) << conteudo;
    fs::permissions(p, modo);
}

// A random secret has no expected value, so the check works by exclusion. The all-zero comparison
// catches a secret that was never filled in.
bool eh_nova(const Identidade& i) {
    // A fresh identity: no ID, a secret that is not the one any case below wrote.
    return i.id.empty() && i.segredo != SEGREDO_A && i.segredo != sequencia() &&
           i.segredo != std::array<uint8_t, 32>{};
}

class ArquivoIdentidade : public ::testing::Test {
  protected:
    PastaTemporaria pasta_;
    // The KivDazovo folder does not exist at first. Tests that write the file by hand must create
    // it, while gravar_identidade has to create it by itself.
    fs::path arquivo_ = pasta_.caminho() / "KivDazovo" / "identidade.dat";
};

// A valid ID has exactly nine ASCII digits and does not start with 0, so it lies between 100000000
// and 999999999. The last rejected value looks like nine digits, but its first is a full-width one
// that takes three bytes in UTF-8.
TEST(IdIdentidade, Validade) {
    for (const char* v : {"100000000", "999999999", "123456789"}) {
        EXPECT_TRUE(id_valido(v)) << v;
    }
    for (const char* v :
         {"", "012345678", "12345678", "1234567890", "12345678a", " 12345678", "１23456789"}) {
        EXPECT_FALSE(id_valido(v)) << v;
    }
}

TEST(IdIdentidade, NovaTemSegredoAleatorio) {
    const Identidade a = nova_identidade();
    const Identidade b = nova_identidade();
    EXPECT_TRUE(a.id.empty());
    // Two random 32-byte secrets have a negligible chance of being equal, so this does not fail by
    // luck.
    EXPECT_NE(a.segredo, b.segredo);
    EXPECT_NE(a.segredo, (std::array<uint8_t, 32>{}));
}

TEST_F(ArquivoIdentidade, GravaNoFormatoELeDeVolta) {
    Identidade i;
    i.id = "123456789";
    i.segredo = sequencia();
    ASSERT_TRUE(gravar_identidade(i, arquivo_));
    EXPECT_EQ(ler_texto(arquivo_),
              std::string(COMENTARIO) + "\nid=123456789\nsegredo=" + HEX_SEQUENCIA + "\n");
    // Exactly 0600 is required: an extra bit would make ler_identidade refuse the file later.
    EXPECT_EQ(fs::status(arquivo_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The content goes through a ".tmp" file next to the target, and nothing of it may remain
    // after a successful write.
    EXPECT_FALSE(fs::exists(arquivo_.string() + ".tmp"));
    const Identidade lida = ler_identidade(arquivo_);
    EXPECT_EQ(lida.id, "123456789");
    EXPECT_EQ(lida.segredo, sequencia());

    // Without an ID the line is "id=" and the secret still reads back.
    Identidade sem_id;
    sem_id.segredo = SEGREDO_A;
    ASSERT_TRUE(gravar_identidade(sem_id, arquivo_));
    EXPECT_NE(ler_texto(arquivo_).find("\nid=\nsegredo="), std::string::npos);
    const Identidade relida = ler_identidade(arquivo_);
    EXPECT_TRUE(relida.id.empty());
    EXPECT_EQ(relida.segredo, SEGREDO_A);
}

TEST_F(ArquivoIdentidade, Leitura) {
    struct Caso {
        std::string nome;
        std::string conteudo;
        std::string id;                                  // expected ID, when the secret is valid
        std::optional<std::array<uint8_t, 32>> segredo;  // null: a new identity
    };
    const std::string c = std::string(COMENTARIO) + "\n";
    // The cases fix how repeated lines combine. An invalid ID is skipped, so the last valid one
    // wins. For the secret the last line decides, valid or not: a good secret followed by
    // "segredo=xyz" gives a new identity, while the reverse order is accepted. Line order between
    // id and segredo does not matter.
    const std::vector<Caso> casos = {
        {"formato gravado", c + "id=123456789\nsegredo=" + HEX_A + "\n", "123456789", SEGREDO_A},
        {"CR LF", c + "id=123456789\r\nsegredo=" + HEX_A + "\r\n", "123456789", SEGREDO_A},
        {"sem LF no fim", "segredo=" + HEX_A, "", SEGREDO_A},
        {"ID começando com 0", c + "id=012345678\nsegredo=" + HEX_A + "\n", "", SEGREDO_A},
        {"ID de 8 dígitos", c + "id=12345678\nsegredo=" + HEX_A + "\n", "", SEGREDO_A},
        {"ID de 10 dígitos", c + "id=1234567890\nsegredo=" + HEX_A + "\n", "", SEGREDO_A},
        {"ID inválido depois de válido mantém o primeiro", "id=123456789\nid=0\nsegredo=" + HEX_A,
         "123456789", SEGREDO_A},
        {"o último ID válido vale", "id=123456789\nid=987654321\nsegredo=" + HEX_A, "987654321",
         SEGREDO_A},
        {"hexadecimal maiúsculo",
         "id=123456789\nsegredo=" +
             std::string("0109111921293139414951596169717981899199A1A9B1B9C1C9D1D9E1E9F1F9"),
         "123456789", sequencia()},
        {"chaves desconhecidas e linhas curtas",
         "x=1\n\nab\n# outro\nsegredo=" + HEX_A + "\nid=111111111", "111111111", SEGREDO_A},
        {"segredo de 63 caracteres", c + "id=123456789\nsegredo=" + HEX_A.substr(1) + "\n", "",
         std::nullopt},
        {"segredo com espaço no fim", "id=123456789\nsegredo=" + HEX_A + " \n", "", std::nullopt},
        {"segredo com caractere não hexadecimal",
         "id=123456789\nsegredo=" + HEX_A.substr(1) + "g\n", "", std::nullopt},
        {"segundo segredo inválido", "id=123456789\nsegredo=" + HEX_A + "\nsegredo=xyz\n", "",
         std::nullopt},
        {"segundo segredo válido", "segredo=xyz\nsegredo=" + HEX_A + "\nid=123456789\n",
         "123456789", SEGREDO_A},
        {"sem segredo", c + "id=123456789\n", "", std::nullopt},
        {"vazio", "", "", std::nullopt},
    };
    for (const auto& k : casos) {
        fs::create_directories(arquivo_.parent_path());
        escrever_privado(arquivo_, k.conteudo);
        const Identidade i = ler_identidade(arquivo_);
        // Without a valid secret the ID is dropped too: "id=123456789" followed by a 63-character
        // secret must come back with an empty ID, since the server would know that ID by another
        // secret.
        if (k.segredo) {
            EXPECT_EQ(i.id, k.id) << k.nome;
            EXPECT_EQ(i.segredo, *k.segredo) << k.nome;
        } else {
            EXPECT_TRUE(eh_nova(i)) << k.nome;
        }
        // Reading never writes.
        EXPECT_EQ(ler_texto(arquivo_), k.conteudo) << k.nome;
    }
}

TEST_F(ArquivoIdentidade, MaiusculasSaoRegravadasEmMinusculas) {
    fs::create_directories(arquivo_.parent_path());
    // Both cases of a hexadecimal digit decode to the same bytes, so 64 times 'A' reads as
    // SEGREDO_A. The original spelling is not kept, and the next write produces lower case and
    // adds the comment line.
    escrever_privado(arquivo_, "id=123456789\nsegredo=" + std::string(64, 'A') + "\n");
    const Identidade i = ler_identidade(arquivo_);
    ASSERT_EQ(i.segredo, SEGREDO_A);
    ASSERT_TRUE(gravar_identidade(i, arquivo_));
    EXPECT_EQ(ler_texto(arquivo_),
              std::string(COMENTARIO) + "\nid=123456789\nsegredo=" + HEX_A + "\n");
}

TEST_F(ArquivoIdentidade, ArquivoAusenteOuNaoPrivadoContaComoSemIdentidade) {
    // Not even the folder exists here; reading must still return a fresh identity rather than
    // fail.
    EXPECT_TRUE(eh_nova(ler_identidade(arquivo_)));
    fs::create_directories(arquivo_.parent_path());
    const std::string conteudo = "id=123456789\nsegredo=" + HEX_A + "\n";
    // The content is valid and only the group read bit (mode 0640) is extra, so the refusal can
    // come from the permissions alone.
    escrever_privado(arquivo_, conteudo,
                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(eh_nova(ler_identidade(arquivo_)));
    // A symbolic link to a private file is not followed.
    const fs::path alvo = pasta_.caminho() / "alvo.dat";
    // The target is private and valid. The last check of the test reads it directly, which proves
    // that the link was the reason for the refusal.
    escrever_privado(alvo, conteudo);
    // The old file has to go first, because create_symlink fails if the name is taken.
    fs::remove(arquivo_);
    fs::create_symlink(alvo, arquivo_);
    EXPECT_TRUE(eh_nova(ler_identidade(arquivo_)));
    EXPECT_EQ(ler_identidade(alvo).id, "123456789");
}

TEST_F(ArquivoIdentidade, FalhaNaGravacaoPreservaOAnterior) {
    Identidade i;
    i.id = "123456789";
    i.segredo = SEGREDO_A;
    ASSERT_TRUE(gravar_identidade(i, arquivo_));
    const std::string antes = ler_texto(arquivo_);
    // A folder where the temporary file must go: the write cannot start.
    fs::create_directory(arquivo_.string() + ".tmp");
    Identidade outra = nova_identidade();
    // A different ID tells the old content from the new one, both after the failed write and after
    // the one that succeeds.
    outra.id = "987654321";
    EXPECT_FALSE(gravar_identidade(outra, arquivo_));
    EXPECT_EQ(ler_texto(arquivo_), antes);
    fs::remove(arquivo_.string() + ".tmp");
    // A stale temporary file is simply replaced.
    escrever_privado(arquivo_.string() + ".tmp", "lixo", fs::perms::all);
    EXPECT_TRUE(gravar_identidade(outra, arquivo_));
    // This also checks the mode: the stale temporary file was open to everyone, and ler_identidade
    // would have returned a new identity had that mode passed to the final file.
    EXPECT_EQ(ler_identidade(arquivo_).id, "987654321");
    EXPECT_FALSE(fs::exists(arquivo_.string() + ".tmp"));
    // A folder that cannot exist (its parent is a file).
    EXPECT_FALSE(gravar_identidade(outra, arquivo_ / "dentro.dat"));
}

}  // namespace
