#include "codificacao/empacotamento.h"

#include <algorithm>
#include <new>

#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/pacote.h"

namespace kiv::codificacao {

const char* empacotamento_mensagem(ResultadoEmpacotamento r) {
    switch (r) {
        case EMPACOTAMENTO_OK:
            return "Quadro enviado";
        case EMPACOTAMENTO_INVALIDO:
            return "Tela, retângulo ou quantidade de blocos inválidos para o quadro";
        case EMPACOTAMENTO_FALHA_CODIFICACAO:
            return "Falha na codificação JPEG";
        case EMPACOTAMENTO_BLOCO_GRANDE:
            return "Bloco JPEG grande demais para um pacote";
        case EMPACOTAMENTO_FALHA_ENVIO:
            return "Falha ao enviar o quadro";
        case EMPACOTAMENTO_SEM_MEMORIA:
            return "Memória insuficiente para codificar o quadro";
    }
    return "Erro desconhecido no envio do quadro";
}

std::unique_ptr<EmpacotadorQuadros> EmpacotadorQuadros::criar(PoolCodificacao* pool) {
    std::unique_ptr<std::uint8_t[]> m(new (std::nothrow)
                                          std::uint8_t[codec::TAMANHO_MAXIMO_PACOTE]);
    if (!m) {
        return nullptr;
    }
    std::unique_ptr<EmpacotadorQuadros> e(new (std::nothrow)
                                              EmpacotadorQuadros(std::move(m), pool));
    if (e && pool != nullptr) {
        // Room for the usual worst case (every rectangle the comparison can answer, plus the
        // bands of a whole frame) so that packing allocates nothing from the first frame on.
        e->trabalhos_.reserve(MAXIMO_RETANGULOS + 2 * PoolCodificacao::TAMANHO_MAXIMO);
    }
    return e;
}

bool EmpacotadorQuadros::iniciar_mensagem(const captura::QuadroTela& quadro) {
    if (codec::pacote_montar_quadro(numero_quadro_, static_cast<std::uint16_t>(quadro.largura),
                                    static_cast<std::uint16_t>(quadro.altura), mensagem_.get(),
                                    codec::TAMANHO_MAXIMO_PACOTE,
                                    &tamanho_mensagem_) != codec::PROTO_OK) {
        return false;
    }
    ++numero_quadro_;
    return true;
}

ResultadoEmpacotamento EmpacotadorQuadros::empacotar_retangulo(const captura::QuadroTela& quadro,
                                                               const Retangulo& r,
                                                               CodificadorJpeg& codificador,
                                                               EnvioQuadro& enviar) {
    const int w = static_cast<int>(r.largura);
    const int h = static_cast<int>(r.altura);
    const std::size_t necessario = CodificadorJpeg::tamanho_maximo(w, h);
    if (capacidade_rascunho_ < necessario) {
        rascunho_.reset();
        capacidade_rascunho_ = 0;
        rascunho_.reset(new (std::nothrow) std::uint8_t[necessario]);
        if (!rascunho_) {
            return EMPACOTAMENTO_SEM_MEMORIA;
        }
        capacidade_rascunho_ = necessario;
    }
    std::size_t tamanho_jpeg = 0;
    if (codificador.codificar(quadro.dados, quadro.passo, static_cast<int>(r.x),
                              static_cast<int>(r.y), w, h, rascunho_.get(), capacidade_rascunho_,
                              &tamanho_jpeg) != JPEG_OK) {
        return EMPACOTAMENTO_FALHA_CODIFICACAO;
    }
    return anexar_bloco(quadro, r, rascunho_.get(), tamanho_jpeg, codificador, enviar);
}

ResultadoEmpacotamento EmpacotadorQuadros::anexar_bloco(
    const captura::QuadroTela& quadro, const Retangulo& r, const std::uint8_t* jpeg,
    std::size_t tamanho_jpeg, CodificadorJpeg& codificador, EnvioQuadro& enviar) {
    const int h = static_cast<int>(r.altura);
    codec::CodigoProtocolo c = codec::PROTO_TAMANHO_INVALIDO;
    const codec::BlocoQuadro bloco{static_cast<std::uint16_t>(r.x),
                                   static_cast<std::uint16_t>(r.y),
                                   static_cast<std::uint16_t>(r.largura),
                                   static_cast<std::uint16_t>(r.altura),
                                   codec::CODIFICACAO_JPEG,
                                   static_cast<std::uint32_t>(tamanho_jpeg),
                                   0};
    if (tamanho_jpeg <= codec::TAMANHO_MAXIMO_PACOTE) {
        c = codec::pacote_adicionar_bloco(mensagem_.get(), codec::TAMANHO_MAXIMO_PACOTE,
                                          &tamanho_mensagem_, &bloco, jpeg);
    }
    const auto nao_coube = [](codec::CodigoProtocolo k) {
        return k == codec::PROTO_BUFFER_PEQUENO || k == codec::PROTO_TAMANHO_INVALIDO;
    };
    if (nao_coube(c) && tamanho_mensagem_ > codec::TAMANHO_QUADRO_VAZIO) {
        if (!enviar(mensagem_.get(), tamanho_mensagem_)) {
            return EMPACOTAMENTO_FALHA_ENVIO;
        }
        if (!iniciar_mensagem(quadro)) {
            return EMPACOTAMENTO_INVALIDO;
        }
        if (tamanho_jpeg <= codec::TAMANHO_MAXIMO_PACOTE) {
            c = codec::pacote_adicionar_bloco(mensagem_.get(), codec::TAMANHO_MAXIMO_PACOTE,
                                              &tamanho_mensagem_, &bloco, jpeg);
        }
    }
    if (nao_coube(c)) {
        // A detailed screen at a high quality can give a JPEG larger than any packet; it
        // goes out as two bands instead (cut on a row of 8, JPEG's block height), each as
        // its own tile, so the session does not end on such a picture.
        if (h < 2) {
            return EMPACOTAMENTO_BLOCO_GRANDE;
        }
        std::uint32_t corte = r.altura / 2;
        if (r.altura >= 16) {
            corte = (corte + 7) / 8 * 8;
        }
        const ResultadoEmpacotamento cima =
            empacotar_retangulo(quadro, Retangulo{r.x, r.y, r.largura, corte}, codificador, enviar);
        if (cima != EMPACOTAMENTO_OK) {
            return cima;
        }
        return empacotar_retangulo(quadro, Retangulo{r.x, r.y + corte, r.largura, r.altura - corte},
                                   codificador, enviar);
    }
    return c == codec::PROTO_OK ? EMPACOTAMENTO_OK : EMPACOTAMENTO_INVALIDO;
}

ResultadoEmpacotamento EmpacotadorQuadros::empacotar(const captura::QuadroTela& quadro,
                                                     std::span<const Retangulo> retangulos,
                                                     CodificadorJpeg& codificador,
                                                     EnvioQuadro enviar) {
    if (retangulos.empty()) {
        return EMPACOTAMENTO_OK;
    }
    // Checked here rather than left to the codec: the narrowing to 16 bits below and the
    // encoder's reading of the rectangle's rows both rely on it.
    if (quadro.dados == nullptr || quadro.largura < 1 || quadro.altura < 1 ||
        quadro.largura > codec::DIMENSAO_MAXIMA_TELA ||
        quadro.altura > codec::DIMENSAO_MAXIMA_TELA) {
        return EMPACOTAMENTO_INVALIDO;
    }
    const auto largura = static_cast<std::uint32_t>(quadro.largura);
    const auto altura = static_cast<std::uint32_t>(quadro.altura);
    for (const Retangulo& r : retangulos) {
        if (r.largura < 1 || r.altura < 1 || r.x >= largura || r.y >= altura ||
            r.largura > largura - r.x || r.altura > altura - r.y) {
            return EMPACOTAMENTO_INVALIDO;
        }
    }
    if (pool_ != nullptr && pool_->tamanho() > 1 && pool_->qualidade() == codificador.qualidade()) {
        return empacotar_em_paralelo(quadro, retangulos, codificador, enviar);
    }
    if (!iniciar_mensagem(quadro)) {
        return EMPACOTAMENTO_INVALIDO;
    }
    for (const Retangulo& r : retangulos) {
        const ResultadoEmpacotamento res = empacotar_retangulo(quadro, r, codificador, enviar);
        if (res != EMPACOTAMENTO_OK) {
            return res;
        }
    }
    if (!enviar(mensagem_.get(), tamanho_mensagem_)) {
        return EMPACOTAMENTO_FALHA_ENVIO;
    }
    return EMPACOTAMENTO_OK;
}

namespace {

// Below this many changed pixels a frame is encoded by the frame loop alone: waking the
// pool would cost more than it saves, and small changes keep their single tile.
constexpr std::uint64_t AREA_MINIMA_PARALELA = 256 * 256;

}  // namespace

bool EmpacotadorQuadros::preparar_trabalhos(std::span<const Retangulo> retangulos,
                                            int encarregados) {
    std::uint64_t area = 0;
    for (const Retangulo& r : retangulos) {
        area += std::uint64_t{r.largura} * r.altura;
    }
    // Up to FAIXAS_POR_CODIFICADOR jobs per encoder: a rectangle above that share is cut
    // into that many bands or fewer, each a whole number of tile rows. Parts of a screen
    // differ in cost (text against a flat background), and an encoder that wakes late (or
    // loses its core for a while on a busy machine) takes fewer jobs, so small jobs keep the
    // others busy to the end. No band is smaller than AREA_MINIMA_FAIXA, so each extra JPEG
    // header (some 600 bytes) rides on tens of kilobytes, and a rectangle below
    // AREA_MINIMA_DIVISAO keeps its single tile.
    const auto n = static_cast<std::uint64_t>(encarregados) * FAIXAS_POR_CODIFICADOR;
    const std::uint64_t parte = std::max<std::uint64_t>(1, (area + n - 1) / n);
    const auto lado = static_cast<std::uint32_t>(LADO_BLOCO);
    trabalhos_.clear();
    std::size_t total = 0;
    const auto acrescentar = [&](const Retangulo& r) {
        TrabalhoJpeg t;
        t.retangulo = r;
        t.capacidade = CodificadorJpeg::tamanho_maximo(static_cast<int>(r.largura),
                                                       static_cast<int>(r.altura));
        total += t.capacidade;
        trabalhos_.push_back(t);
    };
    for (const Retangulo& r : retangulos) {
        const std::uint64_t a = std::uint64_t{r.largura} * r.altura;
        const std::uint64_t pedacos =
            a < AREA_MINIMA_DIVISAO ? 1
                                    : std::min({n, (a + parte - 1) / parte, a / AREA_MINIMA_FAIXA});
        const std::uint32_t linhas_blocos = (r.altura + lado - 1) / lado;
        if (pedacos < 2 || linhas_blocos < 2) {
            acrescentar(r);
            continue;
        }
        const auto faixa =
            static_cast<std::uint32_t>((linhas_blocos + pedacos - 1) / pedacos) * lado;
        for (std::uint32_t y = 0; y < r.altura; y += faixa) {
            acrescentar(Retangulo{r.x, r.y + y, r.largura, std::min(faixa, r.altura - y)});
        }
    }
    if (capacidade_area_ < total) {
        area_jpegs_.reset();
        capacidade_area_ = 0;
        area_jpegs_.reset(new (std::nothrow) std::uint8_t[total]);
        if (!area_jpegs_) {
            return false;
        }
        capacidade_area_ = total;
    }
    std::uint8_t* p = area_jpegs_.get();
    for (TrabalhoJpeg& t : trabalhos_) {
        t.destino = p;
        p += t.capacidade;
    }
    return true;
}

ResultadoEmpacotamento EmpacotadorQuadros::empacotar_em_paralelo(
    const captura::QuadroTela& quadro, std::span<const Retangulo> retangulos,
    CodificadorJpeg& codificador, EnvioQuadro& enviar) {
    std::uint64_t area = 0;
    for (const Retangulo& r : retangulos) {
        area += std::uint64_t{r.largura} * r.altura;
    }
    if (!iniciar_mensagem(quadro)) {
        return EMPACOTAMENTO_INVALIDO;
    }
    if (area < AREA_MINIMA_PARALELA) {
        for (const Retangulo& r : retangulos) {
            const ResultadoEmpacotamento res = empacotar_retangulo(quadro, r, codificador, enviar);
            if (res != EMPACOTAMENTO_OK) {
                return res;
            }
        }
    } else {
        if (!preparar_trabalhos(retangulos, pool_->tamanho())) {
            return EMPACOTAMENTO_SEM_MEMORIA;
        }
        pool_->codificar(quadro, trabalhos_, codificador);
        for (const TrabalhoJpeg& t : trabalhos_) {
            if (t.codigo != JPEG_OK) {
                return EMPACOTAMENTO_FALHA_CODIFICACAO;
            }
            const ResultadoEmpacotamento res =
                anexar_bloco(quadro, t.retangulo, t.destino, t.tamanho, codificador, enviar);
            if (res != EMPACOTAMENTO_OK) {
                return res;
            }
        }
    }
    if (!enviar(mensagem_.get(), tamanho_mensagem_)) {
        return EMPACOTAMENTO_FALHA_ENVIO;
    }
    return EMPACOTAMENTO_OK;
}

}  // namespace kiv::codificacao
