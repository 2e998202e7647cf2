// The X11 back-end: a capturer and an injector on the display named by DISPLAY. The
// classes themselves are private; the back-end selection reaches them only through these
// factories.
#pragma once

#include <memory>

#include "captura/interfaces.h"

namespace kiv::captura {

// Capturer of the primary monitor through XShm (when `tentar_shm` and the server offers
// it) or XGetImage, woken by XDamage, with the cursor drawn in through XFixes. Empty when
// there is no display or the screen is not 32-bit BGRX; a failed shared-memory set-up is
// not retried here without it (the caller does that).
std::unique_ptr<CapturadorTela> criar_capturador_x11(bool tentar_shm);

// Injector through XTest on the same monitor the capturer shows. Empty when there is no
// display or no XTest.
std::unique_ptr<InjetorEntrada> criar_injetor_x11();

}  // namespace kiv::captura
