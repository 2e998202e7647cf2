// Peers for the server client's tests: the test rendezvous server
// (testes/substitutos/servidor-encontro) with its control port, a technician's plain connection to
// it, and a window that records what the agent shows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "interface/contrato/interface_dadevi.h"
#include "testes/apoio/ws/fixtures_ws.h"

namespace kiv::testes {

// The test rendezvous server over TLS with a certificate for "localhost". Ready on return.
class ServidorEncontro {
  public:
    explicit ServidorEncontro(const AutoridadeTeste::Par& tls);
    ~ServidorEncontro();
    ServidorEncontro(const ServidorEncontro&) = delete;
    ServidorEncontro& operator=(const ServidorEncontro&) = delete;

    // "wss://localhost:<porta>"
    std::string url() const;
    uint16_t porta_tecnico() const { return porta_tecnico_; }
    // One control line and its one-line answer ("" when the server did not answer).
    std::string comando(const std::string& linha);
    // The data of the next event of that kind, or null when none came within `segundos`.
    std::optional<std::string> proximo(const std::string& tipo, int segundos = 20);
    LeitorLinhas& saida() { return *saida_; }

  private:
    std::unique_ptr<LeitorLinhas> saida_;
    std::optional<Processo> processo_;
    uint16_t porta_ws_ = 0;
    uint16_t porta_tecnico_ = 0;
    int controle_ = -1;
    std::string pendente_;
};

// A technician's connection to the server's plain port, the token already sent. -1 on
// failure; the caller closes it.
int conectar_tecnico(uint16_t porta, const std::string& token);
// Reads exactly `tamanho` bytes within 20 s.
bool ler_tudo(int fd, uint8_t* destino, size_t tamanho);

// Records every atualizar_servidor; the other operations do nothing.
class JanelaGravadora final : public kiv::contrato::InterfaceDadevi {
  public:
    struct Servidor {
        std::string id;
        bool conectado = false;
        std::string situacao;
        bool operator==(const Servidor&) const = default;
        friend std::ostream& operator<<(std::ostream& o, const Servidor& s) {
            return o << "{\"" << s.id << "\", " << (s.conectado ? "conectado" : "desconectado")
                     << ", \"" << s.situacao << "\"}";
        }
    };

    void atualizar_senha(const std::string&) override {}
    void atualizar_situacao(const std::string&) override {}
    void atualizar_servidor(const std::string& id, bool conectado,
                            const std::string& situacao) override;
    void atualizar_nao_supervisionado(bool) override {}
    std::future<kiv::contrato::RespostaConsentimento> pedir_consentimento(
        const kiv::contrato::PedidoConsentimento&) override;
    void mostrar_sessao_ativa(kiv::contrato::InfoSessao, kiv::contrato::AcoesSessao) override {}
    void ocultar_sessao_ativa() override {}

    // Waits until at least `n` updates arrived; a copy of all of them.
    std::vector<Servidor> esperar(size_t n, std::chrono::milliseconds limite = 20s);
    // Waits for the first update from index `desde` on whose status contains `trecho`.
    std::optional<Servidor> esperar_situacao(const std::string& trecho, size_t desde = 0,
                                             std::chrono::milliseconds limite = 20s);
    size_t quantidade();

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Servidor> chamadas_;
};

// Something every test thread can wait on: a list of values and a condition.
template <typename T>
class Caixa {
  public:
    void por(T valor) {
        std::lock_guard trava(mutex_);
        valores_.push_back(std::move(valor));
        cond_.notify_all();
    }
    // A copy of the values once there are at least `n` (or what there is after the limit).
    std::vector<T> esperar(size_t n, std::chrono::milliseconds limite = 20s) {
        std::unique_lock trava(mutex_);
        cond_.wait_for(trava, limite, [&] { return valores_.size() >= n; });
        return valores_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<T> valores_;
};

}  // namespace kiv::testes
