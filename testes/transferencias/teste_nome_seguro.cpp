// Names offered by the other side become local file names; everything a hostile sender can
// put in a name must end up as a plain, visible name inside the received-files folder.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "transferencias/armazenamento.h"

using namespace kiv::transferencias;

namespace {

// Checks nome_arquivo_seguro, which turns an offered name into a local file name, in three ways:
// exact tables of input and output, direct calls at the edges of its parameters and lengths, and
// rounds of random hostile names tested against general rules. The tables and random rounds go
// through seguro, which hands back the return code and the written text together as a Resultado.
// Where no exact answer is known or a cut could split a character, decodificar judges the output
// independently of the function under test.
struct Resultado {
    int codigo;
    std::string nome;
};

// The offered name travels as a C string, so it would end at its first zero byte; the names built
// here contain none.
Resultado seguro(const std::string& oferecido) {
    char saida[CAPACIDADE_NOME_SEGURO];
    // Filling the buffer first means an empty nome can only come from a terminator the function
    // wrote itself, not from memory that happened to be zero.
    std::memset(saida, 'X', sizeof saida);
    const int codigo = nome_arquivo_seguro(oferecido.c_str(), saida, sizeof saida);
    // The array converts to a std::string up to its terminator, so the text is copied out before
    // the local buffer goes away.
    return {codigo, saida};
}

struct Caso {
    const char* descricao;
    std::string oferecido;
    std::string esperado;  // "" means: unusable (code 5)
};

// Counts repetitions, not bytes: a two-byte character repeated 170 times gives 340 bytes.
std::string repetir(const std::string& s, std::size_t vezes) {
    std::string r;
    for (std::size_t i = 0; i < vezes; ++i) {
        r += s;
    }
    return r;
}

// Strict UTF-8 decoder for the checks: nullopt on anything malformed.
std::optional<std::vector<std::uint32_t>> decodificar(const std::string& s) {
    std::vector<std::uint32_t> cps;
    std::size_t i = 0;
    // Each pass takes one whole character and moves i past it. An empty string yields an empty
    // list rather than nullopt, so callers that need a non-empty name must check that themselves.
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        // The first byte alone fixes the length n. 0x80..0xBF are continuation bytes and cannot
        // start a character, 0xC0 and 0xC1 could only encode values below 0x80, and 0xF5 upwards
        // would pass U+10FFFF; all of these fall to the last branch.
        if (c < 0x80) {
            n = 1;
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            cp = c & 0x07;
        } else {
            return std::nullopt;
        }
        // Must come before the loop below, which reads s[i + k] without checking the end. A lone
        // "\xC3" gives 0 + 2 > 1 and is refused here.
        if (i + n > s.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) {
                return std::nullopt;
            }
            // Each continuation byte adds six bits. For E2 82 AC, cp goes 0x02, 0x82, 0x20AC.
            cp = (cp << 6) | (d & 0x3F);
        }
        // Indexed by n: the smallest value that really needs that many bytes. E0 80 AF decodes to
        // 0x2F, below the 0x800 for three bytes, so this overlong slash is malformed.
        const std::uint32_t minimo[] = {0, 0, 0x80, 0x800, 0x10000};
        // The first-byte ranges still admit values that only the full number reveals: ED A0 80
        // gives 0xD800, a surrogate, and F4 90 80 80 gives 0x110000, just past the last code
        // point.
        if (cp < minimo[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
        cps.push_back(cp);
        i += n;
    }
    return cps;
}

}  // namespace

