// Throughput of the encrypted channel over loopback TCP, sender thread to receiver
// thread, beside the bare secretstream push on the same sizes: one thread's ceiling on this
// machine, since one packet is encrypted by one thread. Kept as a regression guard: the
// ratio to the bare cipher is printed for comparison between runs, and once its buffers
// have grown the channel allocates nothing per packet (counted with a replaced operator
// new, goal 0). How much of a frame's time goes to the channel is measured where the frame
// is made, by medicao_codificacao (goal: below 5 %).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "medicoes/comum/contagem_alocacoes.h"
#include "medicoes/comum/enlace.h"
#include "protocolo/canal.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/pacote.h"
#include "protocolo/tcp_linux.h"

namespace {

using namespace kiv::protocolo;
using namespace kiv::codec;
using Relogio = std::chrono::steady_clock;

// Bytes per second of the last run of each benchmark, by packet size.
std::map<int64_t, double> taxa_canal;
std::map<int64_t, double> taxa_cifra;
std::map<int64_t, double> alocacoes_por_pacote;

using kiv::medicoes::Ligacao;
using kiv::medicoes::ligar;

// The agent sends frames, the technician's viewer receives them: the direction of the
// session's bulk traffic.
void BM_Canal(benchmark::State& state) {
    const size_t tamanho = static_cast<size_t>(state.range(0));
    Ligacao l = ligar();
    const kiv::medicoes::ResultadoFluxo r = kiv::medicoes::medir_fluxo(
        state, *l.dadevi, [&]() -> Conexao& { return *l.visitante; }, tamanho,
        kiv::medicoes::alocacoes_new);
    if (r.bytes_por_segundo == 0) {
        return;
    }
    const double por_pacote =
        static_cast<double>(r.alocacoes) / static_cast<double>(state.iterations());
    state.counters["alocacoes_por_pacote"] = por_pacote;
    taxa_canal[state.range(0)] = r.bytes_por_segundo;
    alocacoes_por_pacote[state.range(0)] = por_pacote;
}

// The bare cipher: one push of the whole packet into a reused buffer.
void BM_CifraPura(benchmark::State& state) {
    const size_t tamanho = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> pacote(tamanho),
        saida(tamanho + crypto_secretstream_xchacha20poly1305_ABYTES);
    randombytes_buf(pacote.data(), pacote.size());
    uint8_t chave[crypto_secretstream_xchacha20poly1305_KEYBYTES];
    uint8_t cabecalho[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
    crypto_secretstream_xchacha20poly1305_keygen(chave);
    crypto_secretstream_xchacha20poly1305_state fluxo;
    crypto_secretstream_xchacha20poly1305_init_push(&fluxo, cabecalho, chave);
    const auto inicio = Relogio::now();
    for (auto _ : state) {
        crypto_secretstream_xchacha20poly1305_push(
            &fluxo, saida.data(), nullptr, pacote.data(), pacote.size(), nullptr, 0,
            crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
        benchmark::DoNotOptimize(saida.data());
        benchmark::ClobberMemory();
    }
    const double segundos = std::chrono::duration<double>(Relogio::now() - inicio).count();
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(tamanho);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tamanho));
    state.counters["fim_a_fim_MiB/s"] = bytes / segundos / (1024.0 * 1024.0);
    taxa_cifra[state.range(0)] = bytes / segundos;
}

// The transport alone: the same bytes through the same loopback connection, written with
// a prefix and read back without any cipher. Shows how much of the channel's time is the
// kernel's copying rather than the channel's own work.
void BM_TcpPuro(benchmark::State& state) {
    const size_t tamanho = static_cast<size_t>(state.range(0));
    Ligacao l = ligar();
    std::vector<uint8_t> pacote(tamanho, 0x5A);
    std::atomic<int64_t> recebidos{0};
    std::thread receptor([&] {
        std::vector<uint8_t> p(tamanho);
        for (;;) {
            uint8_t prefixo[4];
            if (!l.visitante->ler(prefixo, 4) || prefixo[0] == 0xFF ||
                !l.visitante->ler(p.data(), p.size())) {
                break;
            }
            recebidos.fetch_add(1);
            recebidos.notify_all();
        }
    });
    const uint8_t prefixo[4] = {1, 2, 3, 4};
    const auto inicio = Relogio::now();
    for (auto _ : state) {
        if (!l.dadevi->escrever(prefixo, 4) || !l.dadevi->escrever(pacote.data(), pacote.size())) {
            state.SkipWithError("escrever falhou");
            break;
        }
    }
    for (int64_t v = recebidos.load(); v < state.iterations(); v = recebidos.load()) {
        recebidos.wait(v);
    }
    const double segundos = std::chrono::duration<double>(Relogio::now() - inicio).count();
    const uint8_t fim[4] = {0xFF, 0, 0, 0};
    l.dadevi->escrever(fim, 4);
    receptor.join();
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(tamanho);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tamanho));
    state.counters["fim_a_fim_MiB/s"] = bytes / segundos / (1024.0 * 1024.0);
}

