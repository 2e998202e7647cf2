// The WebSocket client against a hand-written peer, for replies and frames a library server
// never sends, and for checking every byte the client writes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "servidor/canal_websocket.h"
#include "servidor/conexao_websocket.h"
#include "servidor/websocket_detalhes.h"
#include "testes/apoio/ws/fixtures_ws.h"

using namespace kiv::servidor;
using namespace kiv::testes;

namespace {

// Copies the bytes as they are, so accented text counts in UTF-8: "olá" gives 4 bytes.
std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// The caller supplies a whole header line without its line end, so a case can change the name, the
// spacing or the entire header. The two line ends added here close that line and the head.
std::string resposta_101(const std::string& linha_aceite) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           linha_aceite + "\r\n\r\n";
}

// Completes the handshake with a correct accept and returns the request head.
std::string aceitar(int fd, const std::string& depois_da_cabeca = "") {
    // The request has to be read first, because the accept value is computed from the key in it.
    // Anything in depois_da_cabeca leaves in the same write as the head.
    const std::string pedido = ler_pedido_http(fd);
    enviar_tudo(fd, resposta_101("Sec-WebSocket-Accept: " + aceite_para(chave_do_pedido(pedido))) +
                        depois_da_cabeca);
    return pedido;
}

std::string url(const PeerBruto& p, const std::string& caminho = "/") {
    return "ws://localhost:" + std::to_string(p.porta()) + caminho;
}

class WebSocketBruto : public ::testing::Test {
  protected:
    AmbienteWs ambiente_{std::nullopt, std::nullopt};
    // Reused by successive receives. The failing cases check that it ends up empty, so that no
    // part of a broken message reaches the caller.
    std::vector<uint8_t> msg_;
};

TEST_F(WebSocketBruto, PedidoExato) {
    std::string pedido;
    // The lambda runs on the peer's thread and writes to pedido, so the test may read it only
    // after peer.esperar().
    PeerBruto peer([&](int fd) { pedido = aceitar(fd); });
    std::string erro;
    auto c = conectar_websocket(url(peer, "/ws/sessao?token=t1"), erro);
    ASSERT_TRUE(c) << erro;
    peer.esperar();
    const std::string chave = chave_do_pedido(pedido);
    // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, hence
    // 24. The key changes with each connection, so it is taken from the request and put back into
    // the expected text.
    EXPECT_EQ(chave.size(), 24u);  // 16 bytes in Base64
    EXPECT_EQ(
        pedido,
        "GET /ws/sessao?token=t1 HTTP/1.1\r\nHost: localhost:" + std::to_string(peer.porta()) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + chave +
            "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: KIV Dazovo "
            "Dadevi\r\n\r\n");
}

