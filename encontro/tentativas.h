// Counts failures per key (an address, an account) in a sliding window; a key with `limite`
// failures in the window is blocked until the oldest of them leaves it. Memory stays
// bounded: past `chaves_maximas` keys the oldest entries are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace kiv::encontro {

class Tentativas {
  public:
    using Relogio = std::chrono::steady_clock;
    Tentativas(int64_t limite, std::chrono::seconds janela, size_t chaves_maximas = 100000)
        : limite_(limite), janela_(janela), chaves_maximas_(chaves_maximas) {}

    // Seconds until the key may try again; 0 when it is not blocked.
    int64_t bloqueio(const std::string& chave, Relogio::time_point agora = Relogio::now());
    void falhou(const std::string& chave, Relogio::time_point agora = Relogio::now());

  private:
    void podar(std::deque<Relogio::time_point>& d, Relogio::time_point agora) const;

    int64_t limite_;
    std::chrono::seconds janela_;
    size_t chaves_maximas_;
    std::unordered_map<std::string, std::deque<Relogio::time_point>> falhas_;
};

}  // namespace kiv::encontro
