// The screen's tiles decoded side by side by several decoders: the very pixels, rectangles
// and error messages of the decoding on one thread, whatever the tiles' shapes; and the
// decoders end cleanly with a session that stops in the middle of a frame.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testes/apoio/agente_falso/agente_falso.h"
#include "visitante/conexao_cliente.h"
#include "visitante/tela.h"

namespace kiv::testes::visitante {
namespace {

constexpr char SENHA[] = "271828";

// Detailed content, different per tile and per frame, so every decoder has real work and a
// tile drawn in the wrong place or left out shows.
auto conteudo(uint32_t semente, int x0, int y0) {
    return [=](int x, int y) {
        const uint32_t a = uint32_t(x + x0), b = uint32_t(y + y0);
        uint32_t h = (a * 73856093u) ^ (b * 19349663u) ^ (semente * 83492791u);
        h ^= h >> 13;
        const int r = int((a * 3 + semente * 40) & 0xFF);
        const int g = int((b * 5 + (h & 0x1F)) & 0xFF);
        const int bl = int(((a + b) * 2 + (h >> 8 & 0x3F)) & 0xFF);
        return std::tuple{r, g, bl};
    };
}

struct Retangulo {
    uint16_t x, y, largura, altura;
};

// Tiles of a grid of `lado`-sized cells over the screen, the last row and column cut to
// what is left; `passo` 2 keeps every other cell, like scattered changes.
std::vector<Retangulo> grade(uint16_t w, uint16_t h, uint16_t lado_x, uint16_t lado_y,
                             int passo = 1) {
    std::vector<Retangulo> r;
    int n = 0;
    for (uint16_t y = 0; y < h; y = uint16_t(y + lado_y))
        for (uint16_t x = 0; x < w; x = uint16_t(x + lado_x), ++n)
            if (n % passo == 0)
                r.push_back({x, y, uint16_t(std::min<int>(lado_x, w - x)),
                             uint16_t(std::min<int>(lado_y, h - y))});
    return r;
}

std::vector<Bloco> blocos(const std::vector<Retangulo>& rs, uint32_t semente) {
    std::vector<Bloco> b;
    for (const Retangulo& r : rs)
        b.push_back({r.x, r.y, r.largura, r.altura,
                     jpeg(r.largura, r.altura, conteudo(semente, r.x, r.y))});
    return b;
}

// The surface a plain decoding gives: every tile in order, straight with tjDecompress2.
std::vector<uint8_t> referencia(uint16_t w, uint16_t h, const std::vector<std::vector<Bloco>>& qs) {
    std::vector<uint8_t> px(size_t(w) * h * 4, 0);
    for (size_t i = 3; i < px.size(); i += 4)
        px[i] = 0xFF;
    tjhandle d = tjInitDecompress();
    for (const auto& q : qs)
        for (const Bloco& b : q)
            EXPECT_EQ(
                tjDecompress2(d, b.jpeg.data(), b.jpeg.size(), &px[(size_t(b.y) * w + b.x) * 4],
                              b.largura, w * 4, b.altura, TJPF_BGRX, 0),
                0);
    tjDestroy(d);
    return px;
}

std::vector<std::string> textos(const std::vector<RetanguloTela>& rs) {
    std::vector<std::string> t;
    for (const RetanguloTela& r : rs)
        t.push_back(fmt::format("{},{} {}x{}", r.x, r.y, r.largura, r.altura));
    return t;
}

struct Padrao {
    const char* nome;
    uint16_t largura, altura;
    std::vector<Retangulo> primeiro;  // the first frame's tiles
    std::vector<Retangulo> segundo;   // then a second frame over the same surface
};

std::vector<Padrao> padroes() {
    return {
        {"um bloco", 64, 48, {{0, 0, 64, 48}}, {{8, 8, 40, 24}}},
        {"muitos blocos pequenos", 640, 480, grade(640, 480, 16, 16, 2),
         grade(640, 480, 16, 16, 3)},
        {"tela inteira em faixas", 1920, 1080, grade(1920, 1080, 1920, 64),
         grade(1920, 1080, 1920, 128)},
        // 333 x 217: the last column 13 wide and the last row 25 high.
        {"tamanhos ímpares nas bordas",
         333,
         217,
         grade(333, 217, 64, 64),
         {{320, 0, 13, 217}, {0, 192, 320, 25}, {1, 1, 7, 3}}},
    };
}

// Applies the frames one after the other and keeps what a window would see of each.
struct Resultado {
    std::vector<std::optional<std::string>> erros;
    std::vector<std::vector<std::string>> alterados;
    std::vector<uint8_t> pixels;
};
Resultado aplicar(Tela& tela, const std::vector<std::vector<uint8_t>>& pacotes) {
    Resultado r;
    for (const auto& p : pacotes) {
        InfoQuadro info{};
        std::string erro;
        r.erros.push_back(tela.aplicar_quadro(p.data(), p.size(), info, erro)
                              ? std::nullopt
                              : std::optional<std::string>(erro));
        r.alterados.push_back(textos(tela.alterados()));
    }
    r.pixels.assign(tela.pixels(), tela.pixels() + size_t(tela.passo()) * tela.altura());
    return r;
}

TEST(TelaParalela, MesmosPixelsQueUmaThread) {
    for (const Padrao& padrao : padroes()) {
        SCOPED_TRACE(padrao.nome);
        const auto b0 = blocos(padrao.primeiro, 1);
        const auto b1 = blocos(padrao.segundo, 2);
        const std::vector<std::vector<uint8_t>> pacotes = {
            quadro(0, padrao.largura, padrao.altura, b0),
            quadro(1, padrao.largura, padrao.altura, b1)};

        Tela uma(1);
        ASSERT_EQ(uma.decodificadores(), 1);
        const Resultado esperado = aplicar(uma, pacotes);
        ASSERT_FALSE(esperado.erros[0]) << *esperado.erros[0];
        ASSERT_FALSE(esperado.erros[1]) << *esperado.erros[1];
        // One thread is the plain decoding, tile after tile.
        EXPECT_TRUE(esperado.pixels == referencia(padrao.largura, padrao.altura, {b0, b1}));
        std::vector<std::string> todos = {fmt::format("0,0 {}x{}", padrao.largura, padrao.altura)};
        for (const Bloco& b : b0)
            todos.push_back(fmt::format("{},{} {}x{}", b.x, b.y, b.largura, b.altura));
        EXPECT_EQ(esperado.alterados[0], todos);

        for (int n : {2, 4, 8, 0}) {
            SCOPED_TRACE(n);
            // A decoder for every pixel: every one of them gets tiles.
            auto tela = n == 0 ? std::make_unique<Tela>() : std::make_unique<Tela>(n, 1);
            if (n > 0) {
                EXPECT_EQ(tela->decodificadores(), n);
            }
            const Resultado r = aplicar(*tela, pacotes);
            EXPECT_EQ(r.erros, esperado.erros);
            EXPECT_EQ(r.alterados, esperado.alterados);
            EXPECT_TRUE(r.pixels == esperado.pixels);
        }
    }
}

// Memory lent by a window: the picture so far moves into it, later frames are decoded into
// it and nowhere else, the screen gives it back with the picture, and a new size is drawn
// into memory of the screen's own without touching the lent memory again.
TEST(TelaEmMemoriaEmprestada, QuadrosVaoParaElaEVoltamComAImagem) {
    const Padrao padrao = padroes()[1];
    const auto b0 = blocos(padrao.primeiro, 1);
    const auto b1 = blocos(padrao.segundo, 2);
    const auto p0 = quadro(0, padrao.largura, padrao.altura, b0);
    const auto p1 = quadro(1, padrao.largura, padrao.altura, b1);
    const size_t tamanho = size_t(padrao.largura) * padrao.altura * 4;
    for (int n : {1, 4}) {
        SCOPED_TRACE(n);
        Tela tela(n, 1);
        InfoQuadro info{};
        std::string erro;
        ASSERT_TRUE(tela.aplicar_quadro(p0.data(), p0.size(), info, erro)) << erro;
        const std::vector<uint8_t> depois_do_primeiro(tela.pixels(), tela.pixels() + tamanho);

        std::vector<uint8_t> emprestada(tamanho + 64, 0x33);
        EXPECT_FALSE(tela.usar_memoria(emprestada.data(), padrao.largura, padrao.altura + 1));
        EXPECT_FALSE(tela.usar_memoria(nullptr, padrao.largura, padrao.altura));
        EXPECT_NE(tela.pixels(), emprestada.data());
        ASSERT_TRUE(tela.usar_memoria(emprestada.data(), padrao.largura, padrao.altura));
        EXPECT_EQ(tela.pixels(), emprestada.data());
        EXPECT_TRUE(
            std::equal(depois_do_primeiro.begin(), depois_do_primeiro.end(), emprestada.begin()));

        ASSERT_TRUE(tela.aplicar_quadro(p1.data(), p1.size(), info, erro)) << erro;
        EXPECT_TRUE(std::equal(emprestada.begin(), emprestada.begin() + long(tamanho),
                               referencia(padrao.largura, padrao.altura, {b0, b1}).begin()));
        // Nothing written past the screen's end.
        EXPECT_TRUE(std::all_of(emprestada.begin() + long(tamanho), emprestada.end(),
                                [](uint8_t b) { return b == 0x33; }));

        // Another memory than the one lent is no reason to give it back.
        std::vector<uint8_t> outra(tamanho);
        tela.usar_memoria_propria(outra.data());
        EXPECT_EQ(tela.pixels(), emprestada.data());
        tela.usar_memoria_propria(emprestada.data());
        EXPECT_NE(tela.pixels(), emprestada.data());
        EXPECT_TRUE(
            std::equal(emprestada.begin(), emprestada.begin() + long(tamanho), tela.pixels()));

        // Lent again, then a frame of another size: the lent memory is left as it was.
        ASSERT_TRUE(tela.usar_memoria(emprestada.data(), padrao.largura, padrao.altura));
        const std::vector<uint8_t> copia = emprestada;
        const auto menor = quadro(2, 64, 48, blocos({{0, 0, 64, 48}}, 3));
        ASSERT_TRUE(tela.aplicar_quadro(menor.data(), menor.size(), info, erro)) << erro;
        EXPECT_NE(tela.pixels(), emprestada.data());
        EXPECT_TRUE(emprestada == copia);
        EXPECT_EQ(tela.largura(), 64);
    }
}

enum class Defeito {
    nao_jpeg,        // bytes that are no JPEG at all
    tamanho_errado,  // a JPEG of another size than its rectangle
    cortado,         // a JPEG whose header is whole but whose data stops halfway
};

std::vector<uint8_t> estragar(const Bloco& b, Defeito d) {
    switch (d) {
        case Defeito::nao_jpeg:
            return std::vector<uint8_t>(300, 0x5A);
        case Defeito::tamanho_errado:
            return jpeg(b.largura / 2, b.altura, conteudo(9, 0, 0));
        case Defeito::cortado:
            return std::vector<uint8_t>(b.jpeg.begin(), b.jpeg.begin() + b.jpeg.size() / 2);
    }
    return {};
}

struct CasoInvalido {
    const char* nome;
    std::vector<std::pair<size_t, Defeito>> defeitos;  // tile index, fault
    const char* mensagem;
};

// An invalid JPEG among valid ones: the message names the first faulty tile as the plain
// decoding does, nothing is acknowledged by the caller, and every tile before the fault is
// on the screen and in alterados exactly as one thread leaves it.
TEST(TelaParalela, JpegInvalidoEntreValidos) {
    const std::vector<CasoInvalido> casos = {
        {"não é JPEG", {{9, Defeito::nao_jpeg}}, "bloco 9: JPEG ilegível"},
        {"tamanho errado", {{9, Defeito::tamanho_errado}}, "bloco 9: JPEG de 32x64 num retângulo"},
        {"dados cortados", {{9, Defeito::cortado}}, "bloco 9: falha ao decodificar o JPEG"},
        {"o primeiro bloco", {{0, Defeito::nao_jpeg}}, "bloco 0: JPEG ilegível"},
        {"o último bloco", {{23, Defeito::cortado}}, "bloco 23: falha ao decodificar o JPEG"},
        {"cortado antes de um ilegível",
         {{5, Defeito::cortado}, {14, Defeito::nao_jpeg}},
         "bloco 5: falha ao decodificar o JPEG"},
        {"ilegível antes de um cortado",
         {{5, Defeito::tamanho_errado}, {14, Defeito::cortado}},
         "bloco 5: JPEG de 32x64"},
        {"dois cortados", {{3, Defeito::cortado}, {4, Defeito::cortado}}, "bloco 3: falha"},
    };
    const auto rs = grade(384, 256, 64, 64);  // 24 tiles
    const auto validos = blocos(rs, 3);
    const auto anterior = quadro(0, 384, 256, blocos(rs, 4));
    for (const CasoInvalido& caso : casos) {
        SCOPED_TRACE(caso.nome);
        auto b = validos;
        for (const auto& [i, d] : caso.defeitos)
            b[i].jpeg = estragar(b[i], d);
        const std::vector<std::vector<uint8_t>> pacotes = {anterior, quadro(1, 384, 256, b)};

        Tela uma(1);
        const Resultado esperado = aplicar(uma, pacotes);
        ASSERT_FALSE(esperado.erros[0]);
        ASSERT_TRUE(esperado.erros[1]);
        EXPECT_NE(esperado.erros[1]->find(caso.mensagem), std::string::npos) << *esperado.erros[1];
        const size_t primeiro = caso.defeitos.front().first;
        ASSERT_EQ(esperado.alterados[1].size(), primeiro);

        for (int n : {4, 8}) {
            SCOPED_TRACE(n);
            Tela tela(n, 1);
            const Resultado r = aplicar(tela, pacotes);
            EXPECT_EQ(r.erros, esperado.erros);
            const bool so_no_cabecalho = caso.defeitos.front().second != Defeito::cortado;
            if (so_no_cabecalho) {
                // Found before any drawing: the screen is the one thread's, pixel for pixel.
                EXPECT_EQ(r.alterados, esperado.alterados);
                EXPECT_TRUE(r.pixels == esperado.pixels);
                continue;
            }
            // Found while decoding: later tiles may have been drawn by other decoders
            // meanwhile, and then they are listed, in order, after the ones before the fault.
            ASSERT_GE(r.alterados[1].size(), primeiro);
            EXPECT_TRUE(std::equal(esperado.alterados[1].begin(), esperado.alterados[1].end(),
                                   r.alterados[1].begin()));
            for (size_t i = 0; i < primeiro; ++i)
                for (int y = rs[i].y; y < rs[i].y + rs[i].altura; ++y) {
                    const size_t o = (size_t(y) * 384 + rs[i].x) * 4;
                    ASSERT_EQ(std::memcmp(&r.pixels[o], &esperado.pixels[o], rs[i].largura * 4u), 0)
                        << "bloco " << i << " linha " << y;
                }
            for (size_t i = primeiro; i < r.alterados[1].size(); ++i)
                EXPECT_NE(r.alterados[1][i],
                          fmt::format("{},{} {}x{}", rs[primeiro].x, rs[primeiro].y,
                                      rs[primeiro].largura, rs[primeiro].altura));
        }
    }
}

// At each call the observer compares every rectangle it is told about with the plain
// decoding of the same frames: a call made before the last decoder finished would see
// some of them unfinished.
class Conferente final : public ObservadorSessao {
  public:
    Conferente(uint16_t largura, std::vector<std::vector<uint8_t>> esperadas)
        : largura_(largura), esperadas_(std::move(esperadas)) {}
    void quadro_aplicado(const Tela& tela) override {
        std::lock_guard t(mutex_);
        const size_t i = chamadas_++;
        if (i == 0)
            return;  // the new, black screen of the session's start
        const auto& esperada = esperadas_[std::min(i - 1, esperadas_.size() - 1)];
        for (const RetanguloTela& r : tela.alterados()) {
            ++retangulos_;
            for (int y = r.y; y < r.y + r.altura; ++y) {
                const size_t o = (size_t(y) * largura_ + r.x) * 4;
                if (std::memcmp(&tela.pixels()[o], &esperada[o], r.largura * 4u) != 0) {
                    ++diferentes_;
                    break;
                }
            }
        }
        condicao_.notify_all();
    }
    bool esperar(size_t chamadas) {
        std::unique_lock t(mutex_);
        return condicao_.wait_for(t, LIMITE, [&] { return chamadas_ >= chamadas; });
    }
    size_t retangulos() {
        std::lock_guard t(mutex_);
        return retangulos_;
    }
    size_t diferentes() {
        std::lock_guard t(mutex_);
        return diferentes_;
    }

