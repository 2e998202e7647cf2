// Every parser against the generic faults, then the handshake, session and input packets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocolo/codec/bytes.h"
#include "protocolo/codec/mensagens.h"
#include "testes/protocolo/codec/amostras.h"
#include "testes/protocolo/codec/auxiliares.h"

using namespace kiv::codec;
using kiv::testes::Amostra;
using kiv::testes::amostras;
using kiv::testes::analisar;
using kiv::testes::ler_como;
using kiv::testes::MemoriaGuardada;
using kiv::testes::montar;
using kiv::testes::montar_em;
using kiv::testes::pacote_cru;

namespace {

// Picks the parser by tipo, independently of the type byte inside p. That is what lets the tests
// hand a packet of one type to the parser of another.
CodigoProtocolo ler(uint8_t tipo, const std::vector<uint8_t>& p) {
    return analisar(p, [&](const uint8_t* d, size_t n) { return ler_como(tipo, d, n); });
}

}  // namespace

TEST(Parsers, AmostrasValidasDeTodosOsTipos) {
    const auto todas = amostras();
    // Guards the loops over the samples: with an empty list they would pass without testing
    // anything.
    ASSERT_GE(todas.size(), 17u);
    for (const Amostra& a : todas) {
        SCOPED_TRACE(a.nome);
        EXPECT_EQ(ler(a.tipo, a.pacote), PROTO_OK);
        InfoPacote info{};
        EXPECT_EQ(analisar(a.pacote, [&](const uint8_t* d,
                                         size_t n) { return pacote_inspecionar(d, n, &info); }),
                  PROTO_OK);
        // The inspection must report the same type as the sample, without being told which one to
        // expect.
        EXPECT_EQ(info.tipo, a.tipo);
    }
}

// A truncated packet, an oversized one, or a header reserved byte set, gives the generic
// code before any field of the payload is looked at; a well-formed packet of another type
// gives 4.
TEST(Parsers, FalhasGenericasEmTodosOsParsers) {
    const auto todas = amostras();
    for (const Amostra& a : todas) {
        SCOPED_TRACE(a.nome);
        // The header still announces the original length, so the buffer is one byte shorter than
        // what it promises.
        auto curto = a.pacote;
        curto.pop_back();
        EXPECT_EQ(ler(a.tipo, curto), PROTO_TAMANHO_INVALIDO);
        // Seven bytes are one short of the 8-byte header, so not even the length field is
        // complete.
        auto so_cabecalho = std::vector<uint8_t>(a.pacote.begin(), a.pacote.begin() + 7);
        EXPECT_EQ(ler(a.tipo, so_cabecalho), PROTO_TAMANHO_INVALIDO);
        auto longo = a.pacote;
        longo.push_back(0);
        EXPECT_EQ(ler(a.tipo, longo), PROTO_TAMANHO_INVALIDO);
        // Length field and buffer agree but exceed the type's maximum (where there is one
        // below the packet limit).
        uint32_t minimo = 0;
        uint32_t maximo = 0;
        // Takes the limits from the codec's own table, so the oversized packet below follows if a
        // type's maximum changes.
        ASSERT_TRUE(pacote_limites_tipo(a.tipo, &minimo, &maximo));
        if (maximo < TAMANHO_MAXIMO_PAYLOAD) {
            auto excesso = a.pacote;
            // Adds zero bytes, or cuts, to exactly one payload byte above the maximum. With a
            // maximum of 4, for example, the buffer has 8 + 4 + 1 = 13 bytes and the length field
            // becomes 5.
            excesso.resize(8 + maximo + 1);
            gravar_u32(excesso.data() + 4, maximo + 1);
            EXPECT_EQ(ler(a.tipo, excesso), PROTO_TAMANHO_INVALIDO);
        }
        // The header is the type in byte 0, these three reserved bytes, then the 32-bit payload
        // length in bytes 4 to 7.
        for (size_t i : {1, 2, 3}) {
            auto reservado = a.pacote;
            reservado[i] = 1;
            EXPECT_EQ(ler(a.tipo, reservado), PROTO_MALFORMADO) << i;
            // Even when the size is wrong as well: the reserved test comes first.
            reservado.push_back(0);
            EXPECT_EQ(ler(a.tipo, reservado), PROTO_MALFORMADO) << i;
        }
        auto tipo_invalido = a.pacote;
        // Only the type byte changes; the length field still agrees with the buffer, so the type
        // is what the parser has to object to.
        tipo_invalido[0] = 0x7F;
        EXPECT_EQ(ler(a.tipo, tipo_invalido), PROTO_TIPO_INESPERADO);

        for (const Amostra& outra : todas) {
            // Compares types and not names, since two samples of one type are both valid input for
            // the same parser.
            if (outra.tipo != a.tipo) {
                EXPECT_EQ(ler(a.tipo, outra.pacote), PROTO_TIPO_INESPERADO) << outra.nome;
                // A malformed packet of another type reports its own fault.
                auto outra_curta = outra.pacote;
                // With both faults present, a wrong type and a wrong size, the size code must win.
                // A caller can thus tell a damaged packet from one that merely arrived at the
                // wrong moment.
                outra_curta.pop_back();
                EXPECT_EQ(ler(a.tipo, outra_curta), PROTO_TAMANHO_INVALIDO) << outra.nome;
            }
        }

        // Called without analisar because the pointer itself is the fault here. The size is a
        // valid one, so the null must be noticed before the first read.
        EXPECT_EQ(ler_como(a.tipo, nullptr, a.pacote.size()), PROTO_PARAMETRO_INVALIDO);
        EXPECT_EQ(analisar(a.pacote, [&](const uint8_t* d,
                                         size_t n) { return ler_como(a.tipo, d, n, true); }),
                  PROTO_PARAMETRO_INVALIDO);
    }
}

