// The WebSocket client against a real WebSocket implementation over TLS, with a test
// certificate authority trusted through SSL_CERT_FILE / SSL_CERT_DIR.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "servidor/canal_websocket.h"
#include "servidor/websocket_detalhes.h"
#include "testes/apoio/ws/fixtures_ws.h"

using namespace kiv::servidor;
using namespace kiv::testes;

namespace {

// Runs the client end to end against local servers that each test starts. WebSocketTls prepares a
// certificate authority, an environment that trusts it and a server holding its certificate;
// several tests then send "cmd:" texts, and the server's answer or output shows how the client
// behaved. ConfiancaTls leaves environment and server to each test, so that trust can be varied,
// and its last test ties each way of failing to a FalhaConexao value. In both, the environment has
// to be in place before connecting, and the server must stay alive while the channel is used.
std::string texto(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// 131 is odd, so the bytes repeat only every 256 positions, and the seed shifts them all:
// padrao(3, 5) is 5, 136, 11. Lost, moved or mixed bytes therefore break the comparison.
std::vector<uint8_t> padrao(size_t n, uint8_t semente) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 131 + semente);
    }
    return v;
}

class WebSocketTls : public ::testing::Test {
  protected:
    // Members are built in the order they are declared, not in the order of this list: the folder
    // first, then the authority that writes into it, the environment that names its file, and the
    // server. Destruction runs backwards, so the server goes before the folder does.
    WebSocketTls()
        : ca_(pasta_.caminho()),
          ambiente_(ca_.certificado().string(), std::nullopt),
          servidor_(ca_.emitir("localhost", "localhost")) {}

    // The host must be "localhost", the name in the certificate. caminho is appended unchanged, so
    // it may also begin with "?".
    std::string url(const std::string& caminho = "/") const {
        return "wss://localhost:" + std::to_string(servidor_.porta()) + caminho;
    }
    std::unique_ptr<CanalWebSocket> conectar(const std::string& caminho = "/") {
        std::string erro;
        auto c = conectar_websocket(url(caminho), erro);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is only
        // recorded here and callers must check the pointer before using it.
        EXPECT_TRUE(c) << erro;
        return c;
    }

    // The order of these four members is the order of set-up; moving one changes when it is built
    // and destroyed.
    PastaTemporaria pasta_;
    AutoridadeTeste ca_;
    AmbienteWs ambiente_;
    ServidorWs servidor_;
    // Receive buffer shared by the calls of a test; receber_mensagem replaces its contents and
    // leaves it empty when the channel closes.
    std::vector<uint8_t> msg_;
};

TEST_F(WebSocketTls, EcoDeTodosOsTamanhosDeQuadro) {
    auto c = conectar();
    ASSERT_TRUE(c);
    // The server library refuses unmasked client frames, and a wrong mask would change the
    // echo; 1 MiB + 3 also crosses the 1 MiB limit of one TLS write.
    for (size_t n : {0u, 1u, 7u, 8u, 125u, 126u, 65535u, 65536u, 1048579u}) {
        const auto dados = padrao(n, static_cast<uint8_t>(n));
        // The first round sends nothing but an empty frame; data() of an empty vector may be null,
        // so the size alone has to decide.
        ASSERT_TRUE(c->enviar_binario(dados.data(), dados.size())) << n;
        // The limit of 2 MiB lies above the largest message, so it is never what ends a round.
        ASSERT_EQ(c->receber_mensagem(msg_, 2 * 1048576), MENSAGEM_BINARIA) << n;
        ASSERT_EQ(msg_, dados) << n;
    }
    ASSERT_TRUE(c->enviar_texto("Sessão encerrada às 10h"));
    ASSERT_EQ(c->receber_mensagem(msg_, 1000), MENSAGEM_TEXTO);
    EXPECT_EQ(texto(msg_), "Sessão encerrada às 10h");
}

