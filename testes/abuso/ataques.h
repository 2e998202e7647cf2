// The attacks, each run against a live agent while a legitimate technician (127.0.0.1)
// tries to get in, and what was seen of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testes/abuso/agente.h"
#include "testes/apoio/tecnico/tecnico_teste.h"

namespace kiv::testes::abuso {

// How far the legitimate technician got within its limit.
struct Entrada {
    std::optional<std::chrono::milliseconds> tempo;  // to the consent request or admission
    int tentativas = 0;
    std::string detalhe;  // the last refusal, when it never got in
};

// The legitimate technician's two roads. Mode 1: the fixed password's key, admitted
// unattended, then it leaves at once. Mode 0: the session password, up to the consent
// dialog, which is then refused with the pointer (so the agent is free again).
Entrada entrar_sem_supervisao(std::uint16_t porta, const std::vector<std::uint8_t>& chave,
                              std::chrono::milliseconds limite);
Entrada entrar_com_consentimento(std::uint16_t porta, const std::string& senha,
                                 std::chrono::milliseconds limite);

// One attacking connection: what the agent did with it.
struct Golpe {
    bool conectou = false;
    Desfecho desfecho = Desfecho::aberta;
    std::optional<std::uint8_t> motivo;  // a plain refusal, when one came
};

struct Fase {
    std::string nome;
    std::string origem;
    int conexoes = 0;
    int sem_conexao = 0;  // the connect itself failed
    int fechadas = 0;     // ended by the agent
    double segundos = 0;
    Entrada entrada;
    std::string modo_entrada;
    Medida depois;
    std::uintmax_t registro_antes = 0;
    std::uintmax_t registro_depois = 0;
    double por_segundo() const { return segundos > 0 ? fechadas / segundos : 0; }
};

// A flood: `trabalhadores` threads, each opening one connection after another with `golpe`,
// until at least `minimo` connections were made and `legitimo` (run once, beside them, after
// the first few) has finished, or `maximo` passed.
Fase inundar(const std::string& nome, const std::string& origem, int trabalhadores, int minimo,
             std::chrono::milliseconds maximo, const std::function<Golpe(std::mt19937&)>& golpe,
             const std::function<Entrada()>& legitimo, std::uint32_t semente);

// The single connections of each flood.
Golpe golpe_lixo(const std::string& origem, std::uint16_t porta, std::mt19937& aleatorio);
Golpe golpe_ola_mutado(const std::string& origem, std::uint16_t porta, std::mt19937& aleatorio);
Golpe golpe_senha_sessao(const std::string& origem, std::uint16_t porta, std::mt19937& aleatorio);
Golpe golpe_senha_fixa(const std::string& origem, std::uint16_t porta, std::mt19937& aleatorio);

// Many connections that say nothing and a few that trickle one byte every `intervalo`,
// all open at once; the agent has `limite` from each one's opening to end it (the closed
// counts hold only those ended in time).
struct ResultadoMudas {
    Fase fase;
    int silenciosas = 0, silenciosas_fechadas = 0;
    int lentas = 0, lentas_fechadas = 0;
    int lentas_recusadas = 0;  // refused at once every time: never a handshake
    std::chrono::milliseconds mais_demorada{0};
};
ResultadoMudas mudas_e_lentas(std::uint16_t porta, int silenciosas, int lentas,
                              std::chrono::milliseconds intervalo, std::chrono::milliseconds limite,
                              const std::function<Entrada()>& legitimo);

// An admitted technician that never reads again while the screen keeps changing and it
// keeps acknowledging frames blindly and moving the mouse.
struct ResultadoSemLeitura {
    bool admitido = false;
    std::optional<std::chrono::milliseconds> encerrada_apos;  // from admission
    std::uint32_t confirmacoes = 0;
    std::size_t maior_fila = 0;  // the agent's send queue towards it, at its largest
};
ResultadoSemLeitura sem_leitura(const std::string& display, pid_t agente, std::uint16_t porta,
                                const std::vector<std::uint8_t>& chave,
                                std::chrono::milliseconds limite);

}  // namespace kiv::testes::abuso
