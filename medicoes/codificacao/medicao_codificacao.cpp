// Frame differencing, JPEG encoding and packing on 1920 x 1080 frames, each beside the bare
// operation it wraps; the goals are printed as ratios at the end of the run. The steady
// state of compare + encode + pack also counts allocations per frame: operator new (this
// program replaces it) and every malloc, TurboJPEG's own included (this program interposes
// malloc and forwards it to glibc).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codificacao/diferenca.h"
#include "codificacao/empacotamento.h"
#include "codificacao/jpeg.h"
#include "medicoes/comum/contagem_alocacoes.h"

namespace {

using namespace kiv::core;

constexpr int W = 1920;
constexpr int H = 1080;
constexpr int QUALIDADE = 70;

struct Quadro {
    std::vector<std::uint8_t> px = std::vector<std::uint8_t>(std::size_t{4} * W * H);
    QuadroTela tela() const { return QuadroTela{px.data(), W, H, std::int64_t{4} * W}; }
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

// Console output as usual, plus the real time per iteration of each benchmark for the
// ratios.
class Relator : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
                tempos[r.benchmark_name()] =
                    r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(r.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> tempos;  // seconds
};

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
    benchmark::Initialize(&argc, argv);
    Relator rel;
    benchmark::RunSpecifiedBenchmarks(&rel);
    std::printf("\n");
    razao(rel, "BM_comparar_iguais", "BM_memcmp_quadro_inteiro", 1.5);
    razao(rel, "BM_codificar", "BM_tjCompress2_puro", 1.05);
    benchmark::Shutdown();
    return 0;
}
