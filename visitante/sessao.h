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

#include "base/segredo.h"
#include "interface/contrato/interface_dadevi.h"
#include "protocolo/canal.h"
#include "protocolo/conexao.h"
#include "visitante/acoes.h"
#include "visitante/tela.h"

namespace kiv::visitante {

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

// The holder of passwords in this library and its tools.
using base::Segredo;

// The file transfers of the session, as the session uses them. The tool's implementation
// is the shared transfer manager (papel of the technician); the session calls tratar_pacote
// from one thread of its own, never from the thread that reads the connection.
class Transferencias {
  public:
    virtual ~Transferencias() = default;
    virtual void tratar_pacote(const uint8_t* pacote, size_t tamanho) = 0;
    // The same for a packet whose buffer may be kept (a file chunk then goes on without a
    // copy); `pacote` holds another buffer afterwards, of any size and contents.
    virtual void tratar_pacote(std::vector<uint8_t>& pacote) {
        tratar_pacote(pacote.data(), pacote.size());
    }
    // False, with the message for the user in `erro`, when the file cannot be sent.
    virtual bool enviar_arquivo(const std::filesystem::path& caminho, std::string& erro) = 0;
    virtual std::vector<contrato::InfoTransferencia> listar() = 0;
    // An active transfer of either direction; an unknown or finished id does nothing.
    virtual void cancelar(uint32_t id) = 0;
    // Ends every active transfer; called once the connection is closed.
    virtual void encerrar() = 0;
};
using FabricaTransferencias = std::function<std::unique_ptr<Transferencias>(protocolo::Canal&)>;

// What a window learns of the session's screen while it runs.
class ObservadorSessao {
  public:
    virtual ~ObservadorSessao() = default;
    // On the reader thread, with the screen locked: a frame (or a new size) was drawn into
    // the screen, at tela.alterados(). It must return quickly and call nothing of the
    // session; it is the place to note what to redraw and wake the window.
    virtual void quadro_aplicado(const Tela& tela) = 0;
};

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
    visitante::FabricaTransferencias transferencias;    // none: "enviar" fails
    ObservadorSessao* observador = nullptr;             // must outlive executar
};

enum class Desfecho {
    encerrada,  // the session ran and ended (by the agent or by "sair")
    recusada,   // refused by the agent, wrong password included
    erro,       // handshake or protocol failure, lost connection, a failed action
};

// How the session ended, for a window to explain it.
struct FimSessao {
    Desfecho desfecho = Desfecho::erro;
    // The agent's reason: of the refusal (handshake or session answer) or of PACOTE_ENCERRAR.
    std::optional<uint8_t> motivo;
    bool local = false;            // ended by "sair" or interromper
    bool conexao_perdida = false;  // the link broke or the agent broke the protocol
};

struct EstatisticasSessao {
    uint64_t quadros = 0;         // frame packets applied
    uint64_t bytes_quadros = 0;   // their size on the wire, headers included
    int64_t confirmacao_us = -1;  // last frame: from its arrival to its acknowledgement sent
};

// The technician's side of one session over an open connection: handshake, session
// request, frames with their acknowledgements, the actions, file transfers, end.
//
// Threads:
//  - executar runs on the caller's thread (the session thread) and returns when the session
//    is over and every thread it started has been joined; the connection is closed then.
//    Handshake, request and every action (script first, then those given to agir, in order)
//    run there.
//  - a reader thread receives the agent's packets, decodes frames into the screen under the
//    session's lock (helped by the screen's decoder threads, which touch only the frame's
//    tiles and are done before it goes on) and tells the observer once the whole frame is
//    drawn, queues the acknowledgement, and hands transfer packets to a transfer thread, so
//    neither a slow window nor a file ever delays a frame's acknowledgement;
//  - a sending thread sends acknowledgements, input and the final packet in queue order;
//  - the transfer thread calls the transfer manager (which has a sending thread of its own).
// agir, interromper, com_tela, the *_da_tela calls, transferencias and estatisticas may be called
// from any thread at any time while the object lives (before, during and after executar) and never
// wait for the network; com_tela waits at most for the frame being decoded. fim is read
// after executar returned. The object is destroyed only after executar returned.
class SessaoVisitante {
  public:
    SessaoVisitante(protocolo::Conexao& conexao, ConfigSessao& config, Saida& saida);
    ~SessaoVisitante();
    SessaoVisitante(const SessaoVisitante&) = delete;
    SessaoVisitante& operator=(const SessaoVisitante&) = delete;

    Desfecho executar();
    // From any thread (a signal handler's thread): ends the session as "sair" would, once
    // the current action is over; during the handshake or the session request it closes
    // the connection instead.
    void interromper();
    // Runs the action after the script's and those queued before it. A queued action that
    // fails writes its message and the session goes on; "sair" ends it.
    void agir(Acao acao);
    // Calls f with the screen, locked for as long as f runs; f must not call the session.
    void com_tela(const std::function<void(const Tela&)>& f);
    // Under the same lock, Tela::usar_memoria and Tela::usar_memoria_propria of the screen.
    bool usar_memoria_da_tela(uint8_t* memoria, uint16_t largura, uint16_t altura);
    void usar_memoria_propria_da_tela(const uint8_t* memoria);
    // The session's transfers (the last list once the session ended).
    std::vector<contrato::InfoTransferencia> transferencias();
    EstatisticasSessao estatisticas();
    FimSessao fim();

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
// The sentence a window shows when a session could not start or ended.
std::string frase_do_fim(const FimSessao& fim);

}  // namespace kiv::visitante
