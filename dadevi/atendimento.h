// Connection intake: the outcome of one handled connection, and the graceful close of the
// connections the agent refuses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "protocolo/conexao_tcp.h"

namespace kiv::dadevi {

// The outcome of one handled connection; its name goes to the rendezvous server for
// invited connections.
enum class ResultadoAtendimento {
    concluido,        // the session stage was reached (it ran, or streaming failed to start)
    senha_incorreta,  // the proof of the session or fixed password failed
    recusado,         // consent refused or not given in time; unattended access refused
    ocupado,          // another connection was being handled
    erro,             // broken or closed during the handshake, invalid packets, unexpected error
};

// "concluida", "senha-incorreta", "recusada", "ocupado", "erro".
std::string_view nome_resultado(ResultadoAtendimento resultado);

// Takes the connections that were just answered with a refusal and closes them without
// losing that refusal: it ends the sending side, reads and drops whatever the peer still
// sends until the peer closes or the limit passes, and only then closes. Closing a socket
// with unread bytes (a hello queued behind a busy refusal) would make the system answer
// with a reset, and the peer could lose the refusal still in its way.
//
// Each connection is drained on a short-lived thread of its own, so the caller (the
// listener) never waits. Threads: `entregar` and `parar` from any thread. `parar` (also
// run by the destructor) closes what is still draining and joins every thread.
class DespedidaConexoes {
  public:
    // At most this many connections drain at once; beyond them a refused connection is
    // closed at once, so a flood of connections cannot pile up threads.
    static constexpr std::size_t MAXIMO_SIMULTANEAS = 16;
    // Bytes dropped per connection before it is closed anyway.
    static constexpr std::size_t MAXIMO_DESCARTADO = 65536;

    explicit DespedidaConexoes(std::chrono::milliseconds limite = std::chrono::seconds(1))
        : limite_(limite) {}
    ~DespedidaConexoes();
    DespedidaConexoes(const DespedidaConexoes&) = delete;
    DespedidaConexoes& operator=(const DespedidaConexoes&) = delete;

    // The refusal has been written; the connection is not used by anyone else any more.
    // Null is ignored. After `parar` the connection is closed at once.
    void entregar(std::unique_ptr<ConexaoTcp> conexao);

    void parar();

  private:
    struct Despedida {
        std::unique_ptr<ConexaoTcp> conexao;
        std::atomic<bool> terminada{false};
        std::thread thread;
    };

    // Joins and drops the finished ones; under mutex_.
    void recolher();

    const std::chrono::milliseconds limite_;
    std::mutex mutex_;
    std::list<Despedida> despedidas_;  // a list: each thread keeps a pointer to its entry
    bool parado_ = false;
};

}  // namespace kiv::dadevi
