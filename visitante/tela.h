// The technician's copy of the shared screen: frame packets decoded in place into one
// 32-bit BGRX surface (the layout cairo's RGB24 images use on little-endian machines, so a
// window can draw straight from it), which can also be written as a PNG file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocolo/codec/mensagens.h"

namespace kiv::dadevi::visitante {

struct RetanguloTela {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t largura = 0;
    uint16_t altura = 0;
};

// Not thread-safe: one thread applies frames; others reach it under their own lock.
class Tela {
  public:
    Tela();
    ~Tela();
    Tela(const Tela&) = delete;
    Tela& operator=(const Tela&) = delete;

    // Starts a black screen of that size (also what a frame of another size does).
    void redimensionar(uint16_t largura, uint16_t altura);

    // Validates one PACOTE_QUADRO as a whole, then decodes its tiles into the screen. Each
    // JPEG must be exactly the size of its rectangle. On failure returns a Portuguese
    // message; tiles before the faulty one may already have been drawn (and are listed in
    // alterados). Once the screen has its size, a frame allocates nothing.
    std::optional<std::string> aplicar_quadro(const uint8_t* pacote, size_t tamanho,
                                              InfoQuadro& info);

    uint16_t largura() const { return largura_; }
    uint16_t altura() const { return altura_; }
    // Rows top to bottom, passo() bytes each, 4 bytes (B, G, R, 0xFF) per pixel.
    const std::vector<uint8_t>& pixels() const { return pixels_; }
    uint8_t* dados() { return pixels_.data(); }
    int passo() const { return int{largura_} * 4; }
    // The rectangles the last aplicar_quadro drew (all of the screen after a new size).
    const std::vector<RetanguloTela>& alterados() const { return alterados_; }

    // Writes the screen as an 8-bit RGB PNG through a ".tmp" file renamed into place.
    std::optional<std::string> salvar_png(const std::filesystem::path& caminho) const;

  private:
    struct Descompressor;
    std::unique_ptr<Descompressor> descompressor_;
    uint16_t largura_ = 0;
    uint16_t altura_ = 0;
    std::vector<uint8_t> pixels_;
    std::vector<RetanguloTela> alterados_;
};

// Writes width × height RGB pixels (rows without padding) as an 8-bit RGB PNG.
std::optional<std::string> escrever_png_rgb(const std::filesystem::path& caminho, uint32_t largura,
                                            uint32_t altura, const uint8_t* pixels);
// The same from rows of 4 bytes per pixel (B, G, R, unused), as Tela keeps them.
std::optional<std::string> escrever_png(const std::filesystem::path& caminho, uint32_t largura,
                                        uint32_t altura, const uint8_t* pixels, bool bgrx);

}  // namespace kiv::dadevi::visitante