// Several rows pin the order of the steps. "c:on.txt" becomes "_con.txt", so device names are
// looked for after reserved characters are gone; "\x01 \x02 x" becomes "x", so spaces are trimmed
// after controls are removed. Malformed bytes become one "_" each and never act as separators:
// "..\xC0\xAF..\xC0\xAF" followed by "etc" keeps all its dots.
TEST(NomeArquivoSeguro, TabelaDeCasos) {
    // Some literals are split in two because a hex escape takes in every hex digit after it:
    // "\x01" joined directly to "b" would be read as the single byte 0x1B. Keep the split when
    // adding rows.
    const std::vector<Caso> casos = {
        {"caminho relativo", "../../etc/passwd", "passwd"},
        {"caminho do Windows", "C:\\Users\\x\\nota.txt", "nota.txt"},
        {"nada depois da barra", "dir/", ""},
        {"só barra invertida", "\\", ""},
        {"vazio", "", ""},
        {"separadores misturados", "a/b\\c", "c"},
        {"reservados ASCII", "a:b?.txt", "ab.txt"},
        {"todos os reservados", "\"*<>|:?x", "x"},
        {"só espaços e pontos", " . . .. ", ""},
        {"ponto", ".", ""},
        {"ponto ponto", "..", ""},
        {"espaços e pontos nas pontas", "  relatorio.pdf.. ", "relatorio.pdf"},
        {"controles e DEL",
         "a\x01"
         "b\x7F"
         "c\td\ne\x1F",
         "abcde"},
        {"espaço interno mantido", "meu arquivo.txt", "meu arquivo.txt"},
        {"con", "con.txt", "_con.txt"},
        {"lpt1", "Lpt1", "_Lpt1"},
        {"COM0", "COM0", "_COM0"},
        {"nul", "nul", "_nul"},
        {"aux com duas extensões", "aux.tar.gz", "_aux.tar.gz"},
        {"PRN com ponto final", "PRN.", "_PRN"},
        {"console não é dispositivo", "console.txt", "console.txt"},
        {"COM10 não é dispositivo", "COM10", "COM10"},
        {"COMx não é dispositivo", "COMx", "COMx"},
        {"dispositivo depois de limpar", "c:on.txt", "_con.txt"},
        {"ponto inicial", ".bashrc", ".bashrc"},
        {"acentos", "relat\xC3\xB3rio de ver\xC3\xA3o.pdf", "relat\xC3\xB3rio de ver\xC3\xA3o.pdf"},
        {"emoji", "\xF0\x9F\x98\x80.png", "\xF0\x9F\x98\x80.png"},
        {"espaço rígido U+00A0 mantido", "\xC2\xA0x", "\xC2\xA0x"},
        {"controle C1 U+0085", "\xC2\x85x\xC2\x9F", "x"},
        {"inversão U+202E", "nota\xE2\x80\xAEtxt.exe", "notatxt.exe"},
        {"isolamentos U+2066..U+2069", "\xE2\x81\xA6x\xE2\x81\xA9", "x"},
        {"marcas U+200E/U+200F",
         "a\xE2\x80\x8E\xE2\x80\x8F"
         "b",
         "ab"},
        {"espaço de largura zero sozinho", "\xE2\x80\x8B", ""},
        {"separadores de linha e parágrafo U+2028/U+2029",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9.txt",
         "ab.txt"},
        {"junção de palavras U+2060", "foto\xE2\x81\xA0.jpg", "foto.jpg"},
        {"BOM",
         "\xEF\xBB\xBF"
         "bom.txt",
         "bom.txt"},
        {"U+2010 vizinho das invisíveis fica",
         "a\xE2\x80\x90"
         "b",
         "a\xE2\x80\x90"
         "b"},
        {"0xFF sozinho", "\xFF", "_"},
        {"0xF8..0xFF", "\xF8\xFB\xFE", "___"},
        {"continuação solta",
         "\x80"
         "abc",
         "_abc"},
        {"início sem continuação", "a\xC3", "a_"},
        {"três bytes incompletos",
         "\xE2\x82"
         "x",
         "__x"},
        {"barra sobrelonga de 2 bytes",
         "a\xC0\xAF"
         "b",
         "a__b"},
        {"ponto sobrelongo C1", "\xC1\xAE", "__"},
        {"barra sobrelonga de 3 bytes", "\xE0\x80\xAF", "___"},
        {"barra sobrelonga de 4 bytes", "\xF0\x80\x80\xAF", "____"},
        {"surrogate", "\xED\xA0\x80x", "___x"},
        {"acima de U+10FFFF", "\xF4\x90\x80\x80", "____"},
        {"U+10FFFF é válido", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"sobrelongo não vira separador",
         "..\xC0\xAF..\xC0\xAF"
         "etc",
         "..__..__etc"},
        {"espaço inicial depois de controles", "\x01 \x02 x", "x"},
    };
    for (const auto& c : casos) {
        // Names the row in any failure below; the EXPECT checks then let the remaining rows run.
        SCOPED_TRACE(c.descricao);
        const Resultado r = seguro(c.oferecido);
        // An unusable name must also leave the output empty, so a caller that overlooks the code
        // does not find leftover text.
        if (c.esperado.empty()) {
            EXPECT_EQ(r.codigo, NOME_SEGURO_INUTILIZAVEL);
            EXPECT_EQ(r.nome, "");
        } else {
            EXPECT_EQ(r.codigo, NOME_SEGURO_OK);
            EXPECT_EQ(r.nome, c.esperado);
        }
    }
}

