/*
 * Runs `analisar` over three tables of argument lists and checks that each list ends in one of
 * three outcomes: an exact error text, a filled `Opcoes` record, or a request for help or version.
 * Each table has its own parameterised suite, and a case holds the arguments together with the
 * expected outcome. Valid cases describe their result as changes to a default record, so the
 * defaults take part in each comparison. The last test is separate: it fixes the usage text word
 * for word and the default values quoted in it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "dadevi/opcoes.h"

namespace kiv::dadevi {

// Readable failures instead of byte dumps.
void PrintTo(const Opcoes& o, std::ostream* s) {
    *s << "{servidor=" << o.servidor << " rede_local=" << o.rede_local << " porta=" << o.porta
       << " captura_compativel=" << o.captura_compativel << " qualidade=" << o.qualidade
       << " fps=" << o.fps << " limite_arquivo_mb=" << o.limite_arquivo_mb << " tray=" << o.tray
       << " definir="
       << (o.definir_senha_fixa_arquivo ? o.definir_senha_fixa_arquivo->string() : "(nenhum)")
       << " remover=" << o.remover_senha_fixa << "}";
}

namespace {

using Args = std::vector<std::string>;

// One rejected command line. The list starts at the first real argument, without the program's
// name: an element in first place is already read as an option, as `palavra` shows.
struct CasoErro {
    Args argumentos;
    std::string erro;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay in the same
// namespace as the struct. The brackets keep empty and blank values visible: `--porta` with an
// empty value prints as `[--porta][]`.
void PrintTo(const CasoErro& c, std::ostream* s) {
    for (const std::string& a : c.argumentos) {
        *s << '[' << a << ']';
    }
}

class AnalisarErro : public ::testing::TestWithParam<CasoErro> {};

TEST_P(AnalisarErro, DevolveOTextoExato) {
    // The whole message is compared, spaces included. With an empty value the text still ends in
    // the separating space, and with " 80" there are two spaces between name and value.
    const AnaliseOpcoes r = analisar(GetParam().argumentos);
    // A mistake leaves no record at all, even when earlier arguments were good, so half-read
    // options cannot be taken for a result.
    EXPECT_FALSE(r.opcoes.has_value());
    EXPECT_EQ(r.erro, GetParam().erro);
}

// Expected whichever of the two options comes first; the table holds the pair in both orders.
const std::string DOIS_MODOS =
    "Use --definir-senha-fixa-arquivo OU --remover-senha-fixa, não os dois.";
// Expected when the server is switched off and nothing has turned the local network on. `--porta`
// counts as turning it on, so `--servidor nenhum --porta 9000` is in the valid table instead.
const std::string SEM_CONEXAO =
    "Com --servidor nenhum, ligue a rede local (--rede-local); senão ninguém consegue conectar.";

// Two message forms cover the single-argument mistakes. A name that is not a plain switch takes
// the next argument as its value, so an unknown word at the end is reported as lacking a value,
// while the same kind of word followed by something is reported as invalid with that something.
// `--porta=80` is one argument and hence one unknown name. The numeric cases sit just outside the
// ranges: 0 and 65536 for the port, 0 and 101 for the quality.
INSTANTIATE_TEST_SUITE_P(
    Casos, AnalisarErro,
    ::testing::Values(
        CasoErro{{"--porta", "0"}, "Opção inválida: --porta 0"},
        CasoErro{{"--porta", "65536"}, "Opção inválida: --porta 65536"},
        CasoErro{{"--porta", "+80"}, "Opção inválida: --porta +80"},
        CasoErro{{"--porta", "80x"}, "Opção inválida: --porta 80x"},
        CasoErro{{"--porta", ""}, "Opção inválida: --porta "},
        CasoErro{{"--porta", " 80"}, "Opção inválida: --porta  80"},
        CasoErro{{"--porta", "-80"}, "Opção inválida: --porta -80"},
        CasoErro{{"--porta", "-"}, "Opção inválida: --porta -"},
        // 2^32 + 80 would wrap to 80 in a 32-bit reader.
        CasoErro{{"--porta", "4294967376"}, "Opção inválida: --porta 4294967376"},
        CasoErro{{"--qualidade", "0"}, "Opção inválida: --qualidade 0"},
        CasoErro{{"--qualidade", "101"}, "Opção inválida: --qualidade 101"},
        CasoErro{{"--fps", "61"}, "Opção inválida: --fps 61"},
        CasoErro{{"--limite-arquivo-mb", "102401"}, "Opção inválida: --limite-arquivo-mb 102401"},
        CasoErro{{"--limite-arquivo-mb", "99999999999999999999"},
                 "Opção inválida: --limite-arquivo-mb 99999999999999999999"},
        CasoErro{{"--servidor", "nenhum"}, SEM_CONEXAO},
        CasoErro{{"--servidor", "nenhum", "--tray", "--fps", "10"}, SEM_CONEXAO},
        CasoErro{{"--servidor", "wss://"}, "Opção inválida: --servidor wss://"},
        CasoErro{{"--servidor", "ws://"}, "Opção inválida: --servidor ws://"},
        CasoErro{{"--servidor", "https://h"}, "Opção inválida: --servidor https://h"},
        CasoErro{{"--servidor", "WSS://h"}, "Opção inválida: --servidor WSS://h"},
        CasoErro{{"--servidor", "Nenhum"}, "Opção inválida: --servidor Nenhum"},
        CasoErro{{"--fps"}, "Falta o valor de --fps"},
        CasoErro{{"--rede-local", "--fps"}, "Falta o valor de --fps"},
        CasoErro{{"palavra"}, "Falta o valor de palavra"},
        CasoErro{{"--porta=80"}, "Falta o valor de --porta=80"},
        CasoErro{{"--desconhecida", "x"}, "Opção inválida: --desconhecida x"},
        // No short forms, no other spellings of the requests.
        CasoErro{{"-h", "--rede-local"}, "Opção inválida: -h --rede-local"},
        CasoErro{{"--Help", "--rede-local"}, "Opção inválida: --Help --rede-local"},
        CasoErro{{"--help=1"}, "Falta o valor de --help=1"},
        CasoErro{{"--versao", "x"}, "Opção inválida: --versao x"},
        // A request taken as another option's value, or after a mistake, is not one.
        CasoErro{{"--qualidade", "--help"}, "Opção inválida: --qualidade --help"},
        CasoErro{{"--fps", "--version", "--rede-local"}, "Opção inválida: --fps --version"},
        CasoErro{{"--porta", "x", "--help"}, "Opção inválida: --porta x"},
        CasoErro{{"--qualidade", "--fps", "10"}, "Opção inválida: --qualidade --fps"},
        CasoErro{{"--captura", "Compativel"}, "Opção inválida: --captura Compativel"},
        CasoErro{{"--captura", "gdi"}, "Opção inválida: --captura gdi"},
        CasoErro{{"--captura", ""}, "Opção inválida: --captura "},
        CasoErro{{"--definir-senha-fixa-arquivo", ""},
                 "Opção inválida: --definir-senha-fixa-arquivo "},
        CasoErro{{"--definir-senha-fixa-arquivo", "s.txt", "--remover-senha-fixa"}, DOIS_MODOS},
        // The two checks after the loop run in this order.
        CasoErro{{"--remover-senha-fixa", "--servidor", "nenhum", "--definir-senha-fixa-arquivo",
                  "s.txt"},
                 DOIS_MODOS},
        // The first bad argument wins, even when a later one is also bad.
        CasoErro{{"--fps", "0", "--porta", "0"}, "Opção inválida: --fps 0"}));

// One accepted command line. `mudar` receives a default record and sets just the fields that
// should differ, so a case also claims that the other fields kept their defaults.
struct CasoValido {
    // Becomes part of the test's name through the generator at the end of the table, so it must be
    // unique there and made of letters, digits or underscores.
    const char* nome;
    Args argumentos;
    std::function<void(Opcoes&)> mudar;  // applied to the defaults
};

void PrintTo(const CasoValido& c, std::ostream* s) {
    *s << c.nome;
}

class AnalisarValido : public ::testing::TestWithParam<CasoValido> {};

TEST_P(AnalisarValido, DevolveAsOpcoes) {
    const AnaliseOpcoes r = analisar(GetParam().argumentos);
    // Stops the test here on failure, because the last line dereferences the optional. The
    // parser's own message is printed as the reason.
    ASSERT_TRUE(r.opcoes.has_value()) << r.erro;
    EXPECT_TRUE(r.erro.empty());
    EXPECT_EQ(r.pedido, PedidoInformativo::nenhum);
    Opcoes esperado;
    GetParam().mudar(esperado);
    // Comparing the whole record catches side effects that a field by field check would miss, such
    // as an option that also switches on another.
    EXPECT_EQ(*r.opcoes, esperado);
}

// The values cover both ends of the accepted ranges, repeated options and side effects of one
// option on another. The final lambda replaces GoogleTest's numeric suffixes with `nome`.
INSTANTIATE_TEST_SUITE_P(
    Casos, AnalisarValido,
    ::testing::Values(
        CasoValido{"Padroes", {}, [](Opcoes&) {}},
        CasoValido{"PortaLigaRedeLocal",
                   {"--porta", "8080"},
                   [](Opcoes& o) {
                       // Giving a port is enough to enable the local network; no `--rede-local` is
                       // in the arguments.
                       o.porta = 8080;
                       o.rede_local = true;
                   }},
        CasoValido{"ZerosAEsquerda",
                   {"--porta", "0080", "--fps", "060"},
                   [](Opcoes& o) {
                       // Leading zeros are skipped and the number stays decimal: "060" gives 60,
                       // where an octal reading would give 48.
                       o.porta = 80;
                       o.rede_local = true;
                       o.fps = 60;
                   }},
        CasoValido{"Limites",
                   {"--porta", "65535", "--qualidade", "1", "--limite-arquivo-mb", "102400"},
                   [](Opcoes& o) {
                       // Each of these is the last value accepted on its side. One step further,
                       // 65536, 0 and 102401, appears in the error table.
                       o.porta = 65535;
                       o.rede_local = true;
                       o.qualidade = 1;
                       o.limite_arquivo_mb = 102400;
                   }},
        CasoValido{"NenhumComRedeLocal",
                   {"--servidor", "nenhum", "--rede-local"},
                   [](Opcoes& o) {
                       // The word `nenhum` is not stored: the record expresses "no server" as an
                       // empty string.
                       o.servidor.clear();
                       o.rede_local = true;
                   }},
        CasoValido{"NenhumComPorta",
                   {"--servidor", "nenhum", "--porta", "9000"},
                   [](Opcoes& o) {
                       // The port comes after `nenhum`, so this passes only if the check for a way
                       // to connect waits until all arguments have been read.
                       o.servidor.clear();
                       o.rede_local = true;
                       o.porta = 9000;
                   }},
        CasoValido{"WsCurto", {"--servidor", "ws://h"}, [](Opcoes& o) { o.servidor = "ws://h"; }},
        CasoValido{"WssGuardadoComoVeio",
                   {"--servidor", "wss://Exemplo.com:8443/x?y"},
                   [](Opcoes& o) { o.servidor = "wss://Exemplo.com:8443/x?y"; }},
        CasoValido{"CapturaCompativel",
                   {"--captura", "compativel"},
                   [](Opcoes& o) { o.captura_compativel = true; }},
        CasoValido{"CapturaAutomaticaDepois",
                   {"--captura", "compativel", "--captura", "automatica"},
                   [](Opcoes&) {}},
        CasoValido{"UltimaOcorrenciaVence",
                   {"--qualidade", "10", "--servidor", "nenhum", "--rede-local", "--qualidade",
                    "90", "--servidor", "ws://b", "--porta", "1", "--porta", "2"},
                   [](Opcoes& o) {
                       o.qualidade = 90;
                       o.servidor = "ws://b";
                       o.rede_local = true;
                       o.porta = 2;
                   }},
        CasoValido{"Bandeiras",
                   {"--tray", "--rede-local", "--tray", "--remover-senha-fixa"},
                   [](Opcoes& o) {
                       // A switch given twice has the same effect as once; the second `--tray`
                       // neither toggles it back nor counts as an error.
                       o.tray = true;
                       o.rede_local = true;
                       o.remover_senha_fixa = true;
                   }},
        // The value is taken whatever it looks like.
        CasoValido{"ValorComTracos",
                   {"--definir-senha-fixa-arquivo", "--tray"},
                   [](Opcoes& o) { o.definir_senha_fixa_arquivo = "--tray"; }}),
    [](const ::testing::TestParamInfo<CasoValido>& caso) { return std::string(caso.param.nome); });

// One command line that asks for help or version, with the request that should be reported.
struct CasoPedido {
    Args argumentos;
    PedidoInformativo pedido;
};

void PrintTo(const CasoPedido& c, std::ostream* s) {
    for (const std::string& a : c.argumentos) {
        *s << '[' << a << ']';
    }
}

class AnalisarPedido : public ::testing::TestWithParam<CasoPedido> {};

// A request has neither record nor error text. A missing record alone therefore does not mean a
// mistake; `pedido` has to be looked at as well.
TEST_P(AnalisarPedido, PedeAjudaOuVersaoSemOpcoesNemErro) {
    const AnaliseOpcoes r = analisar(GetParam().argumentos);
    EXPECT_EQ(r.pedido, GetParam().pedido);
    EXPECT_FALSE(r.opcoes.has_value());
    EXPECT_EQ(r.erro, "");
}

// Options read before the request are dropped, even good ones such as `--porta 80 --tray`. The
// request counts only where an option name is expected: `--qualidade --help` in the error table
// takes it as a value.
INSTANTIATE_TEST_SUITE_P(
    Casos, AnalisarPedido,
    ::testing::Values(CasoPedido{{"--help"}, PedidoInformativo::ajuda},
                      CasoPedido{{"--ajuda"}, PedidoInformativo::ajuda},
                      CasoPedido{{"--version"}, PedidoInformativo::versao},
                      CasoPedido{{"--porta", "80", "--tray", "--help"}, PedidoInformativo::ajuda},
                      // The checks after the last argument do not hide a request.
                      CasoPedido{{"--servidor", "nenhum", "--version"}, PedidoInformativo::versao},
                      CasoPedido{{"--remover-senha-fixa", "--definir-senha-fixa-arquivo", "s.txt",
                                  "--ajuda"},
                                 PedidoInformativo::ajuda},
                      // The first request wins; what follows it is not examined.
                      CasoPedido{{"--version", "--help"}, PedidoInformativo::versao},
                      CasoPedido{{"--help", "--porta", "x"}, PedidoInformativo::ajuda},
                      CasoPedido{{"--ajuda", "--fps"}, PedidoInformativo::ajuda}));

TEST(TextoUso, ExatoComOsPadroes) {
    const std::string esperado =
        "Opções:\n"
        "  --servidor <url|nenhum>  servidor de conexão (padrão wss://servidor.kivdazovo.example)\n"
        "  --rede-local         liga a conexão direta na rede local (desligada por padrão)\n"
        "  --porta <n>          porta da rede local (padrão 7450; implica --rede-local)\n"
        "  --captura compativel força a captura GDI (máquinas virtuais)\n"
        "  --qualidade <1-100>  qualidade JPEG (padrão 70)\n"
        "  --fps <1-60>         quadros por segundo máximos (padrão 30)\n"
        "  --limite-arquivo-mb <1-102400>  maior arquivo transferido (padrão 2048)\n"
        "  --tray               começa escondido na bandeja do Windows (sem abrir a janela)\n"
        "  --definir-senha-fixa-arquivo <arquivo>  define a senha de acesso não supervisionado "
        "(1ª linha do arquivo,\n"
        "                       que é apagado) e sai\n"
        "  --remover-senha-fixa remove a senha de acesso não supervisionado e sai";
    // The text has no newline after its last line, so whoever prints it has to add one.
    EXPECT_EQ(texto_uso(), esperado);
    // The defaults the text shows are the record's.
    const Opcoes o;
    // These numbers repeat those in the literal above. Changing a default means updating the
    // record, the usage text and both places in this test together.
    EXPECT_EQ(o.servidor, "wss://servidor.kivdazovo.example");
    EXPECT_EQ(o.porta, 7450);
    EXPECT_EQ(o.qualidade, 70);
    EXPECT_EQ(o.fps, 30);
    EXPECT_EQ(o.limite_arquivo_mb, 2048);
}

}  // namespace
}  // namespace kiv::dadevi
