// kiv-fonte-pipewire-teste: publishes a PipeWire "Video/Source" node whose frames are one
// solid colour, with rows of a chosen stride (the bytes past the width are 0xEE), so that
// a capturer's output can be checked byte for byte. It drives its own graph at 30 frames
// a second and writes "no <id>\n" to the descriptor given by --pronto-fd once the node
// exists. With --numerar 1 the first pixel holds instead the frame's number, counted from
// 1, low byte first (24 bits), so that a consumer can tell frames apart.
//
// Options: --formato BGRx|RGBA  --largura N  --altura N  --passo N (bytes, >= 4 * width)
//          --cor 0xRRGGBB  --nome NODE_NAME  --pronto-fd N  --numerar 0|1
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Holds the state that the PipeWire callbacks share through their data pointer. main fills it from
// the options, offers a single fixed format and runs the loop; ao_mudar_parametro then answers the
// agreed format with the buffer layout, and ao_mudar_estado announces the node and starts or stops
// the timer. Each tick triggers a graph cycle, in which ao_processar paints one buffer and hands
// it back. The timer must exist before the stream, because the state callback uses it.
struct Fonte {
    pw_main_loop* laco = nullptr;
    pw_stream* fluxo = nullptr;
    spa_source* temporizador = nullptr;
    spa_hook ouvinte{};
    std::uint32_t formato = SPA_VIDEO_FORMAT_BGRx;
    int largura = 64, altura = 48, passo = 0;
    std::uint32_t cor = 0x102030;
    std::string nome = "kiv-fonte-teste";
    int pronto = -1;
    bool numerar = false;
    std::uint32_t numero = 0;
};

void ao_processar(void* dados) {
    auto* f = static_cast<Fonte*>(dados);
    // Null means that no buffer is free; this frame is skipped and the next tick tries again.
    pw_buffer* b = pw_stream_dequeue_buffer(f->fluxo);
    if (!b)
        return;
    spa_data& d = b->buffer->datas[0];
    auto* p = static_cast<std::uint8_t*>(d.data);
    const std::uint32_t tamanho = static_cast<std::uint32_t>(f->passo * f->altura);
    // An unmapped or too small buffer is not painted, but it is still queued below, or the stream
    // would run out of buffers.
    if (p && d.maxsize >= tamanho) {
        // The conversion to eight bits keeps the low byte of each shift: 0x102030 gives r 0x10, g
        // 0x20 and a 0x30. Here a is the blue part, not alpha.
        const std::uint8_t r = f->cor >> 16, g = f->cor >> 8, a = f->cor;
        for (int y = 0; y < f->altura; ++y) {
            std::uint8_t* linha = p + y * f->passo;
            // The whole row is filled first and the pixels painted over it. With width 64 and
            // stride 264, bytes 256 to 263 keep 0xEE.
            std::memset(linha, 0xEE, f->passo);
            for (int x = 0; x < f->largura; ++x) {
                std::uint8_t* px = linha + 4 * x;
                if (f->formato == SPA_VIDEO_FORMAT_RGBA) {
                    px[0] = r, px[1] = g, px[2] = a, px[3] = 0x80;
                } else {
                    px[0] = a, px[1] = g, px[2] = r, px[3] = 0x00;
                }
            }
        }
        if (f->numerar) {
            ++f->numero;
            // Must come after painting, which would otherwise erase it. Frame 258 gives 2, 1, 0 in
            // either format, and the fourth byte keeps its painted value.
            p[0] = f->numero, p[1] = f->numero >> 8, p[2] = f->numero >> 16;
        }
        d.chunk->offset = 0;
        d.chunk->size = tamanho;
        d.chunk->stride = f->passo;
    }
    pw_stream_queue_buffer(f->fluxo, b);
}

