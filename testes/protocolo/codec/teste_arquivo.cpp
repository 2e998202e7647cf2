// File-transfer packets, both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocolo/codec/bytes.h"
#include "protocolo/codec/mensagens.h"
#include "testes/protocolo/codec/auxiliares.h"

using namespace kiv::codec;
using kiv::testes::analisar;
using kiv::testes::MemoriaGuardada;
using kiv::testes::montar;
using kiv::testes::montar_em;
using kiv::testes::pacote_cru;

namespace {

// Each test here drives a pair of pacote_montar_* and pacote_ler_* functions for one kind of
// file-transfer packet. The round trips build into a buffer of exactly the packet's size, read the
// result back and compare the fields, and also pin some raw bytes so that builder and reader
// cannot share the same layout mistake. The refusals use tables: one feeds bad arguments or a
// short buffer to the builder, the other feeds the reader packets assembled by hand, because a
// builder would refuse to produce them. The tests share no state and can run in any order.
std::vector<uint8_t> oferta_crua(uint16_t n, const std::string& nome, uint16_t reservado = 0) {
    std::vector<uint8_t> payload(16);
    // The fixed part of the payload is the id at 0, the 64-bit size at 4, the name length at 12
    // and a reserved field at 14; the name starts at 16.
    gravar_u32(payload.data(), 9);
    gravar_u64(payload.data() + 4, 1000);
    // The declared length is written as given and not taken from nome, so a case can make the two
    // disagree.
    gravar_u16(payload.data() + 12, n);
    gravar_u16(payload.data() + 14, reservado);
    payload.insert(payload.end(), nome.begin(), nome.end());
    return pacote_cru(PACOTE_ARQUIVO_OFERTA, payload);
}

// The guarded copy goes out of scope when this returns, so callers can only check what the reader
// stored in *o, not pointers into the packet.
CodigoProtocolo ler_oferta(const std::vector<uint8_t>& p, OfertaArquivo* o) {
    return analisar(p, [&](const uint8_t* d, size_t n) { return pacote_ler_oferta(d, n, o); });
}

}  // namespace

TEST(Oferta, IdaEVolta) {
    // The shortest name, one with a non-ASCII letter and the longest allowed. Lengths count bytes,
    // not letters, which is why the checks use nome.size().
    for (const std::string& nome :
         {std::string("a"), std::string("relatório.pdf"), std::string(255, 'n')}) {
        std::vector<uint8_t> p;
        // The capacity is the exact packet size: 8 of header, 16 of fixed payload and the name, so
        // 279 for the 255-byte name. One byte written past that lands on the guard page.
        ASSERT_EQ(montar_em(
                      24 + nome.size(),
                      [&](uint8_t* b, size_t c, size_t* t) {
                          // The top bit of the id and all 64 bits of the size are set, so a signed
                          // or narrowed conversion on the way would change the values.
                          return pacote_montar_oferta(0x80000001u, 0xFFFFFFFFFFFFFFFFull,
                                                      nome.c_str(), b, c, t);
                      },
                      &p),
                  PROTO_OK);
        EXPECT_EQ(p.size(), 24 + nome.size());
        // The name length sits at payload offset 12, which is packet offset 20.
        EXPECT_EQ(ler_u16(p.data() + 8 + 12), nome.size());
        OfertaArquivo o{};
        ASSERT_EQ(ler_oferta(p, &o), PROTO_OK);
        EXPECT_EQ(o.id, 0x80000001u);
        EXPECT_EQ(o.tamanho, 0xFFFFFFFFFFFFFFFFull);
        EXPECT_EQ(std::string(o.nome), nome);
    }
    // The 64-bit size is the low half first.
    const auto p = montar([](uint8_t* b, size_t c, size_t* t) {
        // The all-ones size above reads the same with its halves swapped. Here the halves are 5
        // and 7, so a swap would give 5, 0, 0, 0, 7, 0, 0, 0 instead.
        return pacote_montar_oferta(2, 0x0000000500000007ull, "x", b, c, t);
    });
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 20),
              (std::vector<uint8_t>{7, 0, 0, 0, 5, 0, 0, 0}));
}

