// The key agreement between two real contexts, its failures, and every step in every
// state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocolo/codec/bytes.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "testes/apoio/codec/par_handshake.h"

using namespace kiv::codec;
using kiv::testes::Bytes;
using kiv::testes::Contexto;
using kiv::testes::criar_contexto;
using kiv::testes::esperar_falhou;
using kiv::testes::esperar_segredos_limpos;
using kiv::testes::ida_e_volta;
using kiv::testes::Par;
using kiv::testes::par_com_chaves;
using kiv::testes::par_estabelecido;
using kiv::testes::Passo;
using kiv::testes::passo;
using kiv::testes::TAMANHO_CONFIRMACAO;
using kiv::testes::TAMANHO_OLA_DADEVI;
using kiv::testes::TAMANHO_OLA_VISITANTE;

namespace {

// Runs the handshake step by step between a technician (visitante) and an agent (dadevi): hello,
// answer, the technician's confirmation, the agent's confirmation, and the conclusion. The short
// wrappers give each step an output buffer and return its code and packet, which a test hands to
// the next step, intact or altered. Two modes run through the same states: a session password, or
// a fixed password whose key depends on a salt carried in the agent's answer. The failure tests
// separate two outcomes: a bad argument, a short buffer or a step out of order leaves the context
// untouched, while a bad packet or a wrong password fails it for good.
const char* const FIXA = "Senha fixa 2026";

// The flag picks the mode, which travels in the hello and stays in the context, where it decides
// which password rule and which confirmation steps apply later.
Passo ola_visitante(ContextoHandshake* c, bool fixa = false) {
    return passo(TAMANHO_OLA_VISITANTE, [&](uint8_t* b, size_t n, size_t* t) {
        return fixa ? handshake_visitante_ola_fixa(c, b, n, t)
                    : handshake_visitante_ola(c, b, n, t);
    });
}

// Answers session-mode hellos only; one that asks for the fixed password fails the context with
// PROTO_MALFORMADO.
Passo responder(ContextoHandshake* c, const Bytes& ola) {
    return passo(TAMANHO_OLA_DADEVI, [&](uint8_t* b, size_t n, size_t* t) {
        return handshake_dadevi_responder(c, ola.data(), ola.size(), b, n, t);
    });
}

// The salt is passed without a length, so sal must hold 16 bytes. They end up as the last 16 of
// the answer.
Passo responder_fixa(ContextoHandshake* c, const Bytes& ola, const Bytes& sal) {
    return passo(TAMANHO_OLA_DADEVI, [&](uint8_t* b, size_t n, size_t* t) {
        return handshake_dadevi_responder_fixa(c, ola.data(), ola.size(), sal.data(), b, n, t);
    });
}

// Serves both modes. In fixed mode the key is derived from the password and the salt found in the
// agent's answer, so the caller does not pass a salt.
Passo visitante_confirmar(ContextoHandshake* c, const Bytes& ola, const char* senha) {
    return passo(TAMANHO_CONFIRMACAO, [&](uint8_t* b, size_t n, size_t* t) {
        return handshake_visitante_confirmar(c, ola.data(), ola.size(), senha, b, n, t);
    });
}

// Skips the derivation by taking the key itself, 32 bytes passed without a length. It is valid
// only for a context whose hello asked for the fixed password.
Passo visitante_confirmar_chave(ContextoHandshake* c, const Bytes& ola, const Bytes& chave) {
    return passo(TAMANHO_CONFIRMACAO, [&](uint8_t* b, size_t n, size_t* t) {
        return handshake_visitante_confirmar_chave(c, ola.data(), ola.size(), chave.data(), b, n,
                                                   t);
    });
}

// The session-password side of the agent; after a fixed-password answer this step is out of order
// and dadevi_confirmar_chave is the one to call.
Passo dadevi_confirmar(ContextoHandshake* c, const Bytes& conf, const char* senha) {
    return passo(TAMANHO_CONFIRMACAO, [&](uint8_t* b, size_t n, size_t* t) {
        return handshake_dadevi_confirmar(c, conf.data(), conf.size(), senha, b, n, t);
    });
}

// The agent never handles the fixed password here, only the 32-byte key derived from it.
Passo dadevi_confirmar_chave(ContextoHandshake* c, const Bytes& conf, const Bytes& chave) {
    return passo(TAMANHO_CONFIRMACAO, [&](uint8_t* b, size_t n, size_t* t) {
        return handshake_dadevi_confirmar_chave(c, conf.data(), conf.size(), chave.data(), b, n, t);
    });
}

// This last step produces no packet, so it returns a bare code instead of a Passo.
CodigoProtocolo concluir(ContextoHandshake* c, const Bytes& conf) {
    return handshake_visitante_concluir(c, conf.data(), conf.size());
}

// Both directions carry packets, several in a row, through the two streams.
void esperar_conversa(ContextoHandshake* visitante, ContextoHandshake* dadevi) {
    // Repeating the exchange checks that each stream stays in step after its first packet. Length
    // and fill change every round, so a packet left over from the round before would not compare
    // equal.
    for (int i = 0; i < 3; ++i) {
        const Bytes ida(100 + i, static_cast<uint8_t>(i));
        const Bytes volta(7000 + i, static_cast<uint8_t>(0x80 + i));
        Bytes recebido;
        // Starts as true so that the first EXPECT_FALSE of the round passes only if the call
        // really wrote the flag.
        bool final = true;
        ASSERT_EQ(ida_e_volta(visitante, dadevi, ida, false, &recebido, &final), PROTO_OK);
        EXPECT_EQ(recebido, ida);
        EXPECT_FALSE(final);
        ASSERT_EQ(ida_e_volta(dadevi, visitante, volta, false, &recebido, &final), PROTO_OK);
        EXPECT_EQ(recebido, volta);
        EXPECT_FALSE(final);
    }
}

// A hello written by hand, for the values no builder makes.
Bytes ola_cru(uint16_t versao, uint16_t modo, const char* magico = "KIVR") {
    // 48 is 8 of header and 40 of payload: magic, version, mode and 32 more bytes. Those stay
    // 0x11, which the agent accepts in the cases that expect PROTO_OK.
    Bytes p(48, 0x11);
    p[0] = PACOTE_OLA_VISITANTE;
    p[1] = p[2] = p[3] = 0;
    gravar_u32(p.data() + 4, 40);
    // Copies exactly four bytes without a terminator, so magico must have at least four
    // characters.
    std::memcpy(p.data() + 8, magico, 4);
    gravar_u16(p.data() + 12, versao);
    gravar_u16(p.data() + 14, modo);
    return p;
}

}  // namespace

