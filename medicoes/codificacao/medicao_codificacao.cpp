// Frame differencing, JPEG encoding and packing on 1920 x 1080 frames, each beside the bare
// operation it wraps; the goals are printed as ratios at the end of the run. A full-screen
// change is also run through the encoding pool, beside the single-thread path, at 1080p
// and 3840 x 2160, with the channel's encryption of every message. The steady
// state of compare + encode + pack also counts allocations per frame: operator new (this
// program replaces it) and every malloc, TurboJPEG's own included (this program interposes
// malloc and forwards it to glibc).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/resource.h>
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codificacao/diferenca.h"
#include "codificacao/empacotamento.h"
#include "codificacao/jpeg.h"
#include "codificacao/pool_codificacao.h"
#include "codificacao/pool_trabalhadores.h"
#include "medicoes/comum/contagem_alocacoes.h"
#include "medicoes/comum/enlace.h"
#include "protocolo/canal.h"

namespace {

using namespace kiv::codificacao;
using namespace kiv::protocolo;

constexpr int W = 1920;
constexpr int H = 1080;
constexpr int QUALIDADE = 70;

struct Quadro {
    std::vector<std::uint8_t> px = std::vector<std::uint8_t>(std::size_t{4} * W * H);
    kiv::captura::QuadroTela tela() const {
        return kiv::captura::QuadroTela{px.data(), W, H, std::int64_t{4} * W};
    }
    void pintar(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        std::uint8_t* p = &px[(std::size_t(y) * W + x) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0xFF;
    }
    void retangulo(int x0, int y0, int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        for (int y = y0; y < y0 + h && y < H; ++y) {
            for (int x = x0; x < x0 + w && x < W; ++x) {
                pintar(x, y, b, g, r);
            }
        }
    }
};

// Lines of small glyph-like strokes, dark on light, in the box (x0, y0, w, h).
void texto(Quadro& q, int x0, int y0, int w, int h, std::uint32_t semente) {
    std::mt19937 g(semente);
    for (int linha = y0; linha + 14 < y0 + h; linha += 18) {
        for (int x = x0; x + 8 < x0 + w;) {
            if (g() % 7 == 0) {
                x += 6;  // a space between words
                continue;
            }
            for (int k = 0; k < 6; ++k) {
                const int gx = x + static_cast<int>(g() % 7);
                const int gy = linha + static_cast<int>(g() % 13);
                const bool vertical = g() % 2 == 0;
                for (int s = 0; s < 5; ++s) {
                    q.pintar(vertical ? gx : gx + s / 2, vertical ? gy + s / 2 : gy, 40, 40, 40);
                }
            }
            x += 8;
        }
    }
}

// A desktop: flat background, a panel, two windows with title bars, text, a gradient.
Quadro escritorio() {
    Quadro q;
    q.retangulo(0, 0, W, H, 0x6B, 0x4A, 0x2E);
    q.retangulo(0, H - 40, W, 40, 0x30, 0x30, 0x30);
    q.retangulo(120, 80, 1100, 760, 0xF5, 0xF5, 0xF5);
    q.retangulo(120, 80, 1100, 32, 0xC8, 0xC8, 0xC8);
    texto(q, 140, 130, 1060, 690, 1);
    q.retangulo(1300, 200, 540, 600, 0xEE, 0xEE, 0xEE);
    q.retangulo(1300, 200, 540, 32, 0x90, 0x60, 0x30);
    for (int y = 240; y < 500; ++y) {
        for (int x = 1320; x < 1820; ++x) {
            q.pintar(x, y, static_cast<std::uint8_t>((x - 1320) / 2),
                     static_cast<std::uint8_t>(y - 240), 0x80);
        }
    }
    texto(q, 1320, 520, 500, 260, 2);
    return q;
}

const Quadro& quadro_escritorio() {
    static const Quadro q = escritorio();
    return q;
}

void BM_memcmp_quadro_inteiro(benchmark::State& s) {
    const Quadro a = quadro_escritorio(), b = quadro_escritorio();
    for (auto _ : s) {
        benchmark::DoNotOptimize(std::memcmp(a.px.data(), b.px.data(), a.px.size()));
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * a.px.size()));
}
BENCHMARK(BM_memcmp_quadro_inteiro);

void BM_comparar_iguais(benchmark::State& s) {
    const Quadro a = quadro_escritorio(), b = quadro_escritorio();
    DiferencaQuadros d;
    d.comparar(a.tela());
    for (auto _ : s) {
        auto r = d.comparar(b.tela());
        benchmark::DoNotOptimize(r.data());
        if (!r.empty()) {
            s.SkipWithError("frames differ");
            break;
        }
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * a.px.size()));
}
BENCHMARK(BM_comparar_iguais);