TEST(Oferta, Recusas) {
    // This has to outlive the table below, which keeps only the pointer from c_str().
    const std::string longo(256, 'n');
    struct Montagem {
        const char* nome;
        size_t capacidade;
        CodigoProtocolo esperado;
    };
    // The three bad names get more room than they need, so the refusal can only come from the
    // name. For "abc" the packet takes 24 + 3 = 27 bytes, hence 26 fails and 27 succeeds.
    for (const Montagem& m : std::vector<Montagem>{{"", 100, PROTO_PARAMETRO_INVALIDO},
                                                   {longo.c_str(), 400, PROTO_PARAMETRO_INVALIDO},
                                                   {nullptr, 100, PROTO_PARAMETRO_INVALIDO},
                                                   {"abc", 26, PROTO_BUFFER_PEQUENO},
                                                   {"abc", 27, PROTO_OK}}) {
        EXPECT_EQ(montar_em(m.capacidade,
                            [&](uint8_t* b, size_t c, size_t* t) {
                                return pacote_montar_oferta(1, 5, m.nome, b, c, t);
                            }),
                  m.esperado)
            << m.capacidade;
    }

    struct Caso {
        std::string nome;
        std::vector<uint8_t> pacote;
        CodigoProtocolo esperado;
    };
    // The declared length must be 1 to 255 and match the bytes that follow the fixed part: 4 with
    // "abc" promises a payload of 20 where there are 19. Strings holding a NUL are built with an
    // explicit length, or they would stop at it. A nonzero reserved field counts as a length error
    // here, while the data packet answers PROTO_MALFORMADO for its own.
    const std::vector<Caso> casos = {
        {"n = 255", oferta_crua(255, std::string(255, 'z')), PROTO_OK},
        {"NUL no nome", oferta_crua(3, std::string("a\0b", 3)), PROTO_MALFORMADO},
        {"NUL no fim do nome", oferta_crua(3, std::string("ab\0", 3)), PROTO_MALFORMADO},
        {"n maior que o nome", oferta_crua(4, "abc"), PROTO_TAMANHO_INVALIDO},
        {"n menor que o nome", oferta_crua(2, "abc"), PROTO_TAMANHO_INVALIDO},
        {"n = 0", oferta_crua(0, "a"), PROTO_TAMANHO_INVALIDO},
        {"reservado", oferta_crua(3, "abc", 1), PROTO_TAMANHO_INVALIDO},
        {"n = 256", oferta_crua(256, std::string(256, 'z')), PROTO_TAMANHO_INVALIDO},
    };
    for (const Caso& c : casos) {
        OfertaArquivo o{};
        EXPECT_EQ(ler_oferta(c.pacote, &o), c.esperado) << c.nome;
    }
}

TEST(Dados, IdaEVoltaSemCopia) {
    std::vector<uint8_t> bloco(TAMANHO_MAXIMO_BLOCO_ARQUIVO);
    for (size_t i = 0; i < bloco.size(); ++i) {
        // Mixing in the high byte makes neighbouring runs of 256 bytes differ: index 0 gives 0 and
        // index 256 gives 1. A plain i would repeat and hide a shift by 256.
        bloco[i] = static_cast<uint8_t>(i ^ (i >> 8));
    }
    for (uint32_t n : {1u, 1000u, TAMANHO_MAXIMO_BLOCO_ARQUIVO}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> p;
        ASSERT_EQ(montar_em(
                      24 + n,
                      [&](uint8_t* b, size_t c, size_t* t) {
                          // The offset is 2^32, whose low 32 bits are zero, so a reader that kept
                          // only those would return 0.
                          return pacote_montar_dados(5, 0x100000000ull, bloco.data(), n, b, c, t);
                      },
                      &p),
                  PROTO_OK);
        // The reader returns a pointer into its input, so the guarded copy must stay alive through
        // the checks. That rules out analisar(), whose copy is gone when it returns.
        MemoriaGuardada m(p);
        DadosArquivo d{};
        ASSERT_EQ(pacote_ler_dados(m.dados(), m.tamanho(), &d), PROTO_OK);
        EXPECT_EQ(d.id, 5u);
        EXPECT_EQ(d.deslocamento, 0x100000000ull);
        EXPECT_EQ(d.tamanho, n);
        // Comparing addresses proves that nothing was copied: the data starts after 8 bytes of
        // header and 16 of id, reserved field and offset.
        EXPECT_EQ(d.dados, m.dados() + 24);
        EXPECT_EQ(std::memcmp(d.dados, bloco.data(), n), 0);
    }
}

