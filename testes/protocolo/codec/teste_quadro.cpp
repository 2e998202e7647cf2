// Frame packets: building in place, the tile walk, and the packet limits.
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
using kiv::testes::analisar;
using kiv::testes::MemoriaGuardada;
using kiv::testes::montar_em;
using kiv::testes::pacote_cru;
using kiv::testes::quadro_exemplo;

namespace {

// Builds frame packets in buffers the tests own, reads them back and checks which sizes, positions
// and counts the codec accepts. Quadro writes the packet header first and then appends tiles, its
// total tracking the bytes in use. The same bytes are read two ways: ler_quadro judges the packet
// as a whole, while percorrer steps a cursor from tile to tile and copies the data out. Tests of
// refused tiles also compare the buffer with a snapshot, because a refusal must leave the packet
// as it was.
BlocoQuadro bloco(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t n = 1) {
    return BlocoQuadro{x, y, w, h, CODIFICACAO_JPEG, n, 0};
}

CodigoProtocolo ler_quadro(const std::vector<uint8_t>& p, InfoQuadro* info = nullptr) {
    InfoQuadro local{};
    return analisar(p, [&](const uint8_t* d, size_t n) {
        return pacote_ler_quadro(d, n, info != nullptr ? info : &local);
    });
}

// Walks every tile of a packet placed before a guard page; returns the last code (3 at
// the normal end) and the tiles with a copy of their data.
struct Lido {
    BlocoQuadro bloco;
    std::vector<uint8_t> dados;
};
// The normal end shares its code with size errors, so the return value alone does not prove that
// every tile was read; callers that care also check how many landed in lidos.
CodigoProtocolo percorrer(const std::vector<uint8_t>& p, std::vector<Lido>* lidos) {
    MemoriaGuardada m(p);
    // Zero asks for the first tile; from then on the codec moves the cursor, and the loop must not
    // touch it.
    size_t cursor = 0;
    for (;;) {
        BlocoQuadro b{};
        const CodigoProtocolo c = pacote_proximo_bloco(m.dados(), m.tamanho(), &cursor, &b);
        if (c != PROTO_OK) {
            return c;
        }
        // The data offset counts from the start of the packet, not of the tile. The bytes are
        // copied because m goes away on return.
        lidos->push_back(
            {b, std::vector<uint8_t>(m.dados() + b.deslocamento_dados,
                                     m.dados() + b.deslocamento_dados + b.tamanho_dados)});
    }
}

// A frame packet of the given size and dims with tiles (x, y, w, h, data) appended.
struct Quadro {
    std::vector<uint8_t> buffer;
    // Bytes of the buffer in use, header included. The codec advances it on success, and the rest
    // of the buffer is spare capacity.
    size_t total = 0;
    Quadro(uint16_t w, uint16_t h, size_t capacidade = 4096) : buffer(capacidade) {
        EXPECT_EQ(pacote_montar_quadro(1, w, h, buffer.data(), buffer.size(), &total), PROTO_OK);
    }
    // The codec takes the data length from b.tamanho_dados, not from the vector, so dados must
    // hold at least that many bytes.
    CodigoProtocolo adicionar(const BlocoQuadro& b, const std::vector<uint8_t>& dados) {
        return pacote_adicionar_bloco(buffer.data(), buffer.size(), &total, &b, dados.data());
    }
    std::vector<uint8_t> pacote() const { return {buffer.begin(), buffer.begin() + total}; }
};

}  // namespace

