// The floating tab shown while a session runs. GTK thread only; InterfaceLinux posts its
// mostrar_sessao_ativa and ocultar_sessao_ativa into these two functions.
#pragma once

#include "interface/interface_linux.h"

namespace kiv::dadevi {

// Replaces a tab still shown, keeps `info` and `acoes` in the state and builds the tab.
void mostrar_aba_sessao(InterfaceLinux::Estado& estado, InfoSessao info, AcoesSessao acoes);

// Destroys the tab and the session's actions (on this thread); keeps `info` and `aba_y`.
void ocultar_aba_sessao(InterfaceLinux::Estado& estado);

}  // namespace kiv::dadevi