TEST(Dados, Recusas) {
    const std::vector<uint8_t> um{7};
    struct Montagem {
        uint64_t deslocamento;
        const uint8_t* dados;
        uint32_t n;
        size_t capacidade;
        CodigoProtocolo esperado;
    };
    std::vector<uint8_t> grande(TAMANHO_MAXIMO_BLOCO_ARQUIVO + 1);
    // Offset plus length may reach UINT64_MAX but not pass it: UINT64_MAX - 1 with one byte is
    // accepted, UINT64_MAX with one byte is not. The last two rows bracket the 25 bytes that a
    // one-byte block needs.
    for (const Montagem& m : std::vector<Montagem>{
             {0, um.data(), 0, 100, PROTO_PARAMETRO_INVALIDO},
             {0, nullptr, 1, 100, PROTO_PARAMETRO_INVALIDO},
             {0, grande.data(), TAMANHO_MAXIMO_BLOCO_ARQUIVO + 1, 70000, PROTO_PARAMETRO_INVALIDO},
             {UINT64_MAX, um.data(), 1, 100, PROTO_PARAMETRO_INVALIDO},
             {UINT64_MAX - 1, um.data(), 1, 100, PROTO_OK},
             {0, um.data(), 1, 24, PROTO_BUFFER_PEQUENO},
             {0, um.data(), 1, 25, PROTO_OK}}) {
        EXPECT_EQ(montar_em(m.capacidade,
                            [&](uint8_t* b, size_t c, size_t* t) {
                                return pacote_montar_dados(1, m.deslocamento, m.dados, m.n, b, c,
                                                           t);
                            }),
                  m.esperado)
            << m.deslocamento << " " << m.n;
    }

    // Applies none of the builder's checks, so it can produce a sum that overflows, a nonzero
    // reserved field or a block of any length, including none.
    auto cru = [](uint32_t reservado, uint64_t deslocamento, size_t n) {
        std::vector<uint8_t> payload(16 + n, 0x33);
        gravar_u32(payload.data(), 1);
        gravar_u32(payload.data() + 4, reservado);
        gravar_u64(payload.data() + 8, deslocamento);
        return pacote_cru(PACOTE_ARQUIVO_DADOS, payload);
    };
    struct Caso {
        std::string nome;
        std::vector<uint8_t> pacote;
        CodigoProtocolo esperado;
    };
    // UINT64_MAX - 2 plus 2 ends exactly on the limit. UINT64_MAX - 1000 plus 1001 wraps to 0, so
    // a check that only looked at the wrapped sum would miss it. The reserved field is tried at
    // its lowest and highest byte.
    const std::vector<Caso> casos = {
        {"fim exato em 2^64 - 1", cru(0, UINT64_MAX - 2, 2), PROTO_OK},
        {"deslocamento 2^64 - 1 com 1 byte", cru(0, UINT64_MAX, 1), PROTO_MALFORMADO},
        {"estouro de 64 bits", cru(0, UINT64_MAX - 1000, 1001), PROTO_MALFORMADO},
        {"reservado 1", cru(1, 0, 1), PROTO_MALFORMADO},
        {"reservado no byte alto", cru(0x01000000, 0, 1), PROTO_MALFORMADO},
        {"sem dados", cru(0, 0, 0), PROTO_TAMANHO_INVALIDO},
        {"dados demais", cru(0, 0, 65537), PROTO_TAMANHO_INVALIDO},
    };
    for (const Caso& c : casos) {
        DadosArquivo d{};
        EXPECT_EQ(analisar(c.pacote,
                           [&](const uint8_t* x, size_t n) { return pacote_ler_dados(x, n, &d); }),
                  c.esperado)
            << c.nome;
    }
}

