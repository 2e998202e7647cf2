// Builders and parsers of every packet type, for both directions: the agent uses the
// ones of what it sends and receives, the technician's viewer the others.
//
// Conventions (see pacote.h for the header and the codes):
//  - builder: (inputs..., buffer, capacidade, total) -> 0, 1 for a null pointer or an input
//    out of range, 2 for too small a buffer, 3 where a length rule is broken. Inputs are
//    checked before anything is written. Use the buffer only after a 0 result.
//  - parser: (pacote, tamanho, saida) -> 0, or the generic codes of pacote_inspecionar
//    (applied with the type found in the header), then 4 when that type is not the
//    parser's, then the type's own field rules. Parsers copy into the caller's record
//    (strings NUL-terminated), except pacote_ler_dados and pacote_proximo_bloco, which
//    return positions inside the packet. A failed parse may have written part of the
//    record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocolo/codec/pacote.h"

namespace kiv::codec {

// ---- Handshake packets (plain). Their magic, version and mode are tested by the
// handshake, in its own order, so these parsers only check size and type and copy the
// fields as they are. A handshake step that must refuse a missing or small out buffer
// before reading its in packet can call pacote_montar_cabecalho with the payload size
// first (same 1 and 2 results) and one of these builders once its fields are known.

inline constexpr uint8_t MAGICO_PROTOCOLO[4] = {'K', 'I', 'V', 'R'};
inline constexpr uint16_t VERSAO_PROTOCOLO = 2;
inline constexpr uint16_t MODO_OLA_SENHA_SESSAO = 0;
inline constexpr uint16_t MODO_OLA_SENHA_FIXA = 1;
inline constexpr size_t TAMANHO_CHAVE_PUBLICA = 32;
inline constexpr size_t TAMANHO_SAL = 16;
inline constexpr size_t TAMANHO_VALOR_CONFIRMACAO = 32;
inline constexpr size_t TAMANHO_CABECALHO_FLUXO = 24;
inline constexpr uint32_t TAMANHO_PAYLOAD_OLA_VISITANTE = 40;
inline constexpr uint32_t TAMANHO_PAYLOAD_OLA_DADEVI = 56;
inline constexpr uint32_t TAMANHO_PAYLOAD_CONFIRMACAO = 56;

struct OlaVisitante {  // type 1, payload 40
    uint8_t magico[4];
    uint16_t versao;
    uint16_t modo;
    uint8_t chave_publica[TAMANHO_CHAVE_PUBLICA];
};

struct OlaDadevi {  // type 2, payload 56
    uint8_t magico[4];
    uint16_t versao;
    uint16_t reservado;
    uint8_t chave_publica[TAMANHO_CHAVE_PUBLICA];
    uint8_t sal[TAMANHO_SAL];
};

struct Confirmacao {  // type 3, payload 56, sent by both sides
    uint8_t valor[TAMANHO_VALOR_CONFIRMACAO];
    uint8_t cabecalho_fluxo[TAMANHO_CABECALHO_FLUXO];
};

// Writes "KIVR", version 2, the mode (> 1 -> 1) and the key.
CodigoProtocolo pacote_montar_ola_visitante(uint16_t modo, const uint8_t* chave_publica,
                                            uint8_t* buffer, size_t capacidade, size_t* total);
CodigoProtocolo pacote_ler_ola_visitante(const uint8_t* pacote, size_t tamanho,
                                         OlaVisitante* saida);
// Writes "KIVR", version 2, reserved 0, the key and the salt.
CodigoProtocolo pacote_montar_ola_dadevi(const uint8_t* chave_publica, const uint8_t* sal,
                                         uint8_t* buffer, size_t capacidade, size_t* total);
CodigoProtocolo pacote_ler_ola_dadevi(const uint8_t* pacote, size_t tamanho, OlaDadevi* saida);
CodigoProtocolo pacote_montar_confirmacao(const uint8_t* valor, const uint8_t* cabecalho_fluxo,
                                          uint8_t* buffer, size_t capacidade, size_t* total);
CodigoProtocolo pacote_ler_confirmacao(const uint8_t* pacote, size_t tamanho, Confirmacao* saida);

// ---- Session request and answer (first encrypted packets).

inline constexpr size_t TAMANHO_CAMPO_TEXTO_PEDIDO = 24;
inline constexpr size_t TAMANHO_CAMPO_NOME_PEDIDO = 64;
inline constexpr size_t TAMANHO_MAXIMO_TEXTO_FINAL_PEDIDO = 4096;

struct PedidoSessao {                                         // type 16, payload 92 + n
    char texto_inicial[TAMANHO_CAMPO_TEXTO_PEDIDO];           // not used by the agent
    char nome_computador[TAMANHO_CAMPO_NOME_PEDIDO];          // the technician's computer
    char texto_final[TAMANHO_MAXIMO_TEXTO_FINAL_PEDIDO + 1];  // not used by the agent
};

// Texts are NUL-terminated. 1 for a null pointer; 3 for a trailing text above 4,096
// bytes, a first text without NUL within 24 bytes or a name without NUL within 64; 2 if
// capacidade < n + 100. Fields are zero-filled after their NUL.
CodigoProtocolo pacote_montar_pedido_sessao(const char* texto_inicial, const char* nome_computador,
                                            const char* texto_final, uint8_t* buffer,
                                            size_t capacidade, size_t* total);
// After the generic checks: reserved != 0 or 92 + n != payload -> 3; no NUL in the first
// field or in the name -> 5; a NUL in the trailing field -> 5.
CodigoProtocolo pacote_ler_pedido_sessao(const uint8_t* pacote, size_t tamanho,
                                         PedidoSessao* saida);

// Reasons of a refused session (PACOTE_RESPOSTA_SESSAO).
// The "aceito" byte of the answer, and the reason an accepted session carries.
inline constexpr uint8_t SESSAO_RECUSADA = 0;
inline constexpr uint8_t SESSAO_ACEITA = 1;
inline constexpr uint8_t SEM_MOTIVO = 0;
inline constexpr uint8_t RECUSA_USUARIO = 2;
inline constexpr uint8_t RECUSA_TEMPO_ESGOTADO = 3;
inline constexpr uint8_t RECUSA_CAPTURA_INDISPONIVEL = 8;

inline constexpr uint16_t DIMENSAO_MAXIMA_TELA = 16384;

struct RespostaSessao {  // type 17, payload 8
    uint8_t aceito;      // 0 or 1
    uint8_t motivo;      // 0 when accepted
    uint16_t largura;    // 1..16,384 when accepted, 0 otherwise
    uint16_t altura;
};

// aceito > 1 -> 1; the sizes and the reason are written as given.
CodigoProtocolo pacote_montar_resposta_sessao(uint8_t aceito, uint8_t motivo, uint16_t largura,
                                              uint16_t altura, uint8_t* buffer, size_t capacidade,
                                              size_t* total);
// aceito > 1 or reserved != 0 -> 5; accepted with a size outside 1..16,384 -> 5.
CodigoProtocolo pacote_ler_resposta_sessao(const uint8_t* pacote, size_t tamanho,
                                           RespostaSessao* saida);

// ---- Screen frames.

inline constexpr uint8_t CODIFICACAO_JPEG = 1;
inline constexpr uint16_t MAXIMO_BLOCOS_QUADRO = 4096;
inline constexpr size_t TAMANHO_CABECALHO_QUADRO = 12;  // after the packet header
inline constexpr size_t TAMANHO_QUADRO_VAZIO = 20;      // packet header + frame header
inline constexpr size_t TAMANHO_CABECALHO_BLOCO = 16;

struct InfoQuadro {   // type 32
    uint32_t numero;  // counts frame packets of the session from 0
    uint16_t largura;
    uint16_t altura;
    uint16_t quantidade_blocos;
};

// One tile: a JPEG image of the rectangle (x, y, largura, altura) of the frame.
struct BlocoQuadro {
    uint16_t x;
    uint16_t y;
    uint16_t largura;
    uint16_t altura;
    uint8_t codificacao;
    uint32_t tamanho_dados;
    uint32_t deslocamento_dados;  // set by pacote_proximo_bloco; ignored when appending
};

// Starts a frame packet with no tiles (total 20). Size outside 1..16,384 -> 1;
// capacidade < 20 -> 2.
CodigoProtocolo pacote_montar_quadro(uint32_t numero, uint16_t largura, uint16_t altura,
                                     uint8_t* buffer, size_t capacidade, size_t* total);

// Appends one tile to the frame packet of *total bytes already in the buffer and updates
// *total. The buffer must hold a valid frame packet (reserved bytes 0, type 32, payload
// 12..16,777,216 equal to *total - 8, *total <= capacidade), else 10. Then: null data,
// encoding != 1, already 4,096 tiles, no data, empty rectangle or one outside the frame ->
// 1; the new length above 16,777,224 -> 3; capacidade below the new length -> 2. On any
// failure the packet is left exactly as it was, so the caller can send it and start the
// next one.
CodigoProtocolo pacote_adicionar_bloco(uint8_t* buffer, size_t capacidade, size_t* total,
                                       const BlocoQuadro* bloco, const uint8_t* dados);

// Validates the whole frame packet, tiles included. After the generic checks: reserved
// != 0, a size outside 1..16,384 or more than 4,096 tiles -> 5; no tiles and length != 20
// -> 3; every tile by the rules of pacote_proximo_bloco; the last tile must end exactly at
// the end of the packet (else 3).
CodigoProtocolo pacote_ler_quadro(const uint8_t* pacote, size_t tamanho, InfoQuadro* saida);

// Tile iterator. *cursor = 0 starts at the first tile (offset 20); on success fills
// *bloco (its data at pacote + deslocamento_dados, not copied) and moves *cursor past
// the data. The packet gets the generic checks and must be a frame packet (4). A cursor
// inside the headers or past the end -> 1. Fewer than 16 bytes left -> 3 (the normal end
// of the tiles); a reserved byte != 0 or encoding != 1 -> 5; an empty rectangle or one
// outside the frame -> 5; data length 0 or past the packet -> 3. The tile count is not
// looked at: use pacote_ler_quadro first to validate the packet as a whole.
CodigoProtocolo pacote_proximo_bloco(const uint8_t* pacote, size_t tamanho, size_t* cursor,
                                     BlocoQuadro* bloco);

// type 33: the number of the frame packet being acknowledged.
CodigoProtocolo pacote_montar_quadro_recebido(uint32_t numero, uint8_t* buffer, size_t capacidade,
                                              size_t* total);
CodigoProtocolo pacote_ler_quadro_recebido(const uint8_t* pacote, size_t tamanho, uint32_t* numero);

// ---- Input from the technician.

inline constexpr uint8_t MOUSE_MOVER = 1;
inline constexpr uint8_t MOUSE_PRESSIONAR = 2;
inline constexpr uint8_t MOUSE_SOLTAR = 3;
inline constexpr uint8_t MOUSE_RODA_VERTICAL = 4;
inline constexpr uint8_t MOUSE_RODA_HORIZONTAL = 5;
inline constexpr uint8_t BOTAO_ESQUERDO = 1;
inline constexpr uint8_t BOTAO_DIREITO = 2;
inline constexpr uint8_t BOTAO_MEIO = 3;
inline constexpr int16_t DELTA_RODA_PASSO = 120;

struct MensagemMouse {   // type 48, payload 8
    uint8_t tipo;        // MOUSE_*
    uint8_t botao;       // BOTAO_* for press and release; not tested otherwise
    int16_t delta_roda;  // 120 per notch, positive = up / right; != 0 for the wheels
    uint16_t x;          // 0..65,535 across the shared screen's width
    uint16_t y;          // 0..65,535 across its height
};

// Kind 0 or > 5, press/release with a button outside 1..3, wheel with delta 0: 1 when
// building, 5 when parsing.
CodigoProtocolo pacote_montar_mouse(const MensagemMouse* mouse, uint8_t* buffer, size_t capacidade,
                                    size_t* total);
CodigoProtocolo pacote_ler_mouse(const uint8_t* pacote, size_t tamanho, MensagemMouse* saida);

inline constexpr uint16_t TECLA_CODIGO_MAXIMO = 231;

struct MensagemTecla {    // type 49, payload 4
    uint16_t codigo;      // USB HID keyboard usage (page 7), 1..231
    uint8_t pressionada;  // 1 pressed, 0 released
};

// Code outside 1..231 or pressionada > 1: 1 when building, 5 when parsing (as is a
// reserved byte != 0).
CodigoProtocolo pacote_montar_tecla(uint16_t codigo, uint8_t pressionada, uint8_t* buffer,
                                    size_t capacidade, size_t* total);
CodigoProtocolo pacote_ler_tecla(const uint8_t* pacote, size_t tamanho, MensagemTecla* saida);

inline constexpr size_t TAMANHO_MAXIMO_TEXTO = 240;
inline constexpr size_t TAMANHO_SAIDA_TEXTO = TAMANHO_MAXIMO_TEXTO + 1;

// type 50: text to type, UTF-8 by texto_utf8_valido, 1..240 bytes, no terminator on the
// wire. The builder takes a NUL-terminated text: length outside 1..240 or invalid text ->
// 1.
CodigoProtocolo pacote_montar_texto(const char* texto, uint8_t* buffer, size_t capacidade,
                                    size_t* total);
// saida must have room for TAMANHO_SAIDA_TEXTO bytes; its first byte is set to NUL before
// any test, and on success it holds the text NUL-terminated. Invalid text -> 5.
CodigoProtocolo pacote_ler_texto(const uint8_t* pacote, size_t tamanho, char* saida);

// ---- End of the session (type 64): a reason then three reserved bytes.

inline constexpr uint8_t MOTIVO_ENCERRADO_PELO_USUARIO = 1;
inline constexpr uint8_t MOTIVO_SENHA_INCORRETA = 4;
inline constexpr uint8_t MOTIVO_DADEVI_OCUPADO = 6;
inline constexpr uint8_t MOTIVO_HANDSHAKE_INVALIDO = 7;
inline constexpr uint8_t MOTIVO_SEM_SENHA_FIXA = 9;
inline constexpr uint8_t MOTIVO_BLOQUEADO = 10;

CodigoProtocolo pacote_montar_encerrar(uint8_t motivo, uint8_t* buffer, size_t capacidade,
                                       size_t* total);
// A reserved byte != 0 -> 5; the reason itself is not tested.
CodigoProtocolo pacote_ler_encerrar(const uint8_t* pacote, size_t tamanho, uint8_t* motivo);

// ---- File transfers (both directions). Ids are chosen by the offering side: even for
// the agent's offers, odd for the technician's.

inline constexpr size_t TAMANHO_MAXIMO_NOME_ARQUIVO = 255;
inline constexpr uint32_t TAMANHO_MAXIMO_BLOCO_ARQUIVO = 65536;
inline constexpr size_t TAMANHO_SHA256 = 32;
// Codes of PACOTE_ARQUIVO_RESULTADO and PACOTE_ARQUIVO_CANCELAR.
enum CodigoArquivo : uint8_t {
    ARQ_CONCLUIDO = 0,
    ARQ_HASH_DIVERGENTE = 1,
    ARQ_CANCELADO = 2,
    ARQ_GRANDE_DEMAIS = 3,
    ARQ_ERRO_GRAVACAO = 5,
    ARQ_NOME_INVALIDO = 6,
    ARQ_SEM_ESPACO = 7,
    ARQ_ERRO_PROTOCOLO = 8,
    ARQ_SESSAO_ENCERRADA = 9,  // local only, never sent
};
inline constexpr uint8_t CODIGO_ARQUIVO_MAXIMO = ARQ_ERRO_PROTOCOLO;  // highest code on the wire

struct OfertaArquivo {  // type 80, payload 16 + n
    uint32_t id;
    uint64_t tamanho;
    char nome[TAMANHO_MAXIMO_NOME_ARQUIVO + 1];  // as offered: not yet a safe local name
};

// nome is NUL-terminated; its length (searched in 256 bytes) outside 1..255 -> 1.
CodigoProtocolo pacote_montar_oferta(uint32_t id, uint64_t tamanho_arquivo, const char* nome,
                                     uint8_t* buffer, size_t capacidade, size_t* total);
// reserved != 0 or 16 + n != payload -> 3; n outside 1..255 or a NUL in the name -> 5.
CodigoProtocolo pacote_ler_oferta(const uint8_t* pacote, size_t tamanho, OfertaArquivo* saida);

struct DadosArquivo {  // type 81, payload 16 + chunk
    uint32_t id;
    uint64_t deslocamento;  // offset of the chunk in the file
    uint32_t tamanho;       // 1..65,536
    const uint8_t* dados;   // inside the caller's packet (packet offset 24), not copied
};

// Null data, a length outside 1..65,536 or an offset + length beyond 64 bits -> 1.
CodigoProtocolo pacote_montar_dados(uint32_t id, uint64_t deslocamento, const uint8_t* dados,
                                    uint32_t tamanho_dados, uint8_t* buffer, size_t capacidade,
                                    size_t* total);
// reserved != 0 or offset + length beyond 64 bits -> 5.
CodigoProtocolo pacote_ler_dados(const uint8_t* pacote, size_t tamanho, DadosArquivo* saida);

struct FimArquivo {  // type 82, payload 36
    uint32_t id;
    uint8_t sha256[TAMANHO_SHA256];  // of the whole file
};

CodigoProtocolo pacote_montar_fim(uint32_t id, const uint8_t* sha256, uint8_t* buffer,
                                  size_t capacidade, size_t* total);
CodigoProtocolo pacote_ler_fim(const uint8_t* pacote, size_t tamanho, FimArquivo* saida);

struct EstadoArquivo {  // types 83 and 84, payload 8
    uint32_t id;
    uint8_t codigo;  // 0..8
};

// tipo must be PACOTE_ARQUIVO_RESULTADO or PACOTE_ARQUIVO_CANCELAR and codigo <= 8, else 1.
CodigoProtocolo pacote_montar_estado_arquivo(uint8_t tipo, uint32_t id, uint8_t codigo,
                                             uint8_t* buffer, size_t capacidade, size_t* total);
// tipo_esperado other than 83 or 84 -> 1; the packet's type != tipo_esperado -> 4; code
// > 8 or a reserved byte != 0 -> 5.
CodigoProtocolo pacote_ler_estado_arquivo(const uint8_t* pacote, size_t tamanho,
                                          uint8_t tipo_esperado, EstadoArquivo* saida);

struct RecebidoArquivo {  // type 85, payload 12
    uint32_t id;
    uint64_t bytes;  // received and written so far
};

CodigoProtocolo pacote_montar_recebido(uint32_t id, uint64_t bytes, uint8_t* buffer,
                                       size_t capacidade, size_t* total);
CodigoProtocolo pacote_ler_recebido(const uint8_t* pacote, size_t tamanho, RecebidoArquivo* saida);

// ---- Shared small functions.

// Strict, printable UTF-8: no C0 controls or DEL, no overlong forms, no C1 controls
// (U+0080..U+009F), no surrogates, nothing above U+10FFFF. False for a null pointer.
bool texto_utf8_valido(const uint8_t* bytes, size_t tamanho);

}  // namespace kiv::codec
