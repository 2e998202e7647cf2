#include <X11/Xlib.h>

#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <set>

#include "captura/teclado.h"
#include "captura/x11/display_x11.h"
#include "captura/x11/monitor_x11.h"
#include "captura/x11/recursos_x11.h"
#include "captura/x11/x11.h"

namespace kiv::core::linux_ {
namespace {

// Wire button -> X button: the viewer numbers right before middle, X the other way.
constexpr unsigned BOTOES_X[4] = {0, 1, 3, 2};
constexpr unsigned RODA_CIMA = 4, RODA_BAIXO = 5, RODA_ESQUERDA = 6, RODA_DIREITA = 7;

class InjetorX11 final : public InjetorEntrada {
  public:
    static std::unique_ptr<InjetorX11> criar();
    ~InjetorX11() override {
        if (display)
            soltar();
    }

    void ponteiro(const EventoPonteiro& evento) override;
    void tecla(std::uint16_t codigo, bool pressionada) override;
    void texto(std::string_view utf8) override;
    void soltar_tudo() override { soltar(); }

  private:
    InjetorX11() = default;
    void soltar();
    bool achar_tecla_livre();

    DisplayX display;
    AreaMonitor area;
    std::set<std::uint32_t> teclas;
    std::set<std::uint32_t> botoes;
    std::uint8_t tecla_livre = 0;
};

std::unique_ptr<InjetorX11> InjetorX11::criar() {
    std::unique_ptr<InjetorX11> i(new InjetorX11);
    i->display.reset(abrir_display());
    if (!i->display)
        return nullptr;
    int evento = 0, erro = 0, maior = 0, menor = 0;
    if (!XTestQueryExtension(i->display.get(), &evento, &erro, &maior, &menor))
        return nullptr;
    i->area = retangulo_monitor(i->display.get());
    return i;
}

void InjetorX11::ponteiro(const EventoPonteiro& e) {
    Display* d = display.get();
    const std::int64_t x = area.x + std::int64_t{e.x} * (area.largura - 1) / 65535;
    const std::int64_t y = area.y + std::int64_t{e.y} * (area.altura - 1) / 65535;
    XTestFakeMotionEvent(d, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);

    switch (e.tipo) {
        case PONTEIRO_PRESSIONAR:
        case PONTEIRO_SOLTAR: {
            if (e.botao < 1 || e.botao > 3)
                break;
            const unsigned botao = BOTOES_X[e.botao];
            const bool pressionar = e.tipo == PONTEIRO_PRESSIONAR;
            XTestFakeButtonEvent(d, botao, pressionar ? True : False, CurrentTime);
            if (pressionar) {
                botoes.insert(botao);
            } else {
                botoes.erase(botao);
            }
            break;
        }
        case PONTEIRO_RODA_VERTICAL:
        case PONTEIRO_RODA_HORIZONTAL: {
            const bool vertical = e.tipo == PONTEIRO_RODA_VERTICAL;
            const unsigned botao = vertical ? (e.delta > 0 ? RODA_CIMA : RODA_BAIXO)
                                            : (e.delta > 0 ? RODA_DIREITA : RODA_ESQUERDA);
            const std::int64_t modulo = std::llabs(std::int64_t{e.delta});
            // Fine-grained wheels send less than a notch at a time; each still scrolls.
            const std::int64_t cliques = modulo >= 240 ? modulo / 120 : 1;
            for (std::int64_t k = 0; k < cliques; ++k) {
                XTestFakeButtonEvent(d, botao, True, CurrentTime);
                XTestFakeButtonEvent(d, botao, False, CurrentTime);
            }
            break;
        }
        default:
            break;
    }
    XFlush(d);
}

void InjetorX11::tecla(std::uint16_t codigo, bool pressionada) {
    const std::uint16_t evdev = evdev_da_tecla_hid(codigo);
    if (evdev == 0)
        return;
    const std::uint32_t keycode = evdev + 8u;
    XTestFakeKeyEvent(display.get(), keycode, pressionada ? True : False, CurrentTime);
    if (pressionada) {
        teclas.insert(keycode);
    } else {
        teclas.erase(keycode);
    }
    XFlush(display.get());
}

bool InjetorX11::achar_tecla_livre() {
    Display* d = display.get();
    int menor = 0, maior = 0;
    XDisplayKeycodes(d, &menor, &maior);
    if (maior < menor || maior < 8 || maior > 255)
        return false;
    int por_tecla = 0;
    MapaTeclasX mapa(
        XGetKeyboardMapping(d, static_cast<KeyCode>(menor), maior - menor + 1, &por_tecla));
    if (!mapa)
        return false;
    if (por_tecla <= 0) {
        tecla_livre = static_cast<std::uint8_t>(maior);
        return true;
    }
    for (int k = maior; k >= menor; --k) {
        const KeySym* simbolos = mapa.get() + static_cast<std::ptrdiff_t>(k - menor) * por_tecla;
        bool vazia = true;
        for (int s = 0; s < por_tecla && vazia; ++s)
            vazia = simbolos[s] == NoSymbol;
        if (vazia) {
            tecla_livre = static_cast<std::uint8_t>(k);
            return true;
        }
    }
    return false;
}

void InjetorX11::texto(std::string_view utf8) {
    if (tecla_livre == 0 && !achar_tecla_livre())
        return;
    Display* d = display.get();
    for (std::uint32_t keysym : keysyms_do_texto(utf8)) {
        KeySym par[2] = {keysym, keysym};
        XChangeKeyboardMapping(d, tecla_livre, 2, par, 1);
        XSync(d, False);
        XTestFakeKeyEvent(d, tecla_livre, True, CurrentTime);
        XTestFakeKeyEvent(d, tecla_livre, False, CurrentTime);
        XSync(d, False);
    }
    KeySym vazio[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, tecla_livre, 2, vazio, 1);
    XSync(d, False);
}

void InjetorX11::soltar() {
    Display* d = display.get();
    for (std::uint32_t keycode : teclas)
        XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    for (std::uint32_t botao : botoes)
        XTestFakeButtonEvent(d, botao, False, CurrentTime);
    teclas.clear();
    botoes.clear();
    XSync(d, False);
}

}  // namespace

std::unique_ptr<InjetorEntrada> criar_injetor_x11() {
    return InjetorX11::criar();
}

}  // namespace kiv::core::linux_
