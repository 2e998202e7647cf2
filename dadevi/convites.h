// Invitations from the rendezvous server: the agent keeps a server client registered, queues
// every invitation it receives, opens a tunnel through the server for each one in turn and
// handles it as any incoming connection, reporting the outcome back to the server.
//
// The operations themselves are members of Dadevi (iniciar_convites, parar_convites,
// receber_convite, laco_convites), defined in convites.cpp.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/versao.h"

namespace kiv::dadevi {

// Invitations waiting for their tunnel; one more arriving while this many wait is dropped.
inline constexpr std::size_t MAXIMO_CONVITES_NA_FILA = 8;

// Inside the data folder.
inline constexpr std::string_view NOME_ARQUIVO_IDENTIDADE = "identidade.dat";

}  // namespace kiv::dadevi
