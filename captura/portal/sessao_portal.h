// One combined RemoteDesktop + ScreenCast session of xdg-desktop-portal, negotiated over
// the session bus with GIO, and the PipeWire stream on which its screen arrives. Shared
// by the portal capturer and the portal injector; it ends (with "Close" to the portal)
// when the last of them lets go.
#pragma once

#include <gio/gio.h>
#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kiv::captura {

struct LiberaVariante {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variante = std::unique_ptr<GVariant, LiberaVariante>;

struct LiberaObjeto {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ConexaoDBus = std::unique_ptr<GDBusConnection, LiberaObjeto>;
using ListaDescritores = std::unique_ptr<GUnixFDList, LiberaObjeto>;

struct LiberaContexto {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using ContextoPrincipal = std::unique_ptr<GMainContext, LiberaContexto>;

struct LiberaErro {
    void operator()(GError* e) const { g_error_free(e); }
};
using Erro = std::unique_ptr<GError, LiberaErro>;

struct Dimensoes {
    std::int32_t largura = 0;
    std::int32_t altura = 0;
};

inline constexpr const char* PORTAL_DESTINO = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_OBJETO = "/org/freedesktop/portal/desktop";
inline constexpr const char* PORTAL_REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* PORTAL_SCREEN_CAST = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* PORTAL_SESSAO = "org.freedesktop.portal.Session";
inline constexpr const char* PORTAL_REQUEST = "org.freedesktop.portal.Request";

// "kiv" + random 0..999999 + "_" + a process-wide counter (1 for the first token): only
// letters, digits and underscores, as an object-path element must be, and never the same
// twice in one process.
std::string novo_token();

class SessaoPortal {
  public:
    SessaoPortal() = default;
    // Teardown: the PipeWire objects under the loop lock, then "Close" to the portal.
    ~SessaoPortal();
    SessaoPortal(const SessaoPortal&) = delete;
    SessaoPortal& operator=(const SessaoPortal&) = delete;

    // The whole negotiation, on the thread whose default main context is `contexto`
    // (the caller pushes it). True when the PipeWire stream was connected. Blocks up to
    // `espera_resposta` per request while the desktop asks the local user.
    bool negociar();

    // One request-style portal call on "/org/freedesktop/portal/desktop": the Response
    // is subscribed to before the call, so a fast portal cannot be missed. Answers the
    // Response's results when its code is 0, nothing otherwise.
    std::optional<Variante> pedir(const char* interface, const char* metodo,
                                  const std::function<void(GVariantBuilder*)>& opcoes,
                                  bool sessao_primeiro, bool janela_pai);

    // How long a request waits for its Response (the desktop's dialog may be open).
    std::chrono::milliseconds espera_resposta{std::chrono::seconds(120)};

    ConexaoDBus conexao;
    ContextoPrincipal contexto;
    std::string sessao;
    unsigned inscricao_fechada = 0;
    std::atomic<bool> fechada{false};
    std::uint32_t no_fluxo = 0;
    std::int32_t largura_fluxo = 0;
    std::int32_t altura_fluxo = 0;

    // Written by the PipeWire thread (format negotiation).
    std::int32_t largura_video = 0;
    std::int32_t altura_video = 0;
    pw_thread_loop* laco = nullptr;
    pw_context* contexto_pw = nullptr;
    pw_core* nucleo = nullptr;
    pw_stream* fluxo = nullptr;
    spa_hook ouvinte{};
    pw_stream_events eventos{};
    std::uint32_t formato = 0;
    // Watches the removal of the portal's node: when the source goes away the stream only
    // pauses, and nothing else would tell the capturer.
    pw_registry* registro = nullptr;
    spa_hook ouvinte_registro{};
    pw_registry_events eventos_registro{};

    // mutex_quadro guards everything below.
    std::mutex mutex_quadro;
    std::condition_variable cond_quadro;
    // The stream thread writes into quadro_traseiro; capturar hands out quadro_frontal and
    // keeps the frame it handed out before in quadro_anterior, untouched by the stream
    // until the capture after next.
    std::vector<std::uint8_t> quadro_traseiro;
    std::vector<std::uint8_t> quadro_frontal;
    std::vector<std::uint8_t> quadro_anterior;
    Dimensoes dim_traseiro;
    Dimensoes dim_frontal;
    bool quadro_novo = false;
    bool fluxo_terminou = false;
};

// Last step of the negotiation: connects a capture stream to `sessao.no_fluxo` over the
// PipeWire connection `fd` (taken over in every case). True when pw_stream_connect
// accepted; frames then arrive on the thread loop "kiv-captura".
bool iniciar_fluxo(SessaoPortal& sessao, int fd);

// Copies the newest buffer's first data block into `destino` as packed rows of 4-byte
// blue-green-red-x pixels (red and blue swapped back for RGBx/RGBA, fourth byte 255 then).
// The size is the negotiated one, cut down to what the buffer really holds. A stride of 0
// is not given: it is taken from the chunk size and the negotiated size. False (and nothing
// written) for a block without mapped data, a negative stride (or 0 with no negotiated
// width) or an empty chunk.
bool copiar_buffer_spa(const spa_buffer& buffer, std::uint32_t formato, std::int32_t largura_video,
                       std::int32_t altura_video, std::vector<std::uint8_t>& destino,
                       Dimensoes& dimensoes);

}  // namespace kiv::captura
