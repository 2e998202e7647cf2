/*
 * Manages one desktop-entry file whose presence makes the desktop start a command at login. There
 * is no state in memory: each function works out the path again and acts on the file itself.
 * Switching on checks the command, turns it into an Exec value with linha_exec and replaces the
 * whole file; switching off deletes it.
 */
#include "base/inicio_automatico.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/arquivo_privado.h"
#include "base/pastas.h"

namespace kiv::base {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNomeEntrada = "example.kivdazovo.Dadevi.desktop";

// Covers each character that linha_exec escapes with a backslash, so such an escape always ends up
// inside quotes. "%" is absent because doubling it is enough. An empty argument needs quotes or it
// would vanish from the command.
bool precisa_aspas(const std::string& argumento) {
    if (argumento.empty()) {
        return true;
    }
    for (const char c : argumento) {
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '"':
            case '\'':
            case '\\':
            case '>':
            case '<':
            case '~':
            case '|':
            case '&':
            case ';':
            case '$':
            case '*':
            case '?':
            case '#':
            case '(':
            case ')':
            case '`':
                return true;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

fs::path caminho_inicio_automatico() {
    return pasta_xdg("XDG_CONFIG_HOME", ".config") / "autostart" / kNomeEntrada;
}

bool inicio_automatico_ligado() {
    std::ifstream entrada(caminho_inicio_automatico());
    if (!entrada) {
        return false;
    }
    std::string linha;
    while (std::getline(entrada, linha)) {
        if (linha == "Hidden=true") {
            return false;
        }
    }
    return true;
}

// Two layers of escaping, applied in this order: first the quoting of each argument, then the
// string escaping of the file format. The argument a$b becomes "a\$b" with its quotes after the
// first and "a\\$b" after the second; 50% becomes 50%% and stays unquoted.
std::string linha_exec(const std::vector<std::string>& comando) {
    std::string exec;
    for (const std::string& argumento : comando) {
        if (!exec.empty()) {
            exec += ' ';
        }
        std::string escrito;
        for (const char c : argumento) {
            if (c == '%') {
                escrito += "%%";
            } else if (c == '"' || c == '`' || c == '$' || c == '\\') {
                escrito += '\\';
                escrito += c;
            } else {
                escrito += c;
            }
        }
        exec += precisa_aspas(argumento) ? '"' + escrito + '"' : escrito;
    }
    // The desktop-entry file format escapes backslashes once more in every string value.
    std::string valor;
    // Runs over the joined command, so the backslashes added above are doubled too.
    for (const char c : exec) {
        valor += c;
        if (c == '\\') {
            valor += '\\';
        }
    }
    return valor;
}

bool ligar_inicio_automatico(const std::vector<std::string>& comando, std::string& erro) {
    // The entry is read line by line, so a line break in an argument would cut Exec short and turn
    // the rest into a line of its own.
    for (const std::string& argumento : comando) {
        if (argumento.find_first_of("\r\n") != std::string::npos) {
            erro =
                "Não foi possível ligar o início com a sessão: o comando tem uma quebra de "
                "linha.";
            return false;
        }
    }
    std::ostringstream texto;
    texto << "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=KIV Dazovo — Receber suporte\n"
             "Comment=Deixa o acesso não supervisionado disponível desde o início da sessão\n"
             "Exec="
          << linha_exec(comando)
          << "\n"
             "Icon=example.kivdazovo.Dadevi\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n";
    const std::string conteudo = texto.str();
    // Replacing the whole file also drops a "Hidden=true" line left in it, so an entry that was
    // switched off counts as on again.
    if (!gravar_arquivo_atomico(caminho_inicio_automatico(),
                                reinterpret_cast<const std::uint8_t*>(conteudo.data()),
                                conteudo.size())) {
        erro = "Não foi possível gravar " + caminho_inicio_automatico().string() + ".";
        return false;
    }
    return true;
}

bool desligar_inicio_automatico(std::string& erro) {
    std::error_code falha;
    // For a file that is not there, remove returns false without setting falha, which is why the
    // error code is tested and not the result.
    fs::remove(caminho_inicio_automatico(), falha);
    if (falha) {
        erro = "Não foi possível apagar " + caminho_inicio_automatico().string() + ": " +
               falha.message() + ".";
        return false;
    }
    return true;
}

}  // namespace kiv::base
