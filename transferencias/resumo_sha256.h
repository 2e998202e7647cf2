// Running SHA-256 of a transferred file, through OpenSSL's EVP interface: it uses the
// CPU's SHA instructions where there are any, several times the speed of a portable
// implementation, so hashing no longer sets the pace of a transfer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

using EVP_MD_CTX = struct evp_md_ctx_st;

namespace kiv::transferencias {

inline constexpr std::size_t TAMANHO_RESUMO_SHA256 = 32;

// A copy carries the bytes hashed so far. Should OpenSSL fail to give a context (memory),
// the state hashes nothing and its digest is all zeros: the digest of a transfer is
// compared at the end anyway, so such a failure shows up as a mismatch, never as a crash.
class ResumoSha256 {
  public:
    ResumoSha256();
    ResumoSha256(const ResumoSha256& outro);
    ResumoSha256& operator=(const ResumoSha256& outro);
    ~ResumoSha256();

    // Back to the digest of no bytes.
    void reiniciar();
    // Ignores null data with a non-zero length.
    void atualizar(const std::uint8_t* dados, std::size_t tamanho);
    // The 32-byte digest of every byte given since the start; the state goes on as it was.
    void digesto(std::uint8_t* saida) const;

  private:
    EVP_MD_CTX* contexto_;
    bool valido_ = false;
};

class ArquivoParcial;

// The same digest computed on a thread of its own, for the digest of a transfer: the thread
// that receives the file hands each chunk over and goes on with the cipher and the socket,
// while this thread hashes. The chunks wait in up to PEDACOS pieces (about as much as the
// transfer window lets be in flight); when every piece is taken, the producer waits for one.
//
// A chunk handed over with entregar is not copied: its buffer goes to the piece and the
// caller gets back the buffer of a piece already hashed (or an empty one) to receive the
// next packet into, so once warm a chunk costs neither a copy nor an allocation. atualizar
// copies the bytes instead, into pieces of TAMANHO_PEDACO.
//
// For an incoming transfer the same thread also writes the bytes to the partial file
// (definir_gravacao), each piece before it is hashed, so the receiving thread does no file
// writing either. A failed write is final (the file refuses every later one) and shows in
// gravacao_falhou from then on; once digesto has returned, it shows every failure of the
// bytes given before it.
//
// The thread is woken only when a good part of the pieces is waiting (or when a digest,
// the end or a full set of pieces needs it), and it takes every waiting piece at once:
// waking it at every chunk cost the producer about as much as copying the chunk.
//
// The thread starts with the first bytes and ends in concluir (or with the object); a
// digest waits for every byte given so far. Used by one thread at a time (the transfer's
// lock serialises its users). Should memory or a thread be refused, the bytes are hashed
// (and written) right away instead: the digest is the same.
class ResumoSha256Paralelo {
  public:
    static constexpr std::size_t CAPACIDADE_ANEL = 1 << 20;
    static constexpr std::size_t TAMANHO_PEDACO = 1 << 16;
    static constexpr std::size_t PEDACOS = CAPACIDADE_ANEL / TAMANHO_PEDACO;
    // Bytes waiting that make it worth waking the thread.
    static constexpr std::size_t LIMIAR_DESPERTAR = CAPACIDADE_ANEL / 4;

    ResumoSha256Paralelo() = default;
    ~ResumoSha256Paralelo();
    ResumoSha256Paralelo(const ResumoSha256Paralelo&) = delete;
    ResumoSha256Paralelo& operator=(const ResumoSha256Paralelo&) = delete;

    // Forgets the bytes and the file to write to.
    void reiniciar();
    // From now on every byte given is appended to `arquivo` (not owned; it must stay open
    // until concluir, reiniciar or destruction) before it is hashed. Null writes nothing.
    void definir_gravacao(ArquivoParcial* arquivo);
    void atualizar(const std::uint8_t* dados, std::size_t tamanho);
    // The `tamanho` bytes of `bloco` from `inicio` on, after every byte given before: the
    // buffer itself is kept until they are hashed, and `bloco` gets another buffer in its
    // place, whose size and contents mean nothing. Out of range does nothing.
    void entregar(std::vector<std::uint8_t>& bloco, std::size_t inicio, std::size_t tamanho);
    // Waits until every byte given so far is hashed (and written).
    void digesto(std::uint8_t* saida);
    // A write to the file failed; may lag behind the bytes still waiting (see above).
    bool gravacao_falhou() const { return falha_gravacao_.load(std::memory_order_acquire); }
    // Hashes (and writes) what is still waiting and ends the thread, freeing the pieces;
    // for a transfer that reached its end. The digest stays available.
    void concluir();

