/*
 * Turns one JSON text into a flat struct of strings. The parse outcome picks the return code, and
 * a small lookup helper then fills the struct key by key.
 */
#include "servidor/analise/mensagem_servidor.h"

#include <nlohmann/json.hpp>

namespace kiv::servidor::analise {

namespace {

using json = nlohmann::json;

// The type check comes first because get<std::string>() throws on other types: {"id": 7} gives an
// empty id.
std::string membro(const json& j, const char* nome) {
    const auto it = j.find(nome);
    if (it == j.end() || !it->is_string()) {
        return {};
    }
    return it->get<std::string>();
}

}  // namespace

CodigoMensagemServidor ler_mensagem_servidor(std::string_view texto, MensagemServidor* saida) {
    if (saida == nullptr) {
        return JSON_SERVIDOR_PARAMETRO_INVALIDO;
    }
    *saida = MensagemServidor{};
    // With exceptions off, a syntax error or an empty text yields a discarded value.
    const json j = json::parse(texto.begin(), texto.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
        return JSON_SERVIDOR_INVALIDO;
    }
    if (!j.is_object()) {
        return JSON_SERVIDOR_OK;
    }
    saida->tipo = membro(j, "tipo");
    saida->id = membro(j, "id");
    saida->codigo = membro(j, "codigo");
    saida->mensagem = membro(j, "mensagem");
    saida->sessao = membro(j, "sessao");
    saida->ip_visitante = membro(j, "ipVisitante");
    saida->ip_tecnico = membro(j, "ipTecnico");
    return JSON_SERVIDOR_OK;
}

}  // namespace kiv::servidor::analise