TEST(Quadro, MontarCabecalhoDoQuadro) {
    std::vector<uint8_t> p;
    ASSERT_EQ(montar_em(
                  20,
                  [](uint8_t* b, size_t c, size_t* t) {
                      return pacote_montar_quadro(0x01020304, 800, 600, b, c, t);
                  },
                  &p),
              PROTO_OK);
    // Numbers go low byte first: 800 is 0x0320, hence 0x20, 3, and 600 is 0x0258, hence 0x58, 2.
    // The tile count starts at zero.
    EXPECT_EQ(p, pacote_cru(PACOTE_QUADRO, {4, 3, 2, 1, 0x20, 3, 0x58, 2, 0, 0, 0, 0}));
    InfoQuadro info{};
    ASSERT_EQ(ler_quadro(p, &info), PROTO_OK);
    EXPECT_EQ(info.numero, 0x01020304u);
    EXPECT_EQ(info.largura, 800);
    EXPECT_EQ(info.altura, 600);
    EXPECT_EQ(info.quantidade_blocos, 0);
    std::vector<Lido> lidos;
    EXPECT_EQ(percorrer(p, &lidos), PROTO_TAMANHO_INVALIDO);  // no tile: the end at once
    EXPECT_TRUE(lidos.empty());

    struct Caso {
        uint16_t w, h;
        size_t capacidade;
        CodigoProtocolo esperado;
    };
    // A side may be 1 to 16384. The last case has valid dimensions but 19 bytes of room, one short
    // of the 20 an empty frame takes.
    for (const Caso& c : std::vector<Caso>{{0, 600, 20, PROTO_PARAMETRO_INVALIDO},
                                           {800, 0, 20, PROTO_PARAMETRO_INVALIDO},
                                           {16385, 600, 20, PROTO_PARAMETRO_INVALIDO},
                                           {16384, 16384, 20, PROTO_OK},
                                           {1, 1, 19, PROTO_BUFFER_PEQUENO}}) {
        EXPECT_EQ(montar_em(c.capacidade,
                            [&](uint8_t* b, size_t cap, size_t* t) {
                                return pacote_montar_quadro(0, c.w, c.h, b, cap, t);
                            }),
                  c.esperado)
            << c.w << "x" << c.h;
    }
}

TEST(Quadro, BlocosIdaEVolta) {
    const auto p = quadro_exemplo();
    InfoQuadro info{};
    ASSERT_EQ(ler_quadro(p, &info), PROTO_OK);
    EXPECT_EQ(info.numero, 7u);
    EXPECT_EQ(info.largura, 1920);
    EXPECT_EQ(info.quantidade_blocos, 2);
    std::vector<Lido> lidos;
    EXPECT_EQ(percorrer(p, &lidos), PROTO_TAMANHO_INVALIDO);
    ASSERT_EQ(lidos.size(), 2u);
    EXPECT_EQ(lidos[0].bloco.x, 0);
    // 20 bytes of packet header plus 16 of tile header. With 8 bytes of data the first tile ends
    // at 44, so the second has its data at 60 and the packet ends at 65.
    EXPECT_EQ(lidos[0].bloco.deslocamento_dados, 36u);
    EXPECT_EQ(lidos[0].dados,
              (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0x01, 0x02, 0xFF, 0xD9}));
    // This tile touches the right edge exactly: 1856 + 64 = 1920.
    EXPECT_EQ(lidos[1].bloco.x, 1856);
    EXPECT_EQ(lidos[1].bloco.y, 1016);
    EXPECT_EQ(lidos[1].bloco.largura, 64);
    EXPECT_EQ(lidos[1].bloco.altura, 64);
    EXPECT_EQ(lidos[1].bloco.codificacao, CODIFICACAO_JPEG);
    EXPECT_EQ(lidos[1].dados, (std::vector<uint8_t>{0xFF, 0xD8, 0x42, 0xFF, 0xD9}));
    // Tile header bytes as written.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 20, p.begin() + 36),
              (std::vector<uint8_t>{0, 0, 0, 0, 64, 0, 64, 0, 1, 0, 0, 0, 8, 0, 0, 0}));
    // The length field leaves out the first 8 bytes of the packet: 65 - 8 = 57 here.
    EXPECT_EQ(ler_u32(p.data() + 4), p.size() - 8);
}

