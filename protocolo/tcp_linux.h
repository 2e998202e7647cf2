// The TCP transport on Linux sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct iovec;

#include "protocolo/conexao.h"

namespace kiv::protocolo {

// A connected stream socket. Takes ownership of the descriptor, which must be blocking; the
// descriptor is closed only by the destructor, so a thread still blocked in a call after
// `fechar` never sees it reused.
class ConexaoLinux final : public Conexao {
  public:
    ConexaoLinux(int descritor, std::string endereco);
    ~ConexaoLinux() override;

    bool escrever(const uint8_t* dados, size_t tamanho) override;
    bool escrever_par(const uint8_t* primeiro, size_t tamanho_primeiro, const uint8_t* segundo,
                      size_t tamanho_segundo) override;
    bool escrever_partes(const Parte* partes, size_t n) override;
    bool ler(uint8_t* buffer, size_t tamanho) override;
    size_t bytes_a_ler() override;
    void definir_timeout(int64_t milissegundos) override;
    void fechar() override;
    void definir_limite_envio(int64_t milissegundos) override;
    bool envio_esgotado() const override { return esgotado_.load(); }
    void encerrar_envio() override;
    void interromper_envio() override;
    std::string endereco_dazovo() const override;

  private:
    using Relogio = std::chrono::steady_clock;

    // Waits until the socket takes more bytes. False when the connection was closed, or
    // when the peer took nothing since `progresso` (moved on whenever it does) for the send
    // limit, which closes the connection.
    bool esperar_envio(Relogio::time_point& progresso);
    // Writes every byte of the pieces, which it consumes as they go out.
    bool escrever_iovecs(struct iovec* partes, size_t quantas);

    const int descritor_;
    std::atomic<bool> fechado_{false};
    std::atomic<bool> esgotado_{false};
    std::atomic<int64_t> limite_envio_ms_{0};
    const std::string endereco_;
};

// A listening dual-stack (IPv6 with IPv4-mapped addresses) socket, made by `criar_servidor`.
// Takes ownership of the descriptor, which is closed only by the destructor.
class ServidorLinux final : public ServidorTcp {
  public:
    explicit ServidorLinux(int descritor);
    ~ServidorLinux() override;

    std::unique_ptr<Conexao> aceitar() override;
    void fechar() override;
    uint16_t porta() const override;

  private:
    const int descritor_;
    std::atomic<bool> fechado_{false};
};

}  // namespace kiv::protocolo
