// X11 capture against a real Xvfb: what is painted on the root window comes back pixel
// for pixel, changes wake the capturer, a still screen does not, and the cursor is drawn
// in with its alpha and clipped at the edges.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "captura/x11/display_x11.h"
#include "captura/x11/x11.h"
#include "testes/apoio/x11/cliente_x.h"
#include "testes/comum/processo.h"

using namespace kiv::captura;
using namespace kiv::captura;
using kiv::testes::ClienteX;
using kiv::testes::VariavelAmbiente;
using kiv::testes::Xvfb;
using Relogio = std::chrono::steady_clock;

namespace {

// Every frame is L x A: either the whole screen, or a primary monitor of that size placed
// away from the origin of a larger screen.
constexpr int L = 320, A = 240;

// Colour depends on position through a different formula for each channel, so shifted rows,
// swapped axes or swapped channels show up as differences. For example, (10, 20) gives red 90,
// green 110 and blue 30, that is 0x5A6E1E.
std::uint32_t padrao(int x, int y) {
    const std::uint32_t r = (x * 7 + y) & 0xFF, g = (y * 3 + x * 5) & 0xFF, b = (x ^ y) & 0xFF;
    return r << 16 | g << 8 | b;
}

// The origin lets one formula both paint the whole screen and predict what a monitor inside it
// shows: with x0 = 100 and y0 = 50, the first pixel is padrao(100, 50).
std::vector<std::uint32_t> imagem_padrao(int x0 = 0, int y0 = 0, int largura = L, int altura = A) {
    std::vector<std::uint32_t> p(static_cast<std::size_t>(largura) * altura);
    for (int y = 0; y < altura; ++y)
        for (int x = 0; x < largura; ++x)
            p[y * largura + x] = padrao(x0 + x, y0 + y);
    return p;
}

// Blue, green, red of one frame pixel as 0xRRGGBB.
std::uint32_t rgb(const QuadroTela& q, int x, int y) {
    // Rows lie passo bytes apart, which may be more than four bytes per pixel times the width. The
    // fourth byte of each pixel is ignored.
    const std::uint8_t* p = q.dados + y * q.passo + x * 4;
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// Compares the whole frame with an image, reporting the first few differences only.
void comparar(const QuadroTela& q, const std::vector<std::uint32_t>& esperado) {
    // These assertions guard the indexing below. A failure returns from this helper only, and the
    // calling test carries on.
    ASSERT_EQ(q.largura, L);
    ASSERT_EQ(q.altura, A);
    ASSERT_GE(q.passo, 4 * L);
    int diferencas = 0;
    for (int y = 0; y < A; ++y) {
        for (int x = 0; x < L; ++x) {
            // The counter grows on every mismatch, but only the first five are printed; the final
            // check reports the total.
            if (rgb(q, x, y) != esperado[y * L + x] && ++diferencas <= 5) {
                ADD_FAILURE() << "pixel (" << x << "," << y << ") = " << std::hex << rgb(q, x, y)
                              << ", esperado " << esperado[y * L + x];
            }
        }
    }
    EXPECT_EQ(diferencas, 0);
}

// shm is what the test asks of criar_capturador_x11, not necessarily what it gets; a server
// without the extension falls back to XGetImage.
struct Modo {
    bool shm;
    bool deslocado;  // monitor at (OX, OY) of a 640x480 screen
};
// The 320x240 monitor covers x 100 to 419 and y 50 to 289, inside the 640x480 screen. The offsets
// differ, so swapping them is noticed.
constexpr int OX = 100, OY = 50;

// GoogleTest needs unique names made of letters, digits and underscores; {true, true} becomes
// "shm_deslocado".
std::string nome_modo(const ::testing::TestParamInfo<Modo>& p) {
    return std::string(p.param.shm ? "shm" : "xgetimage") + (p.param.deslocado ? "_deslocado" : "");
}

// Gives each test its own Xvfb, with DISPLAY pointing at it and a client that paints on it.
// Coordinates sent to the client are screen positions, so tests add ox() and oy() to frame
// positions.
class CapturaX11 : public ::testing::TestWithParam<Modo> {
  protected:
    explicit CapturaX11(std::vector<std::string> extras = {})
        : xvfb(GetParam().deslocado ? 640 : L, GetParam().deslocado ? 480 : A, 24,
               std::move(extras)) {}
    // Runs after the test body, when its local capturer is already gone, so a count above zero
    // means a display was left registered.
    void TearDown() override { EXPECT_EQ(teste::displays_registrados(), 0u); }

    // Monitor, invisible cursor and picture are all set before the capturer exists, so the first
    // frame already shows them and no later frame is owed to this setup.
    std::unique_ptr<CapturadorTela> criar() {
        if (GetParam().deslocado)
            cliente.monitor_primario(OX, OY, L, A);
        cliente.cursor_invisivel();
        cliente.pintar(0, 0, cliente.largura(), cliente.altura(),
                       imagem_padrao(0, 0, cliente.largura(), cliente.altura()));
        return criar_capturador_x11(GetParam().shm);
    }
    // Screen position of a frame position.
    int ox() const { return GetParam().deslocado ? OX : 0; }
    int oy() const { return GetParam().deslocado ? OY : 0; }
    std::vector<std::uint32_t> esperado_sem_mudanca() const { return imagem_padrao(ox(), oy()); }

    // Declaration order matters: the server must start before its display name is used, and the
    // client, destroyed first, disconnects while the server still runs.
    Xvfb xvfb;
    VariavelAmbiente display{"DISPLAY", xvfb.display()};
    ClienteX cliente{xvfb.display()};
};

// Suites below pick entries by index and rely on the first two being the modes without an offset,
// with shm first.
const Modo MODOS[] = {{true, false}, {false, false}, {true, true}, {false, true}};

}  // namespace

TEST_P(CapturaX11, PrimeiraChamadaEntregaATelaPixelAPixelEmAzulVerdeVermelho) {
    auto c = criar();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->descricao(), GetParam().shm ? "X11 (XShm + XDamage)" : "X11 (XGetImage)");
    QuadroTela q;
    // Even with no time at all to wait, the first call delivers.
    ASSERT_EQ(c->capturar(0, q), CAPTURA_NOVO_QUADRO);
    comparar(q, esperado_sem_mudanca());
}

