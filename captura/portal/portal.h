// The Wayland back-end through xdg-desktop-portal and PipeWire. The classes are private;
// the back-end selection reaches them only through these factories.
#pragma once

#include <memory>

#include "captura/interfaces.h"

namespace kiv::captura {

// Negotiates a portal session (the desktop may ask the local user here, up to 120 s per
// step) and connects its PipeWire stream. Empty when libpipewire-0.3 cannot be loaded,
// there is no session bus, the portal fails or the user declines; the reason is logged
// through GLib at warning level, except a refusal or an unanswered request.
std::unique_ptr<CapturadorTela> criar_capturador_portal();

// Injector on the session the last portal capturer negotiated; empty when that session is
// gone or none was made.
std::unique_ptr<InjetorEntrada> criar_injetor_portal();

}  // namespace kiv::captura
