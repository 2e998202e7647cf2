// Packet header, result codes and the generic checks every packet goes through.
//
// A packet is an 8-byte header followed by its payload:
//   offset 0  uint8   type (TipoPacote)
//   offset 1  uint8   reserved, 0
//   offset 2  uint16  reserved, 0
//   offset 4  uint32  payload length, equal to the packet length - 8
// All integers little-endian. The functions here are plain: they take caller-owned
// buffers, write lengths through out-parameters, return a CodigoProtocolo, keep no state,
// never allocate and may be called from any thread on its own buffers. On a non-zero
// result an out-parameter may already have been partly written; use outputs only after
// PROTO_OK.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::codec {

// Result of every function of the protocol library. protocolo_mensagem_erro gives the
// text shown to users and written to logs.
enum CodigoProtocolo : int {
    PROTO_OK = 0,
    PROTO_PARAMETRO_INVALIDO = 1,   // null pointer, or an input field out of range when building
    PROTO_BUFFER_PEQUENO = 2,       // the caller's output buffer is too small
    PROTO_TAMANHO_INVALIDO = 3,     // a length is out of range or inconsistent
    PROTO_TIPO_INESPERADO = 4,      // not a valid type, or not the one asked for
    PROTO_MALFORMADO = 5,           // a reserved byte is not zero, or a field breaks its rule
    PROTO_VERSAO_INCOMPATIVEL = 6,  // handshake
    PROTO_SENHA_INCORRETA = 7,      // handshake
    PROTO_FALHA_AUTENTICACAO = 8,   // handshake
    PROTO_FALHA_CRIPTOGRAFICA = 9,  // handshake and encrypted channel
    PROTO_FORA_DE_ORDEM = 10,       // handshake and encrypted channel
};

enum TipoPacote : uint8_t {
    PACOTE_OLA_VISITANTE = 0x01,
    PACOTE_OLA_DADEVI = 0x02,
    PACOTE_CONFIRMACAO = 0x03,
    PACOTE_PEDIDO_SESSAO = 0x10,
    PACOTE_RESPOSTA_SESSAO = 0x11,
    PACOTE_QUADRO = 0x20,
    PACOTE_QUADRO_RECEBIDO = 0x21,
    PACOTE_MOUSE = 0x30,
    PACOTE_TECLA = 0x31,
    PACOTE_TEXTO = 0x32,
    PACOTE_ENCERRAR = 0x40,
    PACOTE_ARQUIVO_OFERTA = 0x50,
    PACOTE_ARQUIVO_DADOS = 0x51,
    PACOTE_ARQUIVO_FIM = 0x52,
    PACOTE_ARQUIVO_RESULTADO = 0x53,
    PACOTE_ARQUIVO_CANCELAR = 0x54,
    PACOTE_ARQUIVO_RECEBIDO = 0x55,
};

inline constexpr size_t TAMANHO_CABECALHO = 8;
inline constexpr uint32_t TAMANHO_MAXIMO_PAYLOAD = 0x1000000;  // 16,777,216
inline constexpr uint32_t TAMANHO_MAXIMO_PACOTE = 0x1000008;   // 16,777,224
// Body lengths the stream framing accepts: a plain packet, or an encrypted one (the
// secretstream adds 17 bytes to the largest packet).
inline constexpr uint32_t TAMANHO_MINIMO_CORPO = 8;
inline constexpr uint32_t TAMANHO_MAXIMO_CORPO = TAMANHO_MAXIMO_PACOTE + 17;  // 16,777,241
inline constexpr size_t TAMANHO_PREFIXO = 4;

struct InfoPacote {
    uint8_t tipo;
    uint32_t tamanho_payload;
};

// Text for a code (static storage); "Erro desconhecido." for any value outside the table.
const char* protocolo_mensagem_erro(int codigo);

// Inclusive payload bounds of a type. False (bounds untouched) for an invalid type or null
// pointers.
bool pacote_limites_tipo(uint8_t tipo, uint32_t* minimo, uint32_t* maximo);

// Writes the header (tipo, 0, 0, tamanho_payload) at buffer[0..8) and reports the total
// length and where the payload starts (payload may be null when not wanted). 1 if buffer
// or total is null, 2 if capacidade < tamanho_payload + 8. Neither the type nor the length
// is checked against the type table: the per-type builders do that before calling it.
CodigoProtocolo pacote_montar_cabecalho(uint8_t tipo, uint32_t tamanho_payload, uint8_t* buffer,
                                        size_t capacidade, size_t* total, uint8_t** payload);

// Validates a received packet of any valid type, in this order: null argument (1); length
// - 8, taken unsigned, above 16,777,216 (3); a reserved header byte non-zero (5); invalid
// type (4); payload length outside the type's bounds or not equal to length - 8 (3).
CodigoProtocolo pacote_inspecionar(const uint8_t* pacote, size_t tamanho, InfoPacote* info);

// pacote_inspecionar, then 4 if the type is not tipo_esperado. On success *payload points
// into the caller's packet (no copy).
CodigoProtocolo pacote_abrir(const uint8_t* pacote, size_t tamanho, uint8_t tipo_esperado,
                             const uint8_t** payload, uint32_t* tamanho_payload);

// The 4-byte little-endian length prefix of the stream framing. prefixo_escrever does
// nothing when destino is null. prefixo_ler: 1 for a null pointer, 3 for a value outside
// 8..16,777,241 (the value is then not stored), else 0.
void prefixo_escrever(uint32_t valor, uint8_t* destino);
CodigoProtocolo prefixo_ler(const uint8_t* origem, uint32_t* valor);

}  // namespace kiv::codec
