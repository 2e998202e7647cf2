// Header, generic validation, stream prefix and result texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocolo/codec/bytes.h"
#include "protocolo/codec/pacote.h"
#include "testes/protocolo/codec/auxiliares.h"

using namespace kiv::codec;
using kiv::testes::analisar;
using kiv::testes::MemoriaGuardada;
using kiv::testes::pacote_cru;

namespace {

// These tests pin down the packet layer byte by byte: little-endian helpers, an 8-byte header
// (type, three reserved bytes, 32-bit payload length), payload limits per type, the stream length
// prefix and the text for each result code. Packets are built in memory, then inspected or opened,
// and the tests compare the exact code that comes back. When a packet has several faults, the
// order of checks decides which one is reported, so that order is part of what is tested. The type
// table drives the limit tests and must agree with the count of valid types asserted further down.
struct Tipo {
    // The first header byte, which selects the limits below.
    uint8_t tipo;
    // Both limits are inclusive and count payload bytes only, without the 8 header bytes.
    uint32_t minimo;
    uint32_t maximo;
};

// One row per accepted type, 17 in all. A new packet type needs a row here and a higher count in
// TiposInvalidos. Equal limits mean a fixed-size payload.
const std::vector<Tipo> TIPOS = {
    {PACOTE_OLA_VISITANTE, 40, 40},
    {PACOTE_OLA_DADEVI, 56, 56},
    {PACOTE_CONFIRMACAO, 56, 56},
    {PACOTE_PEDIDO_SESSAO, 92, 4188},
    {PACOTE_RESPOSTA_SESSAO, 8, 8},
    {PACOTE_QUADRO, 12, 16777216},
    {PACOTE_QUADRO_RECEBIDO, 4, 4},
    {PACOTE_MOUSE, 8, 8},
    {PACOTE_TECLA, 4, 4},
    {PACOTE_TEXTO, 1, 240},
    {PACOTE_ENCERRAR, 4, 4},
    {PACOTE_ARQUIVO_OFERTA, 17, 271},
    {PACOTE_ARQUIVO_DADOS, 17, 65552},
    {PACOTE_ARQUIVO_FIM, 36, 36},
    {PACOTE_ARQUIVO_RESULTADO, 8, 8},
    {PACOTE_ARQUIVO_CANCELAR, 8, 8},
    {PACOTE_ARQUIVO_RECEBIDO, 12, 12},
};

// Runs the inspection through the shared helper, which hands the lambda the pointer and size to
// use. Callers that only care about the result code may leave info out; a local one stands in,
// because pacote_inspecionar rejects a null info.
CodigoProtocolo inspecionar(const std::vector<uint8_t>& p, InfoPacote* info = nullptr) {
    InfoPacote local{};
    return analisar(p, [&](const uint8_t* d, size_t n) {
        return pacote_inspecionar(d, n, info != nullptr ? info : &local);
    });
}

}  // namespace

TEST(Bytes, OrdemLittleEndianEmMeiasPalavras) {
    uint8_t b[8] = {};
    gravar_u16(b, 0x1234);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(b[1], 0x12);
    EXPECT_EQ(ler_u16(b), 0x1234);
    gravar_u32(b, 0xA1B2C3D4);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
    // Each of the four bytes has its top bit set, so a load that sign-extended a lower byte would
    // spoil the bytes above it and fail here.
    EXPECT_EQ(ler_u32(b), 0xA1B2C3D4u);
    // 64 bits: the low half first, each half little-endian.
    gravar_u64(b, 0x0102030405060708ull);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(ler_u64(b), 0x0102030405060708ull);
    // Loads take every byte as unsigned (no sign smearing from the top bytes).
    const uint8_t altos[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ler_u16(altos), 0xFFFF);
    EXPECT_EQ(ler_u32(altos), 0xFFFFFFFFu);
}

