// The one place that picks the capture and input back-end for a session, from the
// environment of the graphical session, and says what it picked.
#pragma once

#include <functional>
#include <memory>

#include "captura/interfaces.h"

namespace kiv::captura {

// True when the session must use the portal (Wayland) back-ends, evaluated anew at every
// call: KIV_CAPTURA exactly "x11" forces X11; otherwise XDG_SESSION_TYPE, when set,
// decides ("wayland" only); otherwise a set WAYLAND_DISPLAY (even empty) means Wayland.
bool usar_portal();

// The session's capturer, empty when none could be made. On Wayland the portal is
// negotiated (the desktop may ask the local user) and its failure is final. On X11
// shared memory is tried first and, failing that, plain XGetImage once;
// `modo_compativel` makes only the XGetImage attempt. Call before criar_injetor.
std::unique_ptr<CapturadorTela> criar_capturador(bool modo_compativel);

// The session's injector, empty when none could be made. On Wayland it attaches to the
// portal session of the capturer made just before; without a live one it is empty.
std::unique_ptr<InjetorEntrada> criar_injetor();

// The X11 attempts of criar_capturador with the X11 factory given (tests count them).
using FabricaCapturadorX11 = std::function<std::unique_ptr<CapturadorTela>(bool tentar_shm)>;
std::unique_ptr<CapturadorTela> criar_capturador_x11_com_recuo(bool modo_compativel,
                                                               const FabricaCapturadorX11& fabrica);

}  // namespace kiv::captura
