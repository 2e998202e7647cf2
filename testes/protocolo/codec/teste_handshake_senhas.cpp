// Password rules, generation, and both roles against a reference built from libsodium
// itself with the known answers every viewer shares.
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <string>
#include <vector>

#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "testes/apoio/codec/par_handshake.h"

using namespace kiv::codec;
using kiv::testes::blake2b;
using kiv::testes::Bytes;
using kiv::testes::Contexto;
using kiv::testes::criar_contexto;
using kiv::testes::fatia;
using kiv::testes::hex;
using kiv::testes::passo;
using kiv::testes::texto;

namespace {

// Salt 00 01 .. 0F and the keys published for it.
Bytes sal_referencia() {
    Bytes s(16);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<uint8_t>(i);
    }
    return s;
}
const char* const K_SESSAO_000042 =
    "c71fd0e0f06f4c3df7eb413b1f39172d3a42a45ae2ae99d3bace880d50e5f554";
const char* const K_FIXA_SENHA_FIXA_2026 =
    "57a5e6a204789eb0cbc80a900fc60cbd672fedffbb16f77107dfb963e76539ee";

// The labels written out again here, so a changed constant shows.
const Bytes L = texto("KIV Dazovo handshake v2");
// The two roles confirm with different labels over the same transcript and key, so one side's
// confirmation value cannot serve as the other's.
const Bytes ROTULO_T = texto("tecnico");
const Bytes ROTULO_A = texto("dadevi");

// One direction of a secretstream held by the reference side.
struct FluxoReferencia {
    crypto_secretstream_xchacha20poly1305_state estado;
};

// Pushes with tag 0, an ordinary message, and no additional data. The state advances with every
// call, so messages must be pulled in the order they were pushed.
Bytes empurrar(FluxoReferencia& f, const Bytes& m) {
    Bytes c(m.size() + 17);
    crypto_secretstream_xchacha20poly1305_push(&f.estado, c.data(), nullptr, m.data(), m.size(),
                                               nullptr, 0, 0);
    return c;
}

// Returns false when authentication fails. c needs at least 17 bytes, or the subtraction wraps.
// The tag is read but not reported, so a final message would look like any other here.
bool puxar(FluxoReferencia& f, const Bytes& c, Bytes* m) {
    m->resize(c.size() - 17);
    unsigned char tag = 0;
    return crypto_secretstream_xchacha20poly1305_pull(&f.estado, m->data(), nullptr, &tag, c.data(),
                                                      c.size(), nullptr, 0) == 0;
}

Bytes cifrar(ContextoHandshake* c, const Bytes& m) {
    Bytes saida(m.size() + 17);
    size_t n = 0;
    EXPECT_EQ(sessao_cifrar(c, m.data(), m.size(), false, saida.data(), saida.size(), &n),
              PROTO_OK);
    return saida;
}

// final starts true, so the check below proves that the call wrote it. A failure is recorded as a
// test failure, but the function still returns its buffer.
Bytes decifrar(ContextoHandshake* c, const Bytes& cifrado) {
    Bytes m(cifrado.size() - 17);
    size_t n = 0;
    bool final = true;
    EXPECT_EQ(sessao_decifrar(c, cifrado.data(), cifrado.size(), m.data(), m.size(), &n, &final),
              PROTO_OK);
    EXPECT_FALSE(final);
    return m;
}

}  // namespace

TEST(SenhaFixa, Regra) {
    struct Caso {
        std::string senha;
        bool valida;
    };
    const std::string e2 = "\xC3\xA9";  // é: two bytes, both counted as letters
    // The accepted length is 8 to 64 bytes, counted in bytes: 63 letters and a digit pass, 64 and
    // a digit do not. At least one letter and one digit are needed. Spaces and punctuation are
    // allowed, a tab or DEL is not. The accented case has 6 * 2 + 2 = 14 bytes and no ASCII
    // letter.
    const std::vector<Caso> casos = {
        {"abcdefg1", true},
        {"abcdefgh", false},
        {"12345678", false},
        {e2 + e2 + e2 + e2 + e2 + e2 + "12", true},
        {std::string(63, 'a') + "1", true},
        {std::string(64, 'a') + "1", false},
        {"abcd\tef1", false},
        {"abcdef1", false},
        {"abcdef1\x7F", false},
        {"abc def 1", true},
        {"~~~~~~~~1a", true},
        {"ABCDEFG1", true},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.senha);
        EXPECT_EQ(senha_fixa_valida(c.senha.c_str()), c.valida);
    }
    EXPECT_FALSE(senha_fixa_valida(nullptr));
}

