// Peers for the WebSocket client's tests: a test certificate authority, the library-based
// WebSocket server (testes/substitutos/servidor-teste), a tinyproxy with Basic credentials, and a
// hand-written raw peer for what a library server never sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testes/comum/processo.h"

namespace kiv::testes {

using namespace std::chrono_literals;

// The environment of one connection test: every proxy variable unset (the machine's own
// must never leak in), SSL_CERT_FILE/SSL_CERT_DIR as given, and a fresh process-wide TLS
// context built from them.
class AmbienteWs {
  public:
    AmbienteWs(std::optional<std::string> arquivo_ca, std::optional<std::string> pasta_ca);
    ~AmbienteWs();
    AmbienteWs(const AmbienteWs&) = delete;
    AmbienteWs& operator=(const AmbienteWs&) = delete;
    // Sets (or with null unsets) one more variable until the end of the test.
    void definir(const std::string& nome, std::optional<std::string> valor);

  private:
    std::vector<std::unique_ptr<VariavelAmbiente>> variaveis_;
};

// Collects the lines a child writes to a pipe, on a thread of its own, so the child never
// blocks on a full pipe and the test can wait for a line with a time-out.
class LeitorLinhas {
  public:
    LeitorLinhas();  // creates the pipe; pass caminho_escrita() as the child's stdout/stderr
    ~LeitorLinhas();
    LeitorLinhas(const LeitorLinhas&) = delete;
    LeitorLinhas& operator=(const LeitorLinhas&) = delete;

    std::string caminho_escrita() const;
    // Closes our copy of the write end (after the child started) and starts reading.
    void iniciar();
    // The first line containing `trecho`, or null after the limit or the end of the pipe.
    std::optional<std::string> esperar(const std::string& trecho,
                                       std::chrono::milliseconds limite = 20s);
    std::string tudo();

  private:
    int leitura_ = -1;
    int escrita_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> linhas_;
    std::string parcial_;
    bool fim_ = false;
};

// A certificate authority of its own and server certificates it signs (openssl CLI).
class AutoridadeTeste {
  public:
    explicit AutoridadeTeste(const std::filesystem::path& pasta, const std::string& nome = "ca");
    const std::filesystem::path& certificado() const { return certificado_; }
    struct Par {
        std::filesystem::path certificado;
        std::filesystem::path chave;
    };
    // A leaf certificate for the DNS name `host`.
    Par emitir(const std::string& host, const std::string& nome);

  private:
    std::filesystem::path pasta_;
    std::filesystem::path certificado_;
    std::filesystem::path chave_;
};

// The library-based server; TLS when a certificate is given. Ready on return.
class ServidorWs {
  public:
    explicit ServidorWs(std::optional<AutoridadeTeste::Par> tls = std::nullopt);
    uint16_t porta() const { return porta_; }
    LeitorLinhas& saida() { return *saida_; }

  private:
    std::unique_ptr<LeitorLinhas> saida_;
    std::optional<Processo> processo_;
    uint16_t porta_ = 0;
};

// tinyproxy on a free loopback port, Basic credentials required, CONNECT allowed only to
// `porta_permitida`. Ready on return.
class Tinyproxy {
  public:
    Tinyproxy(const std::filesystem::path& pasta, uint16_t porta_permitida,
              const std::string& usuario, const std::string& senha);
    uint16_t porta() const { return porta_; }
    LeitorLinhas& registro() { return *registro_; }

  private:
    std::unique_ptr<LeitorLinhas> registro_;
    std::optional<Processo> processo_;
    uint16_t porta_ = 0;
};

// A loopback listener that accepts one connection and runs `atender` on it in a thread.
class PeerBruto {
  public:
    explicit PeerBruto(std::function<void(int fd)> atender);
    ~PeerBruto();  // joins the thread and closes the sockets
    PeerBruto(const PeerBruto&) = delete;
    PeerBruto& operator=(const PeerBruto&) = delete;
    uint16_t porta() const { return porta_; }
    // Waits for `atender` to return.
    void esperar();

  private:
    int escuta_ = -1;
    uint16_t porta_ = 0;
    std::thread thread_;
};

// Raw-socket helpers for PeerBruto (blocking descriptors, bounded by poll time-outs).
bool enviar_tudo(int fd, const void* dados, size_t tamanho);
bool enviar_tudo(int fd, const std::string& texto);
// Reads exactly `tamanho` bytes, giving up when none come for `limite`.
bool ler_exato(int fd, uint8_t* destino, size_t tamanho, std::chrono::milliseconds limite = 10s);
// The request head up to and including the blank line; empty on failure.
std::string ler_pedido_http(int fd);
// The Sec-WebSocket-Key value of a request head.
std::string chave_do_pedido(const std::string& pedido);
std::string aceite_para(const std::string& chave);  // computed here, independently

struct QuadroCliente {
    bool final = false;
    uint8_t opcode = 0;
    bool mascarado = false;
    std::vector<uint8_t> carga;  // unmasked
};
std::optional<QuadroCliente> ler_quadro(int fd);
// A server frame, masked when a mask is given.
std::vector<uint8_t> quadro_servidor(bool final, uint8_t opcode, const std::vector<uint8_t>& carga,
                                     const uint8_t* mascara = nullptr);
// True when the peer closed its side within the limit (reads and discards until then).
bool esperar_fim(int fd, std::chrono::milliseconds limite = 10s);

// A blocking connection to 127.0.0.1:porta (-1 on failure; the caller closes it).
int conectar_local(uint16_t porta);
// Copies bytes both ways until either side ends.
void retransmitir(int a, int b);
// A proxy's side of an accepted connection: the request head (the CONNECT) into `pedido`,
// then "200 OK" and the bytes relayed to 127.0.0.1:destino until either side ends.
void encaminhar_como_proxy(int fd, uint16_t destino, std::string& pedido);

// A TCP port on 127.0.0.1 held bound but not listening, so connections are refused.
class PortaFechada {
  public:
    PortaFechada();
    ~PortaFechada();
    PortaFechada(const PortaFechada&) = delete;
    PortaFechada& operator=(const PortaFechada&) = delete;
    uint16_t porta() const { return porta_; }

  private:
    int fd_ = -1;
    uint16_t porta_ = 0;
};

}  // namespace kiv::testes