TEST(Handshake, SenhaDeSessaoEstabeleceOsDoisLados) {
    Contexto v = criar_contexto(PapelHandshake::visitante);
    Contexto a = criar_contexto(PapelHandshake::dadevi);
    const Passo ola = ola_visitante(v.get());
    ASSERT_EQ(ola.codigo, PROTO_OK);
    EXPECT_EQ(v->estado, ESTADO_OLA);
    // The mode can be read from the packet alone, before any context is involved, which lets the
    // agent choose between its two answering steps.
    EXPECT_EQ(handshake_modo_do_ola(ola.pacote.data(), ola.pacote.size()), MODO_SENHA_SESSAO);

    const Passo ola_a = responder(a.get(), ola.pacote);
    ASSERT_EQ(ola_a.codigo, PROTO_OK);
    EXPECT_EQ(a->estado, ESTADO_OLA);
    // The agent has both hellos by now and needs its secret key no more. The technician gets the
    // other hello only in its confirmation step, so its key is checked for zeros after that.
    EXPECT_TRUE(kiv::testes::zerado(a->chave_secreta, 32)) << "sk_A sobrou depois do kx";

    const Passo conf_v = visitante_confirmar(v.get(), ola_a.pacote, "031415");
    ASSERT_EQ(conf_v.codigo, PROTO_OK);
    EXPECT_EQ(v->estado, ESTADO_CONFIRMADO);
    EXPECT_TRUE(kiv::testes::zerado(v->chave_secreta, 32)) << "sk_T sobrou depois do kx";

    const Passo conf_a = dadevi_confirmar(a.get(), conf_v.pacote, "031415");
    ASSERT_EQ(conf_a.codigo, PROTO_OK);
    // The agent goes straight from ESTADO_OLA to established, since the technician's confirmation
    // is the last packet it waits for. The technician passes through ESTADO_CONFIRMADO and still
    // has to check the agent's reply.
    EXPECT_TRUE(handshake_estabelecido(a.get()));
    ASSERT_EQ(concluir(v.get(), conf_a.pacote), PROTO_OK);
    EXPECT_TRUE(handshake_estabelecido(v.get()));

    esperar_segredos_limpos(*v);
    esperar_segredos_limpos(*a);
    // Equal states on both sides do not prove equal keys; only packets that open at the other end
    // do.
    esperar_conversa(v.get(), a.get());
}

