// The real kiv-dazovo-servidor for the tests: its own configuration and data folder, a
// certificate from the test authority, started and announced ready (its "escutando" line),
// plus the peers a test plays against it: agents registering with the agent's own WebSocket
// client, and technicians through the technician-side client.
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "servidor/canal_websocket.h"
#include "servidor/entrada_tecnico.h"
#include "testes/apoio/ws/fixtures_ws.h"
#include "testes/comum/processo.h"

namespace kiv::testes {

class ServidorReal {
  public:
    // `extras`: more configuration lines. Started by the constructor.
    ServidorReal(const std::filesystem::path& pasta, AutoridadeTeste& ca, std::string extras = "");
    ~ServidorReal();

    void iniciar();
    // Stops with the signal and waits for the end (SIGKILL: no clean shutdown).
    void parar(int sinal = SIGTERM);
    bool vivo() { return processo_ && processo_->vivo(); }
    pid_t pid() const { return processo_ ? processo_->pid() : -1; }

    uint16_t porta() const { return porta_; }
    std::string url() const { return "wss://localhost:" + std::to_string(porta_); }
    const std::filesystem::path& pasta_dados() const { return dados_; }
    const std::filesystem::path& configuracao() const { return conf_; }
    LeitorLinhas& saida() { return *saida_; }
    // The certificate and key files the configuration names.
    const AutoridadeTeste::Par& tls() const { return par_; }

    // `kiv-dazovo-servidor usuario adicionar` with the password on standard input.
    void adicionar_usuario(const std::string& nome, const std::string& senha);
    // One value of /metricas (the whole sample name, labels included); -1 when absent.
    double metrica(const std::string& amostra);
    // The whole /metricas text.
    std::string metricas();

  private:
    void escrever_configuracao();

    std::filesystem::path pasta_;
    std::filesystem::path conf_;
    std::filesystem::path dados_;
    AutoridadeTeste::Par par_;
    std::filesystem::path ca_;
    std::string extras_;
    std::unique_ptr<LeitorLinhas> saida_;
    std::optional<Processo> processo_;
    uint16_t porta_ = 0;
};

std::filesystem::path binario_servidor();

// An agent as the agent's server client speaks: a registration on /ws/dadevi.
struct AgenteFalso {
    std::unique_ptr<servidor::CanalWebSocket> canal;
    std::string id;
    std::array<uint8_t, 32> segredo{};
    std::string resposta;  // the server's answer to the registration ("" when none)

    // Registers with `id` (empty: asks for a new one) and `segredo`; fills `id` from a
    // "registrado" answer.
    static AgenteFalso registrar(const std::string& url, const std::string& id,
                                 const std::array<uint8_t, 32>& segredo);
    static AgenteFalso novo(const std::string& url);
};

std::array<uint8_t, 32> segredo_aleatorio();

// The next text message within the limit (nothing after a binary message is skipped over:
// binary ones are skipped), or null on close or time-out (the channel is then closed).
std::optional<std::string> receber_texto(servidor::CanalWebSocket& canal,
                                         std::chrono::milliseconds limite = 20s);
// The next binary message within the limit.
std::optional<std::vector<uint8_t>> receber_binario(servidor::CanalWebSocket& canal,
                                                    std::chrono::milliseconds limite = 20s);

// A member of a JSON text ("" when absent).
std::string campo(const std::string& texto_json, const std::string& nome);

// A technician account's credentials.
servidor::EntradaTecnico tecnico(const std::string& url, const std::string& id,
                                 const std::string& usuario, const std::string& senha);

}  // namespace kiv::testes
