#include "dadevi/convites.h"

#include <cstdint>
#include <string>
#include <utility>

#include "dadevi/base/pastas.h"
#include "dadevi/dadevi.h"
#include "protocolo/canal.h"
#include "protocolo/codec/mensagens.h"

namespace kiv::dadevi {

namespace {

// The technician's address as the server wrote it goes into log lines, status lines and
// the consent dialog: a control byte (a line break would forge lines of the diagnostic log
// or add lines to the dialog) or text that is not UTF-8 becomes question marks.
std::string endereco_exibivel(std::string ip) {
    const bool utf8 =
        texto_utf8_valido(reinterpret_cast<const std::uint8_t*>(ip.data()), ip.size());
    for (char& c : ip) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || (!utf8 && byte >= 0x80)) {
            c = '?';
        }
    }
    return ip;
}

}  // namespace

void Dadevi::iniciar_convites() {
    cliente_servidor_ = std::make_unique<ClienteServidor>(
        opcoes_.servidor, pasta_dados() / NOME_ARQUIVO_IDENTIDADE, std::string(VERSAO_DADEVI),
        &interface_, &registro_, [this](Convite convite) { receber_convite(std::move(convite)); },
        prazos_.espera_servidor);
    thread_convites_ = std::jthread([this](std::stop_token parada) { laco_convites(parada); });
    cliente_servidor_->iniciar();
}

void Dadevi::parar_convites() {
    if (cliente_servidor_) {
        cliente_servidor_->parar();
    }
    if (thread_convites_.joinable()) {
        thread_convites_.request_stop();
        {
            // Under the mutex, so the wake cannot fall between the loop's look at the stop
            // request and its wait.
            std::lock_guard trava(mutex_convites_);
            cond_convites_.notify_all();
        }
        thread_convites_.join();
    }
}

void Dadevi::receber_convite(Convite convite) {
    {
        std::lock_guard trava(mutex_convites_);
        if (fila_convites_.size() >= MAXIMO_CONVITES_NA_FILA) {
            return;
        }
        convite.ip = endereco_exibivel(std::move(convite.ip));
        fila_convites_.push_back(std::move(convite));
    }
    cond_convites_.notify_all();
}

void Dadevi::laco_convites(std::stop_token parada) {
    while (!parada.stop_requested()) {
        Convite convite;
        {
            std::unique_lock trava(mutex_convites_);
            if (!cond_convites_.wait(trava, parada, [this] { return !fila_convites_.empty(); })) {
                return;
            }
            convite = std::move(fila_convites_.front());
            fila_convites_.pop_front();
        }
        std::string erro;
        std::unique_ptr<ConexaoTcp> conexao =
            cliente_servidor_->abrir_sessao(convite, erro, parada);
        if (!conexao) {
            registro_.anotar("Não foi possível abrir a sessão pelo servidor: " + erro);
            continue;
        }
        if (parada.stop_requested()) {
            return;  // shutting down: the tunnel just opened is closed unused
        }
        if (ocupado_.exchange(true)) {
            registro_.anotar("Pedido de " + convite.ip + " pelo servidor recusado: agente ocupado");
            {
                Canal temporario(*conexao);
                temporario.enviar_encerrar_claro(MOTIVO_DADEVI_OCUPADO);
            }
            cliente_servidor_->enviar_resultado(
                convite.sessao, std::string(nome_resultado(ResultadoAtendimento::ocupado)));
            despedida_.entregar(std::move(conexao));
            continue;
        }
        trocar_atendimento(std::jthread(
            [this, conexao = std::move(conexao), sessao = std::move(convite.sessao)]() mutable {
                const ResultadoAtendimento resultado = atender(std::move(conexao));
                cliente_servidor_->enviar_resultado(sessao, std::string(nome_resultado(resultado)));
                ocupado_.store(false);
            }));
    }
}

void Dadevi::trocar_atendimento(std::jthread nova) {
    // The listener and the invitation loop both replace the handling thread; the one that
    // took ocupado_ does, but the thread it started may already have cleared ocupado_ while
    // the assignment (joining the one before) is still running, so the other loop could
    // otherwise assign at the same time.
    std::lock_guard trava(mutex_atendimento_);
    thread_atendimento_ = std::move(nova);
}

}  // namespace kiv::dadevi