// Two senders sharing one channel, as a session's frames and a file transfer's chunk
// batches do: one thread sends 432 KB packets (a 1080p frame), the other batches of four
// 64 KiB packets, and one receiver decrypts them all. The time per iteration is what one
// frame's send takes while batches compete for the channel; the counter is the bytes of
// both per second.
void BM_CanalDoisRemetentes(benchmark::State& state) {
    constexpr size_t QUADRO = 432 * 1024;
    constexpr size_t BLOCO = 64 * 1024;
    constexpr size_t LOTE = 4;
    Ligacao l = ligar();
    kiv::medicoes::Contexto ctx_v(handshake_criar(PapelHandshake::visitante)),
        ctx_a(handshake_criar(PapelHandshake::dadevi));
    kiv::medicoes::estabelecer(ctx_v.get(), ctx_a.get());
    Canal envio(*l.dadevi), recepcao(*l.visitante);
    envio.definir_contexto(ctx_a.get());
    recepcao.definir_contexto(ctx_v.get());
    std::vector<uint8_t> quadro(QUADRO), blocos(LOTE * BLOCO);
    randombytes_buf(quadro.data(), quadro.size());
    randombytes_buf(blocos.data(), blocos.size());
    Canal::PacoteLote lote[LOTE];
    for (size_t i = 0; i < LOTE; ++i) {
        lote[i] = {blocos.data() + i * BLOCO, BLOCO};
    }
    std::atomic<bool> parar{false};
    std::atomic<int64_t> bytes_recebidos{0};
    std::thread receptor([&] {
        std::vector<uint8_t> p;
        bool final = false;
        while (recepcao.receber(p, TAMANHO_MAXIMO_PACOTE, final) && !final) {
            bytes_recebidos.fetch_add(static_cast<int64_t>(p.size()), std::memory_order_relaxed);
        }
    });
    // The chunk sender runs for as long as the frames do.
    std::thread blocos_saindo([&] {
        while (!parar.load(std::memory_order_relaxed) && envio.enviar_lote(lote, LOTE)) {
        }
    });
    const auto inicio = Relogio::now();
    const int64_t antes = bytes_recebidos.load();
    for (auto _ : state) {
        if (!envio.enviar(quadro.data(), quadro.size(), false)) {
            state.SkipWithError("enviar falhou");
            break;
        }
    }
    const double segundos = std::chrono::duration<double>(Relogio::now() - inicio).count();
    const double bytes = static_cast<double>(bytes_recebidos.load() - antes);
    parar.store(true);
    blocos_saindo.join();
    const uint8_t fim = 0;
    envio.enviar(&fim, 1, true);
    receptor.join();
    state.counters["fim_a_fim_MiB/s"] = bytes / segundos / (1024.0 * 1024.0);
}

constexpr int64_t KIB_64 = 64 * 1024;
constexpr int64_t MIB_4 = 4 * 1024 * 1024;

BENCHMARK(BM_CifraPura)->Arg(KIB_64)->Arg(MIB_4)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Canal)->Arg(KIB_64)->Arg(MIB_4)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_TcpPuro)->Arg(KIB_64)->Arg(MIB_4)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CanalDoisRemetentes)->MinTime(1.0)->UseRealTime();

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
    for (const auto& [tamanho, canal] : taxa_canal) {
        const auto cifra = taxa_cifra.find(tamanho);
        if (cifra == taxa_cifra.end()) {
            continue;
        }
        const double razao = canal / cifra->second;
        const double alocacoes = alocacoes_por_pacote[tamanho];
        std::printf(
            "canal/cifra pura, pacotes de %lld KiB: %.1f %% (canal %.0f MiB/s, teto de uma "
            "thread na cifra %.0f MiB/s; guarda de regressão, sem meta); alocações por pacote: "
            "%.3f (meta 0): %s\n",
            static_cast<long long>(tamanho / 1024), 100.0 * razao, canal / (1024.0 * 1024.0),
            cifra->second / (1024.0 * 1024.0), alocacoes,
            alocacoes == 0 ? "atingida" : "NAO atingida");
    }
    benchmark::Shutdown();
    return 0;
}
