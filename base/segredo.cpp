#include "base/segredo.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace kiv::base {

namespace {

// Small secrets (six digits, a password) fit the first buffer, which is already too large
// for any string's inline storage; growth doubles it.
constexpr std::size_t CAPACIDADE_INICIAL = 64;

}  // namespace

void apagar(void* dados, std::size_t tamanho) noexcept {
    if (dados != nullptr && tamanho > 0) {
        sodium_memzero(dados, tamanho);
    }
}

void apagar(std::string& texto) noexcept {
    // Growing to the capacity never reallocates, and makes the whole buffer addressable.
    texto.resize(texto.capacity());
    apagar(texto.data(), texto.size());
    texto.clear();
}

Segredo::Segredo(Segredo&& outro) noexcept : texto_(std::move(outro.texto_)) {
    base::apagar(outro.texto_);
}

Segredo& Segredo::operator=(Segredo&& outro) noexcept {
    if (this != &outro) {
        // A string's move assignment may hand our old buffer to `outro`: wipe it first.
        apagar();
        texto_ = std::move(outro.texto_);
        base::apagar(outro.texto_);
    }
    return *this;
}

void Segredo::definir(std::string_view texto) {
    apagar();
    acrescentar(texto.data(), texto.size());
}

void Segredo::acrescentar(const void* dados, std::size_t tamanho) {
    if (tamanho == 0) {
        return;
    }
    reservar(texto_.size() + tamanho);
    texto_.append(static_cast<const char*>(dados), tamanho);
}

void Segredo::apagar() noexcept {
    base::apagar(texto_);
}

void Segredo::reservar(std::size_t minimo) {
    if (minimo <= texto_.capacity() && texto_.capacity() >= CAPACIDADE_INICIAL) {
        return;
    }
    std::string maior;
    maior.reserve(std::max({CAPACIDADE_INICIAL, minimo, 2 * texto_.capacity()}));
    maior.assign(texto_);
    apagar();
    texto_.swap(maior);
}

}  // namespace kiv::base