  private:
    struct Pedaco {
        std::vector<std::uint8_t> buffer;
        std::size_t inicio = 0;
        std::size_t tamanho = 0;
    };

    bool iniciar_thread();
    void esvaziar();
    void laco();
    void consumir(const std::uint8_t* dados, std::size_t tamanho);
    // Until a piece is free; its index, which is the caller's until it counts it given.
    std::size_t reservar(std::unique_lock<std::mutex>& trava);
    // Counts the reserved piece as given and wakes the thread when enough is waiting.
    void dar(std::unique_lock<std::mutex>& trava, std::size_t tamanho);

    ResumoSha256 resumo_;  // the thread's while it runs
    ArquivoParcial* arquivo_ = nullptr;
    std::atomic<bool> falha_gravacao_{false};
    std::mutex mutex_;
    std::condition_variable cond_dados_;   // the thread: bytes to hash, or the end
    std::condition_variable cond_espaco_;  // the producer: a free piece, or all hashed
    std::unique_ptr<Pedaco[]> pedacos_;    // PEDACOS of them, in a circle
    std::size_t primeiro_ = 0;             // first piece not yet hashed
    std::size_t ocupados_ = 0;             // pieces given and not yet hashed, from primeiro_ on
    std::size_t esperando_ = 0;            // bytes in the given pieces the thread has not taken yet
    bool encerrar_ = false;
    bool consumidor_dormindo_ = false;  // the thread waits on cond_dados_
    bool produtor_esperando_ = false;   // someone waits on cond_espaco_ (a piece, or empty)
    bool drenar_ = false;               // someone waits for every piece to be hashed
    std::thread thread_;
};

// An outgoing file read ahead on a thread of its own, which also hashes what it reads: the
// sending thread only takes each chunk from a ring of 1 MiB (one copy, no system call) and
// goes on with the cipher and the socket. The thread reads in large pieces while the ring
// has room and sleeps when it is full; it is woken again once a quarter of the ring is free.
//
// It reads at most the `tamanho` bytes it was started for, from the descriptor's current
// position, and ends at that count, at the end of the file or at a read error; the digest
// is of every byte it read, which, once every byte was taken, are the bytes sent. The
// descriptor must stay open until parar (or destruction) has returned.
//
// Threads: one thread takes (ler); pedir_parada, parar and digesto may be called from
// another, and a ler waiting meanwhile returns -1. Should memory or a thread be refused, ler reads
// and hashes on the caller's thread instead: the bytes and the digest are the same.
class LeituraComResumo {
  public:
    static constexpr std::size_t CAPACIDADE_ANEL = 1 << 20;
    static constexpr std::size_t LIMIAR_DESPERTAR = CAPACIDADE_ANEL / 4;

    LeituraComResumo() = default;
    ~LeituraComResumo();
    LeituraComResumo(const LeituraComResumo&) = delete;
    LeituraComResumo& operator=(const LeituraComResumo&) = delete;

    // Starts reading; once per object.
    void iniciar(int descritor, std::int64_t tamanho);
    // Up to n bytes, in file order, waiting for them: n unless the file ended first (0 once
    // nothing is left before its end), -1 after a read error or parar.
    std::int64_t ler(std::uint8_t* destino, std::size_t n);
    // Waits for the thread to end (it ends by itself once it has read everything) and
    // gives the digest of every byte read.
    void digesto(std::uint8_t* saida);
    // Asks the thread to read no further and makes every ler fail from now on, without
    // waiting for it: for a caller holding a lock the thread's reader must not wait on.
    void pedir_parada();
    // pedir_parada, then waits for the thread to end. Idempotent.
    void parar();

  private:
    void laco();

    ResumoSha256 resumo_;  // the thread's while it runs
    int descritor_ = -1;
    std::int64_t restante_ = 0;  // bytes still to read from the file
    std::mutex mutex_;
    std::condition_variable cond_dados_;   // the taker: bytes, the end, or an error
    std::condition_variable cond_espaco_;  // the thread: room in the ring, or parar
    std::unique_ptr<std::uint8_t[]> anel_;
    std::size_t inicio_ = 0;  // first byte not yet taken
    std::size_t usados_ = 0;  // bytes read and hashed, not yet taken
    bool fim_ = false;        // the thread read its last byte (or met the end of the file)
    bool erro_ = false;       // a read failed, or parar
    bool parar_ = false;
    bool leitor_dormindo_ = false;
    bool tomador_esperando_ = false;
    bool sem_thread_ = false;  // reading happens in ler itself
    std::mutex juntar_;        // parar and digesto may come from two threads
    std::thread thread_;
};

}  // namespace kiv::transferencias
