// Helpers of the handshake tests: owning contexts, running one step into an exact-size
// guarded output, a reference BLAKE2b straight from libsodium, and whole handshakes.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "protocolo/codec/cifra.h"
#include "protocolo/codec/handshake.h"
#include "testes/apoio/codec/memoria_guardada.h"

namespace kiv::testes {

struct LiberarContexto {
    void operator()(codec::ContextoHandshake* c) const { codec::handshake_liberar(c); }
};
using Contexto = std::unique_ptr<codec::ContextoHandshake, LiberarContexto>;

inline Contexto criar_contexto(codec::PapelHandshake papel) {
    Contexto c(codec::handshake_criar(papel));
    if (!c) {
        ADD_FAILURE() << "handshake_criar(" << static_cast<uint32_t>(papel) << ") devolveu nulo";
        std::abort();
    }
    return c;
}

using Bytes = std::vector<uint8_t>;

struct Passo {
    codec::CodigoProtocolo codigo;
    Bytes pacote;  // the out packet on success
};

// Runs a step whose out packet has exactly `capacidade` bytes of room, ending at a guard
// page. On failure the reported total must be 0, so a careless caller sends nothing.
template <class F>
Passo passo(size_t capacidade, F f) {
    MemoriaGuardada saida(capacidade);
    std::memset(saida.dados(), 0xEE, capacidade);
    size_t total = 12345;
    const codec::CodigoProtocolo c = f(saida.dados(), capacidade, &total);
    if (c != codec::PROTO_OK) {
        EXPECT_EQ(total, 0u) << "código " << c;
        return {c, {}};
    }
    EXPECT_LE(total, capacidade);
    return {c, Bytes(saida.dados(), saida.dados() + total)};
}

inline constexpr size_t TAMANHO_OLA_VISITANTE = 48;
inline constexpr size_t TAMANHO_OLA_DADEVI = 64;
inline constexpr size_t TAMANHO_CONFIRMACAO = 64;

// BLAKE2b-256 of the concatenation, keyed when chave is given: the test's own reference.
inline Bytes blake2b(const Bytes* chave, std::initializer_list<Bytes> partes) {
    crypto_generichash_state s;
    crypto_generichash_init(&s, chave ? chave->data() : nullptr, chave ? chave->size() : 0, 32);
    for (const Bytes& p : partes) {
        crypto_generichash_update(&s, p.data(), p.size());
    }
    Bytes h(32);
    crypto_generichash_final(&s, h.data(), h.size());
    return h;
}

inline Bytes texto(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes hex(const std::string& h) {
    Bytes b(h.size() / 2);
    size_t n = 0;
    sodium_hex2bin(b.data(), b.size(), h.c_str(), h.size(), nullptr, &n, nullptr);
    b.resize(n);
    return b;
}

inline Bytes fatia(const Bytes& b, size_t inicio, size_t tamanho) {
    return Bytes(b.begin() + static_cast<long>(inicio),
                 b.begin() + static_cast<long>(inicio + tamanho));
}

inline bool zerado(const uint8_t* p, size_t n) {
    return sodium_is_zero(p, n) == 1;
}

// What must be gone once a context is established or failed.
inline void esperar_segredos_limpos(const codec::ContextoHandshake& c) {
    EXPECT_TRUE(zerado(c.chave_secreta, sizeof c.chave_secreta));
    EXPECT_TRUE(zerado(c.chave_rx, sizeof c.chave_rx));
    EXPECT_TRUE(zerado(c.chave_tx, sizeof c.chave_tx));
    EXPECT_TRUE(zerado(c.chave_senha, sizeof c.chave_senha));
    EXPECT_TRUE(zerado(c.chave_recepcao_visitante, sizeof c.chave_recepcao_visitante));
}

inline void esperar_falhou(const codec::ContextoHandshake& c) {
    EXPECT_EQ(c.estado, codec::ESTADO_FALHOU);
    esperar_segredos_limpos(c);
    EXPECT_TRUE(zerado(reinterpret_cast<const uint8_t*>(&c.fluxo_envio), sizeof c.fluxo_envio));
    EXPECT_TRUE(
        zerado(reinterpret_cast<const uint8_t*>(&c.fluxo_recepcao), sizeof c.fluxo_recepcao));
}

// The packets of one handshake and both contexts.
struct Par {
    Contexto visitante = criar_contexto(codec::PapelHandshake::visitante);
    Contexto dadevi = criar_contexto(codec::PapelHandshake::dadevi);
    Bytes ola_visitante, ola_dadevi, confirmacao_visitante, confirmacao_dadevi;
    codec::CodigoProtocolo codigo_dadevi = codec::PROTO_OK;  // of the agent's confirmation
};

// Mode 1 with the keys given (no Argon2id, so cheap): stops after the agent's
// confirmation; the caller runs handshake_visitante_concluir.
inline Par par_com_chaves(const Bytes& sal, const Bytes& chave_visitante,
                          const Bytes& chave_dadevi) {
    using namespace kiv::codec;
    Par p;
    Passo r = passo(TAMANHO_OLA_VISITANTE, [&](uint8_t* b, size_t n, size_t* t) {
        return handshake_visitante_ola_fixa(p.visitante.get(), b, n, t);
    });
    EXPECT_EQ(r.codigo, PROTO_OK);
    p.ola_visitante = r.pacote;
    EXPECT_EQ(handshake_modo_do_ola(p.ola_visitante.data(), p.ola_visitante.size()),
              MODO_SENHA_FIXA);
    r = passo(TAMANHO_OLA_DADEVI, [&](uint8_t* b, size_t n, size_t* t) {
        return handshake_dadevi_responder_fixa(p.dadevi.get(), p.ola_visitante.data(),
                                               p.ola_visitante.size(), sal.data(), b, n, t);
    });
    EXPECT_EQ(r.codigo, PROTO_OK);
    p.ola_dadevi = r.pacote;
    r = passo(TAMANHO_CONFIRMACAO, [&](uint8_t* b, size_t n, size_t* t) {
        return handshake_visitante_confirmar_chave(p.visitante.get(), p.ola_dadevi.data(),
                                                   p.ola_dadevi.size(), chave_visitante.data(), b,
                                                   n, t);
    });
    EXPECT_EQ(r.codigo, PROTO_OK);
    p.confirmacao_visitante = r.pacote;
    r = passo(TAMANHO_CONFIRMACAO, [&](uint8_t* b, size_t n, size_t* t) {
        return handshake_dadevi_confirmar_chave(p.dadevi.get(), p.confirmacao_visitante.data(),
                                                p.confirmacao_visitante.size(), chave_dadevi.data(),
                                                b, n, t);
    });
    p.codigo_dadevi = r.codigo;
    p.confirmacao_dadevi = r.pacote;
    return p;
}

// A whole mode-1 handshake with one key on both sides; both contexts established.
inline Par par_estabelecido() {
    Bytes sal(16, 0x5A), chave(32, 0x33);
    Par p = par_com_chaves(sal, chave, chave);
    EXPECT_EQ(p.codigo_dadevi, codec::PROTO_OK);
    EXPECT_EQ(codec::handshake_visitante_concluir(p.visitante.get(), p.confirmacao_dadevi.data(),
                                                  p.confirmacao_dadevi.size()),
              codec::PROTO_OK);
    return p;
}

// Encrypts with one context and decrypts with the other: the first non-zero code, or 0
// with the plaintext in *recebido.
inline codec::CodigoProtocolo ida_e_volta(codec::ContextoHandshake* de,
                                          codec::ContextoHandshake* para, const Bytes& pacote,
                                          bool final, Bytes* recebido, bool* final_recebido) {
    using namespace kiv::codec;
    Bytes cifrado(pacote.size() + TAMANHO_EXTRA_CIFRA);
    size_t n = 0;
    const uint8_t vazio = 0;
    CodigoProtocolo c = sessao_cifrar(de, pacote.empty() ? &vazio : pacote.data(), pacote.size(),
                                      final, cifrado.data(), cifrado.size(), &n);
    if (c != PROTO_OK) {
        return c;
    }
    EXPECT_EQ(n, pacote.size() + TAMANHO_EXTRA_CIFRA);
    Bytes claro(pacote.size() + 1);
    size_t m = 0;
    c = sessao_decifrar(para, cifrado.data(), n, claro.data(), claro.size(), &m, final_recebido);
    if (c == PROTO_OK) {
        claro.resize(m);
        *recebido = claro;
    }
    return c;
}

}  // namespace kiv::testes
