// Connection intake in this process: the handshake of both modes, every refusal with its
// reason, log line, status line and password change, the busy refusal and its graceful
// close, and the time limit of a silent technician. Without a display, an admitted
// session ends at once with reason 8, which is enough to see the intake's last steps.
#include "dadevi/atendimento.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "testes/dadevi/agente_em_teste.h"

namespace kiv::testes {
namespace {

using namespace std::chrono_literals;
using contrato::RespostaConsentimento;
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
    const FimHandshake fim = tecnico.autenticar(codec::MODO_SENHA_SESSAO, outra_senha());
    EXPECT_FALSE(fim.estabelecido);
    EXPECT_EQ(fim.motivo, codec::MOTIVO_SENHA_INCORRETA);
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
        {12, 3, codec::protocolo_mensagem_erro(codec::PROTO_VERSAO_INCOMPATIVEL)},
        {8, 'X', codec::protocolo_mensagem_erro(codec::PROTO_MALFORMADO)},  // the magic
    };
    for (const Caso& caso : casos) {
        TecnicoTeste tecnico(porta);
        std::vector<std::uint8_t> ola = tecnico.ola(codec::MODO_SENHA_SESSAO);
        ASSERT_FALSE(ola.empty());
        ola[caso.deslocamento] = caso.valor;
        ASSERT_TRUE(tecnico.enviar_claro(ola));
        EXPECT_EQ(tecnico.encerrar_claro(), codec::MOTIVO_HANDSHAKE_INVALIDO) << caso.texto;
        EXPECT_EQ(tecnico.fim_da_conexao(), 0);
        EXPECT_TRUE(registrou("Handshake inválido de 127.0.0.1: " + caso.texto)) << caso.texto;
    }
    EXPECT_EQ(senha(), anterior);
}

