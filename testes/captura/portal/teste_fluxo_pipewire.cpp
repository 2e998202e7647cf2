// The PipeWire side of the portal capturer: the buffer conversion on SPA buffers built
// here, a machine without libpipewire-0.3, and real frames from a private PipeWire daemon
// handed out through the test portal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spa/buffer/buffer.h>
#include <spa/param/video/raw.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "captura/portal/pipewire_api.h"
#include "captura/portal/portal.h"
#include "captura/portal/sessao_atual.h"
#include "captura/portal/sessao_portal.h"
#include "testes/captura/portal/ambiente_portal.h"

namespace kiv::testes {
namespace {

using captura::copiar_buffer_spa;
using captura::Dimensoes;

// One SPA buffer with one data block over `memoria`.
struct BufferSpa {
    std::vector<std::uint8_t> memoria;
    spa_chunk chunk{};
    spa_data dado{};
    spa_buffer buffer{};

    BufferSpa(std::uint32_t tamanho_mapa, std::uint32_t deslocamento, std::uint32_t tamanho,
              std::int32_t passo)
        : memoria(tamanho_mapa) {
        for (std::size_t i = 0; i < memoria.size(); ++i)
            memoria[i] = static_cast<std::uint8_t>(i);
        chunk.offset = deslocamento;
        chunk.size = tamanho;
        chunk.stride = passo;
        dado.type = SPA_DATA_MemPtr;
        dado.maxsize = tamanho_mapa;
        dado.data = memoria.data();
        dado.chunk = &chunk;
        buffer.n_datas = 1;
        buffer.datas = &dado;
    }
    std::uint8_t em(std::size_t i) const { return memoria[i]; }
};

TEST(ConversaoBufferSpa, BgrxCopiaComoEstaERgbaTrocaVermelhoEAzul) {
    BufferSpa b(4 * 3 * 2, 0, 4 * 3 * 2, 12);
    std::vector<std::uint8_t> saida;
    Dimensoes d;
    ASSERT_TRUE(copiar_buffer_spa(b.buffer, SPA_VIDEO_FORMAT_BGRx, 3, 2, saida, d));
    EXPECT_EQ(d.largura, 3);
    EXPECT_EQ(d.altura, 2);
    EXPECT_EQ(saida, b.memoria);

    for (auto formato : {SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_RGBx}) {
        ASSERT_TRUE(copiar_buffer_spa(b.buffer, formato, 3, 2, saida, d));
        ASSERT_EQ(saida.size(), 24u);
        for (std::size_t p = 0; p < 6; ++p) {
            EXPECT_EQ(saida[4 * p + 0], b.em(4 * p + 2));
            EXPECT_EQ(saida[4 * p + 1], b.em(4 * p + 1));
            EXPECT_EQ(saida[4 * p + 2], b.em(4 * p + 0));
            EXPECT_EQ(saida[4 * p + 3], 255);
        }
    }
}

TEST(ConversaoBufferSpa, PassoMaiorQueALarguraCortaCadaLinha) {
    // 3 pixels wide, rows 20 bytes apart, starting 8 bytes into the block.
    BufferSpa b(8 + 20 * 4, 8, 20 * 4, 20);
    std::vector<std::uint8_t> saida;
    Dimensoes d;
    ASSERT_TRUE(copiar_buffer_spa(b.buffer, SPA_VIDEO_FORMAT_BGRA, 3, 4, saida, d));
    EXPECT_EQ(d.largura, 3);
    EXPECT_EQ(d.altura, 4);
    ASSERT_EQ(saida.size(), 4u * 3 * 4);
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t i = 0; i < 12; ++i)
            EXPECT_EQ(saida[r * 12 + i], b.em(8 + r * 20 + i)) << r << " " << i;
}

TEST(ConversaoBufferSpa, TamanhoNegociadoMaiorQueOBufferFicaComOMenor) {
    const struct {
        std::int32_t largura_video, altura_video;
        std::uint32_t tamanho_chunk;
        std::int32_t largura, altura;
    } casos[] = {
        {100, 100, 4 * 4 * 3, 4, 3},  // negotiated larger than stride / 4 and size / stride
        {0, 0, 4 * 4 * 3, 4, 3},      // nothing negotiated yet
        {2, 2, 4 * 4 * 3, 2, 2},     {4, 3, 0, 4, 3},  // chunk size 0: the whole block
        {4, 9, 4 * 4 * 3 + 7, 4, 3},                   // a partial last row does not count
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.largura_video);
        BufferSpa b(4 * 4 * 3, 0, c.tamanho_chunk, 16);
        std::vector<std::uint8_t> saida;
        Dimensoes d;
        ASSERT_TRUE(copiar_buffer_spa(b.buffer, SPA_VIDEO_FORMAT_BGRx, c.largura_video,
                                      c.altura_video, saida, d));
        EXPECT_EQ(d.largura, c.largura);
        EXPECT_EQ(d.altura, c.altura);
        EXPECT_EQ(saida.size(), static_cast<std::size_t>(4 * c.largura * c.altura));
    }
}