TEST_F(WebSocketTls, PedidoDeUpgrade) {
    auto c = conectar("/ws/dadevi?versao=5");
    ASSERT_TRUE(c);
    // This command makes the server send back, as JSON, the upgrade request it received, so the
    // checks below read what really went over the wire.
    ASSERT_TRUE(c->enviar_texto("cmd:pedido"));
    ASSERT_EQ(c->receber_mensagem(msg_, 65536), MENSAGEM_TEXTO);
    const std::string json = texto(msg_);
    EXPECT_NE(json.find("\"caminho\": \"/ws/dadevi?versao=5\""), std::string::npos) << json;
    // The port appears because it is not the TLS default; the server takes whichever port it was
    // given.
    EXPECT_NE(json.find("\"Host\": \"localhost:" + std::to_string(servidor_.porta()) + "\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"User-Agent\": \"KIV Dazovo Dadevi\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"Sec-WebSocket-Version\": \"13\""), std::string::npos) << json;
}

TEST_F(WebSocketTls, ConsultaLogoAposAAutoridade) {
    auto c = conectar("?token=abc");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->enviar_texto("cmd:pedido"));
    ASSERT_EQ(c->receber_mensagem(msg_, 65536), MENSAGEM_TEXTO);
    // The address had no path, yet the request must carry one: an HTTP request target of this form
    // begins with "/".
    EXPECT_NE(texto(msg_).find("\"caminho\": \"/?token=abc\""), std::string::npos) << texto(msg_);
}

TEST_F(WebSocketTls, PingEntreFragmentosEhRespondido) {
    auto c = conectar();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->enviar_texto("cmd:fragmentos-com-ping"));
    // One call returns both fragments joined. The ping that arrives between them is answered
    // inside that call and is not handed to the caller.
    ASSERT_EQ(c->receber_mensagem(msg_, 1000), MENSAGEM_BINARIA);
    EXPECT_EQ(texto(msg_), "parte-1parte-2");
    // The server sends this only after our pong came back with its payload.
    ASSERT_EQ(c->receber_mensagem(msg_, 1000), MENSAGEM_TEXTO);
    EXPECT_EQ(texto(msg_), "pong-ok");
}

TEST_F(WebSocketTls, FechamentoPeloServidor) {
    auto c = conectar();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->enviar_texto("cmd:fechar"));
    EXPECT_EQ(c->receber_mensagem(msg_, 1000), MENSAGEM_FECHADO);
    EXPECT_TRUE(msg_.empty());
    // Our close answer carried the server's code back.
    EXPECT_TRUE(servidor_.saida().esperar("FECHADO 1000")) << servidor_.saida().tudo();
    // Once closed, the channel stays closed: sending fails and a further receive returns at once
    // with the same result instead of waiting.
    EXPECT_FALSE(c->enviar_texto("depois"));
    EXPECT_EQ(c->receber_mensagem(msg_, 1000), MENSAGEM_FECHADO);
}

TEST_F(WebSocketTls, MensagemAcimaDoMaximoFechaOCanal) {
    auto c = conectar();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->enviar_texto("cmd:tamanho 4096"));
    // The maximum is inclusive: 4096 bytes pass with a limit of 4096, and 4097 below do not.
    ASSERT_EQ(c->receber_mensagem(msg_, 4096), MENSAGEM_BINARIA);
    EXPECT_EQ(msg_.size(), 4096u);
    // The server fills byte i with i % 251, so position 300 holds 49. Checking past 251 shows that
    // the pattern wraps as expected.
    EXPECT_EQ(msg_[300], 300 % 251);
    ASSERT_TRUE(c->enviar_texto("cmd:tamanho 4097"));
    // The oversized message is not cut to fit: nothing is delivered and the channel is finished
    // for sending as well.
    EXPECT_EQ(c->receber_mensagem(msg_, 4096), MENSAGEM_FECHADO);
    EXPECT_TRUE(msg_.empty());
    EXPECT_FALSE(c->enviar_texto("depois"));
}

