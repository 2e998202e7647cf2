#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "captura/teclado.h"
#include "captura/x11/display_x11.h"
#include "captura/x11/monitor_x11.h"
#include "captura/x11/recursos_x11.h"
#include "captura/x11/x11.h"

namespace kiv::captura {
namespace {

// Wire button -> X button: the viewer numbers right before middle, X the other way.
constexpr unsigned BOTOES_X[4] = {0, 1, 3, 2};
constexpr unsigned RODA_CIMA = 4, RODA_BAIXO = 5, RODA_ESQUERDA = 6, RODA_DIREITA = 7;

using Relogio = std::chrono::steady_clock;

// A client translates a key event with its own copy of the keymap when it reads the event,
// not when the server sent it; after a remapping it fetches the map as it is then. So a
// borrowed keycode keeps its keysym at least this long after its last event before it is
// given another one or put back to nothing: long enough for a client that is merely busy,
// short enough that a pause in typing leaves the keymap clean.
constexpr auto TEMPO_LEITURA = std::chrono::milliseconds(500);

// A keycode with no keysyms that text borrows for characters the keyboard map lacks.
struct TeclaEmprestada {
    KeyCode keycode = 0;
    KeySym simbolo = NoSymbol;  // first level; NoSymbol: not lent now
    KeySym segundo = NoSymbol;  // second level (Shift): the capital of a letter, else the same
    Relogio::time_point ultimo_uso{};
};

// Where a keysym already is in the keyboard map: its keycode and the modifiers (Shift,
// the third-level shift) to hold while it is pressed.
struct Posicao {
    KeyCode keycode = 0;
    unsigned modificadores = 0;
};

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
    bool atualizar_emprestadas();
    TeclaEmprestada* emprestar(KeySym simbolo, KeySym segundo);
    void devolver_emprestadas(bool esperar_leitura);
    void devolver_se_quieto();

