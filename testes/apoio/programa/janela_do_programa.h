// What the end-to-end tests do to the real agent's window from outside, as a person would:
// read it through the accessibility bus (kiv-leitor-janela) and click it with the pointer
// (xdotool). The caller's environment names the display and the session bus.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/descritor.h"
#include "testes/comum/processo.h"

namespace kiv::testes {

// The environment of a program started for a test: its own home and folders under `casa`,
// the test's X display, X11 capture, and the session bus `barramento` (none: the window is
// not readable through the accessibility bus, and the program needs no bus).
inline std::map<std::string, std::optional<std::string>> ambiente_do_programa(
    const std::filesystem::path& casa, const std::string& display,
    const std::optional<std::string>& barramento) {
    const std::string c = casa.string();
    return {{"HOME", c},
            {"XDG_DATA_HOME", c + "/dados"},
            {"XDG_CONFIG_HOME", c + "/config"},
            {"XDG_CACHE_HOME", c + "/cache"},
            {"XDG_RUNTIME_DIR", c + "/execucao"},
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_SESSION_TYPE", "x11"},
            {"GDK_BACKEND", std::nullopt},
            {"KIV_CAPTURA", "x11"},
            {"DBUS_SESSION_BUS_ADDRESS", barramento},
            {"NO_AT_BRIDGE", barramento ? std::nullopt : std::optional<std::string>("1")},
            {"GSETTINGS_BACKEND", "memory"},
            {"GTK_USE_PORTAL", "0"}};
}

inline std::string sem_quebra(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

// The folder, created private (the accessibility bus refuses others), as a text.
inline std::string pasta_privada(const std::filesystem::path& caminho) {
    std::filesystem::create_directories(caminho);
    std::filesystem::permissions(caminho, std::filesystem::perms::owner_all);
    return caminho.string();
}

// A TCP port of the loopback that was free a moment ago, for the agent to listen on.
inline std::uint16_t porta_livre() {
    base::Descritor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&endereco), sizeof endereco);
    socklen_t tamanho = sizeof endereco;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&endereco), &tamanho);
    return ntohs(endereco.sin_port);
}

// The command line of kiv-leitor-janela with these arguments, for a caller that runs it in
// an environment of its own.
inline std::vector<std::string> comando_ler_janela(const std::vector<std::string>& argumentos) {
    std::vector<std::string> comando = {
        (pasta_binarios() / "ferramentas" / "leitor-janela" / "kiv-leitor-janela").string()};
    comando.insert(comando.end(), argumentos.begin(), argumentos.end());
    return comando;
}

// What kiv-leitor-janela answered: its line, or empty when it failed.
inline std::string resposta_da_janela(const ResultadoComando& r) {
    return r.codigo == 0 ? sem_quebra(r.saida) : std::string();
}

// kiv-leitor-janela with these arguments: its answer, or empty when it failed.
inline std::string ler_janela(const std::vector<std::string>& argumentos) {
    return resposta_da_janela(rodar(comando_ler_janela(argumentos), std::chrono::seconds(40)));
}

// What shows that a click on a button was taken.
enum class DepoisDoClique {
    nada_a_ver,  // nothing the pointer's side can read (the caller looks for it itself)
    botao_some,  // the button's window closes or hides it (a dialog's answer)
};

// Runs a command in the environment of the display and bus the button is on.
using RodarComando = std::function<ResultadoComando(const std::vector<std::string>&)>;

