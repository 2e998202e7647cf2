// The set-up shared by the benchmarks that move encrypted packets: a loopback connection
// (the agent's end accepted by the library's own listener) and an established pair of
// handshake contexts. Any failure ends the program: a benchmark has nothing to fall back on.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "protocolo/codec/handshake.h"
#include "protocolo/conexao.h"

namespace kiv::medicoes {

struct LiberarContexto {
    void operator()(codec::ContextoHandshake* c) const { codec::handshake_liberar(c); }
};
using Contexto = std::unique_ptr<codec::ContextoHandshake, LiberarContexto>;

struct Ligacao {
    std::unique_ptr<protocolo::Conexao> dadevi;
    std::unique_ptr<protocolo::Conexao> visitante;
};

// Both ends of a fresh IPv4 loopback connection, Nagle off on both.
Ligacao ligar();

// Runs the handshake between the two contexts by the fixed-password path with a given key:
// Argon2id's cost is not what the benchmarks measure.
void estabelecer(codec::ContextoHandshake* visitante, codec::ContextoHandshake* dadevi);

struct ResultadoFluxo {
    double bytes_por_segundo = 0;  // 0 when sending or receiving failed
    uint64_t alocacoes = 0;        // counted by `contar` over the measured packets
};

// A stream of encrypted packets of `tamanho` bytes from a Canal over `envio` to a Canal
// over `recepcao` (called on the receiving thread, which may have to wait for its
// connection), timed until the receiver has decrypted the last one. Two packets first grow
// every buffer on both sides. Sets the state's byte count and the counters "fim_a_fim_MiB/s",
// "cpu_envio_ms_por_MiB" and "cpu_recepcao_ms_por_MiB" (each end's own thread).
ResultadoFluxo medir_fluxo(benchmark::State& state, protocolo::Conexao& envio,
                           const std::function<protocolo::Conexao&()>& recepcao, size_t tamanho,
                           const std::function<uint64_t()>& contar = {});

}  // namespace kiv::medicoes
