// The frame header parser over a table of headers, each placed just before an
// inaccessible page, whole and cut at every byte: a read past the bytes given faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "servidor/analise/quadro_websocket.h"
#include "testes/apoio/codec/memoria_guardada.h"

using namespace kiv::servidor::analise;
using kiv::testes::MemoriaGuardada;

namespace {

struct Caso {
    std::string nome;
    std::vector<uint8_t> bytes;
    CodigoQuadro esperado;
    // Bytes needed before the result shows (a shorter prefix is incomplete): the whole
    // header for a good one, the byte holding the fault for a bad one.
    size_t revelado;
    // For QUADRO_OK only.
    bool final = false;
    uint8_t opcode = 0;
    bool mascarado = false;
    std::vector<uint8_t> mascara = {0, 0, 0, 0};
    uint64_t carga = 0;
};

CodigoQuadro ler(const std::vector<uint8_t>& bytes, size_t n, CabecalhoQuadro& q) {
    MemoriaGuardada m(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
    return quadro_ler_cabecalho(m.dados(), m.tamanho(), &q);
}

Caso bom(std::string nome, std::vector<uint8_t> b, bool final, uint8_t opcode, uint64_t carga) {
    Caso c{std::move(nome), std::move(b), QUADRO_OK, 0};
    c.revelado = c.bytes.size();
    c.final = final;
    c.opcode = opcode;
    c.carga = carga;
    if ((c.bytes[1] & 0x80) != 0) {
        c.mascarado = true;
        c.mascara.assign(c.bytes.end() - 4, c.bytes.end());
    }
    return c;
}

Caso mau(std::string nome, std::vector<uint8_t> b, CodigoQuadro codigo, size_t revelado) {
    return Caso{std::move(nome), std::move(b), codigo, revelado};
}

std::vector<Caso> casos() {
    std::vector<Caso> v = {
        bom("texto vazio", {0x81, 0x00}, true, OPCODE_TEXTO, 0),
        bom("binário de 125, 7 bits", {0x82, 0x7D}, true, OPCODE_BINARIO, 125),
        bom("7 bits mascarado", {0x82, 0x85, 1, 2, 3, 4}, true, OPCODE_BINARIO, 5),
        bom("16 bits, 126", {0x82, 126, 0x00, 0x7E}, true, OPCODE_BINARIO, 126),
        bom("16 bits em ordem de rede", {0x81, 126, 0x01, 0x02}, true, OPCODE_TEXTO, 0x0102),
        bom("16 bits, 65535 mascarado", {0x82, 0xFE, 0xFF, 0xFF, 9, 8, 7, 6}, true, OPCODE_BINARIO,
            65535),
        bom("64 bits, 65536", {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}, true, OPCODE_BINARIO, 65536),
        bom("64 bits em ordem de rede", {0x82, 127, 1, 2, 3, 4, 5, 6, 7, 8}, true, OPCODE_BINARIO,
            0x0102030405060708),
        bom("64 bits, o maior, mascarado",
            {0x82, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA, 0xB, 0xC, 0xD}, true,
            OPCODE_BINARIO, 0x7FFFFFFFFFFFFFFF),
        // The length need not be in its shortest form: tolerated, as before.
        bom("16 bits para 5 bytes", {0x82, 126, 0x00, 0x05}, true, OPCODE_BINARIO, 5),
        bom("primeiro fragmento", {0x01, 0x03}, false, OPCODE_TEXTO, 3),
        bom("continuação final mascarada", {0x80, 0x81, 1, 1, 1, 1}, true, OPCODE_CONTINUACAO, 1),
        bom("ping de 125", {0x89, 0x7D}, true, OPCODE_PING, 125),
        bom("pong mascarado vazio", {0x8A, 0x80, 5, 6, 7, 8}, true, OPCODE_PONG, 0),
        bom("fechar com código", {0x88, 0x02}, true, OPCODE_FECHAR, 2),

        mau("RSV1", {0xC1, 0x00}, QUADRO_RESERVADO, 1),
        mau("RSV2", {0xA2, 0x00}, QUADRO_RESERVADO, 1),
        mau("RSV3", {0x91, 0x00}, QUADRO_RESERVADO, 1),
        mau("RSV1 num fragmento sem FIN", {0x42, 0x05}, QUADRO_RESERVADO, 1),
        mau("os três reservados num ping", {0xF9, 0x00}, QUADRO_RESERVADO, 1),
        mau("ping de 126, 16 bits", {0x89, 126, 0x00, 0x7E}, QUADRO_CONTROLE_INVALIDO, 2),
        mau("fechar de 64 bits", {0x88, 127, 0, 0, 0, 0, 0, 0, 0, 2}, QUADRO_CONTROLE_INVALIDO, 2),
        mau("pong mascarado de 126", {0x8A, 0xFE, 0x00, 0x7E, 1, 2, 3, 4}, QUADRO_CONTROLE_INVALIDO,
            2),
        mau("ping fragmentado", {0x09, 0x00}, QUADRO_CONTROLE_INVALIDO, 2),
        mau("fechar fragmentado", {0x08, 0x02}, QUADRO_CONTROLE_INVALIDO, 2),
        mau("pong fragmentado mascarado", {0x0A, 0x80, 1, 2, 3, 4}, QUADRO_CONTROLE_INVALIDO, 2),
        mau("64 bits com o bit de cima", {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0},
            QUADRO_TAMANHO_INVALIDO, 3),
        mau("64 bits com o bit de cima, mascarado",
            {0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4},
            QUADRO_TAMANHO_INVALIDO, 3),
    };
    // Every opcode the protocol leaves undefined, data (3-7) and control (B-F).
    for (uint8_t op : {0x3, 0x4, 0x5, 0x6, 0x7, 0xB, 0xC, 0xD, 0xE, 0xF}) {
        v.push_back(mau("opcode " + std::to_string(op), {static_cast<uint8_t>(0x80 | op), 0x00},
                        QUADRO_OPCODE_INVALIDO, 1));
    }
    return v;
}

TEST(QuadroWebSocket, TabelaDeCabecalhosInteirosECortados) {
    for (const Caso& c : casos()) {
        SCOPED_TRACE(c.nome);
        CabecalhoQuadro q{};
        ASSERT_EQ(ler(c.bytes, c.bytes.size(), q), c.esperado);
        if (c.esperado == QUADRO_OK) {
            EXPECT_EQ(q.final, c.final);
            EXPECT_EQ(q.opcode, c.opcode);
            EXPECT_EQ(q.mascarado, c.mascarado);
            EXPECT_EQ(std::vector<uint8_t>(q.mascara, q.mascara + 4), c.mascara);
            EXPECT_EQ(q.carga, c.carga);
            EXPECT_EQ(q.tamanho, c.bytes.size());
        }
        // Cut at every byte: incomplete, asking for more than it has and no more than the
        // whole header, until the deciding byte is there; from then on the same result.
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            CabecalhoQuadro p{};
            const CodigoQuadro r = ler(c.bytes, n, p);
            if (n < c.revelado) {
                ASSERT_EQ(r, QUADRO_INCOMPLETO) << n << " bytes";
                EXPECT_GT(p.tamanho, n);
                EXPECT_LE(p.tamanho, c.esperado == QUADRO_OK ? c.bytes.size()
                                                             : TAMANHO_MAXIMO_CABECALHO_QUADRO);
            } else {
                ASSERT_EQ(r, c.esperado) << n << " bytes";
            }
        }
        // Reading what each answer asks for reaches the result in at most three calls
        // (the first two bytes, the extended length, the mask), as the channel reads.
        if (c.esperado == QUADRO_OK) {
            size_t n = 0;
            int chamadas = 0;
            CabecalhoQuadro p{};
            while (ler(c.bytes, n, p) == QUADRO_INCOMPLETO) {
                ASSERT_LE(++chamadas, 3);
                n = p.tamanho;
            }
            EXPECT_EQ(n, c.bytes.size());
        }
    }
}

TEST(QuadroWebSocket, BytesDepoisDoCabecalhoNaoContam) {
    // The payload (and the next frames) follow the header in the same buffer.
    const std::vector<uint8_t> b = {0x82, 0x83, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0x89, 0x00};
    MemoriaGuardada m(b);
    CabecalhoQuadro q{};
    ASSERT_EQ(quadro_ler_cabecalho(m.dados(), m.tamanho(), &q), QUADRO_OK);
    EXPECT_EQ(q.tamanho, 6u);
    EXPECT_EQ(q.carga, 3u);
}

TEST(QuadroWebSocket, PonteirosNulos) {
    const uint8_t b[2] = {0x81, 0x00};
    CabecalhoQuadro q{};
    EXPECT_EQ(quadro_ler_cabecalho(b, 2, nullptr), QUADRO_PARAMETRO_INVALIDO);
    EXPECT_EQ(quadro_ler_cabecalho(nullptr, 2, &q), QUADRO_PARAMETRO_INVALIDO);
    ASSERT_EQ(quadro_ler_cabecalho(nullptr, 0, &q), QUADRO_INCOMPLETO);
    EXPECT_EQ(q.tamanho, 2u);
}

}  // namespace