TEST(ConversaoBufferSpa, BuffersInutilizaveisSaoPulados) {
    std::vector<std::uint8_t> saida = {1, 2, 3};
    Dimensoes d{7, 7};
    auto pulado = [&](BufferSpa& b) {
        return !copiar_buffer_spa(b.buffer, SPA_VIDEO_FORMAT_BGRx, 2, 2, saida, d) &&
               saida == std::vector<std::uint8_t>{1, 2, 3} && d.largura == 7;
    };
    {
        BufferSpa b(64, 0, 64, 8);
        b.dado.data = nullptr;
        EXPECT_TRUE(pulado(b)) << "sem dados mapeados";
    }
    {
        // A stride of 0 cannot be worked out before a size was negotiated.
        BufferSpa b(64, 0, 64, 0);
        EXPECT_FALSE(copiar_buffer_spa(b.buffer, SPA_VIDEO_FORMAT_BGRx, 0, 0, saida, d))
            << "passo 0 sem tamanho negociado";
        EXPECT_EQ(d.largura, 7);
    }
    {
        BufferSpa b(64, 0, 64, -8);
        EXPECT_TRUE(pulado(b)) << "passo negativo";
    }
    {
        BufferSpa b(0, 0, 0, 8);
        EXPECT_TRUE(pulado(b)) << "bloco vazio";
    }
    {
        BufferSpa b(64, 0, 64, 3);
        EXPECT_TRUE(pulado(b)) << "passo menor que um pixel";
    }
    {
        BufferSpa b(64, 64, 16, 8);
        EXPECT_TRUE(pulado(b)) << "deslocamento fora do bloco";
    }
    {
        BufferSpa b(0, 0, 0, 8);
        b.buffer.n_datas = 0;
        EXPECT_TRUE(pulado(b)) << "sem bloco";
    }
}

// A stride of 0 means "not given" (GStreamer's pipewiresink sends it so): the rows are the
// chunk size split evenly over the negotiated height when that gives whole rows of at
// least 4 × width bytes, else packed rows of 4 × width; either way no row is read past the
// mapped block.
TEST(ConversaoBufferSpa, PassoZeroVemDoTamanhoDoChunk) {
    const struct {
        const char* nome;
        std::uint32_t tamanho_mapa, deslocamento, tamanho_chunk;
        std::int32_t largura_video, altura_video;
        std::int64_t passo;  // the stride the rows must have been read with
        std::int32_t largura, altura;
    } casos[] = {
        {"linhas juntas", 4 * 5 * 3, 0, 4 * 5 * 3, 5, 3, 20, 5, 3},
        {"linhas com sobra", 28 * 3, 0, 28 * 3, 5, 3, 28, 5, 3},
        {"chunk de tamanho 0 usa o bloco", 28 * 3, 0, 0, 5, 3, 28, 5, 3},
        {"com deslocamento", 8 + 28 * 3, 8, 28 * 3, 5, 3, 28, 5, 3},
        {"tamanho que não divide", 4 * 5 * 3 + 2, 0, 4 * 5 * 3 + 2, 5, 3, 20, 5, 3},
        {"linha menor que a largura", 12 * 3, 0, 12 * 3, 5, 3, 20, 5, 1},
        {"chunk maior que o bloco", 4 * 5 * 2, 0, 4 * 5 * 3, 5, 3, 20, 5, 2},
        {"sem altura negociada", 4 * 5 * 4, 0, 4 * 5 * 4, 5, 0, 20, 5, 4},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        BufferSpa b(c.tamanho_mapa, c.deslocamento, c.tamanho_chunk, 0);
        std::vector<std::uint8_t> saida;
        Dimensoes d;
        ASSERT_TRUE(copiar_buffer_spa(b.buffer, SPA_VIDEO_FORMAT_BGRx, c.largura_video,
                                      c.altura_video, saida, d));
        EXPECT_EQ(d.largura, c.largura);
        EXPECT_EQ(d.altura, c.altura);
        ASSERT_EQ(saida.size(), static_cast<std::size_t>(4 * c.largura * c.altura));
        for (std::int32_t r = 0; r < c.altura; ++r)
            for (std::int32_t i = 0; i < 4 * c.largura; ++i)
                ASSERT_EQ(saida[static_cast<std::size_t>(r * 4 * c.largura + i)],
                          b.em(static_cast<std::size_t>(c.deslocamento + r * c.passo + i)))
                    << r << " " << i;
    }
}