TEST(Pacote, TextosDosCodigos) {
    const std::vector<std::pair<int, std::string>> casos = {
        {0, "OK."},
        {1, "Parâmetro inválido."},
        {2, "Buffer pequeno demais."},
        {3, "Tamanho de pacote inválido."},
        {4, "Tipo de pacote inesperado."},
        {5, "Pacote malformado."},
        {6, "Versão de protocolo incompatível. Atualize o KIV Dazovo nas duas pontas."},
        {7, "Senha de sessão incorreta."},
        {8, "Falha na autenticação: senha incorreta ou conexão interceptada."},
        {9, "Falha criptográfica: a comunicação foi corrompida ou adulterada."},
        {10, "Operação fora de ordem no protocolo."},
        {11, "Erro desconhecido."},
        {-1, "Erro desconhecido."},
        {255, "Erro desconhecido."},
    };
    // Codes 0 to 10 have their own text; anything outside, negative values included, must fall
    // back to the unknown-error text.
    for (const auto& [codigo, texto] : casos) {
        EXPECT_EQ(protocolo_mensagem_erro(codigo), texto) << codigo;
    }
}

TEST(Pacote, MontarCabecalho) {
    uint8_t buffer[16];
    size_t total = 0;
    uint8_t* payload = nullptr;
    EXPECT_EQ(pacote_montar_cabecalho(PACOTE_TECLA, 4, nullptr, 16, &total, &payload),
              PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(pacote_montar_cabecalho(PACOTE_TECLA, 4, buffer, 16, nullptr, &payload),
              PROTO_PARAMETRO_INVALIDO);
    // 8 header bytes plus 9 of payload make 17, one more than the 16 available.
    EXPECT_EQ(pacote_montar_cabecalho(PACOTE_TECLA, 9, buffer, 16, &total, &payload),
              PROTO_BUFFER_PEQUENO);
    // The largest length does not wrap around when 8 is added.
    EXPECT_EQ(pacote_montar_cabecalho(PACOTE_QUADRO, 0xFFFFFFFF, buffer, 16, &total, &payload),
              PROTO_BUFFER_PEQUENO);

    // Exactly 8 + 4 bytes, so the capacity check must accept a perfect fit.
    MemoriaGuardada exato(12);
    ASSERT_EQ(pacote_montar_cabecalho(0xEE, 4, exato.dados(), 12, &total, &payload), PROTO_OK);
    EXPECT_EQ(total, 12u);
    EXPECT_EQ(payload, exato.dados() + 8);
    // Neither the type nor the length is checked against the table here.
    EXPECT_EQ(exato.copia(), (std::vector<uint8_t>{0xEE, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
    // The payload pointer is an optional output, unlike the buffer and the total, whose null cases
    // are refused above.
    EXPECT_EQ(pacote_montar_cabecalho(PACOTE_TECLA, 4, exato.dados(), 12, &total, nullptr),
              PROTO_OK);
}

TEST(Pacote, LimitesDeCadaTipo) {
    for (const Tipo& t : TIPOS) {
        // The cast makes the trace show a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(static_cast<int>(t.tipo));
        uint32_t minimo = 0;
        uint32_t maximo = 0;
        ASSERT_TRUE(pacote_limites_tipo(t.tipo, &minimo, &maximo));
        EXPECT_EQ(minimo, t.minimo);
        EXPECT_EQ(maximo, t.maximo);

        InfoPacote info{};
        EXPECT_EQ(inspecionar(pacote_cru(t.tipo, std::vector<uint8_t>(t.minimo)), &info), PROTO_OK);
        EXPECT_EQ(info.tipo, t.tipo);
        EXPECT_EQ(info.tamanho_payload, t.minimo);
        // Leaves out only PACOTE_QUADRO, whose 16 MiB maximum has its own test. The next largest,
        // 65552, is still exercised here.
        if (t.maximo < 100000) {
            EXPECT_EQ(inspecionar(pacote_cru(t.tipo, std::vector<uint8_t>(t.maximo))), PROTO_OK);
            EXPECT_EQ(inspecionar(pacote_cru(t.tipo, std::vector<uint8_t>(t.maximo + 1))),
                      PROTO_TAMANHO_INVALIDO);
        }
        // Every minimum in the table is at least 1, so this unsigned subtraction cannot wrap.
        EXPECT_EQ(inspecionar(pacote_cru(t.tipo, std::vector<uint8_t>(t.minimo - 1))),
                  PROTO_TAMANHO_INVALIDO);
        // No type allows an empty payload.
        EXPECT_EQ(inspecionar(pacote_cru(t.tipo, {})), PROTO_TAMANHO_INVALIDO);

        // Header length disagreeing with the buffer, both ways.
        auto p = pacote_cru(t.tipo, std::vector<uint8_t>(t.minimo));
        // The header still declares the minimum while one payload byte is gone. The buffer keeps
        // at least 8 bytes, so the mismatch is tested and not a cut header.
        auto curto = p;
        curto.pop_back();
        EXPECT_EQ(inspecionar(curto), PROTO_TAMANHO_INVALIDO);
        auto longo = p;
        longo.push_back(0);
        EXPECT_EQ(inspecionar(longo), PROTO_TAMANHO_INVALIDO);
    }
}

TEST(Pacote, TiposInvalidos) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int tipo = 0; tipo < 256; ++tipo) {
        uint32_t minimo = 0;
        uint32_t maximo = 0;
        if (pacote_limites_tipo(static_cast<uint8_t>(tipo), &minimo, &maximo)) {
            continue;
        }
        SCOPED_TRACE(tipo);
        // A consistent length for every payload size that some type allows.
        for (uint32_t n : {4u, 8u, 40u}) {
            EXPECT_EQ(inspecionar(pacote_cru(static_cast<uint8_t>(tipo), std::vector<uint8_t>(n))),
                      PROTO_TIPO_INESPERADO);
        }
    }
    int validos = 0;
    for (int tipo = 0; tipo < 256; ++tipo) {
        uint32_t a = 0;
        uint32_t b = 0;
        validos += pacote_limites_tipo(static_cast<uint8_t>(tipo), &a, &b) ? 1 : 0;
    }
    // The loop above skips whatever pacote_limites_tipo accepts, so a type accepted by mistake
    // would go unnoticed there. This count catches it.
    EXPECT_EQ(validos, 17);
}

TEST(Pacote, OrdemDasVerificacoes) {
    InfoPacote info{};
    // Null arguments.
    const uint8_t um[8] = {};
    EXPECT_EQ(pacote_inspecionar(nullptr, 8, &info), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(pacote_inspecionar(um, 8, nullptr), PROTO_PARAMETRO_INVALIDO);

    // Too short comes before the reserved bytes.
    EXPECT_EQ(inspecionar({PACOTE_TECLA, 1, 0, 0, 4, 0, 0}), PROTO_TAMANHO_INVALIDO);
    EXPECT_EQ(inspecionar({}), PROTO_TAMANHO_INVALIDO);
    // Reserved bytes come before the type and the payload length, whatever they say.
    for (uint32_t declarado : {0u, 4u, 5u, 0xFFFFFFFFu}) {
        auto p = pacote_cru(PACOTE_TECLA, std::vector<uint8_t>(4));
        gravar_u32(p.data() + 4, declarado);
        p[1] = 1;
        EXPECT_EQ(inspecionar(p), PROTO_MALFORMADO) << declarado;
        // Cleared so that byte 3 is tested alone. Byte 2 gets its turn in the next packet.
        p[1] = 0;
        p[3] = 0x80;
        EXPECT_EQ(inspecionar(p), PROTO_MALFORMADO) << declarado;
    }
    auto invalido = pacote_cru(200, std::vector<uint8_t>(4));
    invalido[2] = 1;
    EXPECT_EQ(inspecionar(invalido), PROTO_MALFORMADO);
    // The type comes before the payload length.
    auto tipo0 = pacote_cru(0, std::vector<uint8_t>(4));
    // The header declares 99 bytes but 4 follow, so type and length are both wrong and the type
    // must win.
    gravar_u32(tipo0.data() + 4, 99);
    EXPECT_EQ(inspecionar(tipo0), PROTO_TIPO_INESPERADO);
}

TEST(Pacote, QuadroNosLimitesDoTamanhoMaximo) {
    EXPECT_EQ(inspecionar(pacote_cru(PACOTE_QUADRO, std::vector<uint8_t>(11))),
              PROTO_TAMANHO_INVALIDO);
    InfoPacote info{};
    EXPECT_EQ(inspecionar(pacote_cru(PACOTE_QUADRO, std::vector<uint8_t>(16777216)), &info),
              PROTO_OK);
    EXPECT_EQ(info.tamanho_payload, 16777216u);
    // One byte more than the largest packet is a size fault even with a reserved byte set.
    auto grande = pacote_cru(PACOTE_QUADRO, std::vector<uint8_t>(16777217));
    // The total is 8 + 16777217 = 16777225 bytes. This upper bound is checked before the reserved
    // bytes, whereas a smaller packet with a wrong declared length reports the reserved byte
    // first.
    EXPECT_EQ(inspecionar(grande), PROTO_TAMANHO_INVALIDO);
    grande[1] = 1;
    EXPECT_EQ(inspecionar(grande), PROTO_TAMANHO_INVALIDO);
}

TEST(Pacote, Abrir) {
    auto tecla = pacote_cru(PACOTE_TECLA, {4, 0, 1, 0});
    MemoriaGuardada entrada(tecla);
    const uint8_t* payload = nullptr;
    uint32_t n = 0;
    // The packet is valid in itself; only the expected type differs.
    EXPECT_EQ(pacote_abrir(entrada.dados(), entrada.tamanho(), PACOTE_MOUSE, &payload, &n),
              PROTO_TIPO_INESPERADO);
    ASSERT_EQ(pacote_abrir(entrada.dados(), entrada.tamanho(), PACOTE_TECLA, &payload, &n),
              PROTO_OK);
    // The payload points into the input, so it is usable only as long as that buffer lives.
    EXPECT_EQ(payload, entrada.dados() + 8);  // no copy
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(pacote_abrir(nullptr, 12, PACOTE_TECLA, &payload, &n), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(pacote_abrir(entrada.dados(), 12, PACOTE_TECLA, nullptr, &n),
              PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(pacote_abrir(entrada.dados(), 12, PACOTE_TECLA, &payload, nullptr),
              PROTO_PARAMETRO_INVALIDO);
    // A malformed packet of the expected type reports its own fault, not the type.
    EXPECT_EQ(pacote_abrir(entrada.dados(), 11, PACOTE_MOUSE, &payload, &n),
              PROTO_TAMANHO_INVALIDO);
}

TEST(Pacote, Prefixo) {
    uint8_t b[4] = {};
    prefixo_escrever(0x01020304, b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
    prefixo_escrever(5, nullptr);  // no effect, no crash

    // Accepted values run from 8, a bare header, to 16777241 inclusive. That is 17 above 16777224,
    // the largest packet pacote_inspecionar accepts, so passing the prefix check does not make a
    // packet valid.
    const std::vector<std::pair<uint32_t, CodigoProtocolo>> casos = {
        {0, PROTO_TAMANHO_INVALIDO},
        {7, PROTO_TAMANHO_INVALIDO},
        {8, PROTO_OK},
        {16777224, PROTO_OK},
        {16777241, PROTO_OK},
        {16777242, PROTO_TAMANHO_INVALIDO},
        {0xFFFFFFFF, PROTO_TAMANHO_INVALIDO},
    };
    for (const auto& [valor, esperado] : casos) {
        MemoriaGuardada m(4);
        prefixo_escrever(valor, m.dados());
        // A marker value: when prefixo_ler refuses the length it must leave the output untouched,
        // so 12345 has to survive.
        uint32_t lido = 12345;
        EXPECT_EQ(prefixo_ler(m.dados(), &lido), esperado) << valor;
        EXPECT_EQ(lido, esperado == PROTO_OK ? valor : 12345u) << valor;
    }
    uint32_t v = 0;
    EXPECT_EQ(prefixo_ler(nullptr, &v), PROTO_PARAMETRO_INVALIDO);
    EXPECT_EQ(prefixo_ler(b, nullptr), PROTO_PARAMETRO_INVALIDO);
}