TEST(NomeArquivoSeguro, ParametrosInvalidosLimpamASaida) {
    char saida[CAPACIDADE_NOME_SEGURO];
    // Only the first byte is set, and only that byte is read afterwards; the marker is put back
    // before each later call that must clear it, since the previous one left a terminator there.
    saida[0] = 'X';
    EXPECT_EQ(nome_arquivo_seguro(nullptr, saida, sizeof saida), NOME_SEGURO_PARAMETRO_INVALIDO);
    EXPECT_EQ(saida[0], '\0');
    // With no output buffer there is nothing to clear, so only the code can be checked.
    EXPECT_EQ(nome_arquivo_seguro("a.txt", nullptr, sizeof saida), NOME_SEGURO_PARAMETRO_INVALIDO);
    saida[0] = 'X';
    // "a.txt" would fit easily, yet the call is refused: the required capacity is fixed and does
    // not depend on how long this name turns out to be.
    EXPECT_EQ(nome_arquivo_seguro("a.txt", saida, CAPACIDADE_NOME_SEGURO - 1),
              NOME_SEGURO_PARAMETRO_INVALIDO);
    EXPECT_EQ(saida[0], '\0');
    saida[0] = 'X';
    EXPECT_EQ(nome_arquivo_seguro("dir/", saida, sizeof saida), NOME_SEGURO_INUTILIZAVEL);
    EXPECT_EQ(saida[0], '\0');
}

TEST(NomeArquivoSeguro, LimiteDe510BytesOferecidos) {
    // Two limits meet here: up to 510 offered bytes are accepted, and the result is then cut to
    // 200.
    const Resultado r510 = seguro(std::string(510, 'a'));
    EXPECT_EQ(r510.codigo, NOME_SEGURO_OK);
    EXPECT_EQ(r510.nome, std::string(200, 'a'));
    // One byte more is refused outright, although cutting it to 200 would have been possible.
    EXPECT_EQ(seguro(std::string(511, 'a')).codigo, NOME_SEGURO_INUTILIZAVEL);
    // The limit is on the offered name as a whole, separators included.
    EXPECT_EQ(seguro(std::string(500, '/') + std::string(11, 'a')).codigo,
              NOME_SEGURO_INUTILIZAVEL);
    // 499 + 11 = 510 bytes is just allowed, and dropping everything up to the last separator
    // leaves the 11 letters.
    EXPECT_EQ(seguro(std::string(499, '/') + std::string(11, 'a')).nome, std::string(11, 'a'));
    // 510 bytes that shrink to nothing are still unusable, not cut to something odd.
    EXPECT_EQ(seguro(std::string(510, '.')).codigo, NOME_SEGURO_INUTILIZAVEL);
}

