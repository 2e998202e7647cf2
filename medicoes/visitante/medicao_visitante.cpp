// The technician's side of a frame: a whole 1920 x 1080 desktop, packed by the agent's own
// code into PACOTE_QUADRO messages, applied to the viewer's screen (validation, then every
// tile decoded in place into the BGRX surface, the changed rectangles noted for the window)
// beside a bare tjDecompress2 of the same tiles into the same surface. The steady state also
// counts allocations per frame: operator new (this program replaces it) and every malloc,
// TurboJPEG's own included.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codificacao/diferenca.h"
#include "codificacao/empacotamento.h"
#include "codificacao/jpeg.h"
#include "medicoes/comum/contagem_alocacoes.h"
#include "protocolo/codec/mensagens.h"
#include "visitante/sessao.h"
#include "visitante/tela.h"

namespace {

constexpr int W = 1920;
constexpr int H = 1080;
constexpr int QUALIDADE = 70;

// A desktop: flat background, a panel, two windows, a gradient and lines of small strokes.
std::vector<std::uint8_t> escritorio() {
    std::vector<std::uint8_t> px(std::size_t{4} * W * H);
    auto pintar = [&](int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        std::uint8_t* p = &px[(std::size_t(y) * W + x) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0xFF;
    };
    auto retangulo = [&](int x0, int y0, int w, int h, std::uint8_t b, std::uint8_t g,
                         std::uint8_t r) {
        for (int y = y0; y < y0 + h && y < H; ++y)
            for (int x = x0; x < x0 + w && x < W; ++x)
                pintar(x, y, b, g, r);
    };
    retangulo(0, 0, W, H, 0x6B, 0x4A, 0x2E);
    retangulo(0, H - 40, W, 40, 0x30, 0x30, 0x30);
    retangulo(120, 80, 1100, 760, 0xF5, 0xF5, 0xF5);
    retangulo(1300, 200, 540, 600, 0xEE, 0xEE, 0xEE);
    for (int y = 240; y < 500; ++y)
        for (int x = 1320; x < 1820; ++x)
            pintar(x, y, std::uint8_t((x - 1320) / 2), std::uint8_t(y - 240), 0x80);
    std::mt19937 g(7);
    for (int linha = 130; linha < 820; linha += 18)
        for (int x = 140; x < 1200; x += 8)
            for (int k = 0; k < 6; ++k)
                pintar(x + int(g() % 7), linha + int(g() % 13), 40, 40, 40);
    return px;
}

// The messages the agent sends for the whole screen, as it sends them.
const std::vector<std::vector<std::uint8_t>>& mensagens() {
    static const std::vector<std::vector<std::uint8_t>> m = [] {
        std::vector<std::vector<std::uint8_t>> r;
        static std::vector<std::uint8_t> px = escritorio();
        kiv::core::QuadroTela quadro{px.data(), W, H, std::int64_t{4} * W};
        auto c = kiv::core::CodificadorJpeg::criar(QUALIDADE);
        auto e = kiv::core::EmpacotadorQuadros::criar();
        kiv::core::DiferencaQuadros d;
        auto enviar = [&](const std::uint8_t* p, std::size_t n) {
            r.emplace_back(p, p + n);
            return true;
        };
        e->empacotar(quadro, d.comparar(quadro), *c, enviar);
        return r;
    }();
    return m;
}

struct Bloco {
    const std::uint8_t* dados;
    unsigned long tamanho;
    int x, y, largura, altura;
};

std::vector<Bloco> blocos() {
    std::vector<Bloco> b;
    for (const auto& m : mensagens()) {
        std::size_t cursor = 0;
        kiv::dadevi::BlocoQuadro bloco{};
        while (kiv::dadevi::pacote_proximo_bloco(m.data(), m.size(), &cursor, &bloco) ==
               kiv::dadevi::PROTO_OK)
            b.push_back({m.data() + bloco.deslocamento_dados, bloco.tamanho_dados, bloco.x, bloco.y,
                         bloco.largura, bloco.altura});
    }
    return b;
}

void BM_tjDecompress2_puro(benchmark::State& s) {
    const std::vector<Bloco> b = blocos();
    std::vector<std::uint8_t> superficie(std::size_t{4} * W * H);
    tjhandle h = tjInitDecompress();
    long quadros = 0, mallocs = 0;
    for (auto _ : s) {
        const long m0 = long(kiv::medicoes::alocacoes_malloc());
        for (const Bloco& t : b) {
            std::uint8_t* destino = superficie.data() + (std::size_t(t.y) * W + t.x) * 4;
            if (tjDecompress2(h, t.dados, t.tamanho, destino, t.largura, 4 * W, t.altura, TJPF_BGRX,
                              0) != 0) {
                s.SkipWithError("tjDecompress2");
                break;
            }
        }
        mallocs += long(kiv::medicoes::alocacoes_malloc()) - m0;
        ++quadros;
        benchmark::DoNotOptimize(superficie.data());
    }
    tjDestroy(h);
    s.counters["blocos"] = double(b.size());
    // TurboJPEG's own working memory, taken and given back inside each call.
    s.counters["malloc_por_quadro"] = quadros ? double(mallocs) / double(quadros) : 0;
}
BENCHMARK(BM_tjDecompress2_puro)->Unit(benchmark::kMillisecond);

// What the window's observer does per frame: note the rectangles for the redraw.
struct Anotador final : kiv::dadevi::visitante::ObservadorSessao {
    std::vector<kiv::dadevi::visitante::RetanguloTela> pendentes;
    void quadro_aplicado(const kiv::dadevi::visitante::Tela& tela) override {
        pendentes.insert(pendentes.end(), tela.alterados().begin(), tela.alterados().end());
    }
};

void BM_tela_aplicar_quadro(benchmark::State& s) {
    kiv::dadevi::visitante::Tela tela;
    Anotador anotador;
    anotador.pendentes.reserve(8192);
    const auto& m = mensagens();
    kiv::dadevi::InfoQuadro info{};
    // Once, so the surface has its size.
    for (const auto& p : m)
        tela.aplicar_quadro(p.data(), p.size(), info);
    long quadros = 0, news = 0, mallocs = 0;
    for (auto _ : s) {
        const long n0 = long(kiv::medicoes::alocacoes_new());
        const long m0 = long(kiv::medicoes::alocacoes_malloc());
        anotador.pendentes.clear();
        for (const auto& p : m) {
            if (tela.aplicar_quadro(p.data(), p.size(), info)) {
                s.SkipWithError("aplicar_quadro");
                break;
            }
            anotador.quadro_aplicado(tela);
        }
        news += long(kiv::medicoes::alocacoes_new()) - n0;
        mallocs += long(kiv::medicoes::alocacoes_malloc()) - m0;
        ++quadros;
        benchmark::DoNotOptimize(tela.pixels().data());
    }
    s.counters["mensagens"] = double(m.size());
    s.counters["new_por_quadro"] = quadros ? double(news) / double(quadros) : 0;
    s.counters["malloc_por_quadro"] = quadros ? double(mallocs) / double(quadros) : 0;
}
BENCHMARK(BM_tela_aplicar_quadro)->Unit(benchmark::kMillisecond);

class Relator : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                tempos[r.benchmark_name()] =
                    r.GetAdjustedCPUTime() * benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> tempos;  // CPU seconds per iteration
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Relator rel;
    benchmark::RunSpecifiedBenchmarks(&rel);
    const auto a = rel.tempos.find("BM_tela_aplicar_quadro");
    const auto b = rel.tempos.find("BM_tjDecompress2_puro");
    if (a != rel.tempos.end() && b != rel.tempos.end() && b->second > 0) {
        const double x = a->second / b->second;
        std::printf(
            "\nBM_tela_aplicar_quadro / BM_tjDecompress2_puro = %.3fx (meta <= 1.25x): %s\n", x,
            x <= 1.25 ? "atingida" : "NAO atingida");
    }
    benchmark::Shutdown();
    return 0;
}
