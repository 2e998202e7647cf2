// A window that only writes down what the agent asked of it, in order, from any thread.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "interface/contrato/interface_dadevi.h"

namespace kiv::testes {

// Turns each overridden call into one "operation: argument" string and hands it to anotar, which
// appends it to chamadas_ under mutex_. The readers work on copies taken under the same mutex, so
// a test can look while other threads are still writing. Nothing here waits for a call to arrive:
// a reader sees only what was noted before it took the lock. A consent request is noted and
// refused at once.
class InterfaceGravadora final : public contrato::InterfaceDadevi {
  public:
    // "operation: argument", e.g. "senha: 123 456", "nao_supervisionado: 1".
    std::vector<std::string> chamadas() const {
        std::lock_guard trava(mutex_);
        return chamadas_;
    }
    std::vector<std::string> chamadas_de(const std::string& operacao) const {
        std::vector<std::string> argumentos;
        // The separator belongs to the prefix, so asking for "senha" cannot match a longer
        // operation name. For "nao_supervisionado: 1" the part kept is "1".
        const std::string prefixo = operacao + ": ";
        // Loops over a copy, with the mutex already released; holding it here would deadlock,
        // since chamadas() locks it too.
        for (const std::string& c : chamadas()) {
            if (c.starts_with(prefixo)) {
                argumentos.push_back(c.substr(prefixo.size()));
            }
        }
        return argumentos;
    }
    void esquecer() {
        std::lock_guard trava(mutex_);
        chamadas_.clear();
    }

    void atualizar_senha(const std::string& senha) override { anotar("senha: " + senha); }
    void atualizar_situacao(const std::string& texto) override { anotar("situacao: " + texto); }
    void atualizar_servidor(const std::string& id, bool conectado,
                            const std::string& situacao) override {
        anotar("servidor: " + id + " " + std::to_string(conectado) + " " + situacao);
    }
    void atualizar_nao_supervisionado(bool ligado) override {
        anotar("nao_supervisionado: " + std::to_string(ligado));
    }
    std::future<contrato::RespostaConsentimento> pedir_consentimento(
        const contrato::PedidoConsentimento& pedido) override {
        anotar("consentimento: " + pedido.visitante);
        std::promise<contrato::RespostaConsentimento> promessa;
        promessa.set_value(contrato::RespostaConsentimento::recusado);
        // The answer is already set, so get() on this future does not block, even though the
        // promise is gone.
        return promessa.get_future();
    }
    void mostrar_sessao_ativa(contrato::InfoSessao info, contrato::AcoesSessao) override {
        anotar("mostrar_sessao: " + info.visitante);
    }
    // The empty argument keeps the common form: chamadas_de("ocultar_sessao") gives one empty
    // string per call.
    void ocultar_sessao_ativa() override { anotar("ocultar_sessao: "); }

  private:
    // Takes the lock itself, so callers must not hold mutex_.
    void anotar(std::string chamada) {
        std::lock_guard trava(mutex_);
        chamadas_.push_back(std::move(chamada));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> chamadas_;
};

}  // namespace kiv::testes