// The technician derives K from the typed fixed password; the agent uses the key stored
// when the password was set.
TEST(Handshake, SenhaFixaEstabeleceOsDoisLados) {
    Bytes sal(16);
    senha_fixa_novo_sal(sal.data());
    Bytes k(32);
    ASSERT_EQ(senha_fixa_derivar(FIXA, sal.data(), k.data()), PROTO_OK);

    Contexto v = criar_contexto(PapelHandshake::visitante);
    Contexto a = criar_contexto(PapelHandshake::dadevi);
    const Passo ola = ola_visitante(v.get(), true);
    ASSERT_EQ(ola.codigo, PROTO_OK);
    ASSERT_EQ(handshake_modo_do_ola(ola.pacote.data(), ola.pacote.size()), MODO_SENHA_FIXA);
    const Passo ola_a = responder_fixa(a.get(), ola.pacote, sal);
    ASSERT_EQ(ola_a.codigo, PROTO_OK);
    // The salt fills bytes 48 to 63 of the answer.
    EXPECT_EQ(Bytes(ola_a.pacote.begin() + 48, ola_a.pacote.end()), sal);

    Bytes sal_lido(16);
    // Reading the salt needs no context and changes none, so a technician can derive the key first
    // and then confirm with the key instead of the password.
    ASSERT_EQ(handshake_ler_sal(ola_a.pacote.data(), ola_a.pacote.size(), sal_lido.data()),
              PROTO_OK);
    EXPECT_EQ(sal_lido, sal);

    // This succeeds only if the derivation inside the step gives the same key as
    // senha_fixa_derivar did for k above.
    const Passo conf_v = visitante_confirmar(v.get(), ola_a.pacote, FIXA);
    ASSERT_EQ(conf_v.codigo, PROTO_OK);
    const Passo conf_a = dadevi_confirmar_chave(a.get(), conf_v.pacote, k);
    ASSERT_EQ(conf_a.codigo, PROTO_OK);
    ASSERT_EQ(concluir(v.get(), conf_a.pacote), PROTO_OK);
    esperar_segredos_limpos(*v);
    esperar_segredos_limpos(*a);
    esperar_conversa(v.get(), a.get());

    // The same agent key also admits a technician holding the derived key.
    Par p = par_com_chaves(sal, k, k);
    ASSERT_EQ(p.codigo_dadevi, PROTO_OK);
    // par_com_chaves stops at the agent's confirmation, so the technician still has to conclude
    // before packets can flow.
    ASSERT_EQ(concluir(p.visitante.get(), p.confirmacao_dadevi), PROTO_OK);
    esperar_conversa(p.visitante.get(), p.dadevi.get());
}

TEST(Handshake, SenhaErradaDa7ENadaASeEnviar) {
    Contexto v = criar_contexto(PapelHandshake::visitante);
    Contexto a = criar_contexto(PapelHandshake::dadevi);
    const Passo ola_a = responder(a.get(), ola_visitante(v.get()).pacote);
    // Both passwords used in this test are six digits and differ only in the order of the last
    // two, so the refusal comes from the confirmation value and not from the password rule.
    const Passo conf_v = visitante_confirmar(v.get(), ola_a.pacote, "123456");
    ASSERT_EQ(conf_v.codigo, PROTO_OK);

    // passo() checks that the total is 0; the guarded buffer shows no value was written.
    size_t total = 99;
    // The step is called directly because the test needs to look at the buffer afterwards. Bytes
    // from 8 on must keep the 0xEE fill; the 8 bytes where the header goes are not checked.
    Bytes saida(TAMANHO_CONFIRMACAO, 0xEE);
    EXPECT_EQ(handshake_dadevi_confirmar(a.get(), conf_v.pacote.data(), conf_v.pacote.size(),
                                         "123465", saida.data(), saida.size(), &total),
              PROTO_SENHA_INCORRETA);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(Bytes(saida.begin() + 8, saida.end()), Bytes(56, 0xEE));
    esperar_falhou(*a);
    // Even the right password is refused now. A handshake allows a single well-formed guess, and
    // another try needs new contexts on both sides.
    EXPECT_EQ(dadevi_confirmar(a.get(), conf_v.pacote, "123456").codigo, PROTO_FORA_DE_ORDEM);

    // Mode 1: the technician's key differs from the stored one.
    Par p = par_com_chaves(Bytes(16, 1), Bytes(32, 2), Bytes(32, 3));
    EXPECT_EQ(p.codigo_dadevi, PROTO_SENHA_INCORRETA);
    esperar_falhou(*p.dadevi);
}

