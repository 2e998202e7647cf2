/*
 * Keeps the packet rules shared by the builders and parsers: which types exist, how long the
 * payload of each may be, and how the eight header bytes are written and tested. Incoming packets
 * go through one generic check, which looks up the type's bounds in a constant table; the opening
 * functions then add the test for the type the caller expects and hand out a pointer into the
 * caller's own packet. The length prefix has its own pair of functions, independent of the packet
 * header. Nothing here allocates or keeps state between calls.
 */
#include "protocolo/codec/pacote.h"

#include "protocolo/codec/bytes.h"
#include "protocolo/codec/validacao.h"

namespace kiv::codec {

// Takes an int, so a value outside the known codes falls to the default text instead of failing.
// The returned strings are literals: the caller must not free or change them.
const char* protocolo_mensagem_erro(int codigo) {
    switch (codigo) {
        case PROTO_OK:
            return "OK.";
        case PROTO_PARAMETRO_INVALIDO:
            return "Parâmetro inválido.";
        case PROTO_BUFFER_PEQUENO:
            return "Buffer pequeno demais.";
        case PROTO_TAMANHO_INVALIDO:
            return "Tamanho de pacote inválido.";
        case PROTO_TIPO_INESPERADO:
            return "Tipo de pacote inesperado.";
        case PROTO_MALFORMADO:
            return "Pacote malformado.";
        case PROTO_VERSAO_INCOMPATIVEL:
            return "Versão de protocolo incompatível. Atualize o KIV Dazovo nas duas pontas.";
        case PROTO_SENHA_INCORRETA:
            return "Senha de sessão incorreta.";
        case PROTO_FALHA_AUTENTICACAO:
            return "Falha na autenticação: senha incorreta ou conexão interceptada.";
        case PROTO_FALHA_CRIPTOGRAFICA:
            return "Falha criptográfica: a comunicação foi corrompida ou adulterada.";
        case PROTO_FORA_DE_ORDEM:
            return "Operação fora de ordem no protocolo.";
        default:
            return "Erro desconhecido.";
    }
}

namespace {

// Both bounds count payload bytes only, without the eight header bytes.
struct LimitesTipo {
    uint8_t tipo;
    uint32_t minimo;
    uint32_t maximo;
};

// Inclusive payload bounds of every valid type; any type not listed is invalid.
constexpr LimitesTipo TABELA_TIPOS[] = {
    {PACOTE_OLA_VISITANTE, 40, 40},
    {PACOTE_OLA_DADEVI, 56, 56},
    {PACOTE_CONFIRMACAO, 56, 56},
    {PACOTE_PEDIDO_SESSAO, 92, 4188},
    {PACOTE_RESPOSTA_SESSAO, 8, 8},
    {PACOTE_QUADRO, 12, TAMANHO_MAXIMO_PAYLOAD},
    {PACOTE_QUADRO_RECEBIDO, 4, 4},
    {PACOTE_MOUSE, 8, 8},
    {PACOTE_TECLA, 4, 4},
    {PACOTE_TEXTO, 1, 240},
    {PACOTE_ENCERRAR, 4, 4},
    {PACOTE_ARQUIVO_OFERTA, 17, 271},
    {PACOTE_ARQUIVO_DADOS, 17, 65552},
    {PACOTE_ARQUIVO_FIM, 36, 36},
    {PACOTE_ARQUIVO_RESULTADO, 8, 8},
    {PACOTE_ARQUIVO_CANCELAR, 8, 8},
    {PACOTE_ARQUIVO_RECEBIDO, 12, 12},
};

}  // namespace

// A linear search that stops at the first match, so a type should have one row only. When it
// returns false the outputs keep their old values.
bool pacote_limites_tipo(uint8_t tipo, uint32_t* minimo, uint32_t* maximo) {
    if (minimo == nullptr || maximo == nullptr) {
        return false;
    }
    for (const LimitesTipo& l : TABELA_TIPOS) {
        if (l.tipo == tipo) {
            *minimo = l.minimo;
            *maximo = l.maximo;
            return true;
        }
    }
    return false;
}

// Writes the header alone; the payload bytes stay as they were until the caller fills them. The
// type and its table bounds are not tested here, so a wrong size would only be refused by the
// reading side.
CodigoProtocolo pacote_montar_cabecalho(uint8_t tipo, uint32_t tamanho_payload, uint8_t* buffer,
                                        size_t capacidade, size_t* total, uint8_t** payload) {
    if (buffer == nullptr || total == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    // The sum is made in 64 bits because a payload size near the 32-bit limit would wrap:
    // 4,294,967,295 + 8 would become 7 and pass the capacity test.
    const uint64_t necessario = static_cast<uint64_t>(tamanho_payload) + TAMANHO_CABECALHO;
    if (capacidade < necessario) {
        return PROTO_BUFFER_PEQUENO;
    }
    buffer[0] = tipo;
    buffer[1] = 0;
    gravar_u16(buffer + 2, 0);
    gravar_u32(buffer + 4, tamanho_payload);
    *total = static_cast<size_t>(necessario);
    if (payload != nullptr) {
        *payload = buffer + TAMANHO_CABECALHO;
    }
    return PROTO_OK;
}

namespace detalhe {

// Expects non-null pointers, which its callers test first. The order of the tests decides which
// code a packet with several faults gets: overall size, reserved bytes, type, then declared
// length. info is written only on success.
CodigoProtocolo validar_generico(const uint8_t* pacote, size_t tamanho, InfoPacote* info) {
    // The unsigned subtraction wraps for tamanho < 8, so one test covers both ends.
    if (tamanho - TAMANHO_CABECALHO > TAMANHO_MAXIMO_PAYLOAD) {
        return PROTO_TAMANHO_INVALIDO;
    }
    // Must come after the size test, which guarantees that the eight header bytes read from here
    // on exist.
    if (pacote[1] != 0 || ler_u16(pacote + 2) != 0) {
        return PROTO_MALFORMADO;
    }
    uint32_t minimo = 0;
    uint32_t maximo = 0;
    if (!pacote_limites_tipo(pacote[0], &minimo, &maximo)) {
        return PROTO_TIPO_INESPERADO;
    }
    const uint32_t payload = ler_u32(pacote + 4);
    // The declared length must fit the type and also match the bytes really present. A mouse
    // packet, for example, must declare 8 and be 16 bytes long; one trailing byte makes it 17 and
    // fails.
    if (payload < minimo || payload > maximo || payload != tamanho - TAMANHO_CABECALHO) {
        return PROTO_TAMANHO_INVALIDO;
    }
    info->tipo = pacote[0];
    info->tamanho_payload = payload;
    return PROTO_OK;
}

// The generic checks run first, so an expected type with a bad length gives the size code, and a
// valid packet of another type gives the type code.
CodigoProtocolo abrir_tipo(const uint8_t* pacote, size_t tamanho, uint8_t tipo_esperado) {
    InfoPacote info{};
    const CodigoProtocolo codigo = validar_generico(pacote, tamanho, &info);
    if (codigo != PROTO_OK) {
        return codigo;
    }
    return info.tipo == tipo_esperado ? PROTO_OK : PROTO_TIPO_INESPERADO;
}

// Common entry for parsers: saida is only tested for null, never written. payload itself is not
// tested, so it must be a valid pointer, and it is set only on success.
CodigoProtocolo abrir_leitura(const uint8_t* pacote, size_t tamanho, const void* saida,
                              uint8_t tipo_esperado, const uint8_t** payload) {
    if (pacote == nullptr || saida == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    const CodigoProtocolo codigo = abrir_tipo(pacote, tamanho, tipo_esperado);
    if (codigo == PROTO_OK) {
        *payload = pacote + TAMANHO_CABECALHO;
    }
    return codigo;
}

}  // namespace detalhe

CodigoProtocolo pacote_inspecionar(const uint8_t* pacote, size_t tamanho, InfoPacote* info) {
    if (pacote == nullptr || info == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    return detalhe::validar_generico(pacote, tamanho, info);
}

// The payload pointer refers to the caller's packet and lasts only as long as that buffer. The
// length fits in 32 bits because the generic checks have already capped it.
CodigoProtocolo pacote_abrir(const uint8_t* pacote, size_t tamanho, uint8_t tipo_esperado,
                             const uint8_t** payload, uint32_t* tamanho_payload) {
    if (pacote == nullptr || payload == nullptr || tamanho_payload == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    const CodigoProtocolo codigo = detalhe::abrir_tipo(pacote, tamanho, tipo_esperado);
    if (codigo != PROTO_OK) {
        return codigo;
    }
    *payload = pacote + TAMANHO_CABECALHO;
    *tamanho_payload = static_cast<uint32_t>(tamanho - TAMANHO_CABECALHO);
    return PROTO_OK;
}

// A null destination is silently ignored and the value's range is not tested; otherwise four bytes
// must be available.
void prefixo_escrever(uint32_t valor, uint8_t* destino) {
    if (destino != nullptr) {
        gravar_u32(destino, valor);
    }
}

// Reads four bytes, which the caller must already have. Both limits are accepted values, and valor
// stays unchanged when the length is refused.
CodigoProtocolo prefixo_ler(const uint8_t* origem, uint32_t* valor) {
    if (origem == nullptr || valor == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    const uint32_t lido = ler_u32(origem);
    if (lido < TAMANHO_MINIMO_CORPO || lido > TAMANHO_MAXIMO_CORPO) {
        return PROTO_TAMANHO_INVALIDO;
    }
    *valor = lido;
    return PROTO_OK;
}

}  // namespace kiv::codec
