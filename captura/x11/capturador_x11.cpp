#include <X11/Xlib.h>

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "captura/x11/display_x11.h"
#include "captura/x11/monitor_x11.h"
#include "captura/x11/recursos_x11.h"
#include "captura/x11/x11.h"

namespace kiv::captura {
namespace {

using Relogio = std::chrono::steady_clock;

// How often a waiting capture asks where the pointer is.
constexpr auto INTERVALO_PONTEIRO = std::chrono::milliseconds(30);

// The only layout the rest of the agent reads: 32-bit pixels, blue byte first.
bool formato_bgrx(const XImage* i) {
    return i->bits_per_pixel == 32 && i->byte_order == LSBFirst && i->red_mask == 0xFF0000 &&
           i->green_mask == 0x00FF00 && i->blue_mask == 0x0000FF &&
           i->bytes_per_line >= 4 * i->width;
}

class CapturadorX11 final : public CapturadorTela {
  public:
    static std::unique_ptr<CapturadorX11> criar(bool tentar_shm);
    ~CapturadorX11() override { liberar(); }

    ResultadoCaptura capturar(int timeout_ms, QuadroTela& saida) override;
    std::string_view descricao() const override {
        return usa_shm ? "X11 (XShm + XDamage)" : "X11 (XGetImage)";
    }

  private:
    // One of the two images the screen is read into in turn.
    struct Tampao {
        ImagemX imagem;
        XShmSegmentInfo segmento{0, -1, nullptr, False};
        bool anexado = false;
    };

    CapturadorX11() = default;
    bool preparar_shm();
    bool preparar_segmento(Tampao& t);
    void desfazer_shm();
    ImagemX ler_com_xgetimage();
    void desenhar_cursor(XImage& imagem);
    void liberar();