// Any change to the agent's confirmation (value or stream header) gives 8 at the
// technician, whose context is then failed.
TEST(Handshake, ConfirmacaoDoDadeviAdulteradaDa8) {
    // Offsets 8 and 39 are the two ends of the 32-byte confirmation value; 40 and 63 are the two
    // ends of the 24-byte stream header after it.
    for (size_t byte : {8u, 39u, 40u, 63u}) {
        SCOPED_TRACE(byte);
        // A new pair for every offset, because the failure is final and would turn the following
        // cases into PROTO_FORA_DE_ORDEM.
        Par p = par_com_chaves(Bytes(16, 7), Bytes(32, 9), Bytes(32, 9));
        ASSERT_EQ(p.codigo_dadevi, PROTO_OK);
        Bytes conf = p.confirmacao_dadevi;
        conf[byte] ^= 0x01;
        EXPECT_EQ(concluir(p.visitante.get(), conf), PROTO_FALHA_AUTENTICACAO);
        esperar_falhou(*p.visitante);
        // The untouched confirmation comes too late: the altered one has already failed the
        // context.
        EXPECT_EQ(concluir(p.visitante.get(), p.confirmacao_dadevi), PROTO_FORA_DE_ORDEM);
    }
    // A confirmation of the wrong length or type fails the step with the codec's code.
    Par p = par_com_chaves(Bytes(16, 7), Bytes(32, 9), Bytes(32, 9));
    Bytes curta = p.confirmacao_dadevi;
    curta.pop_back();
    EXPECT_EQ(concluir(p.visitante.get(), curta), PROTO_TAMANHO_INVALIDO);
    esperar_falhou(*p.visitante);
}

TEST(Handshake, OlaInvalidoNoDadevi) {
    // modo0 is the code expected from responder() and modo1 the one from responder_fixa(); the
    // same hello goes to both.
    struct Caso {
        const char* nome;
        Bytes ola;
        CodigoProtocolo modo0;
        CodigoProtocolo modo1;
    };
    Bytes curto = ola_cru(2, 0);
    curto.pop_back();
    // The payload length stays 40, which does not fit a confirmation, so this is caught as a
    // length error before the type matters.
    Bytes tipo_errado = ola_cru(2, 1);
    tipo_errado[0] = PACOTE_CONFIRMACAO;
    // The two mode mismatches give different codes: the session step calls a mode 1 hello
    // malformed, while the fixed step calls a mode 0 hello out of order. Both still fail the
    // context.
    const std::vector<Caso> casos = {
        {"versão 3", ola_cru(3, 0), PROTO_VERSAO_INCOMPATIVEL, PROTO_VERSAO_INCOMPATIVEL},
        {"modo 2", ola_cru(2, 2), PROTO_MALFORMADO, PROTO_MALFORMADO},
        {"mágico errado", ola_cru(2, 1, "KIVS"), PROTO_MALFORMADO, PROTO_MALFORMADO},
        {"modo 1 ao responder de sessão", ola_cru(2, 1), PROTO_MALFORMADO, PROTO_OK},
        {"modo 0 ao responder da senha fixa", ola_cru(2, 0), PROTO_OK, PROTO_FORA_DE_ORDEM},
        {"curto", curto, PROTO_TAMANHO_INVALIDO, PROTO_TAMANHO_INVALIDO},
        {"outro tipo", tipo_errado, PROTO_TAMANHO_INVALIDO, PROTO_TAMANHO_INVALIDO},
    };
    const Bytes sal(16, 4);
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        for (int fixa = 0; fixa < 2; ++fixa) {
            // A context is good for one answer, valid or not, so each combination gets its own.
            Contexto a = criar_contexto(PapelHandshake::dadevi);
            const Passo r =
                fixa ? responder_fixa(a.get(), caso.ola, sal) : responder(a.get(), caso.ola);
            const CodigoProtocolo esperado = fixa ? caso.modo1 : caso.modo0;
            EXPECT_EQ(r.codigo, esperado) << (fixa ? "fixa" : "sessão");
            if (esperado == PROTO_OK) {
                EXPECT_EQ(a->estado, ESTADO_OLA);
            } else {
                esperar_falhou(*a);
            }
        }
    }
    // A wrong type with a consistent length is a 4.
    Bytes encerrar(12, 0);
    // Twelve bytes with a declared payload of 4 make a consistent packet of this type, so it gets
    // past the length check and is refused for its type.
    encerrar[0] = PACOTE_ENCERRAR;
    encerrar[4] = 4;
    Contexto a = criar_contexto(PapelHandshake::dadevi);
    EXPECT_EQ(responder(a.get(), encerrar).codigo, PROTO_TIPO_INESPERADO);
    esperar_falhou(*a);
}

