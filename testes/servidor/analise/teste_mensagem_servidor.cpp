// The server's JSON messages, read tolerantly into a small record. Each text sits just
// before an inaccessible page, so reading past its end faults.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "servidor/analise/mensagem_servidor.h"
#include "testes/apoio/codec/memoria_guardada.h"

using namespace kiv::servidor::analise;
using kiv::testes::MemoriaGuardada;

namespace kiv::servidor::analise {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of MensagemServidor. With it, a failed EXPECT_EQ on two records shows each text by name.
void PrintTo(const MensagemServidor& m, std::ostream* os) {
    *os << "{tipo=" << m.tipo << " id=" << m.id << " codigo=" << m.codigo
        << " mensagem=" << m.mensagem << " sessao=" << m.sessao << " ipVisitante=" << m.ip_visitante
        << " ipTecnico=" << m.ip_tecnico << "}";
}
}  // namespace kiv::servidor::analise

namespace {

// Copies exactly the bytes of the text, without the NUL that std::string keeps after them. A
// parser that looked for a terminator instead of keeping to the length of the view would therefore
// step onto the inaccessible page.
CodigoMensagemServidor ler(const std::string& texto, MensagemServidor& m) {
    MemoriaGuardada g(std::vector<uint8_t>(texto.begin(), texto.end()));
    return ler_mensagem_servidor(
        std::string_view(reinterpret_cast<const char*>(g.dados()), g.tamanho()), &m);
}

MensagemServidor com(std::string tipo) {
    MensagemServidor m;
    m.tipo = std::move(tipo);
    return m;
}

TEST(MensagemServidor, Tabela) {
    const std::string sessao(64, 'a');
    MensagemServidor registrado = com("registrado");
    registrado.id = "123456789";
    MensagemServidor erro = com("erro");
    erro.codigo = "segredo-invalido";
    erro.mensagem = "Segredo não reconhecido.";
    // Used twice: as the expected result of the full invitation, and as the old content put into
    // the record before each case.
    MensagemServidor convite = com("convite");
    convite.sessao = sessao;
    convite.ip_visitante = "203.0.113.7";
    convite.ip_tecnico = "198.51.100.2";
    MensagemServidor so_tecnico = com("convite");
    so_tecnico.ip_tecnico = "2001:db8::1";
    MensagemServidor escapado = com("erro");
    escapado.mensagem = "á\n\"€";

    struct Caso {
        std::string nome;
        std::string texto;
        CodigoMensagemServidor codigo;
        MensagemServidor esperado;
    };
    // Well-formed JSON gives JSON_SERVIDOR_OK even when it is not an object; what cannot be used
    // simply leaves its text empty. Only top-level members that are strings count. The case with a
    // NUL passes its length, 14, because a std::string built from the literal alone would end at
    // the NUL, after 10 bytes. The deep nesting cases would exhaust the stack of a parser that
    // recursed too far per bracket.
    const std::vector<Caso> casos = {
        {"registrado", R"({"tipo":"registrado","id":"123456789"})", JSON_SERVIDOR_OK, registrado},
        {"erro",
         R"({"codigo":"segredo-invalido","mensagem":"Segredo não reconhecido.","tipo":"erro"})",
         JSON_SERVIDOR_OK, erro},
        {"convite com os dois endereços",
         R"({"tipo":"convite","sessao":")" + sessao +
             R"(","ipVisitante":"203.0.113.7","ipTecnico":"198.51.100.2"})",
         JSON_SERVIDOR_OK, convite},
        {"membros a mais e espaços",
         " {\n \"extra\": [1, {\"tipo\": \"x\"}], \"tipo\" : "
         "\"convite\", \"ipTecnico\":\"2001:db8::1\" }\t",
         JSON_SERVIDOR_OK, so_tecnico},
        {"escapes", R"({"tipo":"erro","mensagem":"\u00e1\n\"\u20ac"})", JSON_SERVIDOR_OK, escapado},
        {"membros que não são texto",
         R"({"tipo":1,"id":123456789,"codigo":null,"mensagem":{"a":"b"},"sessao":["x"],)"
         R"("ipVisitante":true,"ipTecnico":2.5})",
         JSON_SERVIDOR_OK,
         {}},
        {"só o tipo", R"({"tipo":"convite"})", JSON_SERVIDOR_OK, com("convite")},
        {"objeto vazio", "{}", JSON_SERVIDOR_OK, {}},
        {"tipo aninhado não conta", R"({"dados":{"tipo":"convite"}})", JSON_SERVIDOR_OK, {}},
        {"lista", R"([{"tipo":"convite"}])", JSON_SERVIDOR_OK, {}},
        {"texto solto", R"("convite")", JSON_SERVIDOR_OK, {}},
        {"número", "42", JSON_SERVIDOR_OK, {}},
        {"null", "null", JSON_SERVIDOR_OK, {}},
        {"vazio", "", JSON_SERVIDOR_INVALIDO, {}},
        {"só espaços", "  \n", JSON_SERVIDOR_INVALIDO, {}},
        {"cortado", R"({"tipo":"convite","sessao":"ab)", JSON_SERVIDOR_INVALIDO, {}},
        {"chave sem aspas", R"({tipo:"convite"})", JSON_SERVIDOR_INVALIDO, {}},
        {"lixo depois do objeto", R"({"tipo":"convite"} x)", JSON_SERVIDOR_INVALIDO, {}},
        {"dois objetos", R"({"tipo":"a"}{"tipo":"b"})", JSON_SERVIDOR_INVALIDO, {}},
        {"UTF-8 inválido", "{\"tipo\":\"\xff\xfe\"}", JSON_SERVIDOR_INVALIDO, {}},
        {"escape cortado", R"({"tipo":"\u00"})", JSON_SERVIDOR_INVALIDO, {}},
        {"byte nulo no meio", std::string("{\"tipo\":\"a\0b\"}", 14), JSON_SERVIDOR_INVALIDO, {}},
        {"aninhamento profundo aberto", std::string(8000, '['), JSON_SERVIDOR_INVALIDO, {}},
        {"aninhamento profundo fechado",
         std::string(4000, '[') + std::string(4000, ']'),
         JSON_SERVIDOR_OK,
         {}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // Filled beforehand: nothing of an earlier message may survive.
        MensagemServidor m = convite;
        // The record is compared after a failure as well: with malformed text the old invitation
        // must be gone, not merely flagged by the code.
        EXPECT_EQ(ler(c.texto, m), c.codigo);
        EXPECT_EQ(m, c.esperado);
    }
}

// The text is valid JSON, so the result can come only from the null output pointer.
TEST(MensagemServidor, SaidaNula) {
    EXPECT_EQ(ler_mensagem_servidor("{}", nullptr), JSON_SERVIDOR_PARAMETRO_INVALIDO);
}

}  // namespace