  private:
    uint16_t largura_;
    std::vector<std::vector<uint8_t>> esperadas_;  // the screen after each frame
    std::mutex mutex_;
    std::condition_variable condicao_;
    size_t chamadas_ = 0, retangulos_ = 0, diferentes_ = 0;
};

// Through a whole session: each frame is told to the window once, with all of its tiles
// already drawn, and acknowledged after; then an invalid tile among valid ones ends the
// session without its acknowledgement.
TEST(TelaParalela, SessaoAvisaAJanelaSoComOQuadroInteiro) {
    const uint16_t w = 1280, h = 720;
    const auto rs = grade(w, h, 1280, 64);
    std::vector<std::vector<Bloco>> bs;
    std::vector<std::vector<uint8_t>> telas;
    for (uint32_t s = 0; s < 4; ++s) {
        bs.push_back(blocos(rs, 10 + s));
        telas.push_back(referencia(w, h, {bs.back()}));
    }
    Conferente conferente(w, telas);
    Escuta escuta;
    ConfigSessao config;
    config.senha.definir(SENHA);
    config.nome_computador = "t";
    config.observador = &conferente;
    Visitante v(ligar(escuta), config);
    Agente a(escuta.aceitar());
    ASSERT_TRUE(a.admitir(SENHA, w, h));
    for (uint32_t n = 0; n < bs.size(); ++n) {
        const auto p = quadro(n, w, h, bs[n]);
        ASSERT_TRUE(a.canal->enviar(p.data(), p.size(), false));
        bool final = false;
        ASSERT_TRUE(a.receber(final));
        uint32_t numero = 99;
        ASSERT_EQ(pacote_ler_quadro_recebido(a.pacote.data(), a.pacote.size(), &numero), PROTO_OK);
        EXPECT_EQ(numero, n);
        ASSERT_TRUE(conferente.esperar(n + 2));
    }
    EXPECT_EQ(conferente.retangulos(), bs.size() * rs.size());
    EXPECT_EQ(conferente.diferentes(), 0u);

    auto ruim = bs[0];
    ruim[7].jpeg.resize(ruim[7].jpeg.size() / 2);
    const auto p = quadro(uint32_t(bs.size()), w, h, ruim);
    ASSERT_TRUE(a.canal->enviar(p.data(), p.size(), false));
    EXPECT_EQ(v.desfecho(), Desfecho::erro);
    EXPECT_TRUE(v.esperar_evento("CONEXAO_PERDIDA"));
    EXPECT_NE(v.mensagens().find("bloco 7: falha ao decodificar o JPEG"), std::string::npos)
        << v.mensagens();
    bool final = false;
    EXPECT_FALSE(a.receber(final));  // closed, and no acknowledgement came first
}

// A session ending while its frame is being decoded: the agent sends a large frame and
// closes at once, so the connection is gone while the decoders draw; the session ends and
// its decoders with it, as often as it is tried.
TEST(TelaParalela, SessaoQueTerminaNoMeioDeUmQuadro) {
    const uint16_t w = 3840, h = 2160;
    // Gradients: a whole 4K frame of the detailed content would not fit one message.
    std::vector<Bloco> faixas;
    for (const Retangulo& r : grade(w, h, 3840, 128))
        faixas.push_back(
            {r.x, r.y, r.largura, r.altura, jpeg(r.largura, r.altura, [y0 = r.y](int x, int y) {
                 return std::tuple{x & 0xFF, (y + y0) & 0xFF, (x / 256) * 16};
             })});
    const auto grande = quadro(1, w, h, faixas);
    const auto pequeno = quadro(0, w, h, blocos({{0, 0, 64, 64}}, 6));
    for (int vez = 0; vez < 3; ++vez) {
        SCOPED_TRACE(vez);
        Escuta escuta;
        ConfigSessao config;
        config.senha.definir(SENHA);
        config.nome_computador = "t";
        auto v = std::make_unique<Visitante>(ligar(escuta), config);
        Agente a(escuta.aceitar());
        ASSERT_TRUE(a.admitir(SENHA, w, h));
        ASSERT_TRUE(a.canal->enviar(pequeno.data(), pequeno.size(), false));
        bool final = false;
        ASSERT_TRUE(a.receber(final));  // the decoders are warm and asleep
        ASSERT_TRUE(a.canal->enviar(grande.data(), grande.size(), false));
        a.conexao->fechar();
        EXPECT_TRUE(v->desfecho());
        v.reset();  // joins the session's threads; the decoders' end with the screen
    }
}

}  // namespace
}  // namespace kiv::testes::visitante
