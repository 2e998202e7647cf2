// Proxies: a real tinyproxy with Basic credentials in front of the TLS WebSocket server, and a
// hand-written proxy for the exact CONNECT request and replies tinyproxy never gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "servidor/canal_websocket.h"
#include "servidor/websocket_detalhes.h"
#include "testes/apoio/ws/fixtures_ws.h"

using namespace kiv::servidor;
using namespace kiv::testes;

namespace {

constexpr const char* RECUSA_407 = "O proxy recusou a conexão (HTTP 407).";

class ProxyReal : public ::testing::Test {
  protected:
    ProxyReal()
        : ca_(pasta_.caminho()),
          ambiente_(ca_.certificado().string(), std::nullopt),
          servidor_(ca_.emitir("localhost", "localhost")),
          proxy_(pasta_.caminho(), servidor_.porta(), "usuario", "s3nha") {}

    std::string proxy(const std::string& credenciais) const {
        return "http://" + credenciais + "127.0.0.1:" + std::to_string(proxy_.porta());
    }

    // "ok" after an echo through the channel, else the error text.
    std::string tentar() {
        std::string erro;
        auto c =
            conectar_websocket("wss://localhost:" + std::to_string(servidor_.porta()) + "/", erro);
        if (!c) {
            return erro;
        }
        std::vector<uint8_t> m;
        if (!c->enviar_texto("eco") || c->receber_mensagem(m, 100) != MENSAGEM_TEXTO) {
            return "eco falhou";
        }
        return "ok";
    }

