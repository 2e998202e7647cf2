/*
 * Connects a PipeWire stream to the portal's screen node and copies its newest buffer into the
 * session's back buffer. iniciar_fluxo starts the loop thread and registers the callbacks; the
 * format callback records pixel order and size, which the process callback then needs to interpret
 * each buffer. Frames and the end of the stream are both announced through the session's mutex and
 * condition variable, where the capturer waits.
 */
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "captura/portal/pipewire_api.h"
#include "captura/portal/sessao_portal.h"

namespace kiv::captura {
namespace {

// iniciar_fluxo announces version 2 of the event table, so the headers must define at least that
// layout.
static_assert(PW_VERSION_STREAM_EVENTS >= 2);

// Setting the flag under the mutex keeps a waiter from missing the notification between its check
// and its sleep.
void terminar(SessaoPortal* s) {
    {
        std::lock_guard<std::mutex> trava(s->mutex_quadro);
        s->fluxo_terminou = true;
    }
    s->cond_quadro.notify_all();
}

// Only these two states end the capture; others, such as paused, leave the capturer waiting for
// frames.
void ao_mudar_estado(void* dados, pw_stream_state, pw_stream_state novo, const char*) {
    if (novo == PW_STREAM_STATE_ERROR || novo == PW_STREAM_STATE_UNCONNECTED)
        terminar(static_cast<SessaoPortal*>(dados));
}

// The registry reports every removed object, so the id is compared with the node this stream was
// connected to.
void ao_remover_global(void* dados, uint32_t id) {
    auto* s = static_cast<SessaoPortal*>(dados);
    if (id == s->no_fluxo)
        terminar(s);
}

void ao_mudar_parametro(void* dados, uint32_t id, const spa_pod* parametro) {
    auto* s = static_cast<SessaoPortal*>(dados);
    // A null parameter means the format was cleared; the previous values then stay until another
    // format arrives.
    if (id != SPA_PARAM_Format || !parametro)
        return;
    if (!spa_pod_is_object_type(parametro, SPA_TYPE_OBJECT_Format))
        return;
    uint32_t tipo = 0, subtipo = 0;
    if (spa_format_parse(parametro, &tipo, &subtipo) < 0 || tipo != SPA_MEDIA_TYPE_video ||
        subtipo != SPA_MEDIA_SUBTYPE_raw)
        return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(parametro, &info) < 0)
        return;
    s->formato = info.format;
    s->largura_video = static_cast<std::int32_t>(info.size.width);
    s->altura_video = static_cast<std::int32_t>(info.size.height);