    DisplayX display;
    Window raiz = None;
    AreaMonitor area;
    // The frame delivered last lives in tampoes[atual] and the next one is read into the
    // other, so a delivered frame survives the next capture: whoever compares frames can
    // keep a pointer to the previous one instead of copying 8 MB per frame.
    Tampao tampoes[2];
    int atual = 0;
    bool usa_shm = false;
    Damage dano = None;
    int base_eventos_dano = 0;
    int base_eventos_xfixes = 0;
    bool tem_xfixes = false;
    bool forcar_captura = true;
    int ponteiro_x = -1;
    int ponteiro_y = -1;
};

std::unique_ptr<CapturadorX11> CapturadorX11::criar(bool tentar_shm) {
    std::unique_ptr<CapturadorX11> c(new CapturadorX11);
    c->display.reset(abrir_display());
    if (!c->display)
        return nullptr;
    Display* d = c->display.get();
    c->area = retangulo_monitor(d);
    c->raiz = DefaultRootWindow(d);
    c->forcar_captura = true;
    if (c->area.largura <= 0 || c->area.altura <= 0)
        return nullptr;

    int base_erros = 0;
    int maior = 0;
    int menor = 0;
    if (XDamageQueryExtension(d, &c->base_eventos_dano, &base_erros) &&
        XDamageQueryVersion(d, &maior, &menor)) {
        c->dano = XDamageCreate(d, c->raiz, XDamageReportNonEmpty);
    }
    if (XFixesQueryExtension(d, &c->base_eventos_xfixes, &base_erros)) {
        c->tem_xfixes = true;
        XFixesSelectCursorInput(d, c->raiz, XFixesDisplayCursorNotifyMask);
    }
    if (tentar_shm && XShmQueryExtension(d))
        c->preparar_shm();

    XSync(d, False);
    const bool erros = tomar_erros_x(d) != 0;
    if (c->usa_shm && !erros) {
        // A shared image in another layout is refused outright: the caller decides
        // whether to try again without shared memory.
        if (!formato_bgrx(c->tampoes[0].imagem.get()))
            return nullptr;
        return c;
    }
    if (c->usa_shm)
        c->desfazer_shm();

    // Read once here only to check the layout; the first capture reads into the other.
    c->tampoes[0].imagem = c->ler_com_xgetimage();
    if (!c->tampoes[0].imagem || !formato_bgrx(c->tampoes[0].imagem.get()))
        return nullptr;
    return c;
}

bool CapturadorX11::preparar_shm() {
    usa_shm = preparar_segmento(tampoes[0]) && preparar_segmento(tampoes[1]);
    if (!usa_shm)
        desfazer_shm();
    return usa_shm;
}

bool CapturadorX11::preparar_segmento(Tampao& t) {
    Display* d = display.get();
    const int tela = DefaultScreen(d);
    t.imagem.reset(XShmCreateImage(d, DefaultVisual(d, tela), DefaultDepth(d, tela), ZPixmap,
                                   nullptr, &t.segmento, area.largura, area.altura));
    if (!t.imagem)
        return false;
    const std::size_t tamanho = static_cast<std::size_t>(t.imagem->bytes_per_line) *
                                static_cast<std::size_t>(t.imagem->height);
    t.segmento.shmid = shmget(IPC_PRIVATE, tamanho, IPC_CREAT | 0600);
    if (t.segmento.shmid < 0) {
        t.imagem.reset();
        return false;
    }
    void* endereco = shmat(t.segmento.shmid, nullptr, 0);
    if (endereco == reinterpret_cast<void*>(-1)) {
        shmctl(t.segmento.shmid, IPC_RMID, nullptr);
        t.segmento.shmid = -1;
        t.imagem.reset();
        return false;
    }
    t.segmento.shmaddr = static_cast<char*>(endereco);
    t.imagem->data = t.segmento.shmaddr;
    t.segmento.readOnly = False;
    t.anexado = XShmAttach(d, &t.segmento) != 0;
    // Marked now, the segment goes away by itself once both sides have detached, even if
    // the process dies.
    shmctl(t.segmento.shmid, IPC_RMID, nullptr);
    return t.anexado;
}

void CapturadorX11::desfazer_shm() {
    for (Tampao& t : tampoes) {
        if (t.anexado)
            XShmDetach(display.get(), &t.segmento);
        t.anexado = false;
        if (t.segmento.shmaddr)
            shmdt(t.segmento.shmaddr);
        t.segmento.shmaddr = nullptr;
        // The data belonged to the segment: XDestroyImage must not free it.
        if (t.imagem)
            t.imagem->data = nullptr;
        t.segmento.shmid = -1;
        t.imagem.reset();
    }
    usa_shm = false;
}

ImagemX CapturadorX11::ler_com_xgetimage() {
    return ImagemX(XGetImage(display.get(), raiz, area.x, area.y,
                             static_cast<unsigned>(area.largura),
                             static_cast<unsigned>(area.altura), AllPlanes, ZPixmap));
}

void CapturadorX11::liberar() {
    if (!display)
        return;
    if (dano != None)
        XDamageDestroy(display.get(), dano);
    dano = None;
    if (usa_shm)
        desfazer_shm();
    for (Tampao& t : tampoes)
        t.imagem.reset();
    XSync(display.get(), False);
    display.reset();
}

ResultadoCaptura CapturadorX11::capturar(int timeout_ms, QuadroTela& saida) {
    Display* d = display.get();
    const auto prazo = Relogio::now() + std::chrono::milliseconds(timeout_ms);
    bool pendente = forcar_captura || dano == None;
    // No event reports the pointer merely moving, so its position is asked for: once at
    // the start of each call and then once per interval while waiting, not on every
    // wake-up, which keeps an idle session to a few dozen round trips a second.
    auto ultima_consulta = Relogio::now() - INTERVALO_PONTEIRO;

    for (bool capturar_agora = false; !capturar_agora;) {
        while (!capturar_agora && XPending(d) == 0) {
            auto agora = Relogio::now();
            if (agora - ultima_consulta >= INTERVALO_PONTEIRO) {
                ultima_consulta = agora;
                Window raiz_ret, filho;
                int rx, ry, jx, jy;
                unsigned mascara;
                if (XQueryPointer(d, raiz, &raiz_ret, &filho, &rx, &ry, &jx, &jy, &mascara) &&
                    (rx != ponteiro_x || ry != ponteiro_y)) {
                    ponteiro_x = rx;
                    ponteiro_y = ry;
                    capturar_agora = true;
                    break;
                }
                agora = Relogio::now();
            }
            if (pendente) {
                capturar_agora = true;
                break;
            }
            if (agora >= prazo)
                return CAPTURA_SEM_MUDANCA;
            // The pointer reply may have brought events along: look at them before
            // sleeping on the socket.
            if (XQLength(d) > 0)
                continue;
            const auto ate = std::min(prazo, ultima_consulta + INTERVALO_PONTEIRO);
            const auto espera = std::chrono::ceil<std::chrono::milliseconds>(ate - agora).count();
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, espera < 1 ? 1 : static_cast<int>(espera));
        }
        if (capturar_agora)
            break;
        XEvent evento;
        XNextEvent(d, &evento);
        if (evento.type == base_eventos_dano + XDamageNotify ||
            (tem_xfixes && evento.type == base_eventos_xfixes + XFixesCursorNotify)) {
            pendente = true;
        }
    }