    PastaTemporaria pasta_;
    AutoridadeTeste ca_;
    AmbienteWs ambiente_;
    ServidorWs servidor_;
    Tinyproxy proxy_;
};

TEST_F(ProxyReal, ConexaoAtravessaOProxyComCredenciais) {
    ambiente_.definir("https_proxy", proxy("usuario:s3nha@"));
    EXPECT_EQ(tentar(), "ok");
    EXPECT_TRUE(proxy_.registro().esperar("CONNECT localhost:" + std::to_string(servidor_.porta())))
        << proxy_.registro().tudo();
}

TEST_F(ProxyReal, ValoresSemEsquemaEVariaveisSeguintes) {
    ambiente_.definir("https_proxy", "");
    ambiente_.definir("ALL_PROXY",
                      "usuario:s3nha@127.0.0.1:" + std::to_string(proxy_.porta()) + "/");
    EXPECT_EQ(tentar(), "ok");
    EXPECT_TRUE(proxy_.registro().esperar("CONNECT localhost:"));
}

TEST_F(ProxyReal, CredenciaisAusentesOuErradasRecusadas) {
    ambiente_.definir("https_proxy", proxy(""));
    EXPECT_EQ(tentar(), RECUSA_407);
    // tinyproxy answers wrong credentials with 401; the text carries whatever came.
    ambiente_.definir("https_proxy", proxy("usuario:errada@"));
    EXPECT_EQ(tentar(), "O proxy recusou a conexão (HTTP 401).");
}

TEST_F(ProxyReal, ListaNoProxy) {
    // Without credentials the proxy refuses, so 407 shows that it was used.
    ambiente_.definir("https_proxy", proxy(""));
    struct Caso {
        std::map<std::string, std::optional<std::string>> ambiente;
        std::string esperado;
    };
    const std::vector<Caso> casos = {
        {{{"no_proxy", "localhost"}}, "ok"},
        {{{"no_proxy", ".localhost"}}, "ok"},
        {{{"no_proxy", "*"}}, "ok"},
        {{{"no_proxy", "outro.exemplo,,   localhost"}}, "ok"},
        {{{"no_proxy", "   "}}, RECUSA_407},
        {{{"no_proxy", "host"}}, RECUSA_407},
        {{{"no_proxy", "localhost "}}, RECUSA_407},
        {{{"NO_PROXY", "localhost"}}, "ok"},
        {{{"no_proxy", ""}, {"NO_PROXY", "localhost"}}, RECUSA_407},
    };
    for (const auto& c : casos) {
        std::vector<std::unique_ptr<VariavelAmbiente>> vars;
        std::string desc;
        for (const char* nome : {"no_proxy", "NO_PROXY"}) {
            auto it = c.ambiente.find(nome);
            const auto valor = it == c.ambiente.end() ? std::nullopt : it->second;
            vars.push_back(std::make_unique<VariavelAmbiente>(nome, valor));
            desc += std::string(nome) + "=" + (valor ? "'" + *valor + "' " : "(ausente) ");
        }
        EXPECT_EQ(tentar(), c.esperado) << desc;
    }
}

TEST_F(ProxyReal, EsquemaSocks5EhIgnorado) {
    // Only the first value counts: the http one after it, refused by the proxy, is not used.
    ambiente_.definir("https_proxy", "socks5://127.0.0.1:" + std::to_string(proxy_.porta()));
    ambiente_.definir("HTTPS_PROXY", proxy(""));
    EXPECT_EQ(tentar(), "ok");
}

TEST_F(ProxyReal, ProxyInalcancavel) {
    PortaFechada fechada;
    ambiente_.definir("https_proxy", "http://127.0.0.1:" + std::to_string(fechada.porta()));
    EXPECT_EQ(tentar(), "Proxy: não foi possível conectar ao servidor.");
    ambiente_.definir("https_proxy", "http://nao-existe.invalid:3128");
    EXPECT_EQ(tentar(), "Proxy: servidor não encontrado (DNS).");
}

// When the proxy is what failed, the kind says so: the server behind it was never tried,
// and a sentence about the server would send the user to mend the wrong address.
TEST_F(ProxyReal, FalhaDoProxyTemTipoDoProxy) {
    PortaFechada fechada;
    const std::string url = "wss://localhost:" + std::to_string(servidor_.porta()) + "/";
    struct Caso {
        const char* nome;
        std::string proxy;  // https_proxy; empty: unset
        FalhaConexao falha;
        std::string proxy_nomeado;  // what proxy_para names
    };
    const std::string real = "127.0.0.1:" + std::to_string(proxy_.porta());
    const std::string fechado = "127.0.0.1:" + std::to_string(fechada.porta());
    const Caso casos[] = {
        {"nada atende no proxy", "http://" + fechado, FalhaConexao::proxy_fechado, fechado},
        {"nome do proxy desconhecido", "http://nao-existe.invalid:3128",
         FalhaConexao::proxy_inalcancavel, "nao-existe.invalid:3128"},
        {"proxy sem as credenciais", "http://" + real, FalhaConexao::proxy_recusou, real},
        {"proxy com as credenciais", proxy("usuario:s3nha@"), FalhaConexao::nenhuma, real},
        {"proxy IPv6 fechado", "http://[::1]:" + std::to_string(fechada.porta()),
         FalhaConexao::proxy_fechado, "[::1]:" + std::to_string(fechada.porta())},
        // Without a proxy the same failures are the server's own.
        {"sem proxy, porta fechada", "", FalhaConexao::recusada, ""},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        ambiente_.definir("https_proxy",
                          c.proxy.empty() ? std::nullopt : std::optional<std::string>(c.proxy));
        const std::string alvo =
            c.proxy.empty() ? "wss://localhost:" + std::to_string(fechada.porta()) + "/" : url;
        std::string erro;
        FalhaConexao falha = FalhaConexao::outra;
        auto canal = conectar_websocket(alvo, erro, falha);
        EXPECT_EQ(falha, c.falha) << erro;
        EXPECT_EQ(proxy_para(alvo), c.proxy_nomeado);
        if (canal)
            canal->fechar();
    }
}

// The hand-written proxy: checks the CONNECT request byte for byte, then answers.
class ProxyBruto : public ::testing::Test {
  protected:
    AmbienteWs ambiente_{std::nullopt, std::nullopt};
};

TEST_F(ProxyBruto, PedidoConnectEHostDaPortaPadrao) {
    for (const std::string url : {"ws://localhost/caminho", "ws://localhost:80/caminho"}) {
        std::string connect, pedido;
        PeerBruto peer([&](int fd) {
            connect = ler_pedido_http(fd);
            enviar_tudo(fd, "HTTP/1.1 200 Connection established\r\nProxy-agent: bruto\r\n\r\n");
            pedido = ler_pedido_http(fd);
            enviar_tudo(fd, "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
                                aceite_para(chave_do_pedido(pedido)) + "\r\n\r\n");
        });
        // The user information runs to the last "@" and is sent percent-decoded.
        ambiente_.definir("http_proxy",
                          "http://us@er:p%40ss@127.0.0.1:" + std::to_string(peer.porta()) + "/");
        std::string erro;
        auto c = conectar_websocket(url, erro);
        EXPECT_TRUE(c) << erro;
        peer.esperar();
        const std::string cred = ws::base64(reinterpret_cast<const uint8_t*>("us@er:p@ss"), 10);
        EXPECT_EQ(connect,
                  "CONNECT localhost:80 HTTP/1.1\r\nHost: localhost:80\r\nProxy-Authorization: "
                  "Basic " +
                      cred + "\r\n\r\n")
            << url;
        EXPECT_TRUE(pedido.starts_with("GET /caminho HTTP/1.1\r\nHost: localhost\r\n")) << pedido;
    }
}

TEST_F(ProxyBruto, HostSemPortaPadraoSobreTls) {
    // The proxy relays "localhost:443" to the TLS server on its ephemeral port.
    PastaTemporaria pasta;
    AutoridadeTeste ca(pasta.caminho());
    ServidorWs servidor(ca.emitir("localhost", "localhost"));
    AmbienteWs ambiente(ca.certificado().string(), std::nullopt);
    std::string connect;
    PeerBruto peer([&](int fd) { encaminhar_como_proxy(fd, servidor.porta(), connect); });
    ambiente.definir("https_proxy", "127.0.0.1:" + std::to_string(peer.porta()));
    std::string erro;
    auto c = conectar_websocket("wss://localhost/", erro);
    ASSERT_TRUE(c) << erro;
    ASSERT_TRUE(c->enviar_texto("cmd:pedido"));
    std::vector<uint8_t> m;
    ASSERT_EQ(c->receber_mensagem(m, 65536), MENSAGEM_TEXTO);
    const std::string json(m.begin(), m.end());
    EXPECT_NE(json.find("\"Host\": \"localhost\""), std::string::npos) << json;
    c->fechar();
    peer.esperar();
    EXPECT_EQ(connect, "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n");
}

TEST_F(ProxyBruto, RespostasQueRecusam) {
    struct Caso {
        std::string resposta;
        std::string esperado;
        FalhaConexao falha;  // a refusal only when the proxy said one
    };
    const Caso casos[] = {
        {"HTTP/1.1 200 OK\r\n\r\nlixo", "O proxy recusou a conexão (HTTP 200).",
         FalhaConexao::protocolo},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", "O proxy recusou a conexão (HTTP 403).",
         FalhaConexao::proxy_recusou},
        {"", "O proxy recusou a conexão (HTTP 0).", FalhaConexao::protocolo},
    };
    for (const auto& [resposta, esperado, tipo] : casos) {
        PeerBruto peer([&](int fd) {
            ler_pedido_http(fd);
            enviar_tudo(fd, resposta);
        });
        ambiente_.definir("https_proxy", "http://127.0.0.1:" + std::to_string(peer.porta()));
        std::string erro;
        FalhaConexao falha = FalhaConexao::nenhuma;
        EXPECT_FALSE(conectar_websocket("wss://localhost/", erro, falha));
        EXPECT_EQ(erro, esperado) << resposta;
        EXPECT_EQ(falha, tipo) << resposta;
        peer.esperar();
    }
}

}  // namespace
