// sessao_cifrar and sessao_decifrar over the streams of an established pair.
#include <gtest/gtest.h>

#include <vector>

#include "protocolo/codec/cifra.h"
#include "testes/apoio/codec/par_handshake.h"

using namespace kiv::codec;
using kiv::testes::Bytes;
using kiv::testes::Contexto;
using kiv::testes::criar_contexto;
using kiv::testes::ida_e_volta;
using kiv::testes::MemoriaGuardada;
using kiv::testes::Par;
using kiv::testes::par_estabelecido;

namespace {

// Returns the whole buffer of m.size() + 17 bytes, the exact output size. An empty vector's data()
// may be null, so an empty message is passed as the address of a dummy byte with size 0.
Bytes cifrar(ContextoHandshake* c, const Bytes& m, bool final = false) {
    Bytes saida(m.size() + 17);
    size_t n = 0;
    const uint8_t vazio = 0;
    EXPECT_EQ(sessao_cifrar(c, m.empty() ? &vazio : m.data(), m.size(), final, saida.data(),
                            saida.size(), &n),
              PROTO_OK);
    return saida;
}

// The input must have at least 17 bytes, or the size_t subtraction wraps to a huge allocation. *m
// is assigned only on PROTO_OK, so after a failure it still holds the earlier text.
CodigoProtocolo decifrar(ContextoHandshake* c, const Bytes& cifrado, Bytes* m, bool* final) {
    MemoriaGuardada saida(cifrado.size() - 17);
    size_t n = 0;
    const CodigoProtocolo r = sessao_decifrar(c, cifrado.data(), cifrado.size(), saida.dados(),
                                              saida.tamanho(), &n, final);
    if (r == PROTO_OK) {
        m->assign(saida.dados(), saida.dados() + n);
    }
    return r;
}

}  // namespace

