// A connection attempt ends as soon as stop is requested, whichever wait it is in: the
// agent closing must not sit out the 15-second deadline behind a silent proxy or server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "servidor/canal_websocket.h"
#include "testes/apoio/ws/fixtures_ws.h"

using namespace kiv::servidor;
using namespace kiv::testes;

namespace {

struct CasoParada {
    const char* nome;
    bool proxy;       // the silent peer is an HTTP proxy
    bool tls;         // wss:// rather than ws://
    bool ler_pedido;  // stop after the peer received the client's first bytes
};

void PrintTo(const CasoParada& c, std::ostream* s) {
    *s << c.nome;
}

class WebSocketParada : public ::testing::TestWithParam<CasoParada> {};

TEST_P(WebSocketParada, PedidoDeParadaEncerraATentativaNaHora) {
    const CasoParada& caso = GetParam();
    AmbienteWs ambiente(std::nullopt, std::nullopt);
    std::promise<void> recebeu;
    // The peer accepts, optionally waits for the first bytes, and then says nothing until
    // the client gives up and closes.
    PeerBruto peer([&](int fd) {
        if (caso.ler_pedido) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 10000);
        }
        recebeu.set_value();
        esperar_fim(fd, std::chrono::seconds(20));
    });
    const std::string porta = std::to_string(peer.porta());
    if (caso.proxy) {
        ambiente.definir(caso.tls ? "https_proxy" : "http_proxy", "http://127.0.0.1:" + porta);
    }
    const std::string url = std::string(caso.tls ? "wss://" : "ws://") +
                            (caso.proxy ? "servidor.kiv.invalid" : "localhost:" + porta) + "/";

    std::stop_source parada;
    std::string erro;
    auto tentativa = std::async(std::launch::async, [&] {
        return conectar_websocket(url, erro, parada.get_token()) != nullptr;
    });
    ASSERT_EQ(recebeu.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    parada.request_stop();
    ASSERT_EQ(tentativa.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "a tentativa não terminou ao pedido de parada";
    EXPECT_FALSE(tentativa.get());
    EXPECT_FALSE(erro.empty());
    peer.esperar();
}

INSTANTIATE_TEST_SUITE_P(Casos, WebSocketParada,
                         ::testing::Values(CasoParada{"ProxyMudoAntesDoConnect", true, true, false},
                                           CasoParada{"ProxyMudoDepoisDoConnect", true, true, true},
                                           CasoParada{"ProxyMudoSemTls", true, false, true},
                                           CasoParada{"HandshakeTlsSemResposta", false, true, true},
                                           CasoParada{"UpgradeSemResposta", false, false, true}),
                         [](const ::testing::TestParamInfo<CasoParada>& c) {
                             return std::string(c.param.nome);
                         });

// Asked to stop before it starts, the attempt does not wait at all.
TEST(WebSocketParadaPrevia, ParadaJaPedidaNaoEspera) {
    AmbienteWs ambiente(std::nullopt, std::nullopt);
    PeerBruto peer([](int fd) { esperar_fim(fd, std::chrono::seconds(20)); });
    std::stop_source parada;
    parada.request_stop();
    std::string erro;
    auto tentativa = std::async(std::launch::async, [&] {
        return conectar_websocket("wss://localhost:" + std::to_string(peer.porta()) + "/", erro,
                                  parada.get_token()) != nullptr;
    });
    ASSERT_EQ(tentativa.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(tentativa.get());
    // The listener may or may not have seen a connection; let it go either way.
    if (const int fd = conectar_local(peer.porta()); fd >= 0) {
        ::close(fd);
    }
    peer.esperar();
}

}  // namespace
