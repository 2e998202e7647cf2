// The session tunnel over a real WebSocket server (TLS, the library-based echo server):
// byte-stream semantics over message boundaries, the message limit, text inside the
// tunnel, the watchdog's read time-out and closing from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "servidor/canal_websocket.h"
#include "servidor/conexao_websocket.h"
#include "testes/apoio/ws/fixtures_ws.h"

using namespace kiv::servidor;
using namespace kiv::testes;
using namespace std::chrono_literals;

namespace {

using Relogio = std::chrono::steady_clock;

std::vector<uint8_t> padrao(size_t n, uint8_t semente) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 131 + semente);
    }
    return v;
}

class Tunel : public ::testing::Test {
  protected:
    Tunel()
        : ca_(pasta_.caminho()),
          ambiente_(ca_.certificado().string(), std::nullopt),
          servidor_(ca_.emitir("localhost", "localhost")) {
        std::string erro;
        auto canal = conectar_websocket(
            "wss://localhost:" + std::to_string(servidor_.porta()) + "/ws/sessao?token=ab", erro);
        if (!canal) {
            throw std::runtime_error(erro);
        }
        // The echo server's commands are text messages, which the tunnel never sends: the
        // test keeps a second handle on the channel for them (sends are thread-safe).
        bruto_ = canal.get();
        conexao_ =
            std::make_unique<ConexaoWebSocket>(std::move(canal), "198.51.100.4 (pela internet)");
    }

    PastaTemporaria pasta_;
    AutoridadeTeste ca_;
    AmbienteWs ambiente_;
    ServidorWs servidor_;
    CanalWebSocket* bruto_ = nullptr;
    std::unique_ptr<ConexaoWebSocket> conexao_;
};

TEST_F(Tunel, BytesIndependemDasFronteirasDasMensagens) {
    EXPECT_EQ(conexao_->endereco_dazovo(), "198.51.100.4 (pela internet)");
    // A packet written as prefix and body (two messages, as the packet channel writes it),
    // read in one call.
    const auto prefixo = padrao(4, 1);
    const auto corpo = padrao(70000, 2);
    ASSERT_TRUE(conexao_->escrever(prefixo.data(), prefixo.size()));
    ASSERT_TRUE(conexao_->escrever(corpo.data(), corpo.size()));
    std::vector<uint8_t> lido(prefixo.size() + corpo.size());
    ASSERT_TRUE(conexao_->ler(lido.data(), lido.size()));
    auto esperado = prefixo;
    esperado.insert(esperado.end(), corpo.begin(), corpo.end());
    EXPECT_EQ(lido, esperado);

    // Two packets in one message, read one by one; an empty message in between is skipped.
    const auto dois = padrao(12, 3);
    ASSERT_TRUE(conexao_->escrever(nullptr, 0));
    ASSERT_TRUE(conexao_->escrever(dois.data(), dois.size()));
    std::vector<uint8_t> a(5), b(7);
    ASSERT_TRUE(conexao_->ler(a.data(), a.size()));
    ASSERT_TRUE(conexao_->ler(nullptr, 0));
    ASSERT_TRUE(conexao_->ler(b.data(), b.size()));
    EXPECT_EQ(std::vector<uint8_t>(dois.begin(), dois.begin() + 5), a);
    EXPECT_EQ(std::vector<uint8_t>(dois.begin() + 5, dois.end()), b);
}

TEST_F(Tunel, MensagemDeQuatroMiBPassaEUmByteAMaisFecha) {
    ASSERT_TRUE(bruto_->enviar_texto("cmd:tamanho 4194304"));
    std::vector<uint8_t> lido(4194304);
    ASSERT_TRUE(conexao_->ler(lido.data(), lido.size()));
    for (size_t i : {size_t{0}, size_t{250}, size_t{251}, lido.size() - 1}) {
        ASSERT_EQ(lido[i], i % 251) << i;
    }
    ASSERT_TRUE(bruto_->enviar_texto("cmd:tamanho 4194305"));
    uint8_t um;
    EXPECT_FALSE(conexao_->ler(&um, 1));
    // The channel was closed by the oversized message.
    EXPECT_FALSE(conexao_->escrever(&um, 1));
}

TEST_F(Tunel, MensagemDeTextoNoTunelFalhaALeitura) {
    ASSERT_TRUE(bruto_->enviar_texto("não é sessão"));
    uint8_t b[4];
    EXPECT_FALSE(conexao_->ler(b, sizeof b));
}

TEST_F(Tunel, VigiaFechaOTunelQuandoALeituraPassaDoPrazo) {
    conexao_->definir_timeout(300);
    // A read answered in time does not trip the watchdog...
    const auto dados = padrao(16, 9);
    ASSERT_TRUE(conexao_->escrever(dados.data(), dados.size()));
    std::vector<uint8_t> lido(dados.size());
    ASSERT_TRUE(conexao_->ler(lido.data(), lido.size()));
    // ...and the next read gets its own deadline: the silent server lets it pass.
    const auto inicio = Relogio::now();
    uint8_t b;
    EXPECT_FALSE(conexao_->ler(&b, 1));
    const auto decorrido = Relogio::now() - inicio;
    EXPECT_GE(decorrido, 290ms);
    EXPECT_LT(decorrido, 10s);
    // Unlike a socket time-out, the whole tunnel is closed.
    EXPECT_FALSE(conexao_->escrever(dados.data(), dados.size()));
}

TEST_F(Tunel, SemLimiteALeituraEsperaAteOFechamentoPorOutraThread) {
    conexao_->definir_timeout(0);
    std::promise<bool> resultado;
    auto futuro = resultado.get_future();
    std::thread leitor([&] {
        uint8_t b;
        resultado.set_value(conexao_->ler(&b, 1));
    });
    // Still blocked after a while: no watchdog without a limit.
    EXPECT_EQ(futuro.wait_for(500ms), std::future_status::timeout);
    conexao_->fechar();
    ASSERT_EQ(futuro.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(futuro.get());
    leitor.join();
    conexao_->fechar();  // idempotent
    // The destructor joins the watchdog without hanging.
    conexao_.reset();
}

}  // namespace
