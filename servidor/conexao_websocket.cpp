/*
 * Serves a byte stream out of whole channel messages, with a second thread enforcing the read
 * limit. Before each receive the reader publishes a deadline under `trava_` and wakes the
 * watchdog, then blocks without holding the lock. If the deadline passes first, the watchdog
 * closes the channel, which ends the receive and makes `ler` return false.
 */
#include "servidor/conexao_websocket.h"

#include <algorithm>
#include <cstring>

namespace kiv::servidor {

ConexaoWebSocket::ConexaoWebSocket(std::unique_ptr<CanalWebSocket> canal, std::string endereco)
    : canal_(std::move(canal)), endereco_(std::move(endereco)) {
    // Started last, once every field it reads exists.
    vigia_ = std::jthread([this](std::stop_token parada) { vigiar(std::move(parada)); });
}

ConexaoWebSocket::~ConexaoWebSocket() {
    // The watchdog may call `canal_->fechar()`, so it must have ended before the channel is freed.
    vigia_.request_stop();
    aviso_.notify_all();
    vigia_.join();
    canal_.reset();
}

bool ConexaoWebSocket::escrever(const uint8_t* dados, size_t tamanho) {
    return canal_->enviar_binario(dados, tamanho);
}

// Asking for 10 bytes when messages of 4 and 8 arrive copies 4, then 6, and leaves 2 for the next
// call. On false, `buffer` may already be partly filled.
bool ConexaoWebSocket::ler(uint8_t* buffer, size_t tamanho) {
    while (tamanho > 0) {
        if (posicao_ < mensagem_.size()) {
            const size_t n = std::min(tamanho, mensagem_.size() - posicao_);
            std::memcpy(buffer, mensagem_.data() + posicao_, n);
            posicao_ += n;
            buffer += n;
            tamanho -= n;
            continue;
        }
        {
            std::lock_guard trava(trava_);
            // The deadline is per message, not per call; with zero or less the watchdog stays
            // asleep.
            if (limite_leitura_ms_ > 0) {
                prazo_ = Relogio::now() + std::chrono::milliseconds(limite_leitura_ms_);
                aguardando_ = true;
            }
        }
        aviso_.notify_all();
        const ResultadoMensagem r = canal_->receber_mensagem(mensagem_, MAXIMO_MENSAGEM_TUNEL);
        {
            std::lock_guard trava(trava_);
            aguardando_ = false;
        }
        posicao_ = 0;
        if (r != MENSAGEM_BINARIA) {
            mensagem_.clear();
            return false;
        }
    }
    return true;
}

// Applies from the next receive; one already blocked keeps its deadline.
void ConexaoWebSocket::definir_timeout(int64_t milissegundos) {
    std::lock_guard trava(trava_);
    limite_leitura_ms_ = milissegundos;
}

void ConexaoWebSocket::fechar() {
    canal_->fechar();
}

void ConexaoWebSocket::definir_limite_envio(int64_t milissegundos) {
    canal_->definir_limite_envio(milissegundos);
}

bool ConexaoWebSocket::envio_esgotado() const {
    return canal_->envio_esgotado();
}

std::string ConexaoWebSocket::endereco_dazovo() const {
    return endereco_;
}

void ConexaoWebSocket::vigiar(std::stop_token parada) {
    std::unique_lock trava(trava_);
    while (!parada.stop_requested()) {
        if (!aguardando_) {
            aviso_.wait(trava, parada, [&] { return aguardando_; });
            continue;
        }
        if (Relogio::now() >= prazo_) {
            // Cleared so that the next pass sleeps instead of closing again.
            aguardando_ = false;
            // Only wakes the receive (flag, eventfd, shutdown); it never takes a lock the
            // reader could hold, so calling it under trava_ is safe.
            canal_->fechar();
            continue;
        }
        // Copied because the reader may change `prazo_` while the wait has released the lock.
        const auto prazo = prazo_;
        // Returns early when a new read moves the deadline (notify) or on stop.
        aviso_.wait_until(trava, parada, prazo, [&] { return !aguardando_ || prazo_ != prazo; });
    }
}

}  // namespace kiv::servidor