TEST(Quadro, AdicionarRecusaSemAlterarOPacote) {
    struct Caso {
        std::string nome;
        BlocoQuadro bloco;
        size_t dados;
        CodigoProtocolo esperado;
    };
    // The frame is 100x50 and a tile may touch its edges but not cross them: 99 + 1 = 100 passes,
    // 1 + 100 = 101 does not. The 16-bit case needs a wider sum, since 0xFFFF + 2 cut to 16 bits
    // is 1 and would look inside the frame.
    const std::vector<Caso> casos = {
        {"1x1 na última coluna", bloco(99, 49, 1, 1), 1, PROTO_OK},
        {"quadro inteiro", bloco(0, 0, 100, 50), 3, PROTO_OK},
        {"fora em x", bloco(100, 0, 1, 1), 1, PROTO_PARAMETRO_INVALIDO},
        {"fora em y", bloco(0, 50, 1, 1), 1, PROTO_PARAMETRO_INVALIDO},
        {"largo demais", bloco(1, 0, 100, 1), 1, PROTO_PARAMETRO_INVALIDO},
        {"sem largura", bloco(0, 0, 0, 1), 1, PROTO_PARAMETRO_INVALIDO},
        {"sem altura", bloco(0, 0, 1, 0), 1, PROTO_PARAMETRO_INVALIDO},
        {"sem dados", bloco(0, 0, 1, 1), 0, PROTO_PARAMETRO_INVALIDO},
        {"x + largura passa de 16 bits", bloco(0xFFFF, 0, 2, 1), 1, PROTO_PARAMETRO_INVALIDO},
        {"codificação 2", BlocoQuadro{0, 0, 1, 1, 2, 1, 0}, 1, PROTO_PARAMETRO_INVALIDO},
        {"não cabe", bloco(0, 0, 1, 1), 4096, PROTO_BUFFER_PEQUENO},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // 276 bytes: after the header and the first tile (20 + 16 + 4) there are 236 left, enough
        // for the small cases but not for 4096 bytes of data.
        Quadro q(100, 50, 256 + 20);
        ASSERT_EQ(q.adicionar(bloco(0, 0, 10, 10, 4), std::vector<uint8_t>(4, 9)), PROTO_OK);
        // The whole buffer is kept, not just the bytes in use, so that a partial write past the
        // total would show too.
        const auto antes = q.buffer;
        const size_t total_antes = q.total;
        BlocoQuadro b = c.bloco;
        b.tamanho_dados = static_cast<uint32_t>(c.dados);
        // One byte extra keeps the pointer non-null when the size is 0, so that case is refused
        // for its size and not for a null pointer.
        std::vector<uint8_t> dados(c.dados + 1, 0x5A);
        EXPECT_EQ(q.adicionar(b, dados), c.esperado);
        if (c.esperado != PROTO_OK) {
            EXPECT_EQ(q.buffer, antes);
            EXPECT_EQ(q.total, total_antes);
        } else {
            InfoQuadro info{};
            EXPECT_EQ(ler_quadro(q.pacote(), &info), PROTO_OK);
            EXPECT_EQ(info.quantidade_blocos, 2);
        }
    }
    // Exactly the room needed, in a buffer ending at a guard page.
    MemoriaGuardada m(20 + 16 + 5);
    size_t total = 0;
    ASSERT_EQ(pacote_montar_quadro(0, 10, 10, m.dados(), m.tamanho(), &total), PROTO_OK);
    const BlocoQuadro b = bloco(0, 0, 10, 10, 5);
    const uint8_t dados[5] = {1, 2, 3, 4, 5};
    // 40 bytes offered where 41 are needed. The refusal must leave total at 20, or the same call
    // with full capacity below would fail.
    EXPECT_EQ(pacote_adicionar_bloco(m.dados(), m.tamanho() - 1, &total, &b, dados),
              PROTO_BUFFER_PEQUENO);
    EXPECT_EQ(pacote_adicionar_bloco(m.dados(), m.tamanho(), &total, &b, dados), PROTO_OK);
    EXPECT_EQ(total, m.tamanho());
    // The packet is already full here, so the expected code also shows that null arguments are
    // noticed before lack of room.
    EXPECT_EQ(pacote_adicionar_bloco(m.dados(), m.tamanho(), &total, &b, nullptr),
              PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(pacote_adicionar_bloco(m.dados(), m.tamanho(), &total, nullptr, dados),
              PROTO_PARAMETRO_INVALIDO);
}

TEST(Quadro, AdicionarExigeUmPacoteDeQuadroValido) {
    const std::vector<uint8_t> dados{1};
    const BlocoQuadro b = bloco(0, 0, 1, 1, 1);
    struct Caso {
        std::string nome;
        std::function<void(Quadro&)> estragar;
    };
    // Each change breaks one thing the codec must check in the existing packet before it appends:
    // the type, the reserved bytes, or a total that disagrees with the length field or the buffer.
    const std::vector<Caso> casos = {
        {"outro tipo", [](Quadro& q) { q.buffer[0] = PACOTE_TEXTO; }},
        {"reservado", [](Quadro& q) { q.buffer[1] = 1; }},
        {"reservado de 16 bits", [](Quadro& q) { q.buffer[3] = 1; }},
        {"total diferente do cabeçalho", [](Quadro& q) { q.total += 1; }},
        {"total menor que 20", [](Quadro& q) { q.total = 19; }},
        {"total além da capacidade",
         [](Quadro& q) {
             q.total = q.buffer.size() + 1;
             // The length field is rewritten to agree with the false total (65 - 8 = 57), which
             // leaves the capacity as the reason to refuse.
             gravar_u32(q.buffer.data() + 4, static_cast<uint32_t>(q.total - 8));
         }},
    };
    for (const Caso& c : casos) {
        // 64 bytes leave ample room for the 17-byte tile, so a refusal cannot come from the buffer
        // size.
        Quadro q(10, 10, 64);
        c.estragar(q);
        // Taken after the damage, so the comparison shows only what the append call itself
        // changed.
        const auto antes = q.buffer;
        EXPECT_EQ(
            pacote_adicionar_bloco(q.buffer.data(), q.buffer.size(), &q.total, &b, dados.data()),
            PROTO_FORA_DE_ORDEM)
            << c.nome;
        EXPECT_EQ(q.buffer, antes) << c.nome;
    }
}

TEST(Quadro, QuatroMilENoventaESeisBlocos) {
    // Room for one tile more than the limit, at 16 + 1 bytes each, so the refusal of the last one
    // comes from the count and not from the buffer.
    Quadro q(64, 64, 20 + 4097 * 17);
    const std::vector<uint8_t> um{0xAB};
    for (int i = 0; i < MAXIMO_BLOCOS_QUADRO; ++i) {
        ASSERT_EQ(
            q.adicionar(
                bloco(static_cast<uint16_t>(i % 64), static_cast<uint16_t>(i / 64), 1, 1, 1), um),
            PROTO_OK)
            << i;
    }
    const auto cheio = q.buffer;
    EXPECT_EQ(q.adicionar(bloco(0, 0, 1, 1, 1), um), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(q.buffer, cheio);
    InfoQuadro info{};
    ASSERT_EQ(ler_quadro(q.pacote(), &info), PROTO_OK);
    EXPECT_EQ(info.quantidade_blocos, 4096);
    std::vector<Lido> lidos;
    EXPECT_EQ(percorrer(q.pacote(), &lidos), PROTO_TAMANHO_INVALIDO);
    EXPECT_EQ(lidos.size(), 4096u);
    EXPECT_EQ(lidos.back().bloco.x, 63);
    EXPECT_EQ(lidos.back().bloco.y, 63);

    // A count of 4,097 is refused by the parser even with a 4,097th tile present.
    auto p = q.pacote();
    const std::vector<uint8_t> mais{0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0xAB};
    p.insert(p.end(), mais.begin(), mais.end());
    // Length and count are both brought in line with the added tile, leaving the limit as the one
    // rule broken.
    gravar_u32(p.data() + 4, static_cast<uint32_t>(p.size() - 8));
    gravar_u16(p.data() + 16, 4097);
    EXPECT_EQ(ler_quadro(p), PROTO_MALFORMADO);
}

TEST(Quadro, RecusasDoParser) {
    Quadro base(100, 50);
    ASSERT_EQ(base.adicionar(bloco(0, 0, 10, 10, 3), {1, 2, 3}), PROTO_OK);
    ASSERT_EQ(base.adicionar(bloco(90, 40, 10, 10, 2), {4, 5}), PROTO_OK);
    const auto p = base.pacote();  // tiles at 20 (3 bytes of data) and 39 (2 bytes)
    ASSERT_EQ(p.size(), 20u + 19 + 18);

    // Cuts the packet or pads it with zeros and rewrites the length field to match; otherwise the
    // length check would refuse it before the tiles were looked at.
    auto redimensionar = [](std::vector<uint8_t>& q, size_t n) {
        q.resize(n);
        gravar_u32(q.data() + 4, static_cast<uint32_t>(n - 8));
    };
    struct Caso {
        std::string nome;
        std::function<void(std::vector<uint8_t>&)> alterar;
        CodigoProtocolo quadro;  // pacote_ler_quadro
        CodigoProtocolo bloco;   // first failure of the tile walk (3 = normal end)
    };
    // The two readers differ for a height of 16385: the whole-packet parser refuses it, while the
    // walk, whose tiles still fit, reaches its normal end. Position cases go one past the edge: 91
    // + 10 = 101 and 41 + 10 = 51. The huge size guards against a wrapped sum: 55 + 0xFFFFFFFF is
    // 54 in 32 bits, which would seem to lie inside the 57-byte packet.
    const std::vector<Caso> casos = {
        {"válido", [](auto&) {}, PROTO_OK, PROTO_TAMANHO_INVALIDO},
        {"largura 0", [](auto& q) { gravar_u16(q.data() + 12, 0); }, PROTO_MALFORMADO,
         PROTO_MALFORMADO},
        {"altura 16385", [](auto& q) { gravar_u16(q.data() + 14, 16385); }, PROTO_MALFORMADO,
         PROTO_TAMANHO_INVALIDO},
        {"segundo bloco termina 1 byte antes do fim",
         [&](auto& q) { redimensionar(q, q.size() + 1); }, PROTO_TAMANHO_INVALIDO,
         PROTO_TAMANHO_INVALIDO},
        {"contagem 3 com 2 blocos", [](auto& q) { gravar_u16(q.data() + 16, 3); },
         PROTO_TAMANHO_INVALIDO, PROTO_TAMANHO_INVALIDO},
        {"contagem 1 com 2 blocos", [](auto& q) { gravar_u16(q.data() + 16, 1); },
         PROTO_TAMANHO_INVALIDO, PROTO_TAMANHO_INVALIDO},
        {"contagem 0 com 21 bytes",
         [&](auto& q) {
             gravar_u16(q.data() + 16, 0);
             redimensionar(q, 21);
         },
         PROTO_TAMANHO_INVALIDO, PROTO_TAMANHO_INVALIDO},
        {"codificação 2", [](auto& q) { q[20 + 8] = 2; }, PROTO_MALFORMADO, PROTO_MALFORMADO},
        {"bloco sem largura", [](auto& q) { gravar_u16(q.data() + 20 + 4, 0); }, PROTO_MALFORMADO,
         PROTO_MALFORMADO},
        {"bloco sem altura", [](auto& q) { gravar_u16(q.data() + 39 + 6, 0); }, PROTO_MALFORMADO,
         PROTO_MALFORMADO},
        {"bloco em x = largura", [](auto& q) { gravar_u16(q.data() + 39, 91); }, PROTO_MALFORMADO,
         PROTO_MALFORMADO},
        {"bloco passa da altura", [](auto& q) { gravar_u16(q.data() + 39 + 2, 41); },
         PROTO_MALFORMADO, PROTO_MALFORMADO},
        {"x + largura estoura 16 bits",
         [](auto& q) {
             // The frame is widened to its maximum, yet 0xFFFF + 2 is still outside; only a sum
             // cut to 16 bits would let it in.
             gravar_u16(q.data() + 12, 16384);
             gravar_u16(q.data() + 20, 0xFFFF);
             gravar_u16(q.data() + 20 + 4, 2);
         },
         PROTO_MALFORMADO, PROTO_MALFORMADO},
        {"dados de tamanho 0", [](auto& q) { gravar_u32(q.data() + 20 + 12, 0); },
         PROTO_TAMANHO_INVALIDO, PROTO_TAMANHO_INVALIDO},
        {"dados além do pacote", [](auto& q) { gravar_u32(q.data() + 39 + 12, 3); },
         PROTO_TAMANHO_INVALIDO, PROTO_TAMANHO_INVALIDO},
        {"dados de tamanho enorme", [](auto& q) { gravar_u32(q.data() + 39 + 12, 0xFFFFFFFF); },
         PROTO_TAMANHO_INVALIDO, PROTO_TAMANHO_INVALIDO},
        {"cabeçalho de bloco cortado", [&](auto& q) { redimensionar(q, 20 + 19 + 15); },
         PROTO_TAMANHO_INVALIDO, PROTO_TAMANHO_INVALIDO},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        auto q = p;
        c.alterar(q);
        EXPECT_EQ(ler_quadro(q), c.quadro);
        std::vector<Lido> lidos;
        // The walk runs even when the parser has refused the packet, so it has to hold its own
        // bounds on any input.
        EXPECT_EQ(percorrer(q, &lidos), c.bloco);
    }
}

TEST(Quadro, IteradorRecusaCursorForaEOutrosPacotes) {
    const auto p = quadro_exemplo();
    MemoriaGuardada m(p);
    BlocoQuadro b{};
    // Positions inside the header or past the end are caller mistakes and leave the cursor
    // unmoved. SIZE_MAX also catches a bounds check that adds to the cursor and wraps.
    for (size_t cursor : {size_t{1}, size_t{19}, p.size() + 1, SIZE_MAX}) {
        size_t c = cursor;
        EXPECT_EQ(pacote_proximo_bloco(m.dados(), m.tamanho(), &c, &b), PROTO_PARAMETRO_INVALIDO)
            << cursor;
        EXPECT_EQ(c, cursor);
    }
    // A cursor exactly at the end is the normal end of the walk, not a bad parameter.
    size_t c = p.size();
    EXPECT_EQ(pacote_proximo_bloco(m.dados(), m.tamanho(), &c, &b), PROTO_TAMANHO_INVALIDO);
    c = 20;  // 20 is the first tile as well
    ASSERT_EQ(pacote_proximo_bloco(m.dados(), m.tamanho(), &c, &b), PROTO_OK);
    EXPECT_EQ(b.deslocamento_dados, 36u);
    EXPECT_EQ(pacote_proximo_bloco(nullptr, 10, &c, &b), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(pacote_proximo_bloco(m.dados(), m.tamanho(), nullptr, &b), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(pacote_proximo_bloco(m.dados(), m.tamanho(), &c, nullptr), PROTO_PARAMETRO_INVALIDO);

    const auto tecla = pacote_cru(PACOTE_TECLA, {4, 0, 1, 0});
    MemoriaGuardada t(tecla);
    c = 0;
    EXPECT_EQ(pacote_proximo_bloco(t.dados(), t.tamanho(), &c, &b), PROTO_TIPO_INESPERADO);
    auto curto = p;
    // The first tile is still complete, but the length field no longer matches the size, so the
    // walk refuses the packet before giving out any tile.
    curto.pop_back();
    MemoriaGuardada k(curto);
    c = 0;
    EXPECT_EQ(pacote_proximo_bloco(k.dados(), k.tamanho(), &c, &b), PROTO_TAMANHO_INVALIDO);
}

TEST(Quadro, LimitesDoPacoteMaximo) {
    // One tile filling the largest packet: 16,777,224 bytes in all.
    const size_t maximo = TAMANHO_MAXIMO_PACOTE;
    // What remains for data after the packet header and one tile header: 16,777,224 - 36 =
    // 16,777,188 bytes.
    const uint32_t grande = static_cast<uint32_t>(maximo - 20 - 16);
    std::vector<uint8_t> dados(grande, 0x11);
    MemoriaGuardada m(maximo);
    size_t total = 0;
    ASSERT_EQ(pacote_montar_quadro(3, 16384, 16384, m.dados(), m.tamanho(), &total), PROTO_OK);
    const BlocoQuadro b = bloco(0, 0, 16384, 16384, grande);
    ASSERT_EQ(pacote_adicionar_bloco(m.dados(), m.tamanho(), &total, &b, dados.data()), PROTO_OK);
    EXPECT_EQ(total, maximo);
    InfoQuadro info{};
    EXPECT_EQ(pacote_ler_quadro(m.dados(), m.tamanho(), &info), PROTO_OK);
    // Nothing more fits, whatever the capacity.
    const BlocoQuadro um = bloco(0, 0, 1, 1, 1);
    // The capacity is deliberately false, since the memory ends at maximo. The packet limit must
    // therefore be checked before anything is written.
    EXPECT_EQ(pacote_adicionar_bloco(m.dados(), SIZE_MAX, &total, &um, dados.data()),
              PROTO_TAMANHO_INVALIDO);

    // A packet of 16,777,200 bytes cannot take a 10-byte tile (26 bytes more).
    std::vector<uint8_t> buffer(maximo + 64);
    total = 0;
    ASSERT_EQ(pacote_montar_quadro(4, 100, 100, buffer.data(), buffer.size(), &total), PROTO_OK);
    // The total comes to 16,777,200, leaving 24 bytes below the limit. The data size stays under
    // that of dados, which is reused as the source.
    const BlocoQuadro enche = bloco(0, 0, 100, 100, 16777200 - 36);
    ASSERT_EQ(pacote_adicionar_bloco(buffer.data(), buffer.size(), &total, &enche, dados.data()),
              PROTO_OK);
    ASSERT_EQ(total, 16777200u);
    const auto antes = buffer;
    const BlocoQuadro dez = bloco(0, 0, 1, 1, 10);
    // 16 + 10 bytes would pass the limit by 2. The buffer has 64 bytes beyond it, so the code is
    // the size error and not the small-buffer one.
    EXPECT_EQ(pacote_adicionar_bloco(buffer.data(), buffer.size(), &total, &dez, dados.data()),
              PROTO_TAMANHO_INVALIDO);
    EXPECT_EQ(total, 16777200u);
    EXPECT_TRUE(buffer == antes);
    // An 8-byte tile still fits exactly.
    const BlocoQuadro oito = bloco(0, 0, 1, 1, 8);
    EXPECT_EQ(pacote_adicionar_bloco(buffer.data(), buffer.size(), &total, &oito, dados.data()),
              PROTO_OK);
    EXPECT_EQ(total, maximo);
}
