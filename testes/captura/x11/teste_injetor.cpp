// X11 input injection against a real Xvfb, watched through XRecord: the server's own
// sequence of device events and keyboard remappings, in the order it processed them.
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <memory>

#include "captura/teclado.h"
#include "captura/x11/display_x11.h"
#include "captura/x11/x11.h"
#include "testes/captura/x11/cliente_x.h"
#include "testes/comum/processo.h"

using namespace kiv::core;
using namespace kiv::core::linux_;
using kiv::testes::ClienteX;
using kiv::testes::Gravado;
using kiv::testes::GravadorX;
using kiv::testes::VariavelAmbiente;
using kiv::testes::Xvfb;

namespace {

constexpr int L = 320, A = 240;
constexpr std::uint16_t HID_A = 0x04, HID_SHIFT = 0xE1, HID_F13 = 0x68;
constexpr unsigned KEYCODE_A = 30 + 8, KEYCODE_SHIFT = 42 + 8, KEYCODE_F13 = 183 + 8;

bool e_marca(const Gravado& g) {
    return g.tipo == Gravado::TECLA && !g.pressionado && g.detalhe == KEYCODE_F13;
}

class InjecaoX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        injetor = criar_injetor_x11();
        ASSERT_TRUE(injetor);
    }
    void TearDown() override {
        injetor.reset();
        EXPECT_EQ(teste::displays_registrados(), 0u);
    }

    // Everything the server recorded up to a marker key that the injector itself sends
    // after the action under test: what comes before it is exactly the action's effect.
    std::vector<Gravado> depois_de_marcar() {
        injetor->tecla(HID_F13, true);
        injetor->tecla(HID_F13, false);
        auto itens = gravador.ate(e_marca);
        EXPECT_FALSE(itens.empty() || itens.back().tipo != Gravado::TECLA ||
                     itens.back().detalhe != KEYCODE_F13 || !itens.back().pressionado)
            << "a marca chega como tecla pressionada e solta";
        if (!itens.empty())
            itens.pop_back();
        return itens;
    }

    static std::vector<Gravado> so(const std::vector<Gravado>& itens, Gravado::Tipo tipo) {
        std::vector<Gravado> r;
        for (const auto& g : itens)
            if (g.tipo == tipo)
                r.push_back(g);
        return r;
    }

    Xvfb xvfb{L, A};
    VariavelAmbiente display{"DISPLAY", xvfb.display()};
    ClienteX cliente{xvfb.display()};
    GravadorX gravador{xvfb.display()};
    std::unique_ptr<InjetorEntrada> injetor;
};

}  // namespace

TEST_F(InjecaoX11, PonteiroVaiAosCantosDaAreaDoMonitor) {
    cliente.mover_ponteiro(123, 45);
    gravador.ate([](const Gravado& g) { return g.tipo == Gravado::MOVIMENTO && g.x == 123; });
    struct Caso {
        std::uint16_t x, y;
        int px, py;
    } casos[] = {
        {0, 0, 0, 0},
        {65535, 65535, L - 1, A - 1},
        {65535, 0, L - 1, 0},
        {0, 65535, 0, A - 1},
        {32768, 32768, 32768 * (L - 1) / 65535, 32768 * (A - 1) / 65535},
    };
    for (const auto& c : casos) {
        EventoPonteiro e;
        e.x = c.x;
        e.y = c.y;
        injetor->ponteiro(e);
        auto movimentos = so(depois_de_marcar(), Gravado::MOVIMENTO);
        ASSERT_EQ(movimentos.size(), 1u) << c.x << "," << c.y;
        EXPECT_EQ(movimentos[0].x, c.px);
        EXPECT_EQ(movimentos[0].y, c.py);
    }
}

namespace {
class InjecaoMonitorDeslocado : public InjecaoX11 {
  protected:
    void SetUp() override {
        cliente.monitor_primario(100, 50, 200, 150);
        InjecaoX11::SetUp();
        depois_de_marcar();  // the server may move the pointer onto the new monitor
    }
};
}  // namespace

