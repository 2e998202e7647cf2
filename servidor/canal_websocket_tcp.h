// The Linux implementation of CanalWebSocket: a non-blocking socket, OpenSSL for "wss://",
// an eventfd that wakes every blocked wait when the channel is closed.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/descritor.h"
#include "servidor/analise/quadro_websocket.h"
#include "servidor/canal_websocket.h"
#include "servidor/openssl_raii.h"
#include "servidor/websocket_detalhes.h"

namespace kiv::servidor {

// The byte stream under a channel: plain TCP or TLS over it. Every call on the SSL object
// is made under mutex_ssl_, which is never held while waiting, so one thread can wait for
// data while another writes. Waits end early when the transport is closed.
class TransporteWeb {
  public:
    using Prazo = std::optional<ws::Relogio::time_point>;  // none: no time limit

    TransporteWeb(base::Descritor socket, base::Descritor despertar);
    ~TransporteWeb();
    TransporteWeb(const TransporteWeb&) = delete;
    TransporteWeb& operator=(const TransporteWeb&) = delete;

    // TLS handshake with peer and host-name verification. On failure `erro` holds the text
    // for the user and `falha` either a certificate kind or protocolo (also when a wait gave
    // up: the caller tells a stop or the deadline apart).
    bool iniciar_tls(SSL_CTX* contexto, const std::string& host, ws::Relogio::time_point prazo,
                     std::string& erro, FalhaConexao& falha);
    // Writes everything; false on failure, closing or the deadline. With `sem_progresso_ms`
    // above 0 it also fails when no byte went out for that long, and `envio_esgotado`
    // tells so from then on.
    bool escrever(const uint8_t* dados, size_t tamanho, Prazo prazo, int64_t sem_progresso_ms = 0);
    bool envio_esgotado() const { return esgotado_.load(); }
    // Reads at least one byte, at most `maximo`; 0 on end of stream, failure, closing or the
    // deadline.
    size_t ler(uint8_t* destino, size_t maximo, Prazo prazo);
    // Idempotent: the first call wakes the waits and shuts the socket down.
    void fechar();
    bool fechado() const { return fechado_.load(); }

  private:
    // True when the socket has one of `eventos` (or an error to report); false when woken,
    // closed, past the deadline or poll failed.
    bool esperar(short eventos, Prazo prazo);
    // As esperar, but also false once the peer took no byte since `progresso` (moved on
    // whenever it does) for `sem_progresso_ms`.
    bool esperar_envio(short eventos, Prazo prazo, int64_t sem_progresso_ms,
                       ws::Relogio::time_point& progresso);

    base::Descritor socket_;
    SslPtr ssl_;
    base::Descritor despertar_;
    std::mutex mutex_ssl_;
    std::atomic<bool> fechado_{false};
    std::atomic<bool> esgotado_{false};
};

class CanalWebSocketTcp final : public CanalWebSocket {
  public:
    // `sobra`: bytes that came after the server's reply head, the start of the stream.
    CanalWebSocketTcp(std::unique_ptr<TransporteWeb> transporte, std::vector<uint8_t> sobra);
    ~CanalWebSocketTcp() override;

    bool enviar_texto(std::string_view texto) override;
    bool enviar_binario(const uint8_t* dados, size_t tamanho) override;
    ResultadoMensagem receber_mensagem(std::vector<uint8_t>& saida, size_t maximo) override;
    void fechar() override;
    void definir_limite_envio(int64_t milissegundos) override;
    bool envio_esgotado() const override;

  private:
    // One whole frame under mutex_envio_; a failed write closes the transport.
    bool enviar_quadro(uint8_t opcode, const uint8_t* dados, size_t tamanho);
    // The frame itself; the caller holds mutex_envio_.
    bool escrever_quadro(uint8_t opcode, const uint8_t* dados, size_t tamanho,
                         TransporteWeb::Prazo prazo);
    bool ler_exato(uint8_t* destino, size_t tamanho);
    // False when the stream ended first; otherwise `valido` tells whether the header keeps
    // the framing rules.
    bool ler_cabecalho(servidor::analise::CabecalhoQuadro& cabecalho, bool& valido);
    ResultadoMensagem falhar(std::vector<uint8_t>& saida);
    // A frame that breaks the rules: close code 1002 to the peer, then as falhar.
    ResultadoMensagem falhar_protocolo(std::vector<uint8_t>& saida);

    std::unique_ptr<TransporteWeb> transporte_;
    // Read only by the receiving thread; also keeps read-ahead of small reads.
    std::vector<uint8_t> sobra_;
    size_t pos_sobra_ = 0;
    std::atomic<int64_t> limite_envio_ms_{0};
    std::mutex mutex_envio_;
    // The frame being sent, reused between sends; under mutex_envio_.
    std::unique_ptr<uint8_t[]> quadro_;
    size_t capacidade_quadro_ = 0;
};

}  // namespace kiv::servidor
