// The server client against the test rendezvous server over TLS: registration (first run,
// restart, rejected secret, failed answers), the window's status, invitations, the
// outcome report and the back-off, whose pauses are recorded and shortened through the
// client's wait seam.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/registro.h"
#include "servidor/cliente_servidor.h"
#include "servidor/identidade.h"
#include "testes/apoio/ws/cliente_servidor_fixtures.h"

using namespace kiv::base;
using namespace kiv::servidor;
using namespace kiv::testes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The accented ending makes the registrations compared below also check that UTF-8 goes through
// unescaped.
constexpr char VERSAO[] = "5.2026.10.20.37.56.19-ção";

// EVP_EncodeBlock writes 4 characters for each 3 bytes begun, plus a NUL that its result does not
// count. The 32 bytes of a secret give 44 characters; the buffer is enough for up to 93 bytes.
std::string b64(const uint8_t* dados, size_t n) {
    unsigned char saida[128];
    const int m = EVP_EncodeBlock(saida, dados, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(saida), static_cast<size_t>(m));
}

// Lower case, high half first: 0xA5 becomes "a5". The identity file is compared with this text as
// a whole, so the case of the letters matters.
std::string hex(const uint8_t* dados, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[dados[i] >> 4];
        s += d[dados[i] & 15];
    }
    return s;
}

// Recovers a secret that the client made up by itself, so that the tests can work out the
// registration it should have sent. Byte i is the two hex digits at p + 8 + 2 * i, 8 being the
// length of "segredo=". Without that key the result is all zeros.
std::array<uint8_t, TAMANHO_SEGREDO> segredo_do_arquivo(const fs::path& arquivo) {
    const std::string texto = ler_texto(arquivo);
    const size_t p = texto.find("segredo=");
    std::array<uint8_t, TAMANHO_SEGREDO> s{};
    for (size_t i = 0; p != std::string::npos && i < s.size(); ++i) {
        s[i] = static_cast<uint8_t>(std::stoi(texto.substr(p + 8 + 2 * i, 2), nullptr, 16));
    }
    return s;
}

// The whole file, comment line and final line break included, since the tests compare it byte for
// byte.
std::string conteudo_identidade(const std::string& id, const std::array<uint8_t, 32>& segredo) {
    return "# KIV Dazovo Dadevi - identidade deste computador no servidor de conexão. Não "
           "compartilhe.\nid=" +
           id + "\nsegredo=" + hex(segredo.data(), segredo.size()) + "\n";
}

// The registration exactly as the server must receive it: compact, keys in order, UTF-8.
std::string registro_esperado(const std::string& id, const std::array<uint8_t, 32>& segredo) {
    // With no ID the key is left out altogether, not sent as an empty text.
    return "{" + (id.empty() ? std::string() : "\"id\":\"" + id + "\",") + "\"nome\":\"" +
           kiv::protocolo::nome_do_computador() + "\",\"segredo\":\"" +
           b64(segredo.data(), segredo.size()) + "\",\"tipo\":\"registrar\",\"versao\":\"" +
           VERSAO + "\"}";
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t contar(const std::string& texto, const std::string& trecho) {
    size_t n = 0;
    for (size_t p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1)) {
        ++n;
    }
    return n;
}

// A session token in the accepted form is 64 lower-case hex digits. Repeating one digit makes
// tokens that are easy to tell apart.
std::string token(char c) {
    return std::string(64, c);
}

// Holds a client and everything it talks to. A test sets up the server's answers and the stored
// identity first, then calls criar and iniciar, or conectar for both, and follows the client
// through what the server received, the window calls, the invitations and the recorded pauses.
class ClienteServidorTeste : public ::testing::Test {
  protected:
    ClienteServidorTeste()
        : ca_(pasta_.caminho()),
          ambiente_(ca_.certificado().string(), std::nullopt),
          servidor_(ca_.emitir("localhost", "localhost")),
          identidade_(pasta_.caminho() / "KivDazovo" / "identidade.dat"),
          log_(pasta_.caminho() / "dadevi.log"),
          registro_(log_) {}