TEST_F(WebSocketBruto, RespostasDoServidor) {
    struct Caso {
        std::string nome;
        // Builds the reply from the expected accept value.
        std::function<std::string(const std::string&)> resposta;
        std::string erro;  // empty: accepted
    };
    // The header name matches in any case and spaces around the value are ignored, but the name
    // must start a line and the value must match the key sent. A head that ends early, or that
    // passes 9000 bytes with no blank line, is reported with the time-out message.
    const std::vector<Caso> casos = {
        {"aceite em qualquer caixa e com espaços",
         [](const std::string& a) { return resposta_101("sec-WEBSOCKET-accept:    " + a + "  "); },
         ""},
        {"aceite sem espaço",
         [](const std::string& a) { return resposta_101("SEC-WEBSOCKET-ACCEPT:" + a); }, ""},
        {"aceite errado",
         [](const std::string&) {
             // A well-formed accept value that does not belong to the random key of this request.
             return resposta_101("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
         },
         "Resposta inválida do servidor (WebSocket)."},
        {"aceite ausente", [](const std::string&) { return resposta_101("X-Nada: 1"); },
         "Resposta inválida do servidor (WebSocket)."},
        {"aceite só dentro de outro valor",
         [](const std::string& a) { return resposta_101("X-Eco: Sec-WebSocket-Accept: " + a); },
         "Resposta inválida do servidor (WebSocket)."},
        {"status 200",
         [](const std::string& a) {
             // The accept value is right here, so the status alone must cause the refusal.
             return "HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n";
         },
         "O servidor recusou a conexão (HTTP 200)."},
        {"status 403",
         [](const std::string&) { return std::string("HTTP/1.1 403 Proibido\r\n\r\n"); },
         "O servidor recusou a conexão (HTTP 403)."},
        {"fim sem cabeça", [](const std::string&) { return std::string("HTTP/1.1 101 X\r\n"); },
         "Conexão com o servidor: tempo esgotado."},
        {"cabeça grande demais",
         [](const std::string&) { return "HTTP/1.1 101 X\r\nX: " + std::string(9000, 'a'); },
         "Conexão com o servidor: tempo esgotado."},
    };
    for (const auto& c : casos) {
        PeerBruto peer([&](int fd) {
            const std::string pedido = ler_pedido_http(fd);
            enviar_tudo(fd, c.resposta(aceite_para(chave_do_pedido(pedido))));
        });
        std::string erro;
        auto canal = conectar_websocket(url(peer), erro);
        EXPECT_EQ(erro, c.erro) << c.nome;
        // The two results must agree: a channel comes back exactly when erro is empty.
        EXPECT_EQ(canal != nullptr, c.erro.empty()) << c.nome;
    }
}

TEST_F(WebSocketBruto, SemRespostaAtePrazo) {
    PeerBruto peer([](int fd) {
        ler_pedido_http(fd);
        // Silent until the client gives up and closes.
        EXPECT_TRUE(esperar_fim(fd));
    });
    std::string erro;
    const auto inicio = std::chrono::steady_clock::now();
    // conectar_ate takes the deadline as a point in time, which lets the test use 300 ms. As
    // inicio is read before the call, the elapsed time checked below cannot come out short.
    auto c = ws::conectar_ate(url(peer), erro, inicio + 300ms);
    EXPECT_FALSE(c);
    EXPECT_EQ(erro, "Conexão com o servidor: tempo esgotado.");
    EXPECT_GE(std::chrono::steady_clock::now() - inicio, 300ms);
}

TEST_F(WebSocketBruto, ApertoDeMaoTlsSemRespostaAtePrazo) {
    // The peer accepts the connection but never answers the TLS handshake. The deadline must cover
    // that phase too, and it is reported as a TLS failure, not with the time-out text used when
    // the HTTP reply is missing.
    PeerBruto peer([](int fd) { EXPECT_TRUE(esperar_fim(fd)); });
    std::string erro;
    auto c = ws::conectar_ate("wss://localhost:" + std::to_string(peer.porta()), erro,
                              std::chrono::steady_clock::now() + 300ms);
    EXPECT_FALSE(c);
    EXPECT_EQ(erro, "Conexão com o servidor: falha na conexão segura (TLS).");
}

TEST_F(WebSocketBruto, PrimeiroQuadroJuntoComACabeca) {
    PeerBruto peer([](int fd) {
        // Head and two frames in one write: the client reads them in one go.
        auto q1 = quadro_servidor(true, 0x1, bytes("primeiro"));
        auto q2 = quadro_servidor(true, 0x2, bytes("segundo"));
        std::string junto(q1.begin(), q1.end());
        junto.append(q2.begin(), q2.end());
        // The client may read past the blank line that ends the head. Those bytes must be kept for
        // the first receber_mensagem; dropping them would lose one or both frames.
        aceitar(fd, junto);
        esperar_fim(fd);
    });
    std::string erro;
    auto c = conectar_websocket(url(peer), erro);
    ASSERT_TRUE(c) << erro;
    ASSERT_EQ(c->receber_mensagem(msg_, 100), MENSAGEM_TEXTO);
    EXPECT_EQ(msg_, bytes("primeiro"));
    ASSERT_EQ(c->receber_mensagem(msg_, 100), MENSAGEM_BINARIA);
    EXPECT_EQ(msg_, bytes("segundo"));
    c->fechar();
}

TEST_F(WebSocketBruto, TodoQuadroDoClienteVemMascarado) {
    // More than 65535 bytes, so the frame needs the 8-byte length form, while "olá" and the empty
    // message fit the short one.
    const auto grande = std::vector<uint8_t>(70000, 0x5a);
    std::vector<QuadroCliente> quadros;
    PeerBruto peer([&](int fd) {
        aceitar(fd);
        for (int i = 0; i < 3; ++i) {
            // A frame that does not arrive is left out of the list, and the size check at the end
            // of the test then fails.
            if (auto q = ler_quadro(fd)) {
                quadros.push_back(*q);
            }
        }
        // A masked ping from the server (allowed), then a close with code 1001 and a reason.
        const uint8_t m[4] = {9, 8, 7, 6};
        auto ping = quadro_servidor(true, 0x9, bytes("eco?"), m);
        enviar_tudo(fd, ping.data(), ping.size());
        // Waits for the pong before sending the close, so the two replies come in a known order.
        if (auto q = ler_quadro(fd)) {
            quadros.push_back(*q);
        }
        // The first two bytes are the close code, high byte first: 0x03 * 256 + 0xe9 = 1001. The
        // rest is the reason text.
        auto fim = quadro_servidor(true, 0x8, {0x03, 0xe9, 'a', 't', 'e'});
        enviar_tudo(fd, fim.data(), fim.size());
        if (auto q = ler_quadro(fd)) {
            quadros.push_back(*q);
        }
        EXPECT_TRUE(esperar_fim(fd));
    });
    std::string erro;
    auto c = conectar_websocket(url(peer), erro);
    ASSERT_TRUE(c) << erro;
    ASSERT_TRUE(c->enviar_texto("olá"));
    ASSERT_TRUE(c->enviar_binario(grande.data(), grande.size()));
    ASSERT_TRUE(c->enviar_binario(nullptr, 0));
    // The client answers the ping and the close inside this one call; neither is returned as a
    // message, and the call ends with MENSAGEM_FECHADO.
    EXPECT_EQ(c->receber_mensagem(msg_, 100), MENSAGEM_FECHADO);
    // quadros is filled on the peer's thread, so it is read only after that thread is done.
    peer.esperar();

    ASSERT_EQ(quadros.size(), 5u);
    // The pong (0xA) must carry the ping's payload after unmasking. The close reply (0x8) repeats
    // the code 1001 without the reason.
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> esperados = {
        {0x1, bytes("olá")}, {0x2, grande}, {0x2, {}}, {0xA, bytes("eco?")}, {0x8, {0x03, 0xe9}}};
    for (size_t i = 0; i < quadros.size(); ++i) {
        EXPECT_TRUE(quadros[i].mascarado) << i;
        EXPECT_TRUE(quadros[i].final) << i;
        EXPECT_EQ(quadros[i].opcode, esperados[i].first) << i;
        EXPECT_EQ(quadros[i].carga, esperados[i].second) << i;
    }
}

TEST_F(WebSocketBruto, FragmentosMascaradosEPongIgnorado) {
    PeerBruto peer([](int fd) {
        aceitar(fd);
        const uint8_t m[4] = {0xde, 0xad, 0xbe, 0xef};
        std::vector<uint8_t> tudo;
        // One text message in three fragments, with a pong in between that must not disturb it.
        // Masked and unmasked frames are mixed, so the client has to decide for each frame whether
        // to unmask. The 300-byte fragment also uses the 2-byte length form.
        for (const auto& q :
             {quadro_servidor(false, 0x1, bytes("Olá, "), m), quadro_servidor(true, 0xA, {}),
              quadro_servidor(false, 0x0, std::vector<uint8_t>(300, 'x')),
              quadro_servidor(true, 0x0, bytes("fim"), m)}) {
            tudo.insert(tudo.end(), q.begin(), q.end());
        }
        enviar_tudo(fd, tudo.data(), tudo.size());
        esperar_fim(fd);
    });
    std::string erro;
    auto c = conectar_websocket(url(peer), erro);
    ASSERT_TRUE(c) << erro;
    ASSERT_EQ(c->receber_mensagem(msg_, 1000), MENSAGEM_TEXTO);
    // The parts add up to 6 + 300 + 3 = 309 bytes, under the limit of 1000.
    EXPECT_EQ(msg_, bytes("Olá, " + std::string(300, 'x') + "fim"));
    c->fechar();
}

TEST_F(WebSocketBruto, QuadrosQueFecham) {
    struct Caso {
        std::string nome;
        std::vector<std::vector<uint8_t>> quadros;
        size_t maximo;
    };
    // The limit counts the whole message: fragments of 60 and 41 bytes each fit in 100, but
    // together make 101. The huge 64-bit length must be refused from the header, before memory is
    // reserved for it. In the last case the header promises 10 bytes and two arrive.
    const std::vector<Caso> casos = {
        {"continuação sem início", {quadro_servidor(true, 0x0, bytes("x"))}, 100},
        {"novo texto no meio de uma mensagem",
         {quadro_servidor(false, 0x2, bytes("a")), quadro_servidor(true, 0x1, bytes("b"))},
         100},
        {"controle com mais de 125 bytes",
         {quadro_servidor(true, 0x9, std::vector<uint8_t>(126, 0))},
         100},
        {"opcode de dados reservado", {quadro_servidor(true, 0x3, bytes("x"))}, 100},
        {"máximo + 1 em fragmentos",
         {quadro_servidor(false, 0x2, std::vector<uint8_t>(60, 1)),
          quadro_servidor(true, 0x0, std::vector<uint8_t>(41, 1))},
         100},
        {"comprimento de 64 bits enorme",
         {{0x82, 127, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
         100},
        {"fim do fluxo no meio do quadro", {{0x82, 10, 'a', 'b'}}, 100},
    };
    for (const auto& c : casos) {
        PeerBruto peer([&](int fd) {
            aceitar(fd);
            for (const auto& q : c.quadros) {
                enviar_tudo(fd, q.data(), q.size());
            }
            // The client closes its side; for the short frame, we do.
            if (c.nome.starts_with("fim do fluxo")) {
                // Ends only the sending direction, so the peer can still see the client close in
                // esperar_fim.
                shutdown(fd, SHUT_WR);
            }
            EXPECT_TRUE(esperar_fim(fd)) << c.nome;
        });
        std::string erro;
        auto canal = conectar_websocket(url(peer), erro);
        ASSERT_TRUE(canal) << erro;
        EXPECT_EQ(canal->receber_mensagem(msg_, c.maximo), MENSAGEM_FECHADO) << c.nome;
        // Fragments that arrived before the failure must be discarded as well, such as the "a" in
        // the second case.
        EXPECT_TRUE(msg_.empty()) << c.nome;
        EXPECT_FALSE(canal->enviar_texto("depois")) << c.nome;
        peer.esperar();
    }
}

TEST_F(WebSocketBruto, QuadroForaDasRegrasFechaComErroDeProtocolo) {
    // No extension is ever negotiated, so a reserved bit, like any other broken framing
    // rule, ends the connection with close code 1002 (0x03EA) before anything is returned.
    struct Caso {
        std::string nome;
        std::vector<uint8_t> bytes;
    };
    // The first byte of a frame holds the final bit (0x80), three reserved bits (0x40, 0x20, 0x10)
    // and the opcode in the low four: a final text frame, 0x81, becomes 0xC1 with RSV1. The frame
    // is taken by value, so texto itself stays unchanged.
    auto com_bits = [](std::vector<uint8_t> q, uint8_t bits) {
        q[0] |= bits;
        return q;
    };
    const auto texto = quadro_servidor(true, 0x1, bytes("oi"));
    std::vector<uint8_t> segundo_fragmento_rsv = quadro_servidor(false, 0x2, bytes("a"));
    // The first fragment is valid and the second carries the reserved bit, so the check must run
    // on each frame, not just on the one that starts a message.
    const auto resto = com_bits(quadro_servidor(true, 0x0, bytes("b")), 0x40);
    segundo_fragmento_rsv.insert(segundo_fragmento_rsv.end(), resto.begin(), resto.end());
    const std::vector<Caso> casos = {
        {"RSV1 num texto", com_bits(texto, 0x40)},
        {"RSV2 num binário", com_bits(quadro_servidor(true, 0x2, bytes("x")), 0x20)},
        {"RSV3 num ping", com_bits(quadro_servidor(true, 0x9, {}), 0x10)},
        {"RSV1 no segundo fragmento", segundo_fragmento_rsv},
        {"ping fragmentado", quadro_servidor(false, 0x9, bytes("p"))},
        {"controle com mais de 125 bytes",
         quadro_servidor(true, 0x8, std::vector<uint8_t>(126, 0))},
        {"opcode de controle reservado", quadro_servidor(true, 0xB, {})},
        {"opcode de dados reservado", quadro_servidor(true, 0x3, bytes("x"))},
        {"continuação sem início", quadro_servidor(true, 0x0, bytes("x"))},
        {"comprimento de 64 bits com o bit de cima", {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : casos) {
        std::optional<QuadroCliente> resposta;
        PeerBruto peer([&](int fd) {
            aceitar(fd);
            enviar_tudo(fd, c.bytes.data(), c.bytes.size());
            // The reply is read before waiting for the end: the client has to send its close frame
            // first and only then drop the connection.
            resposta = ler_quadro(fd);
            EXPECT_TRUE(esperar_fim(fd)) << c.nome;
        });
        std::string erro;
        auto canal = conectar_websocket(url(peer), erro);
        ASSERT_TRUE(canal) << erro;
        EXPECT_EQ(canal->receber_mensagem(msg_, 1000), MENSAGEM_FECHADO) << c.nome;
        EXPECT_TRUE(msg_.empty()) << c.nome;
        EXPECT_FALSE(canal->enviar_texto("depois")) << c.nome;
        peer.esperar();
        // Must be an ASSERT, since the lines below dereference resposta.
        ASSERT_TRUE(resposta.has_value()) << c.nome;
        EXPECT_EQ(resposta->opcode, 0x8) << c.nome;
        EXPECT_TRUE(resposta->final && resposta->mascarado) << c.nome;
        EXPECT_EQ(resposta->carga, (std::vector<uint8_t>{0x03, 0xEA})) << c.nome;
    }
}

TEST_F(WebSocketBruto, FecharAcordaEnvioBloqueado) {
    // The peer never reads: a 64 MiB send fills the socket buffers and waits for room.
    std::promise<void> chegou, terminar;
    auto terminado = terminar.get_future();
    PeerBruto peer([&](int fd) {
        aceitar(fd);
        pollfd p{fd, POLLIN, 0};
        // poll only reports that bytes are there and takes none, so the buffers keep filling until
        // the sender blocks.
        EXPECT_EQ(poll(&p, 1, 10000), 1);
        chegou.set_value();
        // The 10-second cap lets this thread end even if the test returns early and never sets
        // terminar.
        terminado.wait_for(10s);
    });
    std::string erro;
    auto c = conectar_websocket(url(peer), erro);
    ASSERT_TRUE(c) << erro;
    const std::vector<uint8_t> grande(64 << 20, 1);
    auto envio = std::async(std::launch::async,
                            [&] { return c->enviar_binario(grande.data(), grande.size()); });
    // Closing before the send is under way would test a send on a closed channel instead of one
    // that is blocked.
    chegou.get_future().wait();
    c->fechar();
    // The send has no progress to make, so it can finish within 5 seconds only if fechar, called
    // from this thread, wakes it.
    ASSERT_EQ(envio.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(envio.get());
    terminar.set_value();
}

// The tunnel over a peer that stops reading: the send limit ends a send that makes no
// progress and closes the tunnel, a peer that reads slowly keeps it going, and
// interromper_envio (the tunnel has no half close) ends a blocked send at once.
TEST_F(WebSocketBruto, TunelComParQueNaoLeOuLeDevagar) {
    struct Caso {
        const char* nome;
        // Zero means no limit, so only interromper_envio can end the third case.
        int64_t limite_ms;
        bool leitor_lento;
        bool interromper;
        bool resultado;
        // Tells apart two sends that both return false: true when the limit ran out, false when
        // the send was interrupted.
        bool esgotado;
    };
    const Caso casos[] = {
        {"par que não lê, limite de 300 ms", 300, false, false, false, true},
        {"par que lê devagar, limite de 400 ms", 400, true, false, true, false},
        {"par que não lê, sem limite, interrompido", 0, false, true, false, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // The slow reader takes 8 MiB in pieces of at most 64 KiB, so at least 128 reads with a 10
        // ms pause each, or 1.28 s. That is well past its 400 ms limit, so the case passes only if
        // the limit restarts on progress. The others use 64 MiB so that the buffers cannot swallow
        // the whole message.
        const size_t total = c.leitor_lento ? size_t{8} << 20 : size_t{64} << 20;
        std::promise<void> chegou, terminar;
        auto terminado = terminar.get_future();
        PeerBruto peer([&](int fd) {
            aceitar(fd);
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 10000), 1);
            chegou.set_value();
            if (!c.leitor_lento) {
                terminado.wait_for(10s);
                return;
            }
            std::vector<uint8_t> buffer(65536);
            for (size_t lidos = 0; lidos < total;) {
                if (poll(&p, 1, 10000) != 1) {
                    return;
                }
                const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    return;
                }
                // Counts raw socket bytes, frame header included, so the loop ends no later than
                // the payload's last byte.
                lidos += static_cast<size_t>(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a slow peer
            }
        });
        // Whatever fails below, the peer's thread is let go before it is joined.
        struct Soltar {
            std::promise<void>& terminar;
            // Declared after peer and therefore destroyed before it, also when an ASSERT returns
            // early. A promise can be set once, so nothing else in the loop may call
            // terminar.set_value().
            ~Soltar() { terminar.set_value(); }
        } soltar{terminar};
        std::string erro;
        auto canal = conectar_websocket(url(peer, "/ws/sessao?token=t"), erro);
        ASSERT_TRUE(canal) << erro;
        ConexaoWebSocket tunel(std::move(canal), "par");
        tunel.definir_limite_envio(c.limite_ms);
        const std::vector<uint8_t> dados(total, 5);
        auto envio = std::async(std::launch::async,
                                [&] { return tunel.escrever(dados.data(), dados.size()); });
        // Without this wait, the interruption below could come before there is a blocked send to
        // interrupt.
        chegou.get_future().wait();
        if (c.interromper) {
            tunel.interromper_envio();
        }
        const auto pronto = envio.wait_for(10s);
        // The destructor of a future from std::async waits for its task. If the send is still
        // stuck, closing the tunnel lets it finish; otherwise the ASSERT below would return into
        // that wait and hang.
        if (pronto != std::future_status::ready) {
            tunel.fechar();
        }
        ASSERT_EQ(pronto, std::future_status::ready);
        EXPECT_EQ(envio.get(), c.resultado);
        EXPECT_EQ(tunel.envio_esgotado(), c.esgotado);
        if (!c.resultado) {
            // Closed whole: reading ends as well.
            uint8_t byte = 0;
            EXPECT_FALSE(tunel.ler(&byte, 1));
        }
    }
}

TEST_F(WebSocketBruto, ErrosDeConexao) {
    PortaFechada fechada;
    std::string erro;
    EXPECT_FALSE(conectar_websocket("wss://localhost:" + std::to_string(fechada.porta()), erro));
    EXPECT_EQ(erro, "Conexão: não foi possível conectar ao servidor.");
    // The .invalid top-level domain is reserved and never resolves, so the DNS failure does not
    // depend on the network the test runs on.
    EXPECT_FALSE(conectar_websocket("wss://nao-existe.invalid/", erro));
    EXPECT_EQ(erro, "Conexão: servidor não encontrado (DNS).");
    // One address for each rule: the scheme must be right and present, the port must lie between 1
    // and 65535, and the host must not be empty.
    for (const char* u : {"https://localhost/", "localhost", "wss://localhost:0/",
                          "wss://localhost:70000/", "wss:///x"}) {
        EXPECT_FALSE(conectar_websocket(u, erro));
        EXPECT_EQ(erro, "Endereço do servidor inválido (use wss://).") << u;
    }
}

}  // namespace
