// Text validation for typed text and the SHA-256 wrappers.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/sha256.h"
#include "testes/apoio/codec/memoria_guardada.h"

using namespace kiv::codec;
using kiv::testes::MemoriaGuardada;

namespace {

// Checks which byte strings count as valid typed text, and that the SHA-256 wrappers give the
// known digests however the input is split. Text goes through a guarded copy of its exact size, so
// a validator that reads past a cut sequence is caught. Digests are compared as hex, in the order
// start, update, finish.
bool valido(const std::string& s) {
    MemoriaGuardada m(std::vector<uint8_t>(s.begin(), s.end()));
    return texto_utf8_valido(m.dados(), m.tamanho());
}

std::string hex(const uint8_t* d, size_t n) {
    static const char* digitos = "0123456789abcdef";
    std::string r;
    for (size_t i = 0; i < n; ++i) {
        // High half first, so the byte 0xE3 becomes "e3".
        r += digitos[d[i] >> 4];
        r += digitos[d[i] & 15];
    }
    return r;
}

}  // namespace

TEST(TextoUtf8, Casos) {
    struct Caso {
        std::string nome;
        std::string bytes;
        bool valido;
    };
    // Valid and invalid cases sit on both sides of each boundary. E0 A0 80 is U+0800, the first
    // code point that needs three bytes; E0 9F BF would be U+07FF, which already fits in two, so
    // it is refused as overlong. ED 9F BF is the last before the surrogates and F4 8F BF BF the
    // last of Unicode. Control characters are refused though well encoded. The NUL case gives its
    // length because a plain literal would stop at the zero.
    const std::vector<Caso> casos = {
        {"vazio", "", true},
        {"ascii imprimível", " !~azAZ09", true},
        {"espaço", " ", true},
        {"acentos", "ação é só", true},
        {"U+00A0, primeiro depois dos C1", "\xC2\xA0", true},
        {"U+07FF", "\xDF\xBF", true},
        {"U+0800", "\xE0\xA0\x80", true},
        {"U+D7FF", "\xED\x9F\xBF", true},
        {"U+E000", "\xEE\x80\x80", true},
        {"U+FFFD", "\xEF\xBF\xBD", true},
        {"U+10000", "\xF0\x90\x80\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"emoji", "\xF0\x9F\x98\x80", true},
        {"NUL", std::string("a\0b", 3), false},
        {"quebra de linha", "\n", false},
        {"retorno", "a\r", false},
        {"tab", "\t", false},
        {"0x1F", "\x1F", false},
        {"DEL", "\x7F", false},
        {"U+0080", "\xC2\x80", false},
        {"U+0085", "\xC2\x85", false},
        {"U+009F", "\xC2\x9F", false},
        {"0xC0 longo", "\xC0\xAF", false},
        {"0xC1 longo", "\xC1\xBF", false},
        {"continuação solta", "\x80", false},
        {"continuação solta 0xBF", "a\xBF", false},
        {"0xC3 sozinho no fim", "abc\xC3", false},
        {"três bytes cortado", "\xE2\x82", false},
        {"quatro bytes cortado", "\xF0\x9F\x98", false},
        {"continuação inválida", "\xC3\x28", false},
        {"continuação ascii no meio", "\xE2\x28\xA1", false},
        {"três bytes longo", "\xE0\x9F\xBF", false},
        {"U+D800", "\xED\xA0\x80", false},
        {"U+DFFF", "\xED\xBF\xBF", false},
        {"quatro bytes longo", "\xF0\x8F\xBF\xBF", false},
        {"U+110000", "\xF4\x90\x80\x80", false},
        {"0xF5", "\xF5\x80\x80\x80", false},
        {"0xFF", "\xFF", false},
        {"0xFE", "\xFE", false},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(valido(c.bytes), c.valido) << c.nome;
    }
    // A null pointer is refused even with size 0.
    EXPECT_FALSE(texto_utf8_valido(nullptr, 0));
    EXPECT_FALSE(texto_utf8_valido(nullptr, 3));
}

TEST(Sha256, ConhecidoEmPedacosIgualAoTodo) {
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // a failure.
    ASSERT_GE(sodium_init(), 0);
    crypto_hash_sha256_state estado;
    uint8_t saida[32];
    sha256_iniciar(&estado);
    sha256_finalizar(&estado, saida);
    // The digest of no input at all: nothing was added between start and finish.
    EXPECT_EQ(hex(saida, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const std::string abc = "abc";
    // The finished state must be started again before it takes new input.
    sha256_iniciar(&estado);
    sha256_atualizar(&estado, reinterpret_cast<const uint8_t*>("a"), 1);
    sha256_atualizar(&estado, nullptr, 0);                                // nothing to add
    sha256_atualizar(&estado, nullptr, 5);                                // ignored
    sha256_atualizar(nullptr, reinterpret_cast<const uint8_t*>("x"), 1);  // ignored
    sha256_atualizar(&estado, reinterpret_cast<const uint8_t*>("bc"), 2);
    sha256_finalizar(&estado, saida);
    // The digest of "abc" in one piece. It matches only if the split made no difference and the
    // null calls in between left the state alone.
    EXPECT_EQ(hex(saida, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // There is no result to compare here; the calls only have to return without touching the null
    // pointers.
    sha256_iniciar(nullptr);
    sha256_finalizar(nullptr, saida);
    sha256_finalizar(&estado, nullptr);
}
