// WebSocket (RFC 6455) client channel to the rendezvous server, over TLS ("wss://") or plain
// TCP ("ws://"), possibly through an HTTP proxy taken from the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::servidor {

// Outcome of CanalWebSocket::receber_mensagem.
enum ResultadoMensagem : int {
    MENSAGEM_TEXTO = 0,
    MENSAGEM_BINARIA = 1,
    MENSAGEM_FECHADO = 2,  // closed by either side, transport or protocol failure, too large
};

// A connected WebSocket message channel.
//
// Threads: exactly one thread receives; any number of threads may send at the same time
// (each message leaves as one whole frame, in the order the sends took the channel's send
// lock). `fechar` may be called from any thread, also while other calls are blocked.
//
// Blocking: the sends block until the whole frame is handed to the socket, the receive
// until a whole message has arrived; neither has a time limit of its own. A caller that
// needs one closes the channel from another thread: `fechar` ends every blocked call at
// once and they fail.
//
// Failure: there are no error texts after connecting. A send returns false, the receive
// returns MENSAGEM_FECHADO. Any failure, and the server's close frame, leaves the channel
// closed; a closed channel fails every later call. Closing sends no close frame; a frame
// that breaks the framing rules (a reserved bit set, an undefined opcode, a fragmented or
// too long control frame, a continuation out of place) is answered with close code 1002
// when that can go out at once.
//
// Lifetime: the destructor closes the channel and frees the socket and the TLS session; no
// other thread may still be inside a call on it.
class CanalWebSocket {
  public:
    virtual ~CanalWebSocket() = default;

    // One text message (opcode 1).
    virtual bool enviar_texto(std::string_view texto) = 0;
    // One binary message (opcode 2).
    virtual bool enviar_binario(const uint8_t* dados, size_t tamanho) = 0;
    // Blocks for one whole message and puts its payload in `saida` (cleared first; empty
    // after MENSAGEM_FECHADO). A message longer than `maximo` bytes closes the channel.
    // Pings are answered and pongs skipped on the way.
    virtual ResultadoMensagem receber_mensagem(std::vector<uint8_t>& saida, size_t maximo) = 0;
    // Idempotent; wakes blocked calls, which then fail.
    virtual void fechar() = 0;

    // Limit, in milliseconds, for a send during which no byte goes out (a peer that stopped
    // reading): the send then fails, which closes the channel, and `envio_esgotado` tells
    // so from then on. 0 (or less) waits for ever, as by default.
    virtual void definir_limite_envio(int64_t milissegundos) { (void)milissegundos; }
    virtual bool envio_esgotado() const { return false; }
};

// Why a connection could not be made, beside the text for the user: callers that speak to
// the user in their own words (the technician's window) choose their sentence from this,
// never from the text.
enum class FalhaConexao {
    nenhuma,
    certificado_nao_confiavel,  // no authority the machine trusts vouches for the server
    certificado_de_outro_nome,  // a trusted certificate, issued for another host name
    inalcancavel,               // unknown name, no route to it
    recusada,                   // nothing listens there
    // Through the environment's HTTP proxy, when the proxy itself is what failed (the
    // server behind it was never reached):
    proxy_inalcancavel,  // the proxy's name unknown, no route to it
    proxy_fechado,       // nothing listens at the proxy's address and port
    proxy_recusou,       // the proxy answered the CONNECT with a refusal (credentials, rules)
    tempo_esgotado,      // the 15 seconds (or the caller's deadline) passed
    protocolo,           // the peer broke off or answered outside TLS, HTTP or WebSocket
    cancelada,           // stop requested on the caller's token
    outra,               // the local machine itself (no descriptor, no randomness, no TLS)
};

// Connects to `url` ("wss://host[:porta][/caminho][?consulta]" or "ws://..."), through the
// HTTP proxy of the environment unless no_proxy names the host. Every wait (name resolution,
// connection, proxy, TLS handshake, upgrade reply) ends 15 seconds after the call, or at once
// when stop is requested on `parada`. Returns the open channel, or null with `erro` set to a
// Portuguese text meant for the user and `falha` to its kind.
std::unique_ptr<CanalWebSocket> conectar_websocket(std::string_view url, std::string& erro,
                                                   FalhaConexao& falha,
                                                   std::stop_token parada = {});
// The same, for callers that only pass the text on.
std::unique_ptr<CanalWebSocket> conectar_websocket(std::string_view url, std::string& erro,
                                                   std::stop_token parada = {});

// "host:porta" of the environment's HTTP proxy that a connection to `url` goes through (an
// IPv6 host in brackets), or empty when it goes direct: for the sentence that names it.
std::string proxy_para(std::string_view url);

}  // namespace kiv::servidor
