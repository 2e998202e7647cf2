// The intake shared by the listener and the invitations: the hold of an address that keeps
// giving wrong passwords, the handshake, the one-session-at-a-time rule, the user's consent
// and then the session.
#include <fmt/format.h>
#include <sodium.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/segredo.h"
#include "base/texto_rede.h"
#include "dadevi/dadevi.h"
#include "protocolo/canal.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"

namespace kiv::dadevi {

namespace {

struct LiberarHandshake {
    void operator()(codec::ContextoHandshake* contexto) const {
        codec::handshake_liberar(contexto);
    }
};
using ContextoUnico = std::unique_ptr<codec::ContextoHandshake, LiberarHandshake>;

}  // namespace

void Dadevi::receber_conexao(std::unique_ptr<protocolo::Conexao> conexao, std::string linha_ocupado,
                             std::function<void(ResultadoAtendimento)> ao_terminar) {
    const auto chegada = std::chrono::steady_clock::now();
    const std::string x = conexao->endereco_dazovo();
    if (ocupado_.load()) {
        {
            protocolo::Canal temporario(*conexao);
            recusar_ocupado(temporario, x, linha_ocupado);
        }
        despedida_.entregar(std::move(conexao));
        if (ao_terminar) {
            ao_terminar(ResultadoAtendimento::ocupado);
        }
        return;
    }
    std::string despejado;
    std::optional<VagasHandshake::Vaga> vaga =
        vagas_.reservar(x, std::chrono::steady_clock::now(), &despejado);
    if (!despejado.empty()) {
        registro_.anotar_de(
            despejado, "Conexão de " + despejado + " fechada: sem olá, o lugar foi dado a " + x);
    }
    if (!vaga) {
        // Nothing is sent: the agent is not busy, it only takes no more handshakes from
        // there just now. One line a minute per address, however long a flood lasts.
        if (avisos_descarte_.pode_avisar(x)) {
            registro_.anotar("Conexões de " + x +
                             " fechadas sem resposta: handshakes demais em andamento");
        }
        conexao->fechar();
        conexao.reset();
        if (ao_terminar) {
            ao_terminar(ResultadoAtendimento::ocupado);
        }
        return;
    }
    std::function<void(ResultadoAtendimento)> se_falhar = ao_terminar;
    const bool iniciado = atendimentos_.iniciar(
        [this, conexao = std::move(conexao), vaga = std::move(*vaga), chegada,
         linha_ocupado = std::move(linha_ocupado),
         ao_terminar = std::move(ao_terminar)](std::stop_token parada) mutable {
            const ResultadoAtendimento resultado =
                atender(std::move(conexao), std::move(vaga), chegada, linha_ocupado, parada);
            if (ao_terminar) {
                ao_terminar(resultado);
            }
        });
    if (!iniciado) {
        // Shutting down, or no thread could be made: the connection went with the closure.
        registro_.anotar_de(x, "Conexão de " + x + " fechada: o atendimento não pôde começar");
        if (se_falhar) {
            se_falhar(ResultadoAtendimento::erro);
        }
    }
}

ResultadoAtendimento Dadevi::atender(std::unique_ptr<protocolo::Conexao> conexao,
                                     VagasHandshake::Vaga vaga,
                                     std::chrono::steady_clock::time_point chegada,
                                     const std::string& linha_ocupado, std::stop_token parada) {
    bool despedir = false;
    try {
        const ResultadoAtendimento resultado =
            atender_conexao(*conexao, vaga, chegada, linha_ocupado, parada, despedir);
        if (despedir) {
            despedida_.entregar(std::move(conexao));
        }
        return resultado;
    } catch (const std::exception& e) {
        registro_.anotar(std::string("Erro inesperado no atendimento: ") + e.what());
    } catch (...) {
        registro_.anotar("Erro inesperado no atendimento");
    }
    conexao.reset();
    interface_.ocultar_sessao_ativa();
    interface_.atualizar_situacao("Erro inesperado na sessão. Aguardando conexão do Visitante.");
    nova_senha();
    return ResultadoAtendimento::erro;
}

namespace {

// Until its hello has come (and while its address's hold keeps it waiting) the place may go
// to a connection from another address; giving it away closes this one. Before the object
// goes away the eviction is switched off for good.
class Despejo {
  public:
    Despejo(VagasHandshake::Vaga& vaga, protocolo::Conexao& conexao) : vaga_(vaga) {
        vaga_.permitir_despejo([this, &conexao] {
            {
                std::lock_guard trava(mutex_);
                despejada_ = true;
            }
            cond_.notify_all();
            conexao.fechar();
        });
    }
    ~Despejo() { vaga_.proibir_despejo(); }
    Despejo(const Despejo&) = delete;
    Despejo& operator=(const Despejo&) = delete;

