// The agent-to-window contract. The agent core knows the desktop only through these
// types, so nothing in the core includes a toolkit header and a test can stand in for the
// window with a plain object.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace kiv::contrato {

// Who asks to connect, as the consent dialog shows it.
struct PedidoConsentimento {
    std::string visitante;   // name under which the technician is presented
    std::string computador;  // the technician's computer name
    std::string endereco;    // the technician's address as text
};

// The local user's answer. Every value but `aceito` is a refusal; `recusado` and
// `sem_resposta` differ only in how the agent words its log line and the refusal reason.
enum class RespostaConsentimento : std::uint32_t {
    aceito = 0,
    recusado = 1,      // refused, dialog closed, or replaced by a newer request
    sem_resposta = 2,  // the countdown ran out, or the window is closing
};

struct InfoSessao {
    std::string visitante;
    std::string computador;
    std::string endereco;
    std::chrono::steady_clock::time_point inicio = std::chrono::steady_clock::now();
    std::filesystem::path pasta_recebidos;  // where received files land
    bool nao_supervisionado = false;        // admitted with the fixed password
};

// Where a file transfer stands. The first three are active; the last three are final and
// never left.
enum EstadoTransferencia : std::uint32_t {
    TRANSF_NA_FILA = 0,      // outgoing, waiting for its turn, not offered yet
    TRANSF_ANDAMENTO = 1,    // data is flowing
    TRANSF_VERIFICANDO = 2,  // outgoing, everything sent, waiting for the receiver's result
    TRANSF_CONCLUIDA = 3,    // delivered and verified
    TRANSF_FALHOU = 4,       // failed or refused
    TRANSF_CANCELADA = 5,    // cancelled by either side
};

constexpr bool transferencia_ativa(EstadoTransferencia estado) {
    return estado <= TRANSF_VERIFICANDO;
}

// Which way a transfer's bytes go, seen from the side that lists it: `saida` is a file
// this side sends, `entrada` one it receives.
enum class DirecaoTransferencia : std::uint32_t {
    entrada = 0,
    saida = 1,
};

// Snapshot of one transfer, as the session tab lists it.
struct InfoTransferencia {
    std::uint32_t id = 0;  // handed back to AcoesSessao::cancelar_transferencia
    DirecaoTransferencia direcao = DirecaoTransferencia::entrada;
    std::string nome;
    std::int64_t tamanho = 0;      // total bytes
    std::int64_t transferido = 0;  // bytes done
    double velocidade = 0;         // bytes per second; 0 or less: unknown
    std::int32_t restante_s = -1;  // seconds left; negative: unknown
    EstadoTransferencia estado = TRANSF_NA_FILA;
    std::string mensagem;
    std::filesystem::path caminho;  // the local file; meaningful once TRANSF_CONCLUIDA
};

// What the session tab may do to the running session. The window calls these on its own
// (GTK) thread, so each must be safe to call there while the session's threads run. An
// empty member disables the control that would call it; all four empty means no session.
struct AcoesSessao {
    std::function<void()> encerrar;
    // Starts sending a file; false, with the message for the user in `erro`, when it could
    // not start.
    std::function<bool(const std::filesystem::path&, std::string& erro)> enviar_arquivo;
    std::function<void(std::uint32_t)> cancelar_transferencia;
    // Oldest first.
    std::function<std::vector<InfoTransferencia>()> listar_transferencias;
};

// The window as the agent sees it.
//
// Thread: every operation may be called from any thread, including before the window's
// main loop runs. An implementation forwards the call to its own UI thread and returns at
// once, never blocking the caller. Called on the UI thread itself (from a handler of the
// window), the operation takes effect before it returns. Calls from one thread take effect
// in the order they were made.
//
// Lifetime: the agent holds a reference that must not outlive the implementation; the
// implementation copies (or takes ownership of) every argument, so the caller's objects
// may go away when the call returns.
class InterfaceDadevi {
  public:
    virtual ~InterfaceDadevi() = default;

    // The session password as it is to be shown (two groups of three digits).
    virtual void atualizar_senha(const std::string& senha) = 0;
    // One line telling the user what the agent is doing.
    virtual void atualizar_situacao(const std::string& texto) = 0;
    // The ID as it is to be shown, whether the rendezvous server is connected, and a
    // status text. Without a server row in the window this has no visible effect.
    virtual void atualizar_servidor(const std::string& id, bool conectado,
                                    const std::string& situacao) = 0;
    // Unattended access with a fixed password is on or off. Remembered even before the
    // window exists, so the window opens showing the right state.
    virtual void atualizar_nao_supervisionado(bool ligado) = 0;
    // Asks the local user. The future becomes ready exactly once: when the user answers,
    // the countdown runs out, a newer request replaces this one, the window closes or the
    // implementation is destroyed. The caller may block on it; it must not do so on the
    // UI thread. A request made after the window was closed is answered `sem_resposta`.
    // A future whose promise was dropped unanswered (the program leaving its main loop
    // with the request still queued) reports std::future_error (broken_promise).
    virtual std::future<RespostaConsentimento> pedir_consentimento(
        const PedidoConsentimento& pedido) = 0;
    // Shows the session tab; replaces a tab still shown. The actions are destroyed on the
    // UI thread, by the next ocultar_sessao_ativa or mostrar_sessao_ativa, so neither may be
    // called from inside one of them.
    virtual void mostrar_sessao_ativa(InfoSessao info, AcoesSessao acoes) = 0;
    virtual void ocultar_sessao_ativa() = 0;
};

}  // namespace kiv::contrato
