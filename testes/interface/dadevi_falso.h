// Stands in for the agent behind the window: records what the window asked and answers
// the way the agent does, including its synchronous call back into the interface.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "interface/contrato/interface_dadevi.h"
#include "interface/contrato/operacoes_dadevi.h"

namespace kiv::testes {

// Records each request in a public counter or list and, when the request changes something, calls
// back into interface_ before returning, so a test sees the window's reaction within the same
// call. Tests steer the outcome beforehand through proxima_senha, erro_ao_definir and
// durante_definir. The interface is held by reference and must outlive this object.
class DadeviFalso : public contrato::OperacoesDadevi {
  public:
    explicit DadeviFalso(contrato::InterfaceDadevi& interface) : interface_(interface) {}

    void nova_senha() override {
        ++novas_senhas;
        interface_.atualizar_senha(proxima_senha);
    }
    bool validar_senha_fixa(const std::string& senha, std::string& erro) override {
        validadas.push_back(senha);
        // Seven bytes fail and fill erro; eight pass and leave erro untouched.
        if (senha.size() < 8) {
            erro = "A senha precisa ter pelo menos 8 caracteres.";
            return false;
        }
        return true;
    }
    bool definir_senha_fixa(const std::string& senha, std::string& erro) override {
        definidas.push_back(senha);
        // Runs before the outcome is decided, so the hook can still set erro_ao_definir.
        if (durante_definir) {
            durante_definir();
        }
        // A refusal returns before the callback, so the interface is not told of a password that
        // was not set; definidas keeps the attempt.
        if (erro_ao_definir) {
            erro = *erro_ao_definir;
            return false;
        }
        interface_.atualizar_nao_supervisionado(true);
        return true;
    }
    void remover_senha_fixa() override {
        ++remocoes;
        interface_.atualizar_nao_supervisionado(false);
    }

    std::string proxima_senha = "123 456";
    std::optional<std::string> erro_ao_definir;
    std::function<void()> durante_definir;
    int novas_senhas = 0;
    int remocoes = 0;
    std::vector<std::string> validadas;
    std::vector<std::string> definidas;

  private:
    contrato::InterfaceDadevi& interface_;
};

}  // namespace kiv::testes
