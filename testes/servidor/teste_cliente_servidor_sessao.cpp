// A session through the test rendezvous server: an invitation reaches the agent, the
// agent opens its tunnel with abrir_sessao, a technician on the server's plain port is
// relayed to it, and the packet channel's handshake and encrypted packets (up to the
// largest packet) cross it both ways.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/canal.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/tcp_linux.h"
#include "servidor/cliente_servidor.h"
#include "testes/apoio/ws/cliente_servidor_fixtures.h"

using namespace kiv::protocolo;
using namespace kiv::codec;
using namespace kiv::servidor;
using namespace kiv::testes;
using namespace std::chrono_literals;

namespace {

// Deleter for the handshake contexts below, so that a failed ASSERT, which returns from the test
// at once, still frees them through handshake_liberar.
struct Liberar {
    void operator()(ContextoHandshake* c) const { handshake_liberar(c); }
};
using Contexto = std::unique_ptr<ContextoHandshake, Liberar>;

// The members depend on each other in declaration order: the authority works in the temporary
// folder, the environment takes its certificate, the server gets a certificate for localhost, and
// the client takes the server's URL. Destruction runs backwards, so the client goes first, while
// the window and the invitation box that its callbacks write to still exist. Keep cliente_ last.
class SessaoPeloServidor : public ::testing::Test {
  protected:
    // Invitations are moved into convites_, where convidar picks them up. The last lambda turns
    // whatever delay it is asked about into 0 ms, so the tests do not wait for it.
    SessaoPeloServidor()
        : ca_(pasta_.caminho()),
          ambiente_(ca_.certificado().string(), std::nullopt),
          servidor_(ca_.emitir("localhost", "localhost")),
          cliente_(
              servidor_.url() + "/", pasta_.caminho() / "identidade.dat", "5", &janela_, nullptr,
              [this](Convite c) { convites_.por(std::move(c)); },
              [](std::chrono::seconds) { return 0ms; }) {}

    // The invitation as the agent receives it, after the server sent it.
    Convite convidar(const std::string& token, const std::string& ip) {
        // The invitation is sent once the window shows "Conectado", so that there is a connected
        // agent to receive it. The checks here are EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        cliente_.iniciar();
        EXPECT_TRUE(janela_.esperar_situacao("Conectado"));
        EXPECT_EQ(servidor_.comando("convite " + token + " " + ip), "OK");
        const auto c = convites_.esperar(1);
        // Calling front() on an empty list is undefined, so a missing invitation becomes an empty
        // Convite and the caller's own checks fail instead.
        return c.empty() ? Convite{} : c.front();
    }