    ~ClienteServidorTeste() override {
        // Stopped before the objects it calls into go away.
        cliente_.reset();
    }

    // Every pause is recorded; it lasts `real` of the asked time (0: no wait at all).
    void criar(
        const std::string& url,
        std::function<std::chrono::milliseconds(std::chrono::seconds)> real =
            [](std::chrono::seconds) { return 0ms; }) {
        // The client is given plain pointers to the window and the log, and callbacks that capture
        // this fixture, so it must be stopped while they still exist. The pause is recorded before
        // its real length is returned, which lets a test see a pause as it begins.
        cliente_ = std::make_unique<ClienteServidor>(
            url, identidade_, VERSAO, &janela_, &registro_,
            [this](Convite c) { convites_.por(std::move(c)); },
            [this, real](std::chrono::seconds s) {
                esperas_.por(s);
                return real(s);
            });
    }

    // Writes an identity as if left by an earlier run; call it before the client is created. Byte
    // k of the secret is semente + 7 * k modulo 256, so seed 3 gives 3, 10, 17 and so on:
    // repeatable, and different for each seed.
    void guardar_identidade(const std::string& id, uint8_t semente) {
        Identidade i;
        i.id = id;
        for (size_t k = 0; k < i.segredo.size(); ++k) {
            i.segredo[k] = static_cast<uint8_t>(semente + 7 * k);
        }
        ASSERT_TRUE(gravar_identidade(i, identidade_));
        segredo_guardado_ = i.segredo;
    }

    // Starts and waits for the first registration to be confirmed.
    void conectar() {
        // Takes the first registration out of the server's events, so a later proximo("registro")
        // in the test refers to a new connection.
        criar(servidor_.url());
        cliente_->iniciar();
        ASSERT_TRUE(servidor_.proximo("registro"));
        ASSERT_TRUE(janela_.esperar_situacao("Conectado ao servidor do KIV Dazovo."));
    }

    // Members are built in this order, whatever the order of the initializer list: the folder
    // comes first because the authority, the identity path and the log path are made from it, and
    // the authority precedes the server whose certificate it issues.
    PastaTemporaria pasta_;
    AutoridadeTeste ca_;
    AmbienteWs ambiente_;
    ServidorEncontro servidor_;
    fs::path identidade_;
    fs::path log_;
    RegistroDadevi registro_;
    JanelaGravadora janela_;
    Caixa<Convite> convites_;
    Caixa<std::chrono::seconds> esperas_;
    std::array<uint8_t, 32> segredo_guardado_{};
    std::unique_ptr<ClienteServidor> cliente_;
};

// Grouping depends on the length alone, so letters are grouped too; a text of 8 or 10 characters
// comes back as it was.
TEST(FormatarId, GruposDeTresSoParaNoveCaracteres) {
    EXPECT_EQ(formatar_id("123456789"), "123 456 789");
    EXPECT_EQ(formatar_id("abcdefghi"), "abc def ghi");
    EXPECT_EQ(formatar_id(""), "");
    EXPECT_EQ(formatar_id("12345678"), "12345678");
    EXPECT_EQ(formatar_id("1234567890"), "1234567890");
}

