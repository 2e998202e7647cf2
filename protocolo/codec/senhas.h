// The two passwords a technician may give: the six-digit session password and the fixed
// password of unattended access, their rules, and the key each one derives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocolo/codec/pacote.h"

namespace kiv::codec {

enum ModoSenha : uint32_t {
    MODO_SENHA_SESSAO = 0,  // the six-digit password shown in the agent's window
    MODO_SENHA_FIXA = 1,    // the fixed password of unattended access
};

// Argon2id (crypto_pwhash_ALG_ARGON2ID13, 32-byte output) costs of each password kind.
inline constexpr unsigned long long ARGON_OPS_SENHA_SESSAO = 2;
inline constexpr size_t ARGON_MEMORIA_SENHA_SESSAO = 67108864;  // 64 MiB
inline constexpr unsigned long long ARGON_OPS_SENHA_FIXA = 3;
inline constexpr size_t ARGON_MEMORIA_SENHA_FIXA = 134217728;  // 128 MiB

inline constexpr size_t TAMANHO_CHAVE = 32;
inline constexpr size_t TAMANHO_SAL_SENHA = 16;
inline constexpr size_t TAMANHO_SENHA_SESSAO = 7;  // six digits and the terminator
inline constexpr size_t TAMANHO_MINIMO_SENHA_FIXA = 8;
inline constexpr size_t TAMANHO_MAXIMO_SENHA_FIXA = 64;

// Six random decimal digits with leading zeros and the terminator; an empty string if
// libsodium cannot be initialised. Null is ignored.
void senha_sessao_gerar(char saida[TAMANHO_SENHA_SESSAO]);
// Exactly six ASCII digits then the terminator.
bool senha_sessao_valida(const char* texto);
// 8 to 64 bytes, none below 0x20 nor 0x7F, at least one ASCII digit and one letter (A-Z,
// a-z or any byte >= 0x80, so every non-ASCII UTF-8 character counts as a letter).
bool senha_fixa_valida(const char* texto);
// 16 random bytes; nothing if the buffer is null or libsodium cannot be initialised.
void senha_fixa_novo_sal(uint8_t sal[TAMANHO_SAL_SENHA]);
// K = Argon2id(all bytes of texto, sal) with the fixed-password costs. Null arguments or
// a text breaking the rule -> 1; Argon2id or libsodium failing -> 9. On failure the output
// (when not null) is wiped.
CodigoProtocolo senha_fixa_derivar(const char* texto, const uint8_t sal[TAMANHO_SAL_SENHA],
                                   uint8_t chave[TAMANHO_CHAVE]);

namespace detalhe {
// The formatting half of senha_sessao_gerar, apart so its leading zeros can be checked:
// valor (below 1,000,000) as exactly six digits and the terminator.
void senha_sessao_escrever(uint32_t valor, char saida[TAMANHO_SENHA_SESSAO]);
// K = Argon2id(the tamanho bytes of senha, sal) with the costs of modo (ModoSenha); the
// handshake uses it too. False, with the output wiped, when Argon2id fails.
bool senha_derivar(const char* senha, size_t tamanho, const uint8_t sal[TAMANHO_SAL_SENHA],
                   uint32_t modo, uint8_t chave[TAMANHO_CHAVE]);
}  // namespace detalhe

}  // namespace kiv::codec
