// A window for the agent's intake and session tests: it writes down every call, lets the
// test wait for one, answers consent requests as told (or holds them until the test
// answers), and keeps the session tab's actions so the test can press its buttons.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interface/contrato/interface_dadevi.h"

namespace kiv::testes {

class JanelaTeste final : public contrato::InterfaceDadevi {
  public:
    // The answer given to every consent request; none holds it until `responder`.
    void responder_com(std::optional<contrato::RespostaConsentimento> resposta) {
        std::lock_guard trava(mutex_);
        resposta_ = resposta;
    }
    // Answers the request being held, if any. True when there was one.
    bool responder(contrato::RespostaConsentimento resposta) {
        std::lock_guard trava(mutex_);
        if (!pendente_) {
            return false;
        }
        pendente_->set_value(resposta);
        pendente_.reset();
        return true;
    }

    std::vector<std::string> chamadas() const {
        std::lock_guard trava(mutex_);
        return chamadas_;
    }
    bool chamou(const std::string& chamada) const {
        std::lock_guard trava(mutex_);
        return contar(chamada) > 0;
    }
    // Waits until `chamada` was made `vezes` times in all.
    bool esperar(const std::string& chamada, int vezes = 1,
                 std::chrono::milliseconds limite = std::chrono::seconds(20)) const {
        std::unique_lock trava(mutex_);
        return mudou_.wait_for(trava, limite, [&] { return contar(chamada) >= vezes; });
    }

    // The actions of the tab shown last (kept after it was hidden, as a late click would
    // still reach them), and the information it showed.
    contrato::AcoesSessao acoes() const {
        std::lock_guard trava(mutex_);
        return acoes_;
    }
    contrato::InfoSessao info() const {
        std::lock_guard trava(mutex_);
        return info_;
    }
    std::string senha() const {
        std::lock_guard trava(mutex_);
        return senha_;
    }

    void atualizar_senha(const std::string& senha) override {
        std::lock_guard trava(mutex_);
        senha_ = senha;
        anotar("senha");
    }
    void atualizar_situacao(const std::string& texto) override {
        std::lock_guard trava(mutex_);
        anotar("situacao: " + texto);
    }
    // "servidor: <id> <1|0> <status>"
    void atualizar_servidor(const std::string& id, bool conectado,
                            const std::string& situacao) override {
        std::lock_guard trava(mutex_);
        anotar("servidor: " + id + (conectado ? " 1 " : " 0 ") + situacao);
    }
    void atualizar_nao_supervisionado(bool ligado) override {
        std::lock_guard trava(mutex_);
        anotar("nao_supervisionado: " + std::to_string(ligado));
    }
    std::future<contrato::RespostaConsentimento> pedir_consentimento(
        const contrato::PedidoConsentimento& pedido) override {
        std::lock_guard trava(mutex_);
        anotar("consentimento: " + pedido.visitante + " " + pedido.computador + " " +
               pedido.endereco);
        std::promise<contrato::RespostaConsentimento> promessa;
        std::future<contrato::RespostaConsentimento> futuro = promessa.get_future();
        if (resposta_) {
            promessa.set_value(*resposta_);
        } else {
            pendente_ = std::move(promessa);
        }
        return futuro;
    }
    void mostrar_sessao_ativa(contrato::InfoSessao info, contrato::AcoesSessao acoes) override {
        std::lock_guard trava(mutex_);
        info_ = info;
        acoes_ = std::move(acoes);
        anotar("mostrar_sessao: " + info.visitante + (info.nao_supervisionado ? " (ns)" : ""));
    }
    void ocultar_sessao_ativa() override {
        std::lock_guard trava(mutex_);
        anotar("ocultar_sessao");
    }

  private:
    int contar(const std::string& chamada) const {
        int n = 0;
        for (const std::string& c : chamadas_) {
            n += c == chamada ? 1 : 0;
        }
        return n;
    }
    void anotar(std::string chamada) {  // under mutex_
        chamadas_.push_back(std::move(chamada));
        mudou_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable mudou_;
    std::vector<std::string> chamadas_;
    std::optional<contrato::RespostaConsentimento> resposta_ =
        contrato::RespostaConsentimento::aceito;
    std::optional<std::promise<contrato::RespostaConsentimento>> pendente_;
    contrato::AcoesSessao acoes_;
    contrato::InfoSessao info_;
    std::string senha_;
};

}  // namespace kiv::testes
