// Buffers that end exactly at an inaccessible page, so that a parser reading one byte past
// its input, or a builder writing one byte past its capacity, faults at once instead of
// touching neighbouring memory silently.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kiv::testes {

class MemoriaGuardada {
  public:
    // tamanho writable bytes, zero-filled, followed by a PROT_NONE page.
    explicit MemoriaGuardada(size_t tamanho) : tamanho_(tamanho) {
        const size_t pagina = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t util = (tamanho + pagina - 1) / pagina * pagina;
        total_ = util + pagina;
        void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            std::abort();
        }
        base_ = static_cast<uint8_t*>(m);
        if (mprotect(base_ + util, pagina, PROT_NONE) != 0) {
            std::abort();
        }
        dados_ = base_ + util - tamanho;
    }

    // A copy of conteudo whose last byte sits just before the guard page.
    explicit MemoriaGuardada(const std::vector<uint8_t>& conteudo)
        : MemoriaGuardada(conteudo.size()) {
        if (!conteudo.empty()) {
            std::memcpy(dados_, conteudo.data(), conteudo.size());
        }
    }

    ~MemoriaGuardada() { munmap(base_, total_); }
    MemoriaGuardada(const MemoriaGuardada&) = delete;
    MemoriaGuardada& operator=(const MemoriaGuardada&) = delete;

    uint8_t* dados() { return dados_; }
    const uint8_t* dados() const { return dados_; }
    size_t tamanho() const { return tamanho_; }
    std::vector<uint8_t> copia() const { return {dados_, dados_ + tamanho_}; }

  private:
    uint8_t* base_ = nullptr;
    uint8_t* dados_ = nullptr;
    size_t tamanho_ = 0;
    size_t total_ = 0;
};

}  // namespace kiv::testes