    uint8_t memoria[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(memoria, sizeof(memoria));
    // Memory-pointer and memory-file buffers only: no DMA-BUF, which would need a GPU
    // import to read.
    const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    carregar_pipewire().stream_update_params(s->fluxo, &buffers, 1);
}

void ao_processar(void* dados) {
    auto* s = static_cast<SessaoPortal*>(dados);
    const ApiPipeWire& pw = carregar_pipewire();
    // Only the newest buffer is worth copying; older ones go straight back.
    pw_buffer* ultimo = nullptr;
    while (pw_buffer* b = pw.stream_dequeue_buffer(s->fluxo)) {
        // Holds at most one buffer at a time: with three queued, the first two are returned and
        // the third is copied.
        if (ultimo)
            pw.stream_queue_buffer(s->fluxo, ultimo);
        ultimo = b;
    }
    if (!ultimo)
        return;
    bool novo = false;
    if (ultimo->buffer) {
        // The lock spans the whole copy because the capturer swaps this same vector. A frame not
        // yet collected is overwritten, so a slow reader skips frames instead of queueing them.
        std::lock_guard<std::mutex> trava(s->mutex_quadro);
        Dimensoes d;
        if (copiar_buffer_spa(*ultimo->buffer, s->formato, s->largura_video, s->altura_video,
                              s->quadro_traseiro, d)) {
            s->quadro_novo = true;
            s->dim_traseiro = d;
            novo = true;
        }
    }
    if (novo)
        s->cond_quadro.notify_all();
    // Returned only after the copy, since the producer may then overwrite it, and also when the
    // copy failed, or the pool would run out of buffers.
    pw.stream_queue_buffer(s->fluxo, ultimo);
}

// Some producers (GStreamer's pipewiresink among them) leave the chunk's stride at 0,
// meaning "not given". Rows then fill the chunk evenly if its size splits into whole rows
// of at least one pixel row each, else they are packed; 0 when nothing was negotiated yet.
std::int64_t passo_presumido(std::uint64_t tamanho, std::int32_t largura_video,
                             std::int32_t altura_video) {
    if (largura_video < 1)
        return 0;
    const std::int64_t linha_minima = 4 * std::int64_t{largura_video};
    // For 1366x768 the minimum is 5464 bytes: a chunk of 4,227,072 divides into rows of 5504,
    // padding included, while 4,200,000 does not divide evenly and falls back to 5464.
    if (altura_video >= 1 && tamanho % static_cast<std::uint64_t>(altura_video) == 0) {
        const std::uint64_t linha = tamanho / static_cast<std::uint64_t>(altura_video);
        if (linha >= static_cast<std::uint64_t>(linha_minima) &&
            linha <= static_cast<std::uint64_t>(INT32_MAX))
            return static_cast<std::int64_t>(linha);
    }
    return linha_minima;
}

}  // namespace

// Copies the first data block as tightly packed rows in blue, green, red order. Every check comes
// before the first write, so a false return leaves destino and dimensoes as they were.
bool copiar_buffer_spa(const spa_buffer& buffer, std::uint32_t formato, std::int32_t largura_video,
                       std::int32_t altura_video, std::vector<std::uint8_t>& destino,
                       Dimensoes& dimensoes) {
    if (buffer.n_datas < 1 || !buffer.datas)
        return false;
    const spa_data& bloco = buffer.datas[0];
    if (!bloco.data || !bloco.chunk)
        return false;
    const std::uint64_t deslocamento = bloco.chunk->offset;
    std::uint64_t tamanho = bloco.chunk->size == 0 ? bloco.maxsize : bloco.chunk->size;
    std::int64_t passo = bloco.chunk->stride;
    if (passo == 0)
        passo = passo_presumido(tamanho, largura_video, altura_video);
    // Negative strides (rows stored bottom-up) are refused too, and the divisions below need a
    // positive value.
    if (passo <= 0 || tamanho == 0)
        return false;
    // The chunk comes from another process: never read past the mapped block.
    if (deslocamento >= bloco.maxsize)
        return false;
    // The offset is below maxsize here, so the subtraction cannot wrap: with maxsize 4096, offset
    // 1024 and size 4096, 3072 bytes remain.
    tamanho = std::min<std::uint64_t>(tamanho, bloco.maxsize - deslocamento);

    const std::int64_t largura_max = passo / 4;
    const std::int64_t altura_max = static_cast<std::int64_t>(tamanho) / passo;
    // The negotiated size applies only where the chunk can hold it. With stride 7680 and 7,680,000
    // bytes, a 1920x1080 video yields 1920x1000; before any negotiation the chunk's own limits are
    // used.
    const std::int64_t w =
        (largura_video < 1 || largura_video > largura_max) ? largura_max : largura_video;
    const std::int64_t h =
        (altura_video < 1 || altura_video > altura_max) ? altura_max : altura_video;
    if (w < 1 || h < 1)
        return false;

    // Since 4 * w fits in the stride and h strides fit in the remaining bytes, the row loop stays
    // inside the block.
    destino.resize(static_cast<std::size_t>(4 * w * h));
    const auto* origem = static_cast<const std::uint8_t*>(bloco.data) + deslocamento;
    // Red and blue change places for the RGB orders, because QuadroTela promises blue first; the
    // other two negotiated formats already match.
    const bool trocar = formato == SPA_VIDEO_FORMAT_RGBx || formato == SPA_VIDEO_FORMAT_RGBA;
    for (std::int64_t r = 0; r < h; ++r) {
        const std::uint8_t* o = origem + r * passo;
        std::uint8_t* d = destino.data() + r * 4 * w;
        if (trocar) {
            for (std::int64_t x = 0; x < w; ++x, o += 4, d += 4) {
                d[0] = o[2];
                d[1] = o[1];
                d[2] = o[0];
                d[3] = 255;
            }
        } else {
            std::memcpy(d, o, static_cast<std::size_t>(4 * w));
        }
    }
    dimensoes = {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    return true;
}

// Takes ownership of fd on every path: it is closed here until context_connect_fd receives it,
// which closes it itself even on error. Objects created before a failure stay in the fields of s.
bool iniciar_fluxo(SessaoPortal& s, int fd) {
    const ApiPipeWire& pw = carregar_pipewire();
    if (!pw.carregada) {
        close(fd);
        return false;
    }
    s.laco = pw.thread_loop_new("kiv-captura", nullptr);
    if (!s.laco || pw.thread_loop_start(s.laco) < 0) {
        close(fd);
        return false;
    }
    // The loop thread is already running, so objects are created and listeners added under its
    // lock; the local struct releases it on every return, and no callback sees a half-built
    // session.
    pw.thread_loop_lock(s.laco);
    struct Destrava {
        const ApiPipeWire& pw;
        pw_thread_loop* laco;
        ~Destrava() { pw.thread_loop_unlock(laco); }
    } destrava{pw, s.laco};

    s.contexto_pw = pw.context_new(pw.thread_loop_get_loop(s.laco), nullptr, 0);
    if (!s.contexto_pw) {
        close(fd);
        return false;
    }
    s.nucleo = pw.context_connect_fd(s.contexto_pw, fd, nullptr, 0);
    if (!s.nucleo)
        return false;
    s.registro = pw_core_get_registry(s.nucleo, PW_VERSION_REGISTRY, 0);
    if (!s.registro)
        return false;
    // PipeWire keeps pointers to the event table and the listener hook, so both live in the
    // session and not on this stack.
    s.eventos_registro = pw_registry_events{};
    s.eventos_registro.version = PW_VERSION_REGISTRY_EVENTS;
    s.eventos_registro.global_remove = ao_remover_global;
    pw_registry_add_listener(s.registro, &s.ouvinte_registro, &s.eventos_registro, &s);

    pw_properties* propriedades = pw.properties_new("media.type", "Video", "media.category",
                                                    "Capture", "media.role", "Screen", nullptr);
    s.fluxo = pw.stream_new(s.nucleo, "KIV Dazovo", propriedades);
    if (!s.fluxo)
        return false;
    s.eventos = pw_stream_events{};
    s.eventos.version = 2;
    s.eventos.state_changed = ao_mudar_estado;
    s.eventos.param_changed = ao_mudar_parametro;
    s.eventos.process = ao_processar;
    pw.stream_add_listener(s.fluxo, &s.ouvinte, &s.eventos, &s);

    uint8_t memoria[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(memoria, sizeof(memoria));
    spa_rectangle tamanho_padrao = SPA_RECTANGLE(1920, 1080);
    spa_rectangle tamanho_min = SPA_RECTANGLE(1, 1);
    spa_rectangle tamanho_max = SPA_RECTANGLE(8192, 8192);
    // The first value of each range is the preferred one; a minimum rate of 0/1 also admits
    // sources with a variable rate.
    spa_fraction quadros_padrao = SPA_FRACTION(30, 1);
    spa_fraction quadros_min = SPA_FRACTION(0, 1);
    spa_fraction quadros_max = SPA_FRACTION(60, 1);
    // The 5 counts the default plus four alternatives, which is why BGRx appears twice.
    const spa_pod* parametro = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&tamanho_padrao, &tamanho_min, &tamanho_max),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&quadros_padrao, &quadros_min, &quadros_max)));
    if (!parametro)
        return false;
    // Success means only that the request was accepted; later failures arrive through
    // ao_mudar_estado. MAP_BUFFERS provides the mapped pointers that copiar_buffer_spa reads.
    return pw.stream_connect(s.fluxo, PW_DIRECTION_INPUT, s.no_fluxo,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                          PW_STREAM_FLAG_MAP_BUFFERS),
                             &parametro, 1) >= 0;
}

}  // namespace kiv::captura
