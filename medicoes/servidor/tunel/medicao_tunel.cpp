// Throughput of a session through the server tunnel beside a direct connection: a stream
// of 1 MiB encrypted session packets sent by a Canal over ConexaoWebSocket over a TLS
// WebSocket (CanalWebSocketTcp), to a raw WebSocket peer in this program that unmasks the frames
// and hands the bytes to a receiving Canal, against the same stream over a direct
// ConexaoLinux on loopback. Goal: the tunnel keeps at least 50 % of the direct rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "medicoes/comum/enlace.h"
#include "protocolo/canal.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/tcp_linux.h"
#include "servidor/conexao_websocket.h"
#include "servidor/websocket_detalhes.h"

namespace {

using namespace kiv::protocolo;
using namespace kiv::codec;
using namespace kiv::servidor;
using Relogio = std::chrono::steady_clock;

constexpr size_t TAMANHO_PACOTE = 1 << 20;

// Bytes per second, written by the benchmarks and read by main. The library may call a benchmark
// several times while it looks for an iteration count, so the last call's rate stays; zero means
// it did not run.
double taxa_tunel = 0;
double taxa_direta = 0;

// Ends the process, so callers may go on to use what they just checked. std::exit does not unwind
// the stack: destructors of the callers' locals do not run.
void morrer(const char* o_que) {
    std::fprintf(stderr, "medicao_tunel: %s\n", o_que);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

// ---- A self-signed certificate for "localhost", trusted through SSL_CERT_FILE.

struct Credenciais {
    EVP_PKEY* chave = nullptr;
    X509* certificado = nullptr;
    std::filesystem::path pasta;
};

Credenciais criar_credenciais() {
    Credenciais c;
    c.chave = EVP_EC_gen("P-256");
    c.certificado = X509_new();
    if (c.chave == nullptr || c.certificado == nullptr) {
        morrer("chave ou certificado");
    }
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(c.certificado, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.certificado), 1);
    X509_gmtime_adj(X509_getm_notBefore(c.certificado), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.certificado), 86400);
    X509_set_pubkey(c.certificado, c.chave);
    X509_NAME* nome = X509_get_subject_name(c.certificado);
    X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(c.certificado, nome);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, c.certificado, c.certificado, nullptr, nullptr, 0);
    // TLS clients match the host against the alternative name; CA:TRUE lets the certificate serve
    // as its own trust root.
    for (auto [nid, valor] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, valor);
        if (e == nullptr || X509_add_ext(c.certificado, e, -1) != 1) {
            morrer("extensão do certificado");
        }
        X509_EXTENSION_free(e);
    }
    // Signing comes after the fields and extensions are set, because the signature covers them.
    if (X509_sign(c.certificado, c.chave, EVP_sha256()) == 0) {
        morrer("assinatura do certificado");
    }
    char modelo[] = "/tmp/medicao_tunel.XXXXXX";
    if (mkdtemp(modelo) == nullptr) {
        morrer("pasta temporária");
    }
    c.pasta = modelo;
    const std::string arquivo = (c.pasta / "ca.pem").string();
    FILE* f = std::fopen(arquivo.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, c.certificado) != 1) {
        morrer("gravar certificado");
    }
    std::fclose(f);
    // The variable is set before the TLS context is reset, so that a context built afterwards can
    // find this file; removing SSL_CERT_DIR keeps an inherited folder of roots out.
    setenv("SSL_CERT_FILE", arquivo.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    ws::reiniciar_contexto_tls();
    return c;
}

// Lets main decide on cleanup without calling credenciais(), which would create the key and the
// folder just to delete them.
bool credenciais_criadas = false;

// The static makes the credentials once for the whole process, however often the library calls
// BM_Tunel.
Credenciais& credenciais() {
    static Credenciais c = [] {
        credenciais_criadas = true;
        return criar_credenciais();
    }();
    return c;
}

// ---- The raw WebSocket peer: TLS server, upgrade answer, then a byte stream of the
// unmasked payloads of the client's frames (the client sends only final data frames).

int escuta_local(uint16_t& porta) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        morrer("escuta");
    }
    porta = ntohs(a.sin_port);
    return fd;
}

