// Running SHA-256 of a transferred file, through OpenSSL's EVP interface: it uses the
// CPU's SHA instructions where there are any, several times the speed of a portable
// implementation, so hashing no longer sets the pace of a transfer.
#pragma once

#include <cstddef>
#include <cstdint>

using EVP_MD_CTX = struct evp_md_ctx_st;

namespace kiv::dadevi {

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

}  // namespace kiv::dadevi
