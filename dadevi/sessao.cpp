#include "dadevi/sessao.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/pastas.h"
#include "captura/selecao.h"
#include "codificacao/diferenca.h"
#include "codificacao/empacotamento.h"
#include "codificacao/jpeg.h"
#include "codificacao/pool_codificacao.h"
#include "dadevi/dadevi.h"
#include "protocolo/canal.h"
#include "protocolo/codec/pacote.h"
#include "transferencias/gerenciador.h"

namespace kiv::dadevi {

namespace {

using Relogio = std::chrono::steady_clock;

constexpr int TENTATIVAS_PRIMEIRO_QUADRO = 40;
constexpr int LIMITE_PRIMEIRO_QUADRO_MS = 50;
// After the final end message, how long the technician gets to close its side.
constexpr auto ESPERA_FECHAMENTO_VISITANTE = std::chrono::seconds(1);
// The final end message is not worth waiting for longer than this on a technician who
// stopped reading: the user asked for the end and is looking at the tab.
constexpr std::int64_t LIMITE_ENVIO_FINAL_MS = 500;
// How long the tab's end request waits for an injection already under way.
constexpr auto ESPERA_INJECAO_EM_CURSO = std::chrono::milliseconds(50);

const std::string TEXTO_SESSAO_ENCERRADA_REMOTA =
    "Sessão encerrada pelo Visitante ou por queda da conexão";

bool pacote_de_transferencia(std::uint8_t tipo) {
    return tipo >= codec::PACOTE_ARQUIVO_OFERTA && tipo <= codec::PACOTE_ARQUIVO_RECEBIDO;
}

// What the tab's end request reaches of a running session. The request comes on the GTK
// thread and must return at once, while the session may be stuck in a send to a technician
// who stopped reading: it stops the technician's input from reaching the desktop and ends
// the channel's sending (Canal::interromper_envio). The action keeps this object alive, so
// a request after the session ended finds it disconnected and does nothing.
class FimSolicitado {
  public:
    explicit FimSolicitado(protocolo::Canal& canal) : canal_(&canal) {}

    // Input thread (the only one that injects): runs one injection unless the end was asked
    // for.
    template <typename Injecao>
    void injetar(Injecao&& injecao) {
        std::unique_lock trava(entrada_);
        if (suspensa_) {
            return;
        }
        injetando_ = true;
        trava.unlock();
        injecao();
        trava.lock();
        injetando_ = false;
        terminou_.notify_all();
    }

    // Any thread, never long: after it returns no injection starts, and one already under
    // way has finished unless it took longer than ESPERA_INJECAO_EM_CURSO. A flag and a
    // condition variable rather than a timed mutex: a timed lock on the steady clock is
    // invisible to the thread checker (pthread_mutex_clocklock), whose build would then
    // report the unlock as one of a mutex never locked.
    void suspender_entrada() {
        std::unique_lock trava(entrada_);
        suspensa_ = true;
        terminou_.wait_for(trava, ESPERA_INJECAO_EM_CURSO, [this] { return !injetando_; });
    }

    void interromper_envio() {
        std::lock_guard trava(trava_);
        if (canal_ != nullptr) {
            canal_->interromper_envio();
        }
    }

    // Session thread, before the channel goes away.
    void desligar() {
        std::lock_guard trava(trava_);
        canal_ = nullptr;
    }

  private:
    std::mutex entrada_;
    std::condition_variable terminou_;
    bool suspensa_ = false;   // under entrada_
    bool injetando_ = false;  // under entrada_
    std::mutex trava_;
    protocolo::Canal* canal_;  // under trava_; null once the session is closing
};

// The injector the input thread sees: the session's own, behind FimSolicitado.
class InjetorDaSessao final : public captura::InjetorEntrada {
  public:
    InjetorDaSessao(captura::InjetorEntrada& injetor, FimSolicitado& fim)
        : injetor_(injetor), fim_(fim) {}

    void ponteiro(const captura::EventoPonteiro& evento) override {
        fim_.injetar([&] { injetor_.ponteiro(evento); });
    }
    void tecla(std::uint16_t codigo, bool pressionada) override {
        fim_.injetar([&] { injetor_.tecla(codigo, pressionada); });
    }
    void texto(std::string_view utf8) override {
        fim_.injetar([&] { injetor_.texto(utf8); });
    }
    // Releasing is never held back: the closing steps release through the real injector.
    void soltar_tudo() override { injetor_.soltar_tudo(); }

