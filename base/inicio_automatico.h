// The XDG autostart entry that starts the agent with the user's graphical session, so
// unattended access survives a reboot. Stateless free functions over the file
// (XDG_CONFIG_HOME or ~/.config)/autostart/example.kivdazovo.Dadevi.desktop; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kiv::base {

std::filesystem::path caminho_inicio_automatico();

// True when the entry exists and is not switched off by "Hidden=true" (the way desktops
// record a user's "don't start" for an entry).
bool inicio_automatico_ligado();

// The Exec value for the command: each argument quoted where the desktop-entry rules ask
// (and "%" doubled), so a path with spaces or quotes starts exactly that program.
std::string linha_exec(const std::vector<std::string>& comando);

// Writes the entry (atomically) to start `comando` (program path first). False, with the
// text for the user in `erro`, on failure (the convention of base/erro.h).
bool ligar_inicio_automatico(const std::vector<std::string>& comando, std::string& erro);

// Removes the entry; removing one that is not there succeeds.
bool desligar_inicio_automatico(std::string& erro);

}  // namespace kiv::base
