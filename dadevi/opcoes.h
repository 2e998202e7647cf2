// The agent's command line: the option record and its parser, with the texts the user sees
// after a mistake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::dadevi {

// The maker's rendezvous server, used while --servidor is not given.
inline constexpr std::string_view SERVIDOR_PADRAO = "wss://servidor.kivdazovo.example";
inline constexpr std::uint16_t PORTA_PADRAO = 7450;

// The parsed command line, copied whole into the agent.
struct Opcoes {
    std::string servidor{SERVIDOR_PADRAO};  // empty: no server
    bool rede_local = false;
    std::uint16_t porta = PORTA_PADRAO;
    bool captura_compativel = false;  // false "automatica", true "compativel"
    std::int32_t qualidade = 70;      // JPEG quality, 1..100
    std::int32_t fps = 30;            // 1..60
    std::int32_t limite_arquivo_mb = 2048;
    bool tray = false;  // accepted and kept, changes nothing
    std::optional<std::filesystem::path> definir_senha_fixa_arquivo;
    bool remover_senha_fixa = false;

    bool operator==(const Opcoes&) const = default;
};

// What the command line asks for besides running the agent: --help (or --ajuda) and
// --version are answered on standard output, before any display is needed.
enum class PedidoInformativo { nenhum, ajuda, versao };

// Either the options, or (opcoes empty) the error text meant for the user, or (opcoes and
// erro empty) a request for the usage text or the version.
struct AnaliseOpcoes {
    std::optional<Opcoes> opcoes;
    std::string erro;
    PedidoInformativo pedido = PedidoInformativo::nenhum;
};

// Parses the arguments after the program name. Never throws for bad input; the error text
// is the only output on failure. --help, --ajuda and --version count where an option is
// expected (not as another option's value) and end the parse there: what came before them
// must be valid, what follows is not looked at. Pure function, callable from any thread.
AnaliseOpcoes analisar(const std::vector<std::string>& argumentos);

// The usage text shown after a command-line error: lines separated by a line feed, with no
// line feed after the last.
std::string texto_uso();

}  // namespace kiv::dadevi
