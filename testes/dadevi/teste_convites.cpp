// Server invitations with the agent in this process, against the test rendezvous server
// over TLS (its own certificate authority trusted through SSL_CERT_FILE): registration and
// identity, a whole session through the tunnel, each outcome reported back, busy refusals,
// invalid and unopenable invitations, the full queue, the server dropping the agent, the
// stop during a long pause and a silent tunnel.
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

class Convites : public ::testing::Test {
  protected:
    PastaTemporaria pasta;
    VariavelAmbiente casa{"HOME", pasta.caminho().string()};
    VariavelAmbiente dados{"XDG_DATA_HOME", (pasta.caminho() / "dados").string()};
    VariavelAmbiente configuracao{"XDG_CONFIG_HOME", (pasta.caminho() / "config").string()};
    VariavelAmbiente sem_tela{"DISPLAY", std::nullopt};
    VariavelAmbiente sem_wayland{"WAYLAND_DISPLAY", std::nullopt};
    AutoridadeTeste ca{pasta.caminho()};
    AmbienteWs ambiente{ca.certificado().string(), std::nullopt};
    ServidorEncontro servidor{ca.emitir("localhost", "localhost")};
    fs::path arquivo_registro = pasta.caminho() / "dadevi.log";
    fs::path arquivo_identidade = pasta.caminho() / "dados" / "KivDazovo" / "identidade.dat";
    base::RegistroDadevi registro{arquivo_registro};
    JanelaTeste janela;
    std::optional<dadevi::Dadevi> dadevi;
    std::uint16_t porta = 0;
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

    void TearDown() override {
        janela.responder(contrato::RespostaConsentimento::sem_resposta);
        dadevi.reset();
        if (HasFailure()) {
            std::cerr << "dadevi.log:\n" << ler_texto(arquivo_registro);
        }
    }

    bool registrou(const std::string& linha) const {
        return ler_texto(arquivo_registro).find("UTC  " + linha + "\n") != std::string::npos;
    }
    void convidar(const std::string& sessao, const std::string& ip) {
        ASSERT_EQ(servidor.comando("convite " + sessao + " " + ip), "OK");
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
    std::string senha() const { return dadevi->senha_atual(); }
    // A valid session password that is not the current one.
    std::string outra_senha() const {
        std::string s = senha();
        s[0] = s[0] == '0' ? '1' : '0';
        return s;
    }
};

TEST_F(Convites, PrimeiroRegistroSemIdGravaOIdEReinicioUsaOIdGuardado) {
    ASSERT_FALSE(fs::exists(arquivo_identidade));
    iniciar(prazos());
    const std::optional<std::string> primeiro = servidor.proximo("registro");
    ASSERT_TRUE(primeiro.has_value());
    EXPECT_EQ(primeiro->find("\"id\""), std::string::npos) << *primeiro;
    EXPECT_NE(primeiro->find("\"versao\":\"5.2026.10.20.37.56.19\""), std::string::npos)
        << *primeiro;
    ASSERT_TRUE(janela.esperar(CONECTADO));
    EXPECT_NE(ler_texto(arquivo_identidade).find("\nid=123456789\n"), std::string::npos);
    EXPECT_TRUE(registrou("Conectado ao servidor " + servidor.url() + " com o ID 123 456 789"));

    dadevi.reset();
    ASSERT_TRUE(servidor.proximo("queda").has_value()) << "parar deveria fechar a conexão";
    iniciar(prazos());
    const std::optional<std::string> segundo = servidor.proximo("registro");
    ASSERT_TRUE(segundo.has_value());
    EXPECT_NE(segundo->find("\"id\":\"123456789\""), std::string::npos) << *segundo;
    EXPECT_TRUE(janela.esperar(CONECTADO, 2));
}

TEST_F(Convites, SemServidorNaoHaClienteNemIdentidade) {
    iniciar(prazos(), true, "");
    EXPECT_FALSE(servidor.proximo("registro", 1).has_value());
    dadevi.reset();
    EXPECT_FALSE(fs::exists(arquivo_identidade));
    for (const std::string& c : janela.chamadas()) {
        EXPECT_FALSE(c.starts_with("servidor: ")) << c;
    }
}

// The whole road through the server: the consent shows the address followed by
// " (pela internet)", the screen's frames flow through the tunnel, and the end of the
// session is reported as "concluida". (The technician is in this process: forking a tool
// while the agent's threads run here could leave the child stuck before its exec.
// kiv-visitante itself goes through the server in the program's test.)
class ConviteComTela : public Convites {
  protected:
    Xvfb xvfb{640, 480, 24};
    VariavelAmbiente tela{"DISPLAY", xvfb.display()};
    VariavelAmbiente x11{"KIV_CAPTURA", "x11"};

