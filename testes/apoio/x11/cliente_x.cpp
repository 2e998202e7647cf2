/*
 * Draws and sets cursors, monitor modes and pointer position through one plain Xlib connection,
 * and records input through a pair of others. Drawing calls end in XSync, so their effect is in
 * place at the server when they return. On the recording side, `ate` repeatedly calls processar,
 * which lets Xlib run the receber callback on the same thread; receber turns raw protocol data
 * into entries of `itens`, which `ate` then searches and removes. gtest is included before the
 * Xlib headers because their macros, such as None and Bool, would otherwise rewrite names inside
 * it.
 */
#include <gtest/gtest.h>

#include "testes/apoio/x11/cliente_x.h"

#include <X11/Xproto.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/record.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kiv::testes {

ClienteX::ClienteX(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_)
        throw std::runtime_error("não abriu o display de teste " + display);
}

ClienteX::~ClienteX() {
    XCloseDisplay(d_);
}

// `pixels` must hold largura * altura values, row after row without padding: a width of 10 gives a
// stride of 40 bytes. The image has depth 24, and XPutImage demands that the root window has the
// same depth.
void ClienteX::pintar(int x, int y, int largura, int altura,
                      const std::vector<std::uint32_t>& pixels) {
    std::vector<std::uint32_t> copia = pixels;  // XDestroyImage is not called on it
    XImage* img =
        XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 24, ZPixmap, 0,
                     reinterpret_cast<char*>(copia.data()), static_cast<unsigned>(largura),
                     static_cast<unsigned>(altura), 32, largura * 4);
    ASSERT_NE(img, nullptr);
    // XCreateImage assumes the server's byte order, but this field must describe the client's
    // memory: on a little-endian machine 0x00RRGGBB lies there as BB GG RR 00.
    img->byte_order = LSBFirst;
    GC gc = XCreateGC(d_, raiz(), 0, nullptr);
    XPutImage(d_, raiz(), gc, img, 0, 0, x, y, static_cast<unsigned>(largura),
              static_cast<unsigned>(altura));
    XFreeGC(d_, gc);
    // XDestroyImage would free() the pixel data, which belongs to the vector, so the pointer is
    // detached first.
    img->data = nullptr;
    XDestroyImage(img);
    XSync(d_, False);
}

void ClienteX::preencher(int x, int y, int largura, int altura, std::uint32_t rgb) {
    GC gc = XCreateGC(d_, raiz(), 0, nullptr);
    // The value is used as a raw pixel, with no colour allocation; it equals the RGB colour on a
    // TrueColor visual with 8 bits per channel and red on top.
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, raiz(), gc, x, y, static_cast<unsigned>(largura),
                   static_cast<unsigned>(altura));
    XFreeGC(d_, gc);
    XSync(d_, False);
}

void ClienteX::mover_ponteiro(int x, int y) {
    // With no source window the move is unconditional, and x and y count from the root's origin
    // rather than from the current position.
    XWarpPointer(d_, None, raiz(), 0, 0, 0, 0, x, y);
    XSync(d_, False);
}

void ClienteX::cursor_invisivel() {
    char zero = 0;
    // The single bit is 0 and serves as both shape and mask; a zero mask bit draws nothing, so the
    // colours do not matter.
    Pixmap p = XCreateBitmapFromData(d_, raiz(), &zero, 1, 1);
    XColor cor{};
    Cursor c = XCreatePixmapCursor(d_, p, p, &cor, &cor, 0, 0);
    XDefineCursor(d_, raiz(), c);
    // Freeing only drops this client's name for the cursor; the server keeps it while the root
    // window uses it.
    XFreeCursor(d_, c);
    XFreePixmap(d_, p);
    XSync(d_, False);
}

void ClienteX::definir_cursor(int largura, int altura, const std::vector<std::uint32_t>& argb,
                              int hot_x, int hot_y) {
    // Depth 32 leaves room for the alpha byte, which a pixmap of the usual root depth of 24 would
    // not hold.
    Pixmap p = XCreatePixmap(d_, raiz(), static_cast<unsigned>(largura),
                             static_cast<unsigned>(altura), 32);
    std::vector<std::uint32_t> copia = argb;
    XImage* img =
        XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 32, ZPixmap, 0,
                     reinterpret_cast<char*>(copia.data()), static_cast<unsigned>(largura),
                     static_cast<unsigned>(altura), 32, largura * 4);
    img->byte_order = LSBFirst;
    // Made for the pixmap, not the root: a GC works only with drawables of the depth it was
    // created for.
    GC gc = XCreateGC(d_, p, 0, nullptr);
    XPutImage(d_, p, gc, img, 0, 0, 0, 0, static_cast<unsigned>(largura),
              static_cast<unsigned>(altura));
    XFreeGC(d_, gc);
    img->data = nullptr;
    XDestroyImage(img);
    XRenderPictFormat* formato = XRenderFindStandardFormat(d_, PictStandardARGB32);
    Picture pic = XRenderCreatePicture(d_, p, formato, 0, nullptr);
    Cursor c =
        XRenderCreateCursor(d_, pic, static_cast<unsigned>(hot_x), static_cast<unsigned>(hot_y));
    XDefineCursor(d_, raiz(), c);
    XFreeCursor(d_, c);
    XRenderFreePicture(d_, pic);
    XFreePixmap(d_, p);
    XSync(d_, False);
}