TEST(Handshake, ModoDoOla) {
    Bytes curto = ola_cru(2, 1);
    curto.pop_back();
    // 0 is both the session mode and the reply for anything invalid, so it does not prove that the
    // hello is good. An agent that takes the session path on 0 still relies on the answering step
    // to reject the packet.
    EXPECT_EQ(handshake_modo_do_ola(ola_cru(2, 0).data(), 48), 0u);
    EXPECT_EQ(handshake_modo_do_ola(ola_cru(2, 1).data(), 48), 1u);
    EXPECT_EQ(handshake_modo_do_ola(ola_cru(2, 2).data(), 48), 0u);
    // Version and magic are checked before the mode is believed: these hellos ask for mode 1 and
    // still give 0.
    EXPECT_EQ(handshake_modo_do_ola(ola_cru(3, 1).data(), 48), 0u);
    EXPECT_EQ(handshake_modo_do_ola(ola_cru(2, 1, "RVIK").data(), 48), 0u);
    EXPECT_EQ(handshake_modo_do_ola(curto.data(), curto.size()), 0u);
    EXPECT_EQ(handshake_modo_do_ola(nullptr, 48), 0u);
}

// The agent's hello as the technician reads it, in the confirmation step and in
// handshake_ler_sal.
TEST(Handshake, OlaDoDadeviInvalidoNoVisitante) {
    Contexto a = criar_contexto(PapelHandshake::dadevi);
    Contexto v0 = criar_contexto(PapelHandshake::visitante);
    // A genuine answer, of which each case changes one byte. It belongs to the hello of v0 and not
    // to the contexts made in the loop, which does no harm because each case must fail while the
    // packet is being read.
    const Bytes bom = responder(a.get(), ola_visitante(v0.get()).pacote).pacote;
    struct Caso {
        const char* nome;
        size_t deslocamento;
        uint8_t valor;
        CodigoProtocolo codigo;
    };
    // The type case turns the answer into a technician's hello, whose payload is 40 bytes and not
    // 56, so it is reported as a length error.
    const std::vector<Caso> casos = {
        {"mágico", 8, 'X', PROTO_MALFORMADO},
        {"versão 3", 12, 3, PROTO_VERSAO_INCOMPATIVEL},
        {"reservado", 14, 1, PROTO_MALFORMADO},
        {"reservado do cabeçalho", 1, 1, PROTO_MALFORMADO},
        {"tipo", 0, PACOTE_OLA_VISITANTE, PROTO_TAMANHO_INVALIDO},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        Bytes ola = bom;
        ola[caso.deslocamento] = caso.valor;
        Bytes sal(16);
        // Both readers of this packet must agree on the code. handshake_ler_sal has no context to
        // fail, so only the confirmation step below is followed by a state check.
        EXPECT_EQ(handshake_ler_sal(ola.data(), ola.size(), sal.data()), caso.codigo);
        Contexto v = criar_contexto(PapelHandshake::visitante);
        ASSERT_EQ(ola_visitante(v.get()).codigo, PROTO_OK);
        EXPECT_EQ(visitante_confirmar(v.get(), ola, "000000").codigo, caso.codigo);
        esperar_falhou(*v);
    }
}