    bool esperar_situacao_encerrada() {
        return janela.esperar("situacao: Sessão encerrada. Aguardando conexão do Visitante.");
    }
};

TEST_F(ConviteComTela, SessaoInteiraPeloTunelConcluida) {
    registrado();
    const std::string sessao = token('9');
    convidar(sessao, "203.0.113.7");
    const std::string anterior = senha();
    {
        auto tecnico = tecnico_de(sessao);
        ASSERT_TRUE(tecnico->autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
        ASSERT_TRUE(tecnico->pedir_sessao("SUPORTE"));
        const std::optional<codec::RespostaSessao> resposta = tecnico->resposta_sessao();
        ASSERT_TRUE(resposta.has_value());
        EXPECT_EQ(resposta->aceito, 1);
        EXPECT_EQ(resposta->largura, 640);
        EXPECT_EQ(resposta->altura, 480);
        std::vector<std::uint8_t> pacote;
        codec::InfoPacote info{};
        bool final = false;
        do {
            ASSERT_TRUE(tecnico->receber(pacote, final));
            ASSERT_EQ(codec::pacote_inspecionar(pacote.data(), pacote.size(), &info),
                      codec::PROTO_OK);
        } while (info.tipo != codec::PACOTE_QUADRO);
        codec::InfoQuadro quadro{};
        ASSERT_EQ(codec::pacote_ler_quadro(pacote.data(), pacote.size(), &quadro), codec::PROTO_OK);
        EXPECT_EQ(quadro.largura, 640);
        EXPECT_EQ(quadro.altura, 480);
        EXPECT_TRUE(tecnico->enviar(pacote_quadro_recebido(quadro.numero)));
        ASSERT_TRUE(janela.esperar("mostrar_sessao: SUPORTE"));
        EXPECT_EQ(janela.info().endereco, "203.0.113.7 (pela internet)");
    }  // the technician leaves
    EXPECT_EQ(servidor.proximo("resultado"), resultado(sessao, "concluida"));
    EXPECT_TRUE(janela.chamou("consentimento: SUPORTE SUPORTE 203.0.113.7 (pela internet)"));
    EXPECT_TRUE(janela.chamou("situacao: Sessão encerrada. Aguardando conexão do Visitante."));
    EXPECT_NE(senha(), anterior);
}

// An invitation while a direct session streams is refused as busy, and the session goes on.
TEST_F(ConviteComTela, ConviteDuranteSessaoDiretaOcupado) {
    registrado(true);
    TecnicoTeste direto(porta);
    ASSERT_TRUE(direto.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(direto.pedir_sessao("DIRETO"));
    const std::optional<codec::RespostaSessao> resposta = direto.resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    ASSERT_EQ(resposta->aceito, 1);
    ASSERT_TRUE(janela.esperar("mostrar_sessao: DIRETO"));

    const std::string sessao = token('b');
    convidar(sessao, "198.51.100.2");
    auto tecnico = tecnico_de(sessao);
    ASSERT_TRUE(tecnico->enviar_claro(tecnico->ola(codec::MODO_SENHA_SESSAO)));
    EXPECT_EQ(tecnico->encerrar_claro(), codec::MOTIVO_DADEVI_OCUPADO);
    EXPECT_EQ(servidor.proximo("resultado"), resultado(sessao, "ocupado"));
    EXPECT_TRUE(registrou("Pedido de 198.51.100.2 pelo servidor recusado: agente ocupado"));

    // The direct session was not disturbed: it still takes input and is still shown.
    EXPECT_TRUE(direto.enviar(pacote_mouse(codec::MOUSE_MOVER, 0, 0, 100, 100)));
    EXPECT_FALSE(janela.chamou("ocultar_sessao"));
    direto.canal().conexao().fechar();
    EXPECT_TRUE(esperar_situacao_encerrada());
}

// Each outcome of a tunnelled connection goes back to the server under its token.
struct CasoResultado {
    const char* nome;
    bool senha_certa;
    contrato::RespostaConsentimento resposta;
    std::uint8_t motivo;  // of the refused session request
    std::string esperado;
};

void PrintTo(const CasoResultado& c, std::ostream* s) {
    *s << c.nome;
}

class ResultadoDoConvite : public Convites, public ::testing::WithParamInterface<CasoResultado> {};

TEST_P(ResultadoDoConvite, VaiAoServidor) {
    const CasoResultado& caso = GetParam();
    registrado();
    janela.responder_com(caso.resposta);
    const std::string sessao = token('a');
    convidar(sessao, "203.0.113.7");
    auto tecnico = tecnico_de(sessao);
    const FimHandshake fim =
        tecnico->autenticar(codec::MODO_SENHA_SESSAO, caso.senha_certa ? senha() : outra_senha());
    if (caso.senha_certa) {
        ASSERT_TRUE(fim.estabelecido);
        ASSERT_TRUE(tecnico->pedir_sessao("SUPORTE"));
        const auto resposta = tecnico->resposta_sessao();
        ASSERT_TRUE(resposta.has_value());
        EXPECT_EQ(resposta->aceito, 0);
        EXPECT_EQ(resposta->motivo, caso.motivo);
        EXPECT_TRUE(janela.chamou("consentimento: SUPORTE SUPORTE 203.0.113.7 (pela internet)"));
    } else {
        EXPECT_EQ(fim.motivo, codec::MOTIVO_SENHA_INCORRETA);
    }
    EXPECT_EQ(servidor.proximo("resultado"), resultado(sessao, caso.esperado));
    EXPECT_TRUE(registrou("Conexão recebida de 203.0.113.7 (pela internet)"));
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ResultadoDoConvite,
    ::testing::Values(CasoResultado{"SenhaIncorreta", false,
                                    contrato::RespostaConsentimento::aceito, 0, "senha-incorreta"},
                      CasoResultado{"Recusada", true, contrato::RespostaConsentimento::recusado,
                                    codec::RECUSA_USUARIO, "recusada"},
                      CasoResultado{"SemResposta", true,
                                    contrato::RespostaConsentimento::sem_resposta,
                                    codec::RECUSA_TEMPO_ESGOTADO, "recusada"}),
    [](const ::testing::TestParamInfo<CasoResultado>& c) { return std::string(c.param.nome); });

// While a tunnelled connection waits for consent, a second invitation is refused as busy:
// its technician gets reason 6 in plain, the server hears "ocupado", and the first
// connection goes on undisturbed to its own outcome.
TEST_F(Convites, ConviteDuranteConexaoPeloTunelOcupado) {
    registrado();
    janela.responder_com(std::nullopt);
    const std::string primeira = token('c');
    convidar(primeira, "203.0.113.7");
    auto primeiro = tecnico_de(primeira);
    ASSERT_TRUE(primeiro->autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(primeiro->pedir_sessao("PRIMEIRO"));
    ASSERT_TRUE(janela.esperar("consentimento: PRIMEIRO PRIMEIRO 203.0.113.7 (pela internet)"));

    const std::string sessao = token('b');
    convidar(sessao, "198.51.100.2");
    auto segundo = tecnico_de(sessao);
    ASSERT_TRUE(segundo->enviar_claro(segundo->ola(codec::MODO_SENHA_SESSAO)));
    EXPECT_EQ(segundo->encerrar_claro(), codec::MOTIVO_DADEVI_OCUPADO);
    EXPECT_EQ(servidor.proximo("resultado"), resultado(sessao, "ocupado"));
    EXPECT_TRUE(registrou("Pedido de 198.51.100.2 pelo servidor recusado: agente ocupado"));

    ASSERT_TRUE(janela.responder(contrato::RespostaConsentimento::recusado));
    const auto resposta = primeiro->resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    EXPECT_EQ(resposta->motivo, codec::RECUSA_USUARIO);
    EXPECT_EQ(servidor.proximo("resultado"), resultado(primeira, "recusada"));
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
    registrado();
    janela.responder_com(contrato::RespostaConsentimento::recusado);
    const std::string sessao = token('8');
    ASSERT_EQ(servidor.comando("permitir " + sessao), "OK");
    ASSERT_EQ(servidor.comando("enviar {\"tipo\":\"convite\",\"sessao\":\"" + sessao +
                               "\",\"ipVisitante\":\"192.0.2.5\\n2026-01-01 00:00:00 UTC  "
                               "falso\\u0007\"}"),
              "OK");
    auto tecnico = tecnico_de(sessao);
    ASSERT_TRUE(tecnico->autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(tecnico->pedir_sessao("SUPORTE"));
    ASSERT_TRUE(tecnico->resposta_sessao().has_value());
    EXPECT_EQ(servidor.proximo("resultado"), resultado(sessao, "recusada"));
    const std::string x = "192.0.2.5?2026-01-01 00:00:00 UTC  falso? (pela internet)";
    EXPECT_TRUE(janela.chamou("consentimento: SUPORTE SUPORTE " + x));
    EXPECT_TRUE(registrou("Conexão recebida de " + x));
}

// A line separator would add a false line to the consent dialog just as a line break would,
// and a right-to-left override would reorder what follows it.
TEST_F(Convites, EnderecoComSeparadorDeLinhaEInversaoViraInterrogacao) {
    registrado();
    janela.responder_com(contrato::RespostaConsentimento::recusado);
    const std::string sessao = token('9');
    ASSERT_EQ(servidor.comando("permitir " + sessao), "OK");
    ASSERT_EQ(servidor.comando("enviar {\"tipo\":\"convite\",\"sessao\":\"" + sessao +
                               "\",\"ipVisitante\":\"192.0.2.5\\u2028Computador do Visitante: "
                               "X\\u202E\\u200B\"}"),
              "OK");
    auto tecnico = tecnico_de(sessao);
    ASSERT_TRUE(tecnico->autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(tecnico->pedir_sessao("SUPORTE"));
    ASSERT_TRUE(tecnico->resposta_sessao().has_value());
    EXPECT_EQ(servidor.proximo("resultado"), resultado(sessao, "recusada"));
    const std::string x = "192.0.2.5?Computador do Visitante: X?? (pela internet)";
    EXPECT_TRUE(janela.chamou("consentimento: SUPORTE SUPORTE " + x));
    EXPECT_TRUE(registrou("Conexão recebida de " + x));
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
