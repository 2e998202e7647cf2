// Where the agent keeps its files, found the way the XDG base-directory convention asks.
// Every function reads the environment afresh (nothing is cached), creates nothing, never
// fails (each falls back as described) and may be called from any thread, as long as no
// thread changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <string_view>

namespace kiv::base {

// HOME when set and not empty, else the home folder of the real user in the password
// database, else the first of TMPDIR, TMP, TEMP, TEMPDIR that is set and not empty, else
// /tmp.
std::filesystem::path pasta_pessoal();

// The value of the variable when it is an absolute path, else the home folder joined with
// the fallback (unset, empty and relative values are ignored).
std::filesystem::path pasta_xdg(std::string_view variavel, std::string_view reserva);

// (XDG_DATA_HOME or home/.local/share)/KivDazovo: log, audit folder, fixed password,
// identity.
std::filesystem::path pasta_dados();

// pasta_dados()/auditoria.
std::filesystem::path pasta_auditoria();

// The download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs in the config folder, else
// home/Downloads) joined with "KIV Dazovo"/"Recebidos".
std::filesystem::path pasta_recebidos();

}  // namespace kiv::base
