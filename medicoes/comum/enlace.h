// The set-up shared by the benchmarks that move encrypted packets: a loopback connection
// (the agent's end accepted by the library's own listener) and an established pair of
// handshake contexts. Any failure ends the program: a benchmark has nothing to fall back on.
#pragma once

#include <memory>

#include "protocolo/codec/handshake.h"
#include "protocolo/conexao_tcp.h"

namespace kiv::medicoes {

struct LiberarContexto {
    void operator()(dadevi::ContextoHandshake* c) const { dadevi::handshake_liberar(c); }
};
using Contexto = std::unique_ptr<dadevi::ContextoHandshake, LiberarContexto>;

struct Ligacao {
    std::unique_ptr<dadevi::ConexaoTcp> dadevi;
    std::unique_ptr<dadevi::ConexaoTcp> visitante;
};

// Both ends of a fresh IPv4 loopback connection, Nagle off on both.
Ligacao ligar();

// Runs the handshake between the two contexts by the fixed-password path with a given key:
// Argon2id's cost is not what the benchmarks measure.
void estabelecer(dadevi::ContextoHandshake* visitante, dadevi::ContextoHandshake* dadevi);

}  // namespace kiv::medicoes
