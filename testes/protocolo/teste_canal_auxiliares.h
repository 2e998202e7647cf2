// Helpers of the channel tests: a loopback connection pair on real sockets, and a
// Conexao decorator that counts, records and can corrupt what passes through it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/conexao.h"
#include "protocolo/tcp_linux.h"

namespace kiv::testes {

// Both ends of one loopback TCP connection: `dadevi` accepted by the library's listener
// on an ephemeral port, `visitante` connected by hand.
struct Ligacao {
    std::unique_ptr<protocolo::Conexao> dadevi;
    std::unique_ptr<protocolo::Conexao> visitante;
};

inline Ligacao ligar() {
    std::string erro;
    std::unique_ptr<protocolo::ServidorTcp> servidor = protocolo::criar_servidor(0, erro);
    if (!servidor) {
        ADD_FAILURE() << "criar_servidor: " << erro;
        return {};
    }
    const uint16_t porta = servidor->porta();
    const int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in e = {};
    e.sin_family = AF_INET;
    e.sin_port = htons(porta);
    e.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (d < 0 || ::connect(d, reinterpret_cast<sockaddr*>(&e), sizeof e) != 0) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
        if (d >= 0) {
            ::close(d);
        }
        return {};
    }
    const int um = 1;
    ::setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    Ligacao l;
    l.visitante = std::make_unique<protocolo::ConexaoLinux>(d, "127.0.0.1");
    l.dadevi = servidor->aceitar();
    EXPECT_TRUE(l.dadevi);
    // A fault that loses bytes then fails the test instead of hanging it.
    l.dadevi->definir_timeout(20000);
    l.visitante->definir_timeout(20000);
    return l;
}

// Passes everything on to the real connection, counting the bytes read and written,
// recording each write's size and thread, and optionally flipping one byte of the
// written stream (by its offset from the first byte ever written).
class ConexaoEspiada final : public protocolo::Conexao {
  public:
    struct Escrita {
        std::thread::id thread;
        size_t tamanho;
    };

    explicit ConexaoEspiada(protocolo::Conexao& real) : real_(real) {}

    void adulterar_byte(size_t deslocamento) { adulterar_ = deslocamento; }
    // Called on the writing thread before each write goes to the real connection; set it
    // before the connection is in use.
    std::function<void(size_t tamanho)> ao_escrever;

    bool escrever(const uint8_t* dados, size_t tamanho) override {
        if (ao_escrever) {
            ao_escrever(tamanho);
        }
        std::lock_guard<std::mutex> trava(mutex_);
        escritas_.push_back({std::this_thread::get_id(), tamanho});
        const size_t inicio = escritos_;
        escritos_ += tamanho;
        if (adulterar_ && *adulterar_ >= inicio && *adulterar_ < inicio + tamanho) {
            std::vector<uint8_t> copia(dados, dados + tamanho);
            copia[*adulterar_ - inicio] ^= 0x01;
            return real_.escrever(copia.data(), copia.size());
        }
        return real_.escrever(dados, tamanho);
    }

    bool ler(uint8_t* buffer, size_t tamanho) override {
        const bool ok = real_.ler(buffer, tamanho);
        if (ok) {
            std::lock_guard<std::mutex> trava(mutex_);
            lidos_ += tamanho;
        }
        return ok;
    }

    size_t bytes_a_ler() override { return real_.bytes_a_ler(); }
    void definir_timeout(int64_t ms) override { real_.definir_timeout(ms); }
    void fechar() override { real_.fechar(); }
    void interromper_envio() override { real_.interromper_envio(); }
    std::string endereco_dazovo() const override { return real_.endereco_dazovo(); }

    size_t escritos() {
        std::lock_guard<std::mutex> trava(mutex_);
        return escritos_;
    }
    size_t lidos() {
        std::lock_guard<std::mutex> trava(mutex_);
        return lidos_;
    }
    std::vector<Escrita> escritas() {
        std::lock_guard<std::mutex> trava(mutex_);
        return escritas_;
    }

  private:
    protocolo::Conexao& real_;
    std::mutex mutex_;
    std::optional<size_t> adulterar_;
    size_t escritos_ = 0;
    size_t lidos_ = 0;
    std::vector<Escrita> escritas_;
};

}  // namespace kiv::testes
