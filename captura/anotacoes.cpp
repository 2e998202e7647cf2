#include "captura/anotacoes.h"

#include <mutex>
#include <utility>

namespace kiv::captura {
namespace {

// The receiver runs with the lock held, so that replacing it waits for a call in progress:
// the owner of the old receiver may destroy what it refers to right after.
std::mutex mutex_anotador;
Anotador anotador_atual;

}  // namespace

void definir_anotador(Anotador anotador) {
    std::lock_guard trava(mutex_anotador);
    anotador_atual = std::move(anotador);
}

void anotar(NivelAnotacao nivel, std::string_view texto) {
    std::lock_guard trava(mutex_anotador);
    if (anotador_atual)
        anotador_atual(nivel, texto);
}

}  // namespace kiv::captura