TEST_F(WebSocketTls, FecharDeOutraThreadAcordaORecebimento) {
    auto c = conectar();
    ASSERT_TRUE(c);
    std::promise<void> comecou;
    auto recebido = std::async(std::launch::async, [&] {
        // The thread has its own buffer, so it shares nothing with the test but the channel
        // itself.
        std::vector<uint8_t> m;
        comecou.set_value();
        return c->receber_mensagem(m, 1000);
    });
    comecou.get_future().wait();
    // Whether the receiver is already inside its wait or not, it must come back closed.
    c->fechar();
    // A bounded wait reports a receiver that does not wake as a failed check here, before get()
    // would block on it.
    ASSERT_EQ(recebido.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(recebido.get(), MENSAGEM_FECHADO);
    // Closing twice is allowed, and the second call changes nothing.
    c->fechar();
    EXPECT_FALSE(c->enviar_texto("depois"));
}

TEST_F(WebSocketTls, VariasThreadsEnviandoComUmaRecebendo) {
    auto c = conectar();
    ASSERT_TRUE(c);
    constexpr int THREADS = 4;
    constexpr int POR_THREAD = 50;
    std::atomic<bool> falhou{false};
    std::vector<std::thread> envios;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        envios.emplace_back([&, t] {
            for (int i = 0; i < POR_THREAD; ++i) {
                // Sizes around the length-encoding limits, so frames of all forms interleave.
                const size_t n = (i % 3 == 0) ? 70000 : (i % 3 == 1) ? 126 : 10;
                auto dados = padrao(n, static_cast<uint8_t>(t));
                // Byte 0 names the sender for the receiving side; the smallest size is 10, so it
                // always exists.
                dados[0] = static_cast<uint8_t>(t);
                if (!c->enviar_binario(dados.data(), dados.size())) {
                    // Threads only set this flag; the test thread checks it after joining them.
                    falhou = true;
                }
            }
        });
    }
    int recebidas[THREADS] = {};
    // Expects 4 x 50 = 200 echoes, read while the threads still send. Each thread sends 17 frames
    // of 70000 bytes, over 4 MB together, so waiting for the senders first could fill the socket
    // buffers and stall both sides.
    for (int k = 0; k < THREADS * POR_THREAD; ++k) {
        ASSERT_EQ(c->receber_mensagem(msg_, 100000), MENSAGEM_BINARIA) << k;
        const int t = msg_.at(0);
        ASSERT_LT(t, THREADS);
        // The order between threads is unknown, so the expected bytes are rebuilt from the size
        // and sender of the message that came. A frame with another thread's bytes inside would
        // not match.
        auto esperado = padrao(msg_.size(), static_cast<uint8_t>(t));
        esperado[0] = static_cast<uint8_t>(t);
        ASSERT_EQ(msg_, esperado);
        ++recebidas[t];
    }
    for (auto& e : envios) {
        e.join();
    }
    EXPECT_FALSE(falhou);
    for (int r : recebidas) {
        EXPECT_EQ(r, POR_THREAD);
    }
}

// Trust store cases: each test builds its own environment before the first connection.
class ConfiancaTls : public ::testing::Test {
  protected:
    // Both authorities write into the same folder, so they need different names. The tests only
    // ever put ca_ in the trust store; outra_ca_ plays the unknown one.
    ConfiancaTls() : ca_(pasta_.caminho(), "ca"), outra_ca_(pasta_.caminho(), "outra") {}

    // Returns "ok" or the error text, so a test can compare either outcome with one check. "ok"
    // requires a text to go out and come back, not just a finished handshake.
    std::string conectar(uint16_t porta) {
        std::string erro;
        auto c = conectar_websocket("wss://localhost:" + std::to_string(porta) + "/", erro);
        if (c) {
            EXPECT_TRUE(c->enviar_texto("oi"));
            EXPECT_EQ(c->receber_mensagem(msg_, 100), MENSAGEM_TEXTO);
            return "ok";
        }
        return erro;
    }

