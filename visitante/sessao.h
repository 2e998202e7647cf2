// One session of the technician's tool over an open connection: handshake, session
// request, frames with their acknowledgements, the action script, file transfers, end.
//
// What happens is written as event lines (Saida::evento), one per line, for people and
// tests alike:
//   AUTENTICADO                      the handshake succeeded
//   RECUSADO motivo=N                the agent refused (PACOTE_ENCERRAR or the session answer)
//   TELA LxA                         the session was accepted with that screen size, or a
//                                    frame came with a new size (the screen starts black)
//   QUADRO n blocos=k                one frame packet (only with mostrar_quadros)
//   ARQUIVO_ENVIADO nome sha256      a file we sent was verified by the agent
//   ARQUIVO_RECEBIDO nome sha256     a file from the agent was received and verified
//   ARQUIVO_FALHOU nome: mensagem    a transfer failed or was cancelled
//   ENCERRADO motivo=N | local       the agent ended the session | we did ("sair")
//   CONEXAO_PERDIDA                  the connection broke or the agent broke the protocol
//   QUADROS n                        frame packets received in the whole session
//   PNG caminho                      the final screen was written
// Explanations for people go to Saida::mensagem.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "visitante/acoes.h"
#include "interface/contrato/interface_dadevi.h"
#include "protocolo/canal.h"
#include "protocolo/conexao_tcp.h"

namespace kiv::dadevi::visitante {

// Line writer shared by every thread of the session; each line is written whole.
class Saida {
  public:
    using Escritor = std::function<void(const std::string&)>;
    Saida(Escritor eventos, Escritor mensagens)
        : eventos_(std::move(eventos)), mensagens_(std::move(mensagens)) {}
    void evento(const std::string& linha);
    void mensagem(const std::string& linha);

  private:
    std::mutex mutex_;
    Escritor eventos_;
    Escritor mensagens_;
};

// A password held in memory: wiped when destroyed; neither copied nor moved, so no stray
// copy is left behind.
class Segredo {
  public:
    Segredo() = default;
    ~Segredo() { apagar(); }
    Segredo(const Segredo&) = delete;
    Segredo& operator=(const Segredo&) = delete;
    void definir(std::string_view texto) {
        apagar();
        // One buffer large enough from the start: no regrowth leaves a copy behind.
        texto_.reserve(std::max<size_t>(64, texto.size()));
        texto_.assign(texto);
    }
    void apagar() {
        sodium_memzero(texto_.data(), texto_.size());
        texto_.clear();
    }
    const std::string& texto() const { return texto_; }

  private:
    std::string texto_;
};

// The file transfers of the session, as the session uses them. The tool's implementation
// is the shared transfer manager (papel of the technician); the session calls tratar_pacote
// from one thread of its own, never from the thread that reads the connection.
class Transferencias {
  public:
    virtual ~Transferencias() = default;
    virtual void tratar_pacote(const uint8_t* pacote, size_t tamanho) = 0;
    // Empty on success, else the message for the user.
    virtual std::optional<std::string> enviar_arquivo(const std::filesystem::path& caminho) = 0;
    virtual std::vector<InfoTransferencia> listar() = 0;
    // Ends every active transfer; called once the connection is closed.
    virtual void encerrar() = 0;
};
using FabricaTransferencias = std::function<std::unique_ptr<Transferencias>(Canal&)>;

struct ConfigSessao {
    Segredo senha;  // six digits, or the fixed password when senha_fixa
    bool senha_fixa = false;
    std::string nome_computador;  // sent in the session request, at most 63 bytes
    std::vector<Acao> acoes;
    std::optional<std::filesystem::path> png;  // the screen at the end
    bool mostrar_quadros = false;
    std::chrono::milliseconds limite_handshake{30000};  // each handshake read
    std::chrono::milliseconds limite_resposta{90000};   // the agent's user may take 60 s
    std::chrono::milliseconds limite_espera{60000};     // each esperar-* action
    std::chrono::milliseconds limite_fim{5000};         // for the agent to close after "sair"
    FabricaTransferencias transferencias;               // none: "enviar" fails
};

enum class Desfecho {
    encerrada,  // the session ran and ended (by the agent or by "sair")
    recusada,   // refused by the agent, wrong password included
    erro,       // handshake or protocol failure, lost connection, a failed action
};

// Runs the whole session on the calling thread and returns when it is over and every
// thread it started has been joined. The connection is closed on return.
class SessaoVisitante {
  public:
    SessaoVisitante(ConexaoTcp& conexao, ConfigSessao& config, Saida& saida);
    ~SessaoVisitante();
    SessaoVisitante(const SessaoVisitante&) = delete;
    SessaoVisitante& operator=(const SessaoVisitante&) = delete;

    Desfecho executar();
    // From any thread (a signal handler's thread): ends the session as "sair" would, once
    // the current action is over; during the handshake or the session request it closes
    // the connection instead.
    void interromper();

  private:
    struct Estado;
    std::unique_ptr<Estado> estado_;
};

// Frame acknowledgement and input packets as the session sends them.
std::vector<uint8_t> pacote_mouse(uint8_t tipo, uint8_t botao, int16_t delta, uint16_t x,
                                  uint16_t y);
// Pixel coordinate on a screen of `tamanho` pixels to the 0..65,535 wire scale.
uint16_t escalar_coordenada(uint32_t pixel, uint32_t tamanho);
// Splits a valid UTF-8 text into pieces of at most 240 bytes, never inside a character.
std::vector<std::string> dividir_texto(const std::string& texto);
// Lowercase hex SHA-256 of a file's contents, or nothing when it cannot be read.
std::optional<std::string> sha256_do_arquivo(const std::filesystem::path& caminho);
// The Portuguese explanation of a refusal reason (PACOTE_ENCERRAR or the session answer).
std::string texto_motivo(uint8_t motivo);

}  // namespace kiv::dadevi::visitante