TEST_F(Atendimento, SenhaFixaAusenteErradaEBloqueada) {
    std::string erro_senha;
    iniciar();
    const std::string senha_sessao = senha();
    {
        TecnicoTeste tecnico(porta);
        EXPECT_EQ(tecnico.autenticar(codec::MODO_SENHA_FIXA, "senha fixa 1").motivo,
                  codec::MOTIVO_SEM_SENHA_FIXA);
        EXPECT_EQ(tecnico.fim_da_conexao(), 0);
        EXPECT_TRUE(
            registrou("Pedido de acesso não supervisionado de 127.0.0.1 recusado: "
                      "nenhuma senha fixa definida"));
    }
    ASSERT_TRUE(dadevi->definir_senha_fixa("senha fixa 1", erro_senha)) << erro_senha;

    // Five wrong ones in a row lock; the refusal above counted for nothing, so the lockout
    // comes only after the fifth. The wrong key is derived once, for the stored salt.
    std::optional<std::vector<std::uint8_t>> chave_errada;
    for (int tentativa = 1; tentativa <= 5; ++tentativa) {
        TecnicoTeste tecnico(porta);
        const FimHandshake fim =
            tecnico.autenticar(codec::MODO_SENHA_FIXA, "senha errada 2", chave_errada);
        EXPECT_EQ(fim.motivo, codec::MOTIVO_SENHA_INCORRETA) << tentativa;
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
    EXPECT_EQ(tecnico.autenticar(codec::MODO_SENHA_FIXA, "senha fixa 1").motivo,
              codec::MOTIVO_BLOQUEADO);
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
    std::vector<std::uint8_t> ola = seguinte.ola(codec::MODO_SENHA_SESSAO);
    ASSERT_FALSE(ola.empty());
    ola[12] = 3;  // version
    ASSERT_TRUE(seguinte.enviar_claro(ola));
    EXPECT_EQ(seguinte.encerrar_claro(), codec::MOTIVO_HANDSHAKE_INVALIDO);
    EXPECT_TRUE(registrou("Conexão de 127.0.0.1 encerrada antes do handshake"));
}

TEST_F(Atendimento, PedidoDeSessaoInvalidoEncerraSemResposta) {
    iniciar();
    const std::string anterior = senha();
    TecnicoTeste tecnico(porta);
    ASSERT_TRUE(tecnico.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(tecnico.enviar(pacote_mouse(codec::MOUSE_MOVER, 0, 0, 10, 10)));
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
        {RespostaConsentimento::recusado, codec::RECUSA_USUARIO, "Acesso recusado pelo usuário"},
        {RespostaConsentimento::sem_resposta, codec::RECUSA_TEMPO_ESGOTADO,
         "Acesso não respondido a tempo: recusado"},
    };
    iniciar();
    const std::string anterior = senha();
    int vez = 0;
    for (const Caso& caso : casos) {
        ++vez;
        janela.responder_com(caso.resposta);
        TecnicoTeste tecnico(porta);
        ASSERT_TRUE(tecnico.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
        ASSERT_TRUE(tecnico.pedir_sessao("PC-TECNICO"));
        const std::optional<codec::RespostaSessao> resposta = tecnico.resposta_sessao();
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
    ASSERT_TRUE(tecnico.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(tecnico.pedir_sessao("PC-TECNICO"));
    const std::optional<codec::RespostaSessao> resposta = tecnico.resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    EXPECT_EQ(resposta->aceito, 0);
    EXPECT_EQ(resposta->motivo, codec::RECUSA_CAPTURA_INDISPONIVEL);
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
    ASSERT_NO_FATAL_FAILURE(ate_o_consentimento(primeiro, "PRIMEIRO"));

    for (int i = 0; i < 3; ++i) {
        TecnicoTeste segundo(porta);
        ASSERT_TRUE(segundo.enviar_claro(segundo.ola(codec::MODO_SENHA_SESSAO)));
        EXPECT_EQ(segundo.encerrar_claro(), codec::MOTIVO_DADEVI_OCUPADO);
        EXPECT_EQ(segundo.fim_da_conexao(), 0);
    }
    EXPECT_TRUE(registrou("Conexão de 127.0.0.1 recusada: agente ocupado"));

    ASSERT_TRUE(janela.responder(RespostaConsentimento::recusado));
    const std::optional<codec::RespostaSessao> resposta = primeiro.resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    EXPECT_EQ(resposta->motivo, codec::RECUSA_USUARIO);
}

TEST_F(Atendimento, NomeDoTecnicoComControleNaoForjaLinhasDoRegistro) {
    janela.responder_com(RespostaConsentimento::recusado);
    iniciar();
    TecnicoTeste tecnico(porta);
    ASSERT_TRUE(tecnico.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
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
        ASSERT_EQ(tecnico.autenticar(codec::MODO_SENHA_SESSAO, outra_senha()).motivo,
                  codec::MOTIVO_SENHA_INCORRETA);
        EXPECT_EQ(tecnico.fim_da_conexao(), 0);
        ASSERT_TRUE(esperar_situacao(
            "Tentativa de conexão com senha incorreta (127.0.0.1). Nova senha gerada.", i + 1));
    }
    // Busy: the one waiting in the consent dialog holds the agent.
    TecnicoTeste primeiro(porta);
    ASSERT_NO_FATAL_FAILURE(ate_o_consentimento(primeiro, "PRIMEIRO"));
    for (int i = 0; i < 5; ++i) {
        TecnicoTeste outro(porta);
        ASSERT_TRUE(outro.enviar_claro(outro.ola(codec::MODO_SENHA_SESSAO)));
        EXPECT_EQ(outro.encerrar_claro(), codec::MOTIVO_DADEVI_OCUPADO);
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
        ASSERT_TRUE(tecnico.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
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
    ASSERT_NO_FATAL_FAILURE(ate_o_consentimento(tecnico, "PC-TECNICO"));
    std::jthread parada([this] { dadevi->parar(); });
    // Answered only once parar has closed the listener, the step just before it deals with
    // the connection being handled.
    for (int i = 0; i < 500 && TecnicoTeste(porta).conectado(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(janela.responder(RespostaConsentimento::sem_resposta));
    const std::optional<codec::RespostaSessao> resposta = tecnico.resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    EXPECT_EQ(resposta->motivo, codec::RECUSA_TEMPO_ESGOTADO);
}

// parar closes the connection being handled, so a technician silent in the middle of the
// handshake sees the end at once rather than after the 30 s read limit (its own reads
// give up after 20 s).
TEST_F(Atendimento, PararDuranteOHandshakeNaoEsperaOLimite) {
    iniciar();
    TecnicoTeste mudo(porta);
    ASSERT_TRUE(mudo.enviar_claro(mudo.ola(codec::MODO_SENHA_SESSAO)));
    std::vector<std::uint8_t> resposta;
    ASSERT_TRUE(mudo.canal().receber_claro(resposta, protocolo::MAXIMO_PACOTE_HANDSHAKE));
    std::jthread parada([this] { dadevi->parar(); });
    EXPECT_EQ(mudo.fim_da_conexao(), 0);
}

// A technician who tries again as soon as a refusal arrives is handled, not told the
// agent is busy: the agent is free again once the refusal is on its way. Five wrong fixed
// passwords give reason 4 five times and then the lockout (10), round after round.
TEST_F(Atendimento, TentativaLogoAposRecusaNaoEncontraOcupado) {
    std::string erro_senha;
    dadevi::PrazosDadevi prazos;
    prazos.contencao.espera_inicial = 1ms;  // the holding back of the address is not
    prazos.contencao.espera_maxima = 2ms;   // what is seen here
    iniciar(prazos);
    std::optional<std::vector<std::uint8_t>> chave_errada;
    for (int rodada = 0; rodada < 4; ++rodada) {
        ASSERT_TRUE(dadevi->definir_senha_fixa("senha fixa 1", erro_senha))
            << erro_senha;  // unlocks
        chave_errada.reset();
        std::vector<int> motivos;
        for (int tentativa = 0; tentativa < 6; ++tentativa) {
            TecnicoTeste tecnico(porta);
            const FimHandshake fim =
                tecnico.autenticar(codec::MODO_SENHA_FIXA, "senha errada 2", chave_errada);
            motivos.push_back(fim.motivo ? *fim.motivo : -1);
            if (!tecnico.ultima_chave_fixa().empty() && !chave_errada) {
                chave_errada = tecnico.ultima_chave_fixa();
            }
        }
        EXPECT_EQ(motivos, (std::vector<int>{4, 4, 4, 4, 4, 10})) << "rodada " << rodada;
    }
    // Locked: every hello is refused at once, and each refusal is followed at once by the
    // next connection.
    std::vector<int> ocupados;
    for (int tentativa = 0; tentativa < 300; ++tentativa) {
        TecnicoTeste tecnico(porta);
        const FimHandshake fim = tecnico.autenticar(codec::MODO_SENHA_FIXA, "senha errada 2");
        if (fim.motivo != codec::MOTIVO_BLOQUEADO) {
            ocupados.push_back(tentativa);
        }
    }
    EXPECT_TRUE(ocupados.empty()) << ocupados.size() << " de 300 sem o motivo 10";
    EXPECT_FALSE(registrou("Conexão de 127.0.0.1 recusada: agente ocupado"));

    // A wrong session password, then at once the new one: the consent dialog is reached.
    janela.responder_com(RespostaConsentimento::recusado);
    for (int vez = 1; vez <= 3; ++vez) {
        {
            TecnicoTeste errado(porta);
            ASSERT_EQ(errado.autenticar(codec::MODO_SENHA_SESSAO, outra_senha()).motivo,
                      codec::MOTIVO_SENHA_INCORRETA);
        }
        TecnicoTeste certo(porta);
        const FimHandshake fim = certo.autenticar(codec::MODO_SENHA_SESSAO, senha());
        ASSERT_TRUE(fim.estabelecido) << "motivo " << (fim.motivo ? int(*fim.motivo) : -1);
        ASSERT_TRUE(certo.pedir_sessao("PC-TECNICO"));
        ASSERT_TRUE(certo.resposta_sessao().has_value());
        EXPECT_TRUE(janela.esperar("consentimento: PC-TECNICO PC-TECNICO 127.0.0.1", vez));
    }
}

// Sends one byte at a time, one every 100 ms, for as long as the agent keeps the
// connection; true when the agent closed it within `limite`.
bool gotejar(TecnicoTeste& tecnico, std::chrono::milliseconds limite) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    const std::uint8_t byte = 0x5A;
    while (std::chrono::steady_clock::now() < fim) {
        pollfd p{tecnico.descritor(), POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            return tecnico.fim_da_conexao() == 0;
        }
        if (::send(tecnico.descritor(), &byte, 1, MSG_NOSIGNAL) != 1) {
            return true;
        }
    }
    return false;
}

// One deadline for the whole handshake, up to the session request: a technician that
// sends a byte now and then, each well within the read limit, is dropped all the same,
// at whatever step it trickles.
TEST_F(Atendimento, VisitanteQueGotejaCaiNoPrazoDoHandshake) {
    struct Caso {
        const char* etapa;
        std::function<bool(TecnicoTeste&)> preparar;  // up to the trickle
        std::string linha;
    };
    const std::vector<std::uint8_t> anuncio = {0, 1, 0, 0};  // a body of 256 bytes follows
    const auto enviar_anuncio = [&](TecnicoTeste& t) {
        return ::send(t.descritor(), anuncio.data(), anuncio.size(), MSG_NOSIGNAL) == 4;
    };
    const std::vector<Caso> casos = {
        {"olá", [&](TecnicoTeste& t) { return enviar_anuncio(t); },
         "Conexão de 127.0.0.1 encerrada antes do handshake"},
        {"confirmação",
         [&](TecnicoTeste& t) {
             std::vector<std::uint8_t> resposta;
             std::uint8_t sal[codec::TAMANHO_SAL_SENHA];
             return t.enviar_claro(t.ola(codec::MODO_SENHA_SESSAO)) &&
                    t.canal().receber_claro(resposta, protocolo::MAXIMO_PACOTE_HANDSHAKE) &&
                    codec::handshake_ler_sal(resposta.data(), resposta.size(), sal) ==
                        codec::PROTO_OK &&
                    enviar_anuncio(t);
         },
         ""},
        {"pedido de sessão",
         [&](TecnicoTeste& t) {
             return t.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido &&
                    enviar_anuncio(t);
         },
         "Pedido de sessão inválido de 127.0.0.1"},
    };
    dadevi::PrazosDadevi prazos;
    prazos.leitura_handshake = 1500ms;  // each read alone would wait this long
    iniciar(prazos);
    for (const Caso& caso : casos) {
        TecnicoTeste lento(porta);
        const auto inicio = std::chrono::steady_clock::now();
        ASSERT_TRUE(caso.preparar(lento)) << caso.etapa;
        EXPECT_TRUE(gotejar(lento, 6s)) << caso.etapa << ": o agente não largou a conexão";
        EXPECT_LT(std::chrono::steady_clock::now() - inicio, 4s) << caso.etapa;
        // Logged before the connection is closed: the log tells why as soon as it ends.
        if (!caso.linha.empty()) {
            EXPECT_TRUE(registrou(caso.linha)) << caso.etapa;
        }
    }
    EXPECT_FALSE(janela.chamou("consentimento: "));
}

// Handshakes run side by side; the agent is busy only once a session is being decided.
// A technician whose handshake was already under way then hears reason 6, encrypted, in
// answer to its session request.
TEST_F(Atendimento, OcupadoSoNoPedidoDeSessaoEnquantoOutroEDecidido) {
    janela.responder_com(std::nullopt);
    iniciar();
    TecnicoTeste primeiro(porta);
    TecnicoTeste segundo(porta);
    ASSERT_TRUE(primeiro.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(segundo.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
    ASSERT_TRUE(primeiro.pedir_sessao("PRIMEIRO"));
    ASSERT_TRUE(janela.esperar("consentimento: PRIMEIRO PRIMEIRO 127.0.0.1"));

    ASSERT_TRUE(segundo.pedir_sessao("SEGUNDO"));
    std::vector<std::uint8_t> pacote;
    bool final = false;
    ASSERT_TRUE(segundo.receber(pacote, final));
    std::uint8_t motivo = 0;
    ASSERT_EQ(codec::pacote_ler_encerrar(pacote.data(), pacote.size(), &motivo), codec::PROTO_OK);
    EXPECT_EQ(motivo, codec::MOTIVO_DADEVI_OCUPADO);
    EXPECT_TRUE(final);
    EXPECT_EQ(segundo.fim_da_conexao(), 0);
    EXPECT_TRUE(registrou("Conexão de 127.0.0.1 recusada: agente ocupado"));
    EXPECT_FALSE(janela.chamou("consentimento: SEGUNDO"));

    ASSERT_TRUE(janela.responder(RespostaConsentimento::recusado));
    const std::optional<codec::RespostaSessao> resposta = primeiro.resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    EXPECT_EQ(resposta->motivo, codec::RECUSA_USUARIO);
}

// Hostile technicians at 127.0.0.2, several at once and without pause, until the test
// ends. Each kind of attack runs on four threads.
class Inundacao {
  public:
    using Ataque = std::function<void(std::uint16_t porta, const std::atomic<bool>& parar)>;

    Inundacao(std::uint16_t porta, Ataque ataque) {
        for (int i = 0; i < 4; ++i) {
            threads_.emplace_back([this, porta, ataque] {
                while (!parar_.load()) {
                    ataque(porta, parar_);
                    {
                        std::lock_guard trava(mutex_);
                        ++rodadas_;
                    }
                    cond_.notify_all();
                }
            });
        }
    }
    ~Inundacao() {
        parar_.store(true);
        threads_.clear();
    }
    // Waits until the attackers have come back this many times.
    bool esperar_rodadas(int n, std::chrono::seconds limite = 20s) {
        std::unique_lock trava(mutex_);
        return cond_.wait_for(trava, limite, [&] { return rodadas_ >= n; });
    }

  private:
    std::atomic<bool> parar_{false};
    std::mutex mutex_;
    std::condition_variable cond_;
    int rodadas_ = 0;
    std::vector<std::jthread> threads_;
};

struct CasoInundacao {
    const char* nome;
    Inundacao::Ataque ataque;
    // Before the legitimate technician comes (the attack under way), in the agent's log or
    // window; empty: after a few rounds of the attack.
    std::string sinal;
    // The attacker's wrong passwords hold its address back (one log line saying so).
    bool contido;
};

void PrintTo(const CasoInundacao& c, std::ostream* s) {
    *s << c.nome;
}

class InundacaoDeUmEndereco : public AgenteEmTeste,
                              public ::testing::WithParamInterface<CasoInundacao> {};

// While one address floods the agent, a technician at another address gets to the consent
// dialog within 2 s.
TEST_P(InundacaoDeUmEndereco, OutroEnderecoChegaAoConsentimentoEm2s) {
    std::string erro_senha;
    const CasoInundacao& caso = GetParam();
    janela.responder_com(std::nullopt);
    iniciar();
    ASSERT_TRUE(dadevi->definir_senha_fixa("senha fixa 1", erro_senha)) << erro_senha;
    Inundacao inundacao(porta, caso.ataque);
    ASSERT_TRUE(inundacao.esperar_rodadas(4));
    if (!caso.sinal.empty()) {
        ASSERT_TRUE(janela.esperar(caso.sinal, 3));
    }

    const auto inicio = std::chrono::steady_clock::now();
    // The attacker's wrong session passwords still draw new ones: one may land between the
    // moment the user reads the password out and the technician's hello, and the
    // technician then asks again, as a person would.
    std::unique_ptr<TecnicoTeste> legitimo;
    FimHandshake fim;
    for (int tentativa = 0; tentativa < 3 && !fim.estabelecido; ++tentativa) {
        legitimo = std::make_unique<TecnicoTeste>(porta, "127.0.0.1");
        fim = legitimo->autenticar(codec::MODO_SENHA_SESSAO, senha());
        if (!fim.estabelecido && fim.motivo != codec::MOTIVO_SENHA_INCORRETA) {
            break;
        }
    }
    ASSERT_TRUE(fim.estabelecido) << "motivo " << (fim.motivo ? int(*fim.motivo) : -1);
    ASSERT_TRUE(legitimo->pedir_sessao("LEGITIMO"));
    EXPECT_TRUE(janela.esperar("consentimento: LEGITIMO LEGITIMO 127.0.0.1", 1, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);

    ASSERT_TRUE(janela.responder(RespostaConsentimento::recusado));
    dadevi->parar();  // every line is written; the attack then meets a closed port
    std::size_t linhas = 0;
    const std::string log = registro_lido();
    for (std::size_t p = log.find("Conexões de 127.0.0.2 contidas"); p != std::string::npos;
         p = log.find("Conexões de 127.0.0.2 contidas", p + 1)) {
        ++linhas;
    }
    EXPECT_EQ(linhas, caso.contido ? 1u : 0u) << "uma linha por endereço e minuto";
    EXPECT_EQ(log.find("Conexões de 127.0.0.1 contidas"), std::string::npos);
}

const std::string TENTATIVA_ERRADA =
    "situacao: Tentativa de conexão com senha incorreta (127.0.0.2). Nova senha gerada.";

INSTANTIATE_TEST_SUITE_P(
    Ataques, InundacaoDeUmEndereco,
    ::testing::Values(
        // Connections that never say anything, twenty at a time per thread.
        CasoInundacao{"Mudas",
                      [](std::uint16_t porta, const std::atomic<bool>& parar) {
                          std::vector<std::unique_ptr<TecnicoTeste>> mudas;
                          for (int i = 0; i < 20 && !parar.load(); ++i) {
                              mudas.push_back(std::make_unique<TecnicoTeste>(porta, "127.0.0.2"));
                          }
                      },
                      "", false},
        // Wrong session passwords: each one draws a new password, and after three the
        // address is held back, so its tries come no faster than its turns.
        CasoInundacao{"SenhasDeSessaoErradas",
                      [](std::uint16_t porta, const std::atomic<bool>&) {
                          TecnicoTeste tecnico(porta, "127.0.0.2");
                          tecnico.autenticar(codec::MODO_SENHA_SESSAO, "000000");
                      },
                      TENTATIVA_ERRADA, true},
        // Wrong fixed passwords, then the lockout's refusals at the hello, without end.
        CasoInundacao{"SenhasFixasErradas",
                      [](std::uint16_t porta, const std::atomic<bool>&) {
                          TecnicoTeste tecnico(porta, "127.0.0.2");
                          tecnico.autenticar(codec::MODO_SENHA_FIXA, "senha errada 2");
                      },
                      "situacao: Tentativa de acesso não supervisionado com senha incorreta "
                      "(127.0.0.2).",
                      true},
        // Hellos trickled one byte at a time.
        CasoInundacao{"Gotejadas",
                      [](std::uint16_t porta, const std::atomic<bool>& parar) {
                          TecnicoTeste tecnico(porta, "127.0.0.2");
                          const std::uint8_t anuncio[4] = {0, 1, 0, 0};
                          ::send(tecnico.descritor(), anuncio, 4, MSG_NOSIGNAL);
                          for (int i = 0; i < 30 && !parar.load(); ++i) {
                              pollfd p{tecnico.descritor(), POLLIN, 0};
                              if (::poll(&p, 1, 100) == 1) {
                                  return;
                              }
                              const std::uint8_t byte = 1;
                              if (::send(tecnico.descritor(), &byte, 1, MSG_NOSIGNAL) != 1) {
                                  return;
                              }
                          }
                      },
                      "", false}),
    [](const ::testing::TestParamInfo<CasoInundacao>& c) { return std::string(c.param.nome); });

}  // namespace
}  // namespace kiv::testes