// Reserved bytes inside the payload, with the code each type gives for them.
TEST(Parsers, ReservadosDoPayload) {
    struct Caso {
        std::string amostra;
        size_t deslocamento;  // in the packet
        CodigoProtocolo esperado;
    };
    // Offsets are 8 for the header plus the position in the payload. In the frame the tiles start
    // at 8 + 12 = 20; a tile is a 16-byte header and its data, here 8 bytes, so the second one
    // starts at 20 + 16 + 8 = 44. Two types, pedido_sessao and arquivo_oferta, answer with the
    // size code instead of the malformed one.
    const std::vector<Caso> casos = {
        {"pedido_sessao", 8 + 90, PROTO_TAMANHO_INVALIDO},
        {"pedido_sessao", 8 + 91, PROTO_TAMANHO_INVALIDO},
        {"resposta_sessao", 8 + 6, PROTO_MALFORMADO},
        {"resposta_sessao", 8 + 7, PROTO_MALFORMADO},
        {"quadro", 8 + 10, PROTO_MALFORMADO},
        {"quadro", 8 + 11, PROTO_MALFORMADO},
        {"quadro", 20 + 9, PROTO_MALFORMADO},  // first tile
        {"quadro", 20 + 10, PROTO_MALFORMADO},
        {"quadro", 20 + 11, PROTO_MALFORMADO},
        {"quadro", 20 + 16 + 8 + 9, PROTO_MALFORMADO},  // second tile
        {"tecla", 8 + 3, PROTO_MALFORMADO},
        {"encerrar", 8 + 1, PROTO_MALFORMADO},
        {"encerrar", 8 + 2, PROTO_MALFORMADO},
        {"encerrar", 8 + 3, PROTO_MALFORMADO},
        {"arquivo_oferta", 8 + 14, PROTO_TAMANHO_INVALIDO},
        {"arquivo_oferta", 8 + 15, PROTO_TAMANHO_INVALIDO},
        {"arquivo_dados", 8 + 4, PROTO_MALFORMADO},
        {"arquivo_dados", 8 + 7, PROTO_MALFORMADO},
        {"arquivo_resultado", 8 + 5, PROTO_MALFORMADO},
        {"arquivo_resultado", 8 + 7, PROTO_MALFORMADO},
        {"arquivo_cancelar", 8 + 6, PROTO_MALFORMADO},
    };
    const auto todas = amostras();
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.amostra + " @" + std::to_string(c.deslocamento));
        // Points into todas, which outlives the loop. It stays null when a name in the table
        // matches no sample, and the assertion below then stops the test.
        const Amostra* a = nullptr;
        for (const Amostra& x : todas) {
            if (x.nome == c.amostra) {
                a = &x;
            }
        }
        ASSERT_NE(a, nullptr);
        auto p = a->pacote;
        ASSERT_LT(c.deslocamento, p.size());
        // The sample must have zero at this offset. Otherwise the table points at a real field,
        // and setting it to 1 would test something else.
        ASSERT_EQ(p[c.deslocamento], 0);
        p[c.deslocamento] = 1;
        EXPECT_EQ(ler(a->tipo, p), c.esperado);
    }
}

