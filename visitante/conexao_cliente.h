// The technician's side of the TCP transport: reaching an agent on host:porta.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "protocolo/conexao.h"

namespace kiv::visitante {

inline constexpr uint16_t PORTA_PADRAO = 7450;

struct Destino {
    std::string host;
    uint16_t porta = PORTA_PADRAO;
    bool operator==(const Destino&) const = default;
};

// "host", "host:porta", "[ipv6]" or "[ipv6]:porta"; a bare IPv6 address (more than one
// ':') is taken whole as the host. Nothing, with a Portuguese message in erro, for an
// empty host or a port outside 1..65535.
std::optional<Destino> interpretar_destino(std::string_view texto, std::string& erro);

// Resolves the host and connects to the first address that answers within the limit (for
// each address), on blocking sockets. A stop requested on `parada` ends the wait for the
// name server or for a connection at once. Null, with a Portuguese message in erro, when none
// answered or the stop came first.
std::unique_ptr<protocolo::Conexao> conectar(const Destino& destino,
                                             std::chrono::milliseconds limite, std::string& erro,
                                             std::stop_token parada = {});

}  // namespace kiv::visitante
