// Connection intake: the outcome of one handled connection, the threads that handle
// connections, the deadline of each handshake, and the graceful close of the connections
// the agent refuses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "protocolo/conexao.h"

namespace kiv::dadevi {

// The outcome of one handled connection; its name goes to the rendezvous server for
// invited connections.
enum class ResultadoAtendimento {
    concluido,        // the session stage was reached (it ran, or streaming failed to start)
    senha_incorreta,  // the proof of the session or fixed password failed
    recusado,         // consent refused or not given in time; unattended access refused
    ocupado,          // another session was running or being decided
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
    void entregar(std::unique_ptr<protocolo::Conexao> conexao);

    void parar();

  private:
    struct Despedida {
        std::unique_ptr<protocolo::Conexao> conexao;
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

// Closes each watched connection when its deadline passes, whatever the peer sends in
// the meantime: a read limit alone restarts with every byte, so a peer that trickles
// bytes would hold its connection for as long as it liked. The line its owner announced
// for the step it is at is logged first, so the peer sees the end only after the log
// tells why.
//
// Threads: every operation from any thread. The watching thread starts with the first
// `vigiar`; `parar` (also run by the destructor) ends it.
class VigiaPrazos {
  public:
    using Relogio = std::chrono::steady_clock;
    // Receives the address of the connection (endereco_dazovo) and the line.
    using Anotar = std::function<void(const std::string& endereco, const std::string& linha)>;

    explicit VigiaPrazos(Anotar anotar) : anotar_(std::move(anotar)) {}
    ~VigiaPrazos();
    VigiaPrazos(const VigiaPrazos&) = delete;
    VigiaPrazos& operator=(const VigiaPrazos&) = delete;

    // Watches `conexao` until `soltar` with the returned number; the connection must live
    // until then. After `fechar_todas` the connection is closed at once.
    std::uint64_t vigiar(protocolo::Conexao& conexao, Relogio::time_point prazo);
    // The line to log should the deadline pass now (empty: none).
    void anunciar(std::uint64_t numero, std::string linha);
    // Ends the watch. False when the deadline had passed and the connection was closed
    // (its announced line already logged).
    bool soltar(std::uint64_t numero);
    // Closes every watched connection now and every one watched from now on (shutdown).
    void fechar_todas();
    void parar();

  private:
    struct Vigiada {
        protocolo::Conexao* conexao;
        Relogio::time_point prazo;
        bool fechada = false;
        std::string linha;
    };
    void laco(std::stop_token parada);

    const Anotar anotar_;
    std::mutex mutex_;
    std::condition_variable_any cond_;
    std::list<std::pair<std::uint64_t, Vigiada>> vigiadas_;  // under mutex_
    std::uint64_t proximo_ = 1;
    bool mudou_ = false;  // wakes the watching thread to look again
    bool fechar_todas_ = false;
    std::jthread thread_;
};

// The threads that handle connections, each running on its own until it ends; the ones
// that ended are joined when the next one starts. Threads: any.
class GrupoAtendimentos {
  public:
    GrupoAtendimentos() = default;
    ~GrupoAtendimentos() { parar(); }
    GrupoAtendimentos(const GrupoAtendimentos&) = delete;
    GrupoAtendimentos& operator=(const GrupoAtendimentos&) = delete;

    // Runs `corpo(stop_token)` on a new thread. False, with `corpo` destroyed unrun, after
    // `parar` or when no thread can be created.
    template <class Corpo>
    bool iniciar(Corpo corpo) {
        std::lock_guard trava(mutex_);
        recolher();
        if (parado_) {
            return false;
        }
        Entrada& entrada = entradas_.emplace_back();
        try {
            entrada.thread =
                std::jthread([&entrada, corpo = std::move(corpo)](std::stop_token parada) mutable {
                    corpo(parada);
                    entrada.terminada.store(true);
                });
        } catch (const std::system_error&) {
            entradas_.pop_back();
            return false;
        }
        return true;
    }
    // Asks every thread to stop and joins them all; later `iniciar` calls fail.
    void parar();

  private:
    struct Entrada {
        std::jthread thread;
        std::atomic<bool> terminada{false};
    };
    void recolher();  // under mutex_

    std::mutex mutex_;
    std::list<Entrada> entradas_;  // a list: each thread keeps a reference to its entry
    bool parado_ = false;
};

}  // namespace kiv::dadevi
