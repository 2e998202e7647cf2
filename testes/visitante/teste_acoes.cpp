// The action script, the address and the small conversions of the tool.
#include <gtest/gtest.h>

#include "protocolo/codec/mensagens.h"
#include "visitante/acoes.h"
#include "visitante/conexao_cliente.h"
#include "visitante/sessao.h"

namespace kiv::testes::visitante {
namespace {

using namespace kiv::codec;
using namespace kiv::visitante;
using T = TipoAcao;

// Drives the script parser, the address parser, the coordinate scaling and the text splitting,
// comparing what they return with fixed values. Scripts come in two tables whose rows each become
// a separate parameterised test. A valid row is compared with the whole list of actions, while a
// refused row is checked only for a fragment of the message left in `erro`. The tests after the
// tables call their functions directly and share no state.
struct CasoValido {
    const char* roteiro;
    std::vector<Acao> esperado;
};

// Test names show the script, with control and non-ASCII bytes escaped.
void escrever_roteiro(const char* roteiro, std::ostream* saida) {
    *saida << '"';
    for (const char* c = roteiro; *c; ++c) {
        // Where char is signed, a byte such as 0xC3 would be negative and print as ffffffc3; the
        // cast keeps it at c3.
        unsigned char b = static_cast<unsigned char>(*c);
        // 0x7F (DEL) is escaped along with the bytes above ASCII. Since std::hex sticks to the
        // stream, std::dec is set again after each escaped byte.
        if (b < 0x20 || b >= 0x7F)
            *saida << "\\x" << std::hex << int(b) << std::dec;
        else
            *saida << *c;
    }
    *saida << '"';
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CasoValido. Without it, a failing row would be shown as raw bytes.
void PrintTo(const CasoValido& c, std::ostream* saida) {
    escrever_roteiro(c.roteiro, saida);
}

class AcoesValidas : public ::testing::TestWithParam<CasoValido> {};

TEST_P(AcoesValidas, Interpreta) {
    std::string erro;
    auto acoes = interpretar_acoes(GetParam().roteiro, erro);
    // Stops the test before a missing result is dereferenced. An empty script must still pass
    // here: it yields a present but empty list, not a refusal.
    ASSERT_TRUE(acoes) << erro;
    EXPECT_EQ(*acoes, GetParam().esperado);
}

// The rows also fix these rules: a semicolon and a line break both separate actions, blank actions
// vanish, and a comment runs to the end of its line even past a semicolon. A click with no button
// means 1, while "direito" is 2 and "meio" is 3. A chord keeps its typed order, so ctrl+shift+t
// gives 224, 225, 23.
INSTANTIATE_TEST_SUITE_P(
    Roteiros, AcoesValidas,
    ::testing::Values(
        CasoValido{"", {}}, CasoValido{" ; ;\n\n", {}},
        CasoValido{"mover 10 20; clicar; clicar direito; clicar 3",
                   {{T::mover, {10, 20}, ""},
                    {T::clicar, {1}, ""},
                    {T::clicar, {2}, ""},
                    {T::clicar, {3}, ""}}},
        CasoValido{"pressionar meio;soltar 3", {{T::pressionar, {3}, ""}, {T::soltar, {3}, ""}}},
        CasoValido{"rolar -2; rolar-horizontal 1",
                   {{T::rolar, {-2}, ""}, {T::rolar_horizontal, {1}, ""}}},
        // A number is a HID code, so "4" is the A key; names give the same codes.
        CasoValido{"tecla 4; tecla a; tecla ctrl+shift+t; tecla-pressionar enter; tecla-soltar 231",
                   {{T::tecla, {4}, ""},
                    {T::tecla, {4}, ""},
                    {T::tecla, {224, 225, 23}, ""},
                    {T::tecla_pressionar, {40}, ""},
                    {T::tecla_soltar, {231}, ""}}},
        // The text keeps its inner spaces and the escaped separator.
        CasoValido{"texto  olá,  mundo\\; fim ; sair",
                   {{T::texto, {}, "olá,  mundo; fim"}, {T::sair, {}, ""}}},
        CasoValido{"texto a\\\\b", {{T::texto, {}, "a\\b"}}},
        CasoValido{"esperar-quadros 3\nesperar-arquivos 0\nesperar-transferencias",
                   {{T::esperar_quadros, {3}, ""},
                    {T::esperar_arquivos, {0}, ""},
                    {T::esperar_transferencias, {}, ""}}},
        CasoValido{"# um comentário; com ponto e vírgula\nenviar /tmp/um arquivo.txt\n"
                   "  # outro\nsalvar tela.png; pausa 0; cancelar 4294967295",
                   {{T::enviar, {}, "/tmp/um arquivo.txt"},
                    {T::salvar, {}, "tela.png"},
                    {T::pausa, {0}, ""},
                    {T::cancelar, {4294967295}, ""}}}));

struct CasoErro {
    const char* roteiro;
    const char* trecho;  // part of the message
};

void PrintTo(const CasoErro& c, std::ostream* saida) {
    escrever_roteiro(c.roteiro, saida);
}

// A fixture of its own is needed because the parameter type differs from that of the accepted
// scripts.
class AcoesInvalidas : public ::testing::TestWithParam<CasoErro> {};

TEST_P(AcoesInvalidas, RecusaComMensagem) {
    std::string erro;
    EXPECT_FALSE(interpretar_acoes(GetParam().roteiro, erro));
    EXPECT_NE(erro.find(GetParam().trecho), std::string::npos) << erro;
}

// Several rows sit just past a limit: 16384 against 16383, 274 against 273, 600001 against 600000,
// and keys 0 and 232 around the accepted codes. Actions are counted from 1, so the fault in "sair;
// mover 1" is reported at action 2. "ctrl+" fails on the empty name after the plus, and \xC3 alone
// is a two-byte character cut in half.
INSTANTIATE_TEST_SUITE_P(
    Roteiros, AcoesInvalidas,
    ::testing::Values(CasoErro{"voar 1", "ação 1 (\"voar 1\"): ação desconhecida \"voar\""},
                      CasoErro{"sair; mover 1",
                               "ação 2 (\"mover 1\"): \"mover\" espera 2 argumento(s)"},
                      CasoErro{"mover 1 16384", "coordenadas devem ser inteiros de 0 a 16383"},
                      CasoErro{"mover -1 0", "coordenadas"}, CasoErro{"mover 1 2x", "coordenadas"},
                      CasoErro{"clicar 4", "botão inválido \"4\""},
                      CasoErro{"pressionar", "\"pressionar\" espera 1 argumento(s)"},
                      CasoErro{"rolar 0", "exceto 0"}, CasoErro{"rolar 274", "de -273 a 273"},
                      CasoErro{"tecla 0", "tecla desconhecida \"0\""},
                      CasoErro{"tecla 232", "tecla desconhecida \"232\""},
                      CasoErro{"tecla ctrl+", "tecla desconhecida \"\""},
                      CasoErro{"tecla-pressionar ctrl+c", "tecla desconhecida \"ctrl+c\""},
                      CasoErro{"texto", "\"texto\" espera o texto a digitar"},
                      CasoErro{"texto a\tb", "UTF-8 válido"},
                      CasoErro{"texto \xC3", "UTF-8 válido"},
                      CasoErro{"esperar-quadros muitos", "\"esperar-quadros\" espera um inteiro"},
                      CasoErro{"pausa 600001", "de 0 a 600000"},
                      CasoErro{"enviar", "\"enviar\" espera o caminho"},
                      CasoErro{"sair agora", "\"sair\" não leva argumentos"},
                      CasoErro{"cancelar -1", "\"cancelar\" espera um inteiro de 0 a 4294967295"},
                      CasoErro{"texto a\\b", "ação 1: \"\\\" só pode vir antes"}));

TEST(Destino, InterpretaFormas) {
    std::string erro;
    EXPECT_EQ(interpretar_destino("maquina", erro), (Destino{"maquina", 7450}));
    EXPECT_EQ(interpretar_destino("10.0.0.2:9000", erro), (Destino{"10.0.0.2", 9000}));
    EXPECT_EQ(interpretar_destino("[::1]:7", erro), (Destino{"::1", 7}));
    EXPECT_EQ(interpretar_destino("[fe80::1]", erro), (Destino{"fe80::1", 7450}));
    // With several colons and no brackets the whole text is the host, so the final 1 is not read
    // as a port. An IPv6 address needs brackets to carry one, as in "[::1]:7".
    EXPECT_EQ(interpretar_destino("fe80::1", erro), (Destino{"fe80::1", 7450}));
    for (const char* ruim :
         {"", ":7450", "h:0", "h:65536", "h:", "h:7x", "[::1", "[::1]x", "[]:1"}) {
        // Cleared on each round so that a message left by the previous address cannot satisfy the
        // check below.
        erro.clear();
        EXPECT_FALSE(interpretar_destino(ruim, erro)) << ruim;
        EXPECT_FALSE(erro.empty()) << ruim;
    }
}

TEST(Conversoes, CoordenadasCobremAEscalaInteira) {
    EXPECT_EQ(escalar_coordenada(0, 1024), 0);
    EXPECT_EQ(escalar_coordenada(1023, 1024), 65535);
    // 512 is the exact middle of 0..1024: 512 * 65535 / 1024 = 32767.5, which must round up to
    // 32768.
    EXPECT_EQ(escalar_coordenada(512, 1025), 32768);
    // A position past the last pixel is held at the top of the scale instead of overflowing 16
    // bits.
    EXPECT_EQ(escalar_coordenada(5000, 1024), 65535);
    // With a single pixel the last position is 0, so dividing by size minus one would divide by
    // zero; the result must be 0.
    EXPECT_EQ(escalar_coordenada(0, 1), 0);
}

TEST(Conversoes, TextoLongoDivideEntreCaracteres) {
    // 1 ASCII byte then 200 "é" (2 bytes each): a cut at 240 would split a character.
    std::string texto = "a";
    for (int i = 0; i < 200; ++i)
        texto += "é";
    auto partes = dividir_texto(texto);
    ASSERT_EQ(partes.size(), 2u);
    // 119 whole "é" fit after the "a": 1 + 119 * 2 = 239. The other 81 characters, 162 bytes, go
    // to the second part.
    EXPECT_EQ(partes[0].size(), 239u);
    EXPECT_EQ(partes[0] + partes[1], texto);
    for (const auto& p : partes)
        EXPECT_TRUE(codec::texto_utf8_valido(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    // 240 bytes still fit in one part; one byte more opens a second.
    EXPECT_EQ(dividir_texto(std::string(240, 'x')).size(), 1u);
    EXPECT_EQ(dividir_texto(std::string(241, 'x')).size(), 2u);
}

}  // namespace
}  // namespace kiv::testes::visitante
