// The JPEG encoder: settings, argument checks, and what a decoder gets back.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codificacao/jpeg.h"
#include "testes/codificacao/imagens.h"
#include "testes/codificacao/jpeg_decodificar.h"

namespace {

using kiv::codificacao::CodificadorJpeg;
using kiv::testes::decodificar;
using kiv::testes::Imagem;

// Encodes synthetic pictures through CodificadorJpeg and checks return codes, the bytes written
// and what decodificar reads back. The encoding tests follow one path: criar gives an encoder, or
// null for a quality outside 1 to 100; tamanho_maximo sizes the destination; codificar then takes
// a base pointer, a row step in bytes and a rectangle in pixels, and reports the JPEG's length
// through its last argument. Each test builds its own encoder and image, so no state passes
// between tests, and the null check comes before the first use of the encoder.
TEST(CodificadorJpeg, QualidadeForaDe1a100NaoCria) {
    EXPECT_EQ(CodificadorJpeg::criar(0), nullptr);
    EXPECT_EQ(CodificadorJpeg::criar(101), nullptr);
    EXPECT_EQ(CodificadorJpeg::criar(-70), nullptr);
    for (int q : {1, 70, 100}) {
        auto c = CodificadorJpeg::criar(q);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->qualidade(), q);
    }
}

TEST(CodificadorJpeg, TamanhoMaximoDe444) {
    EXPECT_EQ(CodificadorJpeg::tamanho_maximo(0, 10), 0u);
    EXPECT_EQ(CodificadorJpeg::tamanho_maximo(10, 0), 0u);
    EXPECT_EQ(CodificadorJpeg::tamanho_maximo(-1, 10), 0u);
    EXPECT_EQ(CodificadorJpeg::tamanho_maximo(64, 64), tjBufSize(64, 64, TJSAMP_444));
    EXPECT_EQ(CodificadorJpeg::tamanho_maximo(1920, 1080), tjBufSize(1920, 1080, TJSAMP_444));
    // A bound worked out for 4:2:0, which keeps a quarter of the chroma samples, would be too
    // small for 4:4:4 output; the strict comparison tells the two apart.
    EXPECT_GT(CodificadorJpeg::tamanho_maximo(64, 64), tjBufSize(64, 64, TJSAMP_420));
}

TEST(CodificadorJpeg, ArgumentosInvalidos) {
    Imagem img(100, 50);
    auto c = CodificadorJpeg::criar(70);
    ASSERT_NE(c, nullptr);
    // Room for the whole 100 x 50 image, so a refusal below can't be put down to capacity.
    std::vector<std::uint8_t> destino(CodificadorJpeg::tamanho_maximo(100, 50));
    std::size_t n = 0;
    const std::uint8_t* b = img.px.data();
    std::uint8_t* d = destino.data();
    const std::size_t cap = destino.size();
    struct Caso {
        const char* nome;
        const std::uint8_t* base;
        std::int64_t passo;
        int x, y, w, h;
        std::uint8_t* destino;
        std::size_t* tamanho;
    };
    // Each row spoils one condition and keeps the rest valid. With 4 bytes a pixel, a 100-pixel
    // row needs 400 bytes, so a step of 396 is short; x = 91 with width 10 ends at pixel 101, byte
    // 404, past a step of 400.
    const Caso casos[] = {
        {"sem base", nullptr, 400, 0, 0, 10, 10, d, &n},
        {"sem destino", b, 400, 0, 0, 10, 10, nullptr, &n},
        {"sem tamanho", b, 400, 0, 0, 10, 10, d, nullptr},
        {"x negativo", b, 400, -1, 0, 10, 10, d, &n},
        {"y negativo", b, 400, 0, -1, 10, 10, d, &n},
        {"largura 0", b, 400, 0, 0, 0, 10, d, &n},
        {"altura 0", b, 400, 0, 0, 10, 0, d, &n},
        {"passo menor que a linha", b, 396, 0, 0, 100, 10, d, &n},
        {"retângulo passa o passo", b, 400, 91, 0, 10, 10, d, &n},
        {"passo acima de INT_MAX", b, std::int64_t{INT_MAX} + 1, 0, 0, 10, 10, d, &n},
    };
    for (const Caso& k : casos) {
        SCOPED_TRACE(k.nome);
        EXPECT_EQ(c->codificar(k.base, k.passo, k.x, k.y, k.w, k.h, k.destino, cap, k.tamanho),
                  kiv::codificacao::JPEG_PARAMETRO_INVALIDO);
    }
    // The limits themselves are accepted.
    EXPECT_EQ(c->codificar(b, 400, 90, 0, 10, 10, d, cap, &n), kiv::codificacao::JPEG_OK);
}

