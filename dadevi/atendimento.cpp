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

#include "base/segredo.h"
#include "base/texto_rede.h"
#include "dadevi/dadevi.h"
#include "protocolo/canal.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/tcp_linux.h"

namespace kiv::dadevi {

namespace {

struct LiberarHandshake {
    void operator()(codec::ContextoHandshake* contexto) const {
        codec::handshake_liberar(contexto);
    }
};
using ContextoUnico = std::unique_ptr<codec::ContextoHandshake, LiberarHandshake>;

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

uint16_t Dadevi::porta_escuta() const {
    const auto* servidor = dynamic_cast<const protocolo::ServidorLinux*>(servidor_tcp_.get());
    return servidor != nullptr ? servidor->porta() : 0;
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
        std::string linha_ocupado =
            "Conexão de " + conexao->endereco_dazovo() + " recusada: agente ocupado";
        receber_conexao(std::move(conexao), std::move(linha_ocupado), {});
    }
}

void Dadevi::receber_conexao(std::unique_ptr<protocolo::Conexao> conexao, std::string linha_ocupado,
                             std::function<void(ResultadoAtendimento)> ao_terminar) {
    const auto chegada = std::chrono::steady_clock::now();
    const std::string x = conexao->endereco_dazovo();
    if (ocupado_.load()) {
        registro_.anotar_de(x, linha_ocupado);
        {
            protocolo::Canal temporario(*conexao);
            temporario.enviar_encerrar_claro(codec::MOTIVO_DADEVI_OCUPADO);
        }
        despedida_.entregar(std::move(conexao));
        if (ao_terminar) {
            ao_terminar(ResultadoAtendimento::ocupado);
        }
        return;
    }
    std::string despejado;
    std::optional<VagasHandshake::Vaga> vaga =
        vagas_.reservar(x, std::chrono::steady_clock::now(), &despejado);
    if (!despejado.empty()) {
        registro_.anotar_de(
            despejado, "Conexão de " + despejado + " fechada: sem olá, o lugar foi dado a " + x);
    }
    if (!vaga) {
        // Nothing is sent: the agent is not busy, it only takes no more handshakes from
        // there just now. One line a minute per address, however long a flood lasts.
        if (avisos_descarte_.pode_avisar(x)) {
            registro_.anotar("Conexões de " + x +
                             " fechadas sem resposta: handshakes demais em andamento");
        }
        conexao->fechar();
        conexao.reset();
        if (ao_terminar) {
            ao_terminar(ResultadoAtendimento::ocupado);
        }
        return;
    }
    std::function<void(ResultadoAtendimento)> se_falhar = ao_terminar;
    const bool iniciado = atendimentos_.iniciar(
        [this, conexao = std::move(conexao), vaga = std::move(*vaga), chegada,
         linha_ocupado = std::move(linha_ocupado),
         ao_terminar = std::move(ao_terminar)](std::stop_token parada) mutable {
            const ResultadoAtendimento resultado =
                atender(std::move(conexao), std::move(vaga), chegada, linha_ocupado, parada);
            if (ao_terminar) {
                ao_terminar(resultado);
            }
        });
    if (!iniciado) {
        // Shutting down, or no thread could be made: the connection went with the closure.
        registro_.anotar_de(x, "Conexão de " + x + " fechada: o atendimento não pôde começar");
        if (se_falhar) {
            se_falhar(ResultadoAtendimento::erro);
        }
    }
}

ResultadoAtendimento Dadevi::atender(std::unique_ptr<protocolo::Conexao> conexao,
                                     VagasHandshake::Vaga vaga,
                                     std::chrono::steady_clock::time_point chegada,
                                     const std::string& linha_ocupado, std::stop_token parada) {
    bool despedir = false;
    try {
        const ResultadoAtendimento resultado =
            atender_conexao(*conexao, vaga, chegada, linha_ocupado, parada, despedir);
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

ResultadoAtendimento Dadevi::atender_conexao(protocolo::Conexao& conexao,
                                             VagasHandshake::Vaga& vaga,
                                             std::chrono::steady_clock::time_point chegada,
                                             const std::string& linha_ocupado,
                                             std::stop_token parada, bool& despedir) {
    const std::string x = conexao.endereco_dazovo();
    registro_.anotar_de(x, "Conexão recebida de " + x);

    // Until its hello has come (and while its address's hold keeps it waiting) the place
    // may go to a connection from another address; giving it away closes this one.
    std::mutex mutex_espera;
    std::condition_variable_any cond_espera;
    bool despejada = false;
    vaga.permitir_despejo([&] {
        {
            std::lock_guard trava(mutex_espera);
            despejada = true;
        }
        cond_espera.notify_all();
        conexao.fechar();
    });
    // Before the locals the callback uses go away, it is switched off for good.
    struct ProibirDespejo {
        VagasHandshake::Vaga& vaga;
        ~ProibirDespejo() { vaga.proibir_despejo(); }
    } proibir_despejo{vaga};

    // An address that keeps giving wrong passwords waits for its turn before anything is
    // answered; the handshake's own deadline starts after that wait.
    const ReservaContencao reserva = contencao_.reservar(x);
    if (reserva.espera.count() > 0) {
        if (reserva.avisar) {
            registro_.anotar(fmt::format(
                "Conexões de {} contidas após senhas erradas repetidas: espera de até {} s "
                "antes de cada resposta",
                x, (reserva.passo.count() + 999) / 1000));
        }
        std::unique_lock trava(mutex_espera);
        cond_espera.wait_for(trava, parada, reserva.espera, [&] { return despejada; });
        if (parada.stop_requested() || despejada) {
            return ResultadoAtendimento::erro;
        }
    }
    // One deadline for the whole handshake up to the session request: a technician that
    // trickles bytes cannot stretch it, as it could a limit on each read.
    struct Prazo {
        VigiaPrazos& vigia;
        std::optional<std::uint64_t> numero;
        void anunciar(std::string linha) {
            if (numero) {
                vigia.anunciar(*numero, std::move(linha));
            }
        }
        // False when the deadline cut the connection (and its line was logged then).
        bool soltar() {
            const bool a_tempo = numero && vigia.soltar(*numero);
            numero.reset();
            return a_tempo;
        }
        ~Prazo() { soltar(); }
    } prazo{vigia_, vigia_.vigiar(conexao, chegada + reserva.espera + prazos_.leitura_handshake)};
    conexao.definir_timeout(prazos_.leitura_handshake.count());

    // Declared before the Canal, so the Canal (which points at it) goes first.
    ContextoUnico contexto(codec::handshake_criar(codec::PAPEL_DADEVI));
    if (!contexto) {
        return ResultadoAtendimento::erro;
    }
    protocolo::Canal canal(conexao);
    // Every refusal is the connection's last packet: the outcome (and whatever the next
    // technician depends on, such as a new password) is settled before it goes out.
    const auto recusar = [&](std::uint8_t motivo) {
        vaga.liberar();
        canal.enviar_encerrar_claro(motivo);
        despedir = true;
    };

    std::vector<std::uint8_t> pacote;
    const std::string antes_do_handshake = "Conexão de " + x + " encerrada antes do handshake";
    prazo.anunciar(antes_do_handshake);
    if (!canal.receber_claro(pacote, protocolo::MAXIMO_PACOTE_HANDSHAKE)) {
        if (prazo.soltar()) {
            registro_.anotar_de(x, antes_do_handshake);
        }
        return ResultadoAtendimento::erro;
    }
    if (!vaga.proibir_despejo()) {
        return ResultadoAtendimento::erro;  // given away just as the hello came
    }
    prazo.anunciar({});  // a connection broken later in the handshake ends without a line
    const std::uint32_t modo = codec::handshake_modo_do_ola(pacote.data(), pacote.size());
    std::uint8_t saida[protocolo::MAXIMO_PACOTE_HANDSHAKE];
    std::size_t total = 0;
    std::optional<ChaveSenhaFixa> chave;  // wipes itself when reset or destroyed
    // Mode 0 is proven against the password shown when the handshake began: other
    // handshakes run at the same time, and one of them failing (which draws a new
    // password) must not spoil a technician already on the way with the right one.
    base::Segredo senha_sessao;
    codec::CodigoProtocolo codigo = codec::PROTO_OK;
    if (modo == codec::MODO_SENHA_FIXA) {
        chave = senha_fixa_.carregar();
        if (!chave) {
            registro_.anotar_de(x, "Pedido de acesso não supervisionado de " + x +
                                       " recusado: nenhuma senha fixa definida");
            recusar(codec::MOTIVO_SEM_SENHA_FIXA);
            return ResultadoAtendimento::recusado;
        }
        const EstadoBloqueio bloqueio = senha_fixa_.bloqueio();
        if (bloqueio.bloqueado) {
            registro_.anotar_de(
                x, fmt::format("Acesso não supervisionado de {} recusado: bloqueado por {} s "
                               "(senhas erradas)",
                               x, bloqueio.segundos_restantes));
            recusar(codec::MOTIVO_BLOQUEADO);
            return ResultadoAtendimento::recusado;
        }
        codigo = handshake_dadevi_responder_fixa(contexto.get(), pacote.data(), pacote.size(),
                                                 chave->sal.data(), saida, sizeof saida, &total);
    } else {
        std::string atual = senha_atual();
        senha_sessao.definir(atual);
        base::apagar(atual);
        codigo = handshake_dadevi_responder(contexto.get(), pacote.data(), pacote.size(), saida,
                                            sizeof saida, &total);
    }
    if (codigo != codec::PROTO_OK) {
        registro_.anotar_de(
            x, "Handshake inválido de " + x + ": " + codec::protocolo_mensagem_erro(codigo));
        recusar(codec::MOTIVO_HANDSHAKE_INVALIDO);
        return ResultadoAtendimento::erro;
    }
    if (!canal.enviar_claro(saida, total) ||
        !canal.receber_claro(pacote, protocolo::MAXIMO_PACOTE_HANDSHAKE)) {
        return ResultadoAtendimento::erro;
    }

    if (modo == codec::MODO_SENHA_FIXA) {
        codigo = handshake_dadevi_confirmar_chave(contexto.get(), pacote.data(), pacote.size(),
                                                  chave->chave.data(), saida, sizeof saida, &total);
        chave.reset();
    } else {
        codigo = handshake_dadevi_confirmar(contexto.get(), pacote.data(), pacote.size(),
                                            senha_sessao.c_str(), saida, sizeof saida, &total);
        senha_sessao.apagar();
    }
    if (codigo == codec::PROTO_SENHA_INCORRETA) {
        contencao_.registrar_falha(x);
        if (modo == codec::MODO_SENHA_FIXA) {
            senha_fixa_.registrar_falha();
            registro_.anotar_de(x,
                                "Senha de acesso não supervisionado incorreta informada por " + x);
            auditoria_.registrar_evento(base::ContextoAuditoria{{}, x},
                                        base::EVENTO_SENHA_FIXA_INCORRETA);
            recusar(codec::MOTIVO_SENHA_INCORRETA);
            interface_.atualizar_situacao(
                "Tentativa de acesso não supervisionado com senha "
                "incorreta (" +
                x + ").");
        } else {
            registro_.anotar_de(x, "Senha incorreta informada por " + x + "; nova senha gerada");
            nova_senha();
            recusar(codec::MOTIVO_SENHA_INCORRETA);
            interface_.atualizar_situacao("Tentativa de conexão com senha incorreta (" + x +
                                          "). Nova senha gerada.");
        }
        return ResultadoAtendimento::senha_incorreta;
    }
    if (codigo != codec::PROTO_OK) {
        registro_.anotar_de(
            x, "Falha no handshake com " + x + ": " + codec::protocolo_mensagem_erro(codigo));
        return ResultadoAtendimento::erro;
    }
    if (!canal.enviar_claro(saida, total)) {
        return ResultadoAtendimento::erro;
    }
    canal.definir_contexto(contexto.get());  // everything from here on is encrypted

    bool final = false;
    codec::PedidoSessao pedido{};
    const std::string pedido_invalido = "Pedido de sessão inválido de " + x;
    prazo.anunciar(pedido_invalido);
    if (!canal.receber(pacote, protocolo::MAXIMO_PACOTE_VISITANTE, final) ||
        codec::pacote_ler_pedido_sessao(pacote.data(), pacote.size(), &pedido) != codec::PROTO_OK) {
        if (prazo.soltar()) {
            registro_.anotar_de(x, pedido_invalido);
        }
        return ResultadoAtendimento::erro;
    }
    if (!prazo.soltar()) {
        return ResultadoAtendimento::erro;  // closed at the deadline just as the request came
    }
    vaga.liberar();
    contencao_.registrar_sucesso(x);
    if (modo == codec::MODO_SENHA_FIXA) {
        senha_fixa_.zerar();
    }
    // It goes into log lines, status lines and the consent dialog.
    const std::string n = base::texto_exibivel(pedido.nome_computador);

    // Admission: one session at a time, running or being decided.
    if (ocupado_.exchange(true)) {
        registro_.anotar_de(x, linha_ocupado);
        std::uint8_t encerrar[16];
        if (codec::pacote_montar_encerrar(codec::MOTIVO_DADEVI_OCUPADO, encerrar, sizeof encerrar,
                                          &total) == codec::PROTO_OK) {
            canal.enviar(encerrar, total, true);
        }
        despedir = true;
        return ResultadoAtendimento::ocupado;
    }
    struct Admissao {
        Dadevi& d;
        protocolo::Conexao& conexao;
        bool admitida = true;
        // Given back as soon as the outcome is settled, before its last packet goes out, not
        // when the connection is finally closed: a technician who tries again at once is
        // handled.
        void liberar() {
            if (!std::exchange(admitida, false)) {
                return;
            }
            {
                std::lock_guard trava(d.mutex_sessao_);
                if (d.conexao_atual_ == &conexao) {
                    d.conexao_atual_ = nullptr;
                }
                d.cond_sessao_.notify_all();
            }
            d.ocupado_.store(false);
        }
        ~Admissao() { liberar(); }
    } admissao{*this, conexao};
    {
        std::lock_guard trava(mutex_sessao_);
        if (parando_) {
            return ResultadoAtendimento::erro;
        }
        pedido_encerrar_ = false;
        conexao_atual_ = &conexao;
        cond_sessao_.notify_all();
    }

    if (modo == codec::MODO_SENHA_FIXA) {
        registro_.anotar(fmt::format("Acesso NÃO SUPERVISIONADO de {} ({}, {})", n, n, x));
        interface_.atualizar_situacao("Acesso não supervisionado iniciado por " + n + ".");
    } else {
        registro_.anotar(fmt::format("Pedido de acesso de {} ({}, {})", n, n, x));
        interface_.atualizar_situacao("Pedido de acesso de " + n + ". Aguardando sua resposta.");
        bool recusado = false;
        {
            // Counted: once this one is settled the next technician may already be asking.
            struct EmConsentimento {
                Dadevi& d;
                explicit EmConsentimento(Dadevi& dadevi) : d(dadevi) { marcar(1); }
                ~EmConsentimento() { marcar(-1); }
                void marcar(int passo) {
                    std::lock_guard trava(d.mutex_sessao_);
                    d.em_consentimento_ += passo;
                    d.cond_sessao_.notify_all();
                }
            } em_consentimento{*this};
            // No limit of its own: the dialog answers by itself when its countdown ends or
            // the window closes. An exception stored in the future goes on to atender.
            const contrato::RespostaConsentimento resposta =
                interface_.pedir_consentimento(contrato::PedidoConsentimento{n, n, x}).get();
            if (resposta != contrato::RespostaConsentimento::aceito) {
                const bool sem_resposta = resposta == contrato::RespostaConsentimento::sem_resposta;
                registro_.anotar(sem_resposta ? "Acesso não respondido a tempo: recusado"
                                              : "Acesso recusado pelo usuário");
                // Free before the refusal leaves: whoever reads it and tries again at once
                // must not find the agent busy.
                admissao.liberar();
                canal.enviar_resposta_sessao(
                    0, sem_resposta ? codec::RECUSA_TEMPO_ESGOTADO : codec::RECUSA_USUARIO, 0, 0);
                despedir = true;
                recusado = true;
            }
        }
        if (recusado) {
            interface_.atualizar_situacao("Acesso recusado. Aguardando conexão do Visitante.");
            return ResultadoAtendimento::recusado;
        }
    }

    conexao.definir_timeout(0);  // the session notices a silent technician by itself
    executar_sessao(conexao, canal, base::ContextoAuditoria{n, x}, modo == codec::MODO_SENHA_FIXA);
    // A session that could not start has just sent its refusal on an open connection.
    despedir = true;
    nova_senha();
    admissao.liberar();
    interface_.atualizar_situacao("Sessão encerrada. Aguardando conexão do Visitante.");
    return ResultadoAtendimento::concluido;
}

}  // namespace kiv::dadevi
