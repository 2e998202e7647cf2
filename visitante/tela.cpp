#include "visitante/tela.h"

#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "codificacao/pool_trabalhadores.h"

namespace kiv::visitante {

struct Tela::Decodificadores {
    std::unique_ptr<codificacao::PoolTrabalhadores> pool;
    std::vector<tjhandle> handles;  // one per worker; handles[0] is the calling thread's

    explicit Decodificadores(int quantos) {
        pool = codificacao::PoolTrabalhadores::criar(std::max(quantos, 1));
        const size_t n = pool ? size_t(pool->tamanho()) : 1;
        handles.reserve(n);
        while (handles.size() < n) {
            tjhandle h = tjInitDecompress();
            if (h == nullptr)
                break;
            handles.push_back(h);
        }
        // Short of a handle for every thread, the caller decodes alone (or, without even
        // its own, aplicar_quadro says so).
        if (handles.size() < n)
            pool = codificacao::PoolTrabalhadores::criar(1);
    }
    ~Decodificadores() {
        pool.reset();  // the threads end before their handles go
        for (tjhandle h : handles)
            tjDestroy(h);
    }
    int tamanho() const { return pool ? pool->tamanho() : 1; }
};

// One tile of the frame being applied, validated, with the outcome of its decoding.
struct Tela::TrabalhoBloco {
    const uint8_t* dados = nullptr;
    unsigned long tamanho = 0;
    RetanguloTela retangulo;
    bool desenhado = false;
    std::string erro;  // set only when decoding failed
};

Tela::Tela()
    : Tela(codificacao::PoolTrabalhadores::tamanho_para(
          codificacao::PoolTrabalhadores::nucleos_disponiveis())) {}
Tela::Tela(int decodificadores, size_t area_por_decodificador)
    : decodificadores_(std::make_unique<Decodificadores>(decodificadores)),
      area_por_decodificador_(std::max<size_t>(area_por_decodificador, 1)) {}
Tela::~Tela() = default;

int Tela::decodificadores() const {
    return decodificadores_->tamanho();
}

void Tela::redimensionar(uint16_t largura, uint16_t altura) {
    largura_ = largura;
    altura_ = altura;
    pixels_.assign(size_t{largura} * altura * 4, 0);
    for (size_t i = 3; i < pixels_.size(); i += 4)
        pixels_[i] = 0xFF;
    memoria_ = pixels_.data();
    alterados_.clear();
    alterados_.push_back({0, 0, largura, altura});
}

bool Tela::usar_memoria(uint8_t* memoria, uint16_t largura, uint16_t altura) {
    if (memoria == nullptr || largura != largura_ || altura != altura_ || largura_ == 0 ||
        altura_ == 0)
        return false;
    if (memoria == memoria_)
        return true;
    std::memcpy(memoria, memoria_, size_t{largura_} * altura_ * 4);
    memoria_ = memoria;
    std::vector<uint8_t>().swap(pixels_);
    return true;
}

void Tela::usar_memoria_propria(const uint8_t* memoria) {
    if (memoria == nullptr || memoria != memoria_ || !pixels_.empty())
        return;
    pixels_.assign(memoria_, memoria_ + size_t{largura_} * altura_ * 4);
    memoria_ = pixels_.data();
}

bool Tela::aplicar_quadro(const uint8_t* pacote, size_t tamanho, codec::InfoQuadro& info,
                          std::string& erro) {
    codec::CodigoProtocolo codigo = pacote_ler_quadro(pacote, tamanho, &info);
    if (codigo != codec::PROTO_OK) {
        erro = fmt::format("quadro inválido: {}", codec::protocolo_mensagem_erro(codigo));
        return false;
    }
    if (decodificadores_->handles.empty()) {
        erro = "não foi possível iniciar o decodificador JPEG";
        return false;
    }
    tjhandle proprio = decodificadores_->handles[0];
    if (info.largura != largura_ || info.altura != altura_)
        redimensionar(info.largura, info.altura);
    else
        alterados_.clear();
    // A frame holds at most this many tiles; reserved once, so later frames reuse it.
    const size_t reserva = std::max<size_t>(1024, size_t{info.quantidade_blocos} + 1);
    if (alterados_.capacity() < size_t{info.quantidade_blocos} + 1)
        alterados_.reserve(reserva);
    if (trabalhos_.capacity() < info.quantidade_blocos)
        trabalhos_.reserve(reserva);
    trabalhos_.clear();

    // First every tile's place and header, on this thread (a header is read in a few
    // microseconds); the first fault ends the list, and only the tiles before it are drawn.
    std::optional<std::string> falha_cabecalho;
    size_t cursor = 0;
    for (uint16_t i = 0; i < info.quantidade_blocos; ++i) {
        codec::BlocoQuadro bloco{};
        codigo = codec::pacote_proximo_bloco(pacote, tamanho, &cursor, &bloco);
        if (codigo != codec::PROTO_OK) {
            falha_cabecalho =
                fmt::format("bloco {} inválido: {}", i, codec::protocolo_mensagem_erro(codigo));
            break;
        }
        const uint8_t* dados = pacote + bloco.deslocamento_dados;
        int largura = 0, altura = 0, subamostragem = 0, cores = 0;
        if (tjDecompressHeader3(proprio, dados, bloco.tamanho_dados, &largura, &altura,
                                &subamostragem, &cores) != 0) {
            falha_cabecalho =
                fmt::format("bloco {}: JPEG ilegível ({})", i, tjGetErrorStr2(proprio));
            break;
        }
        // The decoder scales to fit whatever size it is asked for; only an exact match
        // keeps the picture where the rectangle says and inside the framebuffer.
        if (largura != bloco.largura || altura != bloco.altura) {
            falha_cabecalho = fmt::format("bloco {}: JPEG de {}x{} num retângulo de {}x{}", i,
                                          largura, altura, bloco.largura, bloco.altura);
            break;
        }
        TrabalhoBloco& t = trabalhos_.emplace_back();
        t.dados = dados;
        t.tamanho = bloco.tamanho_dados;
        t.retangulo = {bloco.x, bloco.y, bloco.largura, bloco.altura};
    }

    // Then the tiles side by side: they never overlap, so each decoder writes only its own
    // pixels. Once a tile fails, tiles after it not yet started are left alone, as a
    // decoding in order would leave them.
    std::atomic<size_t> primeira_falha{SIZE_MAX};
    const int passo_tela = passo();
    auto decodificar = [&](size_t indice, int trabalhador) {
        if (indice > primeira_falha.load(std::memory_order_relaxed))
            return;
        TrabalhoBloco& t = trabalhos_[indice];
        tjhandle h = decodificadores_->handles[size_t(trabalhador)];
        const RetanguloTela& r = t.retangulo;
        uint8_t* destino = memoria_ + (size_t{r.y} * largura_ + r.x) * 4;
        // TJPF_BGRX leaves the fourth byte as it was (0xFF from redimensionar).
        if (tjDecompress2(h, t.dados, t.tamanho, destino, r.largura, passo_tela, r.altura,
                          TJPF_BGRX, 0) == 0) {
            t.desenhado = true;
            return;
        }
        t.erro = tjGetErrorStr2(h);
        size_t antes = primeira_falha.load(std::memory_order_relaxed);
        while (indice < antes &&
               !primeira_falha.compare_exchange_weak(antes, indice, std::memory_order_relaxed)) {
        }
    };
    // As many decoders as the frame's area keeps busy: every decoder woken costs a thread
    // switch and its own cache, so a small change or an ordinary screen stays on the calling
    // thread, and only a larger area is spread out. Each one takes the next tile left.
    size_t area = 0;
    for (const TrabalhoBloco& t : trabalhos_)
        area += size_t{t.retangulo.largura} * t.retangulo.altura;
    const size_t lotes =
        std::min<size_t>({(area + area_por_decodificador_ - 1) / area_por_decodificador_,
                          trabalhos_.size(), size_t(decodificadores_->tamanho())});
    std::atomic<size_t> proximo{0};
    auto lote = [&](size_t, int trabalhador) {
        for (size_t i = proximo.fetch_add(1, std::memory_order_relaxed); i < trabalhos_.size();
             i = proximo.fetch_add(1, std::memory_order_relaxed))
            decodificar(i, trabalhador);
    };
    decodificadores_->pool->executar(lotes, lote);

    std::optional<std::string> falha_decodificando;
    for (size_t i = 0; i < trabalhos_.size(); ++i) {
        const TrabalhoBloco& t = trabalhos_[i];
        if (t.desenhado)
            alterados_.push_back(t.retangulo);
        else if (!t.erro.empty() && !falha_decodificando)
            falha_decodificando =
                fmt::format("bloco {}: falha ao decodificar o JPEG ({})", i, t.erro);
    }
    // A tile that failed to decode comes before any fault found while reading headers.
    if (falha_decodificando || falha_cabecalho) {
        erro = std::move(falha_decodificando ? *falha_decodificando : *falha_cabecalho);
        return false;
    }
    return true;
}

bool Tela::salvar_png(const std::filesystem::path& caminho, std::string& erro) const {
    if (largura_ == 0 || altura_ == 0) {
        erro = "ainda não há tela para salvar";
        return false;
    }
    return escrever_png(caminho, largura_, altura_, memoria_, true, erro);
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

bool escrever_png_rgb(const std::filesystem::path& caminho, uint32_t largura, uint32_t altura,
                      const uint8_t* pixels, std::string& erro) {
    return escrever_png(caminho, largura, altura, pixels, false, erro);
}

bool escrever_png(const std::filesystem::path& caminho, uint32_t largura, uint32_t altura,
                  const uint8_t* pixels, bool bgrx, std::string& erro) {
    std::filesystem::path temporario = caminho;
    temporario += ".tmp";
    bool gravado = false;
    {
        Arquivo arquivo{std::fopen(temporario.c_str(), "wb")};
        if (arquivo.f == nullptr) {
            erro = fmt::format("não foi possível criar {}", temporario.string());
            return false;
        }
        EscritorPng escritor;
        escritor.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (escritor.png != nullptr)
            escritor.info = png_create_info_struct(escritor.png);
        gravado =
            escritor.info != nullptr && gravar(escritor, arquivo.f, largura, altura, pixels, bgrx);
        gravado = std::fflush(arquivo.f) == 0 && gravado;
        gravado = std::fclose(std::exchange(arquivo.f, nullptr)) == 0 && gravado;
    }
    std::error_code falha;
    if (gravado)
        std::filesystem::rename(temporario, caminho, falha);
    if (!gravado || falha) {
        std::filesystem::remove(temporario, falha);
        erro = fmt::format("não foi possível gravar {}", caminho.string());
        return false;
    }
    return true;
}

}  // namespace kiv::visitante
