#include "visitante/tela.h"

#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <system_error>
#include <utility>

namespace kiv::dadevi::visitante {

struct Tela::Descompressor {
    tjhandle handle = tjInitDecompress();
    ~Descompressor() {
        if (handle != nullptr)
            tjDestroy(handle);
    }
};

Tela::Tela() : descompressor_(std::make_unique<Descompressor>()) {}
Tela::~Tela() = default;

void Tela::redimensionar(uint16_t largura, uint16_t altura) {
    largura_ = largura;
    altura_ = altura;
    pixels_.assign(size_t{largura} * altura * 4, 0);
    for (size_t i = 3; i < pixels_.size(); i += 4)
        pixels_[i] = 0xFF;
    alterados_.clear();
    alterados_.push_back({0, 0, largura, altura});
}

std::optional<std::string> Tela::aplicar_quadro(const uint8_t* pacote, size_t tamanho,
                                                InfoQuadro& info) {
    CodigoProtocolo codigo = pacote_ler_quadro(pacote, tamanho, &info);
    if (codigo != PROTO_OK)
        return fmt::format("quadro inválido: {}", protocolo_mensagem_erro(codigo));
    if (descompressor_->handle == nullptr)
        return std::string("não foi possível iniciar o decodificador JPEG");
    if (info.largura != largura_ || info.altura != altura_)
        redimensionar(info.largura, info.altura);
    else
        alterados_.clear();
    // A frame holds at most this many tiles; reserved once, so later frames reuse it.
    if (alterados_.capacity() < size_t{info.quantidade_blocos} + 1)
        alterados_.reserve(std::max<size_t>(1024, size_t{info.quantidade_blocos} + 1));

    size_t cursor = 0;
    for (uint16_t i = 0; i < info.quantidade_blocos; ++i) {
        BlocoQuadro bloco{};
        codigo = pacote_proximo_bloco(pacote, tamanho, &cursor, &bloco);
        if (codigo != PROTO_OK)
            return fmt::format("bloco {} inválido: {}", i, protocolo_mensagem_erro(codigo));
        const uint8_t* dados = pacote + bloco.deslocamento_dados;
        int largura = 0, altura = 0, subamostragem = 0, cores = 0;
        if (tjDecompressHeader3(descompressor_->handle, dados, bloco.tamanho_dados, &largura,
                                &altura, &subamostragem, &cores) != 0) {
            return fmt::format("bloco {}: JPEG ilegível ({})", i,
                               tjGetErrorStr2(descompressor_->handle));
        }
        // The decoder scales to fit whatever size it is asked for; only an exact match
        // keeps the picture where the rectangle says and inside the framebuffer.
        if (largura != bloco.largura || altura != bloco.altura) {
            return fmt::format("bloco {}: JPEG de {}x{} num retângulo de {}x{}", i, largura, altura,
                               bloco.largura, bloco.altura);
        }
        uint8_t* destino = pixels_.data() + (size_t{bloco.y} * largura_ + bloco.x) * 4;
        // TJPF_BGRX leaves the fourth byte as it was (0xFF from redimensionar).
        if (tjDecompress2(descompressor_->handle, dados, bloco.tamanho_dados, destino, largura,
                          passo(), altura, TJPF_BGRX, 0) != 0) {
            return fmt::format("bloco {}: falha ao decodificar o JPEG ({})", i,
                               tjGetErrorStr2(descompressor_->handle));
        }
        alterados_.push_back({bloco.x, bloco.y, bloco.largura, bloco.altura});
    }
    return std::nullopt;
}

std::optional<std::string> Tela::salvar_png(const std::filesystem::path& caminho) const {
    if (largura_ == 0 || altura_ == 0)
        return std::string("ainda não há tela para salvar");
    return escrever_png(caminho, largura_, altura_, pixels_.data(), true);
}

namespace {

struct Arquivo {
    std::FILE* f;
    ~Arquivo() {
        if (f != nullptr)
            std::fclose(f);
    }
};

struct EscritorPng {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~EscritorPng() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

// libpng reports errors by longjmp; kept apart so no C++ object with a destructor lives
// in the frame that setjmp saves.
bool gravar(EscritorPng& e, std::FILE* f, uint32_t largura, uint32_t altura, const uint8_t* pixels,
            bool bgrx) {
    if (setjmp(png_jmpbuf(e.png)))
        return false;
    png_init_io(e.png, f);
    png_set_IHDR(e.png, e.info, largura, altura, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(e.png, e.info);
    if (bgrx) {
        // The surface's own rows, the fourth byte dropped by libpng.
        png_set_bgr(e.png);
        png_set_filler(e.png, 0, PNG_FILLER_AFTER);
    }
    const size_t passo = size_t{largura} * (bgrx ? 4 : 3);
    for (uint32_t y = 0; y < altura; ++y)
        png_write_row(e.png, pixels + y * passo);
    png_write_end(e.png, nullptr);
    return true;
}

}  // namespace

std::optional<std::string> escrever_png_rgb(const std::filesystem::path& caminho, uint32_t largura,
                                            uint32_t altura, const uint8_t* pixels) {
    return escrever_png(caminho, largura, altura, pixels, false);
}

std::optional<std::string> escrever_png(const std::filesystem::path& caminho, uint32_t largura,
                                        uint32_t altura, const uint8_t* pixels, bool bgrx) {
    std::filesystem::path temporario = caminho;
    temporario += ".tmp";
    bool gravado = false;
    {
        Arquivo arquivo{std::fopen(temporario.c_str(), "wb")};
        if (arquivo.f == nullptr)
            return fmt::format("não foi possível criar {}", temporario.string());
        EscritorPng escritor;
        escritor.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (escritor.png != nullptr)
            escritor.info = png_create_info_struct(escritor.png);
        gravado =
            escritor.info != nullptr && gravar(escritor, arquivo.f, largura, altura, pixels, bgrx);
        gravado = std::fflush(arquivo.f) == 0 && gravado;
        gravado = std::fclose(std::exchange(arquivo.f, nullptr)) == 0 && gravado;
    }
    std::error_code erro;
    if (gravado)
        std::filesystem::rename(temporario, caminho, erro);
    if (!gravado || erro) {
        std::filesystem::remove(temporario, erro);
        return fmt::format("não foi possível gravar {}", caminho.string());
    }
    return std::nullopt;
}

}  // namespace kiv::dadevi::visitante
