// Encryption of one session packet with the streams of an established handshake.
//
// Each direction is its own libsodium XChaCha20-Poly1305 secretstream: a message is the
// push output for the whole packet with no additional data, packet length + 17 bytes.
// The tag is MESSAGE for ordinary packets and FINAL for the last one a side sends; after
// it the side's stream is finished. A receive stream is also finished by the first
// message that fails to authenticate, so a tampered stream cannot be resumed.
//
// sessao_cifrar touches only the send half of the context and sessao_decifrar only the
// receive half: one sender at a time (the caller serialises them) and one receiver may
// run at once on different threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocolo/codec/handshake.h"
#include "protocolo/codec/pacote.h"

namespace kiv::codec {

// Bytes the stream adds to each message (crypto_secretstream_xchacha20poly1305_ABYTES).
inline constexpr size_t TAMANHO_EXTRA_CIFRA = 17;

// Null argument -> 1; context not established or its send side finished -> 10; tamanho
// above 16,777,224 -> 3; capacidade below tamanho + 17 -> 2. Otherwise writes the message
// and *tamanho_cifrado = tamanho + 17; final marks it the last one (the send side is then
// finished and later calls return 10).
CodigoProtocolo sessao_cifrar(ContextoHandshake* contexto, const uint8_t* pacote, size_t tamanho,
                              bool final, uint8_t* saida, size_t capacidade,
                              size_t* tamanho_cifrado);

// Null argument -> 1; context not established or its receive side finished -> 10; tamanho
// 16 or less, or above 16,777,241 -> 3; capacidade below tamanho - 17 -> 2. A message that
// does not authenticate (forged, reordered, truncated, replayed) -> 9, nothing is written
// to saida and the receive side is finished. On success *tamanho_claro = tamanho - 17 and
// *final tells whether the sender marked it final (which also finishes the receive side).
CodigoProtocolo sessao_decifrar(ContextoHandshake* contexto, const uint8_t* cifrado, size_t tamanho,
                                uint8_t* saida, size_t capacidade, size_t* tamanho_claro,
                                bool* final);

}  // namespace kiv::codec