TEST(ConversaoBufferSpa, ChunkQuePassaDoFimDoBlocoNaoLeForaDele) {
    // The chunk claims 4 rows of 16 bytes from offset 32, the block maps only 64 bytes.
    BufferSpa b(64, 32, 64, 16);
    std::vector<std::uint8_t> saida;
    Dimensoes d;
    ASSERT_TRUE(copiar_buffer_spa(b.buffer, SPA_VIDEO_FORMAT_BGRx, 4, 4, saida, d));
    EXPECT_EQ(d.largura, 4);
    EXPECT_EQ(d.altura, 2);
}

TEST(SemPipeWire, CapturadorNaoECriadoEOAvisoSai) {
    AmbientePortal portal;
    captura::redefinir_pipewire_para_testes("libpipewire-0.3-ausente-kiv.so.0");
    RegistroCaptura registro;
    EXPECT_FALSE(captura::criar_capturador_portal());
    EXPECT_THAT(registro.avisos,
                ::testing::ElementsAre("libpipewire-0.3 não encontrada; sem captura no Wayland"));
    // The portal is not even asked: no desktop dialog for a session that cannot capture.
    EXPECT_THAT(portal.chamadas(), ::testing::IsEmpty());
    EXPECT_FALSE(captura::carregar_pipewire().carregada);
    captura::redefinir_pipewire_para_testes("libpipewire-0.3.so.0");
    EXPECT_TRUE(captura::carregar_pipewire().carregada);
}

// ---- real PipeWire ----

// Waits until `nome` appears in `pasta` (inotify), within the limit.
bool esperar_arquivo(const std::filesystem::path& pasta, const std::string& nome, int limite_ms) {
    const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0)
        return false;
    inotify_add_watch(in, pasta.c_str(), IN_CREATE | IN_MOVED_TO);
    const auto fim = std::chrono::steady_clock::now() + std::chrono::milliseconds(limite_ms);
    bool achou = std::filesystem::exists(pasta / nome);
    while (!achou) {
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
                               fim - std::chrono::steady_clock::now())
                               .count();
        if (resta <= 0)
            break;
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(resta)) <= 0)
            break;
        alignas(inotify_event) char memoria[4096];
        const ssize_t n = read(in, memoria, sizeof(memoria));
        for (ssize_t i = 0; i < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(memoria + i);
            if (e->len > 0 && nome == e->name)
                achou = true;
            i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    close(in);
    return achou;
}

// Connects to a listening UNIX socket, retrying only while it is bound but not yet
// listening (the daemon does both in a row).
bool conectar_socket(const std::filesystem::path& caminho, int limite_ms) {
    const auto fim = std::chrono::steady_clock::now() + std::chrono::milliseconds(limite_ms);
    while (std::chrono::steady_clock::now() < fim) {
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un e{};
        e.sun_family = AF_UNIX;
        std::snprintf(e.sun_path, sizeof(e.sun_path), "%s", caminho.c_str());
        const int r = connect(s, reinterpret_cast<sockaddr*>(&e), sizeof(e));
        const int erro = errno;
        close(s);
        if (r == 0)
            return true;
        if (erro != ECONNREFUSED)
            return false;
    }
    return false;
}

class PipeWirePrivado {
  public:
    PipeWirePrivado() {
        chmod(rt_.caminho().c_str(), 0700);
        ambiente_["XDG_RUNTIME_DIR"] = rt_.caminho().string();
        // WirePlumber leaves at once without a session bus.
        ambiente_["DBUS_SESSION_BUS_ADDRESS"] = barramento_.endereco();
        ambiente_["PIPEWIRE_REMOTE"] = std::nullopt;
        ambiente_["PIPEWIRE_RUNTIME_DIR"] = std::nullopt;
        ambiente_["DISPLAY"] = std::nullopt;
        ambiente_["WAYLAND_DISPLAY"] = std::nullopt;
        daemon_.emplace(opcoes({"pipewire"}, "pipewire.log"));
        if (!esperar_arquivo(rt_.caminho(), "pipewire-0", 20000) ||
            !conectar_socket(socket(), 20000))
            throw std::runtime_error("pipewire não ficou pronto");
        sessao_.emplace(opcoes_sessao());
    }