TEST(CodificadorJpeg, DestinoUmByteMenorRecusadoSemCodificar) {
    Imagem img(64, 64);
    img.suave();
    auto c = CodificadorJpeg::criar(70);
    ASSERT_NE(c, nullptr);
    const std::size_t maximo = CodificadorJpeg::tamanho_maximo(64, 64);
    // The vector really holds maximo bytes while the call is told one fewer, so a stray write
    // anywhere up to the true end would replace an 0xEE and be seen.
    std::vector<std::uint8_t> destino(maximo, 0xEE);
    std::size_t n = 12345;
    EXPECT_EQ(c->codificar(img.px.data(), img.passo, 0, 0, 64, 64, destino.data(), maximo - 1, &n),
              kiv::codificacao::JPEG_DESTINO_PEQUENO);
    // The marker value shows that a refusal leaves the caller's size alone, not set to zero.
    EXPECT_EQ(n, 12345u);
    EXPECT_TRUE(std::all_of(destino.begin(), destino.end(), [](auto v) { return v == 0xEE; }));
    EXPECT_EQ(c->codificar(img.px.data(), img.passo, 0, 0, 64, 64, destino.data(), maximo, &n),
              kiv::codificacao::JPEG_OK);
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, maximo);
}

// A smooth picture comes back with a PSNR of at least 40 dB at quality 70 and 45 dB at
// quality 100 (they measure about 46 and 51). The rectangle sits inside a wider frame with padded
// rows.
TEST(CodificadorJpeg, DecodificadoFicaPertoDaOrigem) {
    Imagem img(300, 220, 36);
    img.suave();
    std::size_t anterior = 0;  // the higher quality must cost more bytes
    for (auto [q, limite] : {std::pair{70, 40.0}, std::pair{100, 45.0}}) {
        SCOPED_TRACE(q);
        auto c = CodificadorJpeg::criar(q);
        ASSERT_NE(c, nullptr);
        // Neither side is a multiple of the 8-pixel JPEG block (250 = 31 * 8 + 2, 201 = 25 * 8 +
        // 1), so the right and bottom blocks are partial. The rectangle ends at column 263 of 300
        // and row 208 of 220, inside the frame.
        const int x = 13, y = 7, w = 250, h = 201;
        std::vector<std::uint8_t> destino(CodificadorJpeg::tamanho_maximo(w, h));
        std::size_t n = 0;
        ASSERT_EQ(
            c->codificar(img.px.data(), img.passo, x, y, w, h, destino.data(), destino.size(), &n),
            kiv::codificacao::JPEG_OK);
        EXPECT_GT(n, anterior);
        anterior = n;
        const auto d = decodificar(destino.data(), n);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.largura, w);
        EXPECT_EQ(d.altura, h);
        EXPECT_EQ(d.subamostragem, TJSAMP_444);
        // The offset x, y lines the decoded picture up with its place in the frame; an encoder
        // that ignored the rectangle's origin would score low here.
        const double p = kiv::testes::psnr(img, x, y, d);
        EXPECT_GE(p, limite);
        RecordProperty("psnr_q" + std::to_string(q), std::to_string(p));
    }
}

