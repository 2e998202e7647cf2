// Test-side X clients: a plain connection that draws on the root window and looks at the
// keyboard mapping, and a recorder (XRecord) that sees, in the server's own order, every
// device event and every keyboard remapping any client makes.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kiv::testes {

// A connection of the test's own, not registered with the agent's registry.
class ClienteX {
  public:
    explicit ClienteX(const std::string& display);
    ~ClienteX();
    ClienteX(const ClienteX&) = delete;
    ClienteX& operator=(const ClienteX&) = delete;

    Display* d() const { return d_; }
    Window raiz() const { return DefaultRootWindow(d_); }
    int largura() const { return DisplayWidth(d_, DefaultScreen(d_)); }
    int altura() const { return DisplayHeight(d_, DefaultScreen(d_)); }

    // Puts 32-bit pixels 0x00RRGGBB on the root window at (x, y), then syncs.
    void pintar(int x, int y, int largura, int altura, const std::vector<std::uint32_t>& pixels);
    void preencher(int x, int y, int largura, int altura, std::uint32_t rgb);
    // Moves the pointer and waits until the server did it.
    void mover_ponteiro(int x, int y);
    // A root cursor that draws nothing, so frames hold only what was painted.
    void cursor_invisivel();
    // An ARGB cursor (premultiplied pixels 0xAARRGGBB) with its hot spot, on the root.
    void definir_cursor(int largura, int altura, const std::vector<std::uint32_t>& argb, int hot_x,
                        int hot_y);
    // Turns the server's only CRTC into a primary monitor of that size at (x, y), inside
    // the unchanged screen.
    void monitor_primario(int x, int y, int largura, int altura);
    // Keysyms of one keycode (all of them, as the server reports).
    std::vector<KeySym> simbolos(int keycode);

  private:
    Display* d_ = nullptr;
};

// One recorded item.
struct Gravado {
    enum Tipo { TECLA, BOTAO, MOVIMENTO, MAPA } tipo;
    bool pressionado = false;             // TECLA and BOTAO
    unsigned detalhe = 0;                 // keycode, button, or (MAPA) first remapped keycode
    int x = 0, y = 0;                     // root position (device events)
    unsigned estado = 0;                  // modifier and button state before the event
    unsigned long tempo = 0;              // server time (ms) when the server handled it
    std::vector<std::uint32_t> simbolos;  // MAPA: keysyms of the first remapped keycode
};

class GravadorX {
  public:
    // Returns once the server has started recording.
    explicit GravadorX(const std::string& display);
    ~GravadorX();
    GravadorX(const GravadorX&) = delete;
    GravadorX& operator=(const GravadorX&) = delete;

    // Waits (on the recording connection, up to `limite`) for an item satisfying `fim`,
    // and returns every item before it, taking them and the match out of the record.
    // Fails the current test on time-out.
    std::vector<Gravado> ate(const std::function<bool(const Gravado&)>& fim,
                             std::chrono::milliseconds limite = std::chrono::seconds(5));

    std::vector<Gravado> itens;  // recorded, not yet taken

  private:
    static void receber(char* fecho, XRecordInterceptData* dados);
    bool processar(std::chrono::milliseconds limite);

    Display* controle_ = nullptr;
    Display* dados_ = nullptr;
    unsigned long contexto_ = 0;
    bool iniciado_ = false;
};

}  // namespace kiv::testes
