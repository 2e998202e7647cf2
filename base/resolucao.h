// Name resolution that the caller can stop waiting for. getaddrinfo cannot be interrupted,
// and a name server that never answers holds it for minutes, far past any deadline or a
// person's Cancel: it runs on a thread of its own, and the caller may leave.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kiv::base {

struct LiberaEnderecos {
    void operator()(addrinfo* a) const {
        if (a != nullptr)
            freeaddrinfo(a);
    }
};
using ListaEnderecos = std::unique_ptr<addrinfo, LiberaEnderecos>;

// Resolves `host` and `servico` with `dicas`, waiting until the answer, until `despertar` (a
// descriptor that becomes readable on a stop request) or until `prazo`. The getaddrinfo
// code, with the addresses in `lista` when it is 0; nothing when the wait ended first (the
// thread frees what it gets later on its own). EAI_SYSTEM, errno set, when no thread could
// be started.
std::optional<int> resolver_nome(const std::string& host, const std::string& servico,
                                 const addrinfo& dicas, int despertar,
                                 std::chrono::steady_clock::time_point prazo,
                                 ListaEnderecos& lista);

}  // namespace kiv::base
