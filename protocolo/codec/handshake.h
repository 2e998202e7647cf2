// Password-authenticated key agreement of one connection.
//
// Flow (T = technician's viewer, A = agent), every packet plain:
//   T handshake_visitante_ola[_fixa]          -> PACOTE_OLA_VISITANTE {"KIVR", 2, mode, pk_T}
//   A handshake_dadevi_responder[_fixa]       -> PACOTE_OLA_DADEVI {"KIVR", 2, 0, pk_A, salt}
//   T handshake_visitante_confirmar[_chave]   -> PACOTE_CONFIRMACAO {c_T, h_T}
//   A handshake_dadevi_confirmar[_chave]      -> PACOTE_CONFIRMACAO {c_A, h_A}
//   T handshake_visitante_concluir
// with T = H(ROTULO_HANDSHAKE ‖ pk_T ‖ pk_A ‖ salt), K = Argon2id(password, salt),
// per-direction stream keys H_K(kx key ‖ T) and c = H_K(label ‖ T ‖ stream header).
// H is BLAKE2b-256, H_K the same keyed with K. After it both contexts hold one
// XChaCha20-Poly1305 secretstream per direction (see cifra.h).
//
// Conventions of every step: it first checks its out packet (null buffer or total -> 1,
// capacity below the packet -> 2), then the role (1), its other arguments (1) and the
// state (10), all without touching the context. Only then does it read the in packet; any
// failure from there on makes the context ESTADO_FALHOU, wipes its keys, and every later
// step returns 10. On any failure *total is 0, so nothing is sent by mistake. Codes:
// 3 wrong length, 4 wrong type, 5 bad magic / reserved / mode, 6 version != 2,
// 7 technician's confirmation wrong (at the agent), 8 agent's confirmation wrong (at the
// technician), 9 key exchange, Argon2id or stream start failed.
//
// A context belongs to one connection and one thread during the handshake; afterwards
// its send stream is used by the channel's senders (one at a time) and its receive stream
// by the one receiving thread.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include "protocolo/codec/pacote.h"
#include "protocolo/codec/senhas.h"

