/*
 * Decodes UTF-8 into X keysyms in one forward pass, leaving out what it cannot use instead of
 * reporting an error, so an empty result means there is nothing to type.
 */
#include "captura/teclado.h"

namespace kiv::captura {

std::vector<std::uint32_t> keysyms_do_texto(std::string_view utf8) {
    std::vector<std::uint32_t> keysyms;
    const auto* b = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lider = b[i];
        std::uint32_t ponto;
        if (lider < 0x80) {
            ponto = lider;
            i += 1;
        } else if ((lider & 0xE0) == 0xC0) {
            if (i + 1 >= n)
                break;
            // For "é", bytes C3 A9, this gives 0x03 << 6 | 0x29 = 0xE9.
            ponto = (std::uint32_t{lider} & 0x1F) << 6 | (b[i + 1] & 0x3F);
            i += 2;
        } else if ((lider & 0xF0) == 0xE0 || (lider & 0xF8) == 0xF0) {
            const std::size_t tamanho = (lider & 0xF0) == 0xE0 ? 3 : 4;
            if (i + tamanho > n) {
                i += 1;
                continue;
            }
            ponto = std::uint32_t{lider} & (tamanho == 3 ? 0x0F : 0x07);
            for (std::size_t k = 1; k < tamanho; ++k)
                ponto = ponto << 6 | (b[i + k] & 0x3F);
            i += tamanho;
        } else {
            i += 1;  // stray continuation byte or 11111xxx
            continue;
        }
        // Tab and newline are dropped here too; i has already moved past them.
        if (ponto < 32 || ponto == 127)
            continue;
        // "€" is U+20AC, above 0xFF, so it becomes 0x10020AC.
        keysyms.push_back(ponto <= 0xFF ? ponto : 0x1000000 + ponto);
    }
    return keysyms;
}

}  // namespace kiv::captura