TEST_F(InjecaoMonitorDeslocado, CantosSaoOsDoMonitorPrimario) {
    struct Caso {
        std::uint16_t x, y;
        int px, py;
    } casos[] = {{0, 0, 100, 50}, {65535, 65535, 299, 199}, {65535, 0, 299, 50}};
    for (const auto& c : casos) {
        EventoPonteiro e;
        e.tipo = PONTEIRO_PRESSIONAR;
        e.botao = 1;
        e.x = c.x;
        e.y = c.y;
        injetor->ponteiro(e);
        e.tipo = PONTEIRO_SOLTAR;
        injetor->ponteiro(e);
        auto itens = depois_de_marcar();
        // With a button held the server reports a motion even to the same spot.
        ASSERT_FALSE(so(itens, Gravado::MOVIMENTO).empty());
        ASSERT_EQ(so(itens, Gravado::BOTAO).size(), 2u);
        for (const auto& g : itens) {
            EXPECT_EQ(g.x, c.px) << c.x << "," << c.y;
            EXPECT_EQ(g.y, c.py) << c.x << "," << c.y;
        }
    }
}

TEST_F(InjecaoX11, BotoesDoFioViramBotoesX) {
    struct Caso {
        int botao;
        unsigned x_botao;  // 0: nothing is pressed
    } casos[] = {{1, 1}, {2, 3}, {3, 2}, {0, 0}, {4, 0}, {-1, 0}};
    for (const auto& c : casos) {
        for (int tipo : {PONTEIRO_PRESSIONAR, PONTEIRO_SOLTAR}) {
            EventoPonteiro e;
            e.tipo = tipo;
            e.botao = c.botao;
            e.x = 65535;
            injetor->ponteiro(e);
            auto itens = depois_de_marcar();
            auto botoes = so(itens, Gravado::BOTAO);
            if (c.x_botao == 0) {
                EXPECT_TRUE(botoes.empty()) << c.botao;
                continue;
            }
            ASSERT_EQ(botoes.size(), 1u) << c.botao;
            EXPECT_EQ(botoes[0].detalhe, c.x_botao);
            EXPECT_EQ(botoes[0].pressionado, tipo == PONTEIRO_PRESSIONAR);
            EXPECT_EQ(botoes[0].x, L - 1) << "o clique acontece depois de ir ao ponto";
        }
    }
}

TEST_F(InjecaoX11, RodaViraCliquesContados) {
    struct Caso {
        int tipo, delta;
        unsigned botao;
        std::size_t cliques;
    } casos[] = {
        {PONTEIRO_RODA_VERTICAL, 120, 4, 1},   {PONTEIRO_RODA_VERTICAL, -120, 5, 1},
        {PONTEIRO_RODA_VERTICAL, 200, 4, 1},   {PONTEIRO_RODA_VERTICAL, 239, 4, 1},
        {PONTEIRO_RODA_VERTICAL, 240, 4, 2},   {PONTEIRO_RODA_VERTICAL, 480, 4, 4},
        {PONTEIRO_RODA_VERTICAL, -600, 5, 5},  {PONTEIRO_RODA_VERTICAL, 0, 5, 1},
        {PONTEIRO_RODA_HORIZONTAL, 120, 7, 1}, {PONTEIRO_RODA_HORIZONTAL, -480, 6, 4},
        {PONTEIRO_RODA_HORIZONTAL, 0, 6, 1},
    };
    for (const auto& c : casos) {
        EventoPonteiro e;
        e.tipo = c.tipo;
        e.delta = c.delta;
        injetor->ponteiro(e);
        auto botoes = so(depois_de_marcar(), Gravado::BOTAO);
        ASSERT_EQ(botoes.size(), 2 * c.cliques) << c.tipo << " " << c.delta;
        for (std::size_t i = 0; i < botoes.size(); ++i) {
            EXPECT_EQ(botoes[i].detalhe, c.botao);
            EXPECT_EQ(botoes[i].pressionado, i % 2 == 0) << "cada clique aperta e solta";
        }
    }
    // Any other kind only moves.
    EventoPonteiro outro;
    outro.tipo = 9;
    outro.botao = 1;
    outro.delta = 120;
    outro.x = 1000;
    injetor->ponteiro(outro);
    auto itens = depois_de_marcar();
    EXPECT_TRUE(so(itens, Gravado::BOTAO).empty());
    EXPECT_EQ(so(itens, Gravado::MOVIMENTO).size(), 1u);
}

