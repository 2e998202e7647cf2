// The agent's registration at the rendezvous server: one WebSocket to the agent endpoint,
// kept open (reconnecting with back-off), over which the server sends invitations and the
// agent reports each session's outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/registro.h"
#include "interface/contrato/interface_dadevi.h"
#include "protocolo/conexao.h"
#include "servidor/canal_websocket.h"
#include "servidor/identidade.h"

namespace kiv::servidor {

// One invitation from the server.
struct Convite {
    std::string sessao;  // exactly 64 lowercase hexadecimal characters
    std::string ip;      // the technician's address as text
};

// "123456789" -> "123 456 789"; any value that is not nine characters long is unchanged.
std::string formatar_id(std::string_view id);

// Exactly 64 characters, each 0-9 or a-f.
bool sessao_valida(std::string_view sessao);

// Keeps this computer registered at the server on a thread of its own.
//
// Threads: the loop runs on `linha`; `ao_receber_convite` and the window's
// atualizar_servidor are called there. `abrir_sessao`, `enviar_resultado` and `obter_id`
// may be called from any thread at any time; `iniciar` and `parar` from one controlling
// thread.
//
// Failure: the loop never ends by itself; every failure is logged, shown in the window
// and retried after 2, 4, 8 ... 60 seconds (1 second after a working connection drops).
class ClienteServidor {
  public:
    // What the loop actually waits for a pause of the given length. Tests shorten the
    // pauses and record them; the wait itself still ends at once on `parar`.
    using DuracaoEspera = std::function<std::chrono::milliseconds(std::chrono::seconds)>;

    // Takes the identity from `caminho_identidade`; starts nothing. Trailing "/" of the URL
    // are dropped. `interface` and `registro` must outlive the client.
    ClienteServidor(std::string servidor, std::filesystem::path caminho_identidade,
                    std::string versao, contrato::InterfaceDadevi* interface,
                    base::RegistroDadevi* registro, std::function<void(Convite)> ao_receber_convite,
                    DuracaoEspera duracao_espera = {});
    ~ClienteServidor();
    ClienteServidor(const ClienteServidor&) = delete;
    ClienteServidor& operator=(const ClienteServidor&) = delete;

    // Starts the loop (stopping a running one first).
    void iniciar();
    // Stops the loop and waits for it: ends a connection attempt, a blocked receive or a
    // pause at once. Safe when nothing runs.
    void parar();

    std::string obter_id();

    // The tunnel for one invitation, or null with `erro` set to a text for the user; the
    // attempt ends at once when stop is requested on `parada`.
    std::unique_ptr<protocolo::Conexao> abrir_sessao(const Convite& convite, std::string& erro,
                                                     std::stop_token parada = {});

    // Reports a session's outcome; silently nothing when the agent connection is down.
    void enviar_resultado(const std::string& sessao, const std::string& resultado);

  private:
    void laco(std::stop_token parada);
    bool registrar(CanalWebSocket& canal, std::string& erro);
    void tratar_mensagem(std::string_view texto);
    void esperar(std::stop_token parada, std::chrono::seconds duracao);
    void anotar(std::string_view texto);
    void atualizar(const std::string& id, bool conectado, const std::string& situacao);

    const std::string servidor_;
    const std::filesystem::path caminho_identidade_;
    const std::string versao_;
    contrato::InterfaceDadevi* const interface_;
    base::RegistroDadevi* const registro_;
    const std::function<void(Convite)> ao_receber_convite_;
    const DuracaoEspera duracao_espera_;

    std::mutex trava_;
    Identidade identidade_;                  // under trava_
    CanalWebSocket* canal_atual_ = nullptr;  // under trava_
    std::condition_variable_any sinal_;
    std::jthread linha_;
};

}  // namespace kiv::servidor
