// Server invitations with the agent in this process, against the test rendezvous server
// over TLS (its own certificate authority trusted through SSL_CERT_FILE), where the test
// scripts what a server would not do on its own: invalid and unopenable invitations, forged
// addresses, a held tunnel and the full queue, the server dropping the agent, a silent
// tunnel; and the agent without a server at all. The normal paths run against the real
// server (teste_convites_encontro.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/pastas.h"
#include "base/registro.h"
#include "dadevi/dadevi.h"
#include "dadevi/opcoes.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/pacote.h"
#include "testes/apoio/tecnico/tecnico_teste.h"
#include "testes/apoio/ws/cliente_servidor_fixtures.h"
#include "testes/apoio/ws/fixtures_ws.h"
#include "testes/comum/processo.h"
#include "testes/dadevi/agente_isolado.h"
#include "testes/dadevi/janela_teste.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string CONECTADO = "servidor: 123 456 789 1 Conectado ao servidor do KIV Dazovo.";

std::string token(char c) {
    return std::string(64, c);
}

std::string resultado(const std::string& sessao, const std::string& nome) {
    return "{\"resultado\":\"" + nome + "\",\"sessao\":\"" + sessao + "\",\"tipo\":\"resultado\"}";
}

class Convites : public AgenteIsolado {
  protected:
    AutoridadeTeste ca{pasta.caminho()};
    AmbienteWs ambiente{ca.certificado().string(), std::nullopt};
    ServidorEncontro servidor{ca.emitir("localhost", "localhost")};
    // The pauses the server client asked for, in order.
    Caixa<std::chrono::seconds> esperas;

    dadevi::PrazosDadevi prazos() {
        dadevi::PrazosDadevi p;
        p.espera_servidor = [this](std::chrono::seconds s) {
            esperas.por(s);
            return std::chrono::duration_cast<std::chrono::milliseconds>(s);
        };
        return p;
    }

    void iniciar(dadevi::PrazosDadevi p, bool rede_local = false,
                 std::optional<std::string> url = std::nullopt) {
        dadevi::Opcoes opcoes;
        opcoes.servidor = url.value_or(servidor.url());
        opcoes.rede_local = rede_local;
        opcoes.porta = 0;
        dadevi.emplace(janela, registro, opcoes, std::move(p));
        std::string erro;
        ASSERT_TRUE(dadevi->iniciar(erro)) << erro;
        porta = dadevi->porta_escuta();
    }
    // Started and registered with the first ID the server hands out.
    void registrado(bool rede_local = false) {
        iniciar(prazos(), rede_local);
        ASSERT_TRUE(servidor.proximo("registro").has_value());
        ASSERT_TRUE(janela.esperar(CONECTADO));
    }