void BM_comparar_um_bloco(benchmark::State& s) {
    Quadro q = quadro_escritorio();
    DiferencaQuadros d;
    d.comparar(q.tela());
    for (auto _ : s) {
        q.px[(std::size_t(700) * W + 900) * 4] ^= 0x55;  // inside tile (14, 10)
        auto r = d.comparar(q.tela());
        if (r.size() != 1 || r[0].largura != 64) {
            s.SkipWithError("expected one tile");
            break;
        }
    }
}
BENCHMARK(BM_comparar_um_bloco);

// Worst case: every tile differs only in its last row, so every row is compared and then
// every tile copied.
void BM_comparar_todos_os_blocos(benchmark::State& s) {
    Quadro q = quadro_escritorio();
    DiferencaQuadros d;
    d.comparar(q.tela());
    for (auto _ : s) {
        for (int y = 63; y < H; y += 64) {
            for (int x = 0; x < W; x += 64) {
                q.px[(std::size_t(y) * W + x) * 4] ^= 0x55;
            }
        }
        q.px[(std::size_t(H - 1) * W) * 4 + 1] ^= 0x55;  // the short last tile row
        auto r = d.comparar(q.tela());
        if (r.size() != 1 || r[0].largura != W) {
            s.SkipWithError("expected the whole frame");
            break;
        }
    }
}
BENCHMARK(BM_comparar_todos_os_blocos);

// The whole screen moving (a video, a scroll): every tile differs in its first row, in two
// buffers taken in turn as a capturer hands them out. Kept as a copy, each frame costs a
// full copy; compared in place, only the reading.
void BM_comparar_tela_inteira_mudando(benchmark::State& s) {
    const auto guarda = static_cast<GuardaAnterior>(s.range(0));
    Quadro q[2] = {quadro_escritorio(), quadro_escritorio()};
    for (int y = 0; y < H; y += 64) {
        for (int x = 0; x < W; x += 64) {
            q[1].px[(std::size_t(y) * W + x) * 4] ^= 0x55;
        }
    }
    DiferencaQuadros d(guarda);
    d.comparar(q[0].tela());
    int i = 1;
    for (auto _ : s) {
        auto r = d.comparar(q[i].tela());
        i ^= 1;
        if (r.size() != 1 || r[0].largura != W) {
            s.SkipWithError("expected the whole frame");
            break;
        }
    }
    s.SetLabel(guarda == GuardaAnterior::copia ? "copia" : "no lugar");
}
BENCHMARK(BM_comparar_tela_inteira_mudando)
    ->Arg(static_cast<int>(GuardaAnterior::copia))
    ->Arg(static_cast<int>(GuardaAnterior::referencia))
    ->Unit(benchmark::kMicrosecond);

void BM_tjCompress2_puro(benchmark::State& s) {
    const Quadro& q = quadro_escritorio();
    tjhandle h = tjInitCompress();
    std::vector<unsigned char> destino(tjBufSize(W, H, TJSAMP_444));
    unsigned long n = 0;
    for (auto _ : s) {
        unsigned char* p = destino.data();
        n = destino.size();
        if (tjCompress2(h, q.px.data(), W, 4 * W, H, TJPF_BGRA, &p, &n, TJSAMP_444, QUALIDADE,
                        TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0) {
            s.SkipWithError("tjCompress2");
            break;
        }
    }
    s.counters["bytes_jpeg"] = static_cast<double>(n);
    tjDestroy(h);
}
BENCHMARK(BM_tjCompress2_puro)->Unit(benchmark::kMillisecond);

void BM_codificar(benchmark::State& s) {
    const Quadro& q = quadro_escritorio();
    auto c = CodificadorJpeg::criar(QUALIDADE);
    std::vector<std::uint8_t> destino(CodificadorJpeg::tamanho_maximo(W, H));
    std::size_t n = 0;
    for (auto _ : s) {
        if (c->codificar(q.px.data(), 4 * W, 0, 0, W, H, destino.data(), destino.size(), &n) !=
            JPEG_OK) {
            s.SkipWithError("codificar");
            break;
        }
    }
    s.counters["bytes_jpeg"] = static_cast<double>(n);
}
BENCHMARK(BM_codificar)->Unit(benchmark::kMillisecond);

// A session's frame loop in steady state: typing in the window changes a few tiles per
// frame; each frame is compared, its rectangles encoded and packed, and the message handed
// to a sink.
void BM_regime_estavel(benchmark::State& s) {
    Quadro q = quadro_escritorio();
    auto c = CodificadorJpeg::criar(QUALIDADE);
    auto e = EmpacotadorQuadros::criar();
    DiferencaQuadros d;
    std::size_t enviados = 0;
    auto enviar = [&](const std::uint8_t*, std::size_t n) {
        enviados += n;
        return true;
    };
    // First frame (whole) and a first change, so every buffer has grown.
    e->empacotar(q.tela(), d.comparar(q.tela()), *c, enviar);
    long quadros = 0;
    long news = 0, mallocs = 0;
    int coluna = 0;
    for (auto _ : s) {
        // A "character" appears at the cursor, which moves along a text line.
        const int x = 140 + (coluna % 120) * 8, y = 800;
        q.retangulo(x, y, 6, 12, 40, 40, static_cast<std::uint8_t>(40 + coluna % 50));
        ++coluna;
        const long n0 = static_cast<long>(kiv::medicoes::alocacoes_new());
        const long m0 = static_cast<long>(kiv::medicoes::alocacoes_malloc());
        const auto r = d.comparar(q.tela());
        const auto res = e->empacotar(q.tela(), r, *c, enviar);
        news += static_cast<long>(kiv::medicoes::alocacoes_new()) - n0;
        mallocs += static_cast<long>(kiv::medicoes::alocacoes_malloc()) - m0;
        ++quadros;
        if (res != EMPACOTAMENTO_OK) {
            s.SkipWithError("empacotar");
            break;
        }
    }
    s.counters["new_por_quadro"] = quadros ? double(news) / double(quadros) : 0;
    s.counters["malloc_por_quadro"] = quadros ? double(mallocs) / double(quadros) : 0;
    s.counters["bytes_por_quadro"] = quadros ? double(enviados) / double(quadros) : 0;
}
BENCHMARK(BM_regime_estavel)->Unit(benchmark::kMicrosecond);

// CPU seconds of the whole process, every thread.
double cpu_processo() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec) +
           (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1e6;
}

