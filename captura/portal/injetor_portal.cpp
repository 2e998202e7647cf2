/*
 * Turns pointer, key and text events into Notify calls on the portal's RemoteDesktop interface,
 * using the session that a capturer registered last. Every call goes through notificar, which
 * drops it once the session is closed. Buttons and mapped keys are remembered while they are down,
 * so soltar_tudo can release them on request or at destruction. The injector shares ownership of
 * the session, which therefore lives at least as long as the injector does.
 */
#include <algorithm>
#include <cstdlib>
#include <set>

#include "captura/portal/portal.h"
#include "captura/portal/sessao_atual.h"
#include "captura/portal/sessao_portal.h"
#include "captura/teclado.h"

namespace kiv::captura {
namespace {

constexpr std::int32_t BOTAO_BASE_EVDEV = 271;  // + 1 left (BTN_LEFT 272), 2 right, 3 middle

// The result is a floating reference: the "@a{sv}" slot of the enclosing g_variant_new takes it
// over, so callers must not unref it.
GVariant* opcoes_vazias() {
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

class InjetorPortal final : public InjetorEntrada {
  public:
    explicit InjetorPortal(std::shared_ptr<SessaoPortal> s) : sessao(std::move(s)) {}
    // The sessao member is destroyed only after this body has run, so the releases still have a
    // session to be sent on.
    ~InjetorPortal() override { soltar_tudo(); }

    void ponteiro(const EventoPonteiro& evento) override;
    void tecla(std::uint16_t codigo, bool pressionada) override;
    void texto(std::string_view utf8) override;
    void soltar_tudo() override;

  private:
    void notificar(const char* metodo, GVariant* parametros);
    void botao(std::int32_t codigo, bool pressionado);
    void codigo_tecla(std::uint16_t codigo, bool pressionada);

    std::shared_ptr<SessaoPortal> sessao;
    // Codes held down, stored as evdev values after translation, so that soltar_tudo can hand them
    // straight to codigo_tecla and botao.
    std::set<std::uint16_t> teclas;
    std::set<std::int32_t> botoes;
};

void InjetorPortal::notificar(const char* metodo, GVariant* parametros) {
    if (sessao->fechada || !sessao->conexao) {
        // The parameters arrive floating and normally g_dbus_connection_call consumes them. On
        // this path nobody does, so sinking and then dropping the reference frees them.
        g_variant_unref(g_variant_ref_sink(parametros));
        return;
    }
    // Fire and forget: with no callback GIO marks the message as expecting no reply.
    g_dbus_connection_call(sessao->conexao.get(), PORTAL_DESTINO, PORTAL_OBJETO,
                           PORTAL_REMOTE_DESKTOP, metodo, parametros, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void InjetorPortal::botao(std::int32_t codigo, bool pressionado) {
    notificar("NotifyPointerButton", g_variant_new("(o@a{sv}iu)", sessao->sessao.c_str(),
                                                   opcoes_vazias(), codigo, pressionado ? 1u : 0u));
}

void InjetorPortal::codigo_tecla(std::uint16_t codigo, bool pressionada) {
    notificar("NotifyKeyboardKeycode",
              g_variant_new("(o@a{sv}iu)", sessao->sessao.c_str(), opcoes_vazias(),
                            static_cast<gint32>(codigo), pressionada ? 1u : 0u));
}

void InjetorPortal::ponteiro(const EventoPonteiro& e) {
    std::int32_t w = sessao->largura_fluxo, h = sessao->altura_fluxo;
    if (w < 1 || h < 1) {
        // The portal may give no stream size, which leaves zeros. The size of the front frame then
        // stands in, and it is read under mutex_quadro because that mutex guards the frame fields.
        std::lock_guard<std::mutex> trava(sessao->mutex_quadro);
        if (w < 1)
            w = sessao->dim_frontal.largura;
        if (h < 1)
            h = sessao->dim_frontal.altura;
    }
    // Before any frame there is no size; the origin is the only sane position then.
    w = std::max(w, 1);
    h = std::max(h, 1);
    // Maps 0..65535 onto 0..w-1 so that both ends hit real pixels: with w = 1920, 65535 gives
    // 1919.0 and 0 gives 0.0. With w forced to 1 the result is 0 for any input.
    const double x = e.x * (static_cast<double>(w) - 1.0) / 65535.0;
    const double y = e.y * (static_cast<double>(h) - 1.0) / 65535.0;
    // The motion goes out first for every event type, so a press or wheel step that follows takes
    // effect at the event's own position.
    notificar("NotifyPointerMotionAbsolute",
              g_variant_new("(o@a{sv}udd)", sessao->sessao.c_str(), opcoes_vazias(),
                            sessao->no_fluxo, x, y));

    // One wheel notch is 120 units. A delta of 360 gives 3 steps, while anything below 240 gives
    // 1, so small deltas are not rounded down to nothing. Widening to 64 bits first keeps the
    // absolute value of the lowest 32-bit number representable.
    const std::int64_t modulo = std::llabs(static_cast<std::int64_t>(e.delta));
    const std::int32_t passos = static_cast<std::int32_t>(modulo >= 240 ? modulo / 120 : 1);
    switch (e.tipo) {
        case PONTEIRO_PRESSIONAR:
        case PONTEIRO_SOLTAR: {
            // Only 1 to 3 map to a button code; for other numbers the motion above has been sent
            // but no button is notified or remembered.
            if (e.botao < 1 || e.botao > 3)
                return;
            const std::int32_t codigo = BOTAO_BASE_EVDEV + e.botao;
            const bool pressionado = e.tipo == PONTEIRO_PRESSIONAR;
            botao(codigo, pressionado);
            if (pressionado)
                botoes.insert(codigo);
            else
                botoes.erase(codigo);
            break;
        }
        case PONTEIRO_RODA_VERTICAL:
            // The portal's vertical axis grows downwards.
            notificar("NotifyPointerAxisDiscrete",
                      g_variant_new("(o@a{sv}ui)", sessao->sessao.c_str(), opcoes_vazias(), 0u,
                                    e.delta > 0 ? -passos : passos));
            break;
        // Unlike the vertical axis, the sign is kept here: a delta of 240 sends +2 on axis 1,
        // where the vertical case sends -2 on axis 0.
        case PONTEIRO_RODA_HORIZONTAL:
            notificar("NotifyPointerAxisDiscrete",
                      g_variant_new("(o@a{sv}ui)", sessao->sessao.c_str(), opcoes_vazias(), 1u,
                                    e.delta > 0 ? passos : -passos));
            break;
        default:
            break;
    }
}

void InjetorPortal::tecla(std::uint16_t codigo, bool pressionada) {
    const std::uint16_t evdev = evdev_da_tecla_hid(codigo);
    // Zero means the HID code has no evdev counterpart; the event is dropped without touching the
    // held set.
    if (evdev == 0)
        return;
    codigo_tecla(evdev, pressionada);
    if (pressionada)
        teclas.insert(evdev);
    else
        teclas.erase(evdev);
}

void InjetorPortal::texto(std::string_view utf8) {
    // Each keysym is pressed (1) and released (0) at once, so typed text leaves nothing held and
    // is not recorded in teclas.
    for (std::uint32_t keysym : keysyms_do_texto(utf8)) {
        for (guint32 estado : {1u, 0u})
            notificar("NotifyKeyboardKeysym",
                      g_variant_new("(o@a{sv}iu)", sessao->sessao.c_str(), opcoes_vazias(),
                                    static_cast<gint32>(keysym), estado));
    }
}

void InjetorPortal::soltar_tudo() {
    // The loops call the sending helpers rather than tecla or ponteiro, which would erase from the
    // sets while they are being iterated. Clearing afterwards makes a second call send nothing.
    for (std::uint16_t t : teclas)
        codigo_tecla(t, false);
    for (std::int32_t b : botoes)
        botao(b, false);
    teclas.clear();
    botoes.clear();
}

}  // namespace

std::unique_ptr<InjetorEntrada> criar_injetor_portal() {
    std::shared_ptr<SessaoPortal> sessao = sessao_portal_atual();
    if (!sessao)
        return nullptr;
    return std::make_unique<InjetorPortal>(std::move(sessao));
}

}  // namespace kiv::captura
