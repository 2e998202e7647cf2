#include "dadevi/atendimento.h"

#include <cstdint>
#include <utility>

namespace kiv::dadevi {

namespace {

// Reads and drops what the peer still sends, for at most `limite`, after this side's
// sending was ended; the peer's own close ends it early.
void drenar(protocolo::Conexao& conexao, std::chrono::milliseconds limite) {
    using Relogio = std::chrono::steady_clock;
    conexao.encerrar_envio();
    const Relogio::time_point prazo = Relogio::now() + limite;
    // One byte per read: each read is then a single wait of at most the time left, so a
    // peer that trickles bytes cannot stretch the limit.
    std::uint8_t byte = 0;
    for (std::size_t descartados = 0; descartados < DespedidaConexoes::MAXIMO_DESCARTADO;
         ++descartados) {
        const auto resta =
            std::chrono::duration_cast<std::chrono::milliseconds>(prazo - Relogio::now()).count();
        if (resta <= 0) {
            break;
        }
        conexao.definir_timeout(resta);
        if (!conexao.ler(&byte, 1)) {
            break;
        }
    }
    conexao.fechar();
}

}  // namespace

std::string_view nome_resultado(ResultadoAtendimento resultado) {
    switch (resultado) {
        case ResultadoAtendimento::concluido:
            return "concluida";
        case ResultadoAtendimento::senha_incorreta:
            return "senha-incorreta";
        case ResultadoAtendimento::recusado:
            return "recusada";
        case ResultadoAtendimento::ocupado:
            return "ocupado";
        case ResultadoAtendimento::erro:
            break;
    }
    return "erro";
}

DespedidaConexoes::~DespedidaConexoes() {
    parar();
}

void DespedidaConexoes::entregar(std::unique_ptr<protocolo::Conexao> conexao) {
    if (!conexao) {
        return;
    }
    std::lock_guard trava(mutex_);
    recolher();
    if (parado_ || despedidas_.size() >= MAXIMO_SIMULTANEAS) {
        conexao->fechar();
        return;  // destroyed here, closed at once
    }
    Despedida& despedida = despedidas_.emplace_back();
    despedida.conexao = std::move(conexao);
    try {
        despedida.thread = std::thread([&despedida, limite = limite_] {
            drenar(*despedida.conexao, limite);
            despedida.terminada.store(true);
        });
    } catch (const std::system_error&) {
        despedida.conexao->fechar();
        despedidas_.pop_back();
    }
}

void DespedidaConexoes::recolher() {
    for (auto it = despedidas_.begin(); it != despedidas_.end();) {
        if (it->terminada.load()) {
            it->thread.join();
            it = despedidas_.erase(it);
        } else {
            ++it;
        }
    }
}

void DespedidaConexoes::parar() {
    std::list<Despedida> restantes;
    {
        std::lock_guard trava(mutex_);
        parado_ = true;
        for (Despedida& despedida : despedidas_) {
            despedida.conexao->fechar();  // ends a pending read at once
        }
        restantes.splice(restantes.end(), despedidas_);
    }
    for (Despedida& despedida : restantes) {
        despedida.thread.join();
    }
}

VigiaPrazos::~VigiaPrazos() {
    parar();
}

std::uint64_t VigiaPrazos::vigiar(protocolo::Conexao& conexao, Relogio::time_point prazo) {
    std::lock_guard trava(mutex_);
    const std::uint64_t numero = proximo_++;
    if (fechar_todas_) {
        conexao.fechar();
        vigiadas_.push_back({numero, Vigiada{&conexao, prazo, true, {}}});
        return numero;
    }
    vigiadas_.push_back({numero, Vigiada{&conexao, prazo, false, {}}});
    if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token parada) { laco(parada); });
    }
    mudou_ = true;
    cond_.notify_all();
    return numero;
}

void VigiaPrazos::anunciar(std::uint64_t numero, std::string linha) {
    std::lock_guard trava(mutex_);
    for (auto& [n, vigiada] : vigiadas_) {
        if (n == numero) {
            vigiada.linha = std::move(linha);
            return;
        }
    }
}

bool VigiaPrazos::soltar(std::uint64_t numero) {
    std::lock_guard trava(mutex_);
    for (auto it = vigiadas_.begin(); it != vigiadas_.end(); ++it) {
        if (it->first == numero) {
            const bool fechada = it->second.fechada;
            vigiadas_.erase(it);
            return !fechada;
        }
    }
    return false;
}

void VigiaPrazos::fechar_todas() {
    std::lock_guard trava(mutex_);
    fechar_todas_ = true;
    for (auto& [numero, vigiada] : vigiadas_) {
        if (!vigiada.fechada) {
            vigiada.conexao->fechar();
            vigiada.fechada = true;
        }
    }
}

void VigiaPrazos::parar() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void VigiaPrazos::laco(std::stop_token parada) {
    std::unique_lock trava(mutex_);
    while (!parada.stop_requested()) {
        const Relogio::time_point agora = Relogio::now();
        Relogio::time_point proximo = Relogio::time_point::max();
        for (auto& [numero, vigiada] : vigiadas_) {
            if (vigiada.fechada) {
                continue;
            }
            if (vigiada.prazo <= agora) {
                if (!vigiada.linha.empty()) {
                    anotar_(vigiada.conexao->endereco_dazovo(), vigiada.linha);
                }
                vigiada.conexao->fechar();  // the blocked read returns false
                vigiada.fechada = true;
            } else {
                proximo = std::min(proximo, vigiada.prazo);
            }
        }
        mudou_ = false;
        if (proximo == Relogio::time_point::max()) {
            cond_.wait(trava, parada, [this] { return mudou_; });
        } else {
            cond_.wait_until(trava, parada, proximo, [this] { return mudou_; });
        }
    }
}

void GrupoAtendimentos::recolher() {
    for (auto it = entradas_.begin(); it != entradas_.end();) {
        if (it->terminada.load()) {
            it->thread.join();
            it = entradas_.erase(it);
        } else {
            ++it;
        }
    }
}

void GrupoAtendimentos::parar() {
    std::list<Entrada> restantes;
    {
        std::lock_guard trava(mutex_);
        parado_ = true;
        for (Entrada& entrada : entradas_) {
            entrada.thread.request_stop();
        }
        restantes.splice(restantes.end(), entradas_);
    }
    for (Entrada& entrada : restantes) {
        entrada.thread.join();
    }
}

}  // namespace kiv::dadevi
