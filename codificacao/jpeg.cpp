/*
 * Turns rectangles of a 32-bit BGRA frame into JPEGs in buffers the caller owns, through one
 * TurboJPEG handle per encoder. The caller sizes its buffer from the worst-case bound, and
 * encoding checks that same bound again before TurboJPEG writes. The version 3 API keeps the
 * settings in the handle; the older one takes them on each call.
 */
#include "codificacao/jpeg.h"

#include <turbojpeg.h>

#include <climits>

// TurboJPEG 3 brought a parameter-based API; the 2.x releases (Debian 12 ships 2.1) only
// have the flag-based one. Both are driven with the same settings.
#if defined(TJ_NUMINIT)
#define KIV_TURBOJPEG_3 1
#else
#define KIV_TURBOJPEG_3 0
#endif

namespace kiv::codificacao {

void detalhe::LiberarTurboJpeg::operator()(void* manipulador) const {
#if KIV_TURBOJPEG_3
    tj3Destroy(manipulador);
#else
    tjDestroy(manipulador);
#endif
}

std::unique_ptr<CodificadorJpeg> CodificadorJpeg::criar(int qualidade) {
    if (qualidade < 1 || qualidade > 100) {
        return nullptr;
    }
#if KIV_TURBOJPEG_3
    ManipuladorTurboJpeg m(tj3Init(TJINIT_COMPRESS));
    // Set once here, these stay in the handle for every later compression; if one is refused, `m`
    // destroys the handle on return.
    if (!m || tj3Set(m.get(), TJPARAM_QUALITY, qualidade) != 0 ||
        tj3Set(m.get(), TJPARAM_SUBSAMP, TJSAMP_444) != 0 ||
        tj3Set(m.get(), TJPARAM_NOREALLOC, 1) != 0 || tj3Set(m.get(), TJPARAM_FASTDCT, 1) != 0) {
        return nullptr;
    }
#else
    ManipuladorTurboJpeg m(tjInitCompress());
    if (!m) {
        return nullptr;
    }
#endif
    return std::unique_ptr<CodificadorJpeg>(new CodificadorJpeg(std::move(m), qualidade));
}

std::size_t CodificadorJpeg::tamanho_maximo(int largura, int altura) {
    if (largura < 1 || altura < 1) {
        return 0;
    }
#if KIV_TURBOJPEG_3
    return tj3JPEGBufSize(largura, altura, TJSAMP_444);
#else
    // The 2.x call reports an error as -1 in an unsigned long; it becomes 0 so that callers test
    // one value under both APIs.
    const unsigned long n = tjBufSize(largura, altura, TJSAMP_444);
    return n == static_cast<unsigned long>(-1) ? 0 : static_cast<std::size_t>(n);
#endif
}

CodigoJpeg CodificadorJpeg::codificar(const std::uint8_t* base, std::int64_t passo, int x, int y,
                                      int largura, int altura, std::uint8_t* destino,
                                      std::size_t capacidade, std::size_t* tamanho) {
    // The sum is done in 64 bits, as x + largura could overflow an int. With x = 100 and largura =
    // 200, passo must be at least 1,200; it must also fit the int that TurboJPEG takes.
    if (!manipulador_ || base == nullptr || destino == nullptr || tamanho == nullptr || x < 0 ||
        y < 0 || largura < 1 || altura < 1 || passo < 4 * (std::int64_t{x} + largura) ||
        passo > INT_MAX) {
        return JPEG_PARAMETRO_INVALIDO;
    }
    const std::size_t maximo = tamanho_maximo(largura, altura);
    if (maximo == 0) {
        return JPEG_PARAMETRO_INVALIDO;
    }
    // With NOREALLOC the buffer cannot grow, so the worst case must fit beforehand, even if the
    // real JPEG would be smaller.
    if (capacidade < maximo) {
        return JPEG_DESTINO_PEQUENO;
    }
    // With passo 400, x = 10 and y = 2, the rectangle starts at byte 2 * 400 + 4 * 10 = 840.
    const std::uint8_t* origem = base +
                                 static_cast<std::size_t>(y) * static_cast<std::size_t>(passo) +
                                 4 * static_cast<std::size_t>(x);
    unsigned char* saida = destino;
#if KIV_TURBOJPEG_3
    std::size_t obtido = capacidade;
    const int r = tj3Compress8(manipulador_.get(), origem, largura, static_cast<int>(passo), altura,
                               TJPF_BGRA, &saida, &obtido);
#else
    unsigned long obtido = capacidade;
    const int r =
        tjCompress2(manipulador_.get(), origem, largura, static_cast<int>(passo), altura, TJPF_BGRA,
                    &saida, &obtido, TJSAMP_444, qualidade_, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
#endif
    if (saida != destino) {
        // Cannot happen with NOREALLOC; should it, the buffer is TurboJPEG's to free.
#if KIV_TURBOJPEG_3
        tj3Free(saida);
#else
        tjFree(saida);
#endif
        return JPEG_FALHA;
    }
    if (r != 0) {
        return JPEG_FALHA;
    }
    *tamanho = static_cast<std::size_t>(obtido);
    return JPEG_OK;
}

}  // namespace kiv::codificacao