// A password breaking its rule is refused before the packet is read: the context stays
// as it was and the right password still works.
TEST(Handshake, SenhaForaDaRegraDa1SemMudarOContexto) {
    Contexto v = criar_contexto(PapelHandshake::visitante);
    Contexto a = criar_contexto(PapelHandshake::dadevi);
    const Passo ola_a = responder(a.get(), ola_visitante(v.get()).pacote);
    // A copy of the whole context, so that the memcmp also covers fields this test does not name.
    const ContextoHandshake antes = *v;
    // A session password is exactly six digits. The list has one too short, one too long, one with
    // a letter, an empty one and the fixed password.
    for (const char* senha : {"12345", "1234567", "12a456", "", FIXA}) {
        SCOPED_TRACE(senha);
        EXPECT_EQ(visitante_confirmar(v.get(), ola_a.pacote, senha).codigo,
                  PROTO_PARAMETRO_INVALIDO);
        EXPECT_EQ(std::memcmp(&antes, v.get(), sizeof antes), 0);
    }
    // Succeeds with the same packet after five refusals, which shows that a mistyped password can
    // be asked for again without restarting the handshake.
    const Passo conf_v = visitante_confirmar(v.get(), ola_a.pacote, "999999");
    ASSERT_EQ(conf_v.codigo, PROTO_OK);

    const ContextoHandshake antes_a = *a;
    // The agent applies the same rule: a space in place of a digit is refused as well. A six-digit
    // guess that is merely wrong would fail the context instead.
    for (const char* senha : {"99999", "9999999", "99 999"}) {
        SCOPED_TRACE(senha);
        EXPECT_EQ(dadevi_confirmar(a.get(), conf_v.pacote, senha).codigo, PROTO_PARAMETRO_INVALIDO);
        EXPECT_EQ(std::memcmp(&antes_a, a.get(), sizeof antes_a), 0);
    }

    // Mode 1 asks for the fixed-password rule instead.
    Contexto v1 = criar_contexto(PapelHandshake::visitante);
    Contexto a1 = criar_contexto(PapelHandshake::dadevi);
    // The rule follows the mode of the context, so six digits, fine for a session, are not
    // accepted as a fixed password.
    const Passo ola1 = responder_fixa(a1.get(), ola_visitante(v1.get(), true).pacote, Bytes(16, 2));
    EXPECT_EQ(visitante_confirmar(v1.get(), ola1.pacote, "123456").codigo,
              PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(v1->estado, ESTADO_OLA);
}

TEST(Handshake, SaidaPequenaOuNulaNaoMudaOContexto) {
    Contexto v = criar_contexto(PapelHandshake::visitante);
    const ContextoHandshake antes = *v;
    uint8_t b[64];
    size_t t = 0;
    // The hello takes 48 bytes, so 47 is one short. The next two calls have room enough and fail
    // on a null buffer and a null total.
    EXPECT_EQ(handshake_visitante_ola(v.get(), b, 47, &t), PROTO_BUFFER_PEQUENO);
    EXPECT_EQ(handshake_visitante_ola(v.get(), nullptr, 64, &t), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(handshake_visitante_ola(v.get(), b, 64, nullptr), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(std::memcmp(&antes, v.get(), sizeof antes), 0);

    Contexto a = criar_contexto(PapelHandshake::dadevi);
    // The hello is made only after the three refusals above, and needs the context to be still in
    // its first state.
    const Bytes ola = ola_visitante(v.get()).pacote;
    const ContextoHandshake antes_a = *a;
    EXPECT_EQ(handshake_dadevi_responder(a.get(), ola.data(), ola.size(), b, 63, &t),
              PROTO_BUFFER_PEQUENO);
    EXPECT_EQ(handshake_dadevi_responder(a.get(), nullptr, 48, b, 64, &t),
              PROTO_PARAMETRO_INVALIDO);
    // The null salt is noticed before the packet is read. This hello is mode 0, so reading it in
    // this step would have given PROTO_FORA_DE_ORDEM and a failed context.
    EXPECT_EQ(handshake_dadevi_responder_fixa(a.get(), ola.data(), ola.size(), nullptr, b, 64, &t),
              PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(std::memcmp(&antes_a, a.get(), sizeof antes_a), 0);

    // The hello that was refused three times for bad arguments is now answered normally, from the
    // same context.
    const Bytes ola_a = responder(a.get(), ola).pacote;
    const ContextoHandshake antes_v = *v;
    EXPECT_EQ(
        handshake_visitante_confirmar(v.get(), ola_a.data(), ola_a.size(), "123456", b, 63, &t),
        PROTO_BUFFER_PEQUENO);
    EXPECT_EQ(
        handshake_visitante_confirmar(v.get(), ola_a.data(), ola_a.size(), nullptr, b, 64, &t),
        PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(std::memcmp(&antes_v, v.get(), sizeof antes_v), 0);

    // Values outside the two roles give no context at all.
    EXPECT_EQ(handshake_criar(static_cast<PapelHandshake>(0)), nullptr);
    EXPECT_EQ(handshake_criar(static_cast<PapelHandshake>(3)), nullptr);
    EXPECT_FALSE(handshake_estabelecido(nullptr));
    // There is nothing to compare: the check is that releasing null returns.
    handshake_liberar(nullptr);
}

// Every step in every state of both roles: the valid combinations are the flows above;
// every other one returns 1 (the other role's step) or 10 and leaves the context
// byte for byte as it was. A failed context answers 10 to every step of its role.
TEST(Handshake, PassosForaDeOrdem) {
    const Bytes sal(16, 0x21), k(32, 0x42);
    // Packets of the right shape for each step, from a real handshake.
    Par ref = par_estabelecido();
    // The reference pair runs in fixed-password mode, so a session hello has to come from a
    // context of its own.
    Contexto v_ref0 = criar_contexto(PapelHandshake::visitante);
    const Bytes ola_modo0 = ola_visitante(v_ref0.get()).pacote;

    // nome is more than a label: the loop looks it up in Chamada::validos, so both spellings must
    // match exactly. criar builds a new context already brought to that state.
    struct Estado {
        std::string nome;
        std::function<Contexto()> criar;
    };
    auto visitante_ola = [&](bool fixa) {
        Contexto c = criar_contexto(PapelHandshake::visitante);
        // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used
        // in a function that returns a Contexto.
        EXPECT_EQ(ola_visitante(c.get(), fixa).codigo, PROTO_OK);
        return c;
    };
    auto dadevi_ola = [&](bool fixa) {
        Contexto c = criar_contexto(PapelHandshake::dadevi);
        EXPECT_EQ(fixa ? responder_fixa(c.get(), ref.ola_visitante, sal).codigo
                       : responder(c.get(), ola_modo0).codigo,
                  PROTO_OK);
        return c;
    };
    // The digit in each name is the state: 0 new, 1 hello done, 2 confirmed, 3 established, 4
    // failed. There is no A2, since the agent goes from 1 to 3 in a single step.
    const std::vector<Estado> estados = {
        {"V0", [] { return criar_contexto(PapelHandshake::visitante); }},
        {"V1-sessão", [&] { return visitante_ola(false); }},
        {"V1-fixa", [&] { return visitante_ola(true); }},
        // par_com_chaves stops after the agent's confirmation: the technician is in state 2.
        {"V2", [&] { return std::move(par_com_chaves(sal, k, k).visitante); }},
        {"V3",
         [&] {
             Par p = par_com_chaves(sal, k, k);
             EXPECT_EQ(concluir(p.visitante.get(), p.confirmacao_dadevi), PROTO_OK);
             // The move is needed because a member of a local object is not moved implicitly on
             // return.
             return std::move(p.visitante);
         }},
        {"V4",
         [&] {
             Contexto c = visitante_ola(true);
             // 64 zero bytes have the right size for an answer but not its type, which is enough
             // to fail the context.
             EXPECT_EQ(visitante_confirmar_chave(c.get(), Bytes(64, 0), k).codigo,
                       PROTO_TIPO_INESPERADO);
             return c;
         }},
        {"A0", [] { return criar_contexto(PapelHandshake::dadevi); }},
        {"A1-sessão", [&] { return dadevi_ola(false); }},
        {"A1-fixa", [&] { return dadevi_ola(true); }},
        {"A3", [&] { return std::move(par_com_chaves(sal, k, k).dadevi); }},
        {"A4",
         [&] {
             Contexto c = criar_contexto(PapelHandshake::dadevi);
             // An unsupported version is a simple way to bring the agent to the failed state.
             EXPECT_EQ(responder(c.get(), ola_cru(3, 0)).codigo, PROTO_VERSAO_INCOMPATIVEL);
             return c;
         }},
    };
    // validos names the states in which the step may succeed; the loop skips those, as the earlier
    // tests run them.
    struct Chamada {
        std::string nome;
        PapelHandshake papel;
        std::vector<std::string> validos;
        std::function<CodigoProtocolo(ContextoHandshake*)> f;
    };
    const std::vector<Chamada> chamadas = {
        {"visitante_ola",
         PapelHandshake::visitante,
         {"V0"},
         [](ContextoHandshake* c) { return ola_visitante(c).codigo; }},
        {"visitante_ola_fixa",
         PapelHandshake::visitante,
         {"V0"},
         [](ContextoHandshake* c) { return ola_visitante(c, true).codigo; }},
        {"visitante_confirmar",
         PapelHandshake::visitante,
         {"V1-sessão", "V1-fixa"},
         [&](ContextoHandshake* c) {
             // The password follows the rule of the context's mode, so that a
             // PROTO_PARAMETRO_INVALIDO caused by the password cannot be mistaken for the answer
             // to a step out of order.
             const char* senha = c->modo == MODO_SENHA_FIXA ? FIXA : "123456";
             return visitante_confirmar(c, ref.ola_dadevi, senha).codigo;
         }},
        {"visitante_confirmar_chave",
         PapelHandshake::visitante,
         {"V1-fixa"},
         [&](ContextoHandshake* c) {
             return visitante_confirmar_chave(c, ref.ola_dadevi, k).codigo;
         }},
        {"visitante_concluir",
         PapelHandshake::visitante,
         {"V2"},
         [&](ContextoHandshake* c) { return concluir(c, ref.confirmacao_dadevi); }},
        {"dadevi_responder",
         PapelHandshake::dadevi,
         {"A0"},
         [&](ContextoHandshake* c) { return responder(c, ola_modo0).codigo; }},
        {"dadevi_responder_fixa",
         PapelHandshake::dadevi,
         {"A0"},
         [&](ContextoHandshake* c) { return responder_fixa(c, ref.ola_visitante, sal).codigo; }},
        {"dadevi_confirmar",
         PapelHandshake::dadevi,
         {"A1-sessão"},
         [&](ContextoHandshake* c) {
             // In A1-fixa the context is in the right state but the wrong mode, and that too must
             // count as out of order, without failing the handshake.
             return dadevi_confirmar(c, ref.confirmacao_visitante, "123456").codigo;
         }},
        {"dadevi_confirmar_chave",
         PapelHandshake::dadevi,
         {"A1-fixa"},
         [&](ContextoHandshake* c) {
             return dadevi_confirmar_chave(c, ref.confirmacao_visitante, k).codigo;
         }},
    };

    for (const Estado& e : estados) {
        // One context serves all the steps tried in a state. This works only because a refused
        // step changes nothing; if one did, the later checks for that state would start from the
        // wrong place.
        Contexto c = e.criar();
        for (const Chamada& ch : chamadas) {
            // Eleven states by nine steps make 99 combinations; 10 of them are valid and skipped,
            // which leaves 89 to be refused.
            if (std::find(ch.validos.begin(), ch.validos.end(), e.nome) != ch.validos.end()) {
                continue;
            }
            SCOPED_TRACE(ch.nome + " em " + e.nome);
            const ContextoHandshake antes = *c;
            // The role is judged before the state: dadevi_responder on V0 is a bad argument, while
            // visitante_concluir on V0 is only out of order.
            const CodigoProtocolo esperado =
                ch.papel == c->papel ? PROTO_FORA_DE_ORDEM : PROTO_PARAMETRO_INVALIDO;
            EXPECT_EQ(ch.f(c.get()), esperado);
            // This holds for the failed states as well: a refused step neither revives V4 or A4
            // nor alters what they hold.
            EXPECT_EQ(std::memcmp(&antes, c.get(), sizeof antes), 0);
        }
    }
}
