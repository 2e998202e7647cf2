// What the window asks of the agent: the new-password button and the unattended-access
// dialog. The agent implements this; the window holds a pointer it does not own, so the
// window library links without the agent core (which itself links the window library).
#pragma once

#include <string>

namespace kiv::contrato {

// Thread: called only on the UI thread, from a handler. Each operation may block for as
// long as it needs (deriving the fixed-password key takes a noticeable fraction of a
// second) and may call back into InterfaceDadevi, whose operations then take effect at
// once. Lifetime: must outlive every window built with it.
class OperacoesDadevi {
  public:
    virtual ~OperacoesDadevi() = default;

    // Draws a new session password and shows it (InterfaceDadevi::atualizar_senha).
    virtual void nova_senha() = 0;
    // True when the password is acceptable as fixed password; otherwise false, with the
    // reason for the user in `erro`.
    virtual bool validar_senha_fixa(const std::string& senha, std::string& erro) = 0;
    // Stores the fixed password and switches unattended access on (calling
    // InterfaceDadevi::atualizar_nao_supervisionado); false, with the text for the user in
    // `erro`, on failure, with nothing changed. The caller wipes its copy of the password
    // afterwards.
    virtual bool definir_senha_fixa(const std::string& senha, std::string& erro) = 0;
    // Removes the fixed password and reports the resulting state through
    // InterfaceDadevi::atualizar_nao_supervisionado.
    virtual void remover_senha_fixa() = 0;
};

}  // namespace kiv::contrato
