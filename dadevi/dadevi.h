// The agent at the heart of the process: it owns the local listener and every thread that
// handles a technician, and holds the two secrets that admit one (the six-digit session
// password shown in the window, and the optional fixed password of unattended access).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/auditoria.h"
#include "base/registro.h"
#include "dadevi/atendimento.h"
#include "dadevi/contencao.h"
#include "dadevi/opcoes.h"
#include "dadevi/senha_fixa.h"
#include "dadevi/vigia_arquivo.h"
#include "interface/contrato/interface_dadevi.h"
#include "interface/contrato/operacoes_dadevi.h"
#include "protocolo/conexao.h"
#include "servidor/cliente_servidor.h"

namespace kiv::codec {
struct ContextoHandshake;
struct PedidoSessao;
}  // namespace kiv::codec
namespace kiv::protocolo {
class Canal;
}

namespace kiv::dadevi {

class PrazoHandshake;
class Sessao;

inline constexpr std::string_view TEXTO_AGUARDANDO_CONEXAO = "Aguardando conexão do Visitante.";

// The session password as the window shows it: "123 456". A text that is not six
// characters long (the empty password of a failed random source) is returned unchanged.
std::string senha_para_exibir(std::string_view senha);

// The time limits of connection handling. The program always runs with these values;
// tests of the agent in the same process shorten them.
struct PrazosDadevi {
    // From the arrival of a connection to its session request, whatever the technician
    // sends in between (the wait of an address held back for wrong passwords is added).
    std::chrono::milliseconds leitura_handshake{30000};
    // A session with two or more frame messages unacknowledged this long ends.
    std::chrono::milliseconds confirmacao_quadros{15000};
    // A session whose send sees the technician take no byte for this long ends.
    std::chrono::milliseconds envio_sem_progresso{15000};
    // The rendezvous-server client's pauses between attempts (none: as asked).
    servidor::ClienteServidor::DuracaoEspera espera_servidor;
    // How addresses that keep giving wrong passwords are held back.
    RegrasContencao contencao;
};

// Lifetime: one per process, built before the main window and after the interface and the
// log, which must outlive it. Started once with `iniciar`; the destructor runs `parar`.
//
// Threads: `iniciar`, `parar` and the destructor run on the GTK thread. `nova_senha`,
// `senha_atual` and the fixed-password operations may be called from any thread; the
// window calls its OperacoesDadevi on the GTK thread.
class Dadevi final : public contrato::OperacoesDadevi {
  public:
    // Builds the paths of the audit folder and of the fixed-password file from the data
    // folder (read from the environment now). Starts nothing.
    Dadevi(contrato::InterfaceDadevi& interface, base::RegistroDadevi& registro, Opcoes opcoes,
           PrazosDadevi prazos = {});
    ~Dadevi() override;
    Dadevi(const Dadevi&) = delete;
    Dadevi& operator=(const Dadevi&) = delete;

    // Starts the local listener (only with rede_local), draws the first session password,
    // shows the initial state and, with a server configured, starts the server client and
    // the invitation thread. False, with `erro` set to a text for the user, when the
    // listener cannot be created; nothing then runs. Call once.
    bool iniciar(std::string& erro);
    // Ends the running session, stops the server client, the invitation thread and the
    // listener, and joins every thread. Idempotent.
    void parar();

    // Draws a new session password and shows it.
    void nova_senha() override;
    // A copy of the current session password (six digits; empty if the random source
    // failed).
    std::string senha_atual() const;

    bool validar_senha_fixa(const std::string& senha, std::string& erro) override;
    bool definir_senha_fixa(const std::string& senha, std::string& erro) override;
    void remover_senha_fixa() override;

    SenhaFixa& senha_fixa() { return senha_fixa_; }
    const Opcoes& opcoes() const { return opcoes_; }
    // The port the local listener is bound to (the chosen one when `porta` was 0); 0
    // without a listener.
    std::uint16_t porta_escuta() const;