// Argument 0: the pool this machine gets; otherwise that pool size (1 is the single-thread
// path: no pool threads at all).
int tamanho_pool(std::int64_t arg) {
    return arg == 0 ? PoolCodificacao::tamanho_para(PoolCodificacao::nucleos_disponiveis())
                    : static_cast<int>(arg);
}

// A W x H desktop laid as tiles over a frame of `largura` x `altura`.
struct QuadroGrande {
    int largura, altura;
    std::vector<std::uint8_t> px;
    QuadroGrande(int l, int a) : largura(l), altura(a), px(std::size_t{4} * l * a) {
        const Quadro& base = quadro_escritorio();
        for (int y = 0; y < a; ++y) {
            for (int x = 0; x < l; x += W) {
                std::memcpy(&px[(std::size_t(y) * l + x) * 4],
                            &base.px[(std::size_t(y % H) * W) * 4],
                            std::size_t(std::min(W, l - x)) * 4);
            }
        }
    }
    kiv::captura::QuadroTela tela() const {
        return kiv::captura::QuadroTela{px.data(), largura, altura, std::int64_t{4} * largura};
    }
};

// Encrypts every message as the channel does before writing it (secretstream push into a
// buffer of the largest packet), counting the bytes: "handed to the socket".
struct Cifrador {
    crypto_secretstream_xchacha20poly1305_state estado{};
    std::vector<std::uint8_t> saida =
        std::vector<std::uint8_t>(16777224 + crypto_secretstream_xchacha20poly1305_ABYTES);
    std::size_t bytes = 0;
    Cifrador() {
        std::uint8_t chave[crypto_secretstream_xchacha20poly1305_KEYBYTES];
        std::uint8_t cabecalho[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
        crypto_secretstream_xchacha20poly1305_keygen(chave);
        crypto_secretstream_xchacha20poly1305_init_push(&estado, cabecalho, chave);
    }
    bool operator()(const std::uint8_t* p, std::size_t n) {
        unsigned long long c = 0;
        crypto_secretstream_xchacha20poly1305_push(&estado, saida.data(), &c, p, n, nullptr, 0, 0);
        bytes += n;
        return true;
    }
};

// The whole screen changing every frame (two buffers in turn, every tile different, as a
// capturer hands them out): compare, encode, pack, encrypt. Real time is the frame's
// latency from capture to its last packet; the counters give the process CPU per frame
// (all threads) and the bytes per frame.
void tela_inteira(benchmark::State& s, int largura, int altura) {
    const int tamanho = tamanho_pool(s.range(0));
    QuadroGrande q[2] = {QuadroGrande(largura, altura), QuadroGrande(largura, altura)};
    for (int y = 0; y < altura; y += 64) {
        for (int x = 0; x < largura; x += 64) {
            q[1].px[(std::size_t(y) * largura + x) * 4] ^= 0x55;
        }
    }
    auto c = CodificadorJpeg::criar(QUALIDADE);
    auto pool = PoolCodificacao::criar(QUALIDADE, tamanho);
    auto e = EmpacotadorQuadros::criar(pool.get());
    DiferencaQuadros d(GuardaAnterior::referencia);
    Cifrador cifrar;
    e->empacotar(q[0].tela(), d.comparar(q[0].tela()), *c, cifrar);  // buffers grown
    cifrar.bytes = 0;
    long quadros = 0, news = 0, mallocs = 0;
    int i = 1;
    const double cpu0 = cpu_processo();
    for (auto _ : s) {
        const long n0 = static_cast<long>(kiv::medicoes::alocacoes_new());
        const long m0 = static_cast<long>(kiv::medicoes::alocacoes_malloc());
        const auto r = d.comparar(q[i].tela());
        if (r.size() != 1 || e->empacotar(q[i].tela(), r, *c, cifrar) != EMPACOTAMENTO_OK) {
            s.SkipWithError("expected the whole frame, packed");
            break;
        }
        news += static_cast<long>(kiv::medicoes::alocacoes_new()) - n0;
        mallocs += static_cast<long>(kiv::medicoes::alocacoes_malloc()) - m0;
        i ^= 1;
        ++quadros;
    }
    const double cpu = cpu_processo() - cpu0;
    s.counters["cpu_ms_por_quadro"] = quadros ? 1e3 * cpu / double(quadros) : 0;
    s.counters["bytes_por_quadro"] = quadros ? double(cifrar.bytes) / double(quadros) : 0;
    // operator new is this code's; malloc also counts TurboJPEG's own working memory, which
    // it takes and frees inside every compression (about 9 blocks per JPEG), one per tile.
    s.counters["new_por_quadro"] = quadros ? double(news) / double(quadros) : 0;
    s.counters["malloc_por_quadro"] = quadros ? double(mallocs) / double(quadros) : 0;
    s.counters["quadros_s"] = benchmark::Counter(double(quadros), benchmark::Counter::kIsRate);
    s.SetLabel("pool de " + std::to_string(pool->tamanho()));
}

void BM_tela_inteira_1080p(benchmark::State& s) {
    tela_inteira(s, W, H);
}
BENCHMARK(BM_tela_inteira_1080p)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_tela_inteira_4k(benchmark::State& s) {
    tela_inteira(s, 3840, 2160);
}
BENCHMARK(BM_tela_inteira_4k)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// CPU seconds of the process so far, every thread, to the nanosecond the kernel keeps.
double cpu_processo_preciso() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The goals of a full-screen change compare the pool with the single-thread path and with a
// bare tjCompress2. On this shared machine one core's speed drifts by a quarter between
// runs seconds apart, more than the differences being measured, so here the three run in
// turn within every iteration (the order rotating) on the same frames: a bare compression
// of the whole frame, a frame through the single-thread path, one through the pool. The
// counters are the pool's ratios to both, summed over the same moments.
void tela_inteira_lado_a_lado(benchmark::State& s, int largura, int altura) {
    const int tamanho = tamanho_pool(s.range(0));
    QuadroGrande q[2] = {QuadroGrande(largura, altura), QuadroGrande(largura, altura)};
    for (int y = 0; y < altura; y += 64) {
        for (int x = 0; x < largura; x += 64) {
            q[1].px[(std::size_t(y) * largura + x) * 4] ^= 0x55;
        }
    }
    tjhandle h = tjInitCompress();
    std::vector<unsigned char> destino(tjBufSize(largura, altura, TJSAMP_444));
    auto c = CodificadorJpeg::criar(QUALIDADE);
    auto pool = PoolCodificacao::criar(QUALIDADE, tamanho);
    auto um = EmpacotadorQuadros::criar();
    auto varios = EmpacotadorQuadros::criar(pool.get());
    DiferencaQuadros d_um(GuardaAnterior::referencia), d_varios(GuardaAnterior::referencia);
    Cifrador cifra_um, cifra_varios;
    um->empacotar(q[0].tela(), d_um.comparar(q[0].tela()), *c, cifra_um);  // buffers grown
    varios->empacotar(q[0].tela(), d_varios.comparar(q[0].tela()), *c, cifra_varios);
    cifra_um.bytes = cifra_varios.bytes = 0;
    using Relogio = std::chrono::steady_clock;
    double t_puro = 0, t_um = 0, t_pool = 0, cpu_um = 0, cpu_pool = 0;
    std::vector<double> latencias;  // of the pool's frames, reserved so as not to allocate
    latencias.reserve(100000);
    bool ok = true;
    int i = 1;
    long iteracao = 0;
    // With a pace, every one of the three starts as the agent's frame loop does at 30 frames a
    // second: after a sleep, on a core (and threads) that went idle meanwhile. Back to back,
    // the single-thread path stays on one core, whose speed varies from run to run (9 to 14 ms
    // a frame here), while the pool's CPU is that of several cores on average.
    const bool ritmo = s.range(1) != 0;
    auto proximo = Relogio::now();
    for (auto _ : s) {
        for (int k = 0; k < 3 && ok; ++k) {
            const int qual = static_cast<int>((iteracao + k) % 3);
            if (ritmo) {
                s.PauseTiming();
                proximo += std::chrono::milliseconds(33);
                std::this_thread::sleep_until(proximo);
                s.ResumeTiming();
            }
            const auto t0 = Relogio::now();
            const double c0 = cpu_processo_preciso();
            if (qual == 0) {
                unsigned char* p = destino.data();
                unsigned long n = destino.size();
                ok = tjCompress2(h, q[i].px.data(), largura, 4 * largura, altura, TJPF_BGRA, &p, &n,
                                 TJSAMP_444, QUALIDADE, TJFLAG_FASTDCT | TJFLAG_NOREALLOC) == 0;
            } else {
                EmpacotadorQuadros& e = qual == 1 ? *um : *varios;
                DiferencaQuadros& d = qual == 1 ? d_um : d_varios;
                Cifrador& cifra = qual == 1 ? cifra_um : cifra_varios;
                const auto r = d.comparar(q[i].tela());
                ok = r.size() == 1 && e.empacotar(q[i].tela(), r, *c, cifra) == EMPACOTAMENTO_OK;
            }
            const double cpu = cpu_processo_preciso() - c0;
            const double t = std::chrono::duration<double>(Relogio::now() - t0).count();
            (qual == 0 ? t_puro : qual == 1 ? t_um : t_pool) += t;
            if (qual == 2 && latencias.size() < latencias.capacity()) {
                latencias.push_back(t);
            }
            if (qual == 1) {
                cpu_um += cpu;
            } else if (qual == 2) {
                cpu_pool += cpu;
            }
        }
        if (!ok) {
            s.SkipWithError("expected the whole frame, packed");
            break;
        }
        i ^= 1;
        ++iteracao;
    }
    tjDestroy(h);
    if (iteracao == 0 || t_puro <= 0 || cpu_um <= 0 || cifra_um.bytes == 0) {
        return;
    }
    const double n = double(iteracao);
    s.counters["tjCompress2_ms"] = 1e3 * t_puro / n;
    s.counters["pool_ms"] = 1e3 * t_pool / n;
    s.counters["cpu_uma_ms"] = 1e3 * cpu_um / n;
    s.counters["cpu_pool_ms"] = 1e3 * cpu_pool / n;
    s.counters["latencia_x_tj"] = t_pool / t_puro;
    // The spread of the pool's frames: the mean above moves with the few frames in which a
    // thread (or the caller) lost its virtual core for milliseconds, while the median shows
    // the usual frame.
    if (!latencias.empty()) {
        std::sort(latencias.begin(), latencias.end());
        const auto quantil = [&](double fracao) {
            const auto k = static_cast<std::size_t>(fracao * double(latencias.size()));
            return 1e3 * latencias[std::min(latencias.size() - 1, k)];
        };
        s.counters["p50_ms"] = quantil(0.5);
        s.counters["p90_ms"] = quantil(0.9);
        s.counters["max_ms"] = 1e3 * latencias.back();
    }
    s.counters["cpu_x_uma"] = cpu_pool / cpu_um;
    s.counters["bytes_x_uma"] = double(cifra_varios.bytes) / double(cifra_um.bytes);
    s.SetLabel("pool de " + std::to_string(pool->tamanho()) +
               (ritmo ? ", a 30 quadros/s" : ", sem pausa"));
}

// Pool sizes 4 and 8 beside this machine's: measured so, half the encoders spend a little
// less CPU on back-to-back frames, but their frame takes 0.35-0.45 of a bare compression
// against 0.25 with 8, and at the agent's pace both spend the same.
void BM_lado_a_lado_1080p(benchmark::State& s) {
    tela_inteira_lado_a_lado(s, W, H);
}
BENCHMARK(BM_lado_a_lado_1080p)
    ->ArgsProduct({{0, 4, 8}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_lado_a_lado_4k(benchmark::State& s) {
    tela_inteira_lado_a_lado(s, 3840, 2160);
}
BENCHMARK(BM_lado_a_lado_4k)
    ->ArgsProduct({{0}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The pool's own cost on a frame: 2 jobs per worker of a fixed ~200 us of work each, so
// ideally two rounds of 200 us. What the real time adds to 400 us is waking the threads,
// handing out the jobs and waiting for the last one; on a busy machine, also the cores our
// threads had to wait for.
void BM_pool_duas_rodadas(benchmark::State& s) {
    auto pool = PoolTrabalhadores::criar(tamanho_pool(s.range(0)));
    const auto trabalho = std::chrono::microseconds(200);
    using Relogio = std::chrono::steady_clock;
    // When each worker started its first job of the frame, from the call.
    std::vector<std::atomic<std::int64_t>> inicio(static_cast<std::size_t>(pool->tamanho()));
    std::atomic<long> atrasados{0};
    Relogio::time_point t0;
    auto tarefa = [&](std::size_t, int trabalhador) {
        const auto agora = Relogio::now();
        std::int64_t esperado = -1;
        inicio[static_cast<std::size_t>(trabalhador)].compare_exchange_strong(
            esperado, std::chrono::duration_cast<std::chrono::microseconds>(agora - t0).count());
        const auto fim = agora + trabalho;
        while (Relogio::now() < fim) {
        }
        // The job ends by the clock: one that took twice as long lost its core meanwhile.
        if (Relogio::now() - agora > 2 * trabalho) {
            atrasados.fetch_add(1);
        }
    };
    const auto total = static_cast<std::size_t>(2 * pool->tamanho());
    double ultimo_a_comecar = 0, chamador = 0, ausentes = 0;
    long quadros = 0;
    for (auto _ : s) {
        for (auto& i : inicio) {
            i.store(-1);
        }
        t0 = Relogio::now();
        pool->executar(total, tarefa);
        std::int64_t ultimo = 0;
        for (auto& i : inicio) {
            ultimo = std::max(ultimo, i.load());
            ausentes += i.load() < 0 ? 1 : 0;
        }
        ultimo_a_comecar += double(ultimo);
        chamador += double(std::max<std::int64_t>(inicio[0].load(), 0));
        ++quadros;
        // Between frames the threads go back to sleep, as they do at 30 frames a second.
        s.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        s.ResumeTiming();
    }
    const double q = quadros ? double(quadros) : 1;
    // The latest first start among the workers: how long waking them took.
    s.counters["ultimo_inicio_us"] = ultimo_a_comecar / q;
    // The caller's own first start: it may lose its core right as it wakes the others.
    s.counters["chamador_inicio_us"] = chamador / q;
    // Workers that got no job at all, per frame: they woke after all jobs were taken.
    s.counters["ausentes"] = ausentes / q;
    // Jobs that lost their core midway, in percent.
    s.counters["atrasados_pct"] = 100 * double(atrasados.load()) / (q * double(total));
    s.SetLabel("pool de " + std::to_string(pool->tamanho()));
}
BENCHMARK(BM_pool_duas_rodadas)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The machine's own cost of running encoders side by side, without the pool: `n` threads,
// each with its own encoder, encode the whole frame over and over at the same time. The
// counter is the process CPU per encoded frame; beside n = 1 it shows how much slower each
// core gets when its neighbours work too (shared caches, memory, a virtual machine's
// siblings), which the pool cannot avoid.
void BM_codificadores_independentes(benchmark::State& s) {
    const int n = tamanho_pool(s.range(0));
    const Quadro& q = quadro_escritorio();
    std::vector<std::unique_ptr<CodificadorJpeg>> cs;
    std::vector<std::vector<std::uint8_t>> destinos;
    for (int i = 0; i < n; ++i) {
        cs.push_back(CodificadorJpeg::criar(QUALIDADE));
        destinos.emplace_back(CodificadorJpeg::tamanho_maximo(W, H));
    }
    constexpr int VEZES = 4;
    long quadros = 0;
    const double cpu0 = cpu_processo();
    for (auto _ : s) {
        std::vector<std::thread> ts;
        for (int i = 0; i < n; ++i) {
            ts.emplace_back([&, i] {
                std::size_t tamanho = 0;
                for (int k = 0; k < VEZES; ++k) {
                    cs[i]->codificar(q.px.data(), 4 * W, 0, 0, W, H, destinos[i].data(),
                                     destinos[i].size(), &tamanho);
                }
            });
        }
        for (std::thread& t : ts) {
            t.join();
        }
        quadros += n * VEZES;
    }
    s.counters["cpu_ms_por_quadro"] = quadros ? 1e3 * (cpu_processo() - cpu0) / double(quadros) : 0;
    s.SetLabel(std::to_string(n) + " threads");
}
BENCHMARK(BM_codificadores_independentes)
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The frame path through the real channel: the whole screen changing, compared, encoded,
// packed and sent with Canal::enviar over loopback TCP to a thread that receives and
// decrypts. The counter is the share of the frame's time spent inside enviar.
void BM_tela_inteira_no_canal(benchmark::State& s) {
    using namespace kiv::codificacao;
    using namespace kiv::protocolo;
    const int tamanho = tamanho_pool(s.range(0));
    QuadroGrande q[2] = {QuadroGrande(W, H), QuadroGrande(W, H)};
    for (int y = 0; y < H; y += 64) {
        for (int x = 0; x < W; x += 64) {
            q[1].px[(std::size_t(y) * W + x) * 4] ^= 0x55;
        }
    }
    kiv::medicoes::Ligacao l = kiv::medicoes::ligar();
    kiv::medicoes::Contexto cv(kiv::codec::handshake_criar(kiv::codec::PapelHandshake::visitante)),
        ca(kiv::codec::handshake_criar(kiv::codec::PapelHandshake::dadevi));
    kiv::medicoes::estabelecer(cv.get(), ca.get());
    Canal envio(*l.dadevi);
    envio.definir_contexto(ca.get());
    std::thread receptor([&] {
        Canal recepcao(*l.visitante);
        recepcao.definir_contexto(cv.get());
        std::vector<std::uint8_t> p;
        bool final = false;
        while (!final && recepcao.receber(p, kiv::codec::TAMANHO_MAXIMO_PACOTE, final)) {
        }
    });
    auto c = CodificadorJpeg::criar(QUALIDADE);
    auto pool = PoolCodificacao::criar(QUALIDADE, tamanho);
    auto e = EmpacotadorQuadros::criar(pool.get());
    DiferencaQuadros d(GuardaAnterior::referencia);
    double no_canal = 0;
    auto enviar = [&](const std::uint8_t* p, std::size_t n) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = envio.enviar(p, n, false);
        no_canal += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return ok;
    };
    e->empacotar(q[0].tela(), d.comparar(q[0].tela()), *c, enviar);
    no_canal = 0;
    int i = 1;
    const auto inicio = std::chrono::steady_clock::now();
    for (auto _ : s) {
        if (e->empacotar(q[i].tela(), d.comparar(q[i].tela()), *c, enviar) != EMPACOTAMENTO_OK) {
            s.SkipWithError("empacotar");
            break;
        }
        i ^= 1;
    }
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    const std::uint8_t fim = 0;
    envio.enviar(&fim, 1, true);
    receptor.join();
    s.counters["pct_no_canal"] = total > 0 ? 100 * no_canal / total : 0;
    s.SetLabel("pool de " + std::to_string(pool->tamanho()));
}
BENCHMARK(BM_tela_inteira_no_canal)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// A static screen with the pool present, after a first whole frame went through it: the
// frame loop's 30 passes a second in which the capturer finds nothing new (it waits out the
// period, as the X capturer does on its damage events) and nothing is compared or encoded.
// The counter is the CPU of the whole process as a share of one core: the pool's threads
// must be asleep. (The agent on a static screen, capture included, is measured from outside
// by medicoes/sessao/medir-sessao.)
void BM_tela_parada_com_pool(benchmark::State& s) {
    const Quadro& q = quadro_escritorio();
    auto c = CodificadorJpeg::criar(QUALIDADE);
    auto pool = PoolCodificacao::criar(QUALIDADE);
    auto e = EmpacotadorQuadros::criar(pool.get());
    DiferencaQuadros d(GuardaAnterior::referencia);
    Cifrador cifrar;
    e->empacotar(q.tela(), d.comparar(q.tela()), *c, cifrar);  // the first frame, whole
    double cpu = 0, parede = 0;
    for (auto _ : s) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_processo();
        auto proximo = t0;
        for (int k = 0; k < 90; ++k) {  // 3 s
            proximo += std::chrono::milliseconds(33);
            std::this_thread::sleep_until(proximo);
        }
        cpu += cpu_processo() - c0;
        parede += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    s.counters["cpu_pct_nucleo"] = parede > 0 ? 100 * cpu / parede : 0;
    s.SetLabel("pool de " + std::to_string(pool->tamanho()));
}
BENCHMARK(BM_tela_parada_com_pool)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Console output as usual, plus the real time per iteration of each benchmark for the
// ratios.
class Relator : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
                tempos[r.benchmark_name()] =
                    r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(r.time_unit);
                for (const auto& [nome, valor] : r.counters) {
                    contadores[r.benchmark_name()][nome] = valor.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> tempos;  // seconds
    std::map<std::string, std::map<std::string, double>> contadores;
    double contador(const std::string& b, const std::string& c) const {
        const auto i = contadores.find(b);
        if (i == contadores.end()) {
            return -1;
        }
        const auto j = i->second.find(c);
        return j == i->second.end() ? -1 : j->second;
    }
};

// The ratio of two counters (or of a counter to a fixed figure when b is empty), printed
// beside its goal: at most `meta` when `maximo`, at least otherwise.
void razao_contador(const Relator& rel, const char* texto, const std::string& a,
                    const std::string& ca, const std::string& b, const std::string& cb, double meta,
                    bool maximo) {
    const double x = rel.contador(a, ca);
    const double y = b.empty() ? 1.0 : rel.contador(b, cb);
    if (x < 0 || y <= 0) {
        return;
    }
    const double v = x / y;
    std::printf("%-58s = %.3f%s (meta %s %.2f): %s\n", texto, v, b.empty() ? "" : "x",
                maximo ? "<=" : ">=", meta,
                (maximo ? v <= meta : v >= meta) ? "atingida" : "NAO atingida");
}

void razao(const Relator& rel, const char* a, const char* b, double meta) {
    const auto ia = rel.tempos.find(a), ib = rel.tempos.find(b);
    if (ia == rel.tempos.end() || ib == rel.tempos.end() || ib->second <= 0) {
        return;
    }
    const double x = ia->second / ib->second;
    std::printf("%-28s / %-26s = %.3fx (meta <= %.2fx): %s\n", a, b, x, meta,
                x <= meta ? "atingida" : "NAO atingida");
}

}  // namespace

int main(int argc, char** argv) {
    // The agent's handshake initialises libsodium before any frame is encrypted, which
    // selects its vector implementations; without it the cipher runs its portable code,
    // about three times slower.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "sodium_init falhou\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    Relator rel;
    benchmark::RunSpecifiedBenchmarks(&rel);
    std::printf("\n");
    razao(rel, "BM_comparar_iguais", "BM_memcmp_quadro_inteiro", 1.5);
    razao(rel, "BM_codificar", "BM_tjCompress2_puro", 1.05);
    const int nucleos = PoolCodificacao::nucleos_disponiveis();
    std::printf("núcleos: %d, pool de %d; carga: ", nucleos, tamanho_pool(0));
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        char linha[128] = {};
        if (std::fgets(linha, sizeof linha, f) != nullptr) {
            std::printf("%s", linha);
        }
        std::fclose(f);
    }
    const std::string p1080 = "BM_tela_inteira_1080p/0/real_time",
                      u1080 = "BM_tela_inteira_1080p/1/real_time";
    const std::string p4k = "BM_tela_inteira_4k/0/real_time";
    if (nucleos >= 4) {
        razao(rel, p1080.c_str(), "BM_tjCompress2_puro", 0.35);
    } else {
        std::printf("meta de tempo da tela inteira só com 4 núcleos ou mais\n");
    }
    // The same frames side by side within each iteration (see tela_inteira_lado_a_lado).
    for (const char* ritmo : {"1", "0"}) {
        const std::string b = std::string("BM_lado_a_lado_1080p/0/") + ritmo + "/real_time";
        const bool pausa = ritmo[0] == '1';
        std::printf("1080p lado a lado, %s:\n",
                    pausa ? "a 30 quadros/s (o ritmo do agente)" : "quadros sem pausa entre eles");
        if (nucleos >= 4) {
            razao_contador(rel, "  captura ao último pacote / um tjCompress2", b, "latencia_x_tj",
                           "", "", 0.35, true);
        }
        const double tj = rel.contador(b, "tjCompress2_ms");
        if (tj > 0 && rel.contador(b, "p50_ms") >= 0) {
            // No goal of their own: the goal is on the mean, these show what moves it.
            std::printf(
                "  quadros do pool, mediana / p90 / máximo, x um tjCompress2 = "
                "%.3f / %.3f / %.3f\n",
                rel.contador(b, "p50_ms") / tj, rel.contador(b, "p90_ms") / tj,
                rel.contador(b, "max_ms") / tj);
        }
        razao_contador(rel, "  CPU de todas as threads, pool / uma thread", b, "cpu_x_uma", "", "",
                       1.15, true);
        razao_contador(rel, "  bytes no fio, pool / uma thread", b, "bytes_x_uma", "", "", 1.03,
                       true);
    }
    std::printf("corridas separadas (a velocidade de um núcleo muda entre elas):\n");
    razao_contador(rel, "1080p: CPU por quadro, pool / uma thread", p1080, "cpu_ms_por_quadro",
                   u1080, "cpu_ms_por_quadro", 1.15, true);
    razao_contador(rel, "(a máquina: CPU por quadro, threads independentes / uma)",
                   "BM_codificadores_independentes/0/real_time", "cpu_ms_por_quadro",
                   "BM_codificadores_independentes/1/real_time", "cpu_ms_por_quadro", 1.15, true);
    razao_contador(rel, "1080p: bytes por quadro, pool / uma thread", p1080, "bytes_por_quadro",
                   u1080, "bytes_por_quadro", 1.03, true);
    razao_contador(rel, "1080p: operator new por quadro com o pool", p1080, "new_por_quadro", "",
                   "", 0, true);
    razao_contador(rel, "3840x2160: operator new por quadro com o pool", p4k, "new_por_quadro", "",
                   "", 0, true);
    razao_contador(rel, "3840x2160: quadros de mudança total por segundo", p4k, "quadros_s", "", "",
                   60, false);
    razao_contador(rel, "1080p, uma thread: % do caminho do quadro no canal",
                   "BM_tela_inteira_no_canal/1/real_time", "pct_no_canal", "", "", 5, true);
    razao_contador(rel, "1080p, com o pool: % do caminho do quadro no canal",
                   "BM_tela_inteira_no_canal/0/real_time", "pct_no_canal", "", "", 5, true);
    razao_contador(rel, "tela parada com o pool: % de um núcleo (meta < 2)",
                   "BM_tela_parada_com_pool/iterations:1/real_time", "cpu_pct_nucleo", "", "", 2,
                   true);
    benchmark::Shutdown();
    return 0;
}