// Uses the first output and CRTC. The rectangle must fit within the current screen size, which is
// not enlarged. The ASSERT macros return only from this method, so the calling test runs on after
// a failure.
void ClienteX::monitor_primario(int x, int y, int largura, int altura) {
    XRRScreenResources* recursos = XRRGetScreenResourcesCurrent(d_, raiz());
    ASSERT_NE(recursos, nullptr);
    ASSERT_GE(recursos->ncrtc, 1);
    ASSERT_GE(recursos->noutput, 1);
    char nome[] = "kiv-teste";
    XRRModeInfo modo{};
    modo.width = static_cast<unsigned>(largura);
    modo.height = static_cast<unsigned>(altura);
    // No blanking is added, so the totals equal the visible size and the clock below gives 60 Hz:
    // 800 x 600 needs 28,800,000.
    modo.hTotal = modo.width;
    modo.vTotal = modo.height;
    modo.dotClock = static_cast<unsigned long>(largura) * altura * 60;
    modo.name = nome;
    // sizeof counts the closing null: 10 bytes here, a name length of 9.
    modo.nameLength = sizeof nome - 1;
    RRMode id = XRRCreateMode(d_, raiz(), &modo);
    // The output must list the mode before a CRTC can drive that output with it.
    XRRAddOutputMode(d_, recursos->outputs[0], id);
    const Status s = XRRSetCrtcConfig(d_, recursos, recursos->crtcs[0], CurrentTime, x, y, id,
                                      RR_Rotate_0, recursos->outputs, 1);
    XRRSetOutputPrimary(d_, raiz(), recursos->outputs[0]);
    XRRFreeScreenResources(recursos);
    XSync(d_, False);
    // Checked last, because a failing ASSERT returns at once and would skip freeing the resources.
    ASSERT_EQ(s, RRSetConfigSuccess);
}

std::vector<KeySym> ClienteX::simbolos(int keycode) {
    int por_tecla = 0;
    KeySym* m = XGetKeyboardMapping(d_, static_cast<KeyCode>(keycode), 1, &por_tecla);
    std::vector<KeySym> r(m, m + por_tecla);
    XFree(m);
    return r;
}

// Two connections are needed: once the context is enabled, dados_ is given over to the stream of
// recorded data, while controle_ creates and later disables the context.
GravadorX::GravadorX(const std::string& display) {
    controle_ = XOpenDisplay(display.c_str());
    dados_ = XOpenDisplay(display.c_str());
    if (!controle_ || !dados_)
        throw std::runtime_error("não abriu o display de gravação");
    int maior = 0, menor = 0;
    if (!XRecordQueryVersion(controle_, &maior, &menor)) {
        throw std::runtime_error("servidor sem RECORD");
    }
    XRecordRange* faixa = XRecordAllocRange();
    // The range KeyPress to MotionNotify takes in key and button presses and releases as well as
    // motion.
    faixa->device_events.first = KeyPress;
    faixa->device_events.last = MotionNotify;
    faixa->core_requests.first = X_ChangeKeyboardMapping;
    faixa->core_requests.last = X_ChangeKeyboardMapping;
    XRecordClientSpec clientes = XRecordAllClients;
    contexto_ = XRecordCreateContext(controle_, XRecordFromServerTime | XRecordFromClientTime,
                                     &clientes, 1, &faixa, 1);
    XFree(faixa);
    // The server handles each connection on its own, so the context must exist there before dados_
    // asks to enable it.
    XSync(controle_, False);
    // The callback receives this object's address, so the object must stay where it is while
    // recording runs.
    if (!XRecordEnableContextAsync(dados_, contexto_, &GravadorX::receber,
                                   reinterpret_cast<char*>(this))) {
        throw std::runtime_error("RECORD não começou");
    }
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The start mark arrives as data too: receber sets iniciado_ from inside processar. Without
    // this wait, input sent right after construction could go unrecorded.
    while (!iniciado_ && std::chrono::steady_clock::now() < fim) {
        processar(std::chrono::milliseconds(100));
    }
    if (!iniciado_)
        throw std::runtime_error("RECORD não anunciou o início");
}

