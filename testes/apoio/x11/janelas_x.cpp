/*
 * Finds top-level windows by title and type, asks them to close and waits for them to vanish, all
 * over one X connection. Both waits follow the same cycle: discard queued events, ask the server
 * for the current state, then sleep on the socket until something changes or time runs out. Events
 * thus serve only as wake-ups, and every decision rests on a fresh query. Both waits rely on the
 * error handler set by the constructor, since a window may disappear between any two requests.
 */
#include "testes/apoio/x11/janelas_x.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace kiv::testes {

namespace {

// Windows may vanish between listing and looking at them.
int ignorar_erro(Display*, XErrorEvent*) {
    // Xlib's default handler ends the process. Returning instead lets the failed call report it,
    // as XGetWindowAttributes does with 0.
    return 0;
}

// Gives an empty string when the property is absent or of another type or format. The length of
// 1024 counts 4-byte units, so at most 4096 bytes of a title are read.
std::string propriedade_texto(Display* d, Window w, Atom nome, Atom tipo) {
    Atom real = None;
    int formato = 0;
    unsigned long itens = 0;
    unsigned long resta = 0;
    unsigned char* dados = nullptr;
    std::string texto;
    if (XGetWindowProperty(d, w, nome, 0, 1024, False, tipo, &real, &formato, &itens, &resta,
                           &dados) == Success &&
        dados != nullptr) {
        if (real == tipo && formato == 8) {
            texto.assign(reinterpret_cast<const char*>(dados), itens);
        }
        XFree(dados);
    }
    return texto;
}

// The property is a list, and one dialog entry anywhere in it is enough. A window without the
// property counts as not a dialog.
bool e_dialogo(Display* d, Window w) {
    const Atom tipo = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom dialogo = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    Atom real = None;
    int formato = 0;
    unsigned long itens = 0;
    unsigned long resta = 0;
    unsigned char* dados = nullptr;
    bool resultado = false;
    if (XGetWindowProperty(d, w, tipo, 0, 32, False, XA_ATOM, &real, &formato, &itens, &resta,
                           &dados) == Success &&
        dados != nullptr) {
        // Xlib delivers format-32 items as an array of long, even where long has 64 bits, which is
        // the size of an Atom.
        const Atom* tipos = reinterpret_cast<const Atom*>(dados);
        for (unsigned long i = 0; i < itens; ++i) {
            resultado = resultado || tipos[i] == dialogo;
        }
        XFree(dados);
    }
    return resultado;
}

}  // namespace

JanelasX::JanelasX(const std::string& display) {
    // The handler is process-wide: it also applies to every other X connection in the test
    // program.
    XSetErrorHandler(ignorar_erro);
    d_ = XOpenDisplay(display.c_str());
    if (d_ != nullptr) {
        // Selected before any search, so a window mapped after a scan leaves an event that wakes
        // the poll in `esperar`.
        XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
        XSync(d_, False);
    }
}

JanelasX::~JanelasX() {
    if (d_ != nullptr) {
        XCloseDisplay(d_);
    }
}

// Needs an open connection, which `esperar` checks. Only direct children of the root are examined,
// so a window placed inside a window manager's frame is not found.
Window JanelasX::procurar(const std::string& titulo, bool dialogo) {
    const Atom nome = XInternAtom(d_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    Window raiz = 0;
    Window pai = 0;
    Window* filhos = nullptr;
    unsigned int quantos = 0;
    Window achada = 0;
    if (XQueryTree(d_, DefaultRootWindow(d_), &raiz, &pai, &filhos, &quantos) == 0) {
        return 0;
    }
    // Children come in stacking order from the bottom up, so the lowest of several matches is
    // returned.
    for (unsigned int i = 0; i < quantos && achada == 0; ++i) {
        XWindowAttributes atributos{};
        if (XGetWindowAttributes(d_, filhos[i], &atributos) == 0 ||
            atributos.map_state != IsViewable) {
            continue;
        }
        if (propriedade_texto(d_, filhos[i], nome, utf8) == titulo &&
            e_dialogo(d_, filhos[i]) == dialogo) {
            achada = filhos[i];
        }
    }
    if (filhos != nullptr) {
        XFree(filhos);
    }
    return achada;
}

Window JanelasX::esperar(const std::string& titulo, bool dialogo,
                         std::chrono::milliseconds limite) {
    if (d_ == nullptr) {
        return 0;
    }
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
        // Drain first: the scan below sees every window mapped before these events.
        while (XPending(d_) > 0) {
            XEvent evento;
            XNextEvent(d_, &evento);
        }
        if (const Window w = procurar(titulo, dialogo); w != 0) {
            return w;
        }
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            fim - std::chrono::steady_clock::now());
        if (resta.count() <= 0) {
            return 0;
        }
        // Replies to the scan may have brought events along; they are looked at first.
        if (XEventsQueued(d_, QueuedAlready) > 0) {
            continue;
        }
        // The next map (or any other change below the root) wakes this up.
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        // A time-out or an interrupted poll goes round again, so there is one last scan before the
        // limit check returns 0.
        if (::poll(&p, 1, static_cast<int>(resta.count())) < 0 && errno != EINTR) {
            return 0;
        }
    }
}

// Only a request: the program decides what to do with it, and `esperar_sumir` tells whether the
// window went away.
void JanelasX::pedir_fechamento(Window janela) {
    XEvent evento{};
    evento.xclient.type = ClientMessage;
    evento.xclient.window = janela;
    evento.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    evento.xclient.format = 32;
    evento.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    evento.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the message to the client that created the window.
    XSendEvent(d_, janela, False, NoEventMask, &evento);
    // No reply is awaited, so without the flush the message could stay in Xlib's output buffer.
    XFlush(d_);
}

bool JanelasX::esperar_sumir(Window janela, std::chrono::milliseconds limite) {
    if (d_ == nullptr) {
        return false;
    }
    // Adds unmap and destroy events of the window itself. If it is already gone, the error is
    // swallowed and the attribute query below fails, which returns true.
    XSelectInput(d_, janela, StructureNotifyMask);
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
        while (XPending(d_) > 0) {
            XEvent evento;
            XNextEvent(d_, &evento);
        }
        // Asked after selecting the events: a change after this answer wakes the poll.
        XWindowAttributes atributos{};
        if (XGetWindowAttributes(d_, janela, &atributos) == 0 ||
            atributos.map_state != IsViewable) {
            return true;
        }
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            fim - std::chrono::steady_clock::now());
        if (resta.count() <= 0) {
            return false;
        }
        // The query's reply may have brought events into Xlib's queue; poll sees only the socket
        // and would sleep over them.
        if (XEventsQueued(d_, QueuedAlready) > 0) {
            continue;
        }
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(resta.count())) < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace kiv::testes
