// Encoding a frame's rectangles with the pool: the tiles decode to the very pixels the
// single-thread path gives, bands fall on whole tile rows, messages keep their order and
// numbers, and the pool ends cleanly when a session stops in the middle of a frame.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "codificacao/diferenca.h"
#include "codificacao/empacotamento.h"
#include "codificacao/pool_codificacao.h"
#include "protocolo/codec/mensagens.h"
#include "testes/codificacao/imagens.h"
#include "testes/codificacao/jpeg_decodificar.h"

namespace {

using namespace kiv::codificacao;
using namespace kiv::codec;
using kiv::testes::Imagem;

struct Tile {
    Retangulo r;
    std::vector<std::uint8_t> jpeg;
};
struct Mensagem {
    kiv::codec::InfoQuadro info{};
    std::vector<std::uint8_t> bytes;
    std::vector<Tile> blocos;
};

// Every message sent, kept whole and parsed with the codec; `falhar_em` makes the n-th
// send (from 0) fail.
struct Receptor {
    std::vector<Mensagem> mensagens;
    int falhar_em = -1;

    bool operator()(const std::uint8_t* p, std::size_t n) {
        Mensagem m;
        m.bytes.assign(p, p + n);
        EXPECT_EQ(kiv::codec::pacote_ler_quadro(p, n, &m.info), kiv::codec::PROTO_OK);
        std::size_t cursor = 0;
        kiv::codec::BlocoQuadro b{};
        while (kiv::codec::pacote_proximo_bloco(p, n, &cursor, &b) == kiv::codec::PROTO_OK) {
            m.blocos.push_back(
                {Retangulo{b.x, b.y, b.largura, b.altura},
                 std::vector<std::uint8_t>(p + b.deslocamento_dados,
                                           p + b.deslocamento_dados + b.tamanho_dados)});
        }
        EXPECT_EQ(m.blocos.size(), m.info.quantidade_blocos);
        const bool ok = static_cast<int>(mensagens.size()) != falhar_em;
        mensagens.push_back(std::move(m));
        return ok;
    }

    std::vector<Tile> blocos() const {
        std::vector<Tile> t;
        for (const Mensagem& m : mensagens) {
            t.insert(t.end(), m.blocos.begin(), m.blocos.end());
        }
        return t;
    }
    std::size_t bytes() const {
        std::size_t n = 0;
        for (const Mensagem& m : mensagens) {
            n += m.bytes.size();
        }
        return n;
    }
};

// The picture a viewer shows after drawing every tile; `pintados` counts the times each
// pixel was drawn.
struct Tela {
    Imagem img;
    std::vector<int> pintados;
    Tela(int w, int h) : img(w, h, 0, 0), pintados(std::size_t(w) * h, 0) {}