  private:
    bool iniciar_escuta(std::string& erro);
    void parar_escuta();
    void laco_escuta(std::stop_token parada);
    // The intake shared by the listener and the invitation loop. Refuses the connection as
    // busy (with `linha_ocupado` in the log) while a session is running or being decided,
    // closes it when no handshake place is free for its address, and otherwise starts its
    // handling thread. `ao_terminar` (may be empty) receives the outcome: on the handling
    // thread after its last step, or here for a connection not handled.
    void receber_conexao(std::unique_ptr<protocolo::Conexao> conexao, std::string linha_ocupado,
                         std::function<void(ResultadoAtendimento)> ao_terminar);
    // The whole handling of one connection, on its own thread; exceptions become erro.
    ResultadoAtendimento atender(std::unique_ptr<protocolo::Conexao> conexao,
                                 VagasHandshake::Vaga vaga,
                                 std::chrono::steady_clock::time_point chegada,
                                 const std::string& linha_ocupado, std::stop_token parada);
    // `despedir` is set when a refusal was sent and the connection is to be closed
    // gracefully (DespedidaConexoes). The handshake place is given back as soon as the
    // handshake is over; ocupado_ is taken at the session request.
    ResultadoAtendimento atender_conexao(protocolo::Conexao& conexao, VagasHandshake::Vaga& vaga,
                                         std::chrono::steady_clock::time_point chegada,
                                         const std::string& linha_ocupado, std::stop_token parada,
                                         bool& despedir);
    // The steps of atender_conexao (admissao.cpp). A refusal is the connection's last packet.
    using Recusa = std::function<void(std::uint8_t motivo)>;
    // Logs `linha_ocupado` and sends the busy refusal, in clear before the handshake and
    // encrypted after it.
    void recusar_ocupado(protocolo::Canal& canal, const std::string& endereco,
                         const std::string& linha_ocupado);
    // The hello, the proof of the session or fixed password and the confirmation; `modo` is
    // the hello's. None when the channel is then encrypted, else the outcome (its refusal,
    // if any, sent).
    std::optional<ResultadoAtendimento> fazer_handshake(
        protocolo::Canal& canal, codec::ContextoHandshake* contexto, VagasHandshake::Vaga& vaga,
        PrazoHandshake& prazo, const Recusa& recusar, const std::string& x, std::uint32_t& modo);
    // A wrong password: the address's hold, the counters, the log and the audit, a new
    // session password, the refusal.
    void senha_incorreta(std::uint32_t modo, const std::string& x, const Recusa& recusar);
    // False when it did not come in time or is not a valid request (the line is logged).
    bool receber_pedido(protocolo::Canal& canal, PrazoHandshake& prazo, const std::string& x,
                        codec::PedidoSessao& pedido);
    // The user's answer; on a refusal the admission is given back and the refusal sent.
    bool consentir(protocolo::Canal& canal, const std::string& x, const std::string& n,
                   const std::function<void()>& liberar_admissao);
    // The admitted session, until it ends; while it runs, parar reaches it.
    void executar_sessao(protocolo::Conexao& conexao, protocolo::Canal& canal,
                         const base::ContextoAuditoria& contexto, bool nao_supervisionado);
    // Server invitations (convites.cpp).
    void iniciar_convites();
    void parar_convites();
    // On the server client's thread: queues the invitation, or drops it when the queue is
    // full; never blocks for longer than the queue's lock.
    void receber_convite(servidor::Convite convite);
    void laco_convites(std::stop_token parada);
    // The fixed-password file changed on disk (another process set or removed it): the
    // change is logged, audited and shown as one made in the unattended dialog.
    void conferir_senha_fixa();
    // The salt of the stored fixed password (a fresh one each time it is set), or none.
    std::optional<std::array<std::uint8_t, TAMANHO_SAL_SENHA_FIXA>> sal_senha_fixa() const;

    contrato::InterfaceDadevi& interface_;
    base::RegistroDadevi& registro_;
    base::Auditoria auditoria_;
    const Opcoes opcoes_;
    const PrazosDadevi prazos_;
    SenhaFixa senha_fixa_;
    std::unique_ptr<protocolo::ServidorTcp> servidor_tcp_;  // only with rede_local
    std::jthread thread_escuta_;
    // A session is running or being decided: from a technician's session request (taken
    // with an exchange, so the first one wins) until its outcome is settled, just before
    // its last packet goes out, so a technician who tries again at once is not refused.
    std::atomic<bool> ocupado_{false};
    DespedidaConexoes despedida_;
    VagasHandshake vagas_;
    ContencaoEnderecos contencao_;
    AvisosPorEndereco avisos_descarte_;
    // The handshake deadlines.
    VigiaPrazos vigia_{[this](const std::string& endereco, const std::string& linha) {
        registro_.anotar_de(endereco, linha);
    }};

    mutable std::mutex mutex_senha_;
    std::string senha_sessao_;

    // Guard the fields below; every change is followed by a notify_all.
    std::mutex mutex_sessao_;
    std::condition_variable cond_sessao_;
    // Set by parar: a session that starts afterwards is asked to end at once.
    bool pedido_encerrar_ = false;
    Sessao* sessao_atual_ = nullptr;  // not owned; from its creation until it has ended
    protocolo::Conexao* conexao_atual_ =
        nullptr;  // not owned; closed by parar to end blocked reads
    // Set by parar: a connection whose handling starts afterwards is dropped at once, since
    // parar may already have looked for conexao_atual_.
    bool parando_ = false;
    // Consent requests from the request until the answer has been acted on (the refusal
    // sent, or the session about to start); parar waits for none to be left before closing
    // conexao_atual_. A count: the next one may begin before the last one has ended.
    int em_consentimento_ = 0;

    // What the agent last knew of the fixed-password file, so that its own writes and a
    // file that only seems to change are not taken as news.
    std::mutex mutex_sal_conhecido_;
    std::optional<std::array<std::uint8_t, TAMANHO_SAL_SENHA_FIXA>> sal_conhecido_;
    std::unique_ptr<VigiaArquivo> vigia_senha_fixa_;  // from iniciar to parar, GTK thread

    // Server invitations; the client and the invitation thread exist only with a server.
    std::unique_ptr<servidor::ClienteServidor> cliente_servidor_;
    std::mutex mutex_convites_;
    std::condition_variable_any cond_convites_;
    std::deque<servidor::Convite> fila_convites_;  // under mutex_convites_
    std::jthread thread_convites_;

    // Last, so its threads end before anything they use: the handshakes running at once
    // and the connection admitted.
    GrupoAtendimentos atendimentos_;
};

}  // namespace kiv::dadevi