// Bytes are read as blue, green, red and a fourth byte that changes nothing; thin
// single-colour detail survives because chroma is not subsampled.
TEST(CodificadorJpeg, OrdemDasCoresEQuartoByteIgnorado) {
    Imagem img(32, 32, 0, 0);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            if (x < 16) {
                img.pintar(x, y, 255, 0, 0);  // blue
            } else {
                img.pintar(x, y, 0, 0, 255);  // red
            }
        }
    }
    auto c = CodificadorJpeg::criar(90);
    ASSERT_NE(c, nullptr);
    std::vector<std::uint8_t> a(CodificadorJpeg::tamanho_maximo(32, 32)), b(a.size());
    std::size_t na = 0, nb = 0;
    ASSERT_EQ(c->codificar(img.px.data(), img.passo, 0, 0, 32, 32, a.data(), a.size(), &na),
              kiv::codificacao::JPEG_OK);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Varies the fourth byte from pixel to pixel, up to 31 * 7 + 31 = 248, and leaves the
            // three colour bytes as they were for the first encoding.
            img.pixel(x, y)[3] = static_cast<std::uint8_t>(x * 7 + y);
        }
    }
    ASSERT_EQ(c->codificar(img.px.data(), img.passo, 0, 0, 32, 32, b.data(), b.size(), &nb),
              kiv::codificacao::JPEG_OK);
    // Equal lengths must hold first, since memcmp over na bytes would miss a longer second JPEG.
    ASSERT_EQ(na, nb);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), na), 0);
    const auto d = decodificar(a.data(), na);
    ASSERT_TRUE(d.ok);
    // Row 5, column 4 starts at byte (5 * 32 + 4) * 4 = 656; the red sample is at column 27. Both
    // lie well away from the colour edge at column 16, and the limits of 200 and 50 leave room for
    // JPEG loss.
    const std::uint8_t* azul = &d.bgra[(5 * 32 + 4) * 4];
    const std::uint8_t* vermelho = &d.bgra[(5 * 32 + 27) * 4];
    EXPECT_GT(azul[0], 200);
    EXPECT_LT(azul[2], 50);
    EXPECT_GT(vermelho[2], 200);
    EXPECT_LT(vermelho[0], 50);
}

TEST(CodificadorJpeg, MesmoRetanguloMesmosBytesEmChamadasSeguidas) {
    Imagem img(200, 100, 8);
    img.ruido(7);
    auto c = CodificadorJpeg::criar(70);
    ASSERT_NE(c, nullptr);
    std::vector<std::uint8_t> a(CodificadorJpeg::tamanho_maximo(64, 64)), b(a.size());
    std::vector<std::uint8_t> grande(CodificadorJpeg::tamanho_maximo(200, 100));
    std::size_t na = 0, nb = 0, ng = 0;
    // The rectangle touches the frame's bottom right corner: 136 + 64 = 200 and 36 + 64 = 100.
    ASSERT_EQ(c->codificar(img.px.data(), img.passo, 136, 36, 64, 64, a.data(), a.size(), &na),
              kiv::codificacao::JPEG_OK);
    // A larger encoding between the two equal ones: anything the encoder carried over from it,
    // such as dimensions or tables, would make b differ from a.
    ASSERT_EQ(
        c->codificar(img.px.data(), img.passo, 0, 0, 200, 100, grande.data(), grande.size(), &ng),
        kiv::codificacao::JPEG_OK);
    ASSERT_EQ(c->codificar(img.px.data(), img.passo, 136, 36, 64, 64, b.data(), b.size(), &nb),
              kiv::codificacao::JPEG_OK);
    ASSERT_EQ(na, nb);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), na), 0);
    const auto d = decodificar(grande.data(), ng);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.largura, 200);
    EXPECT_EQ(d.altura, 100);
}

}  // namespace