TEST_F(InjecaoX11, TeclasPelaTabelaMaisOito) {
    for (std::uint16_t hid : {HID_A, std::uint16_t{0x28}, std::uint16_t{0xE7}}) {
        injetor->tecla(hid, true);
        injetor->tecla(hid, false);
        auto teclas = so(depois_de_marcar(), Gravado::TECLA);
        ASSERT_EQ(teclas.size(), 2u) << hid;
        EXPECT_EQ(teclas[0].detalhe, evdev_da_tecla_hid(hid) + 8u);
        EXPECT_TRUE(teclas[0].pressionado);
        EXPECT_EQ(teclas[1].detalhe, evdev_da_tecla_hid(hid) + 8u);
        EXPECT_FALSE(teclas[1].pressionado);
    }
    for (std::uint16_t ignorada : {0x66, 232, 0, 0xFFFF, 0x80 + 0x0C}) {
        injetor->tecla(ignorada, true);
        EXPECT_TRUE(depois_de_marcar().empty()) << ignorada;
    }
}

TEST_F(InjecaoX11, ShiftSeguradoDaMaiusculaESoltarTudoOSolta) {
    injetor->tecla(HID_SHIFT, true);
    injetor->tecla(HID_A, true);
    injetor->tecla(HID_A, false);
    auto teclas = so(depois_de_marcar(), Gravado::TECLA);
    ASSERT_EQ(teclas.size(), 3u);
    EXPECT_EQ(teclas[0].detalhe, KEYCODE_SHIFT);
    ASSERT_EQ(teclas[1].detalhe, KEYCODE_A);
    XKeyEvent evento{};
    evento.type = KeyPress;
    evento.display = cliente.d();
    evento.keycode = teclas[1].detalhe;
    evento.state = teclas[1].estado;
    char texto[8] = {};
    ASSERT_EQ(XLookupString(&evento, texto, sizeof texto, nullptr, nullptr), 1);
    EXPECT_STREQ(texto, "A");

    EventoPonteiro e;
    e.tipo = PONTEIRO_PRESSIONAR;
    e.botao = 1;
    injetor->ponteiro(e);
    depois_de_marcar();

    injetor->soltar_tudo();
    auto soltos = depois_de_marcar();
    ASSERT_EQ(soltos.size(), 2u);
    EXPECT_EQ(soltos[0].tipo, Gravado::TECLA);
    EXPECT_EQ(soltos[0].detalhe, KEYCODE_SHIFT);
    EXPECT_FALSE(soltos[0].pressionado);
    EXPECT_EQ(soltos[1].tipo, Gravado::BOTAO);
    EXPECT_EQ(soltos[1].detalhe, 1u);
    EXPECT_FALSE(soltos[1].pressionado);
    char mapa[32];
    XQueryKeymap(cliente.d(), mapa);
    EXPECT_FALSE(mapa[KEYCODE_SHIFT / 8] & (1 << (KEYCODE_SHIFT % 8)));

    injetor->soltar_tudo();
    EXPECT_TRUE(depois_de_marcar().empty()) << "esquecidos depois de soltos";
}

