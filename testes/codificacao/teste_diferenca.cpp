// Frame differencing: the tile grid, clipping at the edges, merging, the whole-frame
// thresholds, and agreement with a plain tile-by-tile comparison on random changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codificacao/diferenca.h"
#include "testes/codificacao/imagens.h"

namespace kiv::codificacao {
void PrintTo(const Retangulo& r, std::ostream* os) {
    *os << "(" << r.x << ", " << r.y << ", " << r.largura << ", " << r.altura << ")";
}
}  // namespace kiv::codificacao

namespace {

using kiv::captura::QuadroTela;
using kiv::codificacao::DiferencaQuadros;
using kiv::codificacao::GuardaAnterior;
using kiv::codificacao::Retangulo;
using kiv::testes::Imagem;

std::vector<Retangulo> comparar(DiferencaQuadros& d, const Imagem& img) {
    const auto r = d.comparar(img.quadro());
    return {r.begin(), r.end()};
}

std::vector<Retangulo> um(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    return {Retangulo{x, y, w, h}};
}

// The comparison exactly as written down: tile after tile, each compared row by row up to
// its first differing row, the whole changed tile copied, the same merge.
class Referencia {
  public:
    std::vector<Retangulo> comparar(const QuadroTela& q) {
        if (q.dados == nullptr || q.largura < 1 || q.altura < 1) {
            return {};
        }
        const std::size_t W = q.largura, H = q.altura, linha = W * 4;
        if (q.largura != w_ || q.altura != h_ || anterior_.empty()) {
            w_ = q.largura;
            h_ = q.altura;
            anterior_.assign(linha * H, 0);
            for (std::size_t y = 0; y < H; ++y) {
                std::memcpy(&anterior_[y * linha], q.dados + y * q.passo, linha);
            }
            return um(0, 0, W, H);
        }
        const std::size_t cols = (W + 63) / 64, rows = (H + 63) / 64;
        std::vector<bool> bits(cols * rows);
        std::uint64_t alterado = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t t = 0; t < cols; ++t) {
                const std::size_t x0 = 64 * t, x1 = std::min(W, x0 + 64);
                const std::size_t y0 = 64 * i, y1 = std::min(H, y0 + 64);
                bool difere = false;
                for (std::size_t y = y0; y < y1 && !difere; ++y) {
                    difere = std::memcmp(q.dados + y * q.passo + 4 * x0,
                                         &anterior_[y * linha + 4 * x0], 4 * (x1 - x0)) != 0;
                }
                if (difere) {
                    bits[i * cols + t] = true;
                    alterado += (x1 - x0) * (y1 - y0);
                    for (std::size_t y = y0; y < y1; ++y) {
                        std::memcpy(&anterior_[y * linha + 4 * x0], q.dados + y * q.passo + 4 * x0,
                                    4 * (x1 - x0));
                    }
                }
            }
        }
        if (alterado == 0) {
            return {};
        }
        if (alterado >= static_cast<std::uint64_t>(0.6 * double(W) * double(H))) {
            return um(0, 0, W, H);
        }
        struct E {
            std::size_t c0, c1, r0, n;
        };
        std::vector<E> abertos, fechados;
        for (std::size_t j = 0; j < rows; ++j) {
            std::vector<E> novos;
            for (std::size_t c = 0; c < cols;) {
                if (!bits[j * cols + c]) {
                    ++c;
                    continue;
                }
                std::size_t e = c;
                while (e < cols && bits[j * cols + e]) {
                    ++e;
                }
                auto it = std::find_if(abertos.begin(), abertos.end(),
                                       [&](const E& a) { return a.c0 == c && a.c1 == e; });
                if (it != abertos.end()) {
                    novos.push_back({c, e, it->r0, it->n + 1});
                    abertos.erase(it);
                } else {
                    novos.push_back({c, e, j, 1});
                }
                c = e;
            }
            fechados.insert(fechados.end(), abertos.begin(), abertos.end());
            abertos = novos;
        }
        fechados.insert(fechados.end(), abertos.begin(), abertos.end());
        if (fechados.size() > 96) {
            return um(0, 0, W, H);
        }
        std::vector<Retangulo> saida;
        for (const E& f : fechados) {
            const std::size_t x = 64 * f.c0, y = 64 * f.r0;
            saida.push_back(
                Retangulo{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                          static_cast<std::uint32_t>(std::min(W, 64 * f.c1) - x),
                          static_cast<std::uint32_t>(std::min(H, 64 * (f.r0 + f.n)) - y)});
        }
        return saida;
    }

  private:
    std::vector<std::uint8_t> anterior_;
    int w_ = 0, h_ = 0;
};

