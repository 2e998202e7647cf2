/*
 * Builds a connected pair of TCP ends and a matched pair of handshake contexts, and times one-way
 * encrypted traffic. The timing function pairs two contexts of its own, then sends from the
 * calling thread while a second thread receives. The threads share atomics: a packet count the
 * sender waits on, a failure flag and the receiver's CPU stamps. The connections come from the
 * caller, so the same measurement serves different routes.
 */
#include "medicoes/comum/enlace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <sodium.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/canal.h"
#include "protocolo/tcp_linux.h"

namespace kiv::medicoes {

using namespace kiv::protocolo;

Ligacao ligar() {
    std::string erro;
    // Port 0 lets the kernel choose a free port, read back below for connect.
    auto servidor = criar_servidor(0, erro);
    if (!servidor) {
        std::fprintf(stderr, "criar_servidor: %s\n", erro.c_str());
        std::exit(1);
    }
    const uint16_t porta = servidor->porta();
    const int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in e = {};
    e.sin_family = AF_INET;
    e.sin_port = htons(porta);
    e.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection from the listen queue, so connect can finish before
    // aceitar runs on this same thread.
    if (d < 0 || ::connect(d, reinterpret_cast<sockaddr*>(&e), sizeof e) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int um = 1;
    ::setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    Ligacao l;
    l.visitante = std::make_unique<ConexaoLinux>(d, "127.0.0.1");
    l.dadevi = servidor->aceitar();
    return l;
}

void estabelecer(codec::ContextoHandshake* visitante, codec::ContextoHandshake* dadevi) {
    uint8_t sal[16] = {1}, chave[32] = {2};
    uint8_t ola[64], resposta[64], conf_v[64], conf_a[64];
    size_t n1 = 0, n2 = 0, n3 = 0, n4 = 0;
    // Each message and its length feed the next call, so the order is fixed, and || stops at the
    // first failure. Both confirmations take the same key.
    if (handshake_visitante_ola_fixa(visitante, ola, 64, &n1) != codec::PROTO_OK ||
        handshake_dadevi_responder_fixa(dadevi, ola, n1, sal, resposta, 64, &n2) !=
            codec::PROTO_OK ||
        handshake_visitante_confirmar_chave(visitante, resposta, n2, chave, conf_v, 64, &n3) !=
            codec::PROTO_OK ||
        handshake_dadevi_confirmar_chave(dadevi, conf_v, n3, chave, conf_a, 64, &n4) !=
            codec::PROTO_OK ||
        handshake_visitante_concluir(visitante, conf_a, n4) != codec::PROTO_OK) {
        std::fprintf(stderr, "handshake falhou\n");
        std::exit(1);
    }
}

namespace {
// Time spent blocked is not counted, and the clock belongs to the calling thread, so each end must
// read it on its own thread.
int64_t cpu_da_thread_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

ResultadoFluxo medir_fluxo(benchmark::State& state, Conexao& envio_conexao,
                           const std::function<Conexao&()>& recepcao_conexao, size_t tamanho,
                           const std::function<uint64_t()>& contar) {
    using Relogio = std::chrono::steady_clock;
    Contexto ctx_v(codec::handshake_criar(codec::PapelHandshake::visitante)),
        ctx_a(handshake_criar(codec::PapelHandshake::dadevi));
    estabelecer(ctx_v.get(), ctx_a.get());
    Canal envio(envio_conexao);
    envio.definir_contexto(ctx_a.get());
    std::vector<uint8_t> pacote(tamanho);
    randombytes_buf(pacote.data(), pacote.size());

    constexpr int64_t AQUECIMENTO = 2;
    std::atomic<int64_t> recebidos{0};
    std::atomic<bool> falhou{false};
    // The receiving thread's CPU from the last warm-up packet to the last measured one.
    std::atomic<int64_t> cpu_recepcao_inicio{0}, cpu_recepcao_fim{0};
    std::thread receptor([&] {
        Canal recepcao(recepcao_conexao());
        recepcao.definir_contexto(ctx_v.get());
        std::vector<uint8_t> p;
        bool final = false;
        while (!final) {
            if (!recepcao.receber(p, codec::TAMANHO_MAXIMO_PACOTE, final)) {
                falhou = true;
                break;
            }
            if (!final) {
                const int64_t agora = cpu_da_thread_ns();
                // Checked before the count goes up: the second packet sees 1 + 1 == 2 and sets the
                // starting stamp.
                if (recebidos.load() + 1 == AQUECIMENTO)
                    cpu_recepcao_inicio = agora;
                // Overwritten by each data packet; the closing packet is skipped, so the last
                // measured one stays.
                cpu_recepcao_fim = agora;
            }
            recebidos.fetch_add(1);
            recebidos.notify_all();
        }
        recebidos.notify_all();
    });
    auto esperar = [&](int64_t quantos) {
        // wait(v) blocks only while the count still equals v, so a packet landing between load and
        // wait is not missed.
        for (int64_t v = recebidos.load(); v < quantos && !falhou; v = recebidos.load()) {
            recebidos.wait(v);
        }
    };

    for (int64_t i = 0; i < AQUECIMENTO; ++i) {
        envio.enviar(pacote.data(), pacote.size(), false);
    }
    // Both warm-up packets must be through before the baselines below are taken, or their cost
    // would enter the results.
    esperar(AQUECIMENTO);
    const uint64_t alocacoes_antes = contar ? contar() : 0;
    const auto inicio = Relogio::now();
    const int64_t cpu_envio_inicio = cpu_da_thread_ns();
    for (auto _ : state) {
        if (!envio.enviar(pacote.data(), pacote.size(), false)) {
            state.SkipWithError("enviar falhou");
            break;
        }
    }
    // Read before waiting for the receiver, so only the sending loop is charged.
    const int64_t cpu_envio = cpu_da_thread_ns() - cpu_envio_inicio;
    // The count includes the warm-up: 100 iterations wait for 102 packets.
    esperar(AQUECIMENTO + state.iterations());
    const double segundos = std::chrono::duration<double>(Relogio::now() - inicio).count();
    ResultadoFluxo r;
    r.alocacoes = contar ? contar() - alocacoes_antes : 0;
    const uint8_t fim = 0;
    // Sent after the time and allocation readings; its final flag ends the receiver's loop so that
    // join can return.
    envio.enviar(&fim, 1, true);
    receptor.join();
    if (falhou) {
        state.SkipWithError("receber falhou");
        return {};
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(tamanho);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tamanho));
    state.counters["fim_a_fim_MiB/s"] = bytes / segundos / (1024.0 * 1024.0);
    // What each end's own thread spends per MiB: beside the rate, it shows whether an end
    // (rather than what lies between them) is the limit.
    const double mib = bytes / (1024.0 * 1024.0);
    if (mib > 0) {
        // Nanoseconds to milliseconds, then per MiB: 50,000,000 ns over 100 MiB gives 0.5.
        state.counters["cpu_envio_ms_por_MiB"] = static_cast<double>(cpu_envio) / 1e6 / mib;
        state.counters["cpu_recepcao_ms_por_MiB"] =
            static_cast<double>(cpu_recepcao_fim - cpu_recepcao_inicio) / 1e6 / mib;
    }
    r.bytes_por_segundo = bytes / segundos;
    return r;
}

}  // namespace kiv::medicoes
