// Secrets in memory: passwords typed, read from a file or received from the network.
// Every byte a secret ever occupied is overwritten before its memory goes back to the
// allocator, so a later allocation (or a core dump) never finds it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::base {

// Overwrites `tamanho` bytes with zeros in a way the optimiser cannot drop.
void apagar(void* dados, std::size_t tamanho) noexcept;

// Overwrites the whole buffer of `texto` (its capacity, not only its current size, since a
// shortened text keeps the old bytes past its end) and leaves it empty.
void apagar(std::string& texto) noexcept;

// One secret held in memory. Wiped when destroyed, replaced, cleared or moved from; never
// copied. Growing it moves the bytes to a larger buffer and wipes the old one. Its text is
// always on the heap (never in a string's inline buffer, which a move would copy and leave
// behind), so a move hands the buffer over instead of copying the bytes.
class Segredo {
  public:
    Segredo() noexcept = default;
    explicit Segredo(std::string_view texto) { definir(texto); }
    ~Segredo() { apagar(); }
    Segredo(const Segredo&) = delete;
    Segredo& operator=(const Segredo&) = delete;
    Segredo(Segredo&& outro) noexcept;
    Segredo& operator=(Segredo&& outro) noexcept;

    // Replaces the secret with `texto`, wiping what was held.
    void definir(std::string_view texto);
    void acrescentar(const void* dados, std::size_t tamanho);
    // Wipes the bytes and forgets them; the buffer stays for the next use.
    void apagar() noexcept;

    // For interfaces that take the text by reference: no copy is made.
    const std::string& texto() const noexcept { return texto_; }
    const char* c_str() const noexcept { return texto_.c_str(); }
    std::size_t tamanho() const noexcept { return texto_.size(); }
    bool vazio() const noexcept { return texto_.empty(); }

  private:
    void reservar(std::size_t minimo);

    std::string texto_;
};

}  // namespace kiv::base
