// The packet channel of one connection: length-prefixed packets over a Conexao, plain
// during the handshake and encrypted with the handshake's streams afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "protocolo/codec/handshake.h"
#include "protocolo/conexao.h"

namespace kiv::protocolo {

// Largest handshake packet the agent accepts (receber_claro), and largest encrypted
// packet it accepts from a technician (receber): a full PACOTE_ARQUIVO_DADOS. A viewer
// receiving frames allows TAMANHO_MAXIMO_PACOTE.
inline constexpr size_t MAXIMO_PACOTE_HANDSHAKE = 256;
inline constexpr size_t MAXIMO_PACOTE_VISITANTE = 65560;

// How long interromper_envio lets a send already under way finish before it cuts it off:
// a frame to a technician who reads leaves within this, one stuck on a peer that stopped
// reading does not. Short, because the caller is usually the window's thread.
inline constexpr std::chrono::milliseconds ESPERA_ENVIO_EM_CURSO{50};

// Every packet travels as a 4-byte little-endian body length, then the body: the packet
// itself during the handshake, its secretstream message (packet + 17 bytes) afterwards.
//
// Lifetime: neither the connection nor the context is owned. The owner builds the Canal
// without a context, runs the handshake with enviar_claro/receber_claro, then hands the
// established context to definir_contexto before starting the threads that use the
// encrypted calls; it closes the connection, joins those threads and only then releases
// the context (handshake_liberar) and the connection.
//
// Threads: any number of threads may call enviar at once. A send has two steps: the packet
// is encrypted under the cipher lock, which hands it a ticket, and then written when every
// earlier ticket has been, so packets leave in the order they were encrypted, each prefix
// and body unbroken. One sender's packet may thus be encrypting while another's is being
// written; cifrar_lote and escrever_lote expose the two steps, for a sender that writes on
// another thread while it prepares the next batch. Exactly one thread calls receber. The
// plain calls take no lock and are for the phase when one thread owns the connection
// (handshake, refusals).
//
// Failure: every failure (short write, closed connection, read time-out, length out of
// range, decryption failure, wrong state) is a false result with nothing logged; the owner
// decides to close. After a side sent its final packet its later enviar calls fail; after
// a final packet or a decryption failure arrived, every later receber fails.
//
// Every buffer is kept and reused (the receiving one, and one per ticket that may wait for
// its write), so once they have grown to the largest packet no packet allocates.
class Canal {
  public:
    explicit Canal(Conexao& conexao) : conexao_(conexao) {}
    Canal(const Canal&) = delete;
    Canal& operator=(const Canal&) = delete;

    // Set once the context reached ESTADO_ESTABELECIDO, before other threads use the Canal.
    void definir_contexto(codec::ContextoHandshake* contexto) { contexto_ = contexto; }
    codec::ContextoHandshake* contexto() const { return contexto_; }
    Conexao& conexao() const { return conexao_; }

    // The prefix, then the packet as it is. True only when both were written whole.
    bool enviar_claro(const uint8_t* pacote, size_t tamanho);
    // One plain body of 8..maximo bytes (the prefix is refused, without reading further,
    // outside that range) into pacote, resized to it.
    bool receber_claro(std::vector<uint8_t>& pacote, size_t maximo);

    // Encrypts and sends one packet; final marks the last one this side sends. False at
    // once, writing nothing, without a context.
    bool enviar(const uint8_t* pacote, size_t tamanho, bool final);
    // Receives and decrypts one packet of at most maximo bytes into pacote, resized to its
    // length (0 is possible: the caller's packet parser refuses it); final tells whether
    // the peer marked it its last. False at once, reading nothing, without an established
    // context or once a final packet or a decryption failure was received.
    bool receber(std::vector<uint8_t>& pacote, size_t maximo, bool& final);

    // One packet of a batch for enviar_lote.
    struct PacoteLote {
        const uint8_t* dados;
        size_t tamanho;
    };
    static constexpr size_t MAXIMO_LOTE = 8;

