// Server invitations with the agent in this process, against the real kiv-dazovo-servidor
// over TLS (the test authority trusted through SSL_CERT_FILE): the first registration and
// the ID kept across restarts, a whole session through the tunnel ended as "concluida",
// each refusal's outcome reaching the technician, and the busy refusals. The technician
// logs in with an account of the server and asks for the agent's ID, as kiv-visitante does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/registro.h"
#include "dadevi/dadevi.h"
#include "dadevi/opcoes.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/pacote.h"
#include "testes/apoio/encontro/servidor_real.h"
#include "testes/apoio/tecnico/tecnico_teste.h"
#include "testes/comum/processo.h"
#include "testes/dadevi/agente_isolado.h"
#include "testes/dadevi/janela_teste.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string USUARIO = "ana";
const std::string SENHA_TECNICO = "senha-da-ana-2026";

std::string em_grupos(const std::string& id) {
    return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6);
}

// The value after "id=" in a line of the server's log.
std::string id_da_linha(const std::optional<std::string>& linha) {
    if (!linha)
        return {};
    const size_t p = linha->find(" id=");
    return p == std::string::npos ? std::string() : linha->substr(p + 4, 9);
}

// A technician who reached the agent through the server: the session as a connection, and
// the server's report of the agent's outcome on the same connection.
struct TecnicoPeloServidor {
    std::unique_ptr<TecnicoTeste> tecnico;
    servidor::ConexaoEncontro* encontro = nullptr;
    std::string resultado() { return encontro ? encontro->esperar_resultado(20s) : "sem conexão"; }
};

class ConvitesEncontro : public AgenteIsolado {
  protected:
    AutoridadeTeste ca{pasta.caminho()};
    AmbienteWs ambiente{ca.certificado().string(), std::nullopt};
    ServidorReal servidor{pasta.caminho(), ca};
    std::string id;

    // Every child process (the account's tool) runs before the agent's threads start.
    void SetUp() override { servidor.adicionar_usuario(USUARIO, SENHA_TECNICO); }

    void iniciar(bool rede_local = false) {
        dadevi::Opcoes opcoes;
        opcoes.servidor = servidor.url();
        opcoes.rede_local = rede_local;
        opcoes.porta = 0;
        dadevi.emplace(janela, registro, opcoes, dadevi::PrazosDadevi{});
        std::string erro;
        ASSERT_TRUE(dadevi->iniciar(erro)) << erro;
        porta = dadevi->porta_escuta();
    }
    std::string conectado() const {
        return "servidor: " + em_grupos(id) + " 1 Conectado ao servidor do KIV Dazovo.";
    }
    // Started and registered with the ID the server handed out.
    void registrado(bool rede_local = false) {
        iniciar(rede_local);
        id = id_da_linha(servidor.saida().esperar("agente-conectado id="));
        ASSERT_EQ(id.size(), 9u) << servidor.saida().tudo();
        ASSERT_TRUE(janela.esperar(conectado()));
    }

    void TearDown() override {
        AgenteIsolado::TearDown();
        if (HasFailure()) {
            std::cerr << "\nservidor:\n" << servidor.saida().tudo();
        }
    }

    // Logs in, asks for the agent's ID and waits until its tunnel is paired.
    TecnicoPeloServidor pelo_servidor() {
        servidor::EntradaTecnico e = tecnico(servidor.url(), id, USUARIO, SENHA_TECNICO);
        EXPECT_NE(e.conexao, nullptr) << e.codigo << ": " << e.erro;
        TecnicoPeloServidor t;
        t.encontro = e.conexao.get();
        t.tecnico = std::make_unique<TecnicoTeste>(std::move(e.conexao));
        return t;
    }
};

