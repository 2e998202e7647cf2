#include "transferencias/resumo_sha256.h"

#include <openssl/evp.h>

#include <cstring>

namespace kiv::dadevi {

namespace {

// Fetched once: looking the algorithm up by name at every start would cost more than
// hashing a small file.
const EVP_MD* algoritmo() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

ResumoSha256::ResumoSha256() : contexto_(EVP_MD_CTX_new()) {
    reiniciar();
}

ResumoSha256::ResumoSha256(const ResumoSha256& outro) : contexto_(EVP_MD_CTX_new()) {
    *this = outro;
}

ResumoSha256& ResumoSha256::operator=(const ResumoSha256& outro) {
    if (this != &outro) {
        valido_ = contexto_ != nullptr && outro.valido_ &&
                  EVP_MD_CTX_copy_ex(contexto_, outro.contexto_) == 1;
    }
    return *this;
}

ResumoSha256::~ResumoSha256() {
    EVP_MD_CTX_free(contexto_);
}

void ResumoSha256::reiniciar() {
    valido_ = contexto_ != nullptr && algoritmo() != nullptr &&
              EVP_DigestInit_ex(contexto_, algoritmo(), nullptr) == 1;
}

void ResumoSha256::atualizar(const std::uint8_t* dados, std::size_t tamanho) {
    if (!valido_ || tamanho == 0 || dados == nullptr) {
        return;
    }
    valido_ = EVP_DigestUpdate(contexto_, dados, tamanho) == 1;
}

void ResumoSha256::digesto(std::uint8_t* saida) const {
    if (saida == nullptr) {
        return;
    }
    std::memset(saida, 0, TAMANHO_RESUMO_SHA256);
    if (!valido_) {
        return;
    }
    EVP_MD_CTX* copia = EVP_MD_CTX_new();
    unsigned int n = 0;
    if (copia != nullptr && EVP_MD_CTX_copy_ex(copia, contexto_) == 1 &&
        EVP_DigestFinal_ex(copia, saida, &n) == 1 && n == TAMANHO_RESUMO_SHA256) {
        EVP_MD_CTX_free(copia);
        return;
    }
    EVP_MD_CTX_free(copia);
    std::memset(saida, 0, TAMANHO_RESUMO_SHA256);
}

}  // namespace kiv::dadevi
