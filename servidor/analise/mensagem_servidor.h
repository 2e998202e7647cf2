// The JSON messages the rendezvous server sends on the agent connection: the answer to the
// registration ("registrado" or "erro") and the invitations ("convite"). Reading is
// tolerant: a member that is missing, or is not a string, reads as empty, and members this
// agent does not use are ignored.
#pragma once

#include <string>
#include <string_view>

namespace kiv::servidor::analise {

enum CodigoMensagemServidor : int {
    JSON_SERVIDOR_OK = 0,
    JSON_SERVIDOR_INVALIDO = 1,  // not JSON at all
    JSON_SERVIDOR_PARAMETRO_INVALIDO = 2,
};

// The members this agent reads. A valid JSON text that is not an object gives all empty.
struct MensagemServidor {
    std::string tipo;
    std::string id;        // "registrado"
    std::string codigo;    // "erro"
    std::string mensagem;  // "erro": the server's own words, not yet cleaned for display
    std::string sessao;    // "convite"
    std::string ip_visitante;
    std::string ip_tecnico;
    bool operator==(const MensagemServidor&) const = default;
};

// Parses `texto` without throwing on bad input. `saida` is reset first, so after
// JSON_SERVIDOR_INVALIDO every member is empty.
CodigoMensagemServidor ler_mensagem_servidor(std::string_view texto, MensagemServidor* saida);

}  // namespace kiv::servidor::analise