TEST(Fim, IdaEVolta) {
    uint8_t sha[32];
    for (int i = 0; i < 32; ++i) {
        // Values run from 255 down to 224 with no repeats, so a digest that is shifted or reversed
        // cannot compare equal.
        sha[i] = static_cast<uint8_t>(255 - i);
    }
    std::vector<uint8_t> p;
    // 44 is 8 of header, 4 of id and 32 of digest.
    ASSERT_EQ(montar_em(
                  44,
                  [&](uint8_t* b, size_t c, size_t* t) {
                      return pacote_montar_fim(0x01020304, sha, b, c, t);
                  },
                  &p),
              PROTO_OK);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 12),
              (std::vector<uint8_t>{4, 3, 2, 1}));
    FimArquivo f{};
    ASSERT_EQ(analisar(p, [&](const uint8_t* d, size_t n) { return pacote_ler_fim(d, n, &f); }),
              PROTO_OK);
    EXPECT_EQ(f.id, 0x01020304u);
    EXPECT_EQ(std::memcmp(f.sha256, sha, 32), 0);
    // The capacity is sufficient here, so the code can only come from the null digest; the next
    // check keeps the digest and takes away one byte of room.
    EXPECT_EQ(montar_em(44, [](uint8_t* b, size_t c,
                               size_t* t) { return pacote_montar_fim(1, nullptr, b, c, t); }),
              PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(montar_em(43, [&](uint8_t* b, size_t c,
                                size_t* t) { return pacote_montar_fim(1, sha, b, c, t); }),
              PROTO_BUFFER_PEQUENO);
}