TEST_F(ClienteServidorTeste, PrimeiroRegistroSemIdGravaOIdRecebido) {
    // Set before the client starts, so that it applies to the first registration.
    ASSERT_EQ(servidor_.comando("id 123456789"), "OK");
    // Trailing slashes do not reach the endpoints (the server knows only "/ws/dadevi").
    criar(servidor_.url() + "//");
    cliente_->iniciar();
    const auto registro = servidor_.proximo("registro");
    ASSERT_TRUE(registro);
    const auto conectado = janela_.esperar_situacao("Conectado");
    ASSERT_TRUE(conectado);
    EXPECT_EQ(*conectado, (JanelaGravadora::Servidor{"123 456 789", true,
                                                     "Conectado ao servidor do KIV Dazovo."}));
    EXPECT_EQ(janela_.esperar(1).front(), *conectado);  // nothing shown before
    EXPECT_EQ(cliente_->obter_id(), "123456789");

    // The secret is made by the client and known only from the file. Finding the same one in the
    // registration shows that what was sent is what was stored.
    const auto segredo = segredo_do_arquivo(identidade_);
    EXPECT_EQ(*registro, registro_esperado("", segredo));
    EXPECT_EQ(ler_texto(identidade_), conteudo_identidade("123456789", segredo));
    struct stat st {};
    ASSERT_EQ(stat(identidade_.c_str(), &st), 0);
    // The mask drops the file type bits. The file holds the secret, so nobody but its owner may
    // read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(
        ler_texto(log_).find("Conectado ao servidor " + servidor_.url() + " com o ID 123 456 789"),
        std::string::npos);
}

TEST_F(ClienteServidorTeste, IdentidadeQueNaoPodeSerGravadaFicaNaMemoria) {
    // A regular file where the identity's folder should be: neither the folder nor the
    // file can be made, whoever runs the test.
    const fs::path bloqueio = pasta_.caminho() / "bloqueio";
    { std::ofstream(bloqueio) << "x"; }
    // Changed before conectar, because the client is given the path when it is created.
    identidade_ = bloqueio / "identidade.dat";
    conectar();
    EXPECT_EQ(cliente_->obter_id(), "123456789");
    EXPECT_NE(
        ler_texto(log_).find("Não foi possível gravar a identidade em " + identidade_.string()),
        std::string::npos);
    EXPECT_EQ(janela_.esperar(1).front().id, "123 456 789");
}

TEST_F(ClienteServidorTeste, ReinicioRegistraComOIdGuardado) {
    guardar_identidade("987654321", 3);
    const std::string antes = ler_texto(identidade_);
    conectar();
    // The first window call already carries the stored ID, in groups of three.
    EXPECT_EQ(janela_.esperar(1).front().id, "987 654 321");
    // Confirmed unchanged: the file is left alone.
    EXPECT_EQ(ler_texto(identidade_), antes);
    EXPECT_FALSE(fs::exists(identidade_.string() + ".tmp"));
}

TEST_F(ClienteServidorTeste, RegistroLevaIdEmOrdemDeChaves) {
    guardar_identidade("987654321", 3);
    criar(servidor_.url());
    cliente_->iniciar();
    const auto registro = servidor_.proximo("registro");
    ASSERT_TRUE(registro);
    // With a stored identity the id key is present and the secret is the one from the file, not a
    // new one.
    EXPECT_EQ(*registro, registro_esperado("987654321", segredo_guardado_));
}

TEST_F(ClienteServidorTeste, QuedaReconectaAposUmSegundoEGravaIdNovo) {
    guardar_identidade("987654321", 5);
    conectar();
    ASSERT_EQ(servidor_.comando("id 555444333"), "OK");
    // Taken before the connection is dropped: the searches below start from this position, so the
    // "Conectado" of the first connection cannot satisfy them.
    const size_t antes = janela_.quantidade();
    ASSERT_EQ(servidor_.comando("derrubar"), "OK");
    const auto perdida = janela_.esperar_situacao("perdida", antes);
    ASSERT_TRUE(perdida);
    EXPECT_EQ(*perdida,
              (JanelaGravadora::Servidor{"987 654 321", false,
                                         "Conexão com o servidor perdida. Reconectando..."}));
    // Losing a confirmed connection asks for a pause of 1 s, while a failed registration starts at
    // 2 s.
    EXPECT_EQ(esperas_.esperar(1), std::vector<std::chrono::seconds>{1s});

    const auto registro = servidor_.proximo("registro");
    ASSERT_TRUE(registro);
    // The client still registers with the old ID; the new one comes only in the answer.
    EXPECT_EQ(*registro, registro_esperado("987654321", segredo_guardado_));
    const auto de_novo = janela_.esperar_situacao("Conectado", antes + 1);
    ASSERT_TRUE(de_novo);
    EXPECT_EQ(de_novo->id, "555 444 333");
    // Only the ID is replaced in the file. The secret stays, as the server did not reject it.
    EXPECT_EQ(ler_texto(identidade_), conteudo_identidade("555444333", segredo_guardado_));
    EXPECT_NE(ler_texto(log_).find("Conexão com o servidor perdida; reconectando"),
              std::string::npos);
}