TEST(Cifra, ArgumentosEEstado) {
    Par p = par_estabelecido();
    uint8_t b[64] = {};
    size_t n = 0;
    bool final = false;
    ContextoHandshake* v = p.visitante.get();
    EXPECT_EQ(sessao_cifrar(nullptr, b, 1, false, b, 64, &n), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(sessao_cifrar(v, nullptr, 1, false, b, 64, &n), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(sessao_cifrar(v, b, 1, false, nullptr, 64, &n), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(sessao_cifrar(v, b, 1, false, b, 64, nullptr), PROTO_PARAMETRO_INVALIDO);
    // The input array has only 64 bytes, so the size limit has to be tested before anything is
    // read from it. Capacity 64 is too small as well, yet the size code wins.
    EXPECT_EQ(sessao_cifrar(v, b, TAMANHO_MAXIMO_PACOTE + 1, false, b, 64, &n),
              PROTO_TAMANHO_INVALIDO);
    // 20 bytes of text need 20 + 17 = 37 bytes of output, so 36 is one short.
    EXPECT_EQ(sessao_cifrar(v, b, 20, false, b, 36, &n), PROTO_BUFFER_PEQUENO);
    EXPECT_EQ(sessao_decifrar(v, b, 16, b, 64, &n, &final), PROTO_TAMANHO_INVALIDO);
    EXPECT_EQ(sessao_decifrar(v, b, TAMANHO_MAXIMO_CORPO + 1, b, 64, &n, &final),
              PROTO_TAMANHO_INVALIDO);
    // 40 bytes of ciphertext hold 40 - 17 = 23 bytes of text, so 22 is one short.
    EXPECT_EQ(sessao_decifrar(v, b, 40, b, 22, &n, &final), PROTO_BUFFER_PEQUENO);
    EXPECT_EQ(sessao_decifrar(v, b, 40, b, 64, &n, nullptr), PROTO_PARAMETRO_INVALIDO);

    // Not established: every state but 3.
    Contexto novo = criar_contexto(PapelHandshake::visitante);
    EXPECT_EQ(sessao_cifrar(novo.get(), b, 1, false, b, 64, &n), PROTO_FORA_DE_ORDEM);
    EXPECT_EQ(sessao_decifrar(novo.get(), b, 40, b, 64, &n, &final), PROTO_FORA_DE_ORDEM);
    Par meio = kiv::testes::par_com_chaves(Bytes(16, 1), Bytes(32, 1), Bytes(32, 1));
    EXPECT_EQ(meio.visitante->estado, ESTADO_CONFIRMADO);
    EXPECT_EQ(sessao_cifrar(meio.visitante.get(), b, 1, false, b, 64, &n), PROTO_FORA_DE_ORDEM);

    // The bad calls above did not disturb the streams.
    Bytes m;
    // Each secretstream message advances the state on both ends. Had a refused call consumed a
    // step or closed the receive side, this round trip would fail.
    EXPECT_EQ(ida_e_volta(v, p.dadevi.get(), Bytes(5, 5), false, &m, &final), PROTO_OK);
    EXPECT_EQ(m, Bytes(5, 5));
}

TEST(Cifra, PacoteVazioEFinal) {
    Par p = par_estabelecido();
    // m starts non-empty and final starts true, so the checks after decryption show that both were
    // overwritten.
    Bytes m(3, 1);
    bool final = true;
    const Bytes vazio = cifrar(p.dadevi.get(), {});
    EXPECT_EQ(vazio.size(), 17u);
    ASSERT_EQ(decifrar(p.visitante.get(), vazio, &m, &final), PROTO_OK);
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(final);

    const Bytes ultimo = cifrar(p.dadevi.get(), Bytes(9, 9), true);
    EXPECT_TRUE(p.dadevi->envio_encerrado);
    uint8_t b[64];
    size_t n = 0;
    // After the final message the sender refuses even a well-formed call, and the code is the one
    // for order.
    EXPECT_EQ(sessao_cifrar(p.dadevi.get(), b, 1, false, b, 64, &n), PROTO_FORA_DE_ORDEM);
    ASSERT_EQ(decifrar(p.visitante.get(), ultimo, &m, &final), PROTO_OK);
    EXPECT_TRUE(final);
    EXPECT_EQ(m, Bytes(9, 9));
    // The same bytes that were just accepted now give the order code, not the cryptographic one:
    // the closed receive side is tested before any decryption.
    EXPECT_EQ(sessao_decifrar(p.visitante.get(), ultimo.data(), ultimo.size(), b, 64, &n, &final),
              PROTO_FORA_DE_ORDEM);
    // The other direction goes on.
    EXPECT_EQ(ida_e_volta(p.visitante.get(), p.dadevi.get(), Bytes(4, 4), false, &m, &final),
              PROTO_OK);
}

// A forged, reordered, truncated or replayed message fails with 9, and the receive side
// then refuses everything, the genuine next message included.
TEST(Cifra, AdulteracaoEncerraARecepcao) {
    enum Ataque { BYTE, ORDEM, CORTE, REPETICAO };
    for (Ataque a : {BYTE, ORDEM, CORTE, REPETICAO}) {
        SCOPED_TRACE(a);
        Par p = par_estabelecido();
        ContextoHandshake* de = p.visitante.get();
        ContextoHandshake* para = p.dadevi.get();
        Bytes m;
        bool final = false;
        // Both messages are encrypted before anything is received, so the sender's order is fixed
        // as primeiro, segundo whatever the case then delivers.
        const Bytes primeiro = cifrar(de, Bytes(100, 1));
        const Bytes segundo = cifrar(de, Bytes(100, 2));
        Bytes ruim;
        switch (a) {
            case BYTE:
                ruim = primeiro;
                // The message has 117 bytes: index 0 is the encrypted tag, 1 to 100 the text, the
                // last 16 the authenticator. Index 50 therefore flips a bit of the text.
                ruim[50] ^= 0x80;
                break;
            case ORDEM:
                ruim = segundo;
                break;
            case CORTE:
                // 116 bytes are still above the minimum of 17, so the length test passes and the
                // authentication has to catch the cut.
                ruim.assign(primeiro.begin(), primeiro.end() - 1);
                break;
            case REPETICAO:
                ASSERT_EQ(decifrar(para, primeiro, &m, &final), PROTO_OK);
                ruim = primeiro;
                break;
        }
        MemoriaGuardada saida(200);
        // 0xEE occurs in neither message, so a single byte of decrypted text written before
        // authentication would show in the comparison of all 200 bytes.
        std::fill(saida.dados(), saida.dados() + 200, 0xEE);
        size_t n = 0;
        EXPECT_EQ(sessao_decifrar(para, ruim.data(), ruim.size(), saida.dados(), 200, &n, &final),
                  PROTO_FALHA_CRIPTOGRAFICA);
        EXPECT_EQ(Bytes(saida.dados(), saida.dados() + 200), Bytes(200, 0xEE))
            << "texto claro liberado sem autenticação";
        EXPECT_TRUE(para->recepcao_encerrada);
        // The genuine next message depends on the case: after a replay primeiro was already
        // accepted, so segundo is due; otherwise primeiro is.
        EXPECT_EQ(decifrar(para, a == REPETICAO ? segundo : primeiro, &m, &final),
                  PROTO_FORA_DE_ORDEM);
    }
}
