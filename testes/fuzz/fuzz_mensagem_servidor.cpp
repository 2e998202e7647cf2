// Arbitrary text against the reader of the server's JSON messages. Besides memory safety
// (ASan, UBSan) and no exception escaping, it checks that what was read survives a round
// trip: the record written back as JSON reads back to the same record.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "servidor/analise/mensagem_servidor.h"

using namespace kiv::servidor::analise;

namespace {

void exigir(bool condicao) {
    if (!condicao) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    // The channel never hands over more than 8 KiB; a little more covers the edge.
    if (tamanho > 16384) {
        return 0;
    }
    const std::string texto(reinterpret_cast<const char*>(dados), tamanho);
    MensagemServidor m;
    const CodigoMensagemServidor c = ler_mensagem_servidor(texto, &m);
    exigir(c == JSON_SERVIDOR_OK || c == JSON_SERVIDOR_INVALIDO);
    if (c != JSON_SERVIDOR_OK) {
        exigir(m == MensagemServidor{});
        return 0;
    }
    nlohmann::json j = nlohmann::json::object();
    const std::pair<const char*, const std::string*> membros[] = {
        {"tipo", &m.tipo},
        {"id", &m.id},
        {"codigo", &m.codigo},
        {"mensagem", &m.mensagem},
        {"sessao", &m.sessao},
        {"ipVisitante", &m.ip_visitante},
        {"ipTecnico", &m.ip_tecnico},
    };
    for (const auto& [nome, valor] : membros) {
        if (!valor->empty()) {
            j[nome] = *valor;
        }
    }
    // Strings that came out of the parser are valid UTF-8: the strict writer must accept them.
    const std::string escrito = j.dump();
    MensagemServidor de_novo;
    exigir(ler_mensagem_servidor(escrito, &de_novo) == JSON_SERVIDOR_OK);
    exigir(de_novo == m);
    return 0;
}
