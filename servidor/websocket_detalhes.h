// The pieces of the WebSocket client that need no socket: URL and proxy rules, the
// handshake texts, framing helpers, the random source and the process-wide TLS context.
// Used by the client and by its tests.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "servidor/canal_websocket.h"

namespace kiv::servidor::ws {

using Relogio = std::chrono::steady_clock;

struct EnderecoServidor {
    bool tls = true;
    std::string host;
    uint16_t porta = 0;
    std::string caminho;  // request target: starts with "/"
    bool operator==(const EnderecoServidor&) const = default;
};

// Null when the scheme is not ws/wss, the host is empty or the port is not 1-65535. An
// IPv6 literal is written in brackets ("wss://[2001:db8::1]:8443/"); `host` holds it
// without them, as the connection needs it.
std::optional<EnderecoServidor> analisar_url(std::string_view url);

// The value of the Host header: the port only when it is not the scheme's default; an IPv6
// literal in brackets.
std::string valor_host(const EnderecoServidor& e);

// The target of a proxy's CONNECT: host (an IPv6 literal in brackets), ":" and the port.
std::string alvo_connect(const EnderecoServidor& e);

// True when no_proxy (or, only if that is unset, NO_PROXY) names `host`.
bool ignorar_proxy(std::string_view host);

struct Proxy {
    std::string host;
    uint16_t porta = 80;
    std::string credenciais;  // "Basic ..." or empty; wiped by the destructor
    Proxy() = default;
    Proxy(const Proxy&) = default;
    Proxy& operator=(const Proxy&) = default;
    ~Proxy();
    bool operator==(const Proxy&) const = default;
};

// The proxy from the environment for a "wss://" (tls) or "ws://" connection, or null for a
// direct one. Bypassing (ignorar_proxy) is decided before. The user information runs to
// the last "@" and is percent-decoded; the proxy host may be a bracketed IPv6 literal.
std::optional<Proxy> escolher_proxy(bool tls);

// Standard alphabet, "=" padding, no line breaks.
std::string base64(const uint8_t* dados, size_t tamanho);

// Base64(SHA-1(chave + the RFC 6455 GUID)).
std::string aceite_esperado(std::string_view chave);

// The status after the first space of a reply head, 0 if none.
int status_http(std::string_view cabeca);

// The trimmed value of Sec-WebSocket-Accept (any letter case), null if absent.
std::optional<std::string> valor_aceite(std::string_view cabeca);

// Fills the buffer from libsodium's generator; false if libsodium cannot be initialised.
bool preencher_aleatorio(uint8_t* destino, size_t tamanho);

// destino[i] = origem[i] ^ mascara[i % 4], a machine word at a time. destino may equal
// origem.
void aplicar_mascara(uint8_t* destino, const uint8_t* origem, size_t tamanho,
                     const uint8_t mascara[4]);

// Size of the client frame header (2 bytes, the extended length, the 4-byte mask).
size_t tamanho_cabecalho_quadro(size_t carga);

// Writes the header of a final, masked client frame; returns its size.
size_t escrever_cabecalho_quadro(uint8_t* destino, uint8_t opcode, size_t carga,
                                 const uint8_t mascara[4]);

// The process-wide client context, made on first use; null (for the life of the process)
// when it cannot be made.
SSL_CTX* contexto_tls();

// Forgets the process-wide context so the next connection makes it again from the current
// environment. For tests; no connection may be in the middle of its TLS handshake.
void reiniciar_contexto_tls();

// conectar_websocket with an explicit deadline (tests use a short one).
std::unique_ptr<CanalWebSocket> conectar_ate(std::string_view url, std::string& erro,
                                             FalhaConexao& falha, Relogio::time_point prazo,
                                             std::stop_token parada = {});
inline std::unique_ptr<CanalWebSocket> conectar_ate(std::string_view url, std::string& erro,
                                                    Relogio::time_point prazo,
                                                    std::stop_token parada = {}) {
    FalhaConexao falha;
    return conectar_ate(url, erro, falha, prazo, std::move(parada));
}

}  // namespace kiv::servidor::ws
