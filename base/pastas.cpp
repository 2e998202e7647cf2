/*
 * Works out folder paths from environment variables, the password database and the user's
 * user-dirs.dirs file. The home folder is the base: pasta_xdg falls back to it when a variable
 * gives no absolute path, and the data, audit and download folders are built on these two.
 */
#include "base/pastas.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kiv::base {

namespace fs = std::filesystem;

namespace {

const char* variavel_nao_vazia(const char* nome) {
    const char* v = std::getenv(nome);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// getpwuid_r rather than getpwuid: the folders are looked up from several threads.
std::optional<std::string> pessoal_do_usuario() {
    long sugerido = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed limit, so the buffer then starts at 4096 bytes.
    std::vector<char> memoria(sugerido > 0 ? static_cast<std::size_t>(sugerido) : 4096);
    for (;;) {
        passwd entrada{};
        passwd* achada = nullptr;
        int erro = getpwuid_r(getuid(), &entrada, memoria.data(), memoria.size(), &achada);
        // ERANGE means the buffer is too small. It doubles until it reaches 1 MiB; a further
        // ERANGE then falls through to the failure below.
        if (erro == ERANGE && memoria.size() < (1u << 20)) {
            memoria.resize(memoria.size() * 2);
            continue;
        }
        // A user without an entry is reported as erro 0 with a null achada, so both are tested.
        if (erro != 0 || achada == nullptr || achada->pw_dir == nullptr ||
            achada->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        // pw_dir points into memoria, which ends with this function, hence the copy.
        return std::string(achada->pw_dir);
    }
}

}  // namespace

fs::path pasta_pessoal() {
    if (const char* home = variavel_nao_vazia("HOME")) {
        return home;
    }
    if (auto pessoal = pessoal_do_usuario()) {
        return *pessoal;
    }
    // An empty value would make every folder relative to the working directory.
    for (const char* nome : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* v = variavel_nao_vazia(nome)) {
            return v;
        }
    }
    return "/tmp";
}

fs::path pasta_xdg(std::string_view variavel, std::string_view reserva) {
    const char* v = std::getenv(std::string(variavel).c_str());
    if (v != nullptr && v[0] == '/') {
        return v;
    }
    // The fallback must be relative: joining an absolute path would discard the home folder.
    return pasta_pessoal() / reserva;
}

fs::path pasta_dados() {
    return pasta_xdg("XDG_DATA_HOME", ".local/share") / "KivDazovo";
}

fs::path pasta_auditoria() {
    return pasta_dados() / "auditoria";
}

fs::path pasta_recebidos() {
    const fs::path pessoal = pasta_pessoal();
    fs::path downloads = pessoal / "Downloads";

    std::ifstream arquivo(pasta_xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs",
                          std::ios::binary);
    constexpr std::string_view chave = "XDG_DOWNLOAD_DIR=\"";
    std::string linha;
    while (arquivo && std::getline(arquivo, linha)) {
        // The size test comes first because a line of just the key ends in the opening quote,
        // which would pass for the closing one and make the length below wrap around.
        if (linha.size() <= chave.size() || linha.compare(0, chave.size(), chave) != 0 ||
            linha.back() != '"') {
            continue;
        }
        std::string valor = linha.substr(chave.size(), linha.size() - chave.size() - 1);
        if (valor.compare(0, 5, "$HOME") == 0) {
            std::string resto = valor.substr(5);
            // A leading slash would make the join drop the home folder. "$HOME/Baixados" leaves
            // "/Baixados", then "Baixados", and so ends up under pessoal.
            resto.erase(0, resto.find_first_not_of('/'));
            downloads = pessoal / resto;
            break;
        }
        if (!valor.empty() && valor.front() == '/') {
            downloads = valor;
            break;
        }
    }
    return downloads / "KIV Dazovo" / "Recebidos";
}

}  // namespace kiv::base
