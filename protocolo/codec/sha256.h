// SHA-256 over a caller-held libsodium state, for the digest of a transferred file.
// Null arguments are ignored rather than reported: the digest of a transfer is compared
// at the end anyway, so a misuse shows up as a mismatch, never as a crash.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>

namespace kiv::codec {

// Does nothing if the state is null or libsodium cannot be initialised.
void sha256_iniciar(crypto_hash_sha256_state* estado);
// Ignores a null state, and null data with a non-zero length.
void sha256_atualizar(crypto_hash_sha256_state* estado, const uint8_t* dados, size_t tamanho);
// Writes the 32-byte digest; ignores null arguments.
void sha256_finalizar(crypto_hash_sha256_state* estado, uint8_t* saida);

}  // namespace kiv::codec
