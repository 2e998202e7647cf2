// Both sides of a connection to the agent as a hostile LAN sees them: raw sockets bound to
// a chosen loopback address (each attacker has its own 127.0.0.x, the legitimate technician
// 127.0.0.1), and a technician that runs the real handshake with the codec functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocolo/canal.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/tcp_linux.h"

namespace kiv::testes::abuso {

// A blocking TCP socket from `origem` (an IPv4 address) to 127.0.0.1:porta, connected
// within the limit; -1 when it was not. A receive buffer of `buffer_recepcao` bytes (0 keeps
// the system's) is set before connecting, so the window the agent sees is that small.
int conectar_de(const std::string& origem, std::uint16_t porta, std::chrono::milliseconds limite,
                int buffer_recepcao = 0);

// How the agent ended a connection it was given.
enum class Desfecho {
    fechada,     // end of stream after whatever the agent sent
    reiniciada,  // reset by the agent
    aberta,      // still open when the limit passed
};
// Reads and drops what arrives until the agent ends the connection or the limit passes.
Desfecho esperar_fim(int descritor, std::chrono::milliseconds limite);
const char* nome_desfecho(Desfecho d);

// Everything sent before the first bytes a technician writes: the stream prefix (4-byte
// little-endian length) and the packet.
std::vector<std::uint8_t> com_prefixo(const std::vector<std::uint8_t>& pacote);

struct FimHandshake {
    bool estabelecido = false;
    std::optional<std::uint8_t> motivo;  // reason of a plain PACOTE_ENCERRAR, if one came
};

class Tecnico {
  public:
    Tecnico(const std::string& origem, std::uint16_t porta, std::chrono::milliseconds limite,
            int buffer_recepcao = 0);
    ~Tecnico();
    Tecnico(const Tecnico&) = delete;
    Tecnico& operator=(const Tecnico&) = delete;

    bool conectado() const { return descritor_ >= 0; }
    int descritor() const { return descritor_; }
    // Each later read waits at most this long.
    void definir_timeout(std::chrono::milliseconds limite);

    // A valid hello of that mode.
    std::vector<std::uint8_t> ola(std::uint32_t modo);
    // The whole handshake. Mode 0 takes the six digits; mode 1 the fixed password or the
    // key already derived from it (then no Argon2id here), a random key for an attacker.
    FimHandshake autenticar(std::uint32_t modo, const std::string& senha,
                            const std::optional<std::vector<std::uint8_t>>& chave = {});
    // The key of the fixed password for the salt of the last mode-1 handshake.
    const std::vector<std::uint8_t>& chave_fixa() const { return chave_fixa_; }

    bool pedir_sessao(const std::string& computador);
    std::optional<codec::RespostaSessao> resposta_sessao();
    bool enviar(const std::vector<std::uint8_t>& pacote, bool final = false);
    // The technician's way out of a session: PACOTE_ENCERRAR, encrypted and final.
    void sair();

  private:
    int descritor_ = -1;
    std::unique_ptr<protocolo::ConexaoLinux> conexao_;
    std::unique_ptr<protocolo::Canal> canal_;
    codec::ContextoHandshake* contexto_ = nullptr;
    std::vector<std::uint8_t> chave_fixa_;
};

std::vector<std::uint8_t> pacote_mouse_mover(std::uint16_t x, std::uint16_t y);
std::vector<std::uint8_t> pacote_quadro_recebido(std::uint32_t numero);

}  // namespace kiv::testes::abuso