    // Up to MAXIMO_LOTE packets, none final, each encrypted as its own message exactly as
    // enviar would in this order (the bytes on the wire are those of n enviar calls), and
    // written together under one lock: no other sender's packet comes between them, and a
    // transport over a byte stream takes them in one system call instead of one or two per
    // packet. Fails as enviar does; false, writing nothing, when n is 0 or above the maximum
    // or any packet is too large.
    bool enviar_lote(const PacoteLote* pacotes, size_t n);

    // The two steps of enviar_lote, for a sender that hands the write to another thread.
    // cifrar_lote checks and encrypts as enviar_lote does and, when it returns true, the
    // batch holds the next ticket: its write must then be done, exactly once, by
    // escrever_lote (any thread), or every later send waits for ever. It waits while
    // VAGAS_ESCRITA tickets are still unwritten, so the thread that encrypts must not be the
    // only one that writes. escrever_lote waits for the earlier tickets, then writes; false
    // when the write failed or an earlier one did (the stream has a hole then, so nothing
    // after it is written, and every later cifrar_lote fails too).
    struct Bilhete {
        uint64_t numero = 0;
    };
    static constexpr size_t VAGAS_ESCRITA = 2;
    bool cifrar_lote(const PacoteLote* pacotes, size_t n, Bilhete& bilhete);
    bool escrever_lote(const Bilhete& bilhete);

    // For an end asked for here while a send may be stuck on a peer that stopped reading.
    // From now on only a final packet may still be sent (every other enviar fails at once).
    // A send under way at this moment gets `espera` to finish; if it has not, it is cut off
    // by ending the connection's sending side (Conexao::interromper_envio), since it may
    // never finish. Unless a send was cut, the final packet can still go out whole. Any
    // thread; blocks for `espera` at most.
    void interromper_envio(std::chrono::milliseconds espera = ESPERA_ENVIO_EM_CURSO);

    // PACOTE_ENCERRAR with that reason, plain.
    bool enviar_encerrar_claro(uint8_t motivo);
    // PACOTE_RESPOSTA_SESSAO, encrypted, not final.
    bool enviar_resposta_sessao(uint8_t aceito, uint8_t motivo, uint16_t largura, uint16_t altura);

  private:
    // An encrypted batch waiting for its write: its bytes, and the pieces to write.
    struct Vaga {
        std::vector<uint8_t> buffer;
        Conexao::Parte partes[2 * MAXIMO_LOTE];
        size_t n_partes = 0;
    };

    // Checks and encrypts n packets (the last one marked final when asked) into the next
    // ticket's slot; true with the ticket taken and counted as under way.
    bool cifrar(const PacoteLote* pacotes, size_t n, bool final, Bilhete& bilhete);
    // Ends a send counted as under way.
    void terminar_envio();

    Conexao& conexao_;
    codec::ContextoHandshake* contexto_ = nullptr;
    // The cipher lock: encryption and the taking of tickets, in one order.
    std::mutex envio_;
    uint64_t proximo_bilhete_ = 0;  // under envio_
    // Set before em_curso_ is read; a sender counts itself em_curso_ before reading it, so a
    // sender the interruption does not wait for sees the flag.
    std::atomic<bool> envio_interrompido_{false};
    std::mutex escrita_;
    std::condition_variable escrita_mudou_;
    uint64_t vez_ = 0;             // under escrita_: the ticket whose write comes next
    size_t em_curso_ = 0;          // under escrita_: sends past the flag and not yet written
    bool escrita_falhou_ = false;  // under escrita_
    // Ticket k uses vagas_[k % VAGAS_ESCRITA]: free once ticket k - VAGAS_ESCRITA is written.
    Vaga vagas_[VAGAS_ESCRITA];
    std::vector<uint8_t> buffer_recepcao_;  // receiving thread only
};

}  // namespace kiv::protocolo
