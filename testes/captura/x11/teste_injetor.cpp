// X11 input injection against a real Xvfb, watched through XRecord: the server's own
// sequence of device events and keyboard remappings, in the order it processed them.
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <memory>

#include "captura/teclado.h"
#include "captura/x11/display_x11.h"
#include "captura/x11/x11.h"
#include "testes/apoio/x11/cliente_x.h"
#include "testes/comum/processo.h"

using namespace kiv::captura;
using namespace kiv::captura;
using kiv::testes::ClienteX;
using kiv::testes::Gravado;
using kiv::testes::GravadorX;
using kiv::testes::VariavelAmbiente;
using kiv::testes::Xvfb;

namespace {

// Screen width and height of the test server. The expected pixel positions below are worked out
// from them.
constexpr int L = 320, A = 240;
constexpr std::uint16_t HID_A = 0x04, HID_SHIFT = 0xE1, HID_F13 = 0x68;
// An X keycode here is the evdev code plus 8, so A is 38, the left Shift 50 and F13 191.
constexpr unsigned KEYCODE_A = 30 + 8, KEYCODE_SHIFT = 42 + 8, KEYCODE_F13 = 183 + 8;

// Matches the release of F13 and not its press, so a wait on it ends after both halves of the
// marker have been recorded.
bool e_marca(const Gravado& g) {
    return g.tipo == Gravado::TECLA && !g.pressionado && g.detalhe == KEYCODE_F13;
}

// Fixture with a real server, a plain client that inspects and changes its state, a recorder of
// what the server processed, and the injector under test. Tests act through the injector, then
// call depois_de_marcar to collect the effect; each call also empties the recording for the next
// step.
class InjecaoX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        injetor = criar_injetor_x11();
        ASSERT_TRUE(injetor);
    }
    void TearDown() override {
        // The injector must go first, since its connection is a registered one. The client and the
        // recorder are still connected at this point and are not counted.
        injetor.reset();
        EXPECT_EQ(teste::displays_registrados(), 0u);
    }

    // Everything the server recorded up to a marker key that the injector itself sends
    // after the action under test: what comes before it is exactly the action's effect.
    std::vector<Gravado> depois_de_marcar() {
        // The marker travels on the injector's own connection, and the server handles one
        // connection's requests in order, so nothing sent earlier can show up after it. No sleep
        // is needed to know that the action is over.
        injetor->tecla(HID_F13, true);
        injetor->tecla(HID_F13, false);
        auto itens = gravador.ate(e_marca);
        // The wait hands back what came before the matching release, so the last item has to be
        // the press of F13. If it is not, something slipped in between the two halves of the
        // marker.
        EXPECT_FALSE(itens.empty() || itens.back().tipo != Gravado::TECLA ||
                     itens.back().detalhe != KEYCODE_F13 || !itens.back().pressionado)
            << "a marca chega como tecla pressionada e solta";
        // Drops the marker's press. For a tapped A the recording is A down, A up, F13 down, F13
        // up, and the caller gets just the first two.
        if (!itens.empty())
            itens.pop_back();
        return itens;
    }

    // Keeps the items of one kind in their recorded order, so callers can still check sequences by
    // index.
    static std::vector<Gravado> so(const std::vector<Gravado>& itens, Gravado::Tipo tipo) {
        std::vector<Gravado> r;
        for (const auto& g : itens)
            if (g.tipo == tipo)
                r.push_back(g);
        return r;
    }

    // The order of these members matters: the variable, the client and the recorder need the
    // server's display name, and the recorder is already listening when SetUp creates the
    // injector.
    Xvfb xvfb{L, A};
    VariavelAmbiente display{"DISPLAY", xvfb.display()};
    ClienteX cliente{xvfb.display()};
    GravadorX gravador{xvfb.display()};
    std::unique_ptr<InjetorEntrada> injetor;
};

}  // namespace

