/*
 * Keeps a mutex-guarded weak reference to the latest portal session; looking it up locks it into
 * an owning pointer, or an empty one if the session is gone.
 */
#include "captura/portal/sessao_atual.h"

#include <mutex>

namespace kiv::captura {
namespace {
std::mutex mutex_atual;
std::weak_ptr<SessaoPortal> atual;
}  // namespace

void definir_sessao_portal_atual(const std::shared_ptr<SessaoPortal>& sessao) {
    std::lock_guard<std::mutex> trava(mutex_atual);
    atual = sessao;
}

std::shared_ptr<SessaoPortal> sessao_portal_atual() {
    std::lock_guard<std::mutex> trava(mutex_atual);
    return atual.lock();
}

void esquecer_sessao_portal_atual() {
    std::lock_guard<std::mutex> trava(mutex_atual);
    atual.reset();
}

}  // namespace kiv::captura