namespace detalhe {

// A number after `chave` ("X=") in xdotool's --shell output.
inline std::optional<int> campo_shell(const std::string& saida, const std::string& chave) {
    const auto inicio = saida.find(chave);
    if (inicio == std::string::npos) {
        return std::nullopt;
    }
    try {
        return std::stoi(saida.substr(inicio + chave.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether a window titled `titulo` is mapped on the X server over the point (x, y). There is
// no window manager on the test's displays, so the application's own top-level window is a
// child of the root and its geometry is where the X server shows it.
inline bool janela_mapeada_em(const RodarComando& rodar_aqui, const std::string& titulo, int x,
                              int y, std::string& visto) {
    std::string expressao = "^";
    for (char c : titulo) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) {
            expressao += '\\';
        }
        expressao += c;
    }
    expressao += '$';
    const ResultadoComando busca =
        rodar_aqui({"xdotool", "search", "--onlyvisible", "--name", expressao});
    std::istringstream ids(busca.saida);
    visto = "nenhuma janela mapeada";
    for (std::string id; std::getline(ids, id);) {
        const std::string g =
            rodar_aqui({"xdotool", "getwindowgeometry", "--shell", sem_quebra(id)}).saida;
        const auto gx = campo_shell(g, "X=");
        const auto gy = campo_shell(g, "Y=");
        const auto largura = campo_shell(g, "WIDTH=");
        const auto altura = campo_shell(g, "HEIGHT=");
        if (!gx || !gy || !largura || !altura) {
            continue;
        }
        if (x >= *gx && x < *gx + *largura && y >= *gy && y < *gy + *altura) {
            return true;
        }
        visto = "a janela mapeada em " + std::to_string(*gx) + "," + std::to_string(*gy) + " " +
                std::to_string(*largura) + "x" + std::to_string(*altura);
    }
    return false;
}

}  // namespace detalhe

// Clicks, with the pointer of that display, at the centre of the button `botao` of the window
// titled `titulo` (of the window itself, botao empty), and says whether the click was taken.
// A loaded machine delays the window being placed, laid out and mapped on the X server past
// the moment its accessibility tree already tells where the button is: the press is made
// only once the X server has that window mapped under the pointer, and, when the caller says
// what the click does, a click that had no effect is made once more where the button then
// is. False, with the reason in `erro`, when the button never showed or no click was taken.
inline bool clicar_botao(const RodarComando& rodar_aqui, const std::string& titulo,
                         const std::string& botao, DepoisDoClique depois, std::string& erro) {
    constexpr int TENTATIVAS = 3;
    std::string ultima;
    int cliques = 0;
    for (int tentativa = 0; tentativa < TENTATIVAS && cliques < 2; ++tentativa) {
        const std::string limite = tentativa == 0 ? "20" : "10";
        const std::string posicao = resposta_da_janela(
            rodar_aqui(botao.empty() ? comando_ler_janela({"janela", titulo, limite})
                                     : comando_ler_janela({"botao", titulo, botao, limite})));
        if (posicao.empty()) {
            if (cliques > 0 && depois == DepoisDoClique::botao_some) {
                return true;  // the earlier click closed it, late
            }
            erro = "\"" + botao + "\" não apareceu em \"" + titulo + "\"" + ultima;
            return false;
        }
        std::istringstream campos(posicao);
        int x = 0;
        int y = 0;
        if (!(campos >> x >> y)) {
            erro = "posição ilegível: " + posicao;
            return false;
        }
        if (rodar_aqui({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}).codigo !=
            0) {
            erro = "xdotool mousemove falhou";
            return false;
        }
        std::string visto;
        if (!detalhe::janela_mapeada_em(rodar_aqui, titulo, x, y, visto)) {
            ultima = "; em " + posicao + " não estava a janela (" + visto + ")";
            continue;  // not mapped there yet: where does it say it is now?
        }
        if (rodar_aqui({"xdotool", "click", "1"}).codigo != 0) {
            erro = "xdotool click falhou";
            return false;
        }
        ++cliques;
        if (depois == DepoisDoClique::nada_a_ver || botao.empty()) {
            return true;
        }
        if (rodar_aqui(comando_ler_janela({"ausente", titulo, botao, "15"})).codigo == 0) {
            return true;
        }
        ultima = "; clicado em " + posicao + " sem efeito";
    }
    erro = "\"" + botao + "\" em \"" + titulo + "\" não recebeu o clique" + ultima;
    return false;
}

// The same in this process's environment, failing the test when no click was taken.
inline void clicar_na_janela(const std::string& titulo, const std::string& botao,
                             DepoisDoClique depois = DepoisDoClique::nada_a_ver) {
    std::string erro;
    ASSERT_TRUE(clicar_botao([](const std::vector<std::string>& c) { return rodar(c); }, titulo,
                             botao, depois, erro))
        << erro;
}

// Chooses `arquivo` in the file chooser titled `titulo` (the whole title), on this process's
// display, by typing it into the location entry as a person with the keyboard would. There
// is no window manager on the test's display, so xdotool gives the chooser the keyboard
// focus. The location entry completes names while the folder loads and may take a Return
// for that, so Return is pressed again while the chooser stays open; each time the X server
// is asked to tell when the chooser's window goes (unmapped or destroyed). False, with the
// reason in `erro`, when the chooser did not show within `aparecer`, or was still open
// `fechar` after it showed.
bool escolher_arquivo(const std::string& titulo, const std::filesystem::path& arquivo,
                      std::string& erro,
                      std::chrono::milliseconds fechar = std::chrono::seconds(20),
                      std::chrono::milliseconds aparecer = std::chrono::seconds(20));

}  // namespace kiv::testes