TEST_F(InjecaoX11, PonteiroVaiAosCantosDaAreaDoMonitor) {
    // Moves the pointer off the corners first, because the server reports no motion when the
    // pointer is sent to where it already is, and the first case goes to 0,0. The wait then
    // removes this motion from the recording.
    cliente.mover_ponteiro(123, 45);
    gravador.ate([](const Gravado& g) { return g.tipo == Gravado::MOVIMENTO && g.x == 123; });
    // Wire coordinates run from 0 to 65535 and map onto 0 to size minus 1, rounded down. The
    // middle case gives 32768 * 319 / 65535 = 159 and 32768 * 239 / 65535 = 119.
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
// Repeats the setup with a primary monitor smaller than the screen and away from its origin, so
// that a position computed from the whole screen would miss the expected corners.
class InjecaoMonitorDeslocado : public InjecaoX11 {
  protected:
    void SetUp() override {
        // Done before the base SetUp so that the monitor already has its final place when the
        // injector is created.
        cliente.monitor_primario(100, 50, 200, 150);
        InjecaoX11::SetUp();
        depois_de_marcar();  // the server may move the pointer onto the new monitor
    }
};
}  // namespace

TEST_F(InjecaoMonitorDeslocado, CantosSaoOsDoMonitorPrimario) {
    // The monitor starts at 100,50 and measures 200 by 150, so its last pixel is 100 + 200 - 1 =
    // 299 across and 50 + 150 - 1 = 199 down.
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
        // Motion and button records both carry the pointer position, so the press and the release
        // are checked to happen in the corner too.
        for (const auto& g : itens) {
            EXPECT_EQ(g.x, c.px) << c.x << "," << c.y;
            EXPECT_EQ(g.y, c.py) << c.x << "," << c.y;
        }
    }
}

TEST_F(InjecaoX11, BotoesDoFioViramBotoesX) {
    // X numbers the middle button 2 and the right button 3, while the wire has these two the other
    // way round, hence 2 becomes 3 and 3 becomes 2. Numbers outside 1 to 3 must press nothing.
    struct Caso {
        int botao;
        unsigned x_botao;  // 0: nothing is pressed
    } casos[] = {{1, 1}, {2, 3}, {3, 2}, {0, 0}, {4, 0}, {-1, 0}};
    for (const auto& c : casos) {
        // Press and release are sent and collected one at a time, so each must produce exactly one
        // button record of its own.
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
    // One click stands for 120 units and the remainder is dropped: 239 gives 1 click, 240 gives 2
    // and -600 gives 5. The sign picks the button, 4 or 5 for vertical and 7 or 6 for horizontal.
    // A delta of zero still makes one click, on the button of the negative side.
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
        // Each click is a press and a release, so a delta of 480 is 4 clicks and 8 records, with
        // presses at the even positions.
        ASSERT_EQ(botoes.size(), 2 * c.cliques) << c.tipo << " " << c.delta;
        for (std::size_t i = 0; i < botoes.size(); ++i) {
            EXPECT_EQ(botoes[i].detalhe, c.botao);
            EXPECT_EQ(botoes[i].pressionado, i % 2 == 0) << "cada clique aperta e solta";
        }
    }
    // Any other kind only moves.
    EventoPonteiro outro;
    // Button and delta are filled in as well, to show that they are ignored when the kind is not
    // recognised. The x of 1000 maps to pixel 1000 * 319 / 65535 = 4.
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
    // The expected keycode comes from the same HID table the injector relies on. For HID_A the
    // table gives evdev 30, so the server must see keycode 38.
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
    // Codes with no key behind them must send nothing at all, not even a keycode 8 made from an
    // empty table entry. 232 is the number right after 0xE7, which is accepted above.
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
    // Rebuilds the recorded press as a client would see it. XLookupString works from the display's
    // keyboard map, the keycode and the modifier state, so the result is a capital only if the
    // server had Shift down at that moment.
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
    // Collects the button press now, so that the next recording holds nothing but the releases.
    depois_de_marcar();

    injetor->soltar_tudo();
    auto soltos = depois_de_marcar();
    // Held keys are let go before held buttons, and A is absent because it had already been
    // released.
    ASSERT_EQ(soltos.size(), 2u);
    EXPECT_EQ(soltos[0].tipo, Gravado::TECLA);
    EXPECT_EQ(soltos[0].detalhe, KEYCODE_SHIFT);
    EXPECT_FALSE(soltos[0].pressionado);
    EXPECT_EQ(soltos[1].tipo, Gravado::BOTAO);
    EXPECT_EQ(soltos[1].detalhe, 1u);
    EXPECT_FALSE(soltos[1].pressionado);
    char mapa[32];
    XQueryKeymap(cliente.d(), mapa);
    // XQueryKeymap returns one bit per keycode, eight to a byte. Keycode 50 is bit 2 of byte 6,
    // and a cleared bit means the server itself sees Shift as up.
    EXPECT_FALSE(mapa[KEYCODE_SHIFT / 8] & (1 << (KEYCODE_SHIFT % 8)));

    injetor->soltar_tudo();
    EXPECT_TRUE(depois_de_marcar().empty()) << "esquecidos depois de soltos";
}

