#include "interface/aba_sessao.h"

namespace kiv::dadevi {

// Placeholder owned by the session-tab work: it keeps the session's information and
// actions, but builds no tab yet.

void mostrar_aba_sessao(InterfaceLinux::Estado& estado, InfoSessao info, AcoesSessao acoes) {
    ocultar_aba_sessao(estado);
    estado.info = std::move(info);
    estado.acoes = std::move(acoes);
}

void ocultar_aba_sessao(InterfaceLinux::Estado& estado) {
    estado.acoes = AcoesSessao{};
    estado.aba_expandida = false;
}

}  // namespace kiv::dadevi