TEST_P(CapturaX11, TelaParadaNaoTemMudancaDentroDoPrazo) {
    auto c = criar();
    ASSERT_TRUE(c);
    QuadroTela q;
    ASSERT_EQ(c->capturar(0, q), CAPTURA_NOVO_QUADRO);
    // Starts out zeroed, so the null check below proves that a call without changes leaves the
    // caller's frame alone.
    QuadroTela intocado{};
    const auto inicio = Relogio::now();
    EXPECT_EQ(c->capturar(150, intocado), CAPTURA_SEM_MUDANCA);
    const auto passou = Relogio::now() - inicio;
    // The lower bound shows the call waited out its time; the upper one is loose so that a slow
    // machine still passes.
    EXPECT_GE(passou, std::chrono::milliseconds(150));
    EXPECT_LT(passou, std::chrono::seconds(3));
    EXPECT_EQ(intocado.dados, nullptr);
    EXPECT_EQ(c->capturar(0, intocado), CAPTURA_SEM_MUDANCA);
}

TEST_P(CapturaX11, DesenhoNaTelaGeraQuadroNovo) {
    auto c = criar();
    ASSERT_TRUE(c);
    QuadroTela q;
    ASSERT_EQ(c->capturar(0, q), CAPTURA_NOVO_QUADRO);
    auto esperado_antes = esperado_sem_mudanca();
    for (std::uint32_t cor : {0x123456u, 0xFEDCBAu, 0x00FF00u}) {
        // Copies the descriptor, not the pixels: dados still points at the capturer's memory, so
        // comparing it after the next capture shows whether that buffer was overwritten.
        const QuadroTela anterior = q;
        cliente.preencher(ox() + 40, oy() + 30, 50, 20, cor);
        ASSERT_EQ(c->capturar(5000, q), CAPTURA_NOVO_QUADRO);
        auto esperado = esperado_sem_mudanca();
        // The rectangle in frame coordinates: 50x20 at (40, 30) covers x 40 to 89 and y 30 to 49.
        for (int y = 30; y < 50; ++y)
            for (int x = 40; x < 90; ++x)
                esperado[y * L + x] = cor;
        comparar(q, esperado);
        // The frame before survives this capture, untouched, for comparing in place.
        EXPECT_NE(q.dados, anterior.dados);
        comparar(anterior, esperado_antes);
        esperado_antes = esperado;
        EXPECT_EQ(c->capturar(0, q), CAPTURA_SEM_MUDANCA) << "o dano foi consumido";
    }
}

TEST_P(CapturaX11, SoMoverOPonteiroGeraQuadroNovo) {
    auto c = criar();
    ASSERT_TRUE(c);
    QuadroTela q;
    ASSERT_EQ(c->capturar(0, q), CAPTURA_NOVO_QUADRO);
    ASSERT_EQ(c->capturar(0, q), CAPTURA_SEM_MUDANCA);
    // The cursor is still invisible here, so no pixel changes and the new frame is due to the
    // movement alone.
    cliente.mover_ponteiro(ox() + 10, oy() + 200);
    EXPECT_EQ(c->capturar(5000, q), CAPTURA_NOVO_QUADRO);
    EXPECT_EQ(c->capturar(50, q), CAPTURA_SEM_MUDANCA);
}

