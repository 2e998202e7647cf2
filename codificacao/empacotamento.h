// Packing the changed rectangles of one frame as JPEG tiles into PACOTE_QUADRO messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "captura/interfaces.h"
#include "codificacao/diferenca.h"
#include "codificacao/jpeg.h"
#include "codificacao/pool_codificacao.h"

namespace kiv::codificacao {

// Non-owning reference to the caller's "send one frame message" step, any callable
// bool(const std::uint8_t* pacote, std::size_t tamanho) that answers true once the whole
// message went out. It must outlive the call it is passed to. Taking a reference rather
// than a std::function keeps the frame loop free of allocations.
class EnvioQuadro {
  public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, EnvioQuadro>)
        EnvioQuadro(F& funcao)  // NOLINT: implicit on purpose, a lambda is passed as it is
        : objeto_(static_cast<void*>(&funcao)),
          chamar_([](void* o, const std::uint8_t* p, std::size_t n) {
              return static_cast<bool>((*static_cast<F*>(o))(p, n));
          }) {}

    bool operator()(const std::uint8_t* pacote, std::size_t tamanho) const {
        return chamar_(objeto_, pacote, tamanho);
    }

  private:
    void* objeto_;
    bool (*chamar_)(void*, const std::uint8_t*, std::size_t);
};

// With a pool, a large change becomes up to this many jobs per encoder (whole rectangles
// or bands of them), so a frame never gains more than that many extra JPEG headers.
inline constexpr int FAIXAS_POR_CODIFICADOR = 4;
// ... and no band smaller than this many pixels. A 1920-pixel-wide screen is then cut into
// bands of one tile row (64 rows): about two jobs per encoder of a pool of 8, so one
// encoder that lags, or a band of dense text, holds the frame back by a 17th of it rather
// than a 6th, for some 2 % more bytes.
inline constexpr std::uint64_t AREA_MINIMA_FAIXA = 64 * 1024;
// A rectangle below this many pixels goes whole: it encodes in a millisecond or two alone,
// and its few tens of kilobytes would carry each extra header at a higher share.
inline constexpr std::uint64_t AREA_MINIMA_DIVISAO = 512 * 1024;

enum ResultadoEmpacotamento : int {
    EMPACOTAMENTO_OK = 0,
    // Frame not 1 to 16,384 pixels on each side, no pixels, an empty rectangle or one
    // outside the frame, or more than 4,096 tiles in one message.
    EMPACOTAMENTO_INVALIDO = 1,
    EMPACOTAMENTO_FALHA_CODIFICACAO = 2,  // the encoder answered an error
    EMPACOTAMENTO_BLOCO_GRANDE = 3,       // a one-row tile does not fit even an empty message
    EMPACOTAMENTO_FALHA_ENVIO = 4,        // the send step answered false
    EMPACOTAMENTO_SEM_MEMORIA = 5,        // the JPEG scratch buffer could not grow
};

// Log text of a result (static storage).
const char* empacotamento_mensagem(ResultadoEmpacotamento r);

// The packing state of one session: the message buffer (the largest packet, allocated
// once), a JPEG scratch buffer that only grows, and the number of the next message, from 0.
//
// Used from the frame-loop thread only. Once the scratch buffers have reached the largest
// frame's needs, packing allocates nothing.
//
// With a pool of more than one encoder, a large change is encoded side by side: the
// rectangles, and horizontal bands of the large ones (a multiple of 64 rows high, so the
// JPEG blocks fall where they would in the whole rectangle and decode to the same
// pixels), become jobs for the pool; the tiles are then packed in the same order and
// under the same message rules as when one thread encodes everything, bands top to bottom
// in place of their rectangle.
class EmpacotadorQuadros {
  public:
    // Nothing when the message buffer cannot be allocated. `pool`, when given, must outlive
    // the packer and be used by no one else while `empacotar` runs.
    static std::unique_ptr<EmpacotadorQuadros> criar(PoolCodificacao* pool = nullptr);

    // Encodes every rectangle of `retangulos` (in their order) from `quadro` and sends them
    // as tiles of PACOTE_QUADRO messages through `enviar`, which is called once per
    // message. The tiles of one call share a message; only a tile that would take the
    // message past the largest packet starts another one, with the next number; a tile too
    // large for any message is cut into bands of rows, each its own tile. Every
    // message built is numbered, even if its send then fails. An empty list sends nothing.
    // Any result other than EMPACOTAMENTO_OK means the session cannot go on: what was
    // already sent stays sent, the rest of this frame is dropped.
    ResultadoEmpacotamento empacotar(const captura::QuadroTela& quadro,
                                     std::span<const Retangulo> retangulos,
                                     CodificadorJpeg& codificador, EnvioQuadro enviar);

    // Number the next message will carry.
    std::uint32_t proximo_numero() const { return numero_quadro_; }

  private:
    EmpacotadorQuadros(std::unique_ptr<std::uint8_t[]> mensagem, PoolCodificacao* pool)
        : mensagem_(std::move(mensagem)), pool_(pool) {}

    bool iniciar_mensagem(const captura::QuadroTela& quadro);
    ResultadoEmpacotamento empacotar_retangulo(const captura::QuadroTela& quadro,
                                               const Retangulo& r, CodificadorJpeg& codificador,
                                               EnvioQuadro& enviar);
    ResultadoEmpacotamento anexar_bloco(const captura::QuadroTela& quadro, const Retangulo& r,
                                        const std::uint8_t* jpeg, std::size_t tamanho_jpeg,
                                        CodificadorJpeg& codificador, EnvioQuadro& enviar);
    ResultadoEmpacotamento empacotar_em_paralelo(const captura::QuadroTela& quadro,
                                                 std::span<const Retangulo> retangulos,
                                                 CodificadorJpeg& codificador, EnvioQuadro& enviar);
    bool preparar_trabalhos(std::span<const Retangulo> retangulos, int encarregados);

    std::unique_ptr<std::uint8_t[]> mensagem_;
    std::size_t tamanho_mensagem_ = 0;
    std::unique_ptr<std::uint8_t[]> rascunho_;
    std::size_t capacidade_rascunho_ = 0;
    std::uint32_t numero_quadro_ = 0;

    PoolCodificacao* pool_;
    std::vector<TrabalhoJpeg> trabalhos_;  // keeps its capacity between frames
    // The JPEGs of all jobs of a frame side by side; the rectangles never overlap, so this
    // stays near 3 bytes per pixel of the frame.
    std::unique_ptr<std::uint8_t[]> area_jpegs_;
    std::size_t capacidade_area_ = 0;
};

}  // namespace kiv::codificacao
