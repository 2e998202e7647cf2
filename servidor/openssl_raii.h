// One owning alias per OpenSSL handle type, so no early return leaks one.
#pragma once

#include <openssl/ssl.h>

#include <memory>

namespace kiv::servidor {

struct LiberaSsl {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, LiberaSsl>;

struct LiberaSslCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, LiberaSslCtx>;

}  // namespace kiv::servidor