    PastaTemporaria pasta_;
    AutoridadeTeste ca_;
    AutoridadeTeste outra_ca_;
    std::vector<uint8_t> msg_;
};

constexpr const char* CERTIFICADO_INVALIDO =
    "Conexão com o servidor: certificado do servidor inválido (conexão recusada por "
    "segurança).";

TEST_F(ConfiancaTls, AutoridadeDesconhecidaEhRecusada) {
    // The name is right and only the signer is unknown, so the refusal can come from nothing but
    // the missing trust.
    ServidorWs servidor(outra_ca_.emitir("localhost", "srv-outra"));
    AmbienteWs ambiente(ca_.certificado().string(), std::nullopt);
    EXPECT_EQ(conectar(servidor.porta()), CERTIFICADO_INVALIDO);
}

TEST_F(ConfiancaTls, NomeDeOutroHostEhRecusado) {
    // Here the signer is trusted and only the name differs, which shows that the host name is
    // checked on its own.
    ServidorWs servidor(ca_.emitir("outro.exemplo", "srv-outro-nome"));
    AmbienteWs ambiente(ca_.certificado().string(), std::nullopt);
    EXPECT_EQ(conectar(servidor.porta()), CERTIFICADO_INVALIDO);
}

TEST_F(ConfiancaTls, PastaDeCertificadosEhUsada) {
    const auto pasta_ca = pasta_.caminho() / "certs";
    std::filesystem::create_directory(pasta_ca);
    std::filesystem::copy_file(ca_.certificado(), pasta_ca / "ca.pem");
    // OpenSSL looks certificates up in a folder by a hash of the subject name. Without the links
    // that rehash creates, the copied file would not be found.
    ASSERT_EQ(rodar({"openssl", "rehash", pasta_ca.string()}).codigo, 0);
    ServidorWs servidor(ca_.emitir("localhost", "srv"));
    {
        AmbienteWs ambiente(std::nullopt, pasta_ca.string());
        EXPECT_EQ(conectar(servidor.porta()), "ok");
    }
    {
        // The same server without its authority in the folder.
        std::filesystem::remove_all(pasta_ca);
        std::filesystem::create_directory(pasta_ca);
        AmbienteWs ambiente(std::nullopt, pasta_ca.string());
        EXPECT_EQ(conectar(servidor.porta()), CERTIFICADO_INVALIDO);
    }
}

TEST_F(ConfiancaTls, ArquivoQueNaoCarregaCaiNoPacoteDoSistema) {
    ServidorWs servidor(ca_.emitir("localhost", "srv"));
    {
        // The accepted connection comes first: it proves that server and certificate work, so the
        // refusal below can only come from the changed variable.
        AmbienteWs ambiente(ca_.certificado().string(), std::nullopt);
        EXPECT_EQ(conectar(servidor.porta()), "ok");
    }
    {
        // The system bundle knows nothing of the test authority.
        AmbienteWs ambiente((pasta_.caminho() / "nao-existe.pem").string(), std::nullopt);
        EXPECT_EQ(conectar(servidor.porta()), CERTIFICADO_INVALIDO);
    }
}

TEST_F(ConfiancaTls, ServidorSemTlsFalhaNaConexaoSegura) {
    // A plain WebSocket server answers the TLS hello with HTTP.
    ServidorWs servidor;
    AmbienteWs ambiente(ca_.certificado().string(), std::nullopt);
    EXPECT_EQ(conectar(servidor.porta()), "Conexão com o servidor: falha na conexão segura (TLS).");
}

