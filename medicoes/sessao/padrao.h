// The moving pattern kiv-auxiliar-sessao paints over the whole screen, shared with the
// helpers that must encode or decode exactly those frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv::medicoes {

// How many steps of the pattern the painter cycles through.
inline constexpr int PASSOS_PADRAO = 6;

// Diagonal bands of colour moving with `passo`, like a scrolled page or a video.
inline void padrao(std::vector<std::uint32_t>& pixels, int largura, int altura, int passo) {
    for (int y = 0; y < altura; ++y) {
        std::uint32_t* linha = pixels.data() + std::size_t(y) * largura;
        for (int x = 0; x < largura; ++x) {
            const std::uint32_t v = static_cast<std::uint32_t>(x + 2 * y + 9 * passo);
            linha[x] = ((v & 0xFF) << 16) | (((v >> 1) & 0xFF) << 8) | ((v * 3 >> 2) & 0xFF);
        }
    }
}

}  // namespace kiv::medicoes
