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
#include <map>
#include <optional>
#include <sstream>
#include <string>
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

// Clicks, with the pointer, at the centre of a button (or of the window, botao empty).
inline void clicar_na_janela(const std::string& titulo, const std::string& botao) {
    const std::string posicao = botao.empty() ? ler_janela({"janela", titulo, "20"})
                                              : ler_janela({"botao", titulo, botao, "20"});
    ASSERT_FALSE(posicao.empty()) << titulo << " / " << botao;
    std::istringstream campos(posicao);
    int x = 0;
    int y = 0;
    campos >> x >> y;
    ASSERT_EQ(
        rodar({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).codigo,
        0);
}

// Chooses `arquivo` in the open file chooser titled `titulo` by typing it into the location
// entry. There is no window manager on the test's display, so xdotool gives the chooser the
// keyboard focus. The location entry completes names while the folder loads and may take a
// Return for that, so Return is pressed again while the chooser stays open. False when the
// chooser never showed.
inline bool escolher_arquivo(const std::string& titulo, const std::filesystem::path& arquivo) {
    if (rodar({"xdotool", "search", "--sync", "--onlyvisible", "--name", titulo, "windowfocus",
               "--sync"})
            .codigo != 0) {
        return false;
    }
    rodar({"xdotool", "key", "ctrl+l"});
    rodar({"xdotool", "type", "--delay", "5", arquivo.string()});
    for (int i = 0; i < 50; ++i) {
        rodar({"xdotool", "key", "Return"});
        const auto prazo = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        do {
            if (rodar({"xdotool", "search", "--onlyvisible", "--name", titulo}).codigo != 0) {
                return true;
            }
        } while (std::chrono::steady_clock::now() < prazo);
    }
    return true;
}

}  // namespace kiv::testes
