// Limits on the intake of connections, per source address: how many handshakes may run at
// once, and how long an address that keeps giving wrong passwords waits before its next
// handshake is answered. One address can then neither take every place nor guess
// passwords quickly, and every other address goes on being served at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kiv::dadevi {

using RelogioContencao = std::function<std::chrono::steady_clock::time_point()>;

// The program always runs with these values; tests shorten them.
struct RegrasContencao {
    // This many wrong passwords from one address, each within `janela` of the one before
    // it, and the address is held back.
    int falhas_para_conter = 3;
    std::chrono::milliseconds janela{60000};
    // The wait after the wrong password that started the holding back; each further one
    // doubles it, up to the maximum.
    std::chrono::milliseconds espera_inicial{1000};
    std::chrono::milliseconds espera_maxima{30000};
    // At most one log line per held-back address in this interval.
    std::chrono::milliseconds intervalo_aviso{60000};
};

// What a new connection from an address has to wait before its handshake is answered.
struct ReservaContencao {
    std::chrono::milliseconds espera{0};
    // The address is held back and no line about it was logged within the interval: the
    // caller logs one now.
    bool avisar = false;
    // The address's current step (0 when not held back), for that line.
    std::chrono::milliseconds passo{0};
};

// Threads: every operation from any thread (one mutex). Remembers at most
// MAXIMO_ENDERECOS addresses; the stalest are forgotten first.
class ContencaoEnderecos {
  public:
    static constexpr std::size_t MAXIMO_ENDERECOS = 4096;

    explicit ContencaoEnderecos(RegrasContencao regras = {},
                                RelogioContencao relogio = std::chrono::steady_clock::now);

    // A connection from `endereco` is about to be answered: how long it waits first. While
    // the address is held back each connection takes the next free turn, one step after
    // the previous one, so connections opened side by side do not share a turn.
    ReservaContencao reservar(const std::string& endereco);
    // A wrong password (session or fixed) from `endereco`.
    void registrar_falha(const std::string& endereco);
    // A right one: the address is forgotten.
    void registrar_sucesso(const std::string& endereco);
    // The address's current step (0 when not held back).
    std::chrono::milliseconds passo(const std::string& endereco);

  private:
    using Instante = std::chrono::steady_clock::time_point;
    struct Estado {
        std::deque<Instante> falhas;  // the last few, newest at the back
        std::chrono::milliseconds passo{0};
        Instante proxima_vez{};  // the earliest time the next handshake may be answered
        std::optional<Instante> ultimo_aviso;
    };

    // Ends the holding back of an address quiet for a whole window; under mutex_.
    void expirar(Estado& estado, Instante agora) const;
    // The address's entry, made (forgetting stale ones if needed) when absent; under mutex_.
    Estado& estado_de(const std::string& endereco, Instante agora);

    const RegrasContencao regras_;
    const RelogioContencao relogio_;
    std::mutex mutex_;
    std::map<std::string, Estado> enderecos_;
};

// At most one log line per address and interval, for events a flood repeats without end.
// Threads: any. Remembers at most ContencaoEnderecos::MAXIMO_ENDERECOS addresses.
class AvisosPorEndereco {
  public:
    explicit AvisosPorEndereco(std::chrono::milliseconds intervalo = std::chrono::seconds(60),
                               RelogioContencao relogio = std::chrono::steady_clock::now)
        : intervalo_(intervalo), relogio_(std::move(relogio)) {}
    // True when no line about `endereco` was allowed within the interval (and remembers
    // this one).
    bool pode_avisar(const std::string& endereco);

  private:
    const std::chrono::milliseconds intervalo_;
    const RelogioContencao relogio_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> ultimos_;
};

// The places for handshakes running at once: MAXIMO_TOTAL in all, at most
// MAXIMO_POR_ENDERECO of them for one address, so an address that opens connections
// without end always leaves places for the others. Connections from a few addresses that
// say nothing (or wait out their address's hold) could still take every place for their
// whole deadline; so a place whose holder allows it (before its hello, while it waits) and
// that was taken at least IDADE_MINIMA_DESPEJO ago is given to a connection from an address
// that holds none. A technician's hello comes at once, so only the silent lose theirs.
// Threads: any.
class VagasHandshake {
  public:
    using Relogio = std::chrono::steady_clock;
    static constexpr std::size_t MAXIMO_TOTAL = 4;
    static constexpr std::size_t MAXIMO_POR_ENDERECO = 2;
    static constexpr std::chrono::milliseconds IDADE_MINIMA_DESPEJO{1000};

    struct Entrada;

    // One place, given back by `liberar` or by its destruction. Movable.
    class Vaga {
      public:
        Vaga() = default;
        Vaga(Vaga&& outra) noexcept;
        Vaga& operator=(Vaga&& outra) noexcept;
        ~Vaga() { liberar(); }
        Vaga(const Vaga&) = delete;
        Vaga& operator=(const Vaga&) = delete;
        void liberar();
        // From now on the place may be given away: `despejar` is then called once, under
        // the places' lock, and must only wake its holder (close the connection, signal a
        // wait) without blocking. False when the place is gone already.
        bool permitir_despejo(std::function<void()> despejar);
        // The place is kept for good from now on; once this returns `despejar` is not
        // running and will not run. False when the place was given away meanwhile.
        bool proibir_despejo();

      private:
        friend class VagasHandshake;
        Vaga(VagasHandshake* dono, std::shared_ptr<Entrada> entrada)
            : dono_(dono), entrada_(std::move(entrada)) {}
        VagasHandshake* dono_ = nullptr;
        std::shared_ptr<Entrada> entrada_;
    };

    // A place for `endereco`, or none when all are taken or the address has its share. When
    // all are taken and the address holds none, the oldest place that may be given away
    // goes to it; `despejado`, when given, then receives the address that lost it.
    std::optional<Vaga> reservar(const std::string& endereco,
                                 Relogio::time_point agora = Relogio::now(),
                                 std::string* despejado = nullptr);
    std::size_t ocupadas() const;

  private:
    void devolver(const std::shared_ptr<Entrada>& entrada);
    void esquecer(Entrada& entrada);  // under mutex_

    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> por_endereco_;
    std::list<std::shared_ptr<Entrada>> entradas_;  // oldest first
};

}  // namespace kiv::dadevi
