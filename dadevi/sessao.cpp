/*
 * Runs one remote session from the first captured frame to the farewell, on two threads that meet
 * in a few fields under mutex_. iniciar builds the capture and encoding chain, answers the request
 * and starts laco_entrada; executar then captures, compares and sends while laco_entrada takes in
 * mouse, keyboard, transfer and acknowledgement packets. Sending raises quadros_em_voo_ and
 * acknowledgements lower it, and esperar_confirmacoes turns that count, an end request or the end
 * of the reader into the decision to go on. parar is the common way out and joins the reader
 * before releasing what it uses.
 */
#include "dadevi/sessao.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pastas.h"
#include "captura/selecao.h"
#include "codificacao/diferenca.h"
#include "codificacao/empacotamento.h"
#include "codificacao/jpeg.h"
#include "codificacao/pool_codificacao.h"
#include "dadevi/fim_solicitado.h"
#include "protocolo/canal.h"
#include "protocolo/codec/pacote.h"
#include "transferencias/gerenciador.h"

namespace kiv::dadevi {

namespace {

using Relogio = std::chrono::steady_clock;

// Together these allow about 2 s for a first frame (40 x 50 ms) when each attempt uses its whole
// limit.
constexpr int TENTATIVAS_PRIMEIRO_QUADRO = 40;
constexpr int LIMITE_PRIMEIRO_QUADRO_MS = 50;
// After the final end message, how long the technician gets to close its side.
constexpr auto ESPERA_FECHAMENTO_VISITANTE = std::chrono::seconds(1);
// The final end message is not worth waiting for longer than this on a technician who
// stopped reading: the user asked for the end and is looking at the tab.
constexpr std::int64_t LIMITE_ENVIO_FINAL_MS = 500;

const std::string TEXTO_SESSAO_ENCERRADA_REMOTA =
    "Sessão encerrada pelo Visitante ou por queda da conexão";

// Works as a range test, so the transfer packet types must stay contiguous, with no other type
// between the first and the last.
bool pacote_de_transferencia(std::uint8_t tipo) {
    return tipo >= codec::PACOTE_ARQUIVO_OFERTA && tipo <= codec::PACOTE_ARQUIVO_RECEBIDO;
}

}  // namespace

std::int32_t periodo_quadro_ms(std::int32_t fps) {
    // The test also keeps zero out of the division. An fps above 1000 gives a period of 0, which
    // means no pacing.
    return fps >= 1 ? 1000 / fps : 1000;
}

captura::EventoPonteiro evento_do_mouse(const codec::MensagemMouse& mouse) {
    captura::EventoPonteiro evento;
    // An out-of-range kind or button is turned into something harmless to inject instead of being
    // reported. The subtraction relies on the injector numbering its events in the codec's order,
    // one lower: kind 2 becomes event 1.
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

Sessao::Sessao(AmbienteSessao ambiente, protocolo::Conexao& conexao, protocolo::Canal& canal,
               base::ContextoAuditoria contexto, bool nao_supervisionado)
    : ambiente_(ambiente),
      conexao_(conexao),
      canal_(canal),
      contexto_(std::move(contexto)),
      nao_supervisionado_(nao_supervisionado) {}

Sessao::~Sessao() {
    // Only after a failed start or an exception on the way out: the input thread must be
    // out of the channel and the manager before they go, and nothing may escape from here.
    try {
        parar();
    } catch (...) {
    }
}

bool Sessao::iniciar() {
    // A technician who stops reading would otherwise hold every send, and the session with
    // it, for as long as it keeps the connection open.
    conexao_.definir_limite_envio(ambiente_.envio_sem_progresso.count());
    // Each of the two steps sends its own refusal when it fails, and the short circuit skips the
    // second after a failure of the first, so one refusal goes out.
    if (!preparar_captura() || !capturar_primeiro_quadro()) {
        return false;
    }
    // Sent only now because the answer carries the size of the frame just captured.
    canal_.enviar_resposta_sessao(codec::SESSAO_ACEITA, codec::SEM_MOTIVO,
                                  static_cast<std::uint16_t>(quadro_.largura),
                                  static_cast<std::uint16_t>(quadro_.altura));
    ambiente_.registro.anotar(fmt::format("Sessão iniciada com {} — captura {} {}x{}",
                                          contexto_.computadorTecnico, capturador_->descricao(),
                                          quadro_.largura, quadro_.altura));
    {
        // Must be set before the input thread starts. That thread clears entrada_ativa_ when it
        // ends, and setting it afterwards could overwrite this and hide the end from the frame
        // loop.
        std::lock_guard trava(mutex_);
        entrada_ativa_ = true;
        quadros_em_voo_ = 0;
        cond_.notify_all();
    }
    ambiente_.auditoria.registrar_evento(
        contexto_, nao_supervisionado_ ? base::EVENTO_SESSAO_INICIADA_NAO_SUPERVISIONADA
                                       : base::EVENTO_SESSAO_INICIADA);

    transferencias::ConfigTransferencias config;
    config.papel = 0;
    // Widened before multiplying: 4096 MB is 4,294,967,296 bytes, which does not fit in 32 bits.
    config.limite_bytes = static_cast<std::int64_t>(ambiente_.opcoes.limite_arquivo_mb) * 1048576;
    config.pasta = base::pasta_recebidos();
    transferencias_ = std::make_shared<transferencias::GerenciadorTransferencias>(
        canal_, config, ambiente_.auditoria, contexto_);
    fim_solicitado_ = std::make_shared<FimSolicitado>(*this, canal_);
    // Set after the manager exists, since parar uses transferencias_ whenever this is true, and
    // before the tab is shown, so that parar hides the tab even if a later step here throws.
    iniciada_ = true;
    mostrar_aba();

    // Has to exist before the thread starts, because laco_entrada dereferences it at once. It
    // refers to injetor_, which must therefore outlive it.
    injetor_da_sessao_ = std::make_unique<InjetorDaSessao>(*injetor_, *fim_solicitado_);
    thread_entrada_ = std::jthread([this] { laco_entrada(); });
    return true;
}

// Each part is created only if the one before it was, so a failure anywhere leaves empacotador_
// null and a single test at the end covers the whole chain.
bool Sessao::preparar_captura() {
    capturador_ = captura::criar_capturador(ambiente_.opcoes.captura_compativel);
    injetor_ = capturador_ ? captura::criar_injetor() : nullptr;
    codificador_ =
        injetor_ ? codificacao::CodificadorJpeg::criar(ambiente_.opcoes.qualidade) : nullptr;
    pool_ =
        codificador_ ? codificacao::PoolCodificacao::criar(ambiente_.opcoes.qualidade) : nullptr;
    empacotador_ = pool_ ? codificacao::EmpacotadorQuadros::criar(pool_.get()) : nullptr;
    if (!empacotador_) {
        ambiente_.registro.anotar("Captura, entrada ou codificador indisponível nesta máquina");
        canal_.enviar_resposta_sessao(codec::SESSAO_RECUSADA, codec::RECUSA_CAPTURA_INDISPONIVEL, 0,
                                      0);
        return false;
    }
    return true;
}

bool Sessao::capturar_primeiro_quadro() {
    for (int i = 0; i < TENTATIVAS_PRIMEIRO_QUADRO; ++i) {
        // Any result other than a new frame, a failure included, just uses up one attempt.
        if (capturador_->capturar(LIMITE_PRIMEIRO_QUADRO_MS, quadro_) ==
            captura::CAPTURA_NOVO_QUADRO) {
            return true;
        }
    }
    ambiente_.registro.anotar("Não foi possível capturar a tela");
    canal_.enviar_resposta_sessao(codec::SESSAO_RECUSADA, codec::RECUSA_CAPTURA_INDISPONIVEL, 0, 0);
    return false;
}

void Sessao::mostrar_aba() {
    const std::string& nome_tecnico = contexto_.computadorTecnico;
    contrato::InfoSessao info;
    info.visitante = nome_tecnico;
    info.computador = nome_tecnico;
    info.endereco = contexto_.enderecoTecnico;
    info.pasta_recebidos = base::pasta_recebidos();
    info.nao_supervisionado = nao_supervisionado_;
    // The tab's actions run on the GTK thread, possibly after the session ended: they
    // reach the manager only through a weak reference and find it gone by then.
    const std::weak_ptr<transferencias::GerenciadorTransferencias> fraco = transferencias_;
    contrato::AcoesSessao acoes;
    // Shares ownership of the end-request object instead of holding this session, because the tab
    // may keep the action longer than the session lives. Input is suspended before the end is
    // requested.
    acoes.encerrar = [fim = fim_solicitado_] {
        fim->suspender_entrada();
        fim->pedir_fim();
    };
    acoes.enviar_arquivo = [fraco](const std::filesystem::path& caminho, std::string& erro) {
        // lock() keeps the manager alive for the whole call, even if parar drops its own reference
        // meanwhile.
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
    ambiente_.interface.mostrar_sessao_ativa(std::move(info), std::move(acoes));
    // nome_tecnico refers to contexto_, not to info, so it is still valid after the move above.
    ambiente_.interface.atualizar_situacao("Sessão remota ativa com o Visitante " + nome_tecnico +
                                           ".");
}

// Only raises the flag and wakes waiters; the frame loop acts on it in esperar_confirmacoes. By
// itself this does not cut short a capture or a send in progress.
void Sessao::pedir_fim() {
    std::lock_guard trava(mutex_);
    fim_pedido_ = true;
    cond_.notify_all();
}

// Body of the input thread. A failed read, a malformed packet and an unexpected type all end it in
// the same way, and the frame loop learns of it only through entrada_ativa_.
void Sessao::laco_entrada() {
    std::vector<std::uint8_t> pacote;
    char texto[codec::TAMANHO_SAIDA_TEXTO];
    captura::InjetorEntrada& injetor = *injetor_da_sessao_;
    // receber sets final, which is tested after the body, so the last packet is still handled
    // before the loop ends.
    for (bool final = false; !final;) {
        if (!canal_.receber(pacote, protocolo::MAXIMO_PACOTE_VISITANTE, final)) {
            break;
        }
        codec::InfoPacote info{};
        if (codec::pacote_inspecionar(pacote.data(), pacote.size(), &info) != codec::PROTO_OK) {
            break;
        }
        if (pacote_de_transferencia(info.tipo)) {
            // A data chunk's buffer may go to the digest's thread; pacote gets another.
            transferencias_->tratar_pacote(pacote);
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
            quadro_confirmado();
        } else {
            break;  // nothing else is expected from a technician during a session
        }
    }
    // Every break above lands here. The notification wakes the frame loop if it is waiting for
    // acknowledgements, and also the wait that follows the farewell message.
    std::lock_guard trava(mutex_);
    entrada_ativa_ = false;
    cond_.notify_all();
}

void Sessao::quadro_confirmado() {
    std::lock_guard trava(mutex_);
    // A surplus acknowledgement is ignored. A negative count would let more than the intended
    // number of later messages go out unacknowledged.
    if (quadros_em_voo_ > 0) {
        --quadros_em_voo_;
    }
    cond_.notify_all();
}

bool Sessao::enviar_quadro(const std::uint8_t* pacote, std::size_t tamanho) {
    {
        // Counted before sending, because the acknowledgement can reach the input thread before
        // enviar returns; it would then find a count of zero, be ignored, and leave the count one
        // too high for good. The lock is released before the send, which may block, so that
        // acknowledgements and pedir_fim are not held up.
        std::lock_guard trava(mutex_);
        ++quadros_em_voo_;
        cond_.notify_all();
    }
    return canal_.enviar(pacote, tamanho, false);
}

bool Sessao::esperar_confirmacoes() {
    std::unique_lock trava(mutex_);
    // With at most one message outstanding this returns at once. With two it waits: one
    // acknowledgement brings the count to 1 and the loop goes on, while none within
    // confirmacao_quadros falls through to the timeout below.
    cond_.wait_until(trava, Relogio::now() + ambiente_.confirmacao_quadros,
                     [this] { return quadros_em_voo_ <= 1 || fim_pedido_ || !entrada_ativa_; });
    // Tested first so that an end asked for here is recorded as local even when the reader stopped
    // at the same moment.
    if (fim_pedido_) {
        encerrado_localmente_ = true;
        return false;
    }
    if (!entrada_ativa_) {
        return false;
    }
    if (quadros_em_voo_ > 1) {
        // Released so that the log is not written under the mutex the input thread needs.
        trava.unlock();
        ambiente_.registro.anotar("Visualizador parou de responder");
        return false;
    }
    return true;
}

void Sessao::executar() {
    const std::int32_t periodo_ms = periodo_quadro_ms(ambiente_.opcoes.fps);
    const auto periodo = std::chrono::milliseconds(periodo_ms);
    // Every frame captured below is compared before the next capture, so the capturer's
    // buffer of the previous one is still intact: no copy of it is needed.
    codificacao::DiferencaQuadros diferenca(codificacao::GuardaAnterior::referencia);
    auto enviar = [this](const std::uint8_t* pacote, std::size_t tamanho) {
        return enviar_quadro(pacote, tamanho);
    };
    // The first turn sends the frame iniciar already captured, so it skips the capture. The wait
    // in the condition runs before every turn, including those that follow a continue.
    for (bool primeira = true; esperar_confirmacoes(); primeira = false) {
        const Relogio::time_point t0 = Relogio::now();
        if (!primeira) {
            const captura::ResultadoCaptura r = capturador_->capturar(periodo_ms, quadro_);
            if (r == captura::CAPTURA_FALHA) {
                ambiente_.registro.anotar("Falha na captura de tela");
                break;
            }
            if (r == captura::CAPTURA_SEM_MUDANCA) {
                continue;  // the capture already waited a period
            }
        }
        const std::span<const codificacao::Retangulo> retangulos = diferenca.comparar(quadro_);
        // Without changed rectangles nothing is sent and the count stays as it is, but the turn is
        // still paced below.
        if (!retangulos.empty()) {
            const codificacao::ResultadoEmpacotamento r =
                empacotador_->empacotar(quadro_, retangulos, *codificador_, enviar);
            if (r != codificacao::EMPACOTAMENTO_OK) {
                // A failed send is not logged here, since it may be the result of a local end
                // request; despedir_se_local tells the cases apart.
                if (r != codificacao::EMPACOTAMENTO_FALHA_ENVIO) {
                    ambiente_.registro.anotar(std::string("Falha ao codificar a tela: ") +
                                              codificacao::empacotamento_mensagem(r));
                }
                break;
            }
        }
        // Measured from the start of the turn: at 30 fps the period is 33 ms, so a turn that took
        // 20 ms sleeps 13, and one that took longer does not sleep.
        std::this_thread::sleep_until(t0 + periodo);
    }
    // The farewell has to come before parar, which closes the connection.
    despedir_se_local();
    parar();
}

void Sessao::despedir_se_local() {
    {
        // The end request may have cut a send short (Canal::interromper_envio), which ends
        // the loop as a failed send: it is still this side's end.
        std::lock_guard trava(mutex_);
        encerrado_localmente_ = encerrado_localmente_ || fim_pedido_;
    }
    // No message is sent when the other side ended the session or stopped reading; only the reason
    // is logged.
    if (!encerrado_localmente_) {
        if (conexao_.envio_esgotado()) {
            ambiente_.registro.anotar("Visualizador parou de receber");
        }
        ambiente_.registro.anotar(TEXTO_SESSAO_ENCERRADA_REMOTA);
        return;
    }
    // Replaces the limit iniciar set, for the one message still to be sent.
    conexao_.definir_limite_envio(LIMITE_ENVIO_FINAL_MS);
    std::uint8_t fim[codec::TAMANHO_CABECALHO + 4];
    std::size_t total = 0;
    const bool entregue = codec::pacote_montar_encerrar(codec::MOTIVO_ENCERRADO_PELO_USUARIO, fim,
                                                        sizeof fim, &total) == codec::PROTO_OK &&
                          canal_.enviar(fim, total, true);
    ambiente_.registro.anotar("Sessão encerrada pelo usuário desta máquina");
    // Waiting makes sense only if the message went out. The wait ends early when the input thread
    // stops, as it does once its read fails.
    if (entregue) {
        std::unique_lock trava(mutex_);
        cond_.wait_for(trava, ESPERA_FECHAMENTO_VISITANTE, [this] { return !entrada_ativa_; });
    }
}

void Sessao::parar() {
    // executar calls this and the destructor calls it again; the flag is raised before any work,
    // so the second call does nothing.
    if (std::exchange(parada_, true)) {
        return;
    }
    if (fim_solicitado_) {
        // Done first, because that object was built with a reference to this session and the tab's
        // action may keep it alive afterwards.
        fim_solicitado_->desligar();
    }
    // Not joinable when iniciar failed before starting the thread. Without the close, the join
    // could wait on a read that never returns.
    if (thread_entrada_.joinable()) {
        conexao_.fechar();  // ends the input thread's pending read
        thread_entrada_.join();
    }
    // After a failed start there is no tab to hide, and the manager or the injector may be null.
    if (iniciada_) {
        transferencias_->encerrar();
        // Comes after the join, so the input thread cannot press anything again once it has been
        // released.
        injetor_->soltar_tudo();
        ambiente_.interface.ocultar_sessao_ativa();
        ambiente_.auditoria.registrar_evento(
            contexto_, encerrado_localmente_ ? base::EVENTO_SESSAO_ENCERRADA_USUARIO
                                             : base::EVENTO_SESSAO_ENCERRADA_TECNICO);
    }
    transferencias_.reset();
    // Released before injetor_, which it refers to. pool_ and empacotador_ stay until destruction,
    // where declaration order removes the packer before the pool whose pointer it was given.
    injetor_da_sessao_.reset();
    codificador_.reset();
    injetor_.reset();
    capturador_.reset();
}

}  // namespace kiv::dadevi
