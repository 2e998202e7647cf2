// The byte stream every session runs on, and the source of incoming streams. The handshake,
// the packet channel and the session see only these two interfaces, so the same code serves
// a direct connection on the local network and a tunnel through the rendezvous server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kiv::protocolo {

// One connected, bidirectional byte stream.
//
// Lifetime: open from construction until `fechar` or destruction; closing is one-way. The
// destructor closes the stream if it is still open and releases it; the owner destroys the
// object only after every thread that uses it has left `ler` and `escrever`.
//
// Threads: one thread reads. Writers are kept apart by their caller (the packet channel lets
// one send through at a time), so `escrever` itself is not serialised. `fechar`,
// `definir_timeout` and `endereco_dazovo` may be called from any thread at any time,
// including while another thread is blocked in `ler` or `escrever`.
//
// Failure: every failure (peer closed or reset, network error, receive time-out, local
// closure) shows as false from `ler` or `escrever`; nothing is logged or thrown here. After a
// false result the stream position is unknown and the owner should close the connection.
class Conexao {
  public:
    virtual ~Conexao() = default;

    // Writes all `tamanho` bytes, blocking as long as the peer does not take them. True only
    // when every byte was handed to the transport. Never raises SIGPIPE.
    virtual bool escrever(const uint8_t* dados, size_t tamanho) = 0;

    // Reads exactly `tamanho` bytes into `buffer`, blocking. False on end of stream, error,
    // receive time-out or closure; the buffer contents are then unspecified.
    virtual bool ler(uint8_t* buffer, size_t tamanho) = 0;

    // Limit, in milliseconds, for each wait inside `ler`; 0 (or less) waits forever. Only
    // receiving is limited. Takes effect for the next wait.
    virtual void definir_timeout(int64_t milissegundos) = 0;

    // Idempotent. Wakes any thread blocked in `ler` or `escrever` of this connection, which
    // then returns false, as does every later call.
    virtual void fechar() = 0;

    // Ends this side's sending while reading goes on, so the peer reads what was sent and
    // then the end of the stream: a refusal then reaches a peer that had already sent more
    // than was read (closing with unread bytes makes the system answer with a reset that
    // may overtake the refusal). Writes fail afterwards. Transports without a half close
    // do nothing here. Same threads as `fechar`.
    virtual void encerrar_envio() {}

    // Bytes the peer sent that a `ler` would take now without waiting, as far as the
    // transport can tell without blocking: 0 when none, or when it cannot tell. The reading
    // thread only.
    virtual size_t bytes_a_ler() { return 0; }

    // How the peer is shown to the user and in logs (for example "192.168.0.12").
    virtual std::string endereco_dazovo() const = 0;

    // Writes `primeiro` and then `segundo`, as two `escrever` calls would: the same bytes in
    // the same order, true only when all of both were handed over. A transport over a byte
    // stream may hand both to the system at once (one call, no lone small segment); one that
    // frames each write as a message (the server tunnel) keeps the two writes.
    virtual bool escrever_par(const uint8_t* primeiro, size_t tamanho_primeiro,
                              const uint8_t* segundo, size_t tamanho_segundo) {
        return escrever(primeiro, tamanho_primeiro) && escrever(segundo, tamanho_segundo);
    }

    // One piece of a gathered write.
    struct Parte {
        const uint8_t* dados;
        size_t tamanho;
    };
    // Writes the `n` pieces in order, as `n` calls of `escrever` would: true only when all
    // were handed over. A transport over a byte stream may hand them to the system at once
    // (one call for several packets); one that frames each write as a message keeps the
    // writes apart.
    virtual bool escrever_partes(const Parte* partes, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (!escrever(partes[i].dados, partes[i].tamanho)) {
                return false;
            }
        }
        return true;
    }

    // Limit, in milliseconds, for a write during which the peer takes no byte: a peer that
    // stops reading fills the buffers and every write would wait for it for ever. When the
    // limit passes without progress the write returns false and the whole connection is
    // closed (part of a packet may be out already, so the stream cannot go on), and
    // `envio_esgotado` tells so from then on. A peer that keeps taking bytes, however
    // slowly, never reaches it. 0 (or less) waits for ever. Takes effect for the next wait.
    // Transports that cannot see progress ignore it.
    virtual void definir_limite_envio(int64_t milissegundos) { (void)milissegundos; }
    virtual bool envio_esgotado() const { return false; }

    // Ends this side's sending at once, even while another thread is blocked in `escrever`,
    // which then returns false, as does every later write; reading goes on where the
    // transport allows it (a socket keeps reading; a transport without a half close is
    // closed whole). Same threads as `fechar`; never blocks.
    virtual void interromper_envio() { fechar(); }

  protected:
    Conexao() = default;
    Conexao(const Conexao&) = delete;
    Conexao& operator=(const Conexao&) = delete;
};

// A source of incoming connections (the local-network listener).
//
// Lifetime: open from construction until `fechar` or destruction. Connections already
// returned by `aceitar` are owned by the caller and outlive the server.
//
// Threads: one thread calls `aceitar`; `fechar` may be called from any other thread, also
// while `aceitar` is blocked.
//
// Failure: `aceitar` returns null once the server is closed or after a fatal error; the
// listening loop then ends. Interrupted calls and connections aborted before they were
// taken are retried inside `aceitar` and never show.
class ServidorTcp {
  public:
    virtual ~ServidorTcp() = default;

    // Blocks until the next connection arrives and returns it, or null as described above.
    virtual std::unique_ptr<Conexao> aceitar() = 0;

    // Idempotent; makes a blocked (or any later) `aceitar` return null.
    virtual void fechar() = 0;

    // The local port actually bound (the chosen one when created with port 0), or 0 when it
    // cannot be read. Any thread.
    virtual uint16_t porta() const = 0;

  protected:
    ServidorTcp() = default;
    ServidorTcp(const ServidorTcp&) = delete;
    ServidorTcp& operator=(const ServidorTcp&) = delete;
};

// Listens on `porta` on every interface, IPv6 and IPv4 alike. On failure returns null and
// sets `erro` to a text for the user: "a porta já está em uso (outro agente aberto?)" when
// another program holds the port, otherwise the system's description of the error.
std::unique_ptr<ServidorTcp> criar_servidor(uint16_t porta, std::string& erro);

// The IPv4 addresses of the interfaces that are up, in dotted form, each once, in the
// system's order; loopback and link-local (169.254.x.x) addresses are left out. Empty when
// the interfaces cannot be listed.
std::vector<std::string> enderecos_locais();

// This computer's host name, or "computador" when it has none or cannot be read.
std::string nome_do_computador();

}  // namespace kiv::protocolo
