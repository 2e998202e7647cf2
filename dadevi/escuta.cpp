// The local-network listener: every connection it accepts goes to the intake shared with
// the invitations.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "dadevi/dadevi.h"

namespace kiv::dadevi {

// Opens the local listening socket and accepts connections on a thread of its own, passing each to
// receber_conexao. iniciar_escuta must create the server before the thread starts, because
// laco_escuta uses it without a null check. porta_escuta gives 0 while there is no server.
uint16_t Dadevi::porta_escuta() const {
    return servidor_tcp_ ? servidor_tcp_->porta() : 0;
}

bool Dadevi::iniciar_escuta(std::string& erro) {
    servidor_tcp_ = protocolo::criar_servidor(opcoes_.porta, erro);
    if (!servidor_tcp_) {
        registro_.anotar(
            fmt::format("Não foi possível escutar na porta {}: {}", opcoes_.porta, erro));
        return false;
    }
    registro_.anotar(fmt::format("Rede local ligada: escutando na porta {}", porta_escuta()));
    thread_escuta_ = std::jthread([this](std::stop_token parada) { laco_escuta(parada); });
    return true;
}

void Dadevi::parar_escuta() {
    // Closing comes before the join: a stop request alone does not wake a thread blocked in
    // aceitar.
    if (servidor_tcp_) {
        servidor_tcp_->fechar();  // makes a blocked aceitar return null
    }
    if (thread_escuta_.joinable()) {
        thread_escuta_.request_stop();
        thread_escuta_.join();
    }
}

void Dadevi::laco_escuta(std::stop_token parada) {
    while (!parada.stop_requested()) {
        std::unique_ptr<protocolo::Conexao> conexao = servidor_tcp_->aceitar();
        if (!conexao) {
            return;
        }
        // Built before the call because conexao is moved away there.
        std::string linha_ocupado =
            "Conexão de " + conexao->endereco_dazovo() + " recusada: agente ocupado";
        receber_conexao(std::move(conexao), std::move(linha_ocupado), {});
    }
}

}  // namespace kiv::dadevi
