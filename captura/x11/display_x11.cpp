/*
 * Keeps a table of open X connections and their error counts, fed by one handler that Xlib calls
 * for the whole process. A connection enters when opened and leaves just before it is closed;
 * errors from displays outside the table go to the handler found at installation. Errors arrive
 * asynchronously, so a caller needs an XSync before tomar_erros_x to count those of its latest
 * requests.
 */
#include "captura/x11/display_x11.h"

#include <X11/Xlib.h>

#include <mutex>
#include <unordered_map>
#include <utility>

namespace kiv::captura {
namespace {

using TratadorErroX = int (*)(Display*, XErrorEvent*);

struct RegistroDisplays {
    std::mutex mutex;
    std::unordered_map<Display*, std::uint32_t> erros;
    TratadorErroX anterior = nullptr;
    bool instalado = false;
};

RegistroDisplays& registro() {
    static RegistroDisplays r;
    return r;
}

int tratar_erro_x(Display* display, XErrorEvent* evento) {
    auto& r = registro();
    TratadorErroX anterior;
    {
        std::lock_guard trava(r.mutex);
        auto it = r.erros.find(display);
        if (it != r.erros.end()) {
            ++it->second;
            return 0;
        }
        anterior = r.anterior;
    }
    // Called with the mutex released, because the previous handler may not return, as Xlib's
    // default one does not.
    return anterior ? anterior(display, evento) : 0;
}

}  // namespace

Display* abrir_display() {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    auto& r = registro();
    std::lock_guard trava(r.mutex);
    if (!r.instalado) {
        r.anterior = XSetErrorHandler(tratar_erro_x);
        r.instalado = true;
    }
    r.erros[display] = 0;
    return display;
}

std::uint32_t tomar_erros_x(Display* display) {
    auto& r = registro();
    std::lock_guard trava(r.mutex);
    auto it = r.erros.find(display);
    if (it == r.erros.end())
        return 0;
    return std::exchange(it->second, 0);
}

void fechar_display(Display* display) {
    if (!display)
        return;
    // Must come before the lock: XSync can run tratar_erro_x on this thread, and that takes the
    // same mutex.
    XSync(display, False);
    {
        auto& r = registro();
        std::lock_guard trava(r.mutex);
        // Erased before closing, since a later connection could reuse the freed address and lose
        // its own entry.
        r.erros.erase(display);
    }
    XCloseDisplay(display);
}

namespace teste {

std::size_t displays_registrados() {
    auto& r = registro();
    std::lock_guard trava(r.mutex);
    return r.erros.size();
}

void reiniciar_registro_display() {
    auto& r = registro();
    std::lock_guard trava(r.mutex);
    if (r.instalado)
        XSetErrorHandler(r.anterior);
    r.anterior = nullptr;
    r.instalado = false;
    r.erros.clear();
}

}  // namespace teste
}  // namespace kiv::captura
