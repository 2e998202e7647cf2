// The command line of kiv-visitante.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "visitante/conexao_cliente.h"
#include "visitante/sessao.h"

namespace kiv::visitante {

struct OpcoesVisitante {
    bool ajuda = false;
    bool versao = false;
    Destino destino;
    // --via-servidor: the rendezvous server's technician port, reached instead of the agent;
    // the token line goes first, then the session as usual.
    std::optional<Destino> via_servidor;
    std::string token;
    // --servidor wss://... --id ID: through the rendezvous server, by the agent's ID, with
    // the technician account of --credenciais (or asked on the terminal).
    std::string servidor;
    std::string id;
    std::string credenciais;
    ConfigSessao sessao;  // everything but the transfer factory
    std::filesystem::path pasta_recebidos;
    std::optional<std::filesystem::path> pasta_auditoria;  // none: the tool's default
    int64_t limite_bytes = 2048LL * 1048576;
    bool interativo = false;  // actions also from standard input while the session runs
};

// Fills opcoes from argv (argv[0] is skipped). False, with a Portuguese message in erro,
// for an unknown option, a missing or bad value, a bad script or an unreadable password
// file. A password file is read up to its first line break; "-" reads standard input.
bool interpretar_opcoes(const std::vector<std::string>& argumentos, OpcoesVisitante& opcoes,
                        std::string& erro);

// The usage text (--ajuda, --help).
const char* texto_uso();

// The version line (--version), ending in a line feed.
std::string texto_versao();

}  // namespace kiv::visitante