TEST(EstadoArquivo, ResultadoECancelamento) {
    for (uint8_t tipo : {PACOTE_ARQUIVO_RESULTADO, PACOTE_ARQUIVO_CANCELAR}) {
        // Codes 0 to 8 are the whole accepted range; 9 is refused by the builder and by the reader
        // further down.
        for (int codigo = 0; codigo <= 8; ++codigo) {
            SCOPED_TRACE(std::to_string(tipo) + "/" + std::to_string(codigo));
            std::vector<uint8_t> p;
            ASSERT_EQ(montar_em(
                          16,
                          [&](uint8_t* b, size_t c, size_t* t) {
                              return pacote_montar_estado_arquivo(
                                  tipo, 77, static_cast<uint8_t>(codigo), b, c, t);
                          },
                          &p),
                      PROTO_OK);
            // The payload is the id, one code byte and three reserved bytes that must be zero,
            // which with the header makes the 16 bytes of capacity above.
            EXPECT_EQ(p, pacote_cru(tipo, {77, 0, 0, 0, static_cast<uint8_t>(codigo), 0, 0, 0}));
            EstadoArquivo e{};
            ASSERT_EQ(
                analisar(p, [&](const uint8_t* d,
                                size_t n) { return pacote_ler_estado_arquivo(d, n, tipo, &e); }),
                PROTO_OK);
            EXPECT_EQ(e.id, 77u);
            EXPECT_EQ(e.codigo, codigo);
            const uint8_t outro = tipo == PACOTE_ARQUIVO_RESULTADO ? PACOTE_ARQUIVO_CANCELAR
                                                                   : PACOTE_ARQUIVO_RESULTADO;
            // Both types have the same layout, so only the type asked for tells them apart: a
            // cancellation must not be read as a result, nor the reverse.
            EXPECT_EQ(
                analisar(p, [&](const uint8_t* d,
                                size_t n) { return pacote_ler_estado_arquivo(d, n, outro, &e); }),
                PROTO_TIPO_INESPERADO);
        }
    }
    struct Montagem {
        uint8_t tipo, codigo;
        size_t capacidade;
        CodigoProtocolo esperado;
    };
    // Each row breaks one thing: a code just past the range, the largest code byte, two types that
    // do not have this layout, and a buffer one byte short.
    for (const Montagem& m :
         std::vector<Montagem>{{PACOTE_ARQUIVO_RESULTADO, 9, 16, PROTO_PARAMETRO_INVALIDO},
                               {PACOTE_ARQUIVO_CANCELAR, 255, 16, PROTO_PARAMETRO_INVALIDO},
                               {PACOTE_ARQUIVO_RECEBIDO, 0, 16, PROTO_PARAMETRO_INVALIDO},
                               {PACOTE_ARQUIVO_FIM, 0, 16, PROTO_PARAMETRO_INVALIDO},
                               {PACOTE_ARQUIVO_RESULTADO, 0, 15, PROTO_BUFFER_PEQUENO}}) {
        EXPECT_EQ(montar_em(m.capacidade,
                            [&](uint8_t* b, size_t c, size_t* t) {
                                return pacote_montar_estado_arquivo(m.tipo, 1, m.codigo, b, c, t);
                            }),
                  m.esperado)
            << int{m.tipo} << "/" << int{m.codigo};
    }
    EstadoArquivo e{};
    auto ler = [&](const std::vector<uint8_t>& p, uint8_t tipo) {
        return analisar(p, [&](const uint8_t* d, size_t n) {
            return pacote_ler_estado_arquivo(d, n, tipo, &e);
        });
    };
    // The same code 9 is a bad argument to the builder but a malformed packet to the reader.
    EXPECT_EQ(ler(pacote_cru(PACOTE_ARQUIVO_RESULTADO, {1, 0, 0, 0, 9, 0, 0, 0}),
                  PACOTE_ARQUIVO_RESULTADO),
              PROTO_MALFORMADO);
    // Code 2 is valid, so the refusal comes from the last reserved byte alone.
    EXPECT_EQ(
        ler(pacote_cru(PACOTE_ARQUIVO_CANCELAR, {1, 0, 0, 0, 2, 0, 0, 1}), PACOTE_ARQUIVO_CANCELAR),
        PROTO_MALFORMADO);
    // Only 83 and 84 can be asked for.
    EXPECT_EQ(
        ler(pacote_cru(PACOTE_ARQUIVO_RECEBIDO, std::vector<uint8_t>(12)), PACOTE_ARQUIVO_RECEBIDO),
        PROTO_PARAMETRO_INVALIDO);
}

TEST(Recebido, IdaEVolta) {
    std::vector<uint8_t> p;
    // 20 is 8 of header, 4 of id and 8 of byte count.
    ASSERT_EQ(montar_em(
                  20,
                  [](uint8_t* b, size_t c, size_t* t) {
                      return pacote_montar_recebido(3, 0x1122334455667788ull, b, c, t);
                  },
                  &p),
              PROTO_OK);
    // The count follows the id with no padding, at packet offset 12, lowest byte first. Its eight
    // bytes all differ, so any reordering shows.
    EXPECT_EQ(p, pacote_cru(PACOTE_ARQUIVO_RECEBIDO,
                            {3, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    RecebidoArquivo r{};
    ASSERT_EQ(
        analisar(p, [&](const uint8_t* d, size_t n) { return pacote_ler_recebido(d, n, &r); }),
        PROTO_OK);
    EXPECT_EQ(r.id, 3u);
    EXPECT_EQ(r.bytes, 0x1122334455667788ull);
    EXPECT_EQ(montar_em(19, [](uint8_t* b, size_t c,
                               size_t* t) { return pacote_montar_recebido(3, 1, b, c, t); }),
              PROTO_BUFFER_PEQUENO);
}
