// The unattended-access dialog and the send-file chooser. GTK thread only; both run their
// own nested loop and return when closed, while posted agent calls keep being dispatched.
#pragma once

#include "interface/interface_linux.h"

namespace kiv::interface {

// Sets, replaces or removes the fixed password through `estado.dadevi`.
void abrir_dialogo_nao_supervisionado(InterfaceLinux::Estado& estado);

// Response id of "Remover senha fixa".
inline constexpr int RESPOSTA_REMOVER_SENHA_FIXA = 2;

// Shows `estado.nao_supervisionado` in the open unattended dialog, if any.
void aplicar_nao_supervisionado_no_dialogo(InterfaceLinux::Estado& estado);

// Lets the user pick one file and hands it to `estado.acoes.enviar_arquivo`; the message
// it returns lands in `estado.rotulo_envio`.
void escolher_arquivo_para_enviar(InterfaceLinux::Estado& estado);

}  // namespace kiv::interface
