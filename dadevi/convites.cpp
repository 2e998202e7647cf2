/*
 * Takes invitations from the server client to the handling of a connection. receber_convite puts
 * each one in a bounded queue, and laco_convites, on its own thread, takes them out one by one,
 * opens the tunnel and passes it to receber_conexao, whose outcome is sent back under the
 * invitation's session. The queue is shared under mutex_convites_, and cond_convites_ wakes the
 * loop for a new invitation or a stop.
 */
#include "dadevi/convites.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/pastas.h"
#include "base/texto_rede.h"
#include "dadevi/dadevi.h"
#include "protocolo/canal.h"
#include "protocolo/codec/mensagens.h"

namespace kiv::dadevi {

void Dadevi::iniciar_convites() {
    cliente_servidor_ = std::make_unique<servidor::ClienteServidor>(
        opcoes_.servidor, base::pasta_dados() / NOME_ARQUIVO_IDENTIDADE,
        std::string(base::VERSAO_DADEVI), &interface_, &registro_,
        [this](servidor::Convite convite) { receber_convite(std::move(convite)); },
        prazos_.espera_servidor);
    // The loop uses cliente_servidor_, so the client must exist before this thread starts; it is
    // started only afterwards, when the queue has its consumer.
    thread_convites_ = std::jthread([this](std::stop_token parada) { laco_convites(parada); });
    cliente_servidor_->iniciar();
}

void Dadevi::parar_convites() {
    if (cliente_servidor_) {
        // The client is stopped but not destroyed, as the loop and the outcome callbacks may still
        // call it.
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

void Dadevi::receber_convite(servidor::Convite convite) {
    {
        std::lock_guard trava(mutex_convites_);
        if (fila_convites_.size() >= MAXIMO_CONVITES_NA_FILA) {
            return;
        }
        // The address as the server wrote it goes into log lines, status lines and the
        // consent dialog.
        convite.ip = base::texto_exibivel(convite.ip);
        fila_convites_.push_back(std::move(convite));
    }
    cond_convites_.notify_all();
}

void Dadevi::laco_convites(std::stop_token parada) {
    while (!parada.stop_requested()) {
        servidor::Convite convite;
        {
            std::unique_lock trava(mutex_convites_);
            // The wait gives false only for a stop with an empty queue. With invitations left it
            // gives true even after a stop, which is why `parada` also goes to abrir_sessao and is
            // looked at again after it.
            if (!cond_convites_.wait(trava, parada, [this] { return !fila_convites_.empty(); })) {
                return;
            }
            // Taken out under the lock and handled outside it, so receber_convite is not held up
            // while a tunnel opens.
            convite = std::move(fila_convites_.front());
            fila_convites_.pop_front();
        }
        std::string erro;
        std::unique_ptr<protocolo::Conexao> conexao =
            cliente_servidor_->abrir_sessao(convite, erro, parada);
        if (!conexao) {
            registro_.anotar("Não foi possível abrir a sessão pelo servidor: " + erro);
            continue;
        }
        if (parada.stop_requested()) {
            return;  // shutting down: the tunnel just opened is closed unused
        }
        std::string linha_ocupado =
            "Pedido de " + convite.ip + " pelo servidor recusado: agente ocupado";
        // The callback may run on the handling thread after this round of the loop is over, so it
        // owns the session text instead of referring to `convite`.
        receber_conexao(std::move(conexao), std::move(linha_ocupado),
                        [this, sessao = std::move(convite.sessao)](ResultadoAtendimento resultado) {
                            cliente_servidor_->enviar_resultado(
                                sessao, std::string(nome_resultado(resultado)));
                        });
    }
}

}  // namespace kiv::dadevi
