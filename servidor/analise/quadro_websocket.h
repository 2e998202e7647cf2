// The header of a WebSocket frame (RFC 6455, section 5.2) as the server sends it:
//   byte 0   FIN (0x80), RSV1-3 (0x70), opcode (0x0F)
//   byte 1   MASK (0x80), length (0x7F): 0-125 as is, 126 = 16-bit length follows,
//            127 = 64-bit length follows
//   then     the extended length, big-endian (2 or 8 bytes), then the 4-byte mask if MASK
// The function here is plain: it reads the caller's bytes, writes only its out-parameter,
// keeps no state, never allocates and may be called from any thread on its own buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::servidor::analise {

enum CodigoQuadro : int {
    QUADRO_OK = 0,
    QUADRO_INCOMPLETO = 1,          // more bytes needed; see quadro_ler_cabecalho
    QUADRO_PARAMETRO_INVALIDO = 2,  // null pointer
    QUADRO_RESERVADO = 3,           // a reserved bit set (no extension is ever negotiated)
    QUADRO_OPCODE_INVALIDO = 4,     // one of the opcodes the protocol leaves undefined
    QUADRO_CONTROLE_INVALIDO = 5,   // a control frame fragmented or longer than 125 bytes
    QUADRO_TAMANHO_INVALIDO = 6,    // a 64-bit length with its most significant bit set
};

enum OpcodeQuadro : uint8_t {
    OPCODE_CONTINUACAO = 0x0,
    OPCODE_TEXTO = 0x1,
    OPCODE_BINARIO = 0x2,
    OPCODE_FECHAR = 0x8,
    OPCODE_PING = 0x9,
    OPCODE_PONG = 0xA,
};

inline constexpr size_t TAMANHO_MAXIMO_CABECALHO_QUADRO = 14;
inline constexpr size_t TAMANHO_MAXIMO_CONTROLE = 125;
// Close code for a peer that broke the framing rules.
inline constexpr uint16_t FECHAMENTO_ERRO_PROTOCOLO = 1002;

struct CabecalhoQuadro {
    bool final;
    uint8_t opcode;
    bool mascarado;
    uint8_t mascara[4];  // zero when not masked
    uint64_t carga;      // payload length
    size_t tamanho;      // header length, 2 to 14
};

inline bool opcode_controle(uint8_t opcode) {
    return (opcode & 0x8) != 0;
}

// Reads the header at dados[0..tamanho). Each field is checked as soon as its byte is
// there, so a bad first byte is reported before the rest has arrived: reserved bits (3),
// then the opcode (4); with byte 1, a fragmented or too long control frame (5); with the
// 64-bit length, its top bit (6). When the header is not whole yet the result is 1 and
// cabecalho->tamanho is the header length known to be needed so far (always more than
// `tamanho`, at most 14): reading that many bytes and calling again makes progress. On 0
// every field is set; on any other result the fields are unspecified.
CodigoQuadro quadro_ler_cabecalho(const uint8_t* dados, size_t tamanho, CabecalhoQuadro* cabecalho);

}  // namespace kiv::servidor::analise
