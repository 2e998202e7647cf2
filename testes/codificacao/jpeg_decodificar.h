// Decoding in the tests, with TurboJPEG's own decompressor.
#pragma once

#include <turbojpeg.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "testes/codificacao/imagens.h"

namespace kiv::testes {

struct Decodificado {
    bool ok = false;
    int largura = 0;
    int altura = 0;
    int subamostragem = -1;
    std::vector<std::uint8_t> bgra;  // rows packed
};

inline Decodificado decodificar(const std::uint8_t* jpeg, std::size_t tamanho) {
    struct Fim {
        void operator()(void* h) const { tjDestroy(h); }
    };
    std::unique_ptr<void, Fim> h(tjInitDecompress());
    Decodificado d;
    int cores = 0;
    if (!h || tjDecompressHeader3(h.get(), jpeg, static_cast<unsigned long>(tamanho), &d.largura,
                                  &d.altura, &d.subamostragem, &cores) != 0) {
        return d;
    }
    d.bgra.resize(std::size_t{4} * d.largura * d.altura);
    d.ok = tjDecompress2(h.get(), jpeg, static_cast<unsigned long>(tamanho), d.bgra.data(),
                         d.largura, 4 * d.largura, d.altura, TJPF_BGRA, 0) == 0;
    return d;
}

// PSNR in dB over the blue, green and red bytes of the rectangle (x, y) of `origem`
// against a decoded image of the rectangle's size.
inline double psnr(const Imagem& origem, int x, int y, const Decodificado& d) {
    double soma = 0;
    for (int j = 0; j < d.altura; ++j) {
        for (int i = 0; i < d.largura; ++i) {
            const std::uint8_t* a = origem.pixel(x + i, y + j);
            const std::uint8_t* b = &d.bgra[(std::size_t(j) * d.largura + i) * 4];
            for (int c = 0; c < 3; ++c) {
                const double e = double(a[c]) - double(b[c]);
                soma += e * e;
            }
        }
    }
    const double mse = soma / (3.0 * d.largura * d.altura);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace kiv::testes
