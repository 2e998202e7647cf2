/*
 * Blocks new injections under one mutex and relays the end request under another.
 */
#include "dadevi/fim_solicitado.h"

#include "dadevi/sessao.h"
#include "protocolo/canal.h"

namespace kiv::dadevi {

void FimSolicitado::suspender_entrada() {
    std::unique_lock trava(entrada_);
    suspensa_ = true;
    // Waiting releases entrada_, which injetar must retake to clear injetando_; a timeout returns
    // just the same.
    terminou_.wait_for(trava, ESPERA_INJECAO_EM_CURSO, [this] { return !injetando_; });
}

void FimSolicitado::pedir_fim() {
    std::lock_guard trava(trava_);
    if (sessao_ != nullptr) {
        sessao_->pedir_fim();
        canal_->interromper_envio();
    }
}

void FimSolicitado::desligar() {
    std::lock_guard trava(trava_);
    sessao_ = nullptr;
    canal_ = nullptr;
}

}  // namespace kiv::dadevi
