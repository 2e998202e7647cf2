/*
 * Reads the monitor layout from RandR and picks one rectangle of the root window from it. The
 * query copies plain numbers out of the server's replies, so the choice needs no display and
 * depends only on its arguments. No state is kept between calls, so each call asks the server
 * again.
 */
#include "captura/x11/monitor_x11.h"

#include "captura/x11/recursos_x11.h"

namespace kiv::captura {

// Writes the X geometry form, such as 1920x1080+1920+0.
std::ostream& operator<<(std::ostream& o, const AreaMonitor& a) {
    return o << a.largura << "x" << a.altura << "+" << a.x << "+" << a.y;
}

AreaMonitor escolher_monitor(const std::optional<RespostaRandr>& randr, std::int32_t largura_tela,
                             std::int32_t altura_tela) {
    auto area = [](const GeometriaCrtc& c) {
        return AreaMonitor{c.x, c.y, static_cast<std::int32_t>(c.largura),
                           static_cast<std::int32_t>(c.altura)};
    };
    // A disabled CRTC reports zero width and height, often at (0, 0), so without this test it
    // could win the search for the origin.
    auto aceso = [](const GeometriaCrtc& c) { return c.largura != 0 && c.altura != 0; };
    if (randr) {
        if (randr->primario && aceso(*randr->primario))
            return area(*randr->primario);
        for (const auto& c : randr->crtcs) {
            if (aceso(c) && c.x == 0 && c.y == 0)
                return area(c);
        }
        for (const auto& c : randr->crtcs) {
            if (aceso(c))
                return area(c);
        }
    }
    return AreaMonitor{0, 0, largura_tela, altura_tela};
}

namespace {

std::optional<RespostaRandr> perguntar_randr(Display* display, Window raiz) {
    int base_eventos = 0;
    int base_erros = 0;
    if (!XRRQueryExtension(display, &base_eventos, &base_erros))
        return std::nullopt;
    // The Current variant returns the configuration the server already holds, without probing the
    // outputs again.
    RecursosRandr recursos(XRRGetScreenResourcesCurrent(display, raiz));
    if (!recursos)
        return std::nullopt;

    auto geometria = [&](RRCrtc id) -> std::optional<GeometriaCrtc> {
        CrtcRandr info(XRRGetCrtcInfo(display, recursos.get(), id));
        if (!info)
            return std::nullopt;
        return GeometriaCrtc{info->x, info->y, info->width, info->height};
    };

    RespostaRandr resposta;
    if (RROutput primaria = XRRGetOutputPrimary(display, raiz); primaria != None) {
        SaidaRandr saida(XRRGetOutputInfo(display, recursos.get(), primaria));
        // A primary output that is switched off has no CRTC; primario then stays empty and the
        // choice falls to the list.
        if (saida && saida->crtc != None)
            resposta.primario = geometria(saida->crtc);
    }
    for (int i = 0; i < recursos->ncrtc; ++i) {
        // A CRTC whose query fails is skipped, so positions in resposta.crtcs may differ from
        // those in recursos->crtcs.
        if (auto g = geometria(recursos->crtcs[i]))
            resposta.crtcs.push_back(*g);
    }
    return resposta;
}

}  // namespace

AreaMonitor retangulo_monitor(Display* display) {
    const int tela = DefaultScreen(display);
    return escolher_monitor(perguntar_randr(display, RootWindow(display, tela)),
                            DisplayWidth(display, tela), DisplayHeight(display, tela));
}

}  // namespace kiv::captura