    // WirePlumber's Bluetooth part loads its logind module, which fails where
    // systemd-logind never ran (no /run/systemd/seats, as in containers and chroots),
    // and that failure makes the whole daemon exit: nothing then links the capturer to
    // the source. These tests use no Bluetooth, so a private configuration turns it off
    // (the fragment must sort before 90-enable-all.lua, which starts the monitor).
    Processo::Opcoes opcoes_sessao() const {
        const auto pasta = configuracao_.caminho() / "wireplumber" / "bluetooth.lua.d";
        std::filesystem::create_directories(pasta);
        std::ofstream(pasta / "80-kiv-testes.lua") << "bluez_monitor.enabled = false\n";
        Processo::Opcoes o = opcoes({"wireplumber"}, "wireplumber.log");
        o.ambiente["XDG_CONFIG_HOME"] = configuracao_.caminho().string();
        return o;
    }

    bool sessao_viva() { return sessao_ && sessao_->vivo(); }

    std::filesystem::path socket() const { return rt_.caminho() / "pipewire-0"; }

    Processo::Opcoes opcoes(std::vector<std::string> argumentos, const std::string& log) const {
        Processo::Opcoes o;
        o.argumentos = std::move(argumentos);
        o.ambiente = ambiente_;
        o.saida = rt_.caminho() / log;
        o.erros = rt_.caminho() / log;
        return o;
    }