TEST_F(ClienteServidorTeste, SegredoInvalidoTrocaPorIdESegredoNovos) {
    guardar_identidade("987654321", 9);
    // The refusal answers the first registration, and the new ID is given on the one after it.
    ASSERT_EQ(servidor_.comando("segredo-invalido Segredo não confere."), "OK");
    ASSERT_EQ(servidor_.comando("id 222333444"), "OK");
    criar(servidor_.url());
    cliente_->iniciar();

    const auto primeiro = servidor_.proximo("registro");
    ASSERT_TRUE(primeiro);
    EXPECT_EQ(*primeiro, registro_esperado("987654321", segredo_guardado_));
    const auto recusa = janela_.esperar_situacao("Sem conexão");
    ASSERT_TRUE(recusa);
    // The dashes show that the old ID is dropped as soon as the refusal arrives, before a new one
    // exists.
    EXPECT_EQ(*recusa,
              (JanelaGravadora::Servidor{
                  "--- --- ---", false,
                  "Sem conexão com o servidor (Segredo não confere.). Nova tentativa em 2 s."}));
    EXPECT_EQ(esperas_.esperar(1).front(), 2s);

    const auto segundo = servidor_.proximo("registro");
    ASSERT_TRUE(segundo);
    const auto conectado = janela_.esperar_situacao("Conectado");
    ASSERT_TRUE(conectado);
    EXPECT_EQ(conectado->id, "222 333 444");
    const auto novo = segredo_do_arquivo(identidade_);
    // A new secret is needed as well as a new ID. The second registration has no id key and
    // carries the very secret that ends up in the file.
    EXPECT_NE(novo, segredo_guardado_);
    EXPECT_EQ(*segundo, registro_esperado("", novo));
    EXPECT_EQ(ler_texto(identidade_), conteudo_identidade("222333444", novo));
    EXPECT_NE(ler_texto(log_).find("O servidor não reconheceu o segredo deste computador; um "
                                   "ID novo será criado."),
              std::string::npos);
}

TEST_F(ClienteServidorTeste, RespostasRuinsDoRegistroDobramAEspera) {
    struct Caso {
        std::string comando;
        std::string erro;
    };
    // Each entry spoils one registration, in order. Text that is not JSON is reported as invalid;
    // JSON of the wrong shape, such as a list, a missing ID or the ID "012345678", as unexpected.
    // An error answer shows the server's own message.
    const std::vector<Caso> casos = {
        {"responder isto não é JSON", "resposta inválida do servidor"},
        {R"(responder {"tipo":"registrado","id":"012345678"})", "resposta inesperada do servidor"},
        {R"(responder {"tipo":"erro","codigo":"manutencao","mensagem":"Servidor em manutenção."})",
         "Servidor em manutenção."},
        {"fechar-registro", "o servidor fechou a conexão no registro"},
        {R"(responder {"tipo":"registrado"})", "resposta inesperada do servidor"},
        {R"(responder ["registrado"])", "resposta inesperada do servidor"},
    };
    for (const auto& c : casos) {
        ASSERT_EQ(servidor_.comando(c.comando), "OK") << c.comando;
    }
    criar(servidor_.url());
    cliente_->iniciar();
    // Once the six prepared answers are used up the registration succeeds. Waiting for that means
    // that all the failures are already in the window and in the log.
    ASSERT_TRUE(janela_.esperar_situacao("Conectado"));
    // One window call for each failure and a last one for the connection, 7 in all: nothing else
    // is shown in between.
    const auto chamadas = janela_.esperar(casos.size() + 1);
    ASSERT_EQ(chamadas.size(), casos.size() + 1);
    // The pause doubles after each failure and stops at 60, which is why 32 is followed by 60 and
    // not 64.
    const int segundos[] = {2, 4, 8, 16, 32, 60};
    const std::string log = ler_texto(log_);
    for (size_t i = 0; i < casos.size(); ++i) {
        EXPECT_EQ(chamadas[i].situacao, "Sem conexão com o servidor (" + casos[i].erro +
                                            "). Nova tentativa em " + std::to_string(segundos[i]) +
                                            " s.")
            << casos[i].comando;
        EXPECT_FALSE(chamadas[i].conectado);
        EXPECT_NE(log.find("Servidor indisponível (" + servidor_.url() + "): " + casos[i].erro),
                  std::string::npos);
    }
    EXPECT_EQ(chamadas.back().id, "123 456 789");
}