TEST(Handshake, IdaEVoltaDosTresPacotes) {
    uint8_t chave[32], sal[16], valor[32], cab[24];
    // The four arrays use separate ranges: 0x01 to 0x20, 0x80 to 0x9F, 0xF0 to 0xFF and 0x30 to
    // 0x47. A swapped or shifted field therefore cannot compare equal.
    for (int i = 0; i < 32; ++i) {
        chave[i] = static_cast<uint8_t>(i + 1);
        valor[i] = static_cast<uint8_t>(0x80 + i);
    }
    for (int i = 0; i < 16; ++i) {
        sal[i] = static_cast<uint8_t>(0xF0 + i);
    }
    for (int i = 0; i < 24; ++i) {
        cab[i] = static_cast<uint8_t>(0x30 + i);
    }

    std::vector<uint8_t> ola;
    ASSERT_EQ(montar_em(
                  48,
                  [&](uint8_t* b, size_t c, size_t* t) {
                      return pacote_montar_ola_visitante(1, chave, b, c, t);
                  },
                  &ola),
              PROTO_OK);
    ASSERT_EQ(ola.size(), 48u);
    // Fixes the bytes on the wire: the magic, then version 2 and mode 1 as 16-bit little-endian
    // numbers. A round trip alone would not notice both sides changing together.
    EXPECT_EQ(std::vector<uint8_t>(ola.begin() + 8, ola.begin() + 16),
              (std::vector<uint8_t>{'K', 'I', 'V', 'R', 2, 0, 1, 0}));
    OlaVisitante v{};
    ASSERT_EQ(analisar(ola, [&](const uint8_t* d,
                                size_t n) { return pacote_ler_ola_visitante(d, n, &v); }),
              PROTO_OK);
    EXPECT_EQ(std::memcmp(v.magico, "KIVR", 4), 0);
    EXPECT_EQ(v.versao, 2);
    EXPECT_EQ(v.modo, 1);
    EXPECT_EQ(std::memcmp(v.chave_publica, chave, 32), 0);

    std::vector<uint8_t> resposta;
    ASSERT_EQ(montar_em(
                  64,
                  [&](uint8_t* b, size_t c, size_t* t) {
                      return pacote_montar_ola_dadevi(chave, sal, b, c, t);
                  },
                  &resposta),
              PROTO_OK);
    OlaDadevi d{};
    ASSERT_EQ(analisar(resposta,
                       [&](const uint8_t* p, size_t n) { return pacote_ler_ola_dadevi(p, n, &d); }),
              PROTO_OK);
    EXPECT_EQ(d.versao, 2);
    // The reserved field is returned to the caller, so the builder's zero can be checked through
    // the parser.
    EXPECT_EQ(d.reservado, 0);
    EXPECT_EQ(std::memcmp(d.chave_publica, chave, 32), 0);
    EXPECT_EQ(std::memcmp(d.sal, sal, 16), 0);

    std::vector<uint8_t> conf;
    ASSERT_EQ(montar_em(
                  64,
                  [&](uint8_t* b, size_t c, size_t* t) {
                      return pacote_montar_confirmacao(valor, cab, b, c, t);
                  },
                  &conf),
              PROTO_OK);
    Confirmacao k{};
    ASSERT_EQ(analisar(conf, [&](const uint8_t* p,
                                 size_t n) { return pacote_ler_confirmacao(p, n, &k); }),
              PROTO_OK);
    EXPECT_EQ(std::memcmp(k.valor, valor, 32), 0);
    EXPECT_EQ(std::memcmp(k.cabecalho_fluxo, cab, 24), 0);

    // Builders: null inputs, a mode out of range, a short buffer.
    auto codigo = [](auto f, size_t cap) { return montar_em(cap, f); };
    // Modes 0 and 1 exist, so 2 is the first value out of range. The capacity of 48 is enough,
    // which leaves the mode as the only fault.
    EXPECT_EQ(codigo([&](uint8_t* b, size_t c,
                         size_t* t) { return pacote_montar_ola_visitante(2, chave, b, c, t); },
                     48),
              PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(codigo([&](uint8_t* b, size_t c,
                         size_t* t) { return pacote_montar_ola_visitante(0, nullptr, b, c, t); },
                     48),
              PROTO_PARAMETRO_INVALIDO);
    // The packet needs 48 bytes, and 47 is one short. The two 64-byte packets below are tried with
    // 63 in the same way.
    EXPECT_EQ(codigo([&](uint8_t* b, size_t c,
                         size_t* t) { return pacote_montar_ola_visitante(0, chave, b, c, t); },
                     47),
              PROTO_BUFFER_PEQUENO);
    EXPECT_EQ(codigo([&](uint8_t* b, size_t c,
                         size_t* t) { return pacote_montar_ola_dadevi(chave, nullptr, b, c, t); },
                     64),
              PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(codigo([&](uint8_t* b, size_t c,
                         size_t* t) { return pacote_montar_ola_dadevi(chave, sal, b, c, t); },
                     63),
              PROTO_BUFFER_PEQUENO);
    EXPECT_EQ(codigo([&](uint8_t* b, size_t c,
                         size_t* t) { return pacote_montar_confirmacao(nullptr, cab, b, c, t); },
                     64),
              PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(codigo([&](uint8_t* b, size_t c,
                         size_t* t) { return pacote_montar_confirmacao(valor, cab, b, c, t); },
                     63),
              PROTO_BUFFER_PEQUENO);

    // The parsers leave magic and version to the handshake: they copy what arrived.
    auto estranho = ola;
    // Byte 8 is the first of the magic, 12 the low byte of the version and 14 the low byte of the
    // mode. The length is untouched, so the generic tests still pass.
    estranho[8] = 'X';
    estranho[12] = 3;
    estranho[14] = 7;
    ASSERT_EQ(analisar(estranho, [&](const uint8_t* p,
                                     size_t n) { return pacote_ler_ola_visitante(p, n, &v); }),
              PROTO_OK);
    EXPECT_EQ(v.magico[0], 'X');
    EXPECT_EQ(v.versao, 3);
    // Mode 7 comes through although the builder refuses even 2. Code that uses this parser has to
    // check the three fields itself.
    EXPECT_EQ(v.modo, 7);
}

TEST(PedidoSessao, IdaEVolta) {
    // 4096 is the longest final text the builder accepts; 4097 is refused in the next test.
    const std::string final_longo(4096, 'x');
    struct Caso {
        std::string inicial, nome, final_;
    };
    // The first two fields have 24 and 64 bytes including the NUL, so 23 and 63 characters fill
    // them completely. The last row has an accented letter, which counts as two bytes in UTF-8.
    const std::vector<Caso> casos = {
        {"", "", ""},
        {"v", "PC", ""},
        {std::string(23, 'a'), std::string(63, 'b'), final_longo},
        {"cliente", "Computador do Técnico", "campo livre"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const size_t n = c.final_.size();
        std::vector<uint8_t> p;
        // Exactly n + 100 bytes are enough, one less is not.
        auto construtor = [&](uint8_t* b, size_t cap, size_t* t) {
            return pacote_montar_pedido_sessao(c.inicial.c_str(), c.nome.c_str(), c.final_.c_str(),
                                               b, cap, t);
        };
        // The fixed part is 8 + 24 + 64 + 2 + 2 = 100 bytes: header, both fields, the length n and
        // two reserved bytes. The final text follows without a NUL.
        EXPECT_EQ(montar_em(n + 99, construtor), PROTO_BUFFER_PEQUENO);
        ASSERT_EQ(montar_em(n + 100, construtor, &p), PROTO_OK);
        ASSERT_EQ(p.size(), n + 100);
        // n sits at payload offset 88, right after the two fixed fields of 24 and 64 bytes.
        EXPECT_EQ(ler_u16(p.data() + 8 + 88), n);
        PedidoSessao s{};
        ASSERT_EQ(analisar(p, [&](const uint8_t* d,
                                  size_t m) { return pacote_ler_pedido_sessao(d, m, &s); }),
                  PROTO_OK);
        // These conversions read up to the first NUL, so they also rely on the parser terminating
        // each text. The final one has no NUL in the packet.
        EXPECT_EQ(std::string(s.texto_inicial), c.inicial);
        EXPECT_EQ(std::string(s.nome_computador), c.nome);
        EXPECT_EQ(std::string(s.texto_final), c.final_);
        // Fields are zero-filled after the text.
        for (size_t i = c.nome.size(); i < 64; ++i) {
            EXPECT_EQ(p[8 + 24 + i], 0);
        }
    }
}

TEST(PedidoSessao, RecusasDoMontador) {
    // Each text is one byte longer than the longest accepted one. The strings must outlive the
    // table below, which keeps only their c_str() pointers.
    const std::string t24(24, 'a'), t64(64, 'b'), t4097(4097, 'c');
    struct Caso {
        const char* inicial;
        const char* nome;
        const char* final_;
        CodigoProtocolo esperado;
    };
    const std::vector<Caso> casos = {
        {t24.c_str(), "pc", "", PROTO_TAMANHO_INVALIDO},
        {"v", t64.c_str(), "", PROTO_TAMANHO_INVALIDO},
        {"v", "pc", t4097.c_str(), PROTO_TAMANHO_INVALIDO},
        {nullptr, "pc", "", PROTO_PARAMETRO_INVALIDO},
        {"v", nullptr, "", PROTO_PARAMETRO_INVALIDO},
        {"v", "pc", nullptr, PROTO_PARAMETRO_INVALIDO},
    };
    for (const Caso& c : casos) {
        // 5000 bytes are more than the 4197 that even the longest text here would need, so a lack
        // of room cannot be the reason for a refusal.
        EXPECT_EQ(montar_em(5000,
                            [&](uint8_t* b, size_t cap, size_t* t) {
                                return pacote_montar_pedido_sessao(c.inicial, c.nome, c.final_, b,
                                                                   cap, t);
                            }),
                  c.esperado);
    }
    size_t total = 0;
    EXPECT_EQ(pacote_montar_pedido_sessao("v", "pc", "", nullptr, 200, &total),
              PROTO_PARAMETRO_INVALIDO);
}

TEST(PedidoSessao, RecusasDoParser) {
    // The packet has 103 bytes: n = 3 at payload offset 88 and "abc" at 92 to 94. The changes
    // below are all made to a copy of it.
    const auto base = montar([](uint8_t* b, size_t c, size_t* t) {
        return pacote_montar_pedido_sessao("v1", "PC", "abc", b, c, t);
    });
    struct Caso {
        std::string nome;
        // Edits the copy in place and keeps its size, so the generic length test passes and the
        // fault is found by the parser of this type.
        std::function<void(std::vector<uint8_t>&)> alterar;
        CodigoProtocolo esperado;
    };
    // n has to equal the bytes left after the fixed part: with 3 present, both 4 and 2 are
    // refused. The two memset cases overwrite a whole field, so that no NUL remains in it. Offset
    // 93 is the 'b' of "abc" and back() is the 'c': a NUL anywhere in the final text would cut it
    // short for a reader of C strings.
    const std::vector<Caso> casos = {
        {"n maior que o resto", [](auto& p) { gravar_u16(p.data() + 8 + 88, 4); },
         PROTO_TAMANHO_INVALIDO},
        {"n menor que o resto", [](auto& p) { gravar_u16(p.data() + 8 + 88, 2); },
         PROTO_TAMANHO_INVALIDO},
        {"n enorme", [](auto& p) { gravar_u16(p.data() + 8 + 88, 0xFFFF); },
         PROTO_TAMANHO_INVALIDO},
        {"primeiro campo sem NUL", [](auto& p) { std::memset(p.data() + 8, 'a', 24); },
         PROTO_MALFORMADO},
        {"nome sem NUL", [](auto& p) { std::memset(p.data() + 8 + 24, 'b', 64); },
         PROTO_MALFORMADO},
        {"NUL no campo final", [](auto& p) { p[8 + 93] = 0; }, PROTO_MALFORMADO},
        {"NUL no fim do campo final", [](auto& p) { p.back() = 0; }, PROTO_MALFORMADO},
    };
    for (const Caso& c : casos) {
        auto p = base;
        c.alterar(p);
        PedidoSessao s{};
        EXPECT_EQ(analisar(p, [&](const uint8_t* d,
                                  size_t n) { return pacote_ler_pedido_sessao(d, n, &s); }),
                  c.esperado)
            << c.nome;
    }

    // Only the first NUL counts: the bytes after it are neither checked nor returned.
    auto sujo = base;
    // The name field starts at payload offset 24, so "PC" and its NUL take indexes 0 to 2 and 'Z'
    // lands at index 3. Offset 63 of the payload is index 39 of the same field.
    sujo[8 + 24 + 3] = 'Z';
    sujo[8 + 63] = 'Y';
    PedidoSessao s{};
    ASSERT_EQ(analisar(sujo, [&](const uint8_t* d,
                                 size_t n) { return pacote_ler_pedido_sessao(d, n, &s); }),
              PROTO_OK);
    EXPECT_STREQ(s.nome_computador, "PC");
    // The 'Z' at this index of the packet must not reach the caller's structure.
    EXPECT_EQ(s.nome_computador[3], 0);
    EXPECT_EQ(s.nome_computador[63], 0);

    // n = 0, payload exactly 92.
    const auto minimo = montar([](uint8_t* b, size_t c, size_t* t) {
        return pacote_montar_pedido_sessao("", "nome", "", b, c, t);
    });
    // The smallest valid packet: 8 bytes of header and the 92 fixed bytes of the payload.
    EXPECT_EQ(minimo.size(), 100u);
    EXPECT_EQ(analisar(minimo, [&](const uint8_t* d,
                                   size_t n) { return pacote_ler_pedido_sessao(d, n, &s); }),
              PROTO_OK);
}

TEST(RespostaSessao, Casos) {
    struct Caso {
        uint8_t aceito, motivo;
        uint16_t largura, altura;
        CodigoProtocolo leitura;
    };
    // The size is tested only for an accepted session: 0 by 0 passes in a refusal, while in an
    // acceptance both sides must lie between 1 and 16384. Each bad row has a single side out of
    // range, so neither test can cover for the other.
    const std::vector<Caso> casos = {
        {0, RECUSA_USUARIO, 0, 0, PROTO_OK},
        {0, RECUSA_TEMPO_ESGOTADO, 0, 0, PROTO_OK},
        {0, RECUSA_CAPTURA_INDISPONIVEL, 0, 0, PROTO_OK},
        {1, 0, 1920, 1080, PROTO_OK},
        {1, 0, 1, 1, PROTO_OK},
        {1, 0, 16384, 16384, PROTO_OK},
        {1, 0, 0, 600, PROTO_MALFORMADO},
        {1, 0, 800, 0, PROTO_MALFORMADO},
        {1, 0, 16385, 600, PROTO_MALFORMADO},
        {1, 0, 800, 16385, PROTO_MALFORMADO},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::to_string(c.aceito) + " " + std::to_string(c.largura) + "x" +
                     std::to_string(c.altura));
        std::vector<uint8_t> p;
        // Sizes are not tested when building.
        ASSERT_EQ(montar_em(
                      16,
                      [&](uint8_t* b, size_t cap, size_t* t) {
                          return pacote_montar_resposta_sessao(c.aceito, c.motivo, c.largura,
                                                               c.altura, b, cap, t);
                      },
                      &p),
                  PROTO_OK);
        RespostaSessao r{};
        ASSERT_EQ(analisar(p, [&](const uint8_t* d,
                                  size_t n) { return pacote_ler_resposta_sessao(d, n, &r); }),
                  c.leitura);
        // After a refusal there is nothing to compare, so the fields are read only when the parser
        // succeeded.
        if (c.leitura == PROTO_OK) {
            EXPECT_EQ(r.aceito, c.aceito);
            EXPECT_EQ(r.motivo, c.motivo);
            EXPECT_EQ(r.largura, c.largura);
            EXPECT_EQ(r.altura, c.altura);
        }
    }
    // aceito is a flag of 0 or 1. Unlike the sizes, it is tested when building.
    EXPECT_EQ(montar_em(16,
                        [](uint8_t* b, size_t c, size_t* t) {
                            return pacote_montar_resposta_sessao(2, 0, 800, 600, b, c, t);
                        }),
              PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(montar_em(15,
                        [](uint8_t* b, size_t c, size_t* t) {
                            return pacote_montar_resposta_sessao(1, 0, 800, 600, b, c, t);
                        }),
              PROTO_BUFFER_PEQUENO);
    RespostaSessao r{};
    // Written by hand because the builder refuses aceito = 2. The size bytes 0x20, 3 and 0x58, 2
    // are 800 and 600 in little-endian, both valid, so the flag is the only fault.
    EXPECT_EQ(
        analisar(pacote_cru(PACOTE_RESPOSTA_SESSAO, {2, 0, 0x20, 3, 0x58, 2, 0, 0}),
                 [&](const uint8_t* d, size_t n) { return pacote_ler_resposta_sessao(d, n, &r); }),
        PROTO_MALFORMADO);
}

TEST(Mouse, Casos) {
    struct Caso {
        uint8_t tipo, botao;
        int16_t delta;
        bool valido;
    };
    // The type decides which field matters. Pressing and releasing need a known button and ignore
    // the delta; the wheel needs a delta other than zero and ignores the button. The whole signed
    // range is allowed, down to -32768. Types 0, 6 and 255 are refused even with an otherwise
    // plausible button and delta.
    const std::vector<Caso> casos = {
        {MOUSE_MOVER, 9, 0, true},  // button and delta are not tested for a move
        {MOUSE_PRESSIONAR, BOTAO_ESQUERDO, 0, true},
        {MOUSE_SOLTAR, BOTAO_MEIO, 0, true},
        {MOUSE_PRESSIONAR, BOTAO_DIREITO, 5, true},
        {MOUSE_RODA_VERTICAL, 0, 120, true},
        {MOUSE_RODA_HORIZONTAL, 7, -120, true},
        {MOUSE_RODA_VERTICAL, 0, -32768, true},
        {0, 1, 0, false},
        {6, 1, 120, false},
        {255, 1, 120, false},
        {MOUSE_PRESSIONAR, 4, 0, false},
        {MOUSE_PRESSIONAR, 0, 0, false},
        {MOUSE_SOLTAR, 0, 0, false},
        {MOUSE_RODA_VERTICAL, 1, 0, false},
        {MOUSE_RODA_HORIZONTAL, 1, 0, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::to_string(c.tipo) + "/" + std::to_string(c.botao) + "/" +
                     std::to_string(c.delta));
        // The bytes of the two coordinates all differ, so a wrong byte order or x and y exchanged
        // would show. 0xFEDC also has the top bit set, which a signed reading would turn negative.
        const MensagemMouse m{c.tipo, c.botao, c.delta, 0x1234, 0xFEDC};
        std::vector<uint8_t> p;
        // The same bad message gets two codes: the builder blames its argument, the parser further
        // down calls the packet malformed.
        EXPECT_EQ(montar_em(
                      16,
                      [&](uint8_t* b, size_t cap, size_t* t) {
                          return pacote_montar_mouse(&m, b, cap, t);
                      },
                      &p),
                  c.valido ? PROTO_OK : PROTO_PARAMETRO_INVALIDO);
        // The same fields written by hand go through the parser.
        const auto d = static_cast<uint16_t>(c.delta);
        // The signed delta was converted modulo 65536 and goes out low byte first: -120 becomes
        // 0xFF88, sent as 0x88, 0xFF.
        const auto cru =
            pacote_cru(PACOTE_MOUSE, {c.tipo, c.botao, static_cast<uint8_t>(d),
                                      static_cast<uint8_t>(d >> 8), 0x34, 0x12, 0xDC, 0xFE});
        if (c.valido) {
            // Compared only for valid rows, since a refused build gives no packet to compare.
            EXPECT_EQ(p, cru);
        }
        MensagemMouse lido{};
        ASSERT_EQ(analisar(cru, [&](const uint8_t* x,
                                    size_t n) { return pacote_ler_mouse(x, n, &lido); }),
                  c.valido ? PROTO_OK : PROTO_MALFORMADO);
        if (c.valido) {
            EXPECT_EQ(lido.tipo, c.tipo);
            EXPECT_EQ(lido.botao, c.botao);
            EXPECT_EQ(lido.delta_roda, c.delta);
            EXPECT_EQ(lido.x, 0x1234);
            EXPECT_EQ(lido.y, 0xFEDC);
        }
    }
    EXPECT_EQ(montar_em(16, [](uint8_t* b, size_t c,
                               size_t* t) { return pacote_montar_mouse(nullptr, b, c, t); }),
              PROTO_PARAMETRO_INVALIDO);
}

TEST(Tecla, Casos) {
    struct Caso {
        uint16_t codigo;
        uint8_t pressionada;
        bool valido;
    };
    // Codes 1 to 231 are accepted, and both neighbours, 0 and 232, are refused. 0x8004 has a valid
    // low byte, so a parser that looked at that byte alone would let it through. In the last row
    // the code is fine and only pressionada = 2 is wrong.
    const std::vector<Caso> casos = {
        {231, 1, true},     {1, 0, true},       {0x04, 1, true},    {232, 1, false},
        {0, 1, false},      {0x7FFF, 1, false}, {0x8000, 1, false}, {0xFFFF, 0, false},
        {0x8004, 1, false}, {4, 2, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::to_string(c.codigo) + "/" + std::to_string(c.pressionada));
        std::vector<uint8_t> p;
        EXPECT_EQ(montar_em(
                      12,
                      [&](uint8_t* b, size_t cap, size_t* t) {
                          return pacote_montar_tecla(c.codigo, c.pressionada, b, cap, t);
                      },
                      &p),
                  c.valido ? PROTO_OK : PROTO_PARAMETRO_INVALIDO);
        // Built without the builder, so that rows it refuses still reach the parser. 231 becomes
        // the bytes 0xE7, 0x00.
        const auto cru =
            pacote_cru(PACOTE_TECLA, {static_cast<uint8_t>(c.codigo),
                                      static_cast<uint8_t>(c.codigo >> 8), c.pressionada, 0});
        if (c.valido) {
            EXPECT_EQ(p, cru);
        }
        MensagemTecla t{};
        ASSERT_EQ(
            analisar(cru, [&](const uint8_t* x, size_t n) { return pacote_ler_tecla(x, n, &t); }),
            c.valido ? PROTO_OK : PROTO_MALFORMADO);
        if (c.valido) {
            EXPECT_EQ(t.codigo, c.codigo);
            EXPECT_EQ(t.pressionada, c.pressionada);
        }
    }
    // The packet takes 8 + 4 = 12 bytes, so 11 is one short.
    EXPECT_EQ(montar_em(11, [](uint8_t* b, size_t c,
                               size_t* t) { return pacote_montar_tecla(4, 1, b, c, t); }),
              PROTO_BUFFER_PEQUENO);
}

TEST(Texto, Casos) {
    std::string e120;
    for (int i = 0; i < 120; ++i) {
        // Two bytes in UTF-8, so 120 of them give exactly the 240 bytes allowed. The limit counts
        // bytes and not characters.
        e120 += "é";
    }
    struct Caso {
        std::string nome;
        std::string bytes;
        CodigoProtocolo leitura;
    };
    // Control characters are refused in their one-byte form and also as U+0085, whose encoding is
    // well formed but stands for a control character. 0xC3 opens a two-byte sequence, so at the
    // end of the text it is incomplete. One byte above 240 fails on size, before the content
    // matters.
    const std::vector<Caso> casos = {
        {"ascii", "Bom dia", PROTO_OK},
        {"240 bytes de é", e120, PROTO_OK},
        {"um byte", "a", PROTO_OK},
        {"quebra de linha", "\n", PROTO_MALFORMADO},
        {"tab no meio", "a\tb", PROTO_MALFORMADO},
        {"DEL", "a\x7F", PROTO_MALFORMADO},
        {"U+0085", "\xC2\x85", PROTO_MALFORMADO},
        {"0xC3 sozinho no fim", "abc\xC3", PROTO_MALFORMADO},
        {"241 bytes", e120 + "a", PROTO_TAMANHO_INVALIDO},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        std::vector<uint8_t> payload(c.bytes.begin(), c.bytes.end());
        const auto cru = pacote_cru(PACOTE_TEXTO, payload);
        // The output ends at a guard page: exactly 241 bytes of room.
        MemoriaGuardada saida(TAMANHO_SAIDA_TEXTO);
        // Filled with a non-zero byte, so a terminator can only come from the parser. For the text
        // of 240 bytes it has to be the very last byte of the buffer.
        std::memset(saida.dados(), 'X', saida.tamanho());
        char* s = reinterpret_cast<char*>(saida.dados());
        ASSERT_EQ(
            analisar(cru, [&](const uint8_t* x, size_t n) { return pacote_ler_texto(x, n, s); }),
            c.leitura);
        if (c.leitura == PROTO_OK) {
            // Reads up to the NUL, so a missing one would run into the guard page.
            EXPECT_EQ(std::string(s), c.bytes);
        } else {
            EXPECT_EQ(s[0], '\0');  // cleared before any test
        }

        std::vector<uint8_t> p;
        // The builder has one code for a bad text: the 241-byte row gives PROTO_PARAMETRO_INVALIDO
        // here, where the parser says PROTO_TAMANHO_INVALIDO. With 300 bytes of room against the
        // 249 that row would need, capacity is not the cause.
        EXPECT_EQ(montar_em(
                      300,
                      [&](uint8_t* b, size_t cap, size_t* t) {
                          return pacote_montar_texto(c.bytes.c_str(), b, cap, t);
                      },
                      &p),
                  c.leitura == PROTO_OK ? PROTO_OK : PROTO_PARAMETRO_INVALIDO);
        if (c.leitura == PROTO_OK) {
            EXPECT_EQ(p, cru);
        }
    }
    // An empty text is refused and not sent as a packet without payload.
    EXPECT_EQ(montar_em(300, [](uint8_t* b, size_t c,
                                size_t* t) { return pacote_montar_texto("", b, c, t); }),
              PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(montar_em(300, [](uint8_t* b, size_t c,
                                size_t* t) { return pacote_montar_texto(nullptr, b, c, t); }),
              PROTO_PARAMETRO_INVALIDO);
    // "abc" needs 8 + 3 = 11 bytes. The NUL is not sent and does not count.
    EXPECT_EQ(montar_em(10, [](uint8_t* b, size_t c,
                               size_t* t) { return pacote_montar_texto("abc", b, c, t); }),
              PROTO_BUFFER_PEQUENO);
    // A packet of the wrong size still leaves an empty string behind.
    char s[TAMANHO_SAIDA_TEXTO] = "lixo";
    // The null pointer decides the code, but the output must be cleared first. A caller that
    // overlooks the error then shows an empty text and not what the buffer held before.
    EXPECT_EQ(pacote_ler_texto(nullptr, 9, s), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(s[0], '\0');
}

TEST(Encerrar, MotivosEReservados) {
    // The list mixes named reasons with 0 and 200. The braces make those two uint8_t, since a
    // braced list in a range-for needs one common type.
    for (uint8_t motivo : {MOTIVO_ENCERRADO_PELO_USUARIO, MOTIVO_SENHA_INCORRETA,
                           MOTIVO_DADEVI_OCUPADO, MOTIVO_HANDSHAKE_INVALIDO, MOTIVO_SEM_SENHA_FIXA,
                           MOTIVO_BLOQUEADO, uint8_t{0}, uint8_t{200}}) {
        std::vector<uint8_t> p;
        ASSERT_EQ(montar_em(
                      12,
                      [&](uint8_t* b, size_t c, size_t* t) {
                          return pacote_montar_encerrar(motivo, b, c, t);
                      },
                      &p),
                  PROTO_OK);
        EXPECT_EQ(p, pacote_cru(PACOTE_ENCERRAR, {motivo, 0, 0, 0}));
        // Starts at a value other than 0, so in the pass with reason 0 the parser must really have
        // written its output.
        uint8_t lido = 0xEE;
        ASSERT_EQ(analisar(p, [&](const uint8_t* d,
                                  size_t n) { return pacote_ler_encerrar(d, n, &lido); }),
                  PROTO_OK);
        // An unknown reason still arrives as a valid closing message, so code that handles it
        // needs a default case.
        EXPECT_EQ(lido, motivo);  // the reason value itself is not tested
    }
    // The agent builds the refusal in a 16-byte buffer.
    EXPECT_EQ(montar_em(11, [](uint8_t* b, size_t c,
                               size_t* t) { return pacote_montar_encerrar(6, b, c, t); }),
              PROTO_BUFFER_PEQUENO);
    // The numbers themselves travel in the packet, so they are compared with literals: renumbering
    // a constant would change what the other side understands.
    EXPECT_EQ(MOTIVO_DADEVI_OCUPADO, 6);
    EXPECT_EQ(MOTIVO_BLOQUEADO, 10);
}

TEST(QuadroRecebido, IdaEVolta) {
    std::vector<uint8_t> p;
    ASSERT_EQ(montar_em(
                  12,
                  [](uint8_t* b, size_t c, size_t* t) {
                      return pacote_montar_quadro_recebido(0xDEADBEEF, b, c, t);
                  },
                  &p),
              PROTO_OK);
    // Four different bytes show the order on the wire, lowest first. The top bit is set, so the
    // value must also survive as unsigned.
    EXPECT_EQ(p, pacote_cru(PACOTE_QUADRO_RECEBIDO, {0xEF, 0xBE, 0xAD, 0xDE}));
    uint32_t n = 0;
    ASSERT_EQ(analisar(p, [&](const uint8_t* d,
                              size_t m) { return pacote_ler_quadro_recebido(d, m, &n); }),
              PROTO_OK);
    EXPECT_EQ(n, 0xDEADBEEFu);
}