// Receiving end of the tunnel, built in three steps: ler_bruto serves decrypted TLS bytes from
// entrada_, ler_cabecalho parses a frame header out of them, and ler joins the payloads into one
// stream. The read state has no lock, so one thread at a time may read.
class PeerWebSocket final : public Conexao {
  public:
    // Accepts one connection on `escuta`, completes TLS and the upgrade.
    explicit PeerWebSocket(int escuta) : entrada_(1 << 20) {
        contexto_ = SSL_CTX_new(TLS_server_method());
        if (contexto_ == nullptr ||
            SSL_CTX_use_certificate(contexto_, credenciais().certificado) != 1 ||
            SSL_CTX_use_PrivateKey(contexto_, credenciais().chave) != 1) {
            morrer("contexto do servidor");
        }
        // Blocks until the client connects, and SSL_accept and the upgrade need the client's side
        // of the exchange, so the constructor must run on another thread than conectar_websocket.
        fd_ = accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC);
        const int um = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
        ssl_ = SSL_new(contexto_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_accept(ssl_) != 1) {
            morrer("SSL_accept");
        }
        std::string pedido;
        // Goes through ler_bruto, so bytes that arrive behind the request stay in entrada_ for
        // ler, and taking one byte at a time does not cost a system call each.
        while (pedido.find("\r\n\r\n") == std::string::npos) {
            uint8_t c;
            if (!ler_bruto(&c, 1)) {
                morrer("pedido de upgrade");
            }
            pedido.push_back(static_cast<char>(c));
        }
        const std::string nome = "Sec-WebSocket-Key: ";
        const size_t i = pedido.find(nome) + nome.size();
        const std::string resposta =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            ws::aceite_esperado(pedido.substr(i, pedido.find("\r\n", i) - i)) + "\r\n\r\n";
        if (SSL_write(ssl_, resposta.data(), static_cast<int>(resposta.size())) <= 0) {
            morrer("resposta de upgrade");
        }
    }
    ~PeerWebSocket() override {
        SSL_free(ssl_);
        SSL_CTX_free(contexto_);
        close(fd_);
    }

    bool escrever(const uint8_t*, size_t) override { return false; }
    // Fills exactly tamanho bytes, crossing frame boundaries as needed; an empty frame just leads
    // to the next header. On false, part of destino may already be overwritten.
    bool ler(uint8_t* destino, size_t tamanho) override {
        while (tamanho > 0) {
            if (restante_ == 0 && !ler_cabecalho()) {
                return false;
            }
            const size_t n = std::min<uint64_t>(tamanho, restante_);
            if (!ler_bruto(destino, n)) {
                return false;
            }
            // aplicar_mascara starts at the first mask byte, but a read may begin in mid-frame.
            // After 5 payload bytes deslocamento_ is 1, so the mask is turned to bytes 1, 2, 3, 0.
            uint8_t girada[4];
            for (size_t k = 0; k < 4; ++k) {
                girada[k] = mascara_[(deslocamento_ + k) % 4];
            }
            ws::aplicar_mascara(destino, destino, n, girada);
            deslocamento_ = (deslocamento_ + n) % 4;
            restante_ -= n;
            destino += n;
            tamanho -= n;
        }
        return true;
    }
    void definir_timeout(int64_t) override {}
    // shutdown wakes a read blocked on the socket, while the descriptor stays valid until the
    // destructor closes it.
    void fechar() override { shutdown(fd_, SHUT_RDWR); }
    std::string endereco_dazovo() const override { return "par"; }

  private:
    bool ler_cabecalho() {
        uint8_t h[8];
        if (!ler_bruto(h, 2)) {
            return false;
        }
        // The low seven bits are the length up to 125; 126 means two length bytes follow, 127
        // means eight. The top bit, the mask flag, is dropped, as the four mask bytes are read in
        // any case.
        uint64_t n = h[1] & 0x7F;
        if (n >= 126) {
            const size_t k = n == 126 ? 2 : 8;
            if (!ler_bruto(h, k)) {
                return false;
            }
            n = 0;
            for (size_t j = 0; j < k; ++j) {
                // Most significant byte first: 0x01 then 0x00 gives 256.
                n = (n << 8) | h[j];
            }
        }
        if (!ler_bruto(mascara_, 4)) {
            return false;
        }
        restante_ = n;
        deslocamento_ = 0;
        return true;
    }
    bool ler_bruto(uint8_t* destino, size_t tamanho) {
        while (tamanho > 0) {
            // TLS is read again only when the buffered bytes are used up, so nothing unread is
            // overwritten and small reads share one SSL_read.
            if (inicio_ == fim_) {
                const int r = SSL_read(ssl_, entrada_.data(), static_cast<int>(entrada_.size()));
                if (r <= 0) {
                    return false;
                }
                inicio_ = 0;
                fim_ = static_cast<size_t>(r);
            }
            const size_t n = std::min(tamanho, fim_ - inicio_);
            std::memcpy(destino, entrada_.data() + inicio_, n);
            inicio_ += n;
            destino += n;
            tamanho -= n;
        }
        return true;
    }

    SSL_CTX* contexto_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::vector<uint8_t> entrada_;
    // Unread bytes run from entrada_[inicio_] up to, not including, entrada_[fim_]; equal values
    // mean the buffer is empty.
    size_t inicio_ = 0, fim_ = 0;
    uint64_t restante_ = 0;
    uint8_t mascara_[4] = {};
    // Position in the mask for the next payload byte, 0 to 3; it restarts at 0 with each frame.
    size_t deslocamento_ = 0;
};

