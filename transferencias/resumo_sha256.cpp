#include "transferencias/resumo_sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace kiv::transferencias {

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

ResumoSha256Paralelo::~ResumoSha256Paralelo() {
    concluir();
}

bool ResumoSha256Paralelo::iniciar_thread() {
    if (thread_.joinable()) {
        return true;
    }
    if (!anel_) {
        anel_.reset(new (std::nothrow) std::uint8_t[CAPACIDADE_ANEL]);
        if (!anel_) {
            return false;
        }
    }
    inicio_ = 0;
    usados_ = 0;
    encerrar_ = false;
    try {
        thread_ = std::thread([this] { laco(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ResumoSha256Paralelo::laco() {
    std::unique_lock trava(mutex_);
    for (;;) {
        cond_dados_.wait(trava, [this] { return usados_ > 0 || encerrar_; });
        if (usados_ == 0) {
            return;  // ending, and everything hashed
        }
        // The bytes from inicio_ are this thread's until it moves inicio_ past them.
        const std::size_t n = std::min(usados_, CAPACIDADE_ANEL - inicio_);
        const std::uint8_t* p = anel_.get() + inicio_;
        trava.unlock();
        resumo_.atualizar(p, n);
        trava.lock();
        inicio_ = (inicio_ + n) % CAPACIDADE_ANEL;
        usados_ -= n;
        cond_espaco_.notify_one();
    }
}

void ResumoSha256Paralelo::atualizar(const std::uint8_t* dados, std::size_t tamanho) {
    if (dados == nullptr || tamanho == 0) {
        return;
    }
    if (!iniciar_thread()) {
        resumo_.atualizar(dados, tamanho);
        return;
    }
    while (tamanho > 0) {
        std::unique_lock trava(mutex_);
        cond_espaco_.wait(trava, [this] { return usados_ < CAPACIDADE_ANEL; });
        const std::size_t fim = (inicio_ + usados_) % CAPACIDADE_ANEL;
        const std::size_t n = std::min({tamanho, CAPACIDADE_ANEL - usados_, CAPACIDADE_ANEL - fim});
        trava.unlock();
        // Free room of the ring: the thread reads only the bytes already counted in usados_.
        std::memcpy(anel_.get() + fim, dados, n);
        trava.lock();
        usados_ += n;
        trava.unlock();
        cond_dados_.notify_one();
        dados += n;
        tamanho -= n;
    }
}

void ResumoSha256Paralelo::esvaziar() {
    if (!thread_.joinable()) {
        return;
    }
    std::unique_lock trava(mutex_);
    cond_espaco_.wait(trava, [this] { return usados_ == 0; });
}

void ResumoSha256Paralelo::concluir() {
    if (!thread_.joinable()) {
        anel_.reset();
        return;
    }
    {
        std::lock_guard trava(mutex_);
        encerrar_ = true;
    }
    cond_dados_.notify_one();
    thread_.join();  // it hashes what is left first
    anel_.reset();
}

void ResumoSha256Paralelo::reiniciar() {
    concluir();
    resumo_.reiniciar();
}

void ResumoSha256Paralelo::digesto(std::uint8_t* saida) {
    esvaziar();
    // Drained: the thread waits for bytes and touches the state no more until new ones come.
    std::lock_guard trava(mutex_);
    resumo_.digesto(saida);
}

}  // namespace kiv::transferencias
