/*
 * A detached thread blocks in getaddrinfo while the caller polls an eventfd beside its own stop
 * descriptor, so either can end the wait. Both sides hold one heap object through a shared_ptr,
 * and its mutex guards the code, the list and the flag. The flag, not what poll reported, decides
 * between an answer and nothing.
 */
#include "base/resolucao.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/descritor.h"

namespace kiv::base {

namespace {

// What the caller and the thread share; whoever comes last frees it, and the list with it.
struct Resolucao {
    std::mutex trava;
    bool pronta = false;
    int codigo = EAI_SYSTEM;
    ListaEnderecos lista;
    Descritor aviso{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // readable once pronta
};

}  // namespace

std::optional<int> resolver_nome(const std::string& host, const std::string& servico,
                                 const addrinfo& dicas, int despertar,
                                 std::chrono::steady_clock::time_point prazo,
                                 ListaEnderecos& lista) {
    auto resolucao = std::make_shared<Resolucao>();
    if (!resolucao->aviso.valido())
        return EAI_SYSTEM;
    try {
        // Captures by value: the caller may have returned, and its strings died, while getaddrinfo
        // still runs.
        std::thread([resolucao, host, servico, dicas] {
            addrinfo* achados = nullptr;
            const int codigo = getaddrinfo(host.c_str(), servico.c_str(), &dicas, &achados);
            std::lock_guard trava(resolucao->trava);
            resolucao->codigo = codigo;
            resolucao->lista.reset(codigo == 0 ? achados : nullptr);
            resolucao->pronta = true;
            const uint64_t um = 1;
            [[maybe_unused]] ssize_t n = write(resolucao->aviso.get(), &um, sizeof um);
        }).detach();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return EAI_SYSTEM;
    }
    for (;;) {
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            prazo - std::chrono::steady_clock::now());
        // Leftovers under one millisecond truncate to 0 and would make poll spin without waiting.
        if (resta.count() < 1)
            break;
        pollfd p[2] = {{resolucao->aviso.get(), POLLIN, 0}, {despertar, POLLIN, 0}};
        const int r = poll(p, 2, static_cast<int>(std::min<int64_t>(resta.count(), 1 << 30)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || p[1].revents != 0 || p[0].revents != 0)
            break;
    }
    // An answer that arrives together with the stop request or the deadline is still delivered,
    // since only the flag is consulted here.
    std::lock_guard trava(resolucao->trava);
    if (!resolucao->pronta)
        return std::nullopt;
    lista = std::move(resolucao->lista);
    return resolucao->codigo;
}

}  // namespace kiv::base
