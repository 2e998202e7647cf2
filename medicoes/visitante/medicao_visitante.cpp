// The technician's side of a frame: a whole desktop of 1920 x 1080 and of 3840 x 2160,
// packed by the agent's own code (its encoder pool, as it runs on this machine) into
// PACOTE_QUADRO messages, applied to the viewer's screen (validation, then every tile
// decoded in place into the BGRX surface, the changed rectangles noted for the window) by
// the screen's decoder pool and by one thread, beside a bare tjDecompress2 of the same tiles
// into the same surface. The steady state also counts allocations per frame: operator new
// (this program replaces it) and every malloc, TurboJPEG's own included. Wall-clock time
// per frame is what the technician waits before the acknowledgement; CPU time per frame is
// the calling thread's alone.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codificacao/diferenca.h"
#include "codificacao/empacotamento.h"
#include "codificacao/jpeg.h"
#include "codificacao/pool_codificacao.h"
#include "medicoes/comum/contagem_alocacoes.h"
#include "protocolo/codec/mensagens.h"
#include "visitante/sessao.h"
#include "visitante/tela.h"

namespace {

constexpr int QUALIDADE = 70;

// A desktop: flat background, a panel, two windows, a gradient and lines of small strokes,
// laid out on 1920 x 1080 and repeated over a larger screen.
std::vector<std::uint8_t> escritorio(int W, int H) {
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
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (x >= 1920 || y >= 1080)
                std::memcpy(&px[(std::size_t(y) * W + x) * 4],
                            &px[(std::size_t(y % 1080) * W + x % 1920) * 4], 4);
    return px;
}

// The messages the agent sends for the whole screen, as it sends them.
struct Cenario {
    int largura = 0, altura = 0;
    std::vector<std::vector<std::uint8_t>> mensagens;
};

const Cenario& cenario(int largura) {
    static std::map<int, Cenario> cenarios;
    Cenario& c = cenarios[largura];
    if (c.mensagens.empty()) {
        c.largura = largura;
        c.altura = largura == 3840 ? 2160 : 1080;
        std::vector<std::uint8_t> px = escritorio(c.largura, c.altura);
        kiv::captura::QuadroTela quadro{px.data(), c.largura, c.altura,
                                        std::int64_t{4} * c.largura};
        auto codificador = kiv::codificacao::CodificadorJpeg::criar(QUALIDADE);
        auto pool = kiv::codificacao::PoolCodificacao::criar(QUALIDADE);
        auto e = kiv::codificacao::EmpacotadorQuadros::criar(pool.get());
        kiv::codificacao::DiferencaQuadros d;
        auto enviar = [&](const std::uint8_t* p, std::size_t n) {
            c.mensagens.emplace_back(p, p + n);
            return true;
        };
        e->empacotar(quadro, d.comparar(quadro), *codificador, enviar);
    }
    return c;
}

struct Bloco {
    const std::uint8_t* dados;
    unsigned long tamanho;
    int x, y, largura, altura;
};

std::vector<Bloco> blocos(const Cenario& c) {
    std::vector<Bloco> b;
    for (const auto& m : c.mensagens) {
        std::size_t cursor = 0;
        kiv::codec::BlocoQuadro bloco{};
        while (kiv::codec::pacote_proximo_bloco(m.data(), m.size(), &cursor, &bloco) ==
               kiv::codec::PROTO_OK)
            b.push_back({m.data() + bloco.deslocamento_dados, bloco.tamanho_dados, bloco.x, bloco.y,
                         bloco.largura, bloco.altura});
    }
    return b;
}

void BM_tjDecompress2_puro(benchmark::State& s) {
    const Cenario& c = cenario(int(s.range(0)));
    const std::vector<Bloco> b = blocos(c);
    std::vector<std::uint8_t> superficie(std::size_t{4} * c.largura * c.altura);
    tjhandle h = tjInitDecompress();
    long quadros = 0, mallocs = 0;
    for (auto _ : s) {
        const long m0 = long(kiv::medicoes::alocacoes_malloc());
        for (const Bloco& t : b) {
            std::uint8_t* destino = superficie.data() + (std::size_t(t.y) * c.largura + t.x) * 4;
            if (tjDecompress2(h, t.dados, t.tamanho, destino, t.largura, 4 * c.largura, t.altura,
                              TJPF_BGRX, 0) != 0) {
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

// What the window's observer does per frame: note the rectangles for the redraw.
struct Anotador final : kiv::visitante::ObservadorSessao {
    std::vector<kiv::visitante::RetanguloTela> pendentes;
    void quadro_aplicado(const kiv::visitante::Tela& tela) override {
        pendentes.insert(pendentes.end(), tela.alterados().begin(), tela.alterados().end());
    }
};

// range(0): the screen's width; range(1): decoders (0: the screen as the viewer makes it,
// sized for this machine).
void BM_tela_aplicar_quadro(benchmark::State& s) {
    const Cenario& c = cenario(int(s.range(0)));
    auto tela = s.range(1) == 0 ? std::make_unique<kiv::visitante::Tela>()
                                : std::make_unique<kiv::visitante::Tela>(int(s.range(1)));
    Anotador anotador;
    anotador.pendentes.reserve(8192);
    const auto& m = c.mensagens;
    kiv::codec::InfoQuadro info{};
    // Filled only by a failed frame, so a good one still allocates nothing.
    std::string erro;
    // Once, so the surface has its size.
    for (const auto& p : m)
        tela->aplicar_quadro(p.data(), p.size(), info, erro);
    long quadros = 0, news = 0, mallocs = 0;
    for (auto _ : s) {
        const long n0 = long(kiv::medicoes::alocacoes_new());
        const long m0 = long(kiv::medicoes::alocacoes_malloc());
        anotador.pendentes.clear();
        for (const auto& p : m) {
            if (!tela->aplicar_quadro(p.data(), p.size(), info, erro)) {
                s.SkipWithError("aplicar_quadro");
                break;
            }
            anotador.quadro_aplicado(*tela);
        }
        news += long(kiv::medicoes::alocacoes_new()) - n0;
        mallocs += long(kiv::medicoes::alocacoes_malloc()) - m0;
        ++quadros;
        benchmark::DoNotOptimize(tela->pixels());
    }
    s.counters["mensagens"] = double(m.size());
    s.counters["decodificadores"] = double(tela->decodificadores());
    s.counters["new_por_quadro"] = quadros ? double(news) / double(quadros) : 0;
    s.counters["malloc_por_quadro"] = quadros ? double(mallocs) / double(quadros) : 0;
}

// Side by side for each size: the bare decoder, one thread, the pool.
void registrar() {
    for (int largura : {1920, 3840}) {
        benchmark::RegisterBenchmark("BM_tjDecompress2_puro", BM_tjDecompress2_puro)
            ->Args({largura})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        for (int decodificadores : {1, 0})
            benchmark::RegisterBenchmark("BM_tela_aplicar_quadro", BM_tela_aplicar_quadro)
                ->Args({largura, decodificadores})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
}

class Relator : public benchmark::ConsoleReporter {
  public:
    struct Tempos {
        double real = 0, cpu = 0;  // seconds per iteration
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
                const double m = benchmark::GetTimeUnitMultiplier(r.time_unit);
                tempos[r.benchmark_name()] = {r.GetAdjustedRealTime() / m,
                                              r.GetAdjustedCPUTime() / m};
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Tempos> tempos;
};

std::string carga() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    char linha[128] = "?";
    if (f != nullptr) {
        if (std::fgets(linha, sizeof linha, f) == nullptr)
            linha[0] = 0;
        std::fclose(f);
    }
    std::string s = linha;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registrar();
    Relator rel;
    const std::string carga_antes = carga();
    benchmark::RunSpecifiedBenchmarks(&rel);
    std::printf("\ncarga (/proc/loadavg): antes %s; depois %s; núcleos disponíveis: %d\n",
                carga_antes.c_str(), carga().c_str(),
                kiv::codificacao::PoolTrabalhadores::nucleos_disponiveis());
    auto achar = [&](const std::string& nome) -> const Relator::Tempos* {
        const auto i = rel.tempos.find(nome);
        return i == rel.tempos.end() || i->second.real <= 0 ? nullptr : &i->second;
    };
    for (int largura : {1920, 3840}) {
        const std::string w = std::to_string(largura);
        const auto* puro = achar("BM_tjDecompress2_puro/" + w + "/real_time");
        const auto* uma = achar("BM_tela_aplicar_quadro/" + w + "/1/real_time");
        const auto* pool = achar("BM_tela_aplicar_quadro/" + w + "/0/real_time");
        if (puro == nullptr || uma == nullptr || pool == nullptr)
            continue;
        std::printf(
            "\n%s: tjDecompress2 puro %.2f ms, uma thread %.2f ms, pool %.2f ms por quadro\n",
            largura == 3840 ? "3840x2160" : "1920x1080", puro->real * 1e3, uma->real * 1e3,
            pool->real * 1e3);
        // One thread pays only for validation and bookkeeping over the bare decoder.
        const double x = uma->cpu / puro->cpu;
        std::printf("  uma thread / tjDecompress2 puro (CPU) = %.3fx (meta <= 1.25x): %s\n", x,
                    x <= 1.25 ? "atingida" : "NAO atingida");
        const double p = pool->real / puro->real;
        std::printf(
            "  pool / tjDecompress2 puro (tempo real) = %.3fx; pool / uma thread = %.3fx; "
            "%.0f quadros/s com o pool (uma thread: %.0f)\n",
            p, pool->real / uma->real, 1 / pool->real, 1 / uma->real);
    }
    benchmark::Shutdown();
    return 0;
}