TEST(SenhaFixa, DerivarDaAsRespostasConhecidas) {
    const Bytes sal = sal_referencia();
    Bytes k(32, 0xAA);
    ASSERT_EQ(senha_fixa_derivar("Senha fixa 2026", sal.data(), k.data()), PROTO_OK);
    EXPECT_EQ(k, hex(K_FIXA_SENHA_FIXA_2026));

    // A text breaking the rule, or a null argument, leaves no key behind.
    for (const char* ruim : {"curta1", "semdigitos", static_cast<const char*>(nullptr)}) {
        // Refilled on every pass, so the zeros expected below come from this call and not from the
        // previous one.
        std::fill(k.begin(), k.end(), 0xAA);
        EXPECT_EQ(senha_fixa_derivar(ruim, sal.data(), k.data()), PROTO_PARAMETRO_INVALIDO);
        EXPECT_EQ(k, Bytes(32, 0));
    }
    EXPECT_EQ(senha_fixa_derivar("abcdefg1", nullptr, k.data()), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(senha_fixa_derivar("abcdefg1", sal.data(), nullptr), PROTO_PARAMETRO_INVALIDO);
}

TEST(SenhaFixa, NovoSalMudaACadaVez) {
    Bytes a(16, 0), b(16, 0);
    senha_fixa_novo_sal(a.data());
    senha_fixa_novo_sal(b.data());
    // The first comparison shows the buffer was written at all, the second that the value is drawn
    // anew. Two equal 16-byte draws are too unlikely to make the test unstable.
    EXPECT_NE(a, Bytes(16, 0));
    EXPECT_NE(a, b);
    senha_fixa_novo_sal(nullptr);
}

TEST(SenhaSessao, SeisDigitosComZerosAEsquerda) {
    char s[TAMANHO_SENHA_SESSAO];
    // 42 must be padded to six digits. An unpadded "42" would fail the length rule that
    // senha_sessao_valida applies below.
    detalhe::senha_sessao_escrever(42, s);
    EXPECT_STREQ(s, "000042");
    detalhe::senha_sessao_escrever(0, s);
    EXPECT_STREQ(s, "000000");
    detalhe::senha_sessao_escrever(999999, s);
    EXPECT_STREQ(s, "999999");

    std::set<std::string> vistas;
    for (int i = 0; i < 200; ++i) {
        // One byte more than the generator may write. The 'X' in it is the sentinel that shows an
        // overrun.
        char g[TAMANHO_SENHA_SESSAO + 1];
        g[TAMANHO_SENHA_SESSAO] = 'X';
        senha_sessao_gerar(g);
        EXPECT_TRUE(senha_sessao_valida(g)) << g;
        EXPECT_EQ(g[TAMANHO_SENHA_SESSAO], 'X') << "escreveu além dos 7 bytes";
        vistas.insert(g);
    }
    // With a million possible passwords, 200 draws give about 200 * 199 / 2 / 1000000 = 0.02
    // repeated pairs on average. Failing takes at least ten repeats, which a uniform draw
    // practically never gives.
    EXPECT_GT(vistas.size(), 190u) << "senhas repetidas demais para um sorteio";
    senha_sessao_gerar(nullptr);

    EXPECT_TRUE(senha_sessao_valida("012345"));
    EXPECT_FALSE(senha_sessao_valida("01234"));
    EXPECT_FALSE(senha_sessao_valida("0123456"));
    EXPECT_FALSE(senha_sessao_valida("01234a"));
    EXPECT_FALSE(senha_sessao_valida(nullptr));
}

// The technician's side, in mode 0 with the password "000042", against an agent played
// by the test with raw libsodium, the published K and the salt 00..0F: the confirmation
// value proves T, K and the technician's label; the agent's values built here prove the
// agent's label; messages both ways prove the stream keys.
TEST(Referencia, VisitanteModoSessao) {
    const Bytes sal = sal_referencia();
    const Bytes k = hex(K_SESSAO_000042);
    Contexto v = criar_contexto(PapelHandshake::visitante);
    const Bytes ola = passo(48, [&](uint8_t* b, size_t n, size_t* t) {
                          return handshake_visitante_ola(v.get(), b, n, t);
                      }).pacote;
    ASSERT_EQ(ola.size(), 48u);
    // The packet is 8 bytes of header, 8 of magic, version and mode, then the 32-byte public key,
    // which therefore starts at 16.
    const Bytes pk_t = fatia(ola, 16, 32);

    Bytes pk_a(32), sk_a(32);
    crypto_kx_keypair(pk_a.data(), sk_a.data());
    Bytes ola_a(64);
    size_t total = 0;
    ASSERT_EQ(pacote_montar_ola_dadevi(pk_a.data(), sal.data(), ola_a.data(), 64, &total),
              PROTO_OK);

    const Bytes conf_t =
        passo(64, [&](uint8_t* b, size_t n, size_t* t) {
            return handshake_visitante_confirmar(v.get(), ola_a.data(), 64, "000042", b, n, t);
        }).pacote;
    ASSERT_EQ(conf_t.size(), 64u);
    // The transcript is an unkeyed hash over label, technician's key, agent's key and salt. The
    // order is part of the protocol: swapping the two keys changes every value derived from it.
    const Bytes transcricao = blake2b(nullptr, {L, pk_t, pk_a, sal});
    // After the 8-byte header come the 32-byte confirmation value at 8 and the 24-byte stream
    // header at 40, which ends the packet at 64.
    const Bytes h_t = fatia(conf_t, 40, 24);
    EXPECT_EQ(fatia(conf_t, 8, 32), blake2b(&k, {ROTULO_T, transcricao, h_t}));

    Bytes rx_a(32), tx_a(32);
    // The agent takes the server role of crypto_kx and the technician the client role. The
    // server's rx key equals the client's tx key, so rx_a opens what the technician sends.
    ASSERT_EQ(crypto_kx_server_session_keys(rx_a.data(), tx_a.data(), pk_a.data(), sk_a.data(),
                                            pk_t.data()),
              0);
    FluxoReferencia de_t, para_t;
    // The stream key is a hash keyed with K over the exchanged key and the transcript, so a
    // different password gives different streams even with the same key pairs. The temporary
    // returned by blake2b lives until the end of this call, which makes data() valid here.
    crypto_secretstream_xchacha20poly1305_init_pull(&de_t.estado, h_t.data(),
                                                    blake2b(&k, {rx_a, transcricao}).data());
    Bytes h_a(24);
    // init_push writes the random header into h_a, so it must run before c_a is computed, because
    // the confirmation value covers that header.
    crypto_secretstream_xchacha20poly1305_init_push(&para_t.estado, h_a.data(),
                                                    blake2b(&k, {tx_a, transcricao}).data());
    const Bytes c_a = blake2b(&k, {ROTULO_A, transcricao, h_a});
    Bytes conf_a(64);
    ASSERT_EQ(pacote_montar_confirmacao(c_a.data(), h_a.data(), conf_a.data(), 64, &total),
              PROTO_OK);
    // Must succeed before the messages below: the context does not cipher or decipher until the
    // handshake is established.
    ASSERT_EQ(handshake_visitante_concluir(v.get(), conf_a.data(), conf_a.size()), PROTO_OK);

    const Bytes ida = texto("do técnico ao agente");
    Bytes m;
    ASSERT_TRUE(puxar(de_t, cifrar(v.get(), ida), &m));
    EXPECT_EQ(m, ida);
    const Bytes volta = texto("do agente ao técnico");
    EXPECT_EQ(decifrar(v.get(), empurrar(para_t, volta)), volta);
}

// The agent's side in mode 1 with the stored salt 00..0F and the published K of
// "Senha fixa 2026", against a technician played by the test.
TEST(Referencia, DadeviModoSenhaFixa) {
    const Bytes sal = sal_referencia();
    const Bytes k = hex(K_FIXA_SENHA_FIXA_2026);
    Bytes pk_t(32), sk_t(32);
    crypto_kx_keypair(pk_t.data(), sk_t.data());
    Bytes ola(48);
    size_t total = 0;
    // Mode 1 asks for the fixed password. The agent answers it with a stored salt, where mode 0
    // above used the session password.
    ASSERT_EQ(pacote_montar_ola_visitante(1, pk_t.data(), ola.data(), 48, &total), PROTO_OK);

    Contexto a = criar_contexto(PapelHandshake::dadevi);
    // The reply needs only the salt. The key K enters later, in handshake_dadevi_confirmar_chave,
    // so the same salt must belong to both calls.
    const Bytes ola_a =
        passo(64, [&](uint8_t* b, size_t n, size_t* t) {
            return handshake_dadevi_responder_fixa(a.get(), ola.data(), 48, sal.data(), b, n, t);
        }).pacote;
    ASSERT_EQ(ola_a.size(), 64u);
    // The salt travels in the last 16 bytes of the reply. The technician needs it to derive K from
    // the typed password.
    EXPECT_EQ(fatia(ola_a, 48, 16), sal);
    const Bytes pk_a = fatia(ola_a, 16, 32);

    Bytes rx_t(32), tx_t(32);
    // Here the test is the client of crypto_kx: tx_t feeds the stream towards the agent and rx_t
    // opens the one coming back.
    ASSERT_EQ(crypto_kx_client_session_keys(rx_t.data(), tx_t.data(), pk_t.data(), sk_t.data(),
                                            pk_a.data()),
              0);
    const Bytes transcricao = blake2b(nullptr, {L, pk_t, pk_a, sal});
    FluxoReferencia para_a, de_a;
    Bytes h_t(24);
    // Fills h_t, which both the confirmation value and the packet below carry, so this has to come
    // first.
    crypto_secretstream_xchacha20poly1305_init_push(&para_a.estado, h_t.data(),
                                                    blake2b(&k, {tx_t, transcricao}).data());
    const Bytes c_t = blake2b(&k, {ROTULO_T, transcricao, h_t});
    Bytes conf_t(64);
    ASSERT_EQ(pacote_montar_confirmacao(c_t.data(), h_t.data(), conf_t.data(), 64, &total),
              PROTO_OK);

    const Bytes conf_a =
        passo(64, [&](uint8_t* b, size_t n, size_t* t) {
            return handshake_dadevi_confirmar_chave(a.get(), conf_t.data(), 64, k.data(), b, n, t);
        }).pacote;
    ASSERT_EQ(conf_a.size(), 64u);
    const Bytes h_a = fatia(conf_a, 40, 24);
    EXPECT_EQ(fatia(conf_a, 8, 32), blake2b(&k, {ROTULO_A, transcricao, h_a}));
    // The agent's header h_a exists only once its confirmation has arrived, so the receiving
    // stream cannot be set up earlier.
    crypto_secretstream_xchacha20poly1305_init_pull(&de_a.estado, h_a.data(),
                                                    blake2b(&k, {rx_t, transcricao}).data());

    const Bytes ida = texto("pedido");
    EXPECT_EQ(decifrar(a.get(), empurrar(para_a, ida)), ida);
    const Bytes volta = texto("resposta");
    Bytes m;
    ASSERT_TRUE(puxar(de_a, cifrar(a.get(), volta), &m));
    EXPECT_EQ(m, volta);
}
