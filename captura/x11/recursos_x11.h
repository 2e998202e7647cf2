// One owning alias per Xlib handle the X11 back-end receives, so that no early return
// leaks one.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

namespace kiv::captura {

struct DestruirImagemX {
    void operator()(XImage* i) const { XDestroyImage(i); }
};
using ImagemX = std::unique_ptr<XImage, DestruirImagemX>;

// Memory that Xlib hands out to be released with XFree (keyboard mappings, cursor
// images...).
struct LiberarX {
    void operator()(void* p) const { XFree(p); }
};
using MapaTeclasX = std::unique_ptr<KeySym, LiberarX>;
using ImagemCursorX = std::unique_ptr<XFixesCursorImage, LiberarX>;

struct LiberarTecladoXkb {
    void operator()(XkbDescPtr t) const { XkbFreeKeyboard(t, 0, True); }
};
using TecladoXkb = std::unique_ptr<XkbDescRec, LiberarTecladoXkb>;

struct LiberarRecursosRandr {
    void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
using RecursosRandr = std::unique_ptr<XRRScreenResources, LiberarRecursosRandr>;

struct LiberarSaidaRandr {
    void operator()(XRROutputInfo* s) const { XRRFreeOutputInfo(s); }
};
using SaidaRandr = std::unique_ptr<XRROutputInfo, LiberarSaidaRandr>;

struct LiberarCrtcRandr {
    void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
using CrtcRandr = std::unique_ptr<XRRCrtcInfo, LiberarCrtcRandr>;

}  // namespace kiv::captura