    // Waits `espera`; false when the place was given away or the handling is stopping.
    bool esperar(std::chrono::milliseconds espera, std::stop_token parada) {
        std::unique_lock trava(mutex_);
        cond_.wait_for(trava, parada, espera, [this] { return despejada_; });
        return !parada.stop_requested() && !despejada_;
    }

  private:
    VagasHandshake::Vaga& vaga_;
    std::mutex mutex_;
    std::condition_variable_any cond_;
    bool despejada_ = false;
};

}  // namespace

// One deadline for the whole handshake up to the session request: a technician that
// trickles bytes cannot stretch it, as it could a limit on each read.
class PrazoHandshake {
  public:
    PrazoHandshake(VigiaPrazos& vigia, protocolo::Conexao& conexao,
                   std::chrono::steady_clock::time_point prazo)
        : vigia_(vigia), numero_(vigia.vigiar(conexao, prazo)) {}
    ~PrazoHandshake() { soltar(); }
    PrazoHandshake(const PrazoHandshake&) = delete;
    PrazoHandshake& operator=(const PrazoHandshake&) = delete;

    void anunciar(std::string linha) {
        if (numero_) {
            vigia_.anunciar(*numero_, std::move(linha));
        }
    }
    // False when the deadline cut the connection (and its line was logged then).
    bool soltar() {
        const bool a_tempo = numero_ && vigia_.soltar(*numero_);
        numero_.reset();
        return a_tempo;
    }