// The server's own message goes into the status line and the log: a line break or a line
// separator in it must not forge either.
TEST_F(ClienteServidorTeste, MensagemDeErroDoServidorChegaLimpa) {
    // In the raw literals the backslashes reach the server as they are, and it is the client's
    // JSON reader that decodes them. The line separator U+2028, the line break and the direction
    // mark U+202E each become one "?", while the accented letters stay.
    ASSERT_EQ(servidor_.comando(
                  R"(responder {"tipo":"erro","codigo":"x","mensagem":"Manuten\u00e7\u00e3o\u2028)"
                  R"(Conectado\n2026-01-01 00:00:00 UTC  falso\u202e"})"),
              "OK");
    criar(servidor_.url());
    cliente_->iniciar();
    // The full sentence is needed: the false message itself contains "Conectado", so the shorter
    // text would already match the error line.
    ASSERT_TRUE(janela_.esperar_situacao("Conectado ao servidor do KIV Dazovo."));
    const std::string limpa = "Manutenção?Conectado?2026-01-01 00:00:00 UTC  falso?";
    const auto chamadas = janela_.esperar(2);
    ASSERT_EQ(chamadas.size(), 2u);
    EXPECT_EQ(chamadas[0].situacao,
              "Sem conexão com o servidor (" + limpa + "). Nova tentativa em 2 s.");
    const std::string log = ler_texto(log_);
    // The line break right after the cleaned text shows that the whole message stayed within one
    // log entry.
    EXPECT_NE(log.find("Servidor indisponível (" + servidor_.url() + "): " + limpa + "\n"),
              std::string::npos);
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00 UTC  falso"), std::string::npos);
}