// The expected lengths follow one sum: 200 bytes less the last extension, if that is at most 20
// bytes with its dot, and less any "_" prefix. "nul." + 250 letters + ".txt" keeps 200 - 1 - 4 - 4
// = 191 letters. An extension of 21 bytes gets no protection, and the name is simply cut at 200.
TEST(NomeArquivoSeguro, CorteEm200BytesGuardaExtensaoENaoPartecaractere) {
    struct CasoCorte {
        const char* descricao;
        std::string oferecido;
        std::string esperado;
    };
    // Only ".gz" counts as the extension, so the stem may keep 200 - 3 = 197 bytes and ".tar" is
    // lost with the rest of it.
    const std::string base243(243, 'r');  // 243 + ".tar.gz" = 250 bytes
    // The two-byte character fills bytes 196 and 197 counted from zero, so a cut after 197 bytes
    // would split it; the stem backs up to 196.
    std::string com_dois_bytes = std::string(196, 'r') + "\xC3\xA9" + std::string(45, 'r');
    // Here the character starts at byte 195 and needs 198 bytes, one too many, so the stem ends at
    // 195 and the whole name has 198 bytes, not 200.
    std::string com_tres_bytes = std::string(195, 'r') + "\xE2\x82\xAC" + std::string(45, 'r');
    // The four-byte character starts at 194 and also ends at 198, so the stem drops back to 194.
    std::string com_quatro_bytes =
        std::string(194, 'r') + "\xF0\x9F\x98\x80" + std::string(45, 'r');
    const std::vector<CasoCorte> casos = {
        {"exatamente 200", std::string(196, 'a') + ".txt", std::string(196, 'a') + ".txt"},
        {"201 sem extensão", std::string(201, 'a'), std::string(200, 'a')},
        {"250 com .tar.gz", base243 + ".tar.gz", std::string(197, 'r') + ".gz"},
        {"caractere de 2 bytes no byte 197", com_dois_bytes + ".tar.gz",
         std::string(196, 'r') + ".gz"},
        {"caractere de 3 bytes sobre o corte", com_tres_bytes + ".tar.gz",
         std::string(195, 'r') + ".gz"},
        {"caractere de 4 bytes sobre o corte", com_quatro_bytes + ".tar.gz",
         std::string(194, 'r') + ".gz"},
        {"caractere inteiro antes do corte",
         std::string(195, 'r') + "\xC3\xA9" + std::string(50, 'r') + ".gz",
         std::string(195, 'r') + "\xC3\xA9" + ".gz"},
        {"extensão de 20 bytes protegida", std::string(230, 'a') + "." + std::string(19, 'e'),
         std::string(180, 'a') + "." + std::string(19, 'e')},
        {"extensão de 21 bytes não protegida", std::string(230, 'a') + "." + std::string(20, 'e'),
         std::string(200, 'a')},
        {"só caracteres de 2 bytes, corte par", repetir("\xC3\xA9", 170), repetir("\xC3\xA9", 100)},
        {"só caracteres de 2 bytes, corte ímpar", "x" + repetir("\xC3\xA9", 170),
         "x" + repetir("\xC3\xA9", 99)},
        {"prefixo de dispositivo conta nos 200", "con." + std::string(300, 'a'),
         "_con." + std::string(195, 'a')},
        {"prefixo de dispositivo e extensão", "nul." + std::string(250, 'a') + ".txt",
         "_nul." + std::string(191, 'a') + ".txt"},
        {"ponto inicial não protege", "." + std::string(300, 'a'), "." + std::string(199, 'a')},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.descricao);
        const Resultado r = seguro(c.oferecido);
        ASSERT_EQ(r.codigo, NOME_SEGURO_OK);
        EXPECT_EQ(r.nome, c.esperado);
        // Counts bytes, not characters, which is why 100 two-byte characters already reach the
        // limit.
        EXPECT_LE(r.nome.size(), NOME_SEGURO_MAXIMO);
        // A character cut in half would leave a first byte without its continuation, which decodes
        // to nullopt.
        EXPECT_TRUE(decodificar(r.nome).has_value());
    }
}