    forcar_captura = false;
    if (dano != None)
        XDamageSubtract(d, dano, None, None);

    // Only the image not delivered last is written, even by a read that fails.
    Tampao& proximo = tampoes[1 - atual];
    if (usa_shm) {
        if (!XShmGetImage(d, raiz, proximo.imagem.get(), area.x, area.y, AllPlanes)) {
            return CAPTURA_FALHA;
        }
    } else {
        ImagemX nova = ler_com_xgetimage();
        if (!nova)
            return CAPTURA_FALHA;
        proximo.imagem = std::move(nova);
    }
    atual = 1 - atual;
    XImage& imagem = *proximo.imagem;
    if (tem_xfixes)
        desenhar_cursor(imagem);

    saida.dados = reinterpret_cast<const std::uint8_t*>(imagem.data);
    saida.largura = area.largura;
    saida.altura = area.altura;
    saida.passo = imagem.bytes_per_line;
    return CAPTURA_NOVO_QUADRO;
}

void CapturadorX11::desenhar_cursor(XImage& imagem) {
    ImagemCursorX cursor(XFixesGetCursorImage(display.get()));
    if (!cursor)
        return;
    const long esquerda = static_cast<long>(cursor->x) - cursor->xhot - area.x;
    const long topo = static_cast<long>(cursor->y) - cursor->yhot - area.y;
    auto* base = reinterpret_cast<std::uint8_t*>(imagem.data);
    for (long linha = 0; linha < cursor->height; ++linha) {
        const long fy = topo + linha;
        if (fy < 0 || fy >= area.altura)
            continue;
        std::uint8_t* destino = base + fy * imagem.bytes_per_line;
        for (long coluna = 0; coluna < cursor->width; ++coluna) {
            const long fx = esquerda + coluna;
            if (fx < 0 || fx >= area.largura)
                continue;
            // Xlib hands each 32-bit ARGB pixel in an unsigned long.
            const auto argb =
                static_cast<std::uint32_t>(cursor->pixels[linha * cursor->width + coluna]);
            const std::uint32_t a = argb >> 24;
            if (a == 0)
                continue;
            std::uint8_t* px = destino + fx * 4;
            for (int canal = 0; canal < 3; ++canal) {  // blue, green, red
                const std::uint32_t c = (argb >> (8 * canal)) & 0xFF;
                px[canal] = static_cast<std::uint8_t>(c + px[canal] * (255 - a) / 255);
            }
        }
    }
}

}  // namespace

std::unique_ptr<CapturadorTela> criar_capturador_x11(bool tentar_shm) {
    return CapturadorX11::criar(tentar_shm);
}

}  // namespace kiv::captura