// What kind of failure each way a connection can go wrong is told as, beside its text: the
// technician's window chooses its sentence from the kind alone.
TEST_F(ConfiancaTls, CadaFalhaDeConexaoTemSeuTipo) {
    AmbienteWs ambiente(ca_.certificado().string(), std::nullopt);
    struct Alvo {
        std::string url;
        // shared_ptr<void> can hold any of the server types used here and still runs the right
        // destructor.
        std::shared_ptr<void> dono;  // the server behind the address, alive for the case
    };
    auto em = [](uint16_t porta) { return "wss://localhost:" + std::to_string(porta) + "/"; };
    auto servidor = [&](std::optional<AutoridadeTeste::Par> par) {
        auto s = std::make_shared<ServidorWs>(std::move(par));
        return Alvo{em(s->porta()), s};
    };
    auto peer = [&](std::function<void(int)> atender) {
        auto p = std::make_shared<PeerBruto>(std::move(atender));
        return Alvo{em(p->porta()), p};
    };
    struct Caso {
        const char* nome;
        // A function rather than a ready address, so that each server starts only when its case
        // runs.
        std::function<Alvo()> alvo;
        FalhaConexao falha;
        std::chrono::milliseconds prazo = 15s;
    };
    const Caso casos[] = {
        {"aceita", [&] { return servidor(ca_.emitir("localhost", "srv-ok")); },
         FalhaConexao::nenhuma},
        {"autoridade desconhecida",
         [&] { return servidor(outra_ca_.emitir("localhost", "srv-o")); },
         FalhaConexao::certificado_nao_confiavel},
        {"nome de outro host", [&] { return servidor(ca_.emitir("outro.exemplo", "srv-nome")); },
         FalhaConexao::certificado_de_outro_nome},
        // An address is checked as an address: a certificate for "localhost" does not do.
        {"endereço IP fora do certificado",
         [&] {
             auto s = std::make_shared<ServidorWs>(ca_.emitir("localhost", "srv-ip"));
             return Alvo{"wss://127.0.0.1:" + std::to_string(s->porta()) + "/", s};
         },
         FalhaConexao::certificado_de_outro_nome},
        {"porta fechada",
         [&] {
             // The object is kept with the address so that the port stays closed for the whole
             // case.
             auto f = std::make_shared<PortaFechada>();
             return Alvo{em(f->porta()), f};
         },
         FalhaConexao::recusada},
        {"nome que não existe",
         [] {
             // The ".invalid" domain is reserved and never resolves, so the failure comes from the
             // name lookup. There is no server to keep alive.
             return Alvo{"wss://nao-existe.invalid/", nullptr};
         },
         FalhaConexao::inalcancavel},
        // Reads the client's hello and hangs up in the middle of the handshake.
        {"fecha no aperto de mão TLS",
         [&] {
             return peer([](int fd) {
                 char b[512];
                 EXPECT_GT(::recv(fd, b, sizeof b, 0), 0);
             });
         },
         FalhaConexao::protocolo},
        {"servidor sem TLS", [&] { return servidor(std::nullopt); }, FalhaConexao::protocolo},
        {"servidor calado", [&] { return peer([](int fd) { EXPECT_TRUE(esperar_fim(fd)); }); },
         FalhaConexao::tempo_esgotado, 300ms},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // Must stay in scope until the connection attempt is over, since it owns the server.
        const Alvo alvo = c.alvo();
        std::string erro;
        // No case expects outra, so a path that forgets to set the kind fails the comparison.
        FalhaConexao falha = FalhaConexao::outra;
        auto canal =
            ws::conectar_ate(alvo.url, erro, falha, std::chrono::steady_clock::now() + c.prazo);
        EXPECT_EQ(canal != nullptr, c.falha == FalhaConexao::nenhuma) << erro;
        EXPECT_EQ(falha, c.falha) << erro;
        if (canal)
            canal->fechar();
    }

    // A stop already asked for: the connection is not even tried.
    PortaFechada fechada;
    std::stop_source parada;
    parada.request_stop();
    std::string erro;
    FalhaConexao falha = FalhaConexao::outra;
    // A closed port would give recusada if it were tried, so cancelada shows that the stop was
    // looked at first.
    EXPECT_FALSE(conectar_websocket(em(fechada.porta()), erro, falha, parada.get_token()));
    EXPECT_EQ(falha, FalhaConexao::cancelada) << erro;
}

}  // namespace
