// Which parts of the screen changed since the previous frame, in 64 x 64 tiles merged into
// a short list of rectangles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "captura/interfaces.h"

namespace kiv::codificacao {

// A rectangle of the captured frame, in pixels.
struct Retangulo {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t largura = 0;
    std::uint32_t altura = 0;

    friend bool operator==(const Retangulo&, const Retangulo&) = default;
};

inline constexpr std::int32_t LADO_BLOCO = 64;
// A change of at least this share of the frame area goes out as the whole frame.
inline constexpr double FRACAO_QUADRO_INTEIRO = 0.6;
// More merged rectangles than this also go out as the whole frame.
inline constexpr std::size_t MAXIMO_RETANGULOS = 96;

// Where the comparison finds the previous frame.
enum class GuardaAnterior {
    // A private copy, brought up to date tile by tile: for callers that reuse or change
    // their buffer between calls.
    copia,
    // The caller's own buffer of the previous call, which must still hold that frame,
    // unchanged, when the next call is made; a capturer's frames do (see QuadroTela).
    // Saves copying every changed tile, the whole frame when all of it moves.
    referencia,
};

// Compares each new frame with the previous one.
//
// One per session, used only by the frame-loop thread. The buffers grow on the first frame
// and on a size change only; comparing frames of a steady size allocates nothing.
class DiferencaQuadros {
  public:
    explicit DiferencaQuadros(GuardaAnterior guarda = GuardaAnterior::copia) : guarda_(guarda) {}
    DiferencaQuadros(const DiferencaQuadros&) = delete;
    DiferencaQuadros& operator=(const DiferencaQuadros&) = delete;

    // The rectangles of `quadro` that differ from the previous frame, top to bottom, never
    // overlapping; empty when nothing changed or the frame has no pixels (nothing is then
    // stored; with GuardaAnterior::referencia the previous frame is also forgotten, so the
    // next one goes out whole). The first frame, a frame of another size, and a change
    // covering 60 % of the area or more than 96 rectangles answer the single whole-frame
    // rectangle. `quadro` becomes the previous frame: copied, only the changed tiles, or
    // remembered by address. The answer stays valid until the next call.
    std::span<const Retangulo> comparar(const captura::QuadroTela& quadro);

    // Size of the frame held as the previous one; 0 x 0 before the first frame.
    std::int32_t largura() const { return largura_; }
    std::int32_t altura() const { return altura_; }

  private:
    // Tiles c0 to c1 - 1 of rows r0 to r0 + n - 1, while merging.
    struct Faixa {
        std::uint32_t c0, c1, r0, n;
    };

    struct Geometria;

    std::span<const Retangulo> quadro_inteiro();
    void recomecar(const captura::QuadroTela& quadro, const Geometria& g);
    std::uint64_t comparar_faixa(const captura::QuadroTela& quadro, const std::uint8_t* velho,
                                 std::size_t velho_passo, const Geometria& g, std::size_t i);
    bool marcar_faixa(const captura::QuadroTela& quadro, const std::uint8_t* velho,
                      std::size_t velho_passo, const Geometria& g, std::uint8_t* marcas,
                      std::size_t y0, std::size_t y1);
    std::size_t marcar_linha(const std::uint8_t* novo, const std::uint8_t* velho,
                             std::size_t bytes_linha, std::uint8_t* marcas);
    std::span<const Retangulo> retangulos(std::uint64_t alterado, const Geometria& g);
    void juntar_blocos(std::size_t colunas, std::size_t linhas);

    GuardaAnterior guarda_;
    bool tem_anterior_ = false;
    std::vector<std::uint8_t> anterior_;            // copia: rows packed, 4 * largura_ bytes each
    const std::uint8_t* dados_anterior_ = nullptr;  // first row of the previous frame
    std::size_t passo_anterior_ = 0;
    std::int32_t largura_ = 0;
    std::int32_t altura_ = 0;
    std::vector<std::uint8_t> alterados_;  // one flag per tile, row-major
    std::vector<std::uint32_t> trechos_;   // runs of still unchanged tile columns, [c0, c1)
    std::vector<Faixa> abertos_, novos_, fechados_;
    std::vector<Retangulo> resultado_;
};

}  // namespace kiv::codificacao
