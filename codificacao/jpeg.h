// JPEG images of rectangles of a captured frame, through TurboJPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kiv::codificacao {

// Result of CodificadorJpeg::codificar; 0 to 2 are numbered as the protocol codes.
enum CodigoJpeg : int {
    JPEG_OK = 0,
    JPEG_PARAMETRO_INVALIDO = 1,
    JPEG_DESTINO_PEQUENO = 2,
    JPEG_FALHA = 4,  // TurboJPEG refused or failed
};

namespace detalhe {
struct LiberarTurboJpeg {
    void operator()(void* manipulador) const;
};
}  // namespace detalhe

// Owned TurboJPEG compression handle (tjhandle).
using ManipuladorTurboJpeg = std::unique_ptr<void, detalhe::LiberarTurboJpeg>;

// Encodes with fixed settings: the given quality, no chroma subsampling (4:4:4), the fast
// integer DCT, and the caller's destination buffer only (TurboJPEG never allocates one).
//
// One per session, used from the frame-loop thread only; a TurboJPEG handle is not safe to
// share between threads.
class CodificadorJpeg {
  public:
    // Nothing when the quality is outside 1 to 100 or TurboJPEG refuses a setting.
    static std::unique_ptr<CodificadorJpeg> criar(int qualidade);

    // The largest JPEG a largura x altura rectangle can give with these settings; 0 when
    // either is below 1 or the size cannot be represented.
    static std::size_t tamanho_maximo(int largura, int altura);

    // Encodes the rectangle (x, y, largura, altura) of the frame whose first pixel is at
    // `base`, rows `passo` bytes apart, 4 bytes per pixel in the order blue, green, red,
    // unused. Writes the JPEG at `destino` and its size in *tamanho. The caller guarantees
    // that rows y to y + altura - 1 exist.
    //   JPEG_PARAMETRO_INVALIDO: a null pointer, x or y negative, an empty rectangle, passo
    //     below 4 * (x + largura) or above 2,147,483,647;
    //   JPEG_DESTINO_PEQUENO: capacidade below tamanho_maximo(largura, altura), nothing
    //     encoded;
    //   JPEG_FALHA: TurboJPEG reported an error.
    CodigoJpeg codificar(const std::uint8_t* base, std::int64_t passo, int x, int y, int largura,
                         int altura, std::uint8_t* destino, std::size_t capacidade,
                         std::size_t* tamanho);

    int qualidade() const { return qualidade_; }

  private:
    CodificadorJpeg(ManipuladorTurboJpeg manipulador, int qualidade)
        : manipulador_(std::move(manipulador)), qualidade_(qualidade) {}

    ManipuladorTurboJpeg manipulador_;
    int qualidade_;
};

}  // namespace kiv::codificacao