TEST_P(CapturaX11, CursorComAlfaEntraNoQuadroRecortadoNasBordas) {
    // 9x7 cursor, hot spot (4, 3); every alpha from 0 to 255 appears, with premultiplied
    // channels of different values.
    constexpr int CL = 9, CA = 7, HX = 4, HY = 3;
    std::vector<std::uint32_t> cursor(CL * CA);
    for (int i = 0; i < CL * CA; ++i) {
        // The first of the 63 pixels is fully transparent, the last is opaque, and those between
        // step by 4, from 4 to 244.
        const std::uint32_t a = i == 0 ? 0 : (i == CL * CA - 1 ? 255 : (i * 4) & 0xFF);
        // No channel exceeds the alpha, as premultiplied colour requires. For i = 11, alpha is 44
        // and the channels are 33, 22 and 11.
        const std::uint32_t r = a * 3 / 4, g = a / 2, b = a * (i % 5) / 4;
        cursor[i] = a << 24 | r << 16 | g << 8 | b;
    }
    auto c = criar();
    ASSERT_TRUE(c);
    // Has to follow criar, which installs the invisible cursor.
    cliente.definir_cursor(CL, CA, cursor, HX, HY);

    // Builds the expected frame independently of the capturer, by blending the cursor over the
    // painted pattern.
    auto compor = [&](int px, int py) {
        auto esperado = esperado_sem_mudanca();
        for (int cy = 0; cy < CA; ++cy) {
            for (int cx = 0; cx < CL; ++cx) {
                // The hot spot sits on the pointer, so at (0, 0) the image starts at (-4, -3) and
                // its first four columns and three rows are cut off.
                const int fx = px - HX + cx, fy = py - HY + cy;
                if (fx < 0 || fx >= L || fy < 0 || fy >= A)
                    continue;
                const std::uint32_t argb = cursor[cy * CL + cx], a = argb >> 24;
                if (a == 0)
                    continue;
                std::uint32_t& f = esperado[fy * L + fx];
                std::uint32_t novo = 0;
                for (int k = 0; k < 3; ++k) {
                    const std::uint32_t cc = (argb >> (8 * k)) & 0xFF, fc = (f >> (8 * k)) & 0xFF;
                    // Premultiplied colour is added without scaling by alpha again. With alpha 44,
                    // cursor 33 and background 200 this gives 33 + 200 * 211 / 255 = 198. The
                    // division truncates, and the comparison is exact, so the capturer has to
                    // round the same way.
                    novo |= ((cc + fc * (255 - a) / 255) & 0xFF) << (8 * k);
                }
                f = novo;
            }
        }
        return esperado;
    };

    QuadroTela q;
    // Middle, then hanging off each corner.
    const std::pair<int, int> posicoes[] = {
        {100, 50}, {0, 0}, {L - 1, A - 1}, {2, A - 2}, {L - 3, 1}};
    for (auto [px, py] : posicoes) {
        cliente.mover_ponteiro(ox() + px, oy() + py);
        ASSERT_EQ(c->capturar(5000, q), CAPTURA_NOVO_QUADRO) << px << "," << py;
        SCOPED_TRACE(::testing::Message() << "ponteiro em " << px << "," << py);
        // Compares the whole frame, so a cursor left behind at the previous position fails as
        // well.
        comparar(q, compor(px, py));
    }
}

INSTANTIATE_TEST_SUITE_P(Modos, CapturaX11, ::testing::ValuesIn(MODOS), nome_modo);

namespace {
class CapturaSemDamage : public CapturaX11 {
  protected:
    CapturaSemDamage() : CapturaX11({"-extension", "DAMAGE"}) {}
};
class CapturaSemShm : public CapturaX11 {
  protected:
    CapturaSemShm() : CapturaX11({"-extension", "MIT-SHM"}) {}
};
}  // namespace

TEST_P(CapturaSemDamage, TodaChamadaCapturaNaHora) {
    auto c = criar();
    ASSERT_TRUE(c);
    QuadroTela q;
    // Without DAMAGE a still screen cannot be recognised, so repeated calls with no wait must each
    // deliver a frame, where the other suites expect no change after the first.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(c->capturar(0, q), CAPTURA_NOVO_QUADRO);
        comparar(q, esperado_sem_mudanca());
    }
}
INSTANTIATE_TEST_SUITE_P(Modos, CapturaSemDamage, ::testing::Values(MODOS[0], MODOS[1]), nome_modo);

TEST_P(CapturaSemShm, ServidorSemShmCaiParaXGetImage) {
    auto c = criar();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->descricao(), "X11 (XGetImage)");
    QuadroTela q;
    ASSERT_EQ(c->capturar(0, q), CAPTURA_NOVO_QUADRO);
    comparar(q, esperado_sem_mudanca());
}
// Only the mode that asks for shm exercises the fallback.
INSTANTIATE_TEST_SUITE_P(PedindoShm, CapturaSemShm, ::testing::Values(MODOS[0]), nome_modo);

TEST(CapturaX11Formato, Tela16BitsFalhaNasDuasTentativas) {
    Xvfb x(L, A, 16);
    VariavelAmbiente display{"DISPLAY", x.display()};
    EXPECT_EQ(criar_capturador_x11(true), nullptr);
    EXPECT_EQ(criar_capturador_x11(false), nullptr);
    // This test does not use the fixture, so it makes the leftover display check itself.
    EXPECT_EQ(teste::displays_registrados(), 0u) << "a criação falha desfaz tudo";
}
