// The file transfers of one session, in both directions, over the session's packet channel:
// offer, 64 KiB data chunks under a 1 MiB acknowledgement window, end with the SHA-256 of
// the file, result; cancellation from either side. The same class serves the agent
// (papel 0, offers numbered 2, 4, 6, …) and the technician's tool (any other papel, offers
// numbered 1, 3, 5, …).
//
// Every transfer reaches exactly one final state (concluded, failed or cancelled), which is
// never left, and writes exactly one audit record when it gets there.
//
// Threads:
//  - tratar_pacote: only the one thread that receives from the channel. It may send
//    acknowledgements and results on the channel, so it blocks while the channel does.
//  - enviar_arquivo, cancelar, transferencias: any thread (the window's); they never wait
//    for the network: the lock they take is never held across a send, and the packet of
//    a cancellation goes out from the sending thread.
//  - encerrar and destruction: the session's thread. encerrar joins the sending thread; if
//    that thread is blocked in a send to a peer that stopped reading, encerrar waits until
//    the send returns, so close the connection first when the peer may be gone.
//  - one sending thread of its own, started by the constructor, sends offers, chunks and
//    end packets, one outgoing transfer at a time in the order they were added.
//
// Lifetime: the channel and the audit log must outlive the manager. Destruction calls
// encerrar. No thread may be inside tratar_pacote during destruction.
#pragma once

#include <sodium.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/auditoria.h"
#include "interface/contrato/interface_dadevi.h"
#include "protocolo/codec/mensagens.h"

namespace kiv::protocolo {
class Canal;
}

namespace kiv::transferencias {

using contrato::DirecaoTransferencia;
using contrato::EstadoTransferencia;

// The result codes of a transfer are the protocol's own.
using codec::CodigoArquivo;
using enum codec::CodigoArquivo;

// The text shown for a code; "Falha desconhecida" for any value without one.
const char* texto_resultado(int codigo);

inline constexpr std::size_t TAMANHO_BLOCO_TRANSFERENCIA = 65536;
// transferido − confirmado may not exceed this when a chunk is about to be read.
inline constexpr std::int64_t JANELA_TRANSFERENCIA = 1048575;
inline constexpr int MAXIMO_RECEBIMENTOS_ATIVOS = 8;
inline constexpr std::size_t MAXIMO_TRANSFERENCIAS_LISTADAS = 50;
inline constexpr std::int64_t LIMITE_ARQUIVO_PADRAO = 2048LL * 1048576;

struct ConfigTransferencias {
    std::int32_t papel = 0;  // 0 the agent; anything else the technician's tool
    std::int64_t limite_bytes = LIMITE_ARQUIVO_PADRAO;  // largest file accepted or sent
    std::filesystem::path pasta;                        // where received files land
};

class GerenciadorTransferencias {
  public:
    // Starts the sending thread.
    GerenciadorTransferencias(protocolo::Canal& canal, ConfigTransferencias config,
                              base::Auditoria& auditoria, base::ContextoAuditoria contexto);
    ~GerenciadorTransferencias();
    GerenciadorTransferencias(const GerenciadorTransferencias&) = delete;
    GerenciadorTransferencias& operator=(const GerenciadorTransferencias&) = delete;

    // Queues a local file for sending. A file that cannot be sent creates no transfer and
    // is reported only here: false, with the text for the user in `erro`.
    bool enviar_arquivo(const std::filesystem::path& caminho, std::string& erro);

    // Cancels an active transfer of either direction; an unknown or finished id does
    // nothing. The other side is told unless the file was never offered.
    void cancelar(std::uint32_t id);

    // Snapshot of every transfer kept (at most 50, oldest first), with fresh speed and
    // remaining-time estimates.
    std::vector<contrato::InfoTransferencia> transferencias();

    // A received plaintext packet, header included. Types 80..85 are handled; anything
    // else, and any packet its parser refuses, is ignored.
    void tratar_pacote(const std::uint8_t* pacote, std::size_t tamanho);
    // The same for a packet in a buffer the manager may keep: the bytes of a data chunk go
    // to the digest's thread without a copy, and `pacote` then holds another buffer, of
    // any size and contents, to receive the next packet into.
    void tratar_pacote(std::vector<std::uint8_t>& pacote);

    // Stops and joins the sending thread, then fails every active transfer with "Sessão
    // encerrada antes do fim" and deletes the partial files of incoming ones. Afterwards
    // offers are ignored and enviar_arquivo refuses. Idempotent.
    void encerrar();

  private:
    struct Transferencia;

    void laco_envio(std::stop_token parada);
    Transferencia* escolher_proxima();
    void falha_envio(Transferencia* t);
    void finalizar(Transferencia& t, EstadoTransferencia estado, const std::string& mensagem,
                   const std::string& resultado, bool apagar_parcial);
    void enviar_estado(std::uint8_t tipo, std::uint32_t id, std::uint8_t codigo);
    void podar();
    Transferencia* ativa(std::uint32_t id, DirecaoTransferencia direcao);

    // The decisions below run under mutex_ and return the code to answer with, which the
    // caller sends once the lock is released.
    void receber_oferta(const std::uint8_t* pacote, std::size_t tamanho);
    // `nome_listado` is the name a refusal is listed and audited under.
    std::optional<std::uint8_t> decidir_oferta(const codec::OfertaArquivo& oferta,
                                               const std::string& nome_seguro,
                                               const std::string& nome_listado);
    std::uint8_t recusar_oferta(std::uint32_t id, std::uint64_t tamanho, const std::string& nome,
                                std::uint8_t codigo);
    // `dono`, when there is one, holds the packet and may give its buffer away.
    void receber_dados(const std::uint8_t* pacote, std::size_t tamanho,
                       std::vector<std::uint8_t>* dono);
    void receber_fim(const std::uint8_t* pacote, std::size_t tamanho);
    std::optional<std::uint8_t> concluir_recebimento(const codec::FimArquivo& fim);
    void receber_resultado(const std::uint8_t* pacote, std::size_t tamanho);
    void receber_cancelamento(const std::uint8_t* pacote, std::size_t tamanho);
    void receber_confirmacao(const std::uint8_t* pacote, std::size_t tamanho);

    protocolo::Canal& canal_;
    const std::int32_t papel_;
    const std::int64_t limite_bytes_;
    const std::filesystem::path pasta_;
    base::Auditoria& auditoria_;
    const base::ContextoAuditoria contexto_;
    std::mutex mutex_;
    std::condition_variable_any condicao_;
    std::vector<std::unique_ptr<Transferencia>> lista_;
    Transferencia* atual_ = nullptr;
    // Ids whose PACOTE_ARQUIVO_CANCELAR the sending thread still has to send.
    std::vector<std::uint32_t> cancelamentos_;
    std::uint32_t proximo_id_;
    bool encerrado_ = false;
    std::jthread trabalhador_;  // last: starts once everything above exists
};

}  // namespace kiv::transferencias
