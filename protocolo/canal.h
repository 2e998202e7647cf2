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
// Threads: any number of threads may call enviar at once; each packet's prefix and body
// are written under one lock, in the order the senders took it. Exactly one thread calls
// receber. The plain calls take no lock and are for the phase when one thread owns the
// connection (handshake, refusals).
//
// Failure: every failure (short write, closed connection, read time-out, length out of
// range, decryption failure, wrong state) is a false result with nothing logged; the owner
// decides to close. After a side sent its final packet its later enviar calls fail; after
// a final packet or a decryption failure arrived, every later receber fails.
//
// Both buffers are kept and reused, so once they have grown to the largest packet no
// packet allocates.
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
    // The same, into `pequeno` for a packet of at most `limite_pequeno` bytes and into
    // `grande` (`no_grande` set) for a larger one; the other is left as it was. For a reader
    // that hands small packets away with their buffers while it keeps one buffer grown to
    // its largest packets, which a small buffer in its place would have to grow again.
    bool receber(std::vector<uint8_t>& pequeno, std::vector<uint8_t>& grande, size_t limite_pequeno,
                 size_t maximo, bool& final, bool& no_grande);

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

    // Largest packet enviar_adiavel may hold back, and how many it holds at most.
    static constexpr size_t MAXIMO_ADIAVEL = 64;
    static constexpr size_t MAXIMO_ADIADOS = 8;

    // For the receiving thread's small answers, such as the acknowledgement of each chunk
    // of a file: one packet of at most MAXIMO_ADIAVEL bytes, not final, encrypted as enviar
    // would, which may wait while the peer has already sent more than receber has taken,
    // so that the answers to a run of packets leave in one write instead of one write (and
    // one wake-up of the peer's reader) each. A held packet leaves, in its order, before
    // any packet sent after it on this channel by any thread, once MAXIMO_ADIADOS are
    // held, and at the latest at the next receber that finds no byte waiting, before it
    // waits: a peer that sent a whole packet is never left waiting for the answer to it.
    // After interromper_envio held packets are dropped, as a non-final enviar would fail.
    // False when the packet is refused (no context, too large, interrupted) or a write it
    // set off failed. From one thread only: the one that handles what receber gives (the
    // reader itself, or a thread the reader hands packets to).
    bool enviar_adiavel(const uint8_t* pacote, size_t tamanho);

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
    // Marks a sender as under way for interromper_envio, for the time it holds envio_.
    class MarcaEnvio;
    // Holds envio_; on release sends the packets held meanwhile (liberar_envio).
    class TravaEnvio;

    // Under envio_ and a MarcaEnvio: encrypts the held packets (none once interrupted),
    // then `pacotes` (the last one final when `final`), and writes them all at once.
    bool cifrar_e_escrever(const PacoteLote* pacotes, size_t n, bool final);
    // Sends whatever enviar_adiavel holds.
    bool despachar_adiados();
    // For receber, which must never wait for a sender: a peer that stops reading can hold
    // a send, and the reader's answers (and its peer's) would then wait on each other. Sends
    // the held packets if envio_ is free; if it is not, its holder sends them on release.
    void despachar_sem_esperar();
    // Releases envio_, first sending what was held while it was taken: checked and released
    // under adiados_, so a packet added meanwhile is either sent here or finds envio_ free.
    void liberar_envio();

    Conexao& conexao_;
    codec::ContextoHandshake* contexto_ = nullptr;
    std::mutex envio_;
    // Set before enviando_ is read; a sender marks itself enviando_ before reading it, so a
    // sender the interruption does not wait for sees the flag.
    std::atomic<bool> envio_interrompido_{false};
    std::mutex estado_envio_;
    std::condition_variable envio_terminou_;
    bool enviando_ = false;                 // under estado_envio_: a sender holds envio_
    std::vector<uint8_t> buffer_envio_;     // under envio_
    std::vector<uint8_t> buffer_recepcao_;  // receiving thread only
    // Plain packets enviar_adiavel holds; taken under envio_, then adiados_.
    std::mutex adiados_;
    uint8_t pacotes_adiados_[MAXIMO_ADIADOS][MAXIMO_ADIAVEL];  // under adiados_
    size_t tamanhos_adiados_[MAXIMO_ADIADOS] = {};             // under adiados_
    // Written under adiados_; read without it to skip the lock when nothing is held.
    std::atomic<size_t> n_adiados_{0};
};

}  // namespace kiv::protocolo
