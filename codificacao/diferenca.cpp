#include "codificacao/diferenca.h"

#include <algorithm>
#include <cstring>

namespace kiv::codificacao {

namespace {

constexpr std::size_t BYTES_PIXEL = 4;
constexpr std::size_t BYTES_BLOCO = std::size_t{LADO_BLOCO} * BYTES_PIXEL;

std::size_t dividir_acima(std::size_t a, std::size_t b) {
    return (a + b - 1) / b;
}

// Calls f(c0, c1) for each maximal run [c0, c1) of tile columns whose flag is set (when
// alterados) or clear (when not), left to right.
template <typename F>
void para_cada_trecho(const std::uint8_t* marcas, std::size_t colunas, bool alterados, F&& f) {
    for (std::size_t t = 0; t < colunas;) {
        if ((marcas[t] != 0) != alterados) {
            ++t;
            continue;
        }
        std::size_t e = t + 1;
        while (e < colunas && (marcas[e] != 0) == alterados) {
            ++e;
        }
        f(t, e);
        t = e;
    }
}

}  // namespace

// The sizes of one frame that every step of the comparison needs.
struct DiferencaQuadros::Geometria {
    std::size_t largura, altura, passo, bytes_linha, colunas, linhas;

    explicit Geometria(const captura::QuadroTela& q)
        : largura(static_cast<std::size_t>(q.largura)),
          altura(static_cast<std::size_t>(q.altura)),
          passo(static_cast<std::size_t>(q.passo)),
          bytes_linha(largura * BYTES_PIXEL),
          colunas(dividir_acima(largura, LADO_BLOCO)),
          linhas(dividir_acima(altura, LADO_BLOCO)) {}
};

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
    const Geometria g(quadro);

    // Whatever the answer, this frame is the next call's previous one.
    const std::uint8_t* const velho = dados_anterior_;
    const std::size_t velho_passo = passo_anterior_;
    if (guarda_ == GuardaAnterior::referencia) {
        dados_anterior_ = quadro.dados;
        passo_anterior_ = g.passo;
    }

    if (quadro.largura != largura_ || quadro.altura != altura_ || !tem_anterior_) {
        recomecar(quadro, g);
        return quadro_inteiro();
    }

    std::fill(alterados_.begin(), alterados_.end(), std::uint8_t{0});
    std::uint64_t alterado = 0;
    for (std::size_t i = 0; i < g.linhas; ++i) {
        alterado += comparar_faixa(quadro, velho, velho_passo, g, i);
    }
    return retangulos(alterado, g);
}

// The first frame, or one of a new size: nothing to compare it with.
void DiferencaQuadros::recomecar(const captura::QuadroTela& quadro, const Geometria& g) {
    largura_ = quadro.largura;
    altura_ = quadro.altura;
    tem_anterior_ = true;
    if (guarda_ == GuardaAnterior::copia) {
        anterior_.assign(g.bytes_linha * g.altura, 0);
        for (std::size_t y = 0; y < g.altura; ++y) {
            std::memcpy(anterior_.data() + y * g.bytes_linha, quadro.dados + y * g.passo,
                        g.bytes_linha);
        }
        dados_anterior_ = anterior_.data();
        passo_anterior_ = g.bytes_linha;
    }
    // Sized once here so that frames of this size never allocate.
    alterados_.assign(g.colunas * g.linhas, 0);
    trechos_.reserve(g.colunas + 1);
    abertos_.reserve(g.colunas);
    novos_.reserve(g.colunas);
    fechados_.reserve(g.colunas * g.linhas);
    resultado_.reserve(std::max(g.colunas * g.linhas, MAXIMO_RETANGULOS + 1));
}

// Marks the changed tiles of band i, in a copy brings them up to date, and answers their
// area in pixels.
std::uint64_t DiferencaQuadros::comparar_faixa(const captura::QuadroTela& quadro,
                                               const std::uint8_t* velho, std::size_t velho_passo,
                                               const Geometria& g, std::size_t i) {
    std::uint8_t* marcas = alterados_.data() + i * g.colunas;
    const std::size_t y0 = i * LADO_BLOCO;
    const std::size_t y1 = std::min(g.altura, y0 + LADO_BLOCO);
    if (!marcar_faixa(quadro, velho, velho_passo, g, marcas, y0, y1)) {
        return 0;
    }
    // A run of neighbours at a time.
    std::uint64_t alterado = 0;
    const bool copia = guarda_ == GuardaAnterior::copia;
    para_cada_trecho(marcas, g.colunas, true, [&](std::size_t t, std::size_t e) {
        const std::size_t x0 = t * LADO_BLOCO;
        const std::size_t x1 = std::min(g.largura, e * LADO_BLOCO);
        alterado += std::uint64_t{x1 - x0} * (y1 - y0);
        for (std::size_t y = y0; copia && y < y1; ++y) {
            std::memcpy(anterior_.data() + y * g.bytes_linha + x0 * BYTES_PIXEL,
                        quadro.dados + y * g.passo + x0 * BYTES_PIXEL, (x1 - x0) * BYTES_PIXEL);
        }
    });
    return alterado;
}