// Random hostile names built from the pieces that matter: whatever comes out must be a
// single, visible, valid UTF-8 name of at most 200 bytes.
TEST(NomeArquivoSeguro, NomesHostisAleatoriosDaoNomesLimpos) {
    // Incomplete sequences sit beside stray continuation bytes on purpose: "\xC3" followed by
    // "\x80" joins into a valid character, while either alone is malformed. Device names can
    // likewise meet dots and separators.
    const std::vector<std::string> pecas = {"a",
                                            "Z",
                                            "0",
                                            ".",
                                            " ",
                                            "/",
                                            "\\",
                                            ":",
                                            "*",
                                            "?",
                                            "\"",
                                            "<",
                                            ">",
                                            "|",
                                            "\x01",
                                            "\x7F",
                                            "\t",
                                            "\xC3\xA9",
                                            "\xC2\x85",
                                            "\xC0\xAF",
                                            "\xC1\xBF",
                                            "\xE2\x80\xAE",
                                            "\xE2\x81\xA6",
                                            "\xEF\xBB\xBF",
                                            "\xE2\x80\x8B",
                                            "\xE2\x80\xA8",
                                            "\xE2\x80\xA9",
                                            "\xE2\x81\xA0",
                                            "\xED\xA0\x80",
                                            "\xE0\x80\xAF",
                                            "\xE2\x82\xAC",
                                            "\xF0\x9F\x98\x80",
                                            "\xF4\x90\x80\x80",
                                            "\xF0\x80\x80\xAF",
                                            "\x80",
                                            "\xBF",
                                            "\xC3",
                                            "\xE2\x82",
                                            "\xF0\x9F\x98",
                                            "\xF8",
                                            "\xFF",
                                            "con",
                                            "LPT9",
                                            "COM1",
                                            ".tar.gz",
                                            "..",
                                            "../",
                                            "\xE4\xB8\xAD\xE6\x96\x87"};
    // The fixed seed repeats the same names on every run with the same standard library, so a
    // failing round can be reproduced.
    std::mt19937 gerador(20261220);
    // Both bounds are inclusive, hence the - 1.
    std::uniform_int_distribution<std::size_t> escolha(0, pecas.size() - 1);
    std::uniform_int_distribution<int> quantas(0, 200);
    for (int rodada = 0; rodada < 20000; ++rodada) {
        std::string oferecido;
        const int n = quantas(gerador);
        for (int k = 0; k < n; ++k) {
            oferecido += pecas[escolha(gerador)];
        }
        // PrintToString escapes unprintable bytes, so the offending name can be read in the
        // failure message.
        SCOPED_TRACE(testing::PrintToString(oferecido));
        const Resultado r = seguro(oferecido);
        // Holds in one direction only: a name within the limit may still be unusable, for example
        // one made of dots alone, and is handled by the next branch.
        if (oferecido.size() > NOME_OFERECIDO_MAXIMO) {
            ASSERT_EQ(r.codigo, NOME_SEGURO_INUTILIZAVEL);
        }
        if (r.codigo != NOME_SEGURO_OK) {
            ASSERT_EQ(r.codigo, NOME_SEGURO_INUTILIZAVEL);
            ASSERT_EQ(r.nome, "");
            continue;
        }
        // Needed before the loop over code points, which would pass an empty name without checking
        // anything.
        ASSERT_FALSE(r.nome.empty());
        ASSERT_LE(r.nome.size(), NOME_SEGURO_MAXIMO);
        // These two would name the folder itself and its parent instead of a file.
        ASSERT_NE(r.nome, ".");
        ASSERT_NE(r.nome, "..");
        ASSERT_NE(r.nome.front(), ' ');
        const auto cps = decodificar(r.nome);
        ASSERT_TRUE(cps.has_value());
        for (const std::uint32_t cp : *cps) {
            ASSERT_GE(cp, 0x20u);
            ASSERT_NE(cp, 0x7Fu);
            // Tested on code points, not bytes: 0x80..0x9F are ordinary continuation bytes inside
            // valid characters, such as the last two of F0 9F 98 80.
            ASSERT_FALSE(cp >= 0x80 && cp <= 0x9F);
            ASSERT_EQ(std::u32string(U"\"*/:<>?\\|").find(static_cast<char32_t>(cp)),
                      std::u32string::npos);
            // Direction controls, zero-width characters and line separators, none of which show in
            // a file listing. The first range stops at U+200F because U+2010 is a visible hyphen
            // that must be kept.
            ASSERT_FALSE((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
                         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF || cp == 0x2028 ||
                         cp == 0x2029 || cp == 0x2060);
        }
        // A device name counts up to the first dot, so "aux.tar.gz" is compared as "aux". Without
        // a dot, find returns npos and substr takes the whole name.
        const std::string raiz = r.nome.substr(0, r.nome.find('.'));
        std::string maiusculas;
        for (char ch : raiz) {
            // The cast to unsigned char is required: toupper is undefined for negative values,
            // which bytes from 0x80 up become where char is signed.
            maiusculas += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        for (const char* dispositivo : {"CON", "PRN", "AUX", "NUL"}) {
            ASSERT_NE(maiusculas, dispositivo);
        }
        // The length test comes first so that index 3 exists, and it also lets "COM10" through.
        // rfind with position 0 is a prefix test, and the digit may be 0, so "COM0" is refused as
        // well.
        ASSERT_FALSE(maiusculas.size() == 4 &&
                     (maiusculas.rfind("COM", 0) == 0 || maiusculas.rfind("LPT", 0) == 0) &&
                     std::isdigit(static_cast<unsigned char>(maiusculas[3])));
    }
}
