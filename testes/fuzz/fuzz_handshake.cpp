// Arbitrary bytes in place of each packet a peer sends during the handshake, and in place
// of the ciphertext afterwards. Only the fixed-password key paths run here: they take K
// directly, so no Argon2id (64-128 MiB a call) slows the fuzzer down. Besides memory
// safety, every failure must leave the context failed (or untouched) and never established.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocolo/codec/cifra.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"

using namespace kiv::codec;

namespace {

void exigir(bool condicao) {
    if (!condicao) {
        __builtin_trap();
    }
}

struct Contexto {
    ContextoHandshake* c;
    explicit Contexto(PapelHandshake papel) : c(handshake_criar(papel)) { exigir(c != nullptr); }
    ~Contexto() { handshake_liberar(c); }
};

const uint8_t kChave[TAMANHO_CHAVE] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kSal[TAMANHO_SAL_SENHA] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Runs a real mode-1 handshake between two contexts; the out packets of each step are kept
// so that one of them can be swapped for the fuzzer's bytes.
void rodar(const uint8_t* dados, size_t tamanho, int etapa_trocada) {
    Contexto visitante(PapelHandshake::visitante), dadevi(PapelHandshake::dadevi);
    uint8_t p[512];
    size_t n = 0;
    auto trocar = [&](int etapa, const uint8_t*& pacote, size_t& len) {
        if (etapa == etapa_trocada) {
            pacote = dados;
            len = tamanho;
        }
    };

    exigir(handshake_visitante_ola_fixa(visitante.c, p, sizeof p, &n) == PROTO_OK);
    const uint8_t* in = p;
    size_t len = n;
    trocar(0, in, len);
    (void)handshake_modo_do_ola(in, len);
    uint8_t r[512];
    size_t rn = 0;
    if (handshake_dadevi_responder_fixa(dadevi.c, in, len, kSal, r, sizeof r, &rn) != PROTO_OK) {
        exigir(!handshake_estabelecido(dadevi.c));
        return;
    }
    in = r;
    len = rn;
    trocar(1, in, len);
    uint8_t sal[TAMANHO_SAL_SENHA];
    (void)handshake_ler_sal(in, len, sal);
    uint8_t c1[512];
    size_t c1n = 0;
    if (handshake_visitante_confirmar_chave(visitante.c, in, len, kChave, c1, sizeof c1, &c1n) !=
        PROTO_OK) {
        exigir(!handshake_estabelecido(visitante.c));
        return;
    }
    in = c1;
    len = c1n;
    trocar(2, in, len);
    uint8_t c2[512];
    size_t c2n = 0;
    if (handshake_dadevi_confirmar_chave(dadevi.c, in, len, kChave, c2, sizeof c2, &c2n) !=
        PROTO_OK) {
        exigir(!handshake_estabelecido(dadevi.c) && c2n == 0);
        return;
    }
    in = c2;
    len = c2n;
    trocar(3, in, len);
    if (handshake_visitante_concluir(visitante.c, in, len) != PROTO_OK) {
        exigir(!handshake_estabelecido(visitante.c));
        return;
    }
    exigir(handshake_estabelecido(visitante.c) && handshake_estabelecido(dadevi.c));
    if (etapa_trocada != 4) {
        return;
    }
    // Established: arbitrary bytes as a ciphertext never decrypt (the tag cannot match
    // without the key), and after the failure the receive side stays closed.
    std::vector<uint8_t> saida(tamanho + 1);
    size_t claro = 0;
    bool final = false;
    const CodigoProtocolo c =
        sessao_decifrar(dadevi.c, dados, tamanho, saida.data(), saida.size(), &claro, &final);
    exigir(c != PROTO_OK);
    uint8_t pacote[16] = {0};
    std::vector<uint8_t> cifrado(sizeof pacote + TAMANHO_EXTRA_CIFRA);
    size_t nc = 0;
    exigir(sessao_cifrar(visitante.c, pacote, sizeof pacote, false, cifrado.data(), cifrado.size(),
                         &nc) == PROTO_OK);
    const CodigoProtocolo depois =
        sessao_decifrar(dadevi.c, cifrado.data(), nc, saida.data(), saida.size(), &claro, &final);
    exigir(c == PROTO_FALHA_CRIPTOGRAFICA ? depois == PROTO_FORA_DE_ORDEM : true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    if (tamanho == 0) {
        return 0;
    }
    // The first byte picks which packet of the exchange the rest replaces.
    rodar(dados + 1, tamanho - 1, dados[0] % 5);
    return 0;
}
