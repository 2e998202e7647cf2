// The floating tab shown while a session runs: a handle at the right edge of the work
// area that expands into a panel with the session time, the last four transfers and the
// end button. GTK thread only; InterfaceLinux posts its mostrar_sessao_ativa and
// ocultar_sessao_ativa into the first two functions.
#pragma once

#include "interface/interface_linux.h"

namespace kiv::interface {

// Replaces a tab still shown, keeps `info` and `acoes` in the state and builds the tab:
// collapsed for an attended session, expanded (with a beep) for an unattended one.
void mostrar_aba_sessao(InterfaceLinux::Estado& estado, contrato::InfoSessao info,
                        contrato::AcoesSessao acoes);

// Destroys the tab and the session's actions (on this thread); keeps `info` and `aba_y`.
void ocultar_aba_sessao(InterfaceLinux::Estado& estado);

// Moves the tab against the right edge of the work area at the remembered height and
// updates `aba_y` (see calcular_posicao_aba). Nothing when no tab is shown.
void posicionar_aba(InterfaceLinux::Estado& estado);

// The refresh that runs every 500 ms: session time and the four transfer rows from a fresh
// `listar_transferencias`. Nothing when no tab is shown.
void atualizar_aba(InterfaceLinux::Estado& estado);

// Number of transfer rows the tab keeps; older transfers drop out of view.
inline constexpr int LINHAS_TRANSFERENCIA = 4;

}  // namespace kiv::interface