    DisplayX display;
    AreaMonitor area;
    std::set<std::uint32_t> teclas;
    std::set<std::uint32_t> botoes;
    // Spare keycodes, lent to keysyms in rotation; the highest keycode first.
    std::vector<TeclaEmprestada> emprestadas;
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
    devolver_se_quieto();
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
    devolver_se_quieto();
    XTestFakeKeyEvent(display.get(), keycode, pressionada ? True : False, CurrentTime);
    if (pressionada) {
        teclas.insert(keycode);
    } else {
        teclas.erase(keycode);
    }
    XFlush(display.get());
}

// Keycodes with no keysym, read afresh: one that another client has taken since is
// forgotten (without touching it), one that became free joins the rotation.
bool InjetorX11::atualizar_emprestadas() {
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
    auto simbolos = [&](int k) {
        return std::vector<KeySym>(mapa.get() + std::ptrdiff_t{k - menor} * por_tecla,
                                   mapa.get() + std::ptrdiff_t{k - menor + 1} * por_tecla);
    };
    auto vazia = [&](int k) {
        for (KeySym s : simbolos(k))
            if (s != NoSymbol)
                return false;
        return true;
    };
    std::erase_if(emprestadas, [&](const TeclaEmprestada& t) {
        if (t.keycode < menor || t.keycode > maior)
            return true;
        if (t.simbolo == NoSymbol)
            return !vazia(t.keycode);
        const auto s = simbolos(t.keycode);
        return s.empty() || s[0] != t.simbolo;
    });
    for (int k = maior; k >= menor; --k) {
        const bool conhecida =
            std::any_of(emprestadas.begin(), emprestadas.end(),
                        [&](const TeclaEmprestada& t) { return t.keycode == k; });
        // A mapping without keysyms per keycode has only free keycodes; the highest does.
        if (!conhecida && (por_tecla <= 0 ? k == maior : vazia(k)))
            emprestadas.push_back({static_cast<KeyCode>(k), NoSymbol, {}});
    }
    std::sort(
        emprestadas.begin(), emprestadas.end(),
        [](const TeclaEmprestada& a, const TeclaEmprestada& b) { return a.keycode > b.keycode; });
    return true;
}

// The borrowed keycode that carries `simbolo` and `segundo`, remapped to them if need be. A free
// one goes first; otherwise the one unused the longest, and only once clients had time to read its
// last events (the wait holds this character back, never a wrong one out). Null when no
// keycode is free.
TeclaEmprestada* InjetorX11::emprestar(KeySym simbolo, KeySym segundo) {
    for (auto& t : emprestadas)
        if (t.simbolo == simbolo && t.segundo == segundo)
            return &t;
    TeclaEmprestada* escolhida = nullptr;
    for (auto& t : emprestadas) {
        if (t.simbolo == NoSymbol) {
            escolhida = &t;
            break;
        }
        if (!escolhida || t.ultimo_uso < escolhida->ultimo_uso)
            escolhida = &t;
    }
    if (!escolhida)
        return nullptr;
    Display* d = display.get();
    if (escolhida->simbolo != NoSymbol) {
        const auto liberada = escolhida->ultimo_uso + TEMPO_LEITURA;
        if (Relogio::now() < liberada) {
            XFlush(d);  // what was typed so far reaches the clients during the wait
            std::this_thread::sleep_until(liberada);
        }
    }
    KeySym par[2] = {simbolo, segundo};
    XChangeKeyboardMapping(d, escolhida->keycode, 2, par, 1);
    escolhida->simbolo = simbolo;
    escolhida->segundo = segundo;
    return escolhida;
}

// Puts every lent keycode back to no keysym; with `esperar_leitura`, first lets the last
// events sent on them be read.
void InjetorX11::devolver_emprestadas(bool esperar_leitura) {
    Display* d = display.get();
    Relogio::time_point mais_recente{};
    bool alguma = false;
    for (const auto& t : emprestadas) {
        if (t.simbolo != NoSymbol) {
            alguma = true;
            mais_recente = std::max(mais_recente, t.ultimo_uso);
        }
    }
    if (!alguma)
        return;
    if (esperar_leitura && Relogio::now() < mais_recente + TEMPO_LEITURA) {
        XFlush(d);
        std::this_thread::sleep_until(mais_recente + TEMPO_LEITURA);
    }
    for (auto& t : emprestadas) {
        if (t.simbolo == NoSymbol)
            continue;
        KeySym vazio[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, t.keycode, 2, vazio, 1);
        t.simbolo = NoSymbol;
    }
    XFlush(d);
}

// After a pause in typing the lent keycodes go back, so the keymap does not stay changed
// while nobody types.
void InjetorX11::devolver_se_quieto() {
    Relogio::time_point mais_recente{};
    bool alguma = false;
    for (const auto& t : emprestadas) {
        if (t.simbolo != NoSymbol) {
            alguma = true;
            mais_recente = std::max(mais_recente, t.ultimo_uso);
        }
    }
    if (alguma && Relogio::now() >= mais_recente + TEMPO_LEITURA)
        devolver_emprestadas(false);
}

bool tecla_de_trava(KeySym s) {
    return s == XK_Caps_Lock || s == XK_Shift_Lock || s == XK_Num_Lock || s == XK_Scroll_Lock ||
           s == XK_ISO_Lock;
}

// What the keyboard map offers for typing, from the XKB description: where each keysym
// sits for the given modifier and group state, the keys that give Shift and the third
// level, and which keycodes are modifiers.
class MapaDigitacao {
  public:
    explicit MapaDigitacao(Display* d) {
        xkb_.reset(
            XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
        if (!xkb_ || !xkb_->map || !xkb_->map->modmap) {
            xkb_.reset();
            return;
        }
        for (int k = xkb_->min_key_code; k <= xkb_->max_key_code; ++k) {
            if (XkbKeyNumSyms(xkb_.get(), k) == 0)
                continue;
            const KeySym primeiro = XkbKeySym(xkb_.get(), k, 0);
            const unsigned mods = xkb_->map->modmap[k];
            if (!tecla_shift_ && (mods & ShiftMask) &&
                (primeiro == XK_Shift_L || primeiro == XK_Shift_R))
                tecla_shift_ = static_cast<KeyCode>(k);
            if (!tecla_caps_ && (mods & LockMask) && primeiro == XK_Caps_Lock)
                tecla_caps_ = static_cast<KeyCode>(k);
            const unsigned nivel3 = mods & ~(LockMask | ShiftMask | ControlMask) & 0xFF;
            if (!tecla_nivel3_ && primeiro == XK_ISO_Level3_Shift && nivel3) {
                tecla_nivel3_ = static_cast<KeyCode>(k);
                mascara_nivel3_ = nivel3;
            }
        }
    }

    // Where each keysym is typed from, given the modifiers and group in effect, leaving out
    // the borrowed keycodes and the keys the technician holds.
    void posicionar(unsigned estado_mods, unsigned grupo,
                    const std::vector<TeclaEmprestada>& emprestadas,
                    const std::set<std::uint32_t>& seguradas) {
        posicoes_.clear();
        if (!xkb_)
            return;
        // Fewer modifiers first, then the lowest keycode: 'a' comes from its own key, not
        // from some other key's shifted level.
        std::vector<unsigned> opcoes = {0};
        if (tecla_shift_)
            opcoes.push_back(ShiftMask);
        if (tecla_nivel3_) {
            opcoes.push_back(mascara_nivel3_);
            if (tecla_shift_)
                opcoes.push_back(ShiftMask | mascara_nivel3_);
        }
        for (unsigned extra : opcoes) {
            for (int k = xkb_->min_key_code; k <= xkb_->max_key_code; ++k) {
                if (modificadora(static_cast<KeyCode>(k)) || seguradas.count(k) ||
                    std::any_of(emprestadas.begin(), emprestadas.end(),
                                [&](const TeclaEmprestada& t) { return t.keycode == k; }))
                    continue;
                unsigned consumidos = 0;
                KeySym s = NoSymbol;
                if (!XkbTranslateKeyCode(xkb_.get(), static_cast<KeyCode>(k),
                                         XkbBuildCoreState(estado_mods | extra, grupo), &consumidos,
                                         &s) ||
                    s == NoSymbol)
                    continue;
                posicoes_.try_emplace(s, Posicao{static_cast<KeyCode>(k), extra});
            }
        }
    }

    const Posicao* achar(KeySym s) const {
        auto i = posicoes_.find(s);
        return i == posicoes_.end() ? nullptr : &i->second;
    }
    // A key held for a modifier that would change the typed character; lock keys are left
    // alone (releasing one would not undo its lock, and pressing it again would toggle it).
    bool modificadora(KeyCode k) const {
        if (!xkb_ || k < xkb_->min_key_code || k > xkb_->max_key_code)
            return false;
        if ((xkb_->map->modmap[k] & ~LockMask & 0xFF) == 0)
            return false;
        return XkbKeyNumSyms(xkb_.get(), k) == 0 || !tecla_de_trava(XkbKeySym(xkb_.get(), k, 0));
    }
    KeyCode tecla_shift() const { return tecla_shift_; }
    KeyCode tecla_caps() const { return tecla_caps_; }
    KeyCode tecla_nivel3() const { return tecla_nivel3_; }
    unsigned mascara_nivel3() const { return mascara_nivel3_; }

  private:
    TecladoXkb xkb_;
    KeyCode tecla_shift_ = 0, tecla_caps_ = 0, tecla_nivel3_ = 0;
    unsigned mascara_nivel3_ = 0;
    std::unordered_map<KeySym, Posicao> posicoes_;
};

// A character already in the keyboard map is typed on its own key with the modifiers its
// level needs; the technician's held modifiers are let go meanwhile and pressed again at
// the end. Any other character goes through a borrowed keycode, never remapped or put back
// while a client may still be about to read an event sent on it.
void InjetorX11::texto(std::string_view utf8) {
    devolver_se_quieto();
    const std::vector<std::uint32_t> keysyms = keysyms_do_texto(utf8);
    if (keysyms.empty())
        return;
    Display* d = display.get();
    const bool ha_livres = atualizar_emprestadas();

    // Which held keys are modifiers needs the map; the state after releasing them decides
    // the levels.
    std::vector<std::uint32_t> soltas;
    MapaDigitacao mapa(d);
    for (std::uint32_t k : teclas) {
        if (mapa.modificadora(static_cast<KeyCode>(k))) {
            XTestFakeKeyEvent(d, k, False, CurrentTime);
            soltas.push_back(k);
        }
    }
    XkbStateRec estado{};
    if (XkbGetState(d, XkbUseCoreKbd, &estado) != Success)
        estado = XkbStateRec{};
    // Clients capitalise by themselves what a locked Caps Lock leaves unconsumed (a
    // Unicode letter on a borrowed key, say): the lock is let go while typing and put
    // back after.
    KeyCode caps = 0;
    if ((estado.locked_mods & LockMask) && mapa.tecla_caps() && !teclas.count(mapa.tecla_caps())) {
        caps = mapa.tecla_caps();
        XTestFakeKeyEvent(d, caps, True, CurrentTime);
        XTestFakeKeyEvent(d, caps, False, CurrentTime);
        if (XkbGetState(d, XkbUseCoreKbd, &estado) != Success)
            estado = XkbStateRec{};
    }
    mapa.posicionar(estado.mods, estado.group, emprestadas, teclas);

    std::vector<KeyCode> usadas;
    for (std::uint32_t keysym : keysyms) {
        if (const Posicao* p = mapa.achar(keysym)) {
            const bool shift = (p->modificadores & ShiftMask) && !(estado.mods & ShiftMask);
            const bool nivel3 = (p->modificadores & mapa.mascara_nivel3() & 0xFF) &&
                                !(estado.mods & mapa.mascara_nivel3());
            if (shift)
                XTestFakeKeyEvent(d, mapa.tecla_shift(), True, CurrentTime);
            if (nivel3)
                XTestFakeKeyEvent(d, mapa.tecla_nivel3(), True, CurrentTime);
            XTestFakeKeyEvent(d, p->keycode, True, CurrentTime);
            XTestFakeKeyEvent(d, p->keycode, False, CurrentTime);
            if (nivel3)
                XTestFakeKeyEvent(d, mapa.tecla_nivel3(), False, CurrentTime);
            if (shift)
                XTestFakeKeyEvent(d, mapa.tecla_shift(), False, CurrentTime);
            continue;
        }
        // A letter is lent with its capital, so the server gives the key the alphabetic
        // type and a Caps Lock in effect is consumed by the key instead of capitalising
        // the character afterwards; Shift then picks the level.
        KeySym minuscula = keysym, maiuscula = keysym;
        XConvertCase(keysym, &minuscula, &maiuscula);
        const bool letra = minuscula != maiuscula && (keysym == minuscula || keysym == maiuscula) &&
                           mapa.tecla_shift() != 0;
        TeclaEmprestada* t = !ha_livres ? nullptr
                             : letra    ? emprestar(minuscula, maiuscula)
                                        : emprestar(keysym, keysym);
        if (!t)
            continue;
        const bool trava = estado.mods & LockMask;
        const bool shift = letra && ((keysym == maiuscula) != trava) && !(estado.mods & ShiftMask);
        if (shift)
            XTestFakeKeyEvent(d, mapa.tecla_shift(), True, CurrentTime);
        XTestFakeKeyEvent(d, t->keycode, True, CurrentTime);
        XTestFakeKeyEvent(d, t->keycode, False, CurrentTime);
        if (shift)
            XTestFakeKeyEvent(d, mapa.tecla_shift(), False, CurrentTime);
        t->ultimo_uso = Relogio::now();
        usadas.push_back(t->keycode);
    }
    if (caps) {
        XTestFakeKeyEvent(d, caps, True, CurrentTime);
        XTestFakeKeyEvent(d, caps, False, CurrentTime);
    }
    for (std::uint32_t k : soltas)
        XTestFakeKeyEvent(d, k, True, CurrentTime);
    XSync(d, False);
    // Every remapping sends this connection a MappingNotify it never asked to read.
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
    }
    // The time for clients to read counts from when the events left, after the sync.
    const auto agora = Relogio::now();
    for (auto& t : emprestadas)
        if (std::find(usadas.begin(), usadas.end(), t.keycode) != usadas.end())
            t.ultimo_uso = agora;
}

void InjetorX11::soltar() {
    Display* d = display.get();
    for (std::uint32_t keycode : teclas)
        XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    for (std::uint32_t botao : botoes)
        XTestFakeButtonEvent(d, botao, False, CurrentTime);
    teclas.clear();
    botoes.clear();
    devolver_emprestadas(true);
    XSync(d, False);
}

}  // namespace

std::unique_ptr<InjetorEntrada> criar_injetor_x11() {
    return InjetorX11::criar();
}

}  // namespace kiv::captura
