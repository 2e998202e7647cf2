// Rate of one 256 MiB file moved between two transfer managers (the agent's and the
// technician's) over an encrypted loopback channel, from enviar_arquivo until the sender
// holds the receiver's verified result, beside the bare rates of the SHA-256 the transfers
// use (OpenSSL's EVP), of libsodium's portable one, and of the secretstream cipher over the
// same bytes in the same 64 KiB chunks. Goal: the transfer keeps at least 50 % of the bare
// cipher's push rate, the median of alternating rounds of the two.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/auditoria.h"
#include "medicoes/comum/enlace.h"
#include "medicoes/comum/rodadas.h"
#include "protocolo/canal.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/pacote.h"
#include "protocolo/tcp_linux.h"
#include "transferencias/gerenciador.h"
#include "transferencias/resumo_sha256.h"

namespace {

using namespace kiv::base;
using namespace kiv::protocolo;
using namespace kiv::codec;
using namespace kiv::transferencias;
using namespace kiv::contrato;
namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;

constexpr std::size_t TAMANHO_ARQUIVO = 256u * 1024 * 1024;
constexpr std::size_t BLOCO = TAMANHO_BLOCO_TRANSFERENCIA;

// Transfer (caminho) and bare cipher (referencia) rates, by round.
kiv::medicoes::Rodadas taxas;
// Share of the transfers' wall time the two busiest threads ran (the sender's and the
// receiver's, each with its cipher), and how often each went to sleep per MiB, by round: a
// thread well below 100 % waits for something (the window, a buffer, the socket).
std::vector<double> ocupacao[2];
std::vector<double> esperas_por_mib[2];
// The same two threads' time on a CPU per MiB moved, to set beside the bare cipher's (which
// runs alone, so its wall time is its CPU time): what each side spends per byte beyond the
// cipher itself.
std::vector<double> cpu_ms_por_mib[2];
// How many of the machine's CPUs the hypervisor took for other guests, on average, during
// the transfers of a round: a virtual machine's threads then stall for milliseconds, and
// every wake-up in the window's round trip gets slower.
std::vector<double> cpus_roubadas;
double taxa_sha256 = 0;
double taxa_sha256_openssl = 0;

// The bytes every benchmark works on, made once.
const std::vector<std::uint8_t>& conteudo() {
    static const std::vector<std::uint8_t> c = [] {
        std::vector<std::uint8_t> v(TAMANHO_ARQUIVO);
        randombytes_buf(v.data(), v.size());
        return v;
    }();
    return c;
}

class Pasta {
  public:
    Pasta() {
        std::string modelo = (fs::temp_directory_path() / "kiv-medicao-XXXXXX").string();
        if (::mkdtemp(modelo.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        caminho_ = modelo;
    }
    ~Pasta() {
        std::error_code e;
        fs::remove_all(caminho_, e);
    }
    const fs::path& caminho() const { return caminho_; }

  private:
    fs::path caminho_;
};

// Time on a CPU and voluntary context switches of every thread of this process, by id.
struct UsoThread {
    std::uint64_t ns = 0;
    std::uint64_t esperas = 0;
};

std::map<std::string, UsoThread> uso_das_threads() {
    std::map<std::string, UsoThread> uso;
    std::error_code e;
    for (const auto& tarefa : fs::directory_iterator("/proc/self/task", e)) {
        UsoThread u;
        std::ifstream schedstat(tarefa.path() / "schedstat");
        if (!(schedstat >> u.ns)) {
            continue;  // ended meanwhile
        }
        std::ifstream status(tarefa.path() / "status");
        for (std::string linha; std::getline(status, linha);) {
            if (linha.rfind("voluntary_ctxt_switches:", 0) == 0) {
                u.esperas = std::strtoull(linha.c_str() + linha.find(':') + 1, nullptr, 10);
            }
        }
        uso[tarefa.path().filename().string()] = u;
    }
    return uso;
}

// The CPU time the hypervisor took from this guest, all CPUs together, in seconds; 0 when
// /proc/stat cannot be read.
double segundos_roubados() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    std::uint64_t campo[8] = {};
    if (!(stat >> cpu) || cpu != "cpu") {
        return 0;
    }
    for (std::uint64_t& c : campo) {
        if (!(stat >> c)) {
            return 0;
        }
    }
    // user nice system idle iowait irq softirq steal, in clock ticks.
    return static_cast<double>(campo[7]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using kiv::medicoes::Contexto;
using kiv::medicoes::estabelecer;
using kiv::medicoes::Ligacao;
using kiv::medicoes::ligar;

// One end: a manager and the thread that receives for it, as the session's input thread
// does; whoever waits is woken when a transfer result arrives (the sender's final step).
// Waking it at every packet would have it read the list, under the manager's lock, some
// thousands of times per file: the waiter would be measured, not the transfer (the
// session's tab reads the list a few times a second).
class Lado {
  public:
    Lado(Canal& canal, std::int32_t papel, const fs::path& pasta)
        : canal_(canal),
          auditoria_(pasta / "auditoria"),
          gerenciador_(canal, ConfigTransferencias{papel, 1LL << 40, pasta / "recebidos"},
                       auditoria_, ContextoAuditoria{}) {
        recepcao_ = std::thread([this] {
            std::vector<std::uint8_t> p;
            bool final = false;
            while (canal_.receber(p, MAXIMO_PACOTE_VISITANTE, final)) {
                // The type first: a data chunk's buffer goes to the manager.
                InfoPacote info{};
                const bool resultado = pacote_inspecionar(p.data(), p.size(), &info) == PROTO_OK &&
                                       info.tipo == PACOTE_ARQUIVO_RESULTADO;
                gerenciador_.tratar_pacote(p);
                if (resultado) {
                    {
                        std::lock_guard t(mutex_);
                        ++pacotes_;
                    }
                    condicao_.notify_all();
                }
            }
            std::lock_guard t(mutex_);
            parado_ = true;
            condicao_.notify_all();
        });
    }
    ~Lado() {
        if (recepcao_.joinable()) {
            recepcao_.join();
        }
    }
    GerenciadorTransferencias& g() { return gerenciador_; }
    // Until transfer `id` (outgoing) is final; its final state.
    EstadoTransferencia esperar_final(std::uint32_t id) {
        std::unique_lock t(mutex_);
        for (;;) {
            t.unlock();
            for (const auto& i : gerenciador_.transferencias()) {
                if (i.id == id && i.direcao == DirecaoTransferencia::saida &&
                    !transferencia_ativa(i.estado)) {
                    return i.estado;
                }
            }
            t.lock();
            if (parado_) {
                return TRANSF_FALHOU;
            }
            const std::uint64_t visto = pacotes_;
            condicao_.wait(t, [&] { return pacotes_ != visto || parado_; });
        }
    }

  private:
    Canal& canal_;
    Auditoria auditoria_;
    GerenciadorTransferencias gerenciador_;
    std::mutex mutex_;
    std::condition_variable condicao_;
    std::uint64_t pacotes_ = 0;
    bool parado_ = false;
    std::thread recepcao_;
};

void BM_Transferencia(benchmark::State& state, int rodada) {
    Pasta pasta;
    const fs::path origem = pasta.caminho() / "origem.bin";
    {
        std::ofstream f(origem, std::ios::binary);
        f.write(reinterpret_cast<const char*>(conteudo().data()),
                static_cast<std::streamsize>(conteudo().size()));
    }
    Ligacao l = ligar();
    Contexto ctx_v(handshake_criar(PapelHandshake::visitante)),
        ctx_a(handshake_criar(PapelHandshake::dadevi));
    estabelecer(ctx_v.get(), ctx_a.get());
    Canal canal_a(*l.dadevi), canal_v(*l.visitante);
    canal_a.definir_contexto(ctx_a.get());
    canal_v.definir_contexto(ctx_v.get());
    fs::create_directories(pasta.caminho() / "agente");
    fs::create_directories(pasta.caminho() / "tecnico");
    double segundos = 0;
    double ns_ocupado[2] = {0, 0};
    double esperas[2] = {0, 0};
    double roubados = 0;
    {
        Lado agente(canal_a, 0, pasta.caminho() / "agente");
        Lado tecnico(canal_v, 1, pasta.caminho() / "tecnico");
        std::uint32_t id = 2;
        for (auto _ : state) {
            const std::map<std::string, UsoThread> uso_antes = uso_das_threads();
            const double roubados_antes = segundos_roubados();
            const auto inicio = Relogio::now();
            std::string erro;
            if (!agente.g().enviar_arquivo(origem, erro)) {
                state.SkipWithError(erro.c_str());
                break;
            }
            if (agente.esperar_final(id) != TRANSF_CONCLUIDA) {
                state.SkipWithError("transferência não concluída");
                break;
            }
            segundos += std::chrono::duration<double>(Relogio::now() - inicio).count();
            roubados += segundos_roubados() - roubados_antes;
            state.SetIterationTime(std::chrono::duration<double>(Relogio::now() - inicio).count());
            // Threads of this transfer alone (the reader's and the digest's) have ended and
            // are not counted; the two busiest are the managers' sending thread and the
            // receiving thread, which outlive every transfer.
            std::vector<UsoThread> deltas;
            for (const auto& [tarefa, depois] : uso_das_threads()) {
                const auto antes = uso_antes.find(tarefa);
                UsoThread d = depois;
                if (antes != uso_antes.end()) {
                    d.ns -= antes->second.ns;
                    d.esperas -= antes->second.esperas;
                }
                deltas.push_back(d);
            }
            std::sort(deltas.begin(), deltas.end(),
                      [](const UsoThread& a, const UsoThread& b) { return a.ns > b.ns; });
            for (std::size_t i = 0; i < 2 && i < deltas.size(); ++i) {
                ns_ocupado[i] += static_cast<double>(deltas[i].ns);
                esperas[i] += static_cast<double>(deltas[i].esperas);
            }
            std::error_code e;
            fs::remove_all(pasta.caminho() / "tecnico" / "recebidos", e);
            id += 2;
        }
        l.dadevi->fechar();
        l.visitante->fechar();
    }
    const double bytes = static_cast<double>(state.iterations()) * TAMANHO_ARQUIVO;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(TAMANHO_ARQUIVO));
    if (segundos > 0) {
        taxas.caminho[rodada] = bytes / segundos;
        state.counters["MiB/s"] = taxas.caminho[rodada] / (1024.0 * 1024.0);
        const double mib = bytes / (1024.0 * 1024.0);
        for (int i = 0; i < 2; ++i) {
            ocupacao[i].push_back(ns_ocupado[i] / (segundos * 1e9));
            esperas_por_mib[i].push_back(esperas[i] / mib);
            cpu_ms_por_mib[i].push_back(ns_ocupado[i] / 1e6 / mib);
        }
        state.counters["ocupacao_1"] = ocupacao[0].back();
        state.counters["ocupacao_2"] = ocupacao[1].back();
        state.counters["cpu_ms_por_MiB_1"] = cpu_ms_por_mib[0].back();
        state.counters["cpu_ms_por_MiB_2"] = cpu_ms_por_mib[1].back();
        cpus_roubadas.push_back(roubados / segundos);
        state.counters["cpus_roubadas"] = cpus_roubadas.back();
    }
}

void BM_Sha256Pura(benchmark::State& state) {
    const auto& c = conteudo();
    std::uint8_t digesto[crypto_hash_sha256_BYTES];
    double segundos = 0;
    for (auto _ : state) {
        const auto inicio = Relogio::now();
        crypto_hash_sha256_state h;
        crypto_hash_sha256_init(&h);
        for (std::size_t i = 0; i < c.size(); i += BLOCO) {
            crypto_hash_sha256_update(&h, c.data() + i, std::min(BLOCO, c.size() - i));
        }
        crypto_hash_sha256_final(&h, digesto);
        benchmark::DoNotOptimize(digesto);
        segundos += std::chrono::duration<double>(Relogio::now() - inicio).count();
    }
    taxa_sha256 = static_cast<double>(state.iterations()) * TAMANHO_ARQUIVO / segundos;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(TAMANHO_ARQUIVO));
    state.counters["MiB/s"] = taxa_sha256 / (1024.0 * 1024.0);
}

void BM_Sha256OpenSsl(benchmark::State& state) {
    const auto& c = conteudo();
    std::uint8_t digesto[TAMANHO_RESUMO_SHA256];
    double segundos = 0;
    for (auto _ : state) {
        const auto inicio = Relogio::now();
        ResumoSha256 h;
        for (std::size_t i = 0; i < c.size(); i += BLOCO) {
            h.atualizar(c.data() + i, std::min(BLOCO, c.size() - i));
        }
        h.digesto(digesto);
        benchmark::DoNotOptimize(digesto);
        segundos += std::chrono::duration<double>(Relogio::now() - inicio).count();
    }
    taxa_sha256_openssl = static_cast<double>(state.iterations()) * TAMANHO_ARQUIVO / segundos;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(TAMANHO_ARQUIVO));
    state.counters["MiB/s"] = taxa_sha256_openssl / (1024.0 * 1024.0);
}

void BM_CifraPura(benchmark::State& state, int rodada) {
    const auto& c = conteudo();
    std::vector<std::uint8_t> saida(BLOCO + 64 + crypto_secretstream_xchacha20poly1305_ABYTES);
    std::uint8_t chave[crypto_secretstream_xchacha20poly1305_KEYBYTES];
    std::uint8_t cabecalho[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
    crypto_secretstream_xchacha20poly1305_keygen(chave);
    crypto_secretstream_xchacha20poly1305_state fluxo;
    crypto_secretstream_xchacha20poly1305_init_push(&fluxo, cabecalho, chave);
    double segundos = 0;
    for (auto _ : state) {
        const auto inicio = Relogio::now();
        for (std::size_t i = 0; i < c.size(); i += BLOCO) {
            crypto_secretstream_xchacha20poly1305_push(
                &fluxo, saida.data(), nullptr, c.data() + i, std::min(BLOCO, c.size() - i), nullptr,
                0, crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
            benchmark::DoNotOptimize(saida.data());
            benchmark::ClobberMemory();
        }
        const double s = std::chrono::duration<double>(Relogio::now() - inicio).count();
        state.SetIterationTime(s);
        segundos += s;
    }
    sodium_memzero(chave, sizeof chave);
    taxas.referencia[rodada] = static_cast<double>(state.iterations()) * TAMANHO_ARQUIVO / segundos;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(TAMANHO_ARQUIVO));
    state.counters["MiB/s"] = taxas.referencia[rodada] / (1024.0 * 1024.0);
}

BENCHMARK(BM_Sha256Pura)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256OpenSsl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Round by round: the bare cipher, then the transfer.
const bool rodadas_registradas =
    (kiv::medicoes::registrar_rodadas(
         "BM_CifraPura", BM_CifraPura, "BM_Transferencia", BM_Transferencia,
         [](benchmark::internal::Benchmark* b) {
             b->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
         }),
     true);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    if (const auto razoes = taxas.razoes(); !razoes.empty()) {
        using kiv::medicoes::listar;
        using kiv::medicoes::mediana;
        const double razao = mediana(razoes);
        constexpr double MIB = 1024.0 * 1024.0;
        std::printf("SHA-256 do OpenSSL %.0f MiB/s, da libsodium %.0f MiB/s\n",
                    taxa_sha256_openssl / MIB, taxa_sha256 / MIB);
        std::printf("transferência de 256 MiB, MiB/s por rodada: %s; cifra pura: %s\n",
                    listar(taxas.caminho, 1.0 / MIB).c_str(),
                    listar(taxas.referencia, 1.0 / MIB).c_str());
        std::printf(
            "transferência / cifra pura, %zu rodadas: %s %%; mediana %.1f %% (meta >= 50 %%): %s\n",
            razoes.size(), listar(razoes, 100.0).c_str(), 100.0 * razao,
            razao >= 0.5 ? "atingida" : "NAO atingida");
        std::printf(
            "as duas linhas mais ocupadas da transferência (medianas): %.0f %% e %.0f %% do tempo "
            "na CPU, %.1f e %.1f esperas por MiB\n",
            100.0 * mediana(ocupacao[0]), 100.0 * mediana(ocupacao[1]), mediana(esperas_por_mib[0]),
            mediana(esperas_por_mib[1]));
        std::vector<double> cifra_ms_por_mib;
        for (const double taxa : taxas.referencia) {
            if (taxa > 0) {
                cifra_ms_por_mib.push_back(1e3 * MIB / taxa);
            }
        }
        std::printf(
            "CPU por MiB (medianas): as duas linhas %.2f e %.2f ms, a cifra pura %.2f ms; o "
            "hipervisor tomou em média %.2f CPUs durante as transferências\n",
            mediana(cpu_ms_por_mib[0]), mediana(cpu_ms_por_mib[1]), mediana(cifra_ms_por_mib),
            mediana(cpus_roubadas));
        if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
            char linha[128] = {};
            if (std::fgets(linha, sizeof linha, f) != nullptr) {
                std::printf("carga: %s", linha);
            }
            std::fclose(f);
        }
    }
    benchmark::Shutdown();
    return 0;
}
