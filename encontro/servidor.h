// The rendezvous server: one listener for agents ("/ws/dadevi"), their session tunnels
// ("/ws/sessao?token="), technicians ("/ws/visitante") and the metrics ("/metricas").
//
// Threads: `executar` runs the listener and the signals on the calling thread, alone, and the
// connections on `linhas_execucao` threads (one per core, at most 4, by default), each thread
// with an event loop of its own. A connection is served on one loop only, the next in turn
// when it is accepted; a session's tunnel then moves to its technician's loop, so a relay
// stays on one thread. What connections share (the agents online, invitations, sessions,
// throttles, metrics, the TLS context) is under one lock, and the log takes its own. The
// password checks run on a small pool of their own, so a slow Argon2id never stalls the
// relay, and the registry on a thread of its own, so a database another process holds
// locked stalls only the registrations and logins waiting for it. `parar` may be called
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "encontro/configuracao.h"

namespace kiv::encontro {

class Diario;

// Largest binary message relayed inside a session (what either end's tunnel accepts).
inline constexpr size_t MAXIMO_MENSAGEM_TUNEL = 4194304;

class Servidor {
  public:
    // Opens the registry, loads the certificate and binds the listener. Null with `erro`
    // (Portuguese) when any of that fails.
    static std::unique_ptr<Servidor> criar(const Configuracao& configuracao, Diario& diario,
                                           std::string& erro);
    virtual ~Servidor() = default;

    // The port actually bound (useful with port 0).
    virtual uint16_t porta() const = 0;
    // Serves until `parar`, SIGTERM or SIGINT; SIGHUP reloads the certificate and key.
    virtual void executar() = 0;
    virtual void parar() = 0;
};

}  // namespace kiv::encontro
