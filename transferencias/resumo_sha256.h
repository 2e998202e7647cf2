// Running SHA-256 of a transferred file, through OpenSSL's EVP interface: it uses the
// CPU's SHA instructions where there are any, several times the speed of a portable
// implementation, so hashing no longer sets the pace of a transfer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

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

// The same digest computed on a thread of its own, for the digest of a transfer: the thread
// that sends or receives the file only copies each chunk into a ring of 1 MiB (about as
// much as the transfer window lets be in flight) and goes on with the cipher and the
// socket, while this thread hashes. When the ring is full, atualizar waits for room.
//
// The thread starts with the first bytes and ends in concluir (or with the object); a
// digest waits for every byte given so far. Used by one thread at a time (the transfer's
// lock serialises its users). Should memory or a thread be refused, the bytes are hashed
// right away instead: the digest is the same.
class ResumoSha256Paralelo {
  public:
    static constexpr std::size_t CAPACIDADE_ANEL = 1 << 20;

    ResumoSha256Paralelo() = default;
    ~ResumoSha256Paralelo();
    ResumoSha256Paralelo(const ResumoSha256Paralelo&) = delete;
    ResumoSha256Paralelo& operator=(const ResumoSha256Paralelo&) = delete;

    void reiniciar();
    void atualizar(const std::uint8_t* dados, std::size_t tamanho);
    void digesto(std::uint8_t* saida);
    // Hashes what is still in the ring and ends the thread, freeing the ring; for a
    // transfer that reached its end. The digest stays available.
    void concluir();

  private:
    bool iniciar_thread();
    void esvaziar();
    void laco();

    ResumoSha256 resumo_;  // the thread's while it runs
    std::mutex mutex_;
    std::condition_variable cond_dados_;   // the thread: bytes to hash, or the end
    std::condition_variable cond_espaco_;  // the producer: room in the ring, or all hashed
    std::unique_ptr<std::uint8_t[]> anel_;
    std::size_t inicio_ = 0;  // first byte not yet hashed
    std::size_t usados_ = 0;  // bytes waiting in the ring, from inicio_ on
    bool encerrar_ = false;
    std::thread thread_;
};

}  // namespace kiv::transferencias
