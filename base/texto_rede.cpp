#include "base/texto_rede.h"

#include <cstdint>
#include <cstring>

namespace kiv::base {

namespace {

// Controls (C0, DEL, C1), the line and paragraph separators, the direction marks,
// embeddings, overrides and isolates, and the characters that render as nothing.
bool invisivel(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || cp == 0x2060 ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

bool continuacao(const unsigned char* s, std::size_t n, std::size_t i) {
    return i < n && (s[i] & 0xC0) == 0x80;
}

struct Caractere {
    std::uint32_t cp = 0;
    std::size_t bytes = 1;  // 1 for a byte that starts no valid sequence
    bool valido = false;
};

// The character that starts at s[i]. Overlong forms, surrogates, code points above
// U+10FFFF, truncated sequences and stray continuation bytes are invalid, one byte at a
// time: the walk goes on at the next byte.
Caractere ler(const unsigned char* s, std::size_t n, std::size_t i) {
    const unsigned char c = s[i];
    if (c < 0x80) {
        return {c, 1, true};
    }
    if (c >= 0xC0 && c <= 0xDF && continuacao(s, n, i + 1)) {
        const std::uint32_t cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        return cp < 0x80 ? Caractere{} : Caractere{cp, 2, true};
    }
    if (c >= 0xE0 && c <= 0xEF && continuacao(s, n, i + 1) && continuacao(s, n, i + 2)) {
        const std::uint32_t cp =
            ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        return (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) ? Caractere{}
                                                              : Caractere{cp, 3, true};
    }
    if (c >= 0xF0 && c <= 0xF7 && continuacao(s, n, i + 1) && continuacao(s, n, i + 2) &&
        continuacao(s, n, i + 3)) {
        const std::uint32_t cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                                 ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
        return (cp < 0x10000 || cp > 0x10FFFF) ? Caractere{} : Caractere{cp, 4, true};
    }
    return {};
}

}  // namespace

std::string texto_exibivel(std::string_view texto) {
    const auto* s = reinterpret_cast<const unsigned char*>(texto.data());
    const std::size_t n = texto.size();
    std::string saida;
    saida.reserve(n);
    for (std::size_t i = 0; i < n;) {
        const Caractere c = ler(s, n, i);
        if (!c.valido || invisivel(c.cp)) {
            saida += '?';
        } else {
            saida.append(texto.data() + i, c.bytes);
        }
        i += c.bytes;
    }
    return saida;
}

std::size_t texto_sem_invisiveis(const char* texto, std::size_t tamanho, char* saida) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(texto);
    std::size_t fim = 0;
    for (std::size_t i = 0; i < tamanho;) {
        const Caractere c = ler(s, tamanho, i);
        if (!c.valido) {
            saida[fim++] = '_';
        } else if (!invisivel(c.cp)) {
            std::memcpy(saida + fim, texto + i, c.bytes);
            fim += c.bytes;
        }
        i += c.bytes;
    }
    return fim;
}

}  // namespace kiv::base
