// The real agent program in a world of its own, for the tests that run the binary: a
// private home, its own X server and session bus, this process's own calls (the window
// reader, xdotool, X clients) pointed at the same display and bus, and the agent started
// there on a port of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/descritor.h"
#include "testes/apoio/programa/janela_do_programa.h"
#include "testes/comum/processo.h"

namespace kiv::testes {

// The titles of the agent's main window, of its consent dialog and of its session tab.
inline const std::string TITULO_AGENTE = "KIV Dazovo — Dadevi";
inline const std::string TITULO_CONSENTIMENTO = "KIV Dazovo — Permitir acesso?";
inline const std::string TITULO_ABA = "KIV Dazovo — Sessão remota ativa";

// A socket bound as the agent binds its port: dual-stack on [::]:porta (0: any free port).
// Invalid when the port is taken.
inline base::Descritor socket_como_o_agente(std::uint16_t porta) {
    base::Descritor fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 endereco{};
    endereco.sin6_family = AF_INET6;
    endereco.sin6_addr = in6addr_any;
    endereco.sin6_port = htons(porta);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) {
        return base::Descritor();
    }
    return fd;
}

// The port a socket of socket_como_o_agente was bound to.
inline std::uint16_t porta_do_socket(const base::Descritor& fd) {
    sockaddr_in6 local{};
    socklen_t tamanho = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &tamanho);
    return ntohs(local.sin6_port);
}

// A port the agent can listen on (dual-stack, as it does), below the range the system
// hands out to outgoing connections, so that no other program takes it between this look
// and the agent's start.
inline std::uint16_t porta_para_o_agente() {
    static std::mt19937 sorteio(std::random_device{}());
    for (;;) {
        const auto porta =
            static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(sorteio));
        if (socket_como_o_agente(porta).valido()) {
            return porta;
        }
    }
}

class AmbienteDoAgente {
  public:
    explicit AmbienteDoAgente(int largura = 1024, int altura = 768) : xvfb(largura, altura, 24) {}

    PastaTemporaria pasta;
    std::filesystem::path casa = pasta.caminho() / "casa";
    // Before the bus: the accessibility bus it starts on demand puts its socket under these,
    // and tests running side by side must not share it.
    VariavelAmbiente casa_teste{"HOME", pasta_privada(casa)};
    VariavelAmbiente execucao{"XDG_RUNTIME_DIR", pasta_privada(casa / "execucao")};
    Xvfb xvfb;
    BarramentoPrivado barramento;
    VariavelAmbiente tela{"DISPLAY", xvfb.display()};
    VariavelAmbiente bus{"DBUS_SESSION_BUS_ADDRESS", barramento.endereco()};
    VariavelAmbiente acessibilidade{"NO_AT_BRIDGE", std::nullopt};
    std::filesystem::path pasta_dados = casa / "dados" / "KivDazovo";

    static std::filesystem::path binario_agente() {
        return pasta_binarios() / "dadevi" / "kiv-dazovo-dadevi";
    }

    // A file of the test's own folder with that content.
    std::filesystem::path arquivo(const std::string& nome, const std::string& conteudo) const {
        const std::filesystem::path p = pasta.caminho() / nome;
        std::ofstream(p, std::ios::binary) << conteudo;
        return p;
    }

    // The agent's environment. With `leitura_janela` its window is readable through the
    // accessibility bus; without it the agent starts faster and needs no bus.
    std::map<std::string, std::optional<std::string>> ambiente(bool leitura_janela = true) const {
        std::map<std::string, std::optional<std::string>> a = ambiente_do_programa(
            casa, xvfb.display(),
            leitura_janela ? std::optional(barramento.endereco()) : std::nullopt);
        for (const auto& [nome, valor] : ambiente_alterado) {
            a[nome] = valor;
        }
        return a;
    }

    // Changes to the agent's environment for one test, applied over ambiente().
    std::map<std::string, std::optional<std::string>> ambiente_alterado;

    // A program run in the agent's environment (the technician's tool too: it must reach
    // the same display and bus), with these arguments, its standard error in `erros`.
    Processo::Opcoes opcoes_programa(const std::filesystem::path& programa,
                                     const std::vector<std::string>& argumentos,
                                     const std::filesystem::path& erros,
                                     bool leitura_janela = true) const {
        Processo::Opcoes o;
        o.argumentos = {programa.string()};
        o.argumentos.insert(o.argumentos.end(), argumentos.begin(), argumentos.end());
        o.ambiente = ambiente(leitura_janela);
        o.erros = erros;
        return o;
    }
    Processo::Opcoes opcoes_agente(const std::vector<std::string>& argumentos,
                                   const std::filesystem::path& erros,
                                   bool leitura_janela = true) const {
        return opcoes_programa(binario_agente(), argumentos, erros, leitura_janela);
    }

    // The program in its password-file mode (`argumentos` name the mode and its file), run
    // to its end beside any running agent: its exit code.
    int modo_senha(const std::vector<std::string>& argumentos) const {
        return Processo(opcoes_agente(argumentos, pasta.caminho() / "modo.erros"))
            .esperar_codigo(std::chrono::seconds(60));
    }
    // The administrator's way of setting the fixed password: the program's own mode.
    int definir_senha_fixa(const std::string& senha) const {
        const std::filesystem::path arquivo = pasta.caminho() / "fixa.txt";
        std::ofstream(arquivo) << senha << "\n";
        return modo_senha({"--definir-senha-fixa-arquivo", arquivo.string()});
    }

    // Starts the agent on a free port (its arguments "--servidor nenhum --porta N" and
    // `extras`) and waits until its window shows the session password; when it does not,
    // most likely the port was taken meanwhile, and another is tried. Null after five tries.
    std::unique_ptr<Processo> iniciar_agente_com_senha(
        std::uint16_t& porta, const std::filesystem::path& erros,
        const std::vector<std::string>& extras = {}) {
        for (int tentativa = 0; tentativa < 5; ++tentativa) {
            porta = porta_para_o_agente();
            std::vector<std::string> argumentos = {"--servidor", "nenhum", "--porta",
                                                   std::to_string(porta)};
            argumentos.insert(argumentos.end(), extras.begin(), extras.end());
            auto agente = std::make_unique<Processo>(opcoes_agente(argumentos, erros));
            if (!ler_janela({"senha", "20"}).empty()) {
                return agente;
            }
        }
        return nullptr;
    }
};

}  // namespace kiv::testes
