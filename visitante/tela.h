// The technician's copy of the shared screen: frame packets decoded in place into one
// 32-bit BGRX surface (the layout cairo's RGB24 images use on little-endian machines, so a
// window can draw straight from it), which can also be written as a PNG file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocolo/codec/mensagens.h"

namespace kiv::visitante {

struct RetanguloTela {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t largura = 0;
    uint16_t altura = 0;
};

// Not thread-safe: one thread applies frames; others reach it under their own lock. The
// tiles of one frame packet never overlap, so a small pool of decoders, each with its own
// TurboJPEG handle, draws them side by side while aplicar_quadro waits, when the frame is
// large enough to need more than the calling thread; between frames its threads sleep.
class Tela {
  public:
    // Decoders sized for this machine: one per core, 1 to 8 (one core: no thread at all).
    Tela();
    // Up to `decodificadores` working on a frame, the calling thread included; 1 decodes
    // every tile on the calling thread, in order. Another decoder is woken for each
    // `area_por_decodificador` pixels of the frame's tiles (a whole 1920 x 1080 screen
    // unless told), so that a frame only a few cores can speed up does not pay for more.
    static constexpr size_t AREA_POR_DECODIFICADOR = size_t{1920} * 1080;
    explicit Tela(int decodificadores, size_t area_por_decodificador = AREA_POR_DECODIFICADOR);
    ~Tela();
    Tela(const Tela&) = delete;
    Tela& operator=(const Tela&) = delete;

    // Starts a black screen of that size (also what a frame of another size does).
    void redimensionar(uint16_t largura, uint16_t altura);

    // Validates one PACOTE_QUADRO as a whole, then decodes its tiles into the screen and
    // returns once every one is drawn. Each JPEG must be exactly the size of its rectangle.
    // On failure returns false with a Portuguese message naming the first faulty tile in
    // `erro`; the tiles before
    // it are drawn (and listed in alterados). A fault seen in a tile's header or place
    // leaves every later tile undrawn; one seen only while decoding may let later tiles,
    // already in other decoders' hands, be drawn too (they are listed as well). Once the
    // screen has its size, a frame allocates nothing.
    bool aplicar_quadro(const uint8_t* pacote, size_t tamanho, codec::InfoQuadro& info,
                        std::string& erro);

    uint16_t largura() const { return largura_; }
    uint16_t altura() const { return altura_; }
    // Rows top to bottom, passo() bytes each, 4 bytes (B, G, R, 0xFF) per pixel.
    const uint8_t* pixels() const { return memoria_; }
    uint8_t* dados() { return memoria_; }
    int passo() const { return int{largura_} * 4; }

    // From now on the screen is drawn into `memoria` (largura x altura pixels, passo() bytes
    // a row, kept by the caller), with the picture so far copied in; false, and nothing
    // changed, when the screen has another size now. A window hands over memory that its
    // display server reads directly, so that painting a frame copies nothing. The screen
    // gives the memory up by itself at a new size; usar_memoria_propria gives it back at
    // once.
    bool usar_memoria(uint8_t* memoria, uint16_t largura, uint16_t altura);
    // Back to memory of its own (the picture copied), if it was drawing into `memoria`.
    void usar_memoria_propria(const uint8_t* memoria);
    // Decoders working on a frame, the calling thread included.
    int decodificadores() const;
    // The rectangles the last aplicar_quadro drew (all of the screen after a new size), in
    // the packet's order.
    const std::vector<RetanguloTela>& alterados() const { return alterados_; }

    // Writes the screen as an 8-bit RGB PNG through a ".tmp" file renamed into place. False,
    // with the message in `erro`, when it could not.
    bool salvar_png(const std::filesystem::path& caminho, std::string& erro) const;

  private:
    struct Decodificadores;
    struct TrabalhoBloco;
    std::unique_ptr<Decodificadores> decodificadores_;
    std::vector<TrabalhoBloco> trabalhos_;  // the tiles of the frame being applied
    size_t area_por_decodificador_;
    uint16_t largura_ = 0;
    uint16_t altura_ = 0;
    std::vector<uint8_t> pixels_;  // the screen's own memory, empty while it draws elsewhere
    uint8_t* memoria_ = nullptr;   // where it draws: pixels_ or the caller's
    std::vector<RetanguloTela> alterados_;
};

// Writes width × height RGB pixels (rows without padding) as an 8-bit RGB PNG. False, with
// the message in `erro`, when it could not.
bool escrever_png_rgb(const std::filesystem::path& caminho, uint32_t largura, uint32_t altura,
                      const uint8_t* pixels, std::string& erro);
// The same from rows of 4 bytes per pixel (B, G, R, unused), as Tela keeps them.
bool escrever_png(const std::filesystem::path& caminho, uint32_t largura, uint32_t altura,
                  const uint8_t* pixels, bool bgrx, std::string& erro);

}  // namespace kiv::visitante