TEST_F(ConvitesEncontro, PrimeiroRegistroSemIdGravaOIdEReinicioUsaOIdGuardado) {
    ASSERT_FALSE(fs::exists(arquivo_identidade));
    iniciar();
    // A registration without an ID is what makes the server create one.
    id = id_da_linha(servidor.saida().esperar("agente-novo id="));
    ASSERT_EQ(id.size(), 9u) << servidor.saida().tudo();
    const std::optional<std::string> linha = servidor.saida().esperar("agente-conectado id=" + id);
    ASSERT_TRUE(linha.has_value());
    EXPECT_NE(linha->find(" versao=5.2026.10.20.37.56.19"), std::string::npos) << *linha;
    ASSERT_TRUE(janela.esperar(conectado()));
    EXPECT_NE(ler_texto(arquivo_identidade).find("\nid=" + id + "\n"), std::string::npos);
    EXPECT_TRUE(
        registrou("Conectado ao servidor " + servidor.url() + " com o ID " + em_grupos(id)));

    dadevi.reset();
    ASSERT_TRUE(servidor.saida().esperar("agente-desconectado id=" + id).has_value())
        << "parar deveria fechar a conexão";
    // The second registration proves the stored secret: the server logs a new ID before it
    // answers, so none may have been made by the time the window shows the old one.
    iniciar();
    EXPECT_TRUE(janela.esperar(conectado(), 2));
    const std::string log = servidor.saida().tudo();
    EXPECT_EQ(log.find("agente-novo", log.find("agente-novo") + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("agente-recusado"), std::string::npos) << log;
}

// The whole road through the server: the consent shows the address followed by
// " (pela internet)", the screen's frames flow through the tunnel, and the end of the
// session reaches the technician as "concluida". (The technician is in this process:
// forking a tool while the agent's threads run here could leave the child stuck before its
// exec. kiv-visitante itself goes through the server in the program's tests.)
class ConviteComTelaEncontro : public ConvitesEncontro {
  protected:
    Xvfb xvfb{640, 480, 24};
    VariavelAmbiente tela{"DISPLAY", xvfb.display()};
    VariavelAmbiente x11{"KIV_CAPTURA", "x11"};

    bool esperar_situacao_encerrada() {
        return janela.esperar("situacao: Sessão encerrada. Aguardando conexão do Visitante.");
    }
};

TEST_F(ConviteComTelaEncontro, SessaoInteiraPeloTunelConcluida) {
    registrado();
    const std::string anterior = senha();
    TecnicoPeloServidor t = pelo_servidor();
    ASSERT_TRUE(t.tecnico->conectado());
    ASSERT_TRUE(t.tecnico->autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(t.tecnico->pedir_sessao("SUPORTE"));
    const std::optional<codec::RespostaSessao> resposta = t.tecnico->resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    EXPECT_EQ(resposta->aceito, 1);
    EXPECT_EQ(resposta->largura, 640);
    EXPECT_EQ(resposta->altura, 480);
    std::vector<std::uint8_t> pacote;
    codec::InfoPacote info{};
    bool final = false;
    do {
        ASSERT_TRUE(t.tecnico->receber(pacote, final));
        ASSERT_EQ(codec::pacote_inspecionar(pacote.data(), pacote.size(), &info), codec::PROTO_OK);
    } while (info.tipo != codec::PACOTE_QUADRO);
    codec::InfoQuadro quadro{};
    ASSERT_EQ(codec::pacote_ler_quadro(pacote.data(), pacote.size(), &quadro), codec::PROTO_OK);
    EXPECT_EQ(quadro.largura, 640);
    EXPECT_EQ(quadro.altura, 480);
    EXPECT_TRUE(t.tecnico->enviar(pacote_quadro_recebido(quadro.numero)));
    ASSERT_TRUE(janela.esperar("mostrar_sessao: SUPORTE"));
    EXPECT_EQ(janela.info().endereco, "127.0.0.1 (pela internet)");

    // The technician ends the session politely and stays to hear the outcome.
    std::vector<std::uint8_t> fim(64);
    std::size_t total = 0;
    ASSERT_EQ(codec::pacote_montar_encerrar(codec::MOTIVO_ENCERRADO_PELO_USUARIO, fim.data(),
                                            fim.size(), &total),
              codec::PROTO_OK);
    fim.resize(total);
    ASSERT_TRUE(t.tecnico->enviar(fim, true));
    EXPECT_TRUE(esperar_situacao_encerrada());
    EXPECT_EQ(t.resultado(), "concluida");
    EXPECT_TRUE(janela.chamou("consentimento: SUPORTE SUPORTE 127.0.0.1 (pela internet)"));
    EXPECT_TRUE(servidor.saida().esperar("sessao-encerrada id=" + id + " usuario=" + USUARIO +
                                         " resultado=concluida"));
    EXPECT_NE(senha(), anterior);
}

// An invitation while a direct session streams is refused as busy, and the session goes on.
TEST_F(ConviteComTelaEncontro, ConviteDuranteSessaoDiretaOcupado) {
    registrado(true);
    TecnicoTeste direto(porta);
    ASSERT_TRUE(direto.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(direto.pedir_sessao("DIRETO"));
    const std::optional<codec::RespostaSessao> resposta = direto.resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    ASSERT_EQ(resposta->aceito, 1);
    ASSERT_TRUE(janela.esperar("mostrar_sessao: DIRETO"));

    TecnicoPeloServidor t = pelo_servidor();
    ASSERT_TRUE(t.tecnico->conectado());
    ASSERT_TRUE(t.tecnico->enviar_claro(t.tecnico->ola(codec::MODO_SENHA_SESSAO)));
    EXPECT_EQ(t.tecnico->encerrar_claro(), codec::MOTIVO_DADEVI_OCUPADO);
    EXPECT_EQ(t.resultado(), "ocupado");
    EXPECT_TRUE(registrou("Pedido de 127.0.0.1 pelo servidor recusado: agente ocupado"));

    // The direct session was not disturbed: it still takes input and is still shown.
    EXPECT_TRUE(direto.enviar(pacote_mouse(codec::MOUSE_MOVER, 0, 0, 100, 100)));
    EXPECT_FALSE(janela.chamou("ocultar_sessao"));
    direto.canal().conexao().fechar();
    EXPECT_TRUE(esperar_situacao_encerrada());
}

// Each outcome of a tunnelled connection goes back through the server to its technician.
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

class ResultadoDoConviteEncontro : public ConvitesEncontro,
                                   public ::testing::WithParamInterface<CasoResultado> {};

TEST_P(ResultadoDoConviteEncontro, ChegaAoTecnico) {
    const CasoResultado& caso = GetParam();
    registrado();
    janela.responder_com(caso.resposta);
    TecnicoPeloServidor t = pelo_servidor();
    ASSERT_TRUE(t.tecnico->conectado());
    const FimHandshake fim =
        t.tecnico->autenticar(codec::MODO_SENHA_SESSAO, caso.senha_certa ? senha() : outra_senha());
    if (caso.senha_certa) {
        ASSERT_TRUE(fim.estabelecido);
        ASSERT_TRUE(t.tecnico->pedir_sessao("SUPORTE"));
        const auto resposta = t.tecnico->resposta_sessao();
        ASSERT_TRUE(resposta.has_value());
        EXPECT_EQ(resposta->aceito, 0);
        EXPECT_EQ(resposta->motivo, caso.motivo);
        EXPECT_TRUE(janela.chamou("consentimento: SUPORTE SUPORTE 127.0.0.1 (pela internet)"));
    } else {
        EXPECT_EQ(fim.motivo, codec::MOTIVO_SENHA_INCORRETA);
    }
    EXPECT_EQ(t.resultado(), caso.esperado);
    EXPECT_TRUE(registrou("Conexão recebida de 127.0.0.1 (pela internet)"));
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ResultadoDoConviteEncontro,
    ::testing::Values(CasoResultado{"SenhaIncorreta", false,
                                    contrato::RespostaConsentimento::aceito, 0, "senha-incorreta"},
                      CasoResultado{"Recusada", true, contrato::RespostaConsentimento::recusado,
                                    codec::RECUSA_USUARIO, "recusada"},
                      CasoResultado{"SemResposta", true,
                                    contrato::RespostaConsentimento::sem_resposta,
                                    codec::RECUSA_TEMPO_ESGOTADO, "recusada"}),
    [](const ::testing::TestParamInfo<CasoResultado>& c) { return std::string(c.param.nome); });

// While a tunnelled connection waits for consent, a second technician's is refused as busy:
// reason 6 in plain and "ocupado" from the server, and the first connection goes on
// undisturbed to its own outcome.
TEST_F(ConvitesEncontro, ConviteDuranteConexaoPeloTunelOcupado) {
    registrado();
    janela.responder_com(std::nullopt);
    TecnicoPeloServidor primeiro = pelo_servidor();
    ASSERT_TRUE(primeiro.tecnico->conectado());
    ASSERT_TRUE(primeiro.tecnico->autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(primeiro.tecnico->pedir_sessao("PRIMEIRO"));
    ASSERT_TRUE(janela.esperar("consentimento: PRIMEIRO PRIMEIRO 127.0.0.1 (pela internet)"));

    TecnicoPeloServidor segundo = pelo_servidor();
    ASSERT_TRUE(segundo.tecnico->conectado());
    ASSERT_TRUE(segundo.tecnico->enviar_claro(segundo.tecnico->ola(codec::MODO_SENHA_SESSAO)));
    EXPECT_EQ(segundo.tecnico->encerrar_claro(), codec::MOTIVO_DADEVI_OCUPADO);
    EXPECT_EQ(segundo.resultado(), "ocupado");
    EXPECT_TRUE(registrou("Pedido de 127.0.0.1 pelo servidor recusado: agente ocupado"));

    ASSERT_TRUE(janela.responder(contrato::RespostaConsentimento::recusado));
    const auto resposta = primeiro.tecnico->resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    EXPECT_EQ(resposta->motivo, codec::RECUSA_USUARIO);
    EXPECT_EQ(primeiro.resultado(), "recusada");
}

}  // namespace
}  // namespace kiv::testes
