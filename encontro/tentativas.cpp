/*
 * Keeps one deque of failure times per key, oldest first, and works out the block from it at each
 * query. `falhou` records and `bloqueio` reads; both first drop the expired times through `podar`,
 * so no timer is needed. Nothing here locks, so callers that share an object must serialise their
 * calls.
 */
#include "encontro/tentativas.h"

namespace kiv::encontro {

void Tentativas::podar(std::deque<Relogio::time_point>& d, Relogio::time_point agora) const {
    while (!d.empty() && d.front() + janela_ <= agora)
        d.pop_front();
}

int64_t Tentativas::bloqueio(const std::string& chave, Relogio::time_point agora) {
    auto it = falhas_.find(chave);
    if (it == falhas_.end())
        return 0;
    podar(it->second, agora);
    if (static_cast<int64_t>(it->second.size()) < limite_) {
        if (it->second.empty())
            falhas_.erase(it);
        return 0;
    }
    const auto livre = it->second.front() + janela_;
    // With a 60 s window and a limit of 3, failures at 0, 10 and 20 s give 35 at 25 s. Rounding up
    // keeps a last fraction of a second from reading as 0.
    return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(livre - agora).count());
}

void Tentativas::falhou(const std::string& chave, Relogio::time_point agora) {
    if (falhas_.size() >= chaves_maximas_ && !falhas_.contains(chave)) {
        for (auto it = falhas_.begin(); it != falhas_.end();) {
            podar(it->second, agora);
            it = it->second.empty() ? falhas_.erase(it) : std::next(it);
        }
        if (falhas_.size() >= chaves_maximas_)
            falhas_.erase(falhas_.begin());
    }
    auto& d = falhas_[chave];
    podar(d, agora);
    d.push_back(agora);
    // Only the newest `limite` matter for the block.
    while (static_cast<int64_t>(d.size()) > limite_)
        d.pop_front();
}

}  // namespace kiv::encontro