namespace kiv::codec {

// Which end of the connection a context is; a 32-bit field of the context.
enum class PapelHandshake : uint32_t {
    visitante = 1,  // the technician's viewer
    dadevi = 2,     // the agent
};

enum EstadoHandshake : uint32_t {
    ESTADO_INICIAL = 0,
    ESTADO_OLA = 1,         // hello sent (technician) / agent hello sent (agent)
    ESTADO_CONFIRMADO = 2,  // technician only: its confirmation sent
    ESTADO_ESTABELECIDO = 3,
    ESTADO_FALHOU = 4,
};

// Shared by the agent and every viewer: ASCII, hashed without a terminator.
inline constexpr char ROTULO_HANDSHAKE[] = "KIV Dazovo handshake v2";
inline constexpr char ROTULO_CONFIRMACAO_VISITANTE[] = "tecnico";
inline constexpr char ROTULO_CONFIRMACAO_DADEVI[] = "dadevi";
static_assert(sizeof ROTULO_HANDSHAKE - 1 == 23);
static_assert(sizeof ROTULO_CONFIRMACAO_VISITANTE - 1 == 7);
static_assert(sizeof ROTULO_CONFIRMACAO_DADEVI - 1 == 6);

// Key agreement and stream state of one connection. Created zero-filled by
// handshake_criar and wiped completely by handshake_liberar; the fields are public so the
// channel functions (cifra.h) and tests can read them, but only this library writes them.
struct ContextoHandshake {
    PapelHandshake papel;
    uint32_t estado;  // EstadoHandshake
    uint8_t chave_publica[TAMANHO_CHAVE];
    uint8_t chave_secreta[TAMANHO_CHAVE];  // wiped as soon as the kx keys exist
    uint8_t chave_rx[TAMANHO_CHAVE];
    uint8_t chave_tx[TAMANHO_CHAVE];
    uint8_t sal[TAMANHO_SAL_SENHA];
    uint8_t transcricao[TAMANHO_CHAVE];               // T
    uint8_t chave_senha[TAMANHO_CHAVE];               // K
    uint8_t chave_recepcao_visitante[TAMANHO_CHAVE];  // technician, between its two steps
    crypto_secretstream_xchacha20poly1305_state fluxo_envio;
    crypto_secretstream_xchacha20poly1305_state fluxo_recepcao;
    bool envio_encerrado;     // a final message was encrypted
    bool recepcao_encerrada;  // a final message was received, or a decryption failed
    uint32_t modo;            // ModoSenha
};

// A zero-filled context of that role in ESTADO_INICIAL; null for a value other than the two
// roles,
// if libsodium cannot be initialised or memory is short.
ContextoHandshake* handshake_criar(PapelHandshake papel);
// Wipes the whole context and frees it; null is ignored.
void handshake_liberar(ContextoHandshake* contexto);
// Non-null and ESTADO_ESTABELECIDO.
bool handshake_estabelecido(const ContextoHandshake* contexto);

// ---- Technician's side.

// Role 1 and state 0 (else 1 or 10): a fresh X25519 key pair, the hello for mode 0
// (session password) or mode 1 (fixed password); state 1.
CodigoProtocolo handshake_visitante_ola(ContextoHandshake* contexto, uint8_t* saida,
                                        size_t capacidade, size_t* total);
CodigoProtocolo handshake_visitante_ola_fixa(ContextoHandshake* contexto, uint8_t* saida,
                                             size_t capacidade, size_t* total);

// Reads the agent's hello and sends the technician's confirmation; state 2. The password
// must follow the rule of the mode sent in the hello (six digits, or senha_fixa_valida),
// else 1; state 1, else 10. The _chave form takes K already derived from the fixed
// password (senha_fixa_derivar with handshake_ler_sal's salt) and needs mode 1, else 10.
CodigoProtocolo handshake_visitante_confirmar(ContextoHandshake* contexto, const uint8_t* pacote,
                                              size_t tamanho, const char* senha, uint8_t* saida,
                                              size_t capacidade, size_t* total);
CodigoProtocolo handshake_visitante_confirmar_chave(ContextoHandshake* contexto,
                                                    const uint8_t* pacote, size_t tamanho,
                                                    const uint8_t chave[TAMANHO_CHAVE],
                                                    uint8_t* saida, size_t capacidade,
                                                    size_t* total);

// Checks the agent's confirmation (8 when wrong) and starts the receive stream; state 3.
CodigoProtocolo handshake_visitante_concluir(ContextoHandshake* contexto, const uint8_t* pacote,
                                             size_t tamanho);

// The salt of an agent's hello, checked as the confirmation step checks it (type and
// length, magic 5, version 6, reserved 5), so a fixed-password key can be derived first.
CodigoProtocolo handshake_ler_sal(const uint8_t* pacote, size_t tamanho,
                                  uint8_t sal[TAMANHO_SAL_SENHA]);

// ---- Agent's side.

// The mode of a valid hello (type 1, payload 40, magic, version 2, mode 0 or 1); 0 for
// anything else, so an invalid hello goes down the mode-0 path and is reported there.
uint32_t handshake_modo_do_ola(const uint8_t* pacote, size_t tamanho);

// Role 2 and state 0 (else 1 or 10). Reads the hello (mode 0 required, else 5) and answers
// with a fresh random salt; state 1.
CodigoProtocolo handshake_dadevi_responder(ContextoHandshake* contexto, const uint8_t* pacote,
                                           size_t tamanho, uint8_t* saida, size_t capacidade,
                                           size_t* total);
// The same for mode 1 with the stored salt of the fixed password (null -> 1). A hello of
// mode 0 -> 10 and a mode above 1 -> 5, both failing the context.
CodigoProtocolo handshake_dadevi_responder_fixa(ContextoHandshake* contexto, const uint8_t* pacote,
                                                size_t tamanho,
                                                const uint8_t sal[TAMANHO_SAL_SENHA],
                                                uint8_t* saida, size_t capacidade, size_t* total);

// Checks the technician's confirmation (7 when wrong: nothing is to be sent) and answers
// with the agent's; state 3. The session-password form needs exactly six digits (else 1)
// and mode 0; the _chave form takes the stored K and needs mode 1 (else 10).
CodigoProtocolo handshake_dadevi_confirmar(ContextoHandshake* contexto, const uint8_t* pacote,
                                           size_t tamanho, const char* senha, uint8_t* saida,
                                           size_t capacidade, size_t* total);
CodigoProtocolo handshake_dadevi_confirmar_chave(ContextoHandshake* contexto, const uint8_t* pacote,
                                                 size_t tamanho, const uint8_t chave[TAMANHO_CHAVE],
                                                 uint8_t* saida, size_t capacidade, size_t* total);

}  // namespace kiv::codec
