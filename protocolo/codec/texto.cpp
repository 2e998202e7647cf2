// Text validation for typed text, and the SHA-256 wrappers of the transfers.
#include <sodium.h>

#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/sha256.h"

namespace kiv::codec {

// Decodes each character from its lead byte and checks the resulting code point. Control
// characters are refused, tab and line feed included. An empty text is valid, but a null pointer
// is not, even with length 0.
bool texto_utf8_valido(const uint8_t* bytes, size_t tamanho) {
    if (bytes == nullptr) {
        return false;
    }
    size_t i = 0;
    while (i < tamanho) {
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) {
                return false;
            }
            ++i;
            continue;
        }
        size_t extras = 0;
        uint32_t ponto = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            extras = 1;
            ponto = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extras = 2;
            ponto = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extras = 3;
            ponto = b & 0x07;
        } else {
            return false;  // a stray continuation byte, or 0xC0, 0xC1, 0xF5..0xFF
        }
        // i is below tamanho, so the subtraction cannot wrap; a character cut off at the end is
        // refused before its missing bytes are read.
        if (tamanho - i - 1 < extras) {
            return false;
        }
        for (size_t k = 1; k <= extras; ++k) {
            const uint8_t c = bytes[i + k];
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: 0xC3 0xA9 gives 3, then 3 * 64 + 0x29 = 0xE9.
            ponto = (ponto << 6) | (c & 0x3F);
        }
        // 0xC2 leads already exclude overlong two-byte forms; C1 controls are refused
        // because the injector would type them as invisible keystrokes.
        if (extras == 1 && ponto <= 0x9F) {
            return false;
        }
        // Refuses overlong forms, such as 0xE0 0x9F 0xBF for 0x7FF, and the UTF-16 surrogates.
        if (extras == 2 && (ponto < 0x800 || (ponto >= 0xD800 && ponto <= 0xDFFF))) {
            return false;
        }
        // 0xF4 0x90 0x80 0x80 would be 0x110000, just past the last code point.
        if (extras == 3 && (ponto < 0x10000 || ponto > 0x10FFFF)) {
            return false;
        }
        i += extras + 1;
    }
    return true;
}

void sha256_iniciar(crypto_hash_sha256_state* estado) {
    if (estado == nullptr || sodium_init() < 0) {
        return;
    }
    crypto_hash_sha256_init(estado);
}

// Call between sha256_iniciar and sha256_finalizar; successive pieces give the same digest as one
// call over the joined bytes.
void sha256_atualizar(crypto_hash_sha256_state* estado, const uint8_t* dados, size_t tamanho) {
    if (estado == nullptr || dados == nullptr || tamanho == 0) {
        return;
    }
    crypto_hash_sha256_update(estado, dados, tamanho);
}

void sha256_finalizar(crypto_hash_sha256_state* estado, uint8_t* saida) {
    if (estado == nullptr || saida == nullptr) {
        return;
    }
    crypto_hash_sha256_final(estado, saida);
}

}  // namespace kiv::codec