TEST(DiferencaQuadros, PrimeiroQuadroInteiroDepoisNadaMudou) {
    Imagem img(1920, 1080);
    DiferencaQuadros d;
    EXPECT_EQ(comparar(d, img), um(0, 0, 1920, 1080));
    EXPECT_EQ(d.largura(), 1920);
    EXPECT_EQ(d.altura(), 1080);
    EXPECT_TRUE(comparar(d, img).empty());
    EXPECT_TRUE(comparar(d, img).empty());
}

// One changed pixel gives its 64 x 64 tile, clipped where the frame ends; the tile grid of
// 1920 x 1080 is 30 x 17 with a last tile row of 56 pixels, and a 1000 x 700 frame ends in
// a column of 40 and a row of 60.
TEST(DiferencaQuadros, UmPixelDaSeuBlocoRecortadoNasBordas) {
    struct Caso {
        int w, h, x, y;
        Retangulo esperado;
    };
    const Caso casos[] = {
        {1920, 1080, 0, 0, {0, 0, 64, 64}},
        {1920, 1080, 1919, 1079, {1856, 1024, 64, 56}},
        {1920, 1080, 1000, 1030, {960, 1024, 64, 56}},
        {1920, 1080, 64, 63, {64, 0, 64, 64}},
        {1000, 700, 999, 0, {960, 0, 40, 64}},
        {1000, 700, 999, 699, {960, 640, 40, 60}},
        {1000, 700, 5, 650, {0, 640, 64, 60}},
        {1, 1, 0, 0, {0, 0, 1, 1}},  // the whole frame: 100 % of it
        {63, 65, 10, 64, {0, 64, 63, 1}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pixel " << c.x << "," << c.y);
        Imagem img(c.w, c.h, 12);
        DiferencaQuadros d;
        comparar(d, img);
        img.mudar(c.x, c.y);
        EXPECT_EQ(comparar(d, img), std::vector<Retangulo>{c.esperado});
        EXPECT_TRUE(comparar(d, img).empty()) << "the tile was not taken into the copy";
    }
}

// The whole changed tile is stored, not only from its first differing row on, nor only
// the rows that differed.
TEST(DiferencaQuadros, BlocoAlteradoCopiadoPorInteiro) {
    Imagem img(640, 480, 4);
    DiferencaQuadros d;
    comparar(d, img);
    img.mudar(70, 64);    // tile (1, 1), its first row
    img.mudar(127, 127);  // same tile, its last row
    img.mudar(200, 100);  // tile (3, 1), a later row of the same band
    img.mudar(130, 70);   // tile (2, 1), a row between
    EXPECT_EQ(comparar(d, img), um(64, 64, 192, 64));
    EXPECT_TRUE(comparar(d, img).empty());
    img.mudar(127, 127);
    EXPECT_EQ(comparar(d, img), um(64, 64, 64, 64));
}

TEST(DiferencaQuadros, FormasDeJuncao) {
    struct Caso {
        const char* nome;
        std::vector<std::pair<int, int>> blocos;  // (column, row) of each changed tile
        std::vector<Retangulo> esperado;
    };
    const std::vector<Caso> casos = {
        {"lado a lado", {{3, 2}, {4, 2}}, {{192, 128, 128, 64}}},
        {"um sobre o outro", {{5, 1}, {5, 2}}, {{320, 64, 64, 128}}},
        {"L", {{0, 0}, {1, 0}, {0, 1}}, {{0, 0, 128, 64}, {0, 64, 64, 64}}},
        {"L invertido", {{0, 0}, {0, 1}, {1, 1}}, {{0, 0, 64, 64}, {0, 64, 128, 64}}},
        {"dois blocos separados", {{0, 0}, {2, 0}}, {{0, 0, 64, 64}, {128, 0, 64, 64}}},
        // Rectangles come out in the order they close: the left one ends first.
        {"coluna longa e bloco curto",
         {{0, 0}, {0, 1}, {0, 2}, {4, 0}},
         {{256, 0, 64, 64}, {0, 0, 64, 192}}},
        {"retângulo 3x2 e borda",
         {{27, 15}, {28, 15}, {29, 15}, {27, 16}, {28, 16}, {29, 16}},
         {{1728, 960, 192, 120}}},
        {"T", {{1, 0}, {0, 1}, {1, 1}, {2, 1}}, {{64, 0, 64, 64}, {0, 64, 192, 64}}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        Imagem img(1920, 1080);
        DiferencaQuadros d;
        comparar(d, img);
        for (auto [col, lin] : c.blocos) {
            img.mudar(col * 64 + 17, std::min(1079, lin * 64 + 33));
        }
        EXPECT_EQ(comparar(d, img), c.esperado);
    }
}

// 640 x 640 is 10 x 10 whole tiles, so 60 tiles are exactly 60 % of the area.
TEST(DiferencaQuadros, SessentaPorCentoDaAreaViraQuadroInteiro) {
    for (int n : {59, 60, 61}) {
        SCOPED_TRACE(n);
        Imagem img(640, 640);
        DiferencaQuadros d;
        comparar(d, img);
        for (int k = 0; k < n; ++k) {
            img.mudar((k % 10) * 64, (k / 10) * 64 + 5);
        }
        const auto r = comparar(d, img);
        if (n < 60) {
            EXPECT_EQ(r, (std::vector<Retangulo>{{0, 0, 640, 320}, {0, 320, 576, 64}}));
        } else {
            EXPECT_EQ(r, um(0, 0, 640, 640));
        }
        EXPECT_TRUE(comparar(d, img).empty());
    }
}

// Isolated tiles (even columns of even rows of 1920 x 1080) never merge: 96 of them are
// answered one by one, 97 as the whole frame, as is a full checkerboard.
TEST(DiferencaQuadros, MaisDe96RetangulosViramQuadroInteiro) {
    for (int n : {96, 97}) {
        SCOPED_TRACE(n);
        Imagem img(1920, 1080);
        DiferencaQuadros d;
        comparar(d, img);
        std::vector<Retangulo> esperado;
        for (int k = 0; k < n; ++k) {
            const int col = 2 * (k % 15), lin = 2 * (k / 15);
            img.mudar(col * 64, lin * 64);
            esperado.push_back(Retangulo{std::uint32_t(col * 64), std::uint32_t(lin * 64), 64,
                                         lin == 16 ? 56u : 64u});
        }
        const auto r = comparar(d, img);
        if (n == 96) {
            EXPECT_EQ(r, esperado);
        } else {
            EXPECT_EQ(r, um(0, 0, 1920, 1080));
        }
    }
    Imagem img(1920, 1080);
    DiferencaQuadros d;
    comparar(d, img);
    for (int lin = 0; lin < 17; ++lin) {
        for (int col = (lin % 2); col < 30; col += 2) {
            img.mudar(col * 64 + 1, lin * 64 + 1);
        }
    }
    EXPECT_EQ(comparar(d, img), um(0, 0, 1920, 1080));
    EXPECT_TRUE(comparar(d, img).empty());
}

TEST(DiferencaQuadros, NovoTamanhoDaQuadroInteiroEReiniciaACopia) {
    Imagem grande(1920, 1080), pequena(1280, 720, 64);
    pequena.ruido(3);
    DiferencaQuadros d;
    comparar(d, grande);
    EXPECT_EQ(comparar(d, pequena), um(0, 0, 1280, 720));
    EXPECT_EQ(d.largura(), 1280);
    EXPECT_EQ(d.altura(), 720);
    EXPECT_TRUE(comparar(d, pequena).empty());
    pequena.mudar(1279, 0);
    EXPECT_EQ(comparar(d, pequena), um(1216, 0, 64, 64));
    // Same area, other shape.
    Imagem deitada(720, 1280);
    EXPECT_EQ(comparar(d, deitada), um(0, 0, 720, 1280));
    EXPECT_EQ(comparar(d, grande), um(0, 0, 1920, 1080));
    EXPECT_TRUE(comparar(d, grande).empty());
}

TEST(DiferencaQuadros, QuadroSemPixelsNaoMudaNadaNemEGuardado) {
    Imagem img(100, 100);
    const QuadroTela sem_dados{nullptr, 100, 100, 400};
    const QuadroTela sem_largura{img.px.data(), 0, 100, 400};
    const QuadroTela sem_altura{img.px.data(), 100, 0, 400};
    const QuadroTela negativo{img.px.data(), -5, 100, 400};
    const QuadroTela passo_curto{img.px.data(), 100, 100, 396};
    DiferencaQuadros d;
    for (const QuadroTela& q : {sem_dados, sem_largura, sem_altura, negativo, passo_curto}) {
        EXPECT_TRUE(d.comparar(q).empty());
    }
    EXPECT_EQ(d.largura(), 0);
    EXPECT_EQ(comparar(d, img), um(0, 0, 100, 100));
    EXPECT_TRUE(d.comparar(sem_dados).empty());
    EXPECT_TRUE(comparar(d, img).empty());
}

// In place, a frame without pixels also drops the previous one: its buffer may already
// hold something else by the next call.
TEST(DiferencaQuadros, NoLugarQuadroSemPixelsEsqueceOAnterior) {
    Imagem a(100, 100), b(100, 100);
    DiferencaQuadros d(GuardaAnterior::referencia);
    EXPECT_EQ(comparar(d, a), um(0, 0, 100, 100));
    EXPECT_TRUE(comparar(d, b).empty());
    EXPECT_TRUE(d.comparar(QuadroTela{nullptr, 100, 100, 400}).empty());
    EXPECT_EQ(comparar(d, a), um(0, 0, 100, 100));
    EXPECT_TRUE(comparar(d, b).empty());
}

// Random changes (single pixels, scattered lines, blocks, large areas) on frames of
// several sizes and strides: the banded walk must answer exactly what the tile-by-tile
// comparison answers, frame after frame. Compared in place, the frames come the way a
// capturer hands them out, in two buffers taken in turn.
TEST(DiferencaQuadros, IgualAComparacaoBlocoABloco) {
    std::mt19937 g(20261220);
    const std::pair<int, int> tamanhos[] = {{1920, 1080}, {1000, 700}, {64, 64},  {65, 129},
                                            {3, 200},     {777, 33},   {300, 300}};
    for (auto [w, h] : tamanhos) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        Imagem img(w, h, 4 * static_cast<int>(g() % 3));
        img.ruido(g());
        DiferencaQuadros d;
        DiferencaQuadros no_lugar(GuardaAnterior::referencia);
        Imagem tampoes[2] = {img, img};
        Referencia ref;
        for (int quadro = 0; quadro < 40; ++quadro) {
            const int tipo = static_cast<int>(g() % 4);
            const int mudancas = tipo == 0   ? 1
                                 : tipo == 1 ? 1 + static_cast<int>(g() % 8)
                                 : tipo == 2 ? 30
                                             : 0;
            for (int k = 0; k < mudancas; ++k) {
                img.mudar(static_cast<int>(g() % w), static_cast<int>(g() % h));
            }
            if (tipo == 3) {
                const int x0 = static_cast<int>(g() % w), y0 = static_cast<int>(g() % h);
                const int x1 = std::min(w, x0 + 1 + static_cast<int>(g() % 700));
                const int y1 = std::min(h, y0 + 1 + static_cast<int>(g() % 500));
                for (int y = y0; y < y1; ++y) {
                    for (int x = x0; x < x1; ++x) {
                        img.mudar(x, y);
                    }
                }
            }
            SCOPED_TRACE(quadro);
            const auto esperado = ref.comparar(img.quadro());
            ASSERT_EQ(comparar(d, img), esperado);
            Imagem& tampao = tampoes[quadro % 2];
            tampao.px = img.px;
            ASSERT_EQ(comparar(no_lugar, tampao), esperado) << "no lugar";
        }
    }
}

}  // namespace