GravadorX::~GravadorX() {
    XRecordDisableContext(controle_, contexto_);
    XRecordFreeContext(controle_, contexto_);
    // Makes sure the server has ended the recording before the data connection closes.
    XSync(controle_, False);
    XCloseDisplay(dados_);
    XCloseDisplay(controle_);
}

// Runs inside XRecordProcessReplies. Each block handed in is owned by this callback, so every path
// must reach the XRecordFreeData at the end, including those for categories it does not record.
void GravadorX::receber(char* fecho, XRecordInterceptData* dados) {
    auto* g = reinterpret_cast<GravadorX*>(fecho);
    if (dados->category == XRecordStartOfData)
        g->iniciado_ = true;
    // data_len counts 4-byte units: a 32-byte event needs at least 8.
    if (dados->category == XRecordFromServer && dados->data_len * 4 >= sizeof(xEvent)) {
        xEvent e;
        std::memcpy(&e, dados->data, sizeof e);
        Gravado item{};
        // The top bit of the type marks events made by SendEvent; it is masked off before
        // comparing.
        const int tipo = e.u.u.type & 0x7F;
        item.detalhe = e.u.u.detail;
        item.x = e.u.keyButtonPointer.rootX;
        item.y = e.u.keyButtonPointer.rootY;
        item.estado = e.u.keyButtonPointer.state;
        item.pressionado = tipo == KeyPress || tipo == ButtonPress;
        item.tempo = dados->server_time;
        if (tipo == KeyPress || tipo == KeyRelease) {
            item.tipo = Gravado::TECLA;
        } else if (tipo == ButtonPress || tipo == ButtonRelease) {
            item.tipo = Gravado::BOTAO;
        } else {
            item.tipo = Gravado::MOVIMENTO;
        }
        g->itens.push_back(item);
    }
    if (dados->category == XRecordFromClient && dados->data_len * 4 >= sizeof(xReq) &&
        dados->data[0] == X_ChangeKeyboardMapping) {
        xChangeKeyboardMappingReq req;
        std::memcpy(&req, dados->data, sizeof req);
        Gravado item{};
        item.tipo = Gravado::MAPA;
        item.detalhe = req.firstKeyCode;
        item.tempo = dados->server_time;
        // Keysyms per keycode, not in total: a request for 3 keycodes with 2 keysyms each carries
        // 6, and the first 2 are kept.
        const std::size_t n = req.keySymsPerKeyCode;
        // Guards the copy against a block shorter than announced: the header is 8 bytes, so 2
        // keysyms need 16. If it falls short, the item is still recorded, with simbolos empty.
        if (sizeof req + n * 4 <= dados->data_len * 4u) {
            item.simbolos.resize(n);
            std::memcpy(item.simbolos.data(), dados->data + sizeof req, n * 4);
        }
        g->itens.push_back(item);
    }
    XRecordFreeData(dados);
}

bool GravadorX::processar(std::chrono::milliseconds limite) {
    pollfd p{ConnectionNumber(dados_), POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(limite.count()));
    // Called even when poll timed out, since Xlib may already have read data from the socket that
    // poll can no longer report.
    XRecordProcessReplies(dados_);
    return r > 0;
}

std::vector<Gravado> GravadorX::ate(const std::function<bool(const Gravado&)>& fim,
                                    std::chrono::milliseconds limite) {
    const auto prazo = std::chrono::steady_clock::now() + limite;
    for (;;) {
        for (std::size_t i = 0; i < itens.size(); ++i) {
            if (fim(itens[i])) {
                // A match at index 2 returns items 0 and 1 and removes three; later items stay for
                // the next call. On time-out nothing is removed.
                std::vector<Gravado> antes(itens.begin(), itens.begin() + i);
                itens.erase(itens.begin(), itens.begin() + i + 1);
                return antes;
            }
        }
        const auto agora = std::chrono::steady_clock::now();
        if (agora >= prazo) {
            ADD_FAILURE() << "gravação não viu o evento esperado a tempo (" << itens.size()
                          << " itens gravados)";
            return {};
        }
        // The server holds recorded data until it next flushes output to some client: a
        // round trip on the control connection makes it send what it has.
        XSync(controle_, False);
        // Short waits repeat the round trip above often; with 7 ms left, the wait is 7 ms rather
        // than 20.
        processar(std::min(std::chrono::milliseconds(20),
                           std::chrono::duration_cast<std::chrono::milliseconds>(prazo - agora)));
    }
}

}  // namespace kiv::testes