// The band of rows [y0, y1) is walked down row by row: while no tile of the band has
// changed, one memcmp covers the whole row, so identical frames cost a single pass over
// both buffers. A tile found changed drops out of the band's comparisons, which is the
// same as comparing each tile until its first differing row. True when a tile changed.
bool DiferencaQuadros::marcar_faixa(const captura::QuadroTela& quadro, const std::uint8_t* velho,
                                    std::size_t velho_passo, const Geometria& g,
                                    std::uint8_t* marcas, std::size_t y0, std::size_t y1) {
    std::size_t marcados = 0;
    trechos_.assign({0, static_cast<std::uint32_t>(g.colunas)});
    for (std::size_t y = y0; y < y1 && marcados < g.colunas; ++y) {
        const std::size_t antes = marcados;
        marcados += marcar_linha(quadro.dados + y * g.passo, velho + y * velho_passo, g.bytes_linha,
                                 marcas);
        if (marcados != antes) {
            trechos_.clear();
            para_cada_trecho(marcas, g.colunas, false, [&](std::size_t t, std::size_t e) {
                trechos_.push_back(static_cast<std::uint32_t>(t));
                trechos_.push_back(static_cast<std::uint32_t>(e));
            });
        }
    }
    return marcados != 0;
}

// Compares one row over the runs of still unchanged tiles, marks the tiles found changed
// and answers how many.
std::size_t DiferencaQuadros::marcar_linha(const std::uint8_t* novo, const std::uint8_t* velho,
                                           std::size_t bytes_linha, std::uint8_t* marcas) {
    std::size_t marcados = 0;
    for (std::size_t k = 0; k < trechos_.size(); k += 2) {
        const std::size_t inicio = std::size_t{trechos_[k]} * BYTES_BLOCO;
        const std::size_t fim = std::min(bytes_linha, std::size_t{trechos_[k + 1]} * BYTES_BLOCO);
        if (std::memcmp(novo + inicio, velho + inicio, fim - inicio) == 0) {
            continue;
        }
        for (std::size_t t = trechos_[k]; t < trechos_[k + 1]; ++t) {
            const std::size_t a = t * BYTES_BLOCO;
            const std::size_t b = std::min(bytes_linha, a + BYTES_BLOCO);
            if (std::memcmp(novo + a, velho + a, b - a) != 0) {
                marcas[t] = 1;
                ++marcados;
            }
        }
    }
    return marcados;
}

// The answer for a changed area: nothing, the whole frame when the change is large or
// scattered, else the merged rectangles.
std::span<const Retangulo> DiferencaQuadros::retangulos(std::uint64_t alterado,
                                                        const Geometria& g) {
    if (alterado == 0) {
        return {};
    }
    const auto limite = static_cast<std::uint64_t>(
        FRACAO_QUADRO_INTEIRO * static_cast<double>(g.largura) * static_cast<double>(g.altura));
    if (alterado >= limite) {
        return quadro_inteiro();
    }
    juntar_blocos(g.colunas, g.linhas);
    if (fechados_.size() > MAXIMO_RETANGULOS) {
        return quadro_inteiro();
    }
    for (const Faixa& f : fechados_) {
        const std::size_t x = std::size_t{f.c0} * LADO_BLOCO;
        const std::size_t y = std::size_t{f.r0} * LADO_BLOCO;
        resultado_.push_back(Retangulo{
            static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
            static_cast<std::uint32_t>(std::min(g.largura, std::size_t{f.c1} * LADO_BLOCO) - x),
            static_cast<std::uint32_t>(std::min(g.altura, std::size_t{f.r0 + f.n} * LADO_BLOCO) -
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
        para_cada_trecho(marcas, colunas, true, [&](std::size_t c, std::size_t e) {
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
        });
        fechados_.insert(fechados_.end(), abertos_.begin(), abertos_.end());
        abertos_.swap(novos_);
    }
    fechados_.insert(fechados_.end(), abertos_.begin(), abertos_.end());
}

}  // namespace kiv::codificacao
