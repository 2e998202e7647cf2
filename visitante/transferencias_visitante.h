// The tool's file transfers: the shared transfer manager in the technician's role.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/auditoria.h"
#include "visitante/sessao.h"

namespace kiv::visitante {

struct ConfigTransferenciasVisitante {
    int64_t limite_bytes = 2048LL * 1048576;
    std::filesystem::path pasta_recebidos;
    base::Auditoria* auditoria = nullptr;  // must outlive every session made by the factory
    // Written in the audit records: this computer's name and the agent's address.
    std::string nome_computador;
    std::string endereco_agente;
};

// Default audit folder of the tool: "auditoria-visitante" in the data folder, apart from
// the agent's own audit log.
std::filesystem::path pasta_auditoria_visitante();

// Makes one manager per session, over the session's channel.
visitante::FabricaTransferencias fabrica_transferencias(ConfigTransferenciasVisitante config);

}  // namespace kiv::visitante