    void desenhar(const std::vector<Tile>& blocos) {
        for (const Tile& t : blocos) {
            const auto d = kiv::testes::decodificar(t.jpeg.data(), t.jpeg.size());
            ASSERT_TRUE(d.ok);
            ASSERT_EQ(d.largura, static_cast<int>(t.r.largura));
            ASSERT_EQ(d.altura, static_cast<int>(t.r.altura));
            for (int y = 0; y < d.altura; ++y) {
                std::memcpy(img.pixel(t.r.x, t.r.y + y), &d.bgra[std::size_t(y) * d.largura * 4],
                            std::size_t(d.largura) * 4);
                for (int x = 0; x < d.largura; ++x) {
                    ++pintados[std::size_t(t.r.y + y) * img.largura + t.r.x + x];
                }
            }
        }
    }
};

// Gradients with text-like strokes and a block of faint grain: JPEG has real work
// everywhere.
Imagem imagem_de_teste(int w, int h) {
    Imagem img(w, h, 12);
    img.suave();
    std::mt19937 g(7);
    for (int y = 0; y < h; y += 10) {
        for (int x = (y * 7) % 11; x < w; x += 23 + static_cast<int>(g() % 9)) {
            img.pintar(x, y, 60, 60, 60);
        }
    }
    for (int y = h / 3; y < h / 3 + h / 8; ++y) {
        for (int x = w / 2; x < w / 2 + w / 6; ++x) {
            std::uint8_t* px = img.pixel(x, y);
            for (int c = 0; c < 3; ++c) {
                px[c] = static_cast<std::uint8_t>(px[c] / 2 + g() % 16);
            }
        }
    }
    return img;
}

TEST(PoolCodificacao, TamanhoPeloNumeroDeNucleos) {
    const std::vector<std::pair<int, int>> casos = {{0, 1}, {1, 1}, {2, 2}, {4, 4},
                                                    {8, 8}, {9, 8}, {64, 8}};
    for (const auto& [nucleos, tamanho] : casos) {
        EXPECT_EQ(PoolCodificacao::tamanho_para(nucleos), tamanho) << nucleos << " núcleos";
    }
    EXPECT_GE(PoolCodificacao::nucleos_disponiveis(), 1);
    EXPECT_EQ(PoolCodificacao::criar(0, 4), nullptr);
    EXPECT_EQ(PoolCodificacao::criar(70, 0), nullptr);
    const auto um = PoolCodificacao::criar(70, 1);
    ASSERT_NE(um, nullptr);
    EXPECT_EQ(um->tamanho(), 1);
    const auto maquina = PoolCodificacao::criar(70);
    ASSERT_NE(maquina, nullptr);
    EXPECT_EQ(maquina->tamanho(),
              PoolCodificacao::tamanho_para(PoolCodificacao::nucleos_disponiveis()));
}

struct Padrao {
    const char* nome;
    int largura, altura;
    std::vector<Retangulo> retangulos;
};

// Whether a pool of `tamanho` must cut some rectangle into bands: a change of 256 x 256
// pixels or more, with a rectangle above one job's share, of AREA_MINIMA_DIVISAO at least
// and over a tile row high.
bool espera_faixas(const Padrao& p, int tamanho) {
    std::uint64_t total = 0;
    for (const Retangulo& r : p.retangulos) {
        total += std::uint64_t{r.largura} * r.altura;
    }
    if (tamanho < 2 || total < 256 * 256) {
        return false;
    }
    for (const Retangulo& r : p.retangulos) {
        const std::uint64_t area = std::uint64_t{r.largura} * r.altura;
        if (area * tamanho * FAIXAS_POR_CODIFICADOR > total && area >= AREA_MINIMA_DIVISAO &&
            r.altura > 64) {
            return true;
        }
    }
    return false;
}

std::vector<Padrao> padroes() {
    std::vector<Padrao> p = {
        {"um bloco", 1920, 1080, {{640, 320, 64, 64}}},
        {"blocos espalhados",
         1920,
         1080,
         {{0, 0, 64, 64},
          {1856, 0, 64, 64},
          {704, 448, 128, 64},
          {0, 1024, 64, 56},
          {1856, 1024, 64, 56}}},
        {"tela inteira", 1920, 1080, {{0, 0, 1920, 1080}}},
        {"retângulo mais alto que uma faixa", 1280, 1024, {{64, 0, 640, 1024}, {768, 128, 64, 64}}},
        {"tamanhos ímpares nas bordas", 1001, 777, {{0, 0, 1001, 777}}},
        {"bordas ímpares em retângulos",
         1001,
         777,
         {{960, 0, 41, 704}, {0, 704, 1001, 73}, {128, 64, 512, 512}}},
        {"várias faixas grandes",
         1920,
         1080,
         {{0, 0, 1920, 192}, {0, 192, 640, 640}, {1280, 192, 640, 640}, {0, 832, 1920, 248}}},
    };
    return p;
}

class PoolContraUmaThread : public testing::TestWithParam<int> {};

TEST_P(PoolContraUmaThread, MesmosPixelsEmFaixasDeLinhasDeBlocos) {
    const int tamanho = GetParam();
    auto codificador = CodificadorJpeg::criar(70);
    auto pool = PoolCodificacao::criar(70, tamanho);
    ASSERT_NE(codificador, nullptr);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(pool->tamanho(), tamanho);
    auto sozinho = EmpacotadorQuadros::criar();
    auto em_paralelo = EmpacotadorQuadros::criar(pool.get());
    ASSERT_NE(sozinho, nullptr);
    ASSERT_NE(em_paralelo, nullptr);

    std::uint32_t numero = 0;
    for (const Padrao& p : padroes()) {
        SCOPED_TRACE(p.nome);
        const Imagem img = imagem_de_teste(p.largura, p.altura);
        Receptor a, b;
        ASSERT_EQ(sozinho->empacotar(img.quadro(), p.retangulos, *codificador, a),
                  EMPACOTAMENTO_OK);
        ASSERT_EQ(em_paralelo->empacotar(img.quadro(), p.retangulos, *codificador, b),
                  EMPACOTAMENTO_OK);

        // One message each, with the next number of its packer.
        ASSERT_EQ(a.mensagens.size(), 1u);
        ASSERT_EQ(b.mensagens.size(), 1u);
        EXPECT_EQ(b.mensagens[0].info.numero, numero);
        EXPECT_EQ(b.mensagens[0].info.largura, p.largura);
        EXPECT_EQ(b.mensagens[0].info.altura, p.altura);
        ++numero;
        EXPECT_EQ(em_paralelo->proximo_numero(), numero);

        // Same pixels on the viewer's screen, every changed pixel drawn exactly once.
        Tela ta(p.largura, p.altura), tb(p.largura, p.altura);
        ta.desenhar(a.blocos());
        tb.desenhar(b.blocos());
        EXPECT_EQ(ta.pintados, tb.pintados);
        EXPECT_TRUE(ta.img.px == tb.img.px) << "decoded pixels differ";
        for (const Tile& t : b.blocos()) {
            const auto d = kiv::testes::decodificar(t.jpeg.data(), t.jpeg.size());
            EXPECT_GE(kiv::testes::psnr(img, t.r.x, t.r.y, d), 30.0);
        }

        // The tiles are the rectangles in their order, each either whole or cut top to
        // bottom into bands of whole tile rows (only the last band may be shorter).
        const std::vector<Tile> tiles = b.blocos();
        std::size_t k = 0;
        for (const Retangulo& r : p.retangulos) {
            std::uint32_t y = r.y;
            while (y < r.y + r.altura) {
                ASSERT_LT(k, tiles.size());
                const Retangulo& t = tiles[k++].r;
                EXPECT_EQ(t.x, r.x);
                EXPECT_EQ(t.largura, r.largura);
                EXPECT_EQ(t.y, y);
                if (t.y + t.altura < r.y + r.altura) {
                    EXPECT_EQ(t.altura % LADO_BLOCO, 0u);
                }
                y += t.altura;
            }
            EXPECT_EQ(y, r.y + r.altura);
        }
        EXPECT_EQ(k, tiles.size());
        if (!espera_faixas(p, tamanho)) {
            EXPECT_EQ(a.mensagens[0].bytes, b.mensagens[0].bytes);
        } else {
            EXPECT_GT(tiles.size(), p.retangulos.size());
            EXPECT_LE(tiles.size(), p.retangulos.size() +
                                        static_cast<std::size_t>(tamanho * FAIXAS_POR_CODIFICADOR));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tamanhos, PoolContraUmaThread, testing::Values(1, 2, 4, 8));

// A whole-screen change at the usual screen sizes: every encoder of the pool gets two bands
// or more, so no encoder sits idle while another encodes a sixth of the screen; a small
// screen, quick to encode alone, stays one tile. Each extra band costs no more than its
// JPEG and tile headers (on a desktop's 430 KB frame, 17 bands add some 2.4 %).
TEST(PoolCodificacao, TelaInteiraDaTrabalhoATodosOsCodificadores) {
    struct Caso {
        int largura, altura, tamanho;
        std::size_t minimo, maximo;  // tiles
    };
    const Caso casos[] = {
        {1920, 1080, 8, 16, 32}, {1920, 1080, 4, 8, 16}, {2560, 1440, 8, 16, 32},
        {3840, 2160, 8, 16, 32}, {640, 480, 8, 1, 1},
    };
    auto codificador = CodificadorJpeg::criar(70);
    ASSERT_NE(codificador, nullptr);
    for (const Caso& c : casos) {
        SCOPED_TRACE(testing::Message()
                     << c.largura << "x" << c.altura << ", pool de " << c.tamanho);
        auto pool = PoolCodificacao::criar(70, c.tamanho);
        ASSERT_NE(pool, nullptr);
        auto sozinho = EmpacotadorQuadros::criar();
        auto em_paralelo = EmpacotadorQuadros::criar(pool.get());
        const Imagem img = imagem_de_teste(c.largura, c.altura);
        const std::vector<Retangulo> tela{
            {0, 0, static_cast<std::uint32_t>(c.largura), static_cast<std::uint32_t>(c.altura)}};
        Receptor a, b;
        ASSERT_EQ(sozinho->empacotar(img.quadro(), tela, *codificador, a), EMPACOTAMENTO_OK);
        ASSERT_EQ(em_paralelo->empacotar(img.quadro(), tela, *codificador, b), EMPACOTAMENTO_OK);
        ASSERT_EQ(a.mensagens.size(), 1u);
        ASSERT_EQ(b.mensagens.size(), 1u);
        EXPECT_GE(b.blocos().size(), c.minimo);
        EXPECT_LE(b.blocos().size(), c.maximo);
        constexpr std::size_t CABECALHOS_POR_FAIXA = 700;
        EXPECT_LE(b.mensagens[0].bytes.size(),
                  a.mensagens[0].bytes.size() + CABECALHOS_POR_FAIXA * (b.blocos().size() - 1));
        Tela ta(c.largura, c.altura), tb(c.largura, c.altura);
        ta.desenhar(a.blocos());
        tb.desenhar(b.blocos());
        EXPECT_TRUE(ta.img.px == tb.img.px) << "decoded pixels differ";
    }
}

// The comparison's own answers, fed to both paths over a few frames of a moving screen.
TEST(PoolCodificacao, QuadrosDaComparacaoDecodificamIgual) {
    auto codificador = CodificadorJpeg::criar(70);
    auto pool = PoolCodificacao::criar(70, 4);
    auto sozinho = EmpacotadorQuadros::criar();
    auto em_paralelo = EmpacotadorQuadros::criar(pool.get());
    DiferencaQuadros diferenca;
    Imagem img = imagem_de_teste(1366, 768);
    Tela ta(img.largura, img.altura), tb(img.largura, img.altura);
    for (int passo = 0; passo < 5; ++passo) {
        SCOPED_TRACE(passo);
        if (passo == 2) {
            img = imagem_de_teste(img.largura, img.altura);  // a whole new screen
            for (int y = 0; y < img.altura; ++y) {
                img.mudar(y % img.largura, y);
            }
        } else if (passo > 0) {
            for (int y = 50 * passo; y < 50 * passo + 500; ++y) {
                for (int x = 50; x < 900; ++x) {
                    img.mudar(x, y);
                }
            }
        }
        const auto ra = diferenca.comparar(img.quadro());
        const std::vector<Retangulo> r(ra.begin(), ra.end());
        ASSERT_FALSE(r.empty());
        Receptor a, b;
        ASSERT_EQ(sozinho->empacotar(img.quadro(), r, *codificador, a), EMPACOTAMENTO_OK);
        ASSERT_EQ(em_paralelo->empacotar(img.quadro(), r, *codificador, b), EMPACOTAMENTO_OK);
        ASSERT_EQ(a.mensagens.size(), b.mensagens.size());
        for (std::size_t i = 0; i < a.mensagens.size(); ++i) {
            EXPECT_EQ(a.mensagens[i].info.numero, b.mensagens[i].info.numero);
        }
        ta.desenhar(a.blocos());
        tb.desenhar(b.blocos());
        EXPECT_TRUE(ta.img.px == tb.img.px) << "decoded pixels differ";
    }
}

// Tiles too big for one message: the pool's packer splits messages by the same rule, with
// consecutive numbers, and only where the next tile would pass the largest packet.
TEST(PoolCodificacao, MensagensDivididasComoNumaThread) {
    auto codificador = CodificadorJpeg::criar(100);
    auto pool = PoolCodificacao::criar(100, 4);
    auto sozinho = EmpacotadorQuadros::criar();
    auto em_paralelo = EmpacotadorQuadros::criar(pool.get());
    Imagem img(2048, 2048);
    img.ruido(11);

    // As many rectangles as the pool's jobs, of one share each: the pool encodes them whole,
    // so both paths send the very same bytes.
    const auto partes = static_cast<std::uint32_t>(pool->tamanho() * FAIXAS_POR_CODIFICADOR);
    const std::uint32_t altura_parte = 2048 / partes;
    std::vector<Retangulo> faixas;
    for (std::uint32_t k = 0; k < partes; ++k) {
        faixas.push_back({0, altura_parte * k, 2048, altura_parte});
    }
    Receptor a, b;
    ASSERT_EQ(sozinho->empacotar(img.quadro(), faixas, *codificador, a), EMPACOTAMENTO_OK);
    ASSERT_EQ(em_paralelo->empacotar(img.quadro(), faixas, *codificador, b), EMPACOTAMENTO_OK);
    ASSERT_GE(a.mensagens.size(), 2u);
    ASSERT_EQ(a.mensagens.size(), b.mensagens.size());
    for (std::size_t i = 0; i < a.mensagens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b.mensagens[i].info.numero, i);
        EXPECT_TRUE(a.mensagens[i].bytes == b.mensagens[i].bytes);
    }

    // One rectangle whose JPEG passes any packet: bands, packed in order over as many
    // numbered messages as they need, none sent while the next band still fitted.
    Receptor c;
    ASSERT_EQ(em_paralelo->empacotar(img.quadro(), std::vector<Retangulo>{{0, 0, 2048, 2048}},
                                     *codificador, c),
              EMPACOTAMENTO_OK);
    ASSERT_GE(c.mensagens.size(), 2u);
    std::uint32_t y = 0;
    for (std::size_t i = 0; i < c.mensagens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.mensagens[i].info.numero, b.mensagens.size() + i);
        EXPECT_LE(c.mensagens[i].bytes.size(), kiv::codec::TAMANHO_MAXIMO_PACOTE);
        for (const Tile& t : c.mensagens[i].blocos) {
            EXPECT_EQ(t.r.y, y);
            y += t.r.altura;
        }
        if (i + 1 < c.mensagens.size()) {
            EXPECT_GT(c.mensagens[i].bytes.size() + kiv::codec::TAMANHO_CABECALHO_BLOCO +
                          c.mensagens[i + 1].blocos.front().jpeg.size(),
                      kiv::codec::TAMANHO_MAXIMO_PACOTE);
        }
    }
    EXPECT_EQ(y, 2048u);
    Tela tela(2048, 2048);
    tela.desenhar(c.blocos());
    EXPECT_GE(
        kiv::testes::psnr(img, 0, 0, kiv::testes::Decodificado{true, 2048, 2048, 0, tela.img.px}),
        30.0);
}

// A send that fails on the first message: the rest of the frame is dropped, nothing of it
// is touched afterwards, and the pool can be destroyed at once.
TEST(PoolCodificacao, EnvioQueFalhaNoMeioDoQuadro) {
    for (int vez = 0; vez < 3; ++vez) {
        SCOPED_TRACE(vez);
        auto codificador = CodificadorJpeg::criar(100);
        auto pool = PoolCodificacao::criar(100, 4);
        auto empacotador = EmpacotadorQuadros::criar(pool.get());
        auto img = std::make_unique<Imagem>(2048, 2048);
        img->ruido(static_cast<std::uint32_t>(vez));
        Receptor r;
        r.falhar_em = 0;
        EXPECT_EQ(empacotador->empacotar(img->quadro(), std::vector<Retangulo>{{0, 0, 2048, 2048}},
                                         *codificador, r),
                  EMPACOTAMENTO_FALHA_ENVIO);
        EXPECT_EQ(r.mensagens.size(), 1u);
        EXPECT_EQ(empacotador->proximo_numero(), 1u);
        img.reset();  // the frame's pixels are gone: no thread may still read them
        empacotador.reset();
        pool.reset();
    }
}

// A session ending while its frame loop encodes: another thread closes the connection,
// the loop's send fails, the loop ends and the pool goes with the session.
TEST(PoolCodificacao, SessaoQueTerminaNoMeioDeUmQuadro) {
    auto codificador = CodificadorJpeg::criar(70);
    auto pool = PoolCodificacao::criar(70, 4);
    auto empacotador = EmpacotadorQuadros::criar(pool.get());
    Imagem img = imagem_de_teste(1920, 1080);

    std::mutex m;
    std::condition_variable cv;
    int enviados = 0;
    std::atomic<bool> fechado{false};
    ResultadoEmpacotamento fim = EMPACOTAMENTO_OK;
    std::thread laco([&] {
        const std::vector<Retangulo> tudo = {{0, 0, 1920, 1080}};
        auto enviar = [&](const std::uint8_t*, std::size_t) {
            {
                std::lock_guard t(m);
                ++enviados;
            }
            cv.notify_all();
            return !fechado.load();
        };
        for (int i = 0; i < 10000; ++i) {
            img.mudar(i % 1920, 0);
            fim = empacotador->empacotar(img.quadro(), tudo, *codificador, enviar);
            if (fim != EMPACOTAMENTO_OK) {
                return;
            }
        }
    });
    {
        std::unique_lock t(m);
        ASSERT_TRUE(cv.wait_for(t, std::chrono::seconds(20), [&] { return enviados >= 2; }));
    }
    fechado = true;
    laco.join();
    EXPECT_EQ(fim, EMPACOTAMENTO_FALHA_ENVIO);
    empacotador.reset();
    pool.reset();
}

}  // namespace
