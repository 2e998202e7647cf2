// Connection intake in this process: the handshake of both modes, every refusal with its
// reason, log line, status line and password change, the busy refusal and its graceful
// close, and the time limit of a silent technician. Without a display, an admitted
// session ends at once with reason 8, which is enough to see the intake's last steps.
#include "dadevi/atendimento.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "testes/dadevi/agente_em_teste.h"

namespace kiv::testes {
namespace {

using namespace std::chrono_literals;
using dadevi::RespostaConsentimento;
using dadevi::ResultadoAtendimento;

const std::string AGUARDANDO = "Aguardando conexão do Visitante.";

TEST(NomeResultado, NomesEnviadosAoServidor) {
    EXPECT_EQ(dadevi::nome_resultado(ResultadoAtendimento::concluido), "concluida");
    EXPECT_EQ(dadevi::nome_resultado(ResultadoAtendimento::senha_incorreta), "senha-incorreta");
    EXPECT_EQ(dadevi::nome_resultado(ResultadoAtendimento::recusado), "recusada");
    EXPECT_EQ(dadevi::nome_resultado(ResultadoAtendimento::ocupado), "ocupado");
    EXPECT_EQ(dadevi::nome_resultado(ResultadoAtendimento::erro), "erro");
}

using Atendimento = AgenteEmTeste;

TEST_F(Atendimento, SenhaDeSessaoErradaRecusaComMotivo4ETrocaASenha) {
    iniciar();
    const std::string anterior = senha();
    TecnicoTeste tecnico(porta);
    const FimHandshake fim = tecnico.autenticar(dadevi::MODO_SENHA_SESSAO, outra_senha());
    EXPECT_FALSE(fim.estabelecido);
    EXPECT_EQ(fim.motivo, dadevi::MOTIVO_SENHA_INCORRETA);
    EXPECT_EQ(tecnico.fim_da_conexao(), 0) << "a recusa termina num fim limpo, sem reset";
    ASSERT_TRUE(
        esperar_situacao("Tentativa de conexão com senha incorreta (127.0.0.1). Nova "
                         "senha gerada."));
    EXPECT_NE(senha(), anterior);
    EXPECT_EQ(janela.senha(), dadevi::senha_para_exibir(senha()));
    EXPECT_TRUE(registrou("Conexão recebida de 127.0.0.1"));
    EXPECT_TRUE(registrou("Senha incorreta informada por 127.0.0.1; nova senha gerada"));
}

TEST_F(Atendimento, OlaInvalidoRecusadoComMotivo7SemTrocarASenha) {
    iniciar();
    const std::string anterior = senha();
    struct Caso {
        int deslocamento;  // byte of the hello to change
        std::uint8_t valor;
        std::string texto;  // protocolo_mensagem_erro of the responder's code
    };
    const std::vector<Caso> casos = {
        {12, 3, dadevi::protocolo_mensagem_erro(dadevi::PROTO_VERSAO_INCOMPATIVEL)},
        {8, 'X', dadevi::protocolo_mensagem_erro(dadevi::PROTO_MALFORMADO)},  // the magic
    };
    for (const Caso& caso : casos) {
        TecnicoTeste tecnico(porta);
        std::vector<std::uint8_t> ola = tecnico.ola(dadevi::MODO_SENHA_SESSAO);
        ASSERT_FALSE(ola.empty());
        ola[caso.deslocamento] = caso.valor;
        ASSERT_TRUE(tecnico.enviar_claro(ola));
        EXPECT_EQ(tecnico.encerrar_claro(), dadevi::MOTIVO_HANDSHAKE_INVALIDO) << caso.texto;
        EXPECT_EQ(tecnico.fim_da_conexao(), 0);
        EXPECT_TRUE(registrou("Handshake inválido de 127.0.0.1: " + caso.texto)) << caso.texto;
    }
    EXPECT_EQ(senha(), anterior);
}

TEST_F(Atendimento, SenhaFixaAusenteErradaEBloqueada) {
    iniciar();
    const std::string senha_sessao = senha();
    {
        TecnicoTeste tecnico(porta);
        EXPECT_EQ(tecnico.autenticar(dadevi::MODO_SENHA_FIXA, "senha fixa 1").motivo,
                  dadevi::MOTIVO_SEM_SENHA_FIXA);
        EXPECT_EQ(tecnico.fim_da_conexao(), 0);
        EXPECT_TRUE(
            registrou("Pedido de acesso não supervisionado de 127.0.0.1 recusado: "
                      "nenhuma senha fixa definida"));
    }
    ASSERT_EQ(dadevi->definir_senha_fixa("senha fixa 1"), std::nullopt);

    // Five wrong ones in a row lock; the refusal above counted for nothing, so the lockout
    // comes only after the fifth. The wrong key is derived once, for the stored salt.
    std::optional<std::vector<std::uint8_t>> chave_errada;
    for (int tentativa = 1; tentativa <= 5; ++tentativa) {
        TecnicoTeste tecnico(porta);
        const FimHandshake fim =
            tecnico.autenticar(dadevi::MODO_SENHA_FIXA, "senha errada 2", chave_errada);
        EXPECT_EQ(fim.motivo, dadevi::MOTIVO_SENHA_INCORRETA) << tentativa;
        EXPECT_EQ(tecnico.fim_da_conexao(), 0);
        chave_errada = tecnico.ultima_chave_fixa();
        ASSERT_TRUE(esperar_situacao(
            "Tentativa de acesso não supervisionado com senha incorreta (127.0.0.1).", tentativa));
        EXPECT_EQ(dadevi->senha_fixa().bloqueio().bloqueado, tentativa == 5) << tentativa;
    }
    EXPECT_TRUE(registrou("Senha de acesso não supervisionado incorreta informada por 127.0.0.1"));
    EXPECT_NE(auditoria_lida().find("\"senha de acesso nao supervisionado incorreta\""),
              std::string::npos);
    EXPECT_NE(auditoria_lida().find("127.0.0.1"), std::string::npos);

    // Locked: refused at the hello, before any proof, even with the right password.
    TecnicoTeste tecnico(porta);
    EXPECT_EQ(tecnico.autenticar(dadevi::MODO_SENHA_FIXA, "senha fixa 1").motivo,
              dadevi::MOTIVO_BLOQUEADO);
    EXPECT_EQ(tecnico.fim_da_conexao(), 0);
    EXPECT_NE(
        registro_lido().find("Acesso não supervisionado de 127.0.0.1 recusado: bloqueado por "),
        std::string::npos);
    EXPECT_NE(registro_lido().find(" s (senhas erradas)\n"), std::string::npos);
    EXPECT_EQ(senha(), senha_sessao) << "senhas fixas erradas não trocam a senha de sessão";
}

TEST_F(Atendimento, VisitanteMudoCaiPeloLimiteDeLeitura) {
    dadevi::PrazosDadevi prazos;
    prazos.leitura_handshake = 200ms;
    iniciar(prazos);
    {
        TecnicoTeste mudo(porta);
        EXPECT_EQ(mudo.fim_da_conexao(), 0);
    }
    // Not left busy: the next technician is handled, not refused with reason 6. (Its hello
    // is refused at once: a whole handshake could outlast the short limit.)
    TecnicoTeste seguinte(porta);
    std::vector<std::uint8_t> ola = seguinte.ola(dadevi::MODO_SENHA_SESSAO);
    ASSERT_FALSE(ola.empty());
    ola[12] = 3;  // version
    ASSERT_TRUE(seguinte.enviar_claro(ola));
    EXPECT_EQ(seguinte.encerrar_claro(), dadevi::MOTIVO_HANDSHAKE_INVALIDO);
    EXPECT_TRUE(registrou("Conexão de 127.0.0.1 encerrada antes do handshake"));
}

TEST_F(Atendimento, PedidoDeSessaoInvalidoEncerraSemResposta) {
    iniciar();
    const std::string anterior = senha();
    TecnicoTeste tecnico(porta);
    ASSERT_TRUE(tecnico.autenticar(dadevi::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(tecnico.enviar(pacote_mouse(dadevi::MOUSE_MOVER, 0, 0, 10, 10)));
    std::vector<std::uint8_t> pacote;
    bool final = false;
    EXPECT_FALSE(tecnico.receber(pacote, final)) << "nada é enviado de volta";
    EXPECT_TRUE(registrou("Pedido de sessão inválido de 127.0.0.1"));
    EXPECT_EQ(senha(), anterior);
    EXPECT_FALSE(janela.chamou("consentimento: "));
}

TEST_F(Atendimento, ConsentimentoNegadoOuSemResposta) {
    struct Caso {
        RespostaConsentimento resposta;
        std::uint8_t motivo;
        std::string linha;
    };
    const std::vector<Caso> casos = {
        {RespostaConsentimento::recusado, dadevi::RECUSA_USUARIO, "Acesso recusado pelo usuário"},
        {RespostaConsentimento::sem_resposta, dadevi::RECUSA_TEMPO_ESGOTADO,
         "Acesso não respondido a tempo: recusado"},
    };
    iniciar();
    const std::string anterior = senha();
    int vez = 0;
    for (const Caso& caso : casos) {
        ++vez;
        janela.responder_com(caso.resposta);
        TecnicoTeste tecnico(porta);
        ASSERT_TRUE(tecnico.autenticar(dadevi::MODO_SENHA_SESSAO, senha()).estabelecido);
        ASSERT_TRUE(tecnico.pedir_sessao("PC-TECNICO"));
        const std::optional<dadevi::RespostaSessao> resposta = tecnico.resposta_sessao();
        ASSERT_TRUE(resposta.has_value());
        EXPECT_EQ(resposta->aceito, 0);
        EXPECT_EQ(resposta->motivo, caso.motivo);
        EXPECT_EQ(tecnico.fim_da_conexao(), 0);
        ASSERT_TRUE(esperar_situacao("Acesso recusado. Aguardando conexão do Visitante.", vez));
        EXPECT_TRUE(registrou(caso.linha));
    }
    EXPECT_TRUE(janela.chamou("consentimento: PC-TECNICO PC-TECNICO 127.0.0.1"));
    EXPECT_TRUE(
        janela.chamou("situacao: Pedido de acesso de PC-TECNICO. Aguardando sua resposta."));
    EXPECT_TRUE(registrou("Pedido de acesso de PC-TECNICO (PC-TECNICO, 127.0.0.1)"));
    EXPECT_EQ(senha(), anterior) << "uma recusa não troca a senha";
    EXPECT_FALSE(janela.chamou("mostrar_sessao: PC-TECNICO"));
}

TEST_F(Atendimento, SemTelaRecusaComMotivo8ETrocaASenha) {
    iniciar();
    const std::string anterior = senha();
    TecnicoTeste tecnico(porta);
    ASSERT_TRUE(tecnico.autenticar(dadevi::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(tecnico.pedir_sessao("PC-TECNICO"));
    const std::optional<dadevi::RespostaSessao> resposta = tecnico.resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    EXPECT_EQ(resposta->aceito, 0);
    EXPECT_EQ(resposta->motivo, dadevi::RECUSA_CAPTURA_INDISPONIVEL);
    ASSERT_TRUE(esperar_situacao("Sessão encerrada. Aguardando conexão do Visitante."));
    EXPECT_TRUE(registrou("Captura, entrada ou codificador indisponível nesta máquina"));
    EXPECT_NE(senha(), anterior) << "a etapa de sessão foi alcançada";
    EXPECT_FALSE(janela.chamou("mostrar_sessao: PC-TECNICO"));
    EXPECT_EQ(auditoria_lida().find("sessao iniciada"), std::string::npos);
}

// The busy refusal must reach a technician that sent its hello without waiting: the agent
// ends its sending, drops what was queued and closes only then, so the technician reads
// the refusal and a clean end of stream, not a reset. The first connection goes on.
TEST_F(Atendimento, SegundaConexaoRecusadaComoOcupadoSemPerturbarAPrimeira) {
    janela.responder_com(std::nullopt);  // the first one waits in the consent dialog
    iniciar();
    TecnicoTeste primeiro(porta);
    ASSERT_TRUE(primeiro.autenticar(dadevi::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(primeiro.pedir_sessao("PRIMEIRO"));
    ASSERT_TRUE(janela.esperar("consentimento: PRIMEIRO PRIMEIRO 127.0.0.1"));

    for (int i = 0; i < 3; ++i) {
        TecnicoTeste segundo(porta);
        ASSERT_TRUE(segundo.enviar_claro(segundo.ola(dadevi::MODO_SENHA_SESSAO)));
        EXPECT_EQ(segundo.encerrar_claro(), dadevi::MOTIVO_DADEVI_OCUPADO);
        EXPECT_EQ(segundo.fim_da_conexao(), 0);
    }
    EXPECT_TRUE(registrou("Conexão de 127.0.0.1 recusada: agente ocupado"));

    ASSERT_TRUE(janela.responder(RespostaConsentimento::recusado));
    const std::optional<dadevi::RespostaSessao> resposta = primeiro.resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    EXPECT_EQ(resposta->motivo, dadevi::RECUSA_USUARIO);
}

TEST_F(Atendimento, NomeDoTecnicoComControleNaoForjaLinhasDoRegistro) {
    janela.responder_com(RespostaConsentimento::recusado);
    iniciar();
    TecnicoTeste tecnico(porta);
    ASSERT_TRUE(tecnico.autenticar(dadevi::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(tecnico.pedir_sessao("PC\nfalso"));
    ASSERT_TRUE(tecnico.resposta_sessao().has_value());
    EXPECT_TRUE(janela.chamou("consentimento: PC?falso PC?falso 127.0.0.1"));
    EXPECT_EQ(registro_lido().find("\nfalso"), std::string::npos);
}

// A flood of refused connections from one address writes each of its lines once a minute,
// not once per connection.
TEST_F(Atendimento, RecusasRepetidasDeUmEnderecoNaoEnchemORegistro) {
    janela.responder_com(std::nullopt);
    iniciar();
    for (int i = 0; i < 5; ++i) {
        TecnicoTeste tecnico(porta);
        ASSERT_EQ(tecnico.autenticar(dadevi::MODO_SENHA_SESSAO, outra_senha()).motivo,
                  dadevi::MOTIVO_SENHA_INCORRETA);
        EXPECT_EQ(tecnico.fim_da_conexao(), 0);
        ASSERT_TRUE(esperar_situacao(
            "Tentativa de conexão com senha incorreta (127.0.0.1). Nova senha gerada.", i + 1));
    }
    // Busy: the one waiting in the consent dialog holds the agent.
    TecnicoTeste primeiro(porta);
    ASSERT_TRUE(primeiro.autenticar(dadevi::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(primeiro.pedir_sessao("PRIMEIRO"));
    ASSERT_TRUE(janela.esperar("consentimento: PRIMEIRO PRIMEIRO 127.0.0.1"));
    for (int i = 0; i < 5; ++i) {
        TecnicoTeste outro(porta);
        ASSERT_TRUE(outro.enviar_claro(outro.ola(dadevi::MODO_SENHA_SESSAO)));
        EXPECT_EQ(outro.encerrar_claro(), dadevi::MOTIVO_DADEVI_OCUPADO);
    }
    const std::string lido = registro_lido();
    const auto vezes = [&](const std::string& linha) {
        std::size_t n = 0;
        for (std::size_t p = lido.find("UTC  " + linha + "\n"); p != std::string::npos;
             p = lido.find("UTC  " + linha + "\n", p + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(vezes("Conexão recebida de 127.0.0.1"), 1u);
    EXPECT_EQ(vezes("Senha incorreta informada por 127.0.0.1; nova senha gerada"), 1u);
    EXPECT_EQ(vezes("Conexão de 127.0.0.1 recusada: agente ocupado"), 1u);
    EXPECT_EQ(vezes("Pedido de acesso de PRIMEIRO (PRIMEIRO, 127.0.0.1)"), 1u);
    ASSERT_TRUE(janela.responder(RespostaConsentimento::recusado));
}

// Characters that forge or reorder lines reach neither the consent dialog nor the log: a
// line separator would show a false "Endereço" line in the dialog.
TEST_F(Atendimento, NomeDoTecnicoComSeparadoresEInversaoChegaLimpo) {
    struct Caso {
        std::string nome;
        std::string exibido;
    };
    const std::vector<Caso> casos = {
        {"Suporte\u2028Endereço: 10.0.0.1\u2028", "Suporte?Endereço: 10.0.0.1?"},
        {"PC\u2029\u202Eexe.txt\u200B\uFEFF", "PC??exe.txt??"},
    };
    janela.responder_com(RespostaConsentimento::recusado);
    iniciar();
    int vez = 0;
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.exibido);
        ++vez;
        TecnicoTeste tecnico(porta);
        ASSERT_TRUE(tecnico.autenticar(dadevi::MODO_SENHA_SESSAO, senha()).estabelecido);
        ASSERT_TRUE(tecnico.pedir_sessao(caso.nome));
        ASSERT_TRUE(tecnico.resposta_sessao().has_value());
        EXPECT_EQ(tecnico.fim_da_conexao(), 0);
        ASSERT_TRUE(esperar_situacao("Acesso recusado. Aguardando conexão do Visitante.", vez));
        EXPECT_TRUE(
            janela.chamou("consentimento: " + caso.exibido + " " + caso.exibido + " 127.0.0.1"));
        EXPECT_TRUE(janela.chamou("situacao: Pedido de acesso de " + caso.exibido +
                                  ". Aguardando sua resposta."));
        EXPECT_TRUE(registrou("Pedido de acesso de " + caso.exibido + " (" + caso.exibido +
                              ", 127.0.0.1)"));
    }
    const std::string lido = registro_lido();
    for (const char* proibido : {"\u2028", "\u2029", "\u202E", "\u200B", "\uFEFF"}) {
        EXPECT_EQ(lido.find(proibido), std::string::npos) << proibido;
    }
}

// Closing the window answers a pending consent by itself and stops the agent right after:
// the refusal that answer leads to still reaches the technician before parar closes the
// connection.
TEST_F(Atendimento, PararComConsentimentoPendenteAindaEnviaARecusa) {
    janela.responder_com(std::nullopt);
    iniciar();
    TecnicoTeste tecnico(porta);
    ASSERT_TRUE(tecnico.autenticar(dadevi::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(tecnico.pedir_sessao("PC-TECNICO"));
    ASSERT_TRUE(janela.esperar("consentimento: PC-TECNICO PC-TECNICO 127.0.0.1"));
    std::jthread parada([this] { dadevi->parar(); });
    // Answered only once parar has closed the listener, the step just before it deals with
    // the connection being handled.
    for (int i = 0; i < 500 && TecnicoTeste(porta).conectado(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(janela.responder(RespostaConsentimento::sem_resposta));
    const std::optional<dadevi::RespostaSessao> resposta = tecnico.resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    EXPECT_EQ(resposta->motivo, dadevi::RECUSA_TEMPO_ESGOTADO);
}

// parar closes the connection being handled, so a technician silent in the middle of the
// handshake sees the end at once rather than after the 30 s read limit (its own reads
// give up after 20 s).
TEST_F(Atendimento, PararDuranteOHandshakeNaoEsperaOLimite) {
    iniciar();
    TecnicoTeste mudo(porta);
    ASSERT_TRUE(mudo.enviar_claro(mudo.ola(dadevi::MODO_SENHA_SESSAO)));
    std::vector<std::uint8_t> resposta;
    ASSERT_TRUE(mudo.canal().receber_claro(resposta, dadevi::MAXIMO_PACOTE_HANDSHAKE));
    std::jthread parada([this] { dadevi->parar(); });
    EXPECT_EQ(mudo.fim_da_conexao(), 0);
}

}  // namespace
}  // namespace kiv::testes
