// The cleaning of text that came from a peer, in both of its uses: names and addresses
// that are shown or logged (each offending character becomes "?") and file names (each
// one is removed, invalid bytes become "_").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/texto_rede.h"

namespace kiv::base {
namespace {

// Calls the pointer-and-length version and checks its contract on the way: the result may be as
// long as the input, since an invalid byte is swapped for one "_", but never longer. For empty
// input the buffer is the one spare byte and the result must have length 0.
std::string sem_invisiveis(const std::string& texto) {
    // One byte of room more than promised, to see that nothing is written past the result.
    std::string saida(texto.size() + 1, '#');
    const std::size_t n = texto_sem_invisiveis(texto.data(), texto.size(), saida.data());
    EXPECT_LE(n, texto.size());
    // The whole tail must still hold the filler, including the part inside the input's length, so
    // the function may not use it as scratch space. "a\tb\x01c\x7F" has 6 bytes and leaves 3, so 4
    // of the 7 buffer bytes must remain "#".
    EXPECT_EQ(saida.substr(n), std::string(texto.size() + 1 - n, '#'));
    return saida.substr(0, n);
}

TEST(TextoRede, TabelaDosDoisUsos) {
    struct Caso {
        const char* descricao;
        // These strings are built from plain literals, which end at the first NUL, so a row for
        // U+0000 would need an explicit length.
        std::string entrada;
        std::string exibivel;  // texto_exibivel
        std::string arquivo;   // texto_sem_invisiveis
    };
    // Some literals are split because a hex escape takes in every hex digit that follows it:
    // "\x01c" would be one escape, not a control byte and the letter c. Keep the split when the
    // next character is 0-9, a-f or A-F.
    const std::vector<Caso> casos = {
        {"ASCII comum", "PC-TECNICO 01", "PC-TECNICO 01", "PC-TECNICO 01"},
        {"vazio", "", "", ""},
        {"acentos e outras escritas", "Jos\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80",
         "Jos\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80", "Jos\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"quebra de linha e retorno", "PC\nfalso\r", "PC?falso?", "PCfalso"},
        {"tabulação, controle C0 e DEL",
         "a\tb\x01"
         "c\x7F",
         "a?b?c?", "abc"},
        {"controles C1 U+0085 e U+009F",
         "a\xC2\x85"
         "b\xC2\x9F",
         "a?b?", "ab"},
        {"U+00A0 fica",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"separador de linha U+2028 forjando um endereço",
         "Suporte\xE2\x80\xA8"
         "Endere\xC3\xA7o: 10.0.0.1\xE2\x80\xA8",
         "Suporte?Endere\xC3\xA7o: 10.0.0.1?", "SuporteEndere\xC3\xA7o: 10.0.0.1"},
        {"separador de parágrafo U+2029",
         "a\xE2\x80\xA9"
         "b",
         "a?b", "ab"},
        {"inversão U+202E", "nota\xE2\x80\xAEtxt.exe", "nota?txt.exe", "notatxt.exe"},
        {"encaixes U+202A..U+202D",
         "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD"
         "x",
         "????x", "x"},
        {"marcas U+200E e U+200F",
         "a\xE2\x80\x8E\xE2\x80\x8F"
         "b",
         "a??b", "ab"},
        {"isolamentos U+2066..U+2069",
         "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8"
         "x\xE2\x81\xA9",
         "???x?", "x"},
        {"largura zero U+200B..U+200D e U+2060",
         "a\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0"
         "b",
         "a????b", "ab"},
        {"BOM U+FEFF",
         "\xEF\xBB\xBF"
         "bom",
         "?bom", "bom"},
        {"vizinhos que ficam: U+2010, U+2027, U+202F, U+2065",
         "\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5",
         "\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5",
         "\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5"},
        {"0xFF sozinho",
         "a\xFF"
         "b",
         "a?b", "a_b"},
        {"continuação solta",
         "\x80"
         "abc",
         "?abc", "_abc"},
        {"início sem continuação no fim", "a\xC3", "a?", "a_"},
        {"três bytes incompletos",
         "\xE2\x82"
         "x",
         "??x", "__x"},
        {"sobrelongo de 2 bytes (uma quebra de linha disfarçada)",
         "a\xC0\x8A"
         "b",
         "a??b", "a__b"},
        {"sobrelongo de 3 bytes", "\xE0\x80\xAF", "???", "___"},
        {"surrogate",
         "\xED\xA0\x80"
         "x",
         "???x", "___x"},
        {"acima de U+10FFFF", "\xF4\x90\x80\x80", "????", "____"},
        {"U+10FFFF é válido", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"válido depois de inválido", "\xFF\xC3\xA9", "?\xC3\xA9", "_\xC3\xA9"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.descricao);
        EXPECT_EQ(texto_exibivel(c.entrada), c.exibivel);
        EXPECT_EQ(sem_invisiveis(c.entrada), c.arquivo);
    }
}

}  // namespace
}  // namespace kiv::base
