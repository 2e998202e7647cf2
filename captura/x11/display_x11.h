// Process-wide registry of the agent's X connections and the X error handler that counts
// their errors instead of letting Xlib's default handler end the process.
//
// Every connection the capturer and the injector use is opened and closed here; the
// handler is installed on the first `abrir_display` and stays for the process's life.
// All functions may be called from any thread (one mutex guards the registry), but each
// connection is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct _XDisplay Display;

namespace kiv::captura {

// Opens the display named by DISPLAY and registers it with an error count of 0;
// nullptr when it cannot be opened.
Display* abrir_display();

// X errors counted on `display` since the previous call (0 for an unknown connection);
// resets the count.
std::uint32_t tomar_erros_x(Display* display);

// Drains the connection's pending errors while it is still registered (so none reaches
// Xlib's default handler), unregisters it and closes it. Null is ignored.
void fechar_display(Display* display);

struct FecharDisplay {
    void operator()(Display* d) const { fechar_display(d); }
};
// An owned, registered X connection.
using DisplayX = std::unique_ptr<Display, FecharDisplay>;

namespace teste {
// Connections currently registered.
std::size_t displays_registrados();
// Puts back the handler that was in place before ours and forgets every registration, so
// that the next `abrir_display` installs the handler afresh. Only for tests, with no
// registered connection in use.
void reiniciar_registro_display();
}  // namespace teste

}  // namespace kiv::captura