    // Starts the test source (testes/substitutos/fonte-pipewire-teste) and answers its node id
    // once the node exists.
    std::pair<std::unique_ptr<Processo>, std::uint32_t> iniciar_fonte(
        std::vector<std::string> argumentos, const std::string& log) {
        int tubo[2];
        if (pipe2(tubo, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe falhou");
        std::vector<std::string> a = {
            (pasta_binarios() / "testes/substitutos/fonte-pipewire-teste/kiv-fonte-pipewire-teste")
                .string(),
            "--pronto-fd", std::to_string(tubo[1])};
        a.insert(a.end(), argumentos.begin(), argumentos.end());
        Processo::Opcoes o = opcoes(a, log);
        o.manter_descritores = {tubo[1]};
        auto fonte = std::make_unique<Processo>(o);
        close(tubo[1]);
        const std::string linha = ler_linha_com_limite(tubo[0], 20000);
        close(tubo[0]);
        if (linha.rfind("no ", 0) != 0)
            throw std::runtime_error("a fonte de vídeo não apareceu no PipeWire");
        return {std::move(fonte), static_cast<std::uint32_t>(std::stoul(linha.substr(3)))};
    }

    // GStreamer's own PipeWire sink as the producer: a solid colour (0xAARRGGBB) in BGRx
    // at the given size, on a node named `nome`. Answers the process and the node id once
    // the node exists.
    std::pair<std::unique_ptr<Processo>, std::uint32_t> iniciar_gstreamer(int largura, int altura,
                                                                          const std::string& cor,
                                                                          const std::string& nome) {
        Processo::Opcoes o = opcoes(
            {"gst-launch-1.0", "-q", "videotestsrc", "pattern=solid-color",
             "foreground-color=" + cor, "!",
             "video/x-raw,format=BGRx,width=" + std::to_string(largura) +
                 ",height=" + std::to_string(altura) + ",framerate=30/1",
             "!", "pipewiresink", "mode=provide", "stream-properties=props,node.name=" + nome},
            "gst-" + nome + ".log");
        // The plugin registry of this test alone, not the user's cache.
        o.ambiente["GST_REGISTRY"] = (rt_.caminho() / ("gst-" + nome + ".registro")).string();
        auto gst = std::make_unique<Processo>(o);
        const std::uint32_t no = esperar_no(nome, 20000);
        if (no == 0)
            throw std::runtime_error("o nó do GStreamer não apareceu no PipeWire");
        return {std::move(gst), no};
    }

    // The id of the node named `nome`, read from pw-dump's monitor output as the graph
    // changes; 0 when it did not appear within the limit.
    std::uint32_t esperar_no(const std::string& nome, int limite_ms) {
        int tubo[2];
        if (pipe2(tubo, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe falhou");
        Processo::Opcoes o = opcoes({"pw-dump", "--monitor", "--no-colors"}, "pw-dump.log");
        o.saida = "/dev/fd/" + std::to_string(tubo[1]);
        Processo monitor(o);
        close(tubo[1]);
        const auto fim = std::chrono::steady_clock::now() + std::chrono::milliseconds(limite_ms);
        std::string texto;
        std::uint32_t no = 0;
        while (no == 0) {
            const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   fim - std::chrono::steady_clock::now())
                                   .count();
            pollfd p{tubo[0], POLLIN, 0};
            if (resta <= 0 || poll(&p, 1, static_cast<int>(resta)) <= 0)
                break;
            char bloco[4096];
            const ssize_t n = read(tubo[0], bloco, sizeof bloco);
            if (n <= 0)
                break;
            texto.append(bloco, static_cast<std::size_t>(n));
            // Each change is printed as a whole JSON array ending in a "]" line.
            for (std::size_t fim_lista; (fim_lista = texto.find("\n]\n")) != std::string::npos;) {
                const auto lista =
                    nlohmann::json::parse(texto.substr(0, fim_lista + 2), nullptr, false);
                texto.erase(0, fim_lista + 3);
                if (!lista.is_array())
                    continue;
                for (const auto& objeto : lista) {
                    const auto* props = objeto.contains("info") && objeto["info"].is_object() &&
                                                objeto["info"].contains("props")
                                            ? &objeto["info"]["props"]
                                            : nullptr;
                    if (objeto.value("type", "") == "PipeWire:Interface:Node" && props &&
                        props->is_object() && props->value("node.name", "") == nome)
                        no = objeto.value("id", 0u);
                }
            }
        }
        close(tubo[0]);
        return no;
    }

  private:
    PastaTemporaria rt_;
    PastaTemporaria configuracao_;
    BarramentoPrivado barramento_;
    std::map<std::string, std::optional<std::string>> ambiente_;
    std::optional<Processo> daemon_;
    std::optional<Processo> sessao_;
};

// The capturer's next new frame within 20 s: its code, still CAPTURA_SEM_MUDANCA when
// none came.
int proximo_quadro(captura::CapturadorTela& capturador, captura::QuadroTela& q) {
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int r = captura::CAPTURA_SEM_MUDANCA;
    while (r == captura::CAPTURA_SEM_MUDANCA && std::chrono::steady_clock::now() < fim)
        r = capturador.capturar(500, q);
    return r;
}

// A frame of that size, tightly packed, every pixel of the colour 0x102030 in BGRx order
// (and opaque, with `quarto_opaco`): every pixel, so that a row taken with the source's
// stride (its tail is 0xEE) shows up.
void conferir_quadro(const captura::QuadroTela& q, int largura, int altura, bool quarto_opaco) {
    EXPECT_EQ(q.largura, largura);
    EXPECT_EQ(q.altura, altura);
    EXPECT_EQ(q.passo, 4 * largura);
    for (int y = 0; y < q.altura; ++y) {
        for (int x = 0; x < q.largura; ++x) {
            const std::uint8_t* p = q.dados + y * q.passo + 4 * x;
            ASSERT_EQ(p[0], 0x30) << x << "," << y;
            ASSERT_EQ(p[1], 0x20) << x << "," << y;
            ASSERT_EQ(p[2], 0x10) << x << "," << y;
            if (quarto_opaco) {
                ASSERT_EQ(p[3], 255) << x << "," << y;
            }
        }
    }
}

TEST(CapturaPipeWireReal, QuadrosEmAzulVerdeVermelhoEFalhaQuandoAFonteSome) {
    PipeWirePrivado pw;
    const struct {
        const char* formato;
        int largura, altura, passo;
        bool quarto_opaco;
    } casos[] = {{"BGRx", 64, 48, 4 * 64 + 20, false}, {"RGBA", 50, 30, 4 * 50, true}};
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.formato);
        captura::esquecer_sessao_portal_atual();
        auto [fonte, no] = pw.iniciar_fonte(
            {"--formato", caso.formato, "--largura", std::to_string(caso.largura), "--altura",
             std::to_string(caso.altura), "--passo", std::to_string(caso.passo), "--cor", "102030",
             "--nome", std::string("kiv-teste-") + caso.formato},
            std::string("fonte-") + caso.formato + ".log");

        AmbientePortal portal({"--pipewire", pw.socket().string(), "--no", std::to_string(no)});
        auto capturador = captura::criar_capturador_portal();
        ASSERT_TRUE(capturador);

        captura::QuadroTela q;
        int r = proximo_quadro(*capturador, q);
        ASSERT_EQ(r, captura::CAPTURA_NOVO_QUADRO)
            << (pw.sessao_viva() ? "" : "o wireplumber saiu antes do primeiro quadro");
        conferir_quadro(q, caso.largura, caso.altura, caso.quarto_opaco);
        if (HasFatalFailure())
            return;

        fonte.reset();
        const auto fim_falha = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (r != captura::CAPTURA_FALHA && std::chrono::steady_clock::now() < fim_falha)
            r = capturador->capturar(500, q);
        EXPECT_EQ(r, captura::CAPTURA_FALHA) << "a fonte sumiu e a captura não falhou";
    }
}

// GStreamer's pipewiresink leaves every chunk's stride at 0: the frames must still arrive,
// whole and in the right colour.
TEST(CapturaPipeWireReal, ProdutorGStreamerSemPassoNoChunk) {
    PipeWirePrivado pw;
    const struct { int largura, altura; } casos[] = {{64, 48}, {50, 30}};
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.largura);
        captura::esquecer_sessao_portal_atual();
        const std::string nome = "kiv-gst-" + std::to_string(caso.largura);
        auto [gst, no] = pw.iniciar_gstreamer(caso.largura, caso.altura, "0xff102030", nome);
        AmbientePortal portal({"--pipewire", pw.socket().string(), "--no", std::to_string(no)});
        auto capturador = captura::criar_capturador_portal();
        ASSERT_TRUE(capturador);

