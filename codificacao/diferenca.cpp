#include "codificacao/diferenca.h"

#include <algorithm>
#include <cstring>

namespace kiv::codificacao {

namespace {

constexpr std::size_t BYTES_PIXEL = 4;

std::size_t dividir_acima(std::size_t a, std::size_t b) {
    return (a + b - 1) / b;
}

}  // namespace

std::span<const Retangulo> DiferencaQuadros::quadro_inteiro() {
    resultado_.clear();
    resultado_.push_back(
        Retangulo{0, 0, static_cast<std::uint32_t>(largura_), static_cast<std::uint32_t>(altura_)});
    return resultado_;
}

std::span<const Retangulo> DiferencaQuadros::comparar(const captura::QuadroTela& quadro) {
    resultado_.clear();
    if (quadro.dados == nullptr || quadro.largura < 1 || quadro.altura < 1 ||
        quadro.passo < std::int64_t{quadro.largura} * 4) {
        if (guarda_ == GuardaAnterior::referencia) {
            tem_anterior_ = false;
        }
        return {};
    }
    const std::size_t largura = static_cast<std::size_t>(quadro.largura);
    const std::size_t altura = static_cast<std::size_t>(quadro.altura);
    const std::size_t passo = static_cast<std::size_t>(quadro.passo);
    const std::size_t bytes_linha = largura * BYTES_PIXEL;
    const std::size_t colunas = dividir_acima(largura, LADO_BLOCO);
    const std::size_t linhas = dividir_acima(altura, LADO_BLOCO);

    const bool copia = guarda_ == GuardaAnterior::copia;
    // Whatever the answer, this frame is the next call's previous one.
    const std::uint8_t* const velho_base = dados_anterior_;
    const std::size_t velho_passo = passo_anterior_;
    if (!copia) {
        dados_anterior_ = quadro.dados;
        passo_anterior_ = passo;
    }

    if (quadro.largura != largura_ || quadro.altura != altura_ || !tem_anterior_) {
        largura_ = quadro.largura;
        altura_ = quadro.altura;
        tem_anterior_ = true;
        if (copia) {
            anterior_.assign(bytes_linha * altura, 0);
            for (std::size_t y = 0; y < altura; ++y) {
                std::memcpy(anterior_.data() + y * bytes_linha, quadro.dados + y * passo,
                            bytes_linha);
            }
            dados_anterior_ = anterior_.data();
            passo_anterior_ = bytes_linha;
        }
        // Sized once here so that frames of this size never allocate.
        alterados_.assign(colunas * linhas, 0);
        trechos_.reserve(colunas + 1);
        abertos_.reserve(colunas);
        novos_.reserve(colunas);
        fechados_.reserve(colunas * linhas);
        resultado_.reserve(std::max(colunas * linhas, MAXIMO_RETANGULOS + 1));
        return quadro_inteiro();
    }

    // Each band of 64 rows is walked down row by row: while no tile of the band has
    // changed, one memcmp covers the whole row, so identical frames cost a single pass
    // over both buffers. A tile found changed drops out of the band's comparisons, which
    // is the same as comparing each tile until its first differing row.
    std::fill(alterados_.begin(), alterados_.end(), std::uint8_t{0});
    std::uint64_t alterado = 0;
    for (std::size_t i = 0; i < linhas; ++i) {
        std::uint8_t* marcas = alterados_.data() + i * colunas;
        const std::size_t y0 = i * LADO_BLOCO;
        const std::size_t y1 = std::min(altura, y0 + LADO_BLOCO);
        std::size_t marcados = 0;
        trechos_.assign({0, static_cast<std::uint32_t>(colunas)});
        for (std::size_t y = y0; y < y1 && marcados < colunas; ++y) {
            const std::uint8_t* novo = quadro.dados + y * passo;
            const std::uint8_t* velho = velho_base + y * velho_passo;
            bool marcou = false;
            for (std::size_t k = 0; k < trechos_.size(); k += 2) {
                const std::size_t inicio = std::size_t{trechos_[k]} * LADO_BLOCO * BYTES_PIXEL;
                const std::size_t fim =
                    std::min(bytes_linha, std::size_t{trechos_[k + 1]} * LADO_BLOCO * BYTES_PIXEL);
                if (std::memcmp(novo + inicio, velho + inicio, fim - inicio) == 0) {
                    continue;
                }
                for (std::size_t t = trechos_[k]; t < trechos_[k + 1]; ++t) {
                    const std::size_t a = t * LADO_BLOCO * BYTES_PIXEL;
                    const std::size_t b = std::min(bytes_linha, a + LADO_BLOCO * BYTES_PIXEL);
                    if (std::memcmp(novo + a, velho + a, b - a) != 0) {
                        marcas[t] = 1;
                        ++marcados;
                        marcou = true;
                    }
                }
            }
            if (marcou) {
                trechos_.clear();
                for (std::size_t t = 0; t < colunas;) {
                    if (marcas[t] != 0) {
                        ++t;
                        continue;
                    }
                    std::size_t e = t;
                    while (e < colunas && marcas[e] == 0) {
                        ++e;
                    }
                    trechos_.push_back(static_cast<std::uint32_t>(t));
                    trechos_.push_back(static_cast<std::uint32_t>(e));
                    t = e;
                }
            }
        }
        if (marcados == 0) {
            continue;
        }
        // Count, and in a copy bring up to date, the changed tiles of the band, a run of
        // neighbours at a time.
        for (std::size_t t = 0; t < colunas;) {
            if (marcas[t] == 0) {
                ++t;
                continue;
            }
            std::size_t e = t;
            while (e < colunas && marcas[e] != 0) {
                ++e;
            }
            const std::size_t x0 = t * LADO_BLOCO;
            const std::size_t x1 = std::min(largura, e * LADO_BLOCO);
            alterado += std::uint64_t{x1 - x0} * (y1 - y0);
            for (std::size_t y = y0; copia && y < y1; ++y) {
                std::memcpy(anterior_.data() + y * bytes_linha + x0 * BYTES_PIXEL,
                            quadro.dados + y * passo + x0 * BYTES_PIXEL, (x1 - x0) * BYTES_PIXEL);
            }
            t = e;
        }
    }

    if (alterado == 0) {
        return {};
    }
    const auto limite = static_cast<std::uint64_t>(
        FRACAO_QUADRO_INTEIRO * static_cast<double>(largura) * static_cast<double>(altura));
    if (alterado >= limite) {
        return quadro_inteiro();
    }
    juntar_blocos(colunas, linhas);
    if (fechados_.size() > MAXIMO_RETANGULOS) {
        return quadro_inteiro();
    }
    for (const Faixa& f : fechados_) {
        const std::size_t x = std::size_t{f.c0} * LADO_BLOCO;
        const std::size_t y = std::size_t{f.r0} * LADO_BLOCO;
        resultado_.push_back(Retangulo{
            static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
            static_cast<std::uint32_t>(std::min(largura, std::size_t{f.c1} * LADO_BLOCO) - x),
            static_cast<std::uint32_t>(std::min(altura, std::size_t{f.r0 + f.n} * LADO_BLOCO) -
                                       y)});
    }
    return resultado_;
}

// A run of changed tiles continues the rectangle above it only when it spans exactly the
// same columns, so rectangles never overlap and an L-shaped change gives two of them.
void DiferencaQuadros::juntar_blocos(std::size_t colunas, std::size_t linhas) {
    abertos_.clear();
    fechados_.clear();
    for (std::size_t j = 0; j < linhas; ++j) {
        const std::uint8_t* marcas = alterados_.data() + j * colunas;
        novos_.clear();
        for (std::size_t c = 0; c < colunas;) {
            if (marcas[c] == 0) {
                ++c;
                continue;
            }
            std::size_t e = c;
            while (e < colunas && marcas[e] != 0) {
                ++e;
            }
            const auto c0 = static_cast<std::uint32_t>(c);
            const auto c1 = static_cast<std::uint32_t>(e);
            const auto achado = std::find_if(abertos_.begin(), abertos_.end(), [&](const Faixa& f) {
                return f.c0 == c0 && f.c1 == c1;
            });
            if (achado != abertos_.end()) {
                novos_.push_back(Faixa{c0, c1, achado->r0, achado->n + 1});
                abertos_.erase(achado);
            } else {
                novos_.push_back(Faixa{c0, c1, static_cast<std::uint32_t>(j), 1});
            }
            c = e;
        }
        fechados_.insert(fechados_.end(), abertos_.begin(), abertos_.end());
        abertos_.swap(novos_);
    }
    fechados_.insert(fechados_.end(), abertos_.begin(), abertos_.end());
}

}  // namespace kiv::codificacao