// ---- The stream itself, the same for both transports.

// The agent sends, the far end decrypts: rate until the last packet was decrypted.
double medir(benchmark::State& state, Conexao& envio_conexao,
             const std::function<Conexao&()>& recepcao_conexao) {
    return kiv::medicoes::medir_fluxo(state, envio_conexao, recepcao_conexao, TAMANHO_PACOTE)
        .bytes_por_segundo;
}

void BM_Tunel(benchmark::State& state) {
    credenciais();
    uint16_t porta = 0;
    const int escuta = escuta_local(porta);
    std::promise<std::unique_ptr<PeerWebSocket>> peer_pronto;
    std::thread aceitar([&] { peer_pronto.set_value(std::make_unique<PeerWebSocket>(escuta)); });
    std::string erro;
    // The host must be localhost, the name in the certificate. The peer looks only at the key
    // header, so the path and token do not affect the result.
    auto canal = conectar_websocket(
        "wss://localhost:" + std::to_string(porta) + "/ws/sessao?token=" + std::string(64, 'a'),
        erro);
    if (!canal) {
        morrer(erro.c_str());
    }
    aceitar.join();
    auto peer = peer_pronto.get_future().get();
    ConexaoWebSocket tunel(std::move(canal), "par (pela internet)");
    taxa_tunel = medir(state, tunel, [&]() -> Conexao& { return *peer; });
    tunel.fechar();
    close(escuta);
}
BENCHMARK(BM_Tunel)->Name("tunel_tls_1MiB")->MinTime(1.0)->UseRealTime();

void BM_Direto(benchmark::State& state) {
    std::string erro;
    auto servidor = criar_servidor(0, erro);
    if (!servidor) {
        morrer(erro.c_str());
    }
    const uint16_t porta = servidor->porta();
    const int d = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in e{};
    e.sin_family = AF_INET;
    e.sin_port = htons(porta);
    e.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect returns once the kernel has queued the connection, so it and aceitar can run one
    // after the other on this thread.
    if (d < 0 || connect(d, reinterpret_cast<sockaddr*>(&e), sizeof e) != 0) {
        morrer("connect");
    }
    const int um = 1;
    setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    ConexaoLinux visitante(d, "127.0.0.1");
    auto dadevi = servidor->aceitar();
    taxa_direta = medir(state, *dadevi, [&]() -> Conexao& { return visitante; });
}
BENCHMARK(BM_Direto)->Name("referencia/direto_tcp_1MiB")->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        return 1;
    }
    for (const char* v : {"no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                          "ALL_PROXY", "https_proxy", "HTTPS_PROXY"}) {
        unsetenv(v);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // Both rates are needed; a benchmark filter that skips one leaves it at zero. 600 of 1000
    // MiB/s prints 60.0 %, and exactly 0.5 counts as reached. The exit code is 0 either way.
    if (taxa_tunel > 0 && taxa_direta > 0) {
        const double razao = taxa_tunel / taxa_direta;
        std::printf("túnel TLS/direto, pacotes de 1 MiB: %.1f %% (%.0f de %.0f MiB/s)%s\n",
                    100.0 * razao, taxa_tunel / (1024.0 * 1024.0), taxa_direta / (1024.0 * 1024.0),
                    razao >= 0.5 ? " — meta de 50 % atingida" : " — ABAIXO da meta de 50 %");
    }
    // With an error_code, remove_all reports a failed deletion there instead of throwing, so a
    // leftover folder does not abort the program.
    std::error_code ec;
    if (credenciais_criadas) {
        std::filesystem::remove_all(credenciais().pasta, ec);
    }
    benchmark::Shutdown();
    return 0;
}
