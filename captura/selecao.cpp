/*
 * Reads the session's environment to choose between the portal and X11, builds a capturer or an
 * injector from that family and logs the outcome. Both factories ask usar_portal separately, so
 * the environment must stay the same between the two calls or they could pick different back-ends.
 */
#include "captura/selecao.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "captura/anotacoes.h"
#include "captura/portal/portal.h"
#include "captura/x11/x11.h"

namespace kiv::captura {

bool usar_portal() {
    const char* forcado = std::getenv("KIV_CAPTURA");
    if (forcado && std::strcmp(forcado, "x11") == 0)
        return false;
    // With "tty" here and WAYLAND_DISPLAY set, the answer is still false: the second variable is
    // not consulted.
    if (const char* tipo = std::getenv("XDG_SESSION_TYPE"))
        return std::strcmp(tipo, "wayland") == 0;
    return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

std::unique_ptr<CapturadorTela> criar_capturador_x11_com_recuo(
    bool modo_compativel, const FabricaCapturadorX11& fabrica) {
    if (modo_compativel)
        return fabrica(false);
    // Any null leads to the second attempt, whatever the cause, so a display that cannot be opened
    // is tried twice.
    if (auto c = fabrica(true))
        return c;
    return fabrica(false);
}

std::unique_ptr<CapturadorTela> criar_capturador(bool modo_compativel) {
    std::unique_ptr<CapturadorTela> c;
    const bool portal = usar_portal();
    if (portal) {
        // No fall-back to X11 here: under Wayland an X server, if any, shows only the
        // X clients, not the desktop.
        c = criar_capturador_portal();
    } else {
        c = criar_capturador_x11_com_recuo(modo_compativel, criar_capturador_x11);
    }
    // The X11 description tells XShm from XGetImage, so the log also shows which way of reading
    // was settled on.
    if (c)
        anotar(NivelAnotacao::informacao, "captura por " + std::string(c->descricao()));
    else
        anotar(NivelAnotacao::informacao, std::string("nenhuma captura disponível (") +
                                              (portal ? "Wayland, portal" : "X11") + ")");
    return c;
}

std::unique_ptr<InjetorEntrada> criar_injetor() {
    const bool portal = usar_portal();
    std::unique_ptr<InjetorEntrada> i = portal ? criar_injetor_portal() : criar_injetor_x11();
    anotar(NivelAnotacao::informacao, std::string("entrada ") +
                                          (portal ? "pelo portal RemoteDesktop" : "por XTest") +
                                          (i ? "" : " indisponível"));
    return i;
}

}  // namespace kiv::captura
