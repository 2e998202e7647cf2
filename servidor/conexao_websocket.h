// A session tunnelled through the rendezvous server: the Conexao the intake and the
// session runner use, carried as binary messages of one WebSocket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/conexao.h"
#include "servidor/canal_websocket.h"

namespace kiv::servidor {

// Largest binary message accepted inside the tunnel; a larger one closes it.
inline constexpr size_t MAXIMO_MENSAGEM_TUNEL = 4194304;

// Every `escrever` leaves as one binary message; `ler` serves bytes from the binary
// messages received, whatever their boundaries. A text message inside the tunnel makes
// `ler` fail.
//
// The read time-out (`definir_timeout`) is kept by a watchdog thread: when a pending read
// passes its deadline the watchdog closes the whole tunnel, so unlike a socket the
// connection is unusable after a time-out. The send limit (`definir_limite_envio`) is the
// channel's: a send with no progress for that long closes the tunnel too. The tunnel has no
// half close, so `interromper_envio` closes it whole.
//
// Threads: as Conexao. The destructor stops and joins the watchdog, then closes and
// frees the channel; no other thread may still be inside a call.
class ConexaoWebSocket final : public protocolo::Conexao {
  public:
    ConexaoWebSocket(std::unique_ptr<CanalWebSocket> canal, std::string endereco);
    ~ConexaoWebSocket() override;

    bool escrever(const uint8_t* dados, size_t tamanho) override;
    bool ler(uint8_t* buffer, size_t tamanho) override;
    void definir_timeout(int64_t milissegundos) override;
    void fechar() override;
    void definir_limite_envio(int64_t milissegundos) override;
    bool envio_esgotado() const override;
    std::string endereco_dazovo() const override;

  private:
    using Relogio = std::chrono::steady_clock;

    void vigiar(std::stop_token parada);

    std::unique_ptr<CanalWebSocket> canal_;
    const std::string endereco_;
    // The reader's alone.
    std::vector<uint8_t> mensagem_;
    size_t posicao_ = 0;

    std::mutex trava_;
    std::condition_variable_any aviso_;
    // Under trava_.
    int64_t limite_leitura_ms_ = 0;
    Relogio::time_point prazo_{};
    bool aguardando_ = false;

    std::jthread vigia_;
};

}  // namespace kiv::servidor
