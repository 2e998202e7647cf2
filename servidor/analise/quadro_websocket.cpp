/*
 * Decodes a WebSocket frame header from however many bytes have arrived. Nothing is kept between
 * calls, so each one starts again at byte 0. Checks on the bytes present run before the test for
 * missing ones, and a short buffer ends in a helper that reports the length to reach. The other
 * output fields are filled only once the whole header is there.
 */
#include "servidor/analise/quadro_websocket.h"

namespace kiv::servidor::analise {

namespace {

constexpr uint8_t BIT_FINAL = 0x80;
constexpr uint8_t BITS_RESERVADOS = 0x70;
constexpr uint8_t MASCARA_OPCODE = 0x0F;
constexpr uint8_t BIT_MASCARA = 0x80;
constexpr uint8_t MASCARA_TAMANHO = 0x7F;
constexpr uint8_t TAMANHO_16 = 126;
constexpr uint8_t TAMANHO_64 = 127;

bool opcode_definido(uint8_t opcode) {
    switch (opcode) {
        case OPCODE_CONTINUACAO:
        case OPCODE_TEXTO:
        case OPCODE_BINARIO:
        case OPCODE_FECHAR:
        case OPCODE_PING:
        case OPCODE_PONG:
            return true;
        default:
            return false;
    }
}

// Network byte order, one byte at a time.
uint64_t ler_big_endian(const uint8_t* origem, size_t bytes) {
    uint64_t valor = 0;
    for (size_t i = 0; i < bytes; ++i) {
        // Bytes 0x01 0x00 give 1, then (1 << 8) | 0 = 256; eight bytes fill the result exactly.
        valor = (valor << 8) | origem[i];
    }
    return valor;
}

CodigoQuadro faltam(CabecalhoQuadro* cabecalho, size_t necessario) {
    cabecalho->tamanho = necessario;
    return QUADRO_INCOMPLETO;
}

}  // namespace

CodigoQuadro quadro_ler_cabecalho(const uint8_t* dados, size_t tamanho,
                                  CabecalhoQuadro* cabecalho) {
    if (cabecalho == nullptr || (dados == nullptr && tamanho != 0)) {
        return QUADRO_PARAMETRO_INVALIDO;
    }
    if (tamanho < 1) {
        return faltam(cabecalho, 2);
    }
    const uint8_t b0 = dados[0];
    if ((b0 & BITS_RESERVADOS) != 0) {
        return QUADRO_RESERVADO;
    }
    const uint8_t opcode = b0 & MASCARA_OPCODE;
    if (!opcode_definido(opcode)) {
        return QUADRO_OPCODE_INVALIDO;
    }
    const bool final = (b0 & BIT_FINAL) != 0;
    if (tamanho < 2) {
        return faltam(cabecalho, 2);
    }
    const uint8_t b1 = dados[1];
    const uint8_t curto = b1 & MASCARA_TAMANHO;
    // The 7-bit value is enough here: 126 and 127, which announce an extended length, also exceed
    // 125.
    if (opcode_controle(opcode) && (!final || curto > TAMANHO_MAXIMO_CONTROLE)) {
        return QUADRO_CONTROLE_INVALIDO;
    }
    const bool mascarado = (b1 & BIT_MASCARA) != 0;
    const size_t extensao = curto == TAMANHO_16 ? 2 : curto == TAMANHO_64 ? 8 : 0;
    // A masked frame with a 16-bit length needs 2 + 2 + 4 = 8 bytes; the largest header is 2 + 8 +
    // 4 = 14.
    const size_t total = 2 + extensao + (mascarado ? 4 : 0);

    // The top bit of a 64-bit length must be 0; its byte is the first of the extension.
    if (extensao == 8 && tamanho >= 3 && (dados[2] & 0x80) != 0) {
        return QUADRO_TAMANHO_INVALIDO;
    }
    // Past this test, reads up to dados[total - 1] stay inside the buffer.
    if (tamanho < total) {
        return faltam(cabecalho, total);
    }
    const uint64_t carga = extensao != 0 ? ler_big_endian(dados + 2, extensao) : curto;
    cabecalho->final = final;
    cabecalho->opcode = opcode;
    cabecalho->mascarado = mascarado;
    for (size_t i = 0; i < 4; ++i) {
        // The mask follows the extension, so with a 7-bit length it starts at dados[2].
        cabecalho->mascara[i] = mascarado ? dados[2 + extensao + i] : 0;
    }
    cabecalho->carga = carga;
    cabecalho->tamanho = total;
    return QUADRO_OK;
}

}  // namespace kiv::servidor::analise
