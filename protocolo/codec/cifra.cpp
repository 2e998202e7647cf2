/*
 * Encrypts and decrypts single packets with libsodium's secretstream once the handshake is
 * established. ContextoHandshake holds one stream per direction, and each successful call advances
 * its own, so messages must be decrypted in the order they were encrypted and calls for the same
 * direction must not overlap. A final tag closes its direction: later calls for it return
 * PROTO_FORA_DE_ORDEM while the other direction goes on.
 */
#include "protocolo/codec/cifra.h"

#include <sodium.h>

namespace kiv::codec {

// Buffers are sized with these constants, so a mismatch with libsodium must stop the build. The
// second ties the limits together: the largest packet encrypts to exactly the largest body
// sessao_decifrar takes.
static_assert(TAMANHO_EXTRA_CIFRA == crypto_secretstream_xchacha20poly1305_ABYTES);
static_assert(TAMANHO_MAXIMO_CORPO == TAMANHO_MAXIMO_PACOTE + TAMANHO_EXTRA_CIFRA);

CodigoProtocolo sessao_cifrar(ContextoHandshake* contexto, const uint8_t* pacote, size_t tamanho,
                              bool final, uint8_t* saida, size_t capacidade,
                              size_t* tamanho_cifrado) {
    // pacote may not be null even when tamanho is 0, so an empty packet needs a dummy address.
    if (contexto == nullptr || pacote == nullptr || saida == nullptr ||
        tamanho_cifrado == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    if (contexto->estado != ESTADO_ESTABELECIDO || contexto->envio_encerrado) {
        return PROTO_FORA_DE_ORDEM;
    }
    if (tamanho > TAMANHO_MAXIMO_PACOTE) {
        return PROTO_TAMANHO_INVALIDO;
    }
    // Every check comes before the push, so a refused call leaves the stream where it was. A
    // 64-byte packet needs 81 bytes of room.
    if (capacidade < tamanho + TAMANHO_EXTRA_CIFRA) {
        return PROTO_BUFFER_PEQUENO;
    }
    const unsigned char etiqueta = final ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
                                         : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
    unsigned long long escrito = 0;
    if (crypto_secretstream_xchacha20poly1305_push(&contexto->fluxo_envio, saida, &escrito, pacote,
                                                   tamanho, nullptr, 0, etiqueta) != 0) {
        return PROTO_FALHA_CRIPTOGRAFICA;
    }
    // Set only after the push succeeded, so a failed final packet does not close the sending side.
    if (final) {
        contexto->envio_encerrado = true;
    }
    *tamanho_cifrado = static_cast<size_t>(escrito);
    return PROTO_OK;
}

CodigoProtocolo sessao_decifrar(ContextoHandshake* contexto, const uint8_t* cifrado, size_t tamanho,
                                uint8_t* saida, size_t capacidade, size_t* tamanho_claro,
                                bool* final) {
    if (contexto == nullptr || cifrado == nullptr || saida == nullptr || tamanho_claro == nullptr ||
        final == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    if (contexto->estado != ESTADO_ESTABELECIDO || contexto->recepcao_encerrada) {
        return PROTO_FORA_DE_ORDEM;
    }
    // The lower bound keeps the subtraction below from wrapping; a message of exactly 17 bytes is
    // an empty packet.
    if (tamanho < TAMANHO_EXTRA_CIFRA || tamanho > TAMANHO_MAXIMO_CORPO) {
        return PROTO_TAMANHO_INVALIDO;
    }
    if (capacidade < tamanho - TAMANHO_EXTRA_CIFRA) {
        return PROTO_BUFFER_PEQUENO;
    }
    unsigned long long claro = 0;
    unsigned char etiqueta = 0;
    // libsodium authenticates the whole message before it writes any plaintext.
    if (crypto_secretstream_xchacha20poly1305_pull(&contexto->fluxo_recepcao, saida, &claro,
                                                   &etiqueta, cifrado, tamanho, nullptr, 0) != 0) {
        // One message that fails authentication ends reception for good, whereas the size refusals
        // above leave it open.
        contexto->recepcao_encerrada = true;
        return PROTO_FALHA_CRIPTOGRAFICA;
    }
    *final = etiqueta == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
    // The final packet itself is still delivered; only the calls after it are refused.
    if (*final) {
        contexto->recepcao_encerrada = true;
    }
    *tamanho_claro = static_cast<size_t>(claro);
    return PROTO_OK;
}

}  // namespace kiv::codec
