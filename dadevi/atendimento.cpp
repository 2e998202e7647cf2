#include "dadevi/atendimento.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dadevi/base/texto_rede.h"
#include "dadevi/dadevi.h"
#include "protocolo/canal.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/tcp_linux.h"

namespace kiv::dadevi {

namespace {

struct LiberarHandshake {
    void operator()(ContextoHandshake* contexto) const { handshake_liberar(contexto); }
};
using ContextoUnico = std::unique_ptr<ContextoHandshake, LiberarHandshake>;

// Reads and drops what the peer still sends, for at most `limite`, after this side's
// sending was ended; the peer's own close ends it early.
void drenar(ConexaoTcp& conexao, std::chrono::milliseconds limite) {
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

void apagar(std::string& texto) {
    sodium_memzero(texto.data(), texto.size());
    texto.clear();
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

void DespedidaConexoes::entregar(std::unique_ptr<ConexaoTcp> conexao) {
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

uint16_t Dadevi::porta_escuta() const {
    const auto* servidor = dynamic_cast<const ServidorLinux*>(servidor_tcp_.get());
    return servidor != nullptr ? servidor->porta() : 0;
}

bool Dadevi::iniciar_escuta(std::string& erro) {
    servidor_tcp_ = criar_servidor(opcoes_.porta, erro);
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
        std::unique_ptr<ConexaoTcp> conexao = servidor_tcp_->aceitar();
        if (!conexao) {
            return;
        }
        if (ocupado_.exchange(true)) {
            const std::string x = conexao->endereco_dazovo();
            registro_.anotar_de(x, "Conexão de " + x + " recusada: agente ocupado");
            {
                Canal temporario(*conexao);
                temporario.enviar_encerrar_claro(MOTIVO_DADEVI_OCUPADO);
            }
            despedida_.entregar(std::move(conexao));
            continue;
        }
        // Replacing the previous handling thread joins it; it has already cleared ocupado_,
        // so only its last instructions are waited for.
        trocar_atendimento(std::jthread([this, conexao = std::move(conexao)]() mutable {
            atender(std::move(conexao));
            ocupado_.store(false);
        }));
    }
}

ResultadoAtendimento Dadevi::atender(std::unique_ptr<ConexaoTcp> conexao) {
    bool despedir = false;
    try {
        const ResultadoAtendimento resultado = atender_conexao(*conexao, despedir);
        if (despedir) {
            despedida_.entregar(std::move(conexao));
        }
        return resultado;
    } catch (const std::exception& e) {
        registro_.anotar(std::string("Erro inesperado no atendimento: ") + e.what());
    } catch (...) {
        registro_.anotar("Erro inesperado no atendimento");
    }
    conexao.reset();
    interface_.ocultar_sessao_ativa();
    interface_.atualizar_situacao("Erro inesperado na sessão. Aguardando conexão do Visitante.");
    nova_senha();
    return ResultadoAtendimento::erro;
}

ResultadoAtendimento Dadevi::atender_conexao(ConexaoTcp& conexao, bool& despedir) {
    const std::string x = conexao.endereco_dazovo();
    registro_.anotar_de(x, "Conexão recebida de " + x);
    {
        std::lock_guard trava(mutex_sessao_);
        if (parando_) {
            return ResultadoAtendimento::erro;
        }
        pedido_encerrar_ = false;
        conexao_atual_ = &conexao;
        cond_sessao_.notify_all();
    }
    struct Desregistrar {
        Dadevi& d;
        ~Desregistrar() {
            std::lock_guard trava(d.mutex_sessao_);
            d.conexao_atual_ = nullptr;
            d.cond_sessao_.notify_all();
        }
    } desregistrar{*this};

    conexao.definir_timeout(prazos_.leitura_handshake.count());
    // Declared before the Canal, so the Canal (which points at it) goes first.
    ContextoUnico contexto(handshake_criar(PAPEL_DADEVI));
    if (!contexto) {
        return ResultadoAtendimento::erro;
    }
    Canal canal(conexao);
    const auto recusar = [&](std::uint8_t motivo) {
        canal.enviar_encerrar_claro(motivo);
        despedir = true;
    };

    std::vector<std::uint8_t> pacote;
    if (!canal.receber_claro(pacote, MAXIMO_PACOTE_HANDSHAKE)) {
        registro_.anotar_de(x, "Conexão de " + x + " encerrada antes do handshake");
        return ResultadoAtendimento::erro;
    }
    const std::uint32_t modo = handshake_modo_do_ola(pacote.data(), pacote.size());
    std::uint8_t saida[MAXIMO_PACOTE_HANDSHAKE];
    std::size_t total = 0;
    std::optional<ChaveSenhaFixa> chave;  // wipes itself when reset or destroyed
    CodigoProtocolo codigo = PROTO_OK;
    if (modo == MODO_SENHA_FIXA) {
        chave = senha_fixa_.carregar();
        if (!chave) {
            registro_.anotar_de(x, "Pedido de acesso não supervisionado de " + x +
                                       " recusado: nenhuma senha fixa definida");
            recusar(MOTIVO_SEM_SENHA_FIXA);
            return ResultadoAtendimento::recusado;
        }
        const EstadoBloqueio bloqueio = senha_fixa_.bloqueio();
        if (bloqueio.bloqueado) {
            registro_.anotar_de(
                x, fmt::format("Acesso não supervisionado de {} recusado: bloqueado por {} s "
                               "(senhas erradas)",
                               x, bloqueio.segundos_restantes));
            recusar(MOTIVO_BLOQUEADO);
            return ResultadoAtendimento::recusado;
        }
        codigo = handshake_dadevi_responder_fixa(contexto.get(), pacote.data(), pacote.size(),
                                                 chave->sal.data(), saida, sizeof saida, &total);
    } else {
        codigo = handshake_dadevi_responder(contexto.get(), pacote.data(), pacote.size(), saida,
                                            sizeof saida, &total);
    }
    if (codigo != PROTO_OK) {
        registro_.anotar_de(x,
                            "Handshake inválido de " + x + ": " + protocolo_mensagem_erro(codigo));
        recusar(MOTIVO_HANDSHAKE_INVALIDO);
        return ResultadoAtendimento::erro;
    }
    if (!canal.enviar_claro(saida, total) ||
        !canal.receber_claro(pacote, MAXIMO_PACOTE_HANDSHAKE)) {
        return ResultadoAtendimento::erro;
    }

    if (modo == MODO_SENHA_FIXA) {
        codigo = handshake_dadevi_confirmar_chave(contexto.get(), pacote.data(), pacote.size(),
                                                  chave->chave.data(), saida, sizeof saida, &total);
        chave.reset();
    } else {
        std::string senha = senha_atual();
        codigo = handshake_dadevi_confirmar(contexto.get(), pacote.data(), pacote.size(),
                                            senha.c_str(), saida, sizeof saida, &total);
        apagar(senha);
    }
    if (codigo == PROTO_SENHA_INCORRETA) {
        if (modo == MODO_SENHA_FIXA) {
            senha_fixa_.registrar_falha();
            registro_.anotar_de(x,
                                "Senha de acesso não supervisionado incorreta informada por " + x);
            auditoria_.registrar_evento(ContextoAuditoria{{}, x}, EVENTO_SENHA_FIXA_INCORRETA);
            recusar(MOTIVO_SENHA_INCORRETA);
            interface_.atualizar_situacao(
                "Tentativa de acesso não supervisionado com senha "
                "incorreta (" +
                x + ").");
        } else {
            registro_.anotar_de(x, "Senha incorreta informada por " + x + "; nova senha gerada");
            recusar(MOTIVO_SENHA_INCORRETA);
            nova_senha();
            interface_.atualizar_situacao("Tentativa de conexão com senha incorreta (" + x +
                                          "). Nova senha gerada.");
        }
        return ResultadoAtendimento::senha_incorreta;
    }
    if (codigo != PROTO_OK) {
        registro_.anotar_de(x,
                            "Falha no handshake com " + x + ": " + protocolo_mensagem_erro(codigo));
        return ResultadoAtendimento::erro;
    }
    if (!canal.enviar_claro(saida, total)) {
        return ResultadoAtendimento::erro;
    }
    canal.definir_contexto(contexto.get());  // everything from here on is encrypted

    bool final = false;
    PedidoSessao pedido{};
    if (!canal.receber(pacote, MAXIMO_PACOTE_VISITANTE, final) ||
        pacote_ler_pedido_sessao(pacote.data(), pacote.size(), &pedido) != PROTO_OK) {
        registro_.anotar_de(x, "Pedido de sessão inválido de " + x);
        return ResultadoAtendimento::erro;
    }
    // It goes into log lines, status lines and the consent dialog.
    const std::string n = texto_exibivel(pedido.nome_computador);

    if (modo == MODO_SENHA_FIXA) {
        senha_fixa_.zerar();
        registro_.anotar(fmt::format("Acesso NÃO SUPERVISIONADO de {} ({}, {})", n, n, x));
        interface_.atualizar_situacao("Acesso não supervisionado iniciado por " + n + ".");
    } else {
        registro_.anotar(fmt::format("Pedido de acesso de {} ({}, {})", n, n, x));
        interface_.atualizar_situacao("Pedido de acesso de " + n + ". Aguardando sua resposta.");
        struct EmConsentimento {
            Dadevi& d;
            explicit EmConsentimento(Dadevi& dadevi) : d(dadevi) { marcar(true); }
            ~EmConsentimento() { marcar(false); }
            void marcar(bool valor) {
                std::lock_guard trava(d.mutex_sessao_);
                d.em_consentimento_ = valor;
                d.cond_sessao_.notify_all();
            }
        } em_consentimento{*this};
        // No limit of its own: the dialog answers by itself when its countdown ends or the
        // window closes. An exception stored in the future goes on to atender.
        const RespostaConsentimento resposta =
            interface_.pedir_consentimento(PedidoConsentimento{n, n, x}).get();
        if (resposta != RespostaConsentimento::aceito) {
            const bool sem_resposta = resposta == RespostaConsentimento::sem_resposta;
            registro_.anotar(sem_resposta ? "Acesso não respondido a tempo: recusado"
                                          : "Acesso recusado pelo usuário");
            canal.enviar_resposta_sessao(0, sem_resposta ? RECUSA_TEMPO_ESGOTADO : RECUSA_USUARIO,
                                         0, 0);
            despedir = true;
            interface_.atualizar_situacao("Acesso recusado. Aguardando conexão do Visitante.");
            return ResultadoAtendimento::recusado;
        }
    }

    conexao.definir_timeout(0);  // the session notices a silent technician by itself
    executar_sessao(conexao, canal, ContextoAuditoria{n, x}, modo == MODO_SENHA_FIXA);
    // A session that could not start has just sent its refusal on an open connection.
    despedir = true;
    nova_senha();
    interface_.atualizar_situacao("Sessão encerrada. Aguardando conexão do Visitante.");
    return ResultadoAtendimento::concluido;
}

}  // namespace kiv::dadevi