  private:
    captura::InjetorEntrada& injetor_;
    FimSolicitado& fim_;
};

}  // namespace

std::int32_t periodo_quadro_ms(std::int32_t fps) {
    return fps >= 1 ? 1000 / fps : 1000;
}

captura::EventoPonteiro evento_do_mouse(const codec::MensagemMouse& mouse) {
    captura::EventoPonteiro evento;
    evento.tipo =
        mouse.tipo >= codec::MOUSE_PRESSIONAR && mouse.tipo <= codec::MOUSE_RODA_HORIZONTAL
            ? static_cast<std::int32_t>(mouse.tipo) - 1
            : captura::PONTEIRO_MOVER;
    evento.botao =
        mouse.botao >= codec::BOTAO_ESQUERDO && mouse.botao <= codec::BOTAO_MEIO ? mouse.botao : 0;
    evento.delta = mouse.delta_roda;
    evento.x = mouse.x;
    evento.y = mouse.y;
    return evento;
}

void Dadevi::laco_entrada(protocolo::Canal& canal,
                          transferencias::GerenciadorTransferencias& transferencias,
                          captura::InjetorEntrada& injetor) {
    std::vector<std::uint8_t> pacote;
    char texto[codec::TAMANHO_SAIDA_TEXTO];
    for (bool final = false; !final;) {
        if (!canal.receber(pacote, protocolo::MAXIMO_PACOTE_VISITANTE, final)) {
            break;
        }
        codec::InfoPacote info{};
        if (codec::pacote_inspecionar(pacote.data(), pacote.size(), &info) != codec::PROTO_OK) {
            break;
        }
        if (pacote_de_transferencia(info.tipo)) {
            transferencias.tratar_pacote(pacote.data(), pacote.size());
        } else if (info.tipo == codec::PACOTE_MOUSE) {
            codec::MensagemMouse mouse{};
            if (codec::pacote_ler_mouse(pacote.data(), pacote.size(), &mouse) != codec::PROTO_OK) {
                break;
            }
            injetor.ponteiro(evento_do_mouse(mouse));
        } else if (info.tipo == codec::PACOTE_TECLA) {
            codec::MensagemTecla tecla{};
            if (codec::pacote_ler_tecla(pacote.data(), pacote.size(), &tecla) != codec::PROTO_OK) {
                break;
            }
            injetor.tecla(tecla.codigo, tecla.pressionada != 0);
        } else if (info.tipo == codec::PACOTE_TEXTO) {
            if (codec::pacote_ler_texto(pacote.data(), pacote.size(), texto) != codec::PROTO_OK) {
                break;
            }
            injetor.texto(std::string_view(texto));
        } else if (info.tipo == codec::PACOTE_QUADRO_RECEBIDO) {
            std::lock_guard trava(mutex_sessao_);
            if (quadros_em_voo_ > 0) {
                --quadros_em_voo_;
            }
            cond_sessao_.notify_all();
        } else {
            break;  // nothing else is expected from a technician during a session
        }
    }
    std::lock_guard trava(mutex_sessao_);
    sessao_ativa_ = false;
    cond_sessao_.notify_all();
}

void Dadevi::executar_sessao(protocolo::Conexao& conexao, protocolo::Canal& canal,
                             const base::ContextoAuditoria& contexto, bool nao_supervisionado) {
    const std::string& nome_tecnico = contexto.computadorTecnico;
    // A technician who stops reading would otherwise hold every send, and the session with
    // it, for as long as it keeps the connection open.
    conexao.definir_limite_envio(prazos_.envio_sem_progresso.count());

    // Capturer first, injector second, encoder third; destroyed in reverse order.
    std::unique_ptr<captura::CapturadorTela> capturador =
        captura::criar_capturador(opcoes_.captura_compativel);
    std::unique_ptr<captura::InjetorEntrada> injetor =
        capturador ? captura::criar_injetor() : nullptr;
    std::unique_ptr<codificacao::CodificadorJpeg> codificador =
        injetor ? codificacao::CodificadorJpeg::criar(opcoes_.qualidade) : nullptr;
    // Encoders for large changes, one per core (the frame loop being one of them).
    std::unique_ptr<codificacao::PoolCodificacao> pool =
        codificador ? codificacao::PoolCodificacao::criar(opcoes_.qualidade) : nullptr;
    // The largest packet, allocated once for the whole session.
    std::unique_ptr<codificacao::EmpacotadorQuadros> empacotador =
        pool ? codificacao::EmpacotadorQuadros::criar(pool.get()) : nullptr;
    if (!empacotador) {
        registro_.anotar("Captura, entrada ou codificador indisponível nesta máquina");
        canal.enviar_resposta_sessao(0, codec::RECUSA_CAPTURA_INDISPONIVEL, 0, 0);
        return;
    }

    captura::QuadroTela quadro;
    bool tem_quadro = false;
    for (int i = 0; i < TENTATIVAS_PRIMEIRO_QUADRO && !tem_quadro; ++i) {
        tem_quadro =
            capturador->capturar(LIMITE_PRIMEIRO_QUADRO_MS, quadro) == captura::CAPTURA_NOVO_QUADRO;
    }
    if (!tem_quadro) {
        registro_.anotar("Não foi possível capturar a tela");
        canal.enviar_resposta_sessao(0, codec::RECUSA_CAPTURA_INDISPONIVEL, 0, 0);
        return;
    }

    canal.enviar_resposta_sessao(1, 0, static_cast<std::uint16_t>(quadro.largura),
                                 static_cast<std::uint16_t>(quadro.altura));
    registro_.anotar(fmt::format("Sessão iniciada com {} — captura {} {}x{}", nome_tecnico,
                                 capturador->descricao(), quadro.largura, quadro.altura));
    {
        std::lock_guard trava(mutex_sessao_);
        sessao_ativa_ = true;
        quadros_em_voo_ = 0;
        cond_sessao_.notify_all();
    }
    auditoria_.registrar_evento(contexto, nao_supervisionado
                                              ? base::EVENTO_SESSAO_INICIADA_NAO_SUPERVISIONADA
                                              : base::EVENTO_SESSAO_INICIADA);

    transferencias::ConfigTransferencias config;
    config.papel = 0;
    config.limite_bytes = static_cast<std::int64_t>(opcoes_.limite_arquivo_mb) * 1048576;
    config.pasta = base::pasta_recebidos();
    auto transferencias = std::make_shared<transferencias::GerenciadorTransferencias>(
        canal, config, auditoria_, contexto);

    contrato::InfoSessao info;
    info.visitante = nome_tecnico;
    info.computador = nome_tecnico;
    info.endereco = contexto.enderecoTecnico;
    info.pasta_recebidos = config.pasta;
    info.nao_supervisionado = nao_supervisionado;
    // The tab's actions run on the GTK thread, possibly after the session ended: they
    // reach the manager only through a weak reference and find it gone by then.
    const std::weak_ptr<transferencias::GerenciadorTransferencias> fraco = transferencias;
    const auto fim_solicitado = std::make_shared<FimSolicitado>(canal);
    contrato::AcoesSessao acoes;
    acoes.encerrar = [this, fim_solicitado] {
        fim_solicitado->suspender_entrada();
        {
            std::lock_guard trava(mutex_sessao_);
            pedido_encerrar_ = true;
            cond_sessao_.notify_all();
        }
        // After the flag: a send that fails now is then seen as this end, not the remote one.
        fim_solicitado->interromper_envio();
    };
    acoes.enviar_arquivo = [fraco](const std::filesystem::path& caminho, std::string& erro) {
        if (const auto gerenciador = fraco.lock()) {
            return gerenciador->enviar_arquivo(caminho, erro);
        }
        erro = "A sessão foi encerrada.";
        return false;
    };
    acoes.cancelar_transferencia = [fraco](std::uint32_t id) {
        if (const auto gerenciador = fraco.lock()) {
            gerenciador->cancelar(id);
        }
    };
    acoes.listar_transferencias = [fraco]() -> std::vector<contrato::InfoTransferencia> {
        if (const auto gerenciador = fraco.lock()) {
            return gerenciador->transferencias();
        }
        return {};
    };
    info.inicio = Relogio::now();
    interface_.mostrar_sessao_ativa(std::move(info), std::move(acoes));
    interface_.atualizar_situacao("Sessão remota ativa com o Visitante " + nome_tecnico + ".");

    InjetorDaSessao injetor_da_sessao(*injetor, *fim_solicitado);
    std::jthread thread_entrada;
    // If anything below throws, the input thread must be out of the Canal and the manager
    // before they go away: close the connection, then join.
    struct Guarda {
        protocolo::Conexao& conexao;
        std::jthread& thread;
        FimSolicitado& fim;
        ~Guarda() {
            fim.desligar();
            if (thread.joinable()) {
                conexao.fechar();
                thread.join();
            }
        }
    } guarda{conexao, thread_entrada, *fim_solicitado};
    // By reference: only the session thread owns the manager, so that its end destroys it.
    thread_entrada =
        std::jthread([this, &canal, &gerenciador = *transferencias, &injetor_da_sessao] {
            laco_entrada(canal, gerenciador, injetor_da_sessao);
        });

    const std::int32_t periodo_ms = periodo_quadro_ms(opcoes_.fps);
    const auto periodo = std::chrono::milliseconds(periodo_ms);
    // Every frame captured below is compared before the next capture, so the capturer's
    // buffer of the previous one is still intact: no copy of it is needed.
    codificacao::DiferencaQuadros diferenca(codificacao::GuardaAnterior::referencia);
    auto enviar_quadro = [this, &canal](const std::uint8_t* pacote, std::size_t tamanho) {
        {
            std::lock_guard trava(mutex_sessao_);
            ++quadros_em_voo_;
            cond_sessao_.notify_all();
        }
        return canal.enviar(pacote, tamanho, false);
    };

    bool encerrado_localmente = false;
    for (bool primeira = true;; primeira = false) {
        {
            std::unique_lock trava(mutex_sessao_);
            cond_sessao_.wait_until(trava, Relogio::now() + prazos_.confirmacao_quadros, [this] {
                return quadros_em_voo_ <= 1 || pedido_encerrar_ || !sessao_ativa_;
            });
            if (pedido_encerrar_) {
                encerrado_localmente = true;
                break;
            }
            if (!sessao_ativa_) {
                break;
            }
            if (quadros_em_voo_ > 1) {
                trava.unlock();
                registro_.anotar("Visualizador parou de responder");
                break;
            }
        }
        const Relogio::time_point t0 = Relogio::now();
        if (!primeira) {
            const captura::ResultadoCaptura r = capturador->capturar(periodo_ms, quadro);
            if (r == captura::CAPTURA_FALHA) {
                registro_.anotar("Falha na captura de tela");
                break;
            }
            if (r == captura::CAPTURA_SEM_MUDANCA) {
                continue;  // the capture already waited a period
            }
        }
        const std::span<const codificacao::Retangulo> retangulos = diferenca.comparar(quadro);
        if (!retangulos.empty()) {
            const codificacao::ResultadoEmpacotamento r =
                empacotador->empacotar(quadro, retangulos, *codificador, enviar_quadro);
            if (r != codificacao::EMPACOTAMENTO_OK) {
                if (r != codificacao::EMPACOTAMENTO_FALHA_ENVIO) {
                    registro_.anotar(std::string("Falha ao codificar a tela: ") +
                                     codificacao::empacotamento_mensagem(r));
                }
                break;
            }
        }
        std::this_thread::sleep_until(t0 + periodo);
    }

    {
        // The end request may have cut a send short (Canal::interromper_envio), which ends
        // the loop as a failed send: it is still this side's end.
        std::lock_guard trava(mutex_sessao_);
        encerrado_localmente = encerrado_localmente || pedido_encerrar_;
    }
    if (encerrado_localmente) {
        conexao.definir_limite_envio(LIMITE_ENVIO_FINAL_MS);
        std::uint8_t fim[codec::TAMANHO_CABECALHO + 4];
        std::size_t total = 0;
        const bool entregue =
            codec::pacote_montar_encerrar(codec::MOTIVO_ENCERRADO_PELO_USUARIO, fim, sizeof fim,
                                          &total) == codec::PROTO_OK &&
            canal.enviar(fim, total, true);
        registro_.anotar("Sessão encerrada pelo usuário desta máquina");
        if (entregue) {
            std::unique_lock trava(mutex_sessao_);
            cond_sessao_.wait_for(trava, ESPERA_FECHAMENTO_VISITANTE,
                                  [this] { return !sessao_ativa_; });
        }
    } else {
        if (conexao.envio_esgotado()) {
            registro_.anotar("Visualizador parou de receber");
        }
        registro_.anotar(TEXTO_SESSAO_ENCERRADA_REMOTA);
    }

    fim_solicitado->desligar();
    conexao.fechar();  // ends the input thread's pending read
    thread_entrada.join();
    transferencias->encerrar();
    injetor->soltar_tudo();
    interface_.ocultar_sessao_ativa();
    auditoria_.registrar_evento(contexto, encerrado_localmente
                                              ? base::EVENTO_SESSAO_ENCERRADA_USUARIO
                                              : base::EVENTO_SESSAO_ENCERRADA_TECNICO);
    transferencias.reset();
    codificador.reset();
    injetor.reset();
    capturador.reset();
}

}  // namespace kiv::dadevi
