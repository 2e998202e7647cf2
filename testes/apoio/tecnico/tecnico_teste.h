// The technician's side of the protocol, written with the codec functions, for the tests
// and the abuse tool: connect over loopback from a chosen address, run the handshake of
// either mode, ask for the session and read what the agent sends.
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

namespace kiv::testes {

// A blocking TCP socket from `origem` (an IPv4 address) to 127.0.0.1:porta, connected
// within the limit; -1 when it was not. A receive buffer of `recepcao` bytes (0 keeps the
// system's) is set before connecting, so the window the agent sees is that small.
int conectar_de(const std::string& origem, std::uint16_t porta, std::chrono::milliseconds limite,
                int recepcao = 0);

// How the agent ended a connection it was given.
enum class Desfecho {
    fechada,     // end of stream after whatever the agent sent
    reiniciada,  // reset by the agent
    aberta,      // still open when the limit passed
};
// Reads and drops what arrives until the agent ends the connection or the limit passes.
Desfecho desfecho_da_conexao(int descritor, std::chrono::milliseconds limite);
const char* nome_desfecho(Desfecho d);

// How a handshake ended at the technician.
struct FimHandshake {
    bool estabelecido = false;
    std::optional<std::uint8_t> motivo;  // the reason of a plain PACOTE_ENCERRAR, if one came
};

class TecnicoTeste {
  public:
    // Connects to 127.0.0.1:porta from `origem` (another loopback address, such as
    // "127.0.0.2", makes a technician at another address) within `limite`, and each read
    // then gives up after `limite` too. recepcao > 0 fixes the socket's receive buffer to
    // that size before connecting (a technician that stops reading then holds the agent's
    // sends soon).
    TecnicoTeste(std::uint16_t porta, const std::string& origem, std::chrono::milliseconds limite,
                 int recepcao = 0);
    explicit TecnicoTeste(std::uint16_t porta, const std::string& origem = "127.0.0.1",
                          int recepcao = 0)
        : TecnicoTeste(porta, origem, std::chrono::seconds(20), recepcao) {}
    TecnicoTeste(std::uint16_t porta, int recepcao) : TecnicoTeste(porta, "127.0.0.1", recepcao) {}
    // Over a connection already made (the session relayed by the rendezvous server); it has
    // no socket of its own (descritor() is -1), reads give up after 20 s.
    explicit TecnicoTeste(std::unique_ptr<protocolo::Conexao> conexao);
    ~TecnicoTeste();
    TecnicoTeste(const TecnicoTeste&) = delete;
    TecnicoTeste& operator=(const TecnicoTeste&) = delete;

    bool conectado() const { return conexao_ != nullptr; }
    int descritor() const { return descritor_; }
    protocolo::Canal& canal() { return *canal_; }
    // Each later read waits at most this long.
    void definir_timeout(std::chrono::milliseconds limite);

    // Sends raw bytes as one plain packet (a hello of any shape).
    bool enviar_claro(const std::vector<std::uint8_t>& pacote);
    // A valid hello of that mode, as the first packet.
    std::vector<std::uint8_t> ola(std::uint32_t modo);

    // The whole handshake. Mode 0 takes the six digits; mode 1 the fixed password, or the
    // key already derived from it (chave_fixa, to skip Argon2id on repeated attempts).
    FimHandshake autenticar(std::uint32_t modo, const std::string& senha,
                            const std::optional<std::vector<std::uint8_t>>& chave_fixa = {});
    // The key K of a fixed password for the salt the agent answered with, from the last
    // handshake of mode 1 (empty before one).
    const std::vector<std::uint8_t>& ultima_chave_fixa() const { return chave_fixa_; }

    bool pedir_sessao(const std::string& computador);
    // The next encrypted packet of at most the largest size.
    bool receber(std::vector<std::uint8_t>& pacote, bool& final);
    // The next packet, read as a PACOTE_RESPOSTA_SESSAO.
    std::optional<codec::RespostaSessao> resposta_sessao();
    // False for an empty packet (a builder that refused) as for a failed send.
    bool enviar(const std::vector<std::uint8_t>& pacote, bool final = false);
    // The technician's way out of a session: PACOTE_ENCERRAR, encrypted and final, then
    // the end of the stream awaited (at most 5 s) before closing.
    void sair();

    // Reads one plain packet and, if it is a PACOTE_ENCERRAR, its reason.
    std::optional<std::uint8_t> encerrar_claro();
    // 0 when the agent closed the stream cleanly (end of file) after everything it sent was
    // read; the errno of the read otherwise (ECONNRESET after a reset), or -1 when bytes
    // were still pending.
    int fim_da_conexao();

  private:
    int descritor_ = -1;
    std::unique_ptr<protocolo::Conexao> conexao_;
    std::unique_ptr<protocolo::Canal> canal_;
    codec::ContextoHandshake* contexto_ = nullptr;
    std::vector<std::uint8_t> chave_fixa_;
};

// Small packet builders for the technician's messages.
std::vector<std::uint8_t> pacote_mouse(std::uint8_t tipo, std::uint8_t botao, std::int16_t delta,
                                       std::uint16_t x, std::uint16_t y);
std::vector<std::uint8_t> pacote_tecla(std::uint16_t codigo, bool pressionada);
std::vector<std::uint8_t> pacote_texto(const std::string& texto);
std::vector<std::uint8_t> pacote_quadro_recebido(std::uint32_t numero);

}  // namespace kiv::testes
