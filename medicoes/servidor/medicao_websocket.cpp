// Cost of the WebSocket client's framing, each beside a bare reference: masking a word at a
// time against the byte-by-byte loop, and one 4 MiB message through a ws:// channel against
// a plain send() of the same bytes on the same kind of loopback connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "servidor/canal_websocket.h"
#include "servidor/websocket_detalhes.h"

namespace {

using namespace kiv::servidor;

constexpr size_t TAMANHO = 4 << 20;  // the tunnel's largest message

// Accepts one connection and discards what arrives; answers the upgrade first when asked.
class Sumidouro {
  public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns, even if accept4 has not run yet: the kernel completes the
    // connection from the backlog.
    explicit Sumidouro(bool websocket) {
        escuta_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(escuta_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(escuta_, 1);
        socklen_t n = sizeof a;
        // sin_port was left at zero, so bind picked a free port; getsockname reads back which one
        // for porta().
        getsockname(escuta_, reinterpret_cast<sockaddr*>(&a), &n);
        porta_ = ntohs(a.sin_port);
        thread_ = std::thread([this, websocket] {
            const int fd = accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
            std::vector<char> bloco(1 << 20);
            if (websocket) {
                std::string pedido;
                while (pedido.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t r = recv(fd, bloco.data(), 1, 0);
                    if (r <= 0) {
                        close(fd);
                        return;
                    }
                    pedido.push_back(bloco[0]);
                }
                const std::string nome = "Sec-WebSocket-Key: ";
                const size_t i = pedido.find(nome) + nome.size();
                const std::string chave = pedido.substr(i, pedido.find("\r\n", i) - i);
                const std::string resposta =
                    "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
                    ws::aceite_esperado(chave) + "\r\n\r\n";
                send(fd, resposta.data(), resposta.size(), MSG_NOSIGNAL);
            }
            // Draining keeps the receive buffer from filling, which would block the sender. The
            // loop ends when recv returns 0 (the client closed) or a negative value (an error).
            while (recv(fd, bloco.data(), bloco.size(), 0) > 0) {
            }
            close(fd);
        });
    }
    // The join waits until the client's connection ends, so the benchmark must close its end
    // before this object is destroyed. The listener is closed last because the thread uses it in
    // accept4.
    ~Sumidouro() {
        thread_.join();
        close(escuta_);
    }
    uint16_t porta() const { return porta_; }

  private:
    int escuta_ = -1;
    uint16_t porta_ = 0;
    std::thread thread_;
};

void BM_MascaraBytes(benchmark::State& estado) {
    std::vector<uint8_t> origem(TAMANHO, 0x33), destino(TAMANHO);
    const uint8_t m[4] = {1, 2, 3, 4};
    for (auto _ : estado) {
        for (size_t i = 0; i < TAMANHO; ++i) {
            // The mask repeats every four bytes: byte 5 uses m[1] = 2, so 0x33 becomes 0x31.
            destino[i] = origem[i] ^ m[i % 4];
        }
        // Without these two calls the compiler could see that destino is never read and drop the
        // writes being measured.
        benchmark::DoNotOptimize(destino.data());
        benchmark::ClobberMemory();
    }
    estado.SetBytesProcessed(static_cast<int64_t>(estado.iterations() * TAMANHO));
}
// The reference loop must stay a byte loop, as a naive implementation would be.
BENCHMARK(BM_MascaraBytes)->Name("referencia/mascara_bytes");

void BM_MascaraPalavras(benchmark::State& estado) {
    std::vector<uint8_t> origem(TAMANHO, 0x33), destino(TAMANHO);
    const uint8_t m[4] = {1, 2, 3, 4};
    for (auto _ : estado) {
        ws::aplicar_mascara(destino.data(), origem.data(), TAMANHO, m);
        benchmark::DoNotOptimize(destino.data());
        benchmark::ClobberMemory();
    }
    estado.SetBytesProcessed(static_cast<int64_t>(estado.iterations() * TAMANHO));
}
BENCHMARK(BM_MascaraPalavras)->Name("mascara_palavras");

void BM_EnvioTcp(benchmark::State& estado) {
    Sumidouro s(false);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(s.porta());
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::vector<uint8_t> dados(TAMANHO, 0x55);
    for (auto _ : estado) {
        size_t feito = 0;
        while (feito < TAMANHO) {
            // send may take fewer bytes than offered, so the loop goes on from feito: after a
            // return of 1 MiB the next call offers the remaining 3 MiB.
            const ssize_t r = send(fd, dados.data() + feito, TAMANHO - feito, MSG_NOSIGNAL);
            if (r <= 0) {
                estado.SkipWithError("send falhou");
                break;
            }
            feito += static_cast<size_t>(r);
        }
    }
    estado.SetBytesProcessed(static_cast<int64_t>(estado.iterations() * TAMANHO));
    close(fd);
}
// The sender can sleep while the socket buffer is full, which CPU time would not show, hence wall
// time. UseRealTime also appends /real_time to the reported name, which main looks up.
BENCHMARK(BM_EnvioTcp)->Name("referencia/envio_tcp")->UseRealTime();

void BM_EnvioCanal(benchmark::State& estado) {
    Sumidouro s(true);
    std::string erro;
    auto canal = conectar_websocket("ws://127.0.0.1:" + std::to_string(s.porta()) + "/", erro);
    if (!canal) {
        estado.SkipWithError(erro.c_str());
        return;
    }
    const std::vector<uint8_t> dados(TAMANHO, 0x55);
    for (auto _ : estado) {
        if (!canal->enviar_binario(dados.data(), dados.size())) {
            estado.SkipWithError("envio falhou");
            break;
        }
    }
    estado.SetBytesProcessed(static_cast<int64_t>(estado.iterations() * TAMANHO));
    canal->fechar();
}
BENCHMARK(BM_EnvioCanal)->Name("envio_canal_ws")->UseRealTime();

// Keeps each run's time per iteration so the ratios can be printed at the end.
class Relator : public benchmark::ConsoleReporter {
  public:
    // Stores the times under the full reported name, then hands the runs to the base class, which
    // prints the usual table. A later run with the same name replaces the earlier time.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            tempos[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> tempos;
};

}  // namespace

int main(int argc, char** argv) {
    // Cleared before any benchmark connects, so that proxy settings inherited from the environment
    // cannot affect the loopback connection.
    for (const char* v : {"no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                          "ALL_PROXY", "https_proxy", "HTTPS_PROXY"}) {
        unsetenv(v);
    }
    benchmark::Initialize(&argc, argv);
    Relator relator;
    benchmark::RunSpecifiedBenchmarks(&relator);
    // Divides times, not rates, so lower is better: 0.50 means half the reference's time. Prints
    // nothing if either run is absent, for example left out by a benchmark filter, or if the
    // reference time is zero.
    auto razao = [&](const char* medida, const char* referencia, const char* meta) {
        auto a = relator.tempos.find(medida);
        auto b = relator.tempos.find(referencia);
        if (a != relator.tempos.end() && b != relator.tempos.end() && b->second > 0) {
            std::printf("%s / %s = %.2f (%s)\n", medida, referencia, a->second / b->second, meta);
        }
    };
    // Both forms of the name are tried, since the suffix depends on UseRealTime; razao stays
    // silent for the form that was not recorded.
    razao("mascara_palavras/real_time", "referencia/mascara_bytes/real_time", "meta: abaixo de 1");
    razao("mascara_palavras", "referencia/mascara_bytes", "meta: abaixo de 1");
    razao("envio_canal_ws/real_time", "referencia/envio_tcp/real_time",
          "custo de montar, mascarar e escrever o quadro inteiro");
    benchmark::Shutdown();
    return 0;
}