TEST_F(InjecaoX11, DestruirSoltaOQueFicouPressionado) {
    injetor->tecla(HID_SHIFT, true);
    depois_de_marcar();
    injetor.reset();
    // The destructor's first and only event is the release of the Shift.
    auto antes = gravador.ate([](const Gravado& g) {
        return g.tipo == Gravado::TECLA && !g.pressionado && g.detalhe == KEYCODE_SHIFT;
    });
    EXPECT_TRUE(antes.empty());
    EXPECT_TRUE(gravador.itens.empty());
    char mapa[32];
    XQueryKeymap(cliente.d(), mapa);
    EXPECT_FALSE(mapa[KEYCODE_SHIFT / 8] & (1 << (KEYCODE_SHIFT % 8)));
}

TEST_F(InjecaoX11, TextoUnicodePelaTeclaEmprestadaERestauraOMapa) {
    injetor->texto("\xC3\xA9\xE2\x82\xAC\ta");
    auto itens = depois_de_marcar();
    // remap, press, release for each character, then the remap back to nothing.
    ASSERT_EQ(itens.size(), 3u * 3 + 1);
    const unsigned emprestada = itens[0].detalhe;
    const std::uint32_t esperados[] = {0xE9, 0x1000000 + 0x20AC, 'a'};
    for (int i = 0; i < 3; ++i) {
        const Gravado& mapa = itens[3 * i];
        ASSERT_EQ(mapa.tipo, Gravado::MAPA);
        EXPECT_EQ(mapa.detalhe, emprestada);
        EXPECT_EQ(mapa.simbolos, (std::vector<std::uint32_t>{esperados[i], esperados[i]}));
        for (int k = 1; k <= 2; ++k) {
            EXPECT_EQ(itens[3 * i + k].tipo, Gravado::TECLA);
            EXPECT_EQ(itens[3 * i + k].detalhe, emprestada);
            EXPECT_EQ(itens[3 * i + k].pressionado, k == 1);
        }
    }
    EXPECT_EQ(itens.back().tipo, Gravado::MAPA);
    EXPECT_EQ(itens.back().simbolos, (std::vector<std::uint32_t>{NoSymbol, NoSymbol}));
    for (KeySym s : cliente.simbolos(static_cast<int>(emprestada)))
        EXPECT_EQ(s, NoSymbol);

    // The borrowed keycode was the highest one with no keysym at all.
    int menor = 0, maior = 0;
    XDisplayKeycodes(cliente.d(), &menor, &maior);
    for (int k = maior; k > static_cast<int>(emprestada); --k) {
        bool vazia = true;
        for (KeySym s : cliente.simbolos(k))
            vazia = vazia && s == NoSymbol;
        EXPECT_FALSE(vazia) << k;
    }

    // The same keycode again; an empty text still puts the mapping back.
    injetor->texto("");
    itens = depois_de_marcar();
    ASSERT_EQ(itens.size(), 1u);
    EXPECT_EQ(itens[0].tipo, Gravado::MAPA);
    EXPECT_EQ(itens[0].detalhe, emprestada);
}

TEST_F(InjecaoX11, SemTeclaLivreNaoDigitaNemMexeNoMapa) {
    int menor = 0, maior = 0;
    XDisplayKeycodes(cliente.d(), &menor, &maior);
    int por_tecla = 0;
    KeySym* original = XGetKeyboardMapping(cliente.d(), static_cast<KeyCode>(menor),
                                           maior - menor + 1, &por_tecla);
    std::vector<KeySym> cheio(original, original + (maior - menor + 1) * por_tecla);
    XFree(original);
    for (int k = 0; k <= maior - menor; ++k) {
        if (cheio[k * por_tecla] == NoSymbol)
            cheio[k * por_tecla] = XK_F35;
    }
    XChangeKeyboardMapping(cliente.d(), menor, por_tecla, cheio.data(), maior - menor + 1);
    XSync(cliente.d(), False);
    gravador.ate([](const Gravado& g) { return g.tipo == Gravado::MAPA; });

    injetor->texto("x");
    EXPECT_TRUE(depois_de_marcar().empty());
    for (int k = menor; k <= maior; ++k) {
        EXPECT_EQ(cliente.simbolos(k)[0], cheio[(k - menor) * por_tecla]) << k;
    }
}
