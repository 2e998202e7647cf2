// Frames built in memory for the encoding tests: a BGRA buffer with a chosen row stride.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "captura/interfaces.h"

namespace kiv::testes {

struct Imagem {
    int largura = 0;
    int altura = 0;
    std::int64_t passo = 0;
    std::vector<std::uint8_t> px;

    Imagem(int w, int h, int folga_bytes = 0, std::uint8_t fundo = 0x80)
        : largura(w),
          altura(h),
          passo(std::int64_t{w} * 4 + folga_bytes),
          px(static_cast<std::size_t>(passo) * h, fundo) {}

    std::uint8_t* pixel(int x, int y) {
        return px.data() + static_cast<std::size_t>(y) * passo + std::size_t{4} * x;
    }
    const std::uint8_t* pixel(int x, int y) const {
        return px.data() + static_cast<std::size_t>(y) * passo + std::size_t{4} * x;
    }

    void pintar(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        std::uint8_t* p = pixel(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
    }

    // Flips one byte of the pixel so it surely differs.
    void mudar(int x, int y) { pixel(x, y)[1] ^= 0x5A; }

    void ruido(std::uint32_t semente) {
        std::mt19937 g(semente);
        for (auto& b : px) {
            b = static_cast<std::uint8_t>(g());
        }
    }

    // A smooth picture: two gradients and a slow wave, easy for JPEG.
    void suave() {
        for (int y = 0; y < altura; ++y) {
            for (int x = 0; x < largura; ++x) {
                pintar(x, y, static_cast<std::uint8_t>(255 * x / (largura > 1 ? largura - 1 : 1)),
                       static_cast<std::uint8_t>(255 * y / (altura > 1 ? altura - 1 : 1)),
                       static_cast<std::uint8_t>(128 + 60 * std::sin((x + y) / 40.0)));
            }
        }
    }

    captura::QuadroTela quadro() const {
        return captura::QuadroTela{px.data(), largura, altura, passo};
    }
};

}  // namespace kiv::testes
