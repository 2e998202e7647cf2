// The server's configuration file: one "chave = valor" a line, "#" starts a comment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv::encontro {

struct Configuracao {
    std::string endereco = "::";  // without brackets
    uint16_t porta = 8443;        // 0: any free port (the log names the one taken)
    bool tls = true;              // "tls = nao" only behind a TLS terminator
    std::filesystem::path certificado;
    std::filesystem::path chave;
    std::filesystem::path pasta_dados = "/var/lib/kiv-dazovo-servidor";
    int64_t limite_agentes = 20000;
    int64_t limite_sessoes = 200;
    // Seconds without any sign of life after which an agent connection is dropped (a ping
    // goes out half-way).
    int64_t limite_silencio = 60;
    // Seconds an invited agent has to open its tunnel; also the life of the token.
    int64_t limite_convite = 15;
    // Failed technician logins tolerated per address and per account in `janela_tentativas`
    // seconds; beyond that every login from there, or for that account, is refused until
    // the window has moved on.
    int64_t tentativas_login = 5;
    int64_t janela_tentativas = 900;
    // New IDs handed out per address and hour: a flood of registrations cannot fill the
    // registry.
    int64_t novos_ids_por_hora = 1000;
    // Threads that serve the connections; 0: one per core, at most 4. Each connection's work stays
    // on one of them at a time, so more threads let sessions, handshakes and both directions of a
    // relay run side by side.
    int64_t linhas_execucao = 0;
};

// Reads the file. Nothing, with `erro` naming the line and what is wrong (Portuguese), for
// an unreadable file, an unknown key, a bad value, a repeated key or missing TLS files.
std::optional<Configuracao> ler_configuracao(const std::filesystem::path& caminho,
                                             std::string& erro);

// "endereco:porta", "[v6]:porta" or "[v6]"/"v4" alone (default port 8443).
bool interpretar_escuta(const std::string& texto, std::string& endereco, uint16_t& porta);

}  // namespace kiv::encontro