TEST_F(ClienteServidorTeste, ConvitesValidosChegamEInvalidosSaoAnotados) {
    conectar();
    // The address is ipVisitante when it is a non-empty text, otherwise ipTecnico: it is missing
    // for 'b', empty for 'c' and a number for 'd'. The nested lists take 8,000 bytes, below the
    // 8,192 limit on a message, so they are read as a message and do not end the connection.
    const std::vector<std::string> mensagens = {
        R"({"tipo":"convite","sessao":")" + token('a') +
            R"(","ipVisitante":"203.0.113.9","ipTecnico":"10.0.0.1"})",
        R"({"tipo":"convite","sessao":")" + token('b') + R"(","ipTecnico":"10.0.0.2"})",
        R"({"tipo":"convite","sessao":")" + token('c') +
            R"(","ipVisitante":"","ipTecnico":"10.0.0.3"})",
        R"({"tipo":"convite","sessao":")" + token('d') +
            R"(","ipVisitante":7,"ipTecnico":"10.0.0.4"})",
        // Invalid tokens: logged.
        R"({"tipo":"convite","sessao":")" + std::string(63, 'e') + R"("})",
        R"({"tipo":"convite","sessao":")" + std::string(65, 'e') + R"("})",
        R"({"tipo":"convite","sessao":")" + std::string(64, 'E') + R"("})",
        R"({"tipo":"convite","sessao":")" + std::string(63, 'e') + R"(g"})",
        R"({"tipo":"convite","ipVisitante":"1.2.3.4"})",
        // Not invitations: dropped without a word.
        "isto não é JSON",
        R"({"tipo":"outro","sessao":")" + token('f') + R"("})",
        R"({"tipo":"registrado","id":"111222333"})",
        R"([1,2,3])",
        std::string(4000, '[') + std::string(4000, ']'),
        // The last one shows that everything before was handled and the connection is up.
        R"({"tipo":"convite","sessao":")" + token('0') + R"(","ipVisitante":"::1"})",
    };
    for (const auto& m : mensagens) {
        ASSERT_EQ(servidor_.comando("enviar " + m), "OK") << m;
    }
    const auto recebidos = convites_.esperar(5);
    ASSERT_EQ(recebidos.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> esperados = {
        {token('a'), "203.0.113.9"}, {token('b'), "10.0.0.2"}, {token('c'), "10.0.0.3"},
        {token('d'), "10.0.0.4"},    {token('0'), "::1"},
    };
    for (size_t i = 0; i < esperados.size(); ++i) {
        EXPECT_EQ(recebidos[i].sessao, esperados[i].first) << i;
        EXPECT_EQ(recebidos[i].ip, esperados[i].second) << i;
    }
    // One line for each bad token: 63 digits, 65 digits, upper case, a "g" at the end, and no
    // session at all.
    EXPECT_EQ(contar(ler_texto(log_), "Convite inválido recebido do servidor: ignorado"), 5u);
    // A "registrado" that arrives after the registration is over must not change the ID.
    EXPECT_EQ(cliente_->obter_id(), "123456789");
}

TEST_F(ClienteServidorTeste, MensagemDe8KiBPassaEUmByteAMaisDerrubaEReconecta) {
    conectar();
    // A valid invitation padded to exactly 8,192 bytes of text is delivered...
    const std::string inicio = R"({"tipo":"convite","sessao":")" + token('9') + R"(","x":")";
    // The 2 stands for the closing quote and brace, so the start, the filling and the end add up
    // to exactly 8,192.
    const std::string limite = inicio + std::string(8192 - inicio.size() - 2, 'z') + R"("})";
    ASSERT_EQ(limite.size(), 8192u);
    ASSERT_EQ(servidor_.comando("enviar " + limite), "OK");
    ASSERT_EQ(convites_.esperar(1).size(), 1u);
    // ...one byte more closes the agent connection, and the client reconnects.
    const size_t antes = janela_.quantidade();
    ASSERT_EQ(servidor_.comando("enviar " + inicio + std::string(8193 - inicio.size() - 2, 'z') +
                                R"("})"),
              "OK");
    // The search starts at the count taken before sending, and the one for "Conectado" one further
    // on, past the line that reports the loss.
    ASSERT_TRUE(janela_.esperar_situacao("Conexão com o servidor perdida.", antes));
    ASSERT_TRUE(servidor_.proximo("registro"));
    EXPECT_TRUE(janela_.esperar_situacao("Conectado", antes + 1));
    // Asks for a second invitation without waiting: the oversized one was never delivered,
    // although it is well-formed and its token is valid.
    EXPECT_EQ(convites_.esperar(2, 0ms).size(), 1u);
}