TEST_F(InjecaoX11, DestruirSoltaOQueFicouPressionado) {
    injetor->tecla(HID_SHIFT, true);
    // The recording has to be emptied before the reset, because no marker can be sent once the
    // injector is gone. The Shift release itself serves as the end of the wait below.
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

namespace {

// Clients read a key event some time after the server sent it; a borrowed keycode keeps
// its keysym at least a few hundred milliseconds after its last event.
constexpr unsigned long LEITURA_MINIMA_MS = 300;

constexpr std::uint16_t HID_CONTROL = 0xE0;

bool e_mapa(const Gravado& g) {
    return g.tipo == Gravado::MAPA;
}

// Keycodes with no keysym at all, highest first.
std::vector<unsigned> teclas_livres(ClienteX& cliente) {
    // Call this before the injector borrows anything, since a lent keycode has a keysym and would
    // not be listed. Going from the highest down gives the order in which the tests expect
    // keycodes to be lent, so livres[0] is the first one used.
    int menor = 0, maior = 0;
    XDisplayKeycodes(cliente.d(), &menor, &maior);
    std::vector<unsigned> livres;
    for (int k = maior; k >= menor; --k) {
        bool vazia = true;
        for (KeySym s : cliente.simbolos(k))
            vazia = vazia && s == NoSymbol;
        if (vazia)
            livres.push_back(static_cast<unsigned>(k));
    }
    return livres;
}

// The keysym a client gets for a recorded key press on a key of the map as the test's
// client first read it (keys the injector never remaps).
KeySym traduzir(ClienteX& cliente, const Gravado& g) {
    // Only the display, the keycode and the state matter for the lookup. XLookupString also
    // applies Shift, Caps Lock and the level modifiers in that state, which a bare look at the
    // keysym table would not do.
    XKeyEvent evento{};
    evento.type = KeyPress;
    evento.display = cliente.d();
    evento.keycode = g.detalhe;
    evento.state = g.estado;
    char texto[8] = {};
    KeySym s = NoSymbol;
    XLookupString(&evento, texto, sizeof texto, &s, nullptr);
    return s;
}

}  // namespace

TEST_F(InjecaoX11, TextoNoMapaVaiPelaPropriaTeclaComOsModificadoresDoNivel) {
    // The modifier keys are looked up by keysym, and zero means that the map has no such key.
    // Without a third-level shift the fourth-level character below could not be typed on its own
    // key.
    const unsigned shift = XKeysymToKeycode(cliente.d(), XK_Shift_L);
    const unsigned nivel3 = XKeysymToKeycode(cliente.d(), XK_ISO_Level3_Shift);
    ASSERT_NE(shift, 0u);
    ASSERT_NE(nivel3, 0u);
    // '¦' sits on the US map's extra key, fourth level: Shift and the third-level shift.
    injetor->texto("aA\xC2\xA6 z");
    auto itens = depois_de_marcar();
    EXPECT_TRUE(so(itens, Gravado::MAPA).empty()) << "nada foi remapeado";
    struct Esperado {
        KeySym simbolo;
        std::vector<unsigned> segurados;
    } esperados[] = {
        {XK_a, {}}, {XK_A, {shift}}, {XK_brokenbar, {shift, nivel3}}, {XK_space, {}}, {XK_z, {}}};
    // The index walks the records in step with the expected characters. A bare character takes 2
    // records, one with Shift 4 and the broken bar with two modifiers 6, so the text gives 2 + 4 +
    // 6 + 2 + 2 = 16.
    std::size_t i = 0;
    for (const auto& e : esperados) {
        for (unsigned m : e.segurados) {
            ASSERT_LT(i, itens.size());
            EXPECT_EQ(itens[i].detalhe, m) << e.simbolo;
            EXPECT_TRUE(itens[i++].pressionado);
        }
        ASSERT_LT(i + 1, itens.size());
        const Gravado& pressao = itens[i];
        EXPECT_TRUE(pressao.pressionado);
        EXPECT_EQ(traduzir(cliente, pressao), e.simbolo) << "keycode " << pressao.detalhe;
        EXPECT_EQ(pressao.detalhe, XKeysymToKeycode(cliente.d(), e.simbolo))
            << "a tecla do próprio caractere " << e.simbolo;
        EXPECT_EQ(itens[i + 1].detalhe, pressao.detalhe);
        EXPECT_FALSE(itens[i + 1].pressionado);
        i += 2;
        // Modifiers are let go in the reverse of the order they were pressed.
        for (auto m = e.segurados.rbegin(); m != e.segurados.rend(); ++m) {
            ASSERT_LT(i, itens.size());
            EXPECT_EQ(itens[i].detalhe, *m);
            EXPECT_FALSE(itens[i++].pressionado);
        }
    }
    // Nothing may be left over, such as a modifier pressed twice or released late.
    EXPECT_EQ(i, itens.size());
}

TEST_F(InjecaoX11, TextoDeixaOsModificadoresSeguradosComoEstavam) {
    // Control is keycode 37 and Shift 50, so keycode order puts Control first, although the test
    // presses Shift first.
    const unsigned shift = KEYCODE_SHIFT, controle = 29 + 8;
    injetor->tecla(HID_SHIFT, true);
    injetor->tecla(HID_CONTROL, true);
    depois_de_marcar();
    for (const char* t : {"b", "\xC3\xA9"}) {  // own key, borrowed key
        injetor->texto(t);
        // Filtering on keys drops the remapping that the borrowed character needs, so both texts
        // leave the same six records: two releases, the character's press and release, two
        // presses.
        auto teclas = so(depois_de_marcar(), Gravado::TECLA);
        ASSERT_EQ(teclas.size(), 6u) << t;
        // Both let go (in keycode order), the character bare, both pressed again.
        EXPECT_EQ(teclas[0].detalhe, controle);
        EXPECT_FALSE(teclas[0].pressionado);
        EXPECT_EQ(teclas[1].detalhe, shift);
        EXPECT_FALSE(teclas[1].pressionado);
        EXPECT_TRUE(teclas[2].pressionado);
        // With Control still in the state an application would take the letter for a shortcut, and
        // with Shift it could pick the wrong level.
        EXPECT_EQ(teclas[2].estado & (ShiftMask | ControlMask), 0u) << t;
        // The letter b is checked through the client's own map. The borrowed keycode did not exist
        // in that map when it was first read, so its current keysym is fetched from the server.
        if (t[0] == 'b')
            EXPECT_EQ(traduzir(cliente, teclas[2]), XK_b);
        else
            EXPECT_EQ(cliente.simbolos(static_cast<int>(teclas[2].detalhe))[0], XK_eacute);
        EXPECT_FALSE(teclas[3].pressionado);
        EXPECT_EQ(teclas[4].detalhe, controle);
        EXPECT_TRUE(teclas[4].pressionado);
        EXPECT_EQ(teclas[5].detalhe, shift);
        EXPECT_TRUE(teclas[5].pressionado);
    }
    // Still held: the next key through the table is shifted and controlled.
    injetor->tecla(HID_A, true);
    auto teclas = so(depois_de_marcar(), Gravado::TECLA);
    ASSERT_EQ(teclas.size(), 1u);
    // Both modifiers must be down for the server too, not just remembered by the injector.
    EXPECT_EQ(teclas[0].estado & (ShiftMask | ControlMask), unsigned{ShiftMask | ControlMask});
    injetor->soltar_tudo();
}

TEST_F(InjecaoX11, ForaDoMapaPelasTeclasEmprestadasQueSoVoltamDepoisDaLeitura) {
    const std::vector<unsigned> livres = teclas_livres(cliente);
    ASSERT_GE(livres.size(), 2u);
    // The text is é, the euro sign, a tab and the letter a. The tab leaves no record: 3 for é, 3
    // for the euro and 2 for a make the 8 expected below.
    injetor->texto("\xC3\xA9\xE2\x82\xAC\ta");
    auto itens = depois_de_marcar();
    // é and € each on a spare keycode of its own, the highest first; 'a' on its own key;
    // nothing put back yet: a client may not have read the events.
    ASSERT_EQ(itens.size(), 8u);
    // A letter is lent with its capital as the second level.
    const std::vector<std::uint32_t> esperados[] = {{0xE9, 0xC9},
                                                    {0x1000000 + 0x20AC, 0x1000000 + 0x20AC}};
    // Each borrowed character takes three records: the remapping, the press and the release. é is
    // therefore at 0 to 2 and the euro sign at 3 to 5.
    for (int i = 0; i < 2; ++i) {
        const Gravado& mapa = itens[3 * i];
        ASSERT_EQ(mapa.tipo, Gravado::MAPA);
        EXPECT_EQ(mapa.detalhe, livres[i]);
        // A Latin-1 keysym equals its code point, so é is 0xE9 with its capital 0xC9. Other
        // characters use 0x1000000 plus the code point, and the euro sign, having no capital,
        // fills both levels with the same value.
        EXPECT_EQ(mapa.simbolos, esperados[i]);
        for (int k = 1; k <= 2; ++k) {
            EXPECT_EQ(itens[3 * i + k].tipo, Gravado::TECLA);
            EXPECT_EQ(itens[3 * i + k].detalhe, livres[i]);
            EXPECT_EQ(itens[3 * i + k].pressionado, k == 1);
        }
        EXPECT_EQ(cliente.simbolos(static_cast<int>(livres[i]))[0], esperados[i][0]);
    }
    EXPECT_EQ(itens[6].detalhe, KEYCODE_A);
    EXPECT_EQ(itens[7].detalhe, KEYCODE_A);

    // The same character again reuses its keycode without touching the map; the empty
    // text does nothing.
    injetor->texto("\xC3\xA9");
    injetor->texto("");
    itens = depois_de_marcar();
    ASSERT_EQ(itens.size(), 2u);
    EXPECT_EQ(itens[0].detalhe, livres[0]);
    EXPECT_EQ(itens[1].detalhe, livres[0]);
    // This release is the latest use of either borrowed keycode, so the waiting time is measured
    // from it. The times come from the server and can be compared with each other directly.
    const unsigned long ultimo_uso = itens[1].tempo;

    // At the session's end both go back to nothing, once clients had time to read.
    injetor->soltar_tudo();
    itens = depois_de_marcar();
    ASSERT_EQ(itens.size(), 2u);
    for (const auto& g : itens) {
        ASSERT_EQ(g.tipo, Gravado::MAPA);
        EXPECT_EQ(g.simbolos, (std::vector<std::uint32_t>{NoSymbol, NoSymbol}));
        EXPECT_GE(g.tempo - ultimo_uso, LEITURA_MINIMA_MS);
    }
    for (unsigned k : {livres[0], livres[1]})
        for (KeySym s : cliente.simbolos(static_cast<int>(k)))
            EXPECT_EQ(s, NoSymbol);

    // So does the destructor.
    injetor->texto("\xC3\xBC");
    auto pressao = gravador.ate([](const Gravado& g) { return g.tipo == Gravado::TECLA; });
    // The wait stops at the key press and returns what came before it, so this single item is the
    // remapping, and its detail is the keycode that was lent.
    ASSERT_EQ(pressao.size(), 1u);
    injetor.reset();
    // With no injector left to send a marker, the wait ends on the record that clears this very
    // keycode, passing over the key release on the way.
    gravador.ate([&](const Gravado& g) {
        return e_mapa(g) && g.detalhe == pressao[0].detalhe && g.simbolos[0] == NoSymbol;
    });
    for (KeySym s : cliente.simbolos(static_cast<int>(pressao[0].detalhe)))
        EXPECT_EQ(s, NoSymbol);
}

TEST_F(InjecaoX11, EmprestadaVoltaAoNadaDepoisDeUmaPausa) {
    injetor->texto("\xC3\xA7");
    auto itens = depois_de_marcar();
    ASSERT_EQ(itens.size(), 3u);
    const unsigned emprestada = itens[0].detalhe;
    const unsigned long ultimo_uso = itens[2].tempo;
    // Any later input after the pause puts it back; until then it keeps its keysym.
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<Gravado> mapas;
    // The exclusive or flips x between 0 and 65535, so each event sends the pointer to the
    // opposite edge and there is a motion to wait for.
    for (std::uint16_t x = 0; mapas.empty() && std::chrono::steady_clock::now() < prazo;
         x ^= 65535) {
        EventoPonteiro e;
        e.x = x;
        injetor->ponteiro(e);
        // The wait returns what the server processed before the motion, so a keycode that is put
        // back shows up here only if that happens ahead of the pointer event.
        mapas = so(gravador.ate([](const Gravado& g) { return g.tipo == Gravado::MOVIMENTO; }),
                   Gravado::MAPA);
    }
    ASSERT_EQ(mapas.size(), 1u);
    EXPECT_EQ(mapas[0].detalhe, emprestada);
    EXPECT_EQ(mapas[0].simbolos, (std::vector<std::uint32_t>{NoSymbol, NoSymbol}));
    EXPECT_GE(mapas[0].tempo - ultimo_uso, LEITURA_MINIMA_MS);
    for (KeySym s : cliente.simbolos(static_cast<int>(emprestada)))
        EXPECT_EQ(s, NoSymbol);
}

TEST_F(InjecaoX11, MaisCaracteresQueTeclasLivresRevezamSemRemapearAntesDaLeitura) {
    const std::vector<unsigned> livres = teclas_livres(cliente);
    ASSERT_FALSE(livres.empty());
    // CJK ideographs: none is in the map, each needs a keycode of its own.
    std::string texto;
    std::vector<std::uint32_t> simbolos;
    // Three characters more than there are spare keycodes, which forces exactly three to be lent a
    // second time.
    for (std::uint32_t c = 0x4E00; c < 0x4E00 + livres.size() + 3; ++c) {
        // Builds the three-byte UTF-8 form by hand. For 0x4E00 the bytes are 0xE4, 0xB8 and 0x80.
        texto += static_cast<char>(0xE0 | (c >> 12));
        texto += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        texto += static_cast<char>(0x80 | (c & 0x3F));
        simbolos.push_back(0x1000000 + c);
    }
    injetor->texto(texto);
    auto itens = depois_de_marcar();
    ASSERT_EQ(itens.size(), 3 * simbolos.size());
    // Time of the latest release on each keycode, against which the next remapping of the same
    // keycode is measured.
    std::map<unsigned, unsigned long> ultima_soltura;
    for (std::size_t i = 0; i < simbolos.size(); ++i) {
        const Gravado& mapa = itens[3 * i];
        ASSERT_EQ(mapa.tipo, Gravado::MAPA) << i;
        EXPECT_EQ(mapa.simbolos[0], simbolos[i]);
        EXPECT_NE(std::find(livres.begin(), livres.end(), mapa.detalhe), livres.end());
        // With n spare keycodes, characters 0 to n - 1 take them in order and only the last three
        // land on a keycode that was used before.
        if (i < livres.size()) {
            EXPECT_EQ(mapa.detalhe, livres[i]) << "cada livre primeiro, da mais alta";
        } else {
            // Lent again only once its last events had time to be read.
            ASSERT_TRUE(ultima_soltura.count(mapa.detalhe));
            EXPECT_GE(mapa.tempo - ultima_soltura[mapa.detalhe], LEITURA_MINIMA_MS) << i;
        }
        EXPECT_EQ(itens[3 * i + 1].detalhe, mapa.detalhe);
        EXPECT_TRUE(itens[3 * i + 1].pressionado);
        EXPECT_EQ(itens[3 * i + 2].detalhe, mapa.detalhe);
        EXPECT_FALSE(itens[3 * i + 2].pressionado);
        // Updated after the checks, so that a keycode lent again is compared with its previous use
        // and not with this one.
        ultima_soltura[mapa.detalhe] = itens[3 * i + 2].tempo;
    }
}

TEST_F(InjecaoX11, TeclaEmprestadaQueOutroClienteTomouEhEsquecidaSemSerTocada) {
    injetor->texto("\xC3\xA9");
    auto itens = depois_de_marcar();
    ASSERT_EQ(itens.size(), 3u);
    const unsigned tomada = itens[0].detalhe;
    KeySym outro[2] = {XK_F35, XK_F35};
    // Plays another client that gives the lent keycode a meaning of its own. Pressing it
    // afterwards would type that client's symbol, and clearing it would destroy that client's
    // mapping.
    XChangeKeyboardMapping(cliente.d(), static_cast<int>(tomada), 2, outro, 1);
    XSync(cliente.d(), False);
    // Takes the other client's remapping out of the recording, so that the next one holds only
    // what the injector did.
    gravador.ate(e_mapa);

    // é again: the keycode is no longer ours to press or to put back.
    injetor->texto("\xC3\xA9");
    itens = depois_de_marcar();
    ASSERT_EQ(itens.size(), 3u);
    EXPECT_EQ(itens[0].tipo, Gravado::MAPA);
    EXPECT_NE(itens[0].detalhe, tomada);
    for (const auto& g : itens)
        EXPECT_NE(g.detalhe, tomada);
    injetor->soltar_tudo();
    itens = depois_de_marcar();
    // Just the second keycode is put back. A second record here would mean that the keycode taken
    // over had been cleared as well.
    ASSERT_EQ(itens.size(), 1u);
    EXPECT_NE(itens[0].detalhe, tomada);
    EXPECT_EQ(cliente.simbolos(static_cast<int>(tomada))[0], XK_F35);
}

TEST_F(InjecaoX11, SemTeclaLivreSoDigitaOQueEstaNoMapaENaoMexeNele) {
    int menor = 0, maior = 0;
    XDisplayKeycodes(cliente.d(), &menor, &maior);
    int por_tecla = 0;
    KeySym* original = XGetKeyboardMapping(cliente.d(), static_cast<KeyCode>(menor),
                                           maior - menor + 1, &por_tecla);
    // The reply is one flat array with por_tecla keysyms per keycode, starting at the lowest. It
    // is copied because Xlib's memory is freed on the next line.
    std::vector<KeySym> cheio(original, original + (maior - menor + 1) * por_tecla);
    XFree(original);
    // Gives a symbol to each key whose first level is empty, so that no keycode is left to borrow.
    // The key k places above the lowest starts at index k * por_tecla.
    for (int k = 0; k <= maior - menor; ++k) {
        if (cheio[k * por_tecla] == NoSymbol)
            cheio[k * por_tecla] = XK_F35;
    }
    XChangeKeyboardMapping(cliente.d(), menor, por_tecla, cheio.data(), maior - menor + 1);
    XSync(cliente.d(), False);
    gravador.ate([](const Gravado& g) { return g.tipo == Gravado::MAPA; });

    // A character in the map is still typed on its own key; one outside it is dropped.
    injetor->texto("x\xC3\xA9");
    auto itens = depois_de_marcar();
    ASSERT_EQ(itens.size(), 2u);
    EXPECT_EQ(itens[0].tipo, Gravado::TECLA);
    EXPECT_EQ(itens[0].detalhe, XKeysymToKeycode(cliente.d(), XK_x));
    EXPECT_EQ(itens[1].detalhe, XKeysymToKeycode(cliente.d(), XK_x));
    // Compares the first level of each keycode with the filled map, which shows that the dropped
    // character did not cost another key its symbol.
    for (int k = menor; k <= maior; ++k) {
        EXPECT_EQ(cliente.simbolos(k)[0], cheio[(k - menor) * por_tecla]) << k;
    }
}