    void convidar(const std::string& sessao, const std::string& ip) {
        ASSERT_EQ(servidor.comando("convite " + sessao + " " + ip), "OK");
    }
    // Registered, an invitation from `ip_visitante` (as written in the JSON text) refused in
    // the consent dialog: the server hears "recusada", and the dialog and the log show the
    // address as `mostrado`.
    void convite_recusado_de(const std::string& ip_visitante, const std::string& mostrado) {
        registrado();
        janela.responder_com(contrato::RespostaConsentimento::recusado);
        const std::string sessao = token('8');
        ASSERT_EQ(servidor.comando("permitir " + sessao), "OK");
        ASSERT_EQ(servidor.comando("enviar {\"tipo\":\"convite\",\"sessao\":\"" + sessao +
                                   "\",\"ipVisitante\":\"" + ip_visitante + "\"}"),
                  "OK");
        auto tecnico = tecnico_de(sessao);
        ASSERT_TRUE(tecnico->autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
        ASSERT_TRUE(tecnico->pedir_sessao("SUPORTE"));
        ASSERT_TRUE(tecnico->resposta_sessao().has_value());
        EXPECT_EQ(servidor.proximo("resultado"), resultado(sessao, "recusada"));
        EXPECT_TRUE(janela.chamou("consentimento: SUPORTE SUPORTE " + mostrado));
        EXPECT_TRUE(registrou("Conexão recebida de " + mostrado));
    }
    // A technician reaching the invited agent through the server's plain port.
    std::unique_ptr<TecnicoTeste> tecnico_de(const std::string& sessao) {
        auto tecnico = std::make_unique<TecnicoTeste>(servidor.porta_tecnico());
        const std::string linha = sessao + "\n";
        EXPECT_TRUE(tecnico->conectado());
        EXPECT_EQ(::write(tecnico->descritor(), linha.data(), linha.size()),
                  static_cast<ssize_t>(linha.size()));
        return tecnico;
    }
};

TEST_F(Convites, SemServidorNaoHaClienteNemIdentidade) {
    iniciar(prazos(), true, "");
    EXPECT_FALSE(servidor.proximo("registro", 1).has_value());
    dadevi.reset();
    EXPECT_FALSE(fs::exists(arquivo_identidade));
    for (const std::string& c : janela.chamadas()) {
        EXPECT_FALSE(c.starts_with("servidor: ")) << c;
    }
}

// An invalid invitation is logged and ignored, one whose tunnel the server refuses is
// logged and forgotten, and the next one is still taken. The loop takes them in order, so
// once the last one's tunnel is asked for, the first two were dealt with.
TEST_F(Convites, ConviteInvalidoOuSemTunelELogadoEOProximoSegue) {
    registrado();
    ASSERT_EQ(servidor.comando("enviar {\"tipo\":\"convite\",\"sessao\":\"" + std::string(64, 'A') +
                               "\",\"ipVisitante\":\"192.0.2.1\"}"),
              "OK");
    // Not allowed by the server: the upgrade is answered 403.
    ASSERT_EQ(servidor.comando("enviar {\"tipo\":\"convite\",\"sessao\":\"" + token('d') +
                               "\",\"ipVisitante\":\"192.0.2.2\"}"),
              "OK");
    convidar(token('e'), "192.0.2.3");
    EXPECT_EQ(servidor.proximo("pedido-tunel"), token('d'));
    EXPECT_EQ(servidor.proximo("pedido-tunel"), token('e'));
    EXPECT_TRUE(registrou("Convite inválido recebido do servidor: ignorado"));
    const std::string log = ler_texto(arquivo_registro);
    EXPECT_NE(log.find("UTC  Não foi possível abrir a sessão pelo servidor: "), std::string::npos);
    // The one that failed to open is not reported: the next outcome is the third one's.
    auto tecnico = tecnico_de(token('e'));
    EXPECT_EQ(tecnico->autenticar(codec::MODO_SENHA_SESSAO, outra_senha()).motivo,
              codec::MOTIVO_SENHA_INCORRETA);
    EXPECT_EQ(servidor.proximo("resultado"), resultado(token('e'), "senha-incorreta"));
}

// The address comes from the server: a line break in it must not forge log lines, nor add
// lines to the consent dialog.
TEST_F(Convites, EnderecoComControleViraInterrogacao) {
    convite_recusado_de("192.0.2.5\\n2026-01-01 00:00:00 UTC  falso\\u0007",
                        "192.0.2.5?2026-01-01 00:00:00 UTC  falso? (pela internet)");
}

// A line separator would add a false line to the consent dialog just as a line break would,
// and a right-to-left override would reorder what follows it.
TEST_F(Convites, EnderecoComSeparadorDeLinhaEInversaoViraInterrogacao) {
    ASSERT_NO_FATAL_FAILURE(
        convite_recusado_de("192.0.2.5\\u2028Computador do Visitante: X\\u202E\\u200B",
                            "192.0.2.5?Computador do Visitante: X?? (pela internet)"));
    EXPECT_EQ(ler_texto(arquivo_registro).find("\xE2\x80\xA8"), std::string::npos);
}

// While the loop waits for one tunnel to open, eight further invitations wait in the queue
// and a ninth is dropped; the eight are then taken one after the other, in arrival order.
TEST_F(Convites, FilaDeOitoDescartaONonoEAtendeEmOrdem) {
    dadevi::PrazosDadevi p = prazos();
    p.leitura_handshake = 300ms;  // no technician comes: each tunnel ends at its first read
    iniciar(p);
    ASSERT_TRUE(servidor.proximo("registro").has_value());
    ASSERT_TRUE(janela.esperar(CONECTADO));

    ASSERT_EQ(servidor.comando("reter " + token('0')), "OK");
    convidar(token('0'), "192.0.2.10");
    ASSERT_EQ(servidor.proximo("pedido-tunel"), token('0'));
    for (char c = '1'; c <= '9'; ++c) {
        convidar(token(c), "192.0.2.1" + std::string(1, c));
    }
    // The client hands on every message before it sees the close behind them; wait until it
    // is registered again, so the outcomes find the agent connection up.
    ASSERT_EQ(servidor.comando("derrubar"), "OK");
    ASSERT_TRUE(janela.esperar(CONECTADO, 2));
    ASSERT_EQ(servidor.comando("soltar " + token('0')), "OK");

    for (char c = '1'; c <= '8'; ++c) {
        EXPECT_EQ(servidor.proximo("pedido-tunel"), token(c));
    }
    EXPECT_FALSE(servidor.proximo("pedido-tunel", 2).has_value())
        << "o nono deveria ser descartado";
    std::multiset<std::string> sessoes;
    for (int i = 0; i < 9; ++i) {
        const std::optional<std::string> r = servidor.proximo("resultado");
        ASSERT_TRUE(r.has_value()) << i;
        const std::size_t p0 = r->find("\"sessao\":\"") + 10;
        sessoes.insert(r->substr(p0, 64));
        EXPECT_TRUE(r->find("\"resultado\":\"erro\"") != std::string::npos ||
                    r->find("\"resultado\":\"ocupado\"") != std::string::npos)
            << *r;
    }
    for (char c = '0'; c <= '8'; ++c) {
        EXPECT_EQ(sessoes.count(token(c)), 1u) << c;
    }
}

TEST_F(Convites, ServidorDerrubaEAgenteReconectaApos1s) {
    registrado();
    ASSERT_EQ(servidor.comando("derrubar"), "OK");
    EXPECT_TRUE(
        janela.esperar("servidor: 123 456 789 0 Conexão com o servidor perdida. Reconectando..."));
    const std::optional<std::string> novo = servidor.proximo("registro");
    ASSERT_TRUE(novo.has_value());
    EXPECT_NE(novo->find("\"id\":\"123456789\""), std::string::npos) << *novo;
    EXPECT_TRUE(janela.esperar(CONECTADO, 2));
    EXPECT_EQ(esperas.esperar(1), std::vector<std::chrono::seconds>{1s});
    EXPECT_TRUE(registrou("Conexão com o servidor perdida; reconectando"));

    // Invitations work on the new connection.
    const std::string sessao = token('f');
    convidar(sessao, "203.0.113.8");
    auto tecnico = tecnico_de(sessao);
    EXPECT_EQ(tecnico->autenticar(codec::MODO_SENHA_SESSAO, outra_senha()).motivo,
              codec::MOTIVO_SENHA_INCORRETA);
    EXPECT_EQ(servidor.proximo("resultado"), resultado(sessao, "senha-incorreta"));
}

TEST_F(Convites, PararDuranteEsperaDe60sVoltaLogo) {
    PortaFechada fechada;
    dadevi::PrazosDadevi p;
    // The pauses before the long one pass at once; the 60 s one is real.
    p.espera_servidor = [this](std::chrono::seconds s) {
        esperas.por(s);
        return s < 60s ? 0ms : std::chrono::milliseconds(s);
    };
    iniciar(p, false, "wss://localhost:" + std::to_string(fechada.porta()));
    ASSERT_EQ(esperas.esperar(6), (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s}));
    const std::vector<std::string> chamadas = janela.chamadas();
    EXPECT_TRUE(std::any_of(chamadas.begin(), chamadas.end(), [](const std::string& c) {
        return c.starts_with("servidor: --- --- --- 0 Sem conexão com o servidor (") &&
               c.ends_with("). Nova tentativa em 60 s.");
    }));
    const auto antes = std::chrono::steady_clock::now();
    dadevi.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - antes, 10s);
}

// A tunnel that stays silent during the handshake is closed by its watchdog at the read
// limit; the outcome is an error, reported to the server.
TEST_F(Convites, TunelMudoNoHandshakeFechadoPeloVigia) {
    dadevi::PrazosDadevi p = prazos();
    p.leitura_handshake = 500ms;
    iniciar(p);
    ASSERT_TRUE(janela.esperar(CONECTADO));
    const std::string sessao = token('7');
    convidar(sessao, "192.0.2.9");
    // No technician ever comes: the server holds the tunnel open and sends nothing.
    EXPECT_EQ(servidor.proximo("resultado"), resultado(sessao, "erro"));
    EXPECT_TRUE(registrou("Conexão de 192.0.2.9 (pela internet) encerrada antes do handshake"));
}

}  // namespace
}  // namespace kiv::testes