    PastaTemporaria pasta_;
    AutoridadeTeste ca_;
    AmbienteWs ambiente_;
    ServidorEncontro servidor_;
    JanelaGravadora janela_;
    Caixa<Convite> convites_;
    ClienteServidor cliente_;
};

TEST_F(SessaoPeloServidor, TunelLevaBytesNosDoisSentidos) {
    const std::string token(64, '7');
    const Convite convite = convidar(token, "203.0.113.7");
    ASSERT_EQ(convite.sessao, token);
    std::string erro;
    auto agente = cliente_.abrir_sessao(convite, erro);
    ASSERT_TRUE(agente) << erro;
    EXPECT_EQ(agente->endereco_dazovo(), "203.0.113.7 (pela internet)");
    const int tecnico = conectar_tecnico(servidor_.porta_tecnico(), token);
    ASSERT_GE(tecnico, 0);
    ASSERT_EQ(servidor_.proximo("sessao"), token);

    const std::string ida = "olá do técnico";
    ASSERT_TRUE(enviar_tudo(tecnico, ida));
    // Sized in bytes, not characters: the text has 14 characters but 16 bytes, since "á" and "é"
    // take two each in UTF-8.
    std::string lido(ida.size(), '\0');
    ASSERT_TRUE(agente->ler(reinterpret_cast<uint8_t*>(lido.data()), lido.size()));
    EXPECT_EQ(lido, ida);

    std::vector<uint8_t> volta(300000);
    for (size_t i = 0; i < volta.size(); ++i) {
        // The values wrap at 256 (i = 37 gives 259, stored as 3). As 7 is odd, all 256 byte values
        // occur before the pattern repeats, so most lost or swapped pieces show up in the
        // comparison.
        volta[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_TRUE(agente->escrever(volta.data(), volta.size()));
    std::vector<uint8_t> recebido(volta.size());
    ASSERT_TRUE(ler_tudo(tecnico, recebido.data(), recebido.size()));
    EXPECT_EQ(recebido, volta);

    // The technician leaving ends the tunnel.
    close(tecnico);
    uint8_t b;
    EXPECT_FALSE(agente->ler(&b, 1));
}

TEST_F(SessaoPeloServidor, TokenRecusadoPeloServidorDaErro) {
    cliente_.iniciar();
    ASSERT_TRUE(janela_.esperar_situacao("Conectado"));
    std::string erro;
    // No invitation was made for this token. The refusal must come back as a null session with the
    // HTTP status in erro, even though the agent's own connection to the server is up.
    EXPECT_FALSE(cliente_.abrir_sessao({std::string(64, 'f'), "203.0.113.8"}, erro));
    EXPECT_EQ(erro, "O servidor recusou a conexão (HTTP 403).");
}

TEST_F(SessaoPeloServidor, HandshakeEPacotesCifradosAtravessamOServidor) {
    // sodium_init returns 0 the first time, 1 if it was already initialised and -1 on failure,
    // hence the >= 0.
    ASSERT_GE(sodium_init(), 0);
    const std::string token(64, 'c');
    std::string erro;
    auto agente = cliente_.abrir_sessao(convidar(token, "198.51.100.2"), erro);
    ASSERT_TRUE(agente) << erro;
    const int fd = conectar_tecnico(servidor_.porta_tecnico(), token);
    ASSERT_GE(fd, 0);
    ConexaoLinux tecnico(fd, "servidor");
    // With a limit on both ends, a lost handshake message makes the test fail instead of hanging.
    agente->definir_timeout(30000);
    tecnico.definir_timeout(30000);

    Canal canal_a(*agente), canal_t(tecnico);
    Contexto ctx_t(handshake_criar(PapelHandshake::visitante)),
        ctx_a(handshake_criar(PapelHandshake::dadevi));
    // Both sides are given the same chave; the two key confirmations below depend on that.
    uint8_t sal[TAMANHO_SAL_SENHA] = {4}, chave[TAMANHO_CHAVE] = {5};
    uint8_t saida[256];
    size_t n = 0;
    std::vector<uint8_t> p;
    // Four messages cross in the clear, in a fixed order: the visitor's hello, the reply carrying
    // the salt, and one key confirmation from each side. Each step writes n bytes to saida, the
    // other end receives them into p, and p feeds its next step.
    ASSERT_EQ(handshake_visitante_ola_fixa(ctx_t.get(), saida, sizeof saida, &n), PROTO_OK);
    ASSERT_TRUE(canal_t.enviar_claro(saida, n));
    ASSERT_TRUE(canal_a.receber_claro(p, MAXIMO_PACOTE_HANDSHAKE));
    ASSERT_EQ(handshake_dadevi_responder_fixa(ctx_a.get(), p.data(), p.size(), sal, saida,
                                              sizeof saida, &n),
              PROTO_OK);
    ASSERT_TRUE(canal_a.enviar_claro(saida, n));
    ASSERT_TRUE(canal_t.receber_claro(p, MAXIMO_PACOTE_HANDSHAKE));
    ASSERT_EQ(handshake_visitante_confirmar_chave(ctx_t.get(), p.data(), p.size(), chave, saida,
                                                  sizeof saida, &n),
              PROTO_OK);
    ASSERT_TRUE(canal_t.enviar_claro(saida, n));
    ASSERT_TRUE(canal_a.receber_claro(p, MAXIMO_PACOTE_HANDSHAKE));
    ASSERT_EQ(handshake_dadevi_confirmar_chave(ctx_a.get(), p.data(), p.size(), chave, saida,
                                               sizeof saida, &n),
              PROTO_OK);
    ASSERT_TRUE(canal_a.enviar_claro(saida, n));
    ASSERT_TRUE(canal_t.receber_claro(p, MAXIMO_PACOTE_HANDSHAKE));
    ASSERT_EQ(handshake_visitante_concluir(ctx_t.get(), p.data(), p.size()), PROTO_OK);
    // The contexts are handed to the channels once both sides have finished; enviar and receber
    // below work with them. The channels get plain pointers, and ctx_a and ctx_t keep ownership.
    canal_a.definir_contexto(ctx_a.get());
    canal_t.definir_contexto(ctx_t.get());
    // Zero removes the agent's read limit, so its watchdog cannot close the tunnel during the
    // large transfer.
    agente->definir_timeout(0);

    // The largest packet from the agent: one tunnel message of 16,777,241 bytes, which the
    // server must take whole.
    std::vector<uint8_t> grande(TAMANHO_MAXIMO_PACOTE);
    randombytes_buf(grande.data(), grande.size());
    // The send needs its own thread: the packet is far larger than socket buffers usually hold, so
    // sending and then receiving on one thread could block for good.
    std::thread envio([&] { EXPECT_TRUE(canal_a.enviar(grande.data(), grande.size(), false)); });
    // Starts as true so that the EXPECT_FALSE below proves receber stored the flag sent with the
    // packet.
    bool final = true;
    ASSERT_TRUE(canal_t.receber(p, TAMANHO_MAXIMO_PACOTE, final));
    envio.join();
    EXPECT_FALSE(final);
    EXPECT_EQ(p, grande);

    // The largest the agent takes from a technician, arriving in relayed pieces.
    std::vector<uint8_t> pedido(MAXIMO_PACOTE_VISITANTE);
    randombytes_buf(pedido.data(), pedido.size());
    ASSERT_TRUE(canal_t.enviar(pedido.data(), pedido.size(), true));
    ASSERT_TRUE(canal_a.receber(p, MAXIMO_PACOTE_VISITANTE, final));
    EXPECT_TRUE(final);
    EXPECT_EQ(p, pedido);

    agente->fechar();
    tecnico.fechar();
}

}  // namespace