        captura::QuadroTela q;
        ASSERT_EQ(proximo_quadro(*capturador, q), captura::CAPTURA_NOVO_QUADRO)
            << (pw.sessao_viva() ? "" : "o wireplumber saiu antes do primeiro quadro");
        conferir_quadro(q, caso.largura, caso.altura, false);
        if (HasFatalFailure())
            return;
    }
}

// The frame loop compares each frame with the previous one in place, so the stream thread,
// which keeps writing frames in the background, must leave the frame delivered before the
// last one alone until the next capture.
TEST(CapturaPipeWireReal, QuadroAnteriorFicaIntactoAteACapturaSeguinte) {
    PipeWirePrivado pw;
    captura::esquecer_sessao_portal_atual();
    auto [fonte, no] = pw.iniciar_fonte({"--largura", "32", "--altura", "8", "--cor", "102030",
                                         "--numerar", "1", "--nome", "kiv-teste-numerada"},
                                        "fonte-numerada.log");
    AmbientePortal portal({"--pipewire", pw.socket().string(), "--no", std::to_string(no)});
    auto capturador = captura::criar_capturador_portal();
    ASSERT_TRUE(capturador);
    const auto sessao = captura::sessao_portal_atual();
    ASSERT_TRUE(sessao);

    const auto numero = [](const captura::QuadroTela& q) {
        return std::uint32_t{q.dados[0]} | std::uint32_t{q.dados[1]} << 8 |
               std::uint32_t{q.dados[2]} << 16;
    };
    captura::QuadroTela anterior, atual;
    ASSERT_EQ(proximo_quadro(*capturador, anterior), captura::CAPTURA_NOVO_QUADRO);
    for (int volta = 0; volta < 3; ++volta) {
        SCOPED_TRACE(volta);
        const std::uint32_t n = numero(anterior);
        const std::vector<std::uint8_t> copia(anterior.dados,
                                              anterior.dados + anterior.passo * anterior.altura);
        ASSERT_EQ(proximo_quadro(*capturador, atual), captura::CAPTURA_NOVO_QUADRO);
        EXPECT_GT(numero(atual), n);
        EXPECT_NE(atual.dados, anterior.dados);
        {
            // At least one more frame written by the stream thread since that capture.
            std::unique_lock trava(sessao->mutex_quadro);
            ASSERT_TRUE(sessao->cond_quadro.wait_for(trava, std::chrono::seconds(20),
                                                     [&] { return sessao->quadro_novo; }));
        }
        EXPECT_EQ(std::memcmp(anterior.dados, copia.data(), copia.size()), 0)
            << "o quadro anterior foi reescrito antes da captura seguinte";
        anterior = atual;
    }
}

}  // namespace
}  // namespace kiv::testes
