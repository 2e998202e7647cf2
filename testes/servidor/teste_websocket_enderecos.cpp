// Server addresses end to end: an IPv6 literal reached directly and through proxies, and
// proxy credentials whose password holds "/", "@" or percent escapes, as a proxy receives
// them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "servidor/canal_websocket.h"
#include "servidor/websocket_detalhes.h"
#include "testes/apoio/ws/fixtures_ws.h"

using namespace kiv::servidor;
using namespace kiv::testes;

namespace {

// Listens on [::1] and relays the one connection it accepts to 127.0.0.1:destino, where the
// test servers listen; the client under test only ever sees the IPv6 side.
class RetransmissorIpv6 {
  public:
    explicit RetransmissorIpv6(uint16_t destino) {
        escuta_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 e{};
        e.sin6_family = AF_INET6;
        e.sin6_addr = in6addr_loopback;
        socklen_t t = sizeof e;
        if (escuta_ < 0 || bind(escuta_, reinterpret_cast<sockaddr*>(&e), sizeof e) != 0 ||
            listen(escuta_, 4) != 0 ||
            getsockname(escuta_, reinterpret_cast<sockaddr*>(&e), &t) != 0) {
            throw std::runtime_error("sem escuta em [::1]");
        }
        porta_ = ntohs(e.sin6_port);
        thread_ = std::thread([this, destino] {
            pollfd p = {escuta_, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1 || (p.revents & POLLIN) == 0) {
                return;
            }
            const int cliente = accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
            if (cliente < 0) {
                return;
            }
            aceitou_ = true;
            const int servidor = conectar_local(destino);
            if (servidor >= 0) {
                retransmitir(cliente, servidor);
                close(servidor);
            }
            close(cliente);
        });
    }
    ~RetransmissorIpv6() {
        // Ends a wait for a client that never came.
        shutdown(escuta_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        close(escuta_);
    }
    RetransmissorIpv6(const RetransmissorIpv6&) = delete;
    RetransmissorIpv6& operator=(const RetransmissorIpv6&) = delete;
    uint16_t porta() const { return porta_; }
    // Joins the relay (after the client closed) and tells whether it had a client.
    bool aceitou() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return aceitou_;
    }

  private:
    int escuta_ = -1;
    uint16_t porta_ = 0;
    bool aceitou_ = false;
    std::thread thread_;
};

std::string texto(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// The request head as the server received it (the test server echoes it as JSON).
std::string pedido_visto(CanalWebSocket& c) {
    std::vector<uint8_t> m;
    if (!c.enviar_texto("cmd:pedido") || c.receber_mensagem(m, 65536) != MENSAGEM_TEXTO) {
        return "(sem resposta)";
    }
    return texto(m);
}

class EnderecoIpv6 : public ::testing::Test {
  protected:
    PastaTemporaria pasta_;
    AutoridadeTeste ca_{pasta_.caminho()};
    AmbienteWs ambiente_{ca_.certificado().string(), std::nullopt};
};

// The certificate names the address ::1 (the fixture writes the text after "DNS:", so a
// second entry adds the IP name).
TEST_F(EnderecoIpv6, TlsNoLiteralComColchetesSoNoHost) {
    ServidorWs servidor(ca_.emitir("localhost,IP:::1", "ipv6"));
    RetransmissorIpv6 ipv6(servidor.porta());
    const std::string autoridade = "[::1]:" + std::to_string(ipv6.porta());
    std::string erro;
    auto c = conectar_websocket("wss://" + autoridade + "/ws?x=1", erro);
    ASSERT_TRUE(c) << erro;
    const std::string json = pedido_visto(*c);
    EXPECT_NE(json.find("\"Host\": \"" + autoridade + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"caminho\": \"/ws?x=1\""), std::string::npos) << json;
    c->fechar();
    c.reset();
    EXPECT_TRUE(ipv6.aceitou());
}

// The address is checked against the certificate like a name: one issued only for
// "localhost" does not do for [::1].
TEST_F(EnderecoIpv6, CertificadoSemOEnderecoEhRecusado) {
    ServidorWs servidor(ca_.emitir("localhost", "so-nome"));
    RetransmissorIpv6 ipv6(servidor.porta());
    std::string erro;
    EXPECT_FALSE(conectar_websocket("wss://[::1]:" + std::to_string(ipv6.porta()) + "/", erro));
    EXPECT_EQ(erro,
              "Conexão com o servidor: certificado do servidor inválido (conexão recusada por "
              "segurança).");
    EXPECT_TRUE(ipv6.aceitou());
}

// A real proxy asked to CONNECT to the IPv6 literal: it must get the bracketed form to reach
// the server at all.
TEST_F(EnderecoIpv6, ProxyRealConectaAoLiteral) {
    ServidorWs servidor(ca_.emitir("localhost,IP:::1", "ipv6"));
    RetransmissorIpv6 ipv6(servidor.porta());
    Tinyproxy proxy(pasta_.caminho(), ipv6.porta(), "usuario", "s3nha");
    ambiente_.definir("https_proxy",
                      "http://usuario:s3nha@127.0.0.1:" + std::to_string(proxy.porta()));
    const std::string autoridade = "[::1]:" + std::to_string(ipv6.porta());
    std::string erro;
    auto c = conectar_websocket("wss://" + autoridade + "/", erro);
    ASSERT_TRUE(c) << erro << "\n" << proxy.registro().tudo();
    const std::string json = pedido_visto(*c);
    EXPECT_NE(json.find("\"Host\": \"" + autoridade + "\""), std::string::npos) << json;
    c->fechar();
    c.reset();
    EXPECT_TRUE(ipv6.aceitou());
}

// The hand-written proxy reads the exact CONNECT request, then relays to the TLS server.
// Proxy values whose password holds characters that once cut it.
TEST_F(EnderecoIpv6, CredenciaisDecodificadasEAlvoComColchetes) {
    ServidorWs servidor(ca_.emitir("localhost,IP:::1", "ipv6"));
    struct Caso {
        std::string usuario_no_valor;  // as written in https_proxy, before "@host"
        std::string credenciais;       // what the proxy must receive, before Base64
    };
    const std::vector<Caso> casos = {
        {"usuario:pa/ss", "usuario:pa/ss"},
        {"usuario:p@ss/w@rd", "usuario:p@ss/w@rd"},
        {"us%40er:s%2Fe%3Anh%25a", "us@er:s/e:nh%a"},
        {"jos%C3%A9:senha%20com%20espa%C3%A7o", "josé:senha com espaço"},
        {"u:100%", "u:100%"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.usuario_no_valor);
        std::string connect;
        PeerBruto peer([&](int fd) { encaminhar_como_proxy(fd, servidor.porta(), connect); });
        ambiente_.definir("https_proxy", "http://" + caso.usuario_no_valor +
                                             "@127.0.0.1:" + std::to_string(peer.porta()) + "/");
        std::string erro;
        auto c = conectar_websocket("wss://[::1]:8443/", erro);
        ASSERT_TRUE(c) << erro;
        const std::string json = pedido_visto(*c);
        EXPECT_NE(json.find("\"Host\": \"[::1]:8443\""), std::string::npos) << json;
        c->fechar();
        peer.esperar();
        const std::string cred = ws::base64(
            reinterpret_cast<const uint8_t*>(caso.credenciais.data()), caso.credenciais.size());
        EXPECT_EQ(connect,
                  "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
                  "Proxy-Authorization: Basic " +
                      cred + "\r\n\r\n");
    }
}

}  // namespace