void ao_mudar_estado(void* dados, pw_stream_state, pw_stream_state novo, const char*) {
    auto* f = static_cast<Fonte*>(dados);
    if (novo == PW_STREAM_STATE_PAUSED && f->pronto >= 0) {
        const std::string linha = "no " + std::to_string(pw_stream_get_node_id(f->fluxo)) + "\n";
        if (write(f->pronto, linha.data(), linha.size()) < 0)
            std::exit(1);
        close(f->pronto);
        // Cleared so that a later return to the paused state neither writes the line again nor
        // uses a closed descriptor.
        f->pronto = -1;
    }
    // 33 ms is about 30 frames a second. The first tick comes after 1 ns, since a start time of
    // zero would disarm the timer instead of firing at once.
    timespec intervalo{0, 33 * 1000 * 1000}, inicio{0, 1};
    // Outside the streaming state the null times stop the timer, so no cycle is triggered without
    // a consumer.
    pw_loop_update_timer(pw_main_loop_get_loop(f->laco), f->temporizador,
                         novo == PW_STREAM_STATE_STREAMING ? &inicio : nullptr,
                         novo == PW_STREAM_STATE_STREAMING ? &intervalo : nullptr, false);
}

void ao_mudar_parametro(void* dados, uint32_t id, const spa_pod* parametro) {
    auto* f = static_cast<Fonte*>(dados);
    // A null parameter means that the format was cleared, so there is no layout to answer with.
    if (!parametro || id != SPA_PARAM_Format)
        return;
    std::uint8_t memoria[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(memoria, sizeof(memoria));
    // One block, because both formats are packed, with exactly the stride and size that
    // ao_processar writes: 256 x 48 = 12288 bytes by default. p points into memoria, which must
    // last until the update call.
    const spa_pod* p = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(f->passo * f->altura), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(f->passo), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(f->fluxo, &p, 1);
}

void ao_temporizar(void* dados, uint64_t) {
    // The stream drives the graph, so this call starts the cycle that leads to ao_processar.
    pw_stream_trigger_process(static_cast<Fonte*>(dados)->fluxo);
}

}  // namespace

int main(int argc, char** argv) {
    Fonte f;
    // Options come in pairs: an unknown name is skipped with its value, and a last name without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--formato")
            f.formato = v == "RGBA" ? SPA_VIDEO_FORMAT_RGBA : SPA_VIDEO_FORMAT_BGRx;
        else if (a == "--largura")
            f.largura = std::atoi(v.c_str());
        else if (a == "--altura")
            f.altura = std::atoi(v.c_str());
        else if (a == "--passo")
            f.passo = std::atoi(v.c_str());
        else if (a == "--cor")
            f.cor = std::strtoul(v.c_str(), nullptr, 16);
        else if (a == "--nome")
            f.nome = v;
        else if (a == "--pronto-fd")
            f.pronto = std::atoi(v.c_str());
        else if (a == "--numerar")
            f.numerar = v == "1";
    }
    // Done after the loop so that the order of --passo and --largura doesn't matter. It also
    // replaces the default 0: width 64 gives 256 bytes.
    if (f.passo < 4 * f.largura)
        f.passo = 4 * f.largura;

    pw_init(&argc, &argv);
    f.laco = pw_main_loop_new(nullptr);
    f.temporizador = pw_loop_add_timer(pw_main_loop_get_loop(f.laco), ao_temporizar, &f);
    // The stream keeps a pointer to this table, so it must outlive the stream.
    pw_stream_events eventos{};
    eventos.version = PW_VERSION_STREAM_EVENTS;
    eventos.state_changed = ao_mudar_estado;
    eventos.param_changed = ao_mudar_parametro;
    eventos.process = ao_processar;
    f.fluxo = pw_stream_new_simple(pw_main_loop_get_loop(f.laco), f.nome.c_str(),
                                   pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source",
                                                     PW_KEY_NODE_NAME, f.nome.c_str(), nullptr),
                                   &eventos, &f);

    std::uint8_t memoria[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(memoria, sizeof(memoria));
    spa_rectangle tamanho =
        SPA_RECTANGLE(static_cast<uint32_t>(f.largura), static_cast<uint32_t>(f.altura));
    spa_fraction quadros = SPA_FRACTION(30, 1);
    // Each property has one fixed value, not a range, so a consumer either accepts exactly this
    // size and format or gets no stream.
    const spa_pod* p = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(f.formato),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&tamanho), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&quadros)));
    // DRIVER lets the timer set the pace of the graph; MAP_BUFFERS provides the mapped memory that
    // ao_processar writes through d.data.
    if (pw_stream_connect(
            f.fluxo, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), &p,
            1) < 0)
        return 1;
    pw_main_loop_run(f.laco);
    // The stream is built on the loop, so it has to go first.
    pw_stream_destroy(f.fluxo);
    pw_main_loop_destroy(f.laco);
    return 0;
}