  private:
    VigiaPrazos& vigia_;
    std::optional<std::uint64_t> numero_;
};

void Dadevi::recusar_ocupado(protocolo::Canal& canal, const std::string& endereco,
                             const std::string& linha_ocupado) {
    registro_.anotar_de(endereco, linha_ocupado);
    if (canal.contexto() == nullptr) {
        canal.enviar_encerrar_claro(codec::MOTIVO_DADEVI_OCUPADO);
        return;
    }
    std::uint8_t encerrar[16];
    std::size_t total = 0;
    if (codec::pacote_montar_encerrar(codec::MOTIVO_DADEVI_OCUPADO, encerrar, sizeof encerrar,
                                      &total) == codec::PROTO_OK) {
        canal.enviar(encerrar, total, true);
    }
}

ResultadoAtendimento Dadevi::atender_conexao(protocolo::Conexao& conexao,
                                             VagasHandshake::Vaga& vaga,
                                             std::chrono::steady_clock::time_point chegada,
                                             const std::string& linha_ocupado,
                                             std::stop_token parada, bool& despedir) {
    const std::string x = conexao.endereco_dazovo();
    registro_.anotar_de(x, "Conexão recebida de " + x);
    Despejo despejo(vaga, conexao);

    // An address that keeps giving wrong passwords waits for its turn before anything is
    // answered; the handshake's own deadline starts after that wait.
    const ReservaContencao reserva = contencao_.reservar(x);
    if (reserva.espera.count() > 0) {
        if (reserva.avisar) {
            registro_.anotar(fmt::format(
                "Conexões de {} contidas após senhas erradas repetidas: espera de até {} s "
                "antes de cada resposta",
                x, (reserva.passo.count() + 999) / 1000));
        }
        if (!despejo.esperar(reserva.espera, parada)) {
            return ResultadoAtendimento::erro;
        }
    }
    PrazoHandshake prazo(vigia_, conexao, chegada + reserva.espera + prazos_.leitura_handshake);
    conexao.definir_timeout(prazos_.leitura_handshake.count());

    // Declared before the Canal, so the Canal (which points at it) goes first.
    ContextoUnico contexto(codec::handshake_criar(codec::PapelHandshake::dadevi));
    if (!contexto) {
        return ResultadoAtendimento::erro;
    }
    protocolo::Canal canal(conexao);
    // Every refusal is the connection's last packet: the outcome (and whatever the next
    // technician depends on, such as a new password) is settled before it goes out.
    const Recusa recusar = [&](std::uint8_t motivo) {
        vaga.liberar();
        canal.enviar_encerrar_claro(motivo);
        despedir = true;
    };
    std::uint32_t modo = 0;
    if (const auto fim = fazer_handshake(canal, contexto.get(), vaga, prazo, recusar, x, modo)) {
        return *fim;
    }
    codec::PedidoSessao pedido{};
    if (!receber_pedido(canal, prazo, x, pedido)) {
        return ResultadoAtendimento::erro;
    }
    vaga.liberar();
    contencao_.registrar_sucesso(x);
    if (modo == codec::MODO_SENHA_FIXA) {
        senha_fixa_.zerar();
    }
    // It goes into log lines, status lines and the consent dialog.
    const std::string n = base::texto_exibivel(pedido.nome_computador);

    // Admission: one session at a time, running or being decided.
    if (ocupado_.exchange(true)) {
        recusar_ocupado(canal, x, linha_ocupado);
        despedir = true;
        return ResultadoAtendimento::ocupado;
    }
    struct Admissao {
        Dadevi& d;
        protocolo::Conexao& conexao;
        bool admitida = true;
        // Given back as soon as the outcome is settled, before its last packet goes out, not
        // when the connection is finally closed: a technician who tries again at once is
        // handled.
        void liberar() {
            if (!std::exchange(admitida, false)) {
                return;
            }
            {
                std::lock_guard trava(d.mutex_sessao_);
                if (d.conexao_atual_ == &conexao) {
                    d.conexao_atual_ = nullptr;
                }
                d.cond_sessao_.notify_all();
            }
            d.ocupado_.store(false);
        }
        ~Admissao() { liberar(); }
    } admissao{*this, conexao};
    {
        std::lock_guard trava(mutex_sessao_);
        if (parando_) {
            return ResultadoAtendimento::erro;
        }
        pedido_encerrar_ = false;
        conexao_atual_ = &conexao;
        cond_sessao_.notify_all();
    }

    if (modo == codec::MODO_SENHA_FIXA) {
        registro_.anotar(fmt::format("Acesso NÃO SUPERVISIONADO de {} ({}, {})", n, n, x));
        interface_.atualizar_situacao("Acesso não supervisionado iniciado por " + n + ".");
    } else if (!consentir(canal, x, n, [&] { admissao.liberar(); })) {
        despedir = true;
        interface_.atualizar_situacao("Acesso recusado. Aguardando conexão do Visitante.");
        return ResultadoAtendimento::recusado;
    }

    conexao.definir_timeout(0);  // the session notices a silent technician by itself
    executar_sessao(conexao, canal, base::ContextoAuditoria{n, x}, modo == codec::MODO_SENHA_FIXA);
    // A session that could not start has just sent its refusal on an open connection.
    despedir = true;
    nova_senha();
    admissao.liberar();
    interface_.atualizar_situacao("Sessão encerrada. Aguardando conexão do Visitante.");
    return ResultadoAtendimento::concluido;
}

std::optional<ResultadoAtendimento> Dadevi::fazer_handshake(
    protocolo::Canal& canal, codec::ContextoHandshake* contexto, VagasHandshake::Vaga& vaga,
    PrazoHandshake& prazo, const Recusa& recusar, const std::string& x, std::uint32_t& modo) {
    std::vector<std::uint8_t> pacote;
    const std::string antes_do_handshake = "Conexão de " + x + " encerrada antes do handshake";
    prazo.anunciar(antes_do_handshake);
    if (!canal.receber_claro(pacote, protocolo::MAXIMO_PACOTE_HANDSHAKE)) {
        if (prazo.soltar()) {
            registro_.anotar_de(x, antes_do_handshake);
        }
        return ResultadoAtendimento::erro;
    }
    if (!vaga.proibir_despejo()) {
        return ResultadoAtendimento::erro;  // given away just as the hello came
    }
    prazo.anunciar({});  // a connection broken later in the handshake ends without a line
    modo = codec::handshake_modo_do_ola(pacote.data(), pacote.size());
    std::uint8_t saida[protocolo::MAXIMO_PACOTE_HANDSHAKE];
    std::size_t total = 0;
    std::optional<ChaveSenhaFixa> chave;  // wipes itself when reset or destroyed
    // Mode 0 is proven against the password shown when the handshake began: other
    // handshakes run at the same time, and one of them failing (which draws a new
    // password) must not spoil a technician already on the way with the right one.
    base::Segredo senha_sessao;
    codec::CodigoProtocolo codigo = codec::PROTO_OK;
    if (modo == codec::MODO_SENHA_FIXA) {
        chave = senha_fixa_.carregar();
        if (!chave) {
            registro_.anotar_de(x, "Pedido de acesso não supervisionado de " + x +
                                       " recusado: nenhuma senha fixa definida");
            recusar(codec::MOTIVO_SEM_SENHA_FIXA);
            return ResultadoAtendimento::recusado;
        }
        const EstadoBloqueio bloqueio = senha_fixa_.bloqueio();
        if (bloqueio.bloqueado) {
            registro_.anotar_de(
                x, fmt::format("Acesso não supervisionado de {} recusado: bloqueado por {} s "
                               "(senhas erradas)",
                               x, bloqueio.segundos_restantes));
            recusar(codec::MOTIVO_BLOQUEADO);
            return ResultadoAtendimento::recusado;
        }
        codigo = handshake_dadevi_responder_fixa(contexto, pacote.data(), pacote.size(),
                                                 chave->sal.data(), saida, sizeof saida, &total);
    } else {
        std::string atual = senha_atual();
        senha_sessao.definir(atual);
        base::apagar(atual);
        codigo = handshake_dadevi_responder(contexto, pacote.data(), pacote.size(), saida,
                                            sizeof saida, &total);
    }
    if (codigo != codec::PROTO_OK) {
        registro_.anotar_de(
            x, "Handshake inválido de " + x + ": " + codec::protocolo_mensagem_erro(codigo));
        recusar(codec::MOTIVO_HANDSHAKE_INVALIDO);
        return ResultadoAtendimento::erro;
    }
    if (!canal.enviar_claro(saida, total) ||
        !canal.receber_claro(pacote, protocolo::MAXIMO_PACOTE_HANDSHAKE)) {
        return ResultadoAtendimento::erro;
    }

    if (modo == codec::MODO_SENHA_FIXA) {
        codigo = handshake_dadevi_confirmar_chave(contexto, pacote.data(), pacote.size(),
                                                  chave->chave.data(), saida, sizeof saida, &total);
        chave.reset();
    } else {
        codigo = handshake_dadevi_confirmar(contexto, pacote.data(), pacote.size(),
                                            senha_sessao.c_str(), saida, sizeof saida, &total);
        senha_sessao.apagar();
    }
    if (codigo == codec::PROTO_SENHA_INCORRETA) {
        senha_incorreta(modo, x, recusar);
        return ResultadoAtendimento::senha_incorreta;
    }
    if (codigo != codec::PROTO_OK) {
        registro_.anotar_de(
            x, "Falha no handshake com " + x + ": " + codec::protocolo_mensagem_erro(codigo));
        return ResultadoAtendimento::erro;
    }
    if (!canal.enviar_claro(saida, total)) {
        return ResultadoAtendimento::erro;
    }
    canal.definir_contexto(contexto);  // everything from here on is encrypted
    return std::nullopt;
}

void Dadevi::senha_incorreta(std::uint32_t modo, const std::string& x, const Recusa& recusar) {
    contencao_.registrar_falha(x);
    if (modo == codec::MODO_SENHA_FIXA) {
        senha_fixa_.registrar_falha();
        registro_.anotar_de(x, "Senha de acesso não supervisionado incorreta informada por " + x);
        auditoria_.registrar_evento(base::ContextoAuditoria{{}, x},
                                    base::EVENTO_SENHA_FIXA_INCORRETA);
        recusar(codec::MOTIVO_SENHA_INCORRETA);
        interface_.atualizar_situacao(
            "Tentativa de acesso não supervisionado com senha "
            "incorreta (" +
            x + ").");
    } else {
        registro_.anotar_de(x, "Senha incorreta informada por " + x + "; nova senha gerada");
        nova_senha();
        recusar(codec::MOTIVO_SENHA_INCORRETA);
        interface_.atualizar_situacao("Tentativa de conexão com senha incorreta (" + x +
                                      "). Nova senha gerada.");
    }
}

bool Dadevi::receber_pedido(protocolo::Canal& canal, PrazoHandshake& prazo, const std::string& x,
                            codec::PedidoSessao& pedido) {
    std::vector<std::uint8_t> pacote;
    bool final = false;
    const std::string pedido_invalido = "Pedido de sessão inválido de " + x;
    prazo.anunciar(pedido_invalido);
    if (!canal.receber(pacote, protocolo::MAXIMO_PACOTE_VISITANTE, final) ||
        codec::pacote_ler_pedido_sessao(pacote.data(), pacote.size(), &pedido) != codec::PROTO_OK) {
        if (prazo.soltar()) {
            registro_.anotar_de(x, pedido_invalido);
        }
        return false;
    }
    // False when closed at the deadline just as the request came.
    return prazo.soltar();
}

bool Dadevi::consentir(protocolo::Canal& canal, const std::string& x, const std::string& n,
                       const std::function<void()>& liberar_admissao) {
    registro_.anotar(fmt::format("Pedido de acesso de {} ({}, {})", n, n, x));
    interface_.atualizar_situacao("Pedido de acesso de " + n + ". Aguardando sua resposta.");
    // Counted: once this one is settled the next technician may already be asking.
    struct EmConsentimento {
        Dadevi& d;
        explicit EmConsentimento(Dadevi& dadevi) : d(dadevi) { marcar(1); }
        ~EmConsentimento() { marcar(-1); }
        void marcar(int passo) {
            std::lock_guard trava(d.mutex_sessao_);
            d.em_consentimento_ += passo;
            d.cond_sessao_.notify_all();
        }
    } em_consentimento{*this};
    // No limit of its own: the dialog answers by itself when its countdown ends or the
    // window closes. An exception stored in the future goes on to atender.
    const contrato::RespostaConsentimento resposta =
        interface_.pedir_consentimento(contrato::PedidoConsentimento{n, n, x}).get();
    if (resposta == contrato::RespostaConsentimento::aceito) {
        return true;
    }
    const bool sem_resposta = resposta == contrato::RespostaConsentimento::sem_resposta;
    registro_.anotar(sem_resposta ? "Acesso não respondido a tempo: recusado"
                                  : "Acesso recusado pelo usuário");
    // Free before the refusal leaves: whoever reads it and tries again at once must not find
    // the agent busy.
    liberar_admissao();
    canal.enviar_resposta_sessao(
        codec::SESSAO_RECUSADA, sem_resposta ? codec::RECUSA_TEMPO_ESGOTADO : codec::RECUSA_USUARIO,
        0, 0);
    return false;
}

}  // namespace kiv::dadevi