TEST_F(ClienteServidorTeste, TextoQueNaoEUtf8NaoDerrubaORegistro) {
    // The host name and version are sent as they are; bytes that are not UTF-8 would make
    // a strict JSON writer throw on the loop's thread.
    cliente_ = std::make_unique<ClienteServidor>(
        servidor_.url(), identidade_, "5.\xff\xfe", &janela_, &registro_, [](Convite) {},
        [](std::chrono::seconds) { return 0ms; });
    cliente_->iniciar();
    const auto registro = servidor_.proximo("registro");
    ASSERT_TRUE(registro);
    // Neither FF nor FE can occur in UTF-8, so each is replaced by its own U+FFFD, the bytes EF BF
    // BD.
    EXPECT_NE(registro->find("\"versao\":\"5.\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos)
        << *registro;
    EXPECT_TRUE(janela_.esperar_situacao("Conectado"));
}

TEST_F(ClienteServidorTeste, ResultadoChegaAoServidor) {
    criar(servidor_.url());
    // Without an agent connection nothing happens.
    cliente_->enviar_resultado(token('1'), "erro");
    cliente_->iniciar();
    ASSERT_TRUE(servidor_.proximo("registro"));
    ASSERT_TRUE(janela_.esperar_situacao("Conectado"));
    cliente_->enviar_resultado(token('2'), "senha-incorreta");
    const auto resultado = servidor_.proximo("resultado");
    ASSERT_TRUE(resultado);
    EXPECT_EQ(*resultado, R"({"resultado":"senha-incorreta","sessao":")" + token('2') +
                              R"(","tipo":"resultado"})");
    EXPECT_FALSE(servidor_.proximo("resultado", 0));
}

TEST_F(ClienteServidorTeste, ServidorInalcancavelEsperaDoisAteSessenta) {
    PortaFechada fechada;
    criar("wss://127.0.0.1:" + std::to_string(fechada.porta()));
    cliente_->iniciar();
    // The pauses take no time, so the client keeps trying until it is stopped. There may be more
    // than seven calls by then, hence the ASSERT_GE checks.
    const auto chamadas = janela_.esperar(7);
    const auto esperas = esperas_.esperar(7);
    cliente_->parar();
    ASSERT_GE(chamadas.size(), 7u);
    ASSERT_GE(esperas.size(), 7u);
    // The second 60 shows that the limit holds on further failures.
    const int segundos[] = {2, 4, 8, 16, 32, 60, 60};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(chamadas[i], (JanelaGravadora::Servidor{
                                   "--- --- ---", false,
                                   "Sem conexão com o servidor (Conexão: não foi possível "
                                   "conectar ao servidor.). Nova tentativa em " +
                                       std::to_string(segundos[i]) + " s."}))
            << i;
        EXPECT_EQ(esperas[i], std::chrono::seconds(segundos[i])) << i;
    }
}

TEST_F(ClienteServidorTeste, PararDuranteEsperaDeSessentaSegundosVoltaLogo) {
    PortaFechada fechada;
    // The short pauses pass at once, the first 60-second one is waited for real.
    criar("wss://127.0.0.1:" + std::to_string(fechada.porta()),
          [](std::chrono::seconds s) { return s >= 60s ? std::chrono::milliseconds(s) : 0ms; });
    cliente_->iniciar();
    // The sixth pause is the first of 60 s, after 2, 4, 8, 16 and 32. It is recorded as it begins,
    // so the stop below comes with nearly the whole minute still to go.
    ASSERT_EQ(esperas_.esperar(6).size(), 6u);
    const auto inicio = std::chrono::steady_clock::now();
    cliente_->parar();
    // Far below the 60 s asked for: parar has to interrupt the pause, not sit it out.
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
    EXPECT_EQ(esperas_.esperar(6, 0ms).size(), 6u);  // no new attempt after the stop
    cliente_->parar();                               // safe twice
}

TEST_F(ClienteServidorTeste, PararDuranteAEsperaDeMensagensEReiniciar) {
    conectar();
    const auto inicio = std::chrono::steady_clock::now();
    // Here the client is connected and idle, so the stop has to end a wait for messages and not a
    // pause.
    cliente_->parar();
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
    // The server sees the connection end, so it is not left open behind the stopped client.
    EXPECT_TRUE(servidor_.proximo("queda"));
    // Started again, it registers with the ID it holds.
    cliente_->iniciar();
    const auto registro = servidor_.proximo("registro");
    ASSERT_TRUE(registro);
    // No identity was stored beforehand: this is the ID received on the first connection, and the
    // same client object uses it again after the restart.
    EXPECT_NE(registro->find(R"("id":"123456789")"), std::string::npos);
}

}  // namespace
