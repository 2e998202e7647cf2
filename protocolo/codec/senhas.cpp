/*
 * Creates and checks the two kinds of password and turns them into keys with Argon2id. A session
 * password starts as a random number that is written out as digits; a fixed one is checked against
 * its rule and then derived with the caller's salt. The same text, salt and mode are needed to get
 * the same key again, so the salt must be kept. Functions that draw random bytes or derive a fixed
 * key initialise libsodium first, but detalhe::senha_derivar leaves that to its caller.
 */
#include "protocolo/codec/senhas.h"

#include <sodium.h>

#include <cstring>

namespace kiv::codec {

// crypto_pwhash takes no salt length and reads this many bytes, so a shorter salt would be read
// past its end.
static_assert(TAMANHO_SAL_SENHA == crypto_pwhash_SALTBYTES);

// Any modo other than MODO_SENHA_FIXA gets the session costs.
bool detalhe::senha_derivar(const char* senha, size_t tamanho, const uint8_t sal[TAMANHO_SAL_SENHA],
                            uint32_t modo, uint8_t chave[TAMANHO_CHAVE]) {
    const bool fixa = modo == MODO_SENHA_FIXA;
    if (crypto_pwhash(chave, TAMANHO_CHAVE, senha, tamanho, sal,
                      fixa ? ARGON_OPS_SENHA_FIXA : ARGON_OPS_SENHA_SESSAO,
                      fixa ? ARGON_MEMORIA_SENHA_FIXA : ARGON_MEMORIA_SENHA_SESSAO,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        sodium_memzero(chave, TAMANHO_CHAVE);
        return false;
    }
    return true;
}

void detalhe::senha_sessao_escrever(uint32_t valor, char saida[TAMANHO_SENHA_SESSAO]) {
    if (saida == nullptr) {
        return;
    }
    // Keeps the value to six digits. Filling from the right pads with zeros: 42 becomes "000042".
    valor %= 1000000;
    for (int i = 5; i >= 0; --i) {
        saida[i] = static_cast<char>('0' + valor % 10);
        valor /= 10;
    }
    saida[6] = '\0';
}

void senha_sessao_gerar(char saida[TAMANHO_SENHA_SESSAO]) {
    if (saida == nullptr) {
        return;
    }
    if (sodium_init() < 0) {
        saida[0] = '\0';
        return;
    }
    // randombytes_uniform draws from 0 to 999,999 without the bias of a plain remainder.
    detalhe::senha_sessao_escrever(randombytes_uniform(1000000), saida);
}

bool senha_sessao_valida(const char* texto) {
    if (texto == nullptr) {
        return false;
    }
    for (size_t i = 0; i < TAMANHO_SENHA_SESSAO - 1; ++i) {
        if (texto[i] < '0' || texto[i] > '9') {
            return false;  // also stops at an early terminator
        }
    }
    return texto[TAMANHO_SENHA_SESSAO - 1] == '\0';
}

bool senha_fixa_valida(const char* texto) {
    if (texto == nullptr) {
        return false;
    }
    // Looks at 65 bytes at most, enough to tell a text that is too long from one of 64.
    const size_t n = strnlen(texto, TAMANHO_MAXIMO_SENHA_FIXA + 1);
    if (n < TAMANHO_MINIMO_SENHA_FIXA || n > TAMANHO_MAXIMO_SENHA_FIXA) {
        return false;
    }
    bool digito = false;
    bool letra = false;
    for (size_t i = 0; i < n; ++i) {
        // Where char is signed, 0xC3 would be negative and be refused below as a control
        // character.
        const auto b = static_cast<unsigned char>(texto[i]);
        if (b < 0x20 || b == 0x7F) {
            return false;
        }
        digito = digito || (b >= '0' && b <= '9');
        letra = letra || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b >= 0x80;
    }
    return digito && letra;
}

void senha_fixa_novo_sal(uint8_t sal[TAMANHO_SAL_SENHA]) {
    if (sal == nullptr || sodium_init() < 0) {
        return;
    }
    randombytes_buf(sal, TAMANHO_SAL_SENHA);
}

CodigoProtocolo senha_fixa_derivar(const char* texto, const uint8_t sal[TAMANHO_SAL_SENHA],
                                   uint8_t chave[TAMANHO_CHAVE]) {
    if (texto == nullptr || sal == nullptr || chave == nullptr || !senha_fixa_valida(texto)) {
        if (chave != nullptr) {
            sodium_memzero(chave, TAMANHO_CHAVE);
        }
        return PROTO_PARAMETRO_INVALIDO;
    }
    if (sodium_init() < 0) {
        sodium_memzero(chave, TAMANHO_CHAVE);
        return PROTO_FALHA_CRIPTOGRAFICA;
    }
    if (!detalhe::senha_derivar(texto, std::strlen(texto), sal, MODO_SENHA_FIXA, chave)) {
        return PROTO_FALHA_CRIPTOGRAFICA;
    }
    return PROTO_OK;
}

}  // namespace kiv::codec
