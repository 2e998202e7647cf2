// One admitted session, from its set-up to its end, and the session runner's small pure
// pieces.
//
// A session runs on two threads: the handling thread (set-up, the frame loop, the end) and
// the input thread (every packet from the technician: input, frame acknowledgements,
// transfer packets). The frame loop captures at most fps times a second, sends only the
// changed rectangles, and captures again only while at most one frame message is still
// unacknowledged, so on a slow link frames are dropped rather than queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/auditoria.h"
#include "base/registro.h"
#include "captura/interfaces.h"
#include "dadevi/opcoes.h"
#include "interface/contrato/interface_dadevi.h"
#include "protocolo/codec/mensagens.h"

namespace kiv::codificacao {
class CodificadorJpeg;
class EmpacotadorQuadros;
class PoolCodificacao;
}  // namespace kiv::codificacao
namespace kiv::protocolo {
class Canal;
class Conexao;
}  // namespace kiv::protocolo
namespace kiv::transferencias {
class GerenciadorTransferencias;
}

namespace kiv::dadevi {

class FimSolicitado;
class InjetorDaSessao;

// 1000 / fps, integer division (33 at 30, 16 at 60); 1000 for anything below 1.
std::int32_t periodo_quadro_ms(std::int32_t fps);

// The injector's event for a technician's PACOTE_MOUSE: kinds 2 to 5 (press, release,
// vertical and horizontal wheel) become kind - 1 and every other kind a plain move; the
// button is kept when it is 1 to 3, else 0.
captura::EventoPonteiro evento_do_mouse(const codec::MensagemMouse& mouse);

// What a session uses of the agent; everything here outlives the session.
struct AmbienteSessao {
    contrato::InterfaceDadevi& interface;
    base::RegistroDadevi& registro;
    base::Auditoria& auditoria;
    const Opcoes& opcoes;
    // Two or more frame messages unacknowledged this long end the session.
    std::chrono::milliseconds confirmacao_quadros;
    // A send during which the technician takes no byte for this long ends the session.
    std::chrono::milliseconds envio_sem_progresso;
};

// Owns the capturer, the injector, the encoders, the transfer manager and the count of
// frames in flight of one session, on a connection whose handshake and consent are done.
//
// Lifetime: `iniciar` once; when it succeeded, `executar` until the session ends; `parar`
// (also run by the destructor) ends the input thread, releases what the technician held,
// hides the tab and lets everything go. The connection and the channel must outlive it.
//
// Threads: `iniciar`, `executar`, `parar` and the destructor on the handling thread;
// `pedir_fim` from any thread.
class Sessao {
  public:
    Sessao(AmbienteSessao ambiente, protocolo::Conexao& conexao, protocolo::Canal& canal,
           base::ContextoAuditoria contexto, bool nao_supervisionado);
    ~Sessao();
    Sessao(const Sessao&) = delete;
    Sessao& operator=(const Sessao&) = delete;

    // Prepares capture, input and encoding, takes the first frame, accepts the session
    // request with its size, shows the tab and starts the input thread. False when the
    // machine cannot capture, input or encode: the refusal was sent then, and nothing runs.
    bool iniciar();
    // The frame loop, until this side asks for the end, the technician leaves or stops
    // responding, or capture, encoding or sending fails; then the end message (for an end
    // asked for here) and `parar`.
    void executar();
    // Idempotent.
    void parar();

    // Ends the frame loop at its next look (the tab's end request, the agent's shutdown).
    void pedir_fim();

  private:
    bool preparar_captura();
    bool capturar_primeiro_quadro();
    void mostrar_aba();
    void laco_entrada();
    // One turn of the frame loop; false when the session is to end.
    bool esperar_confirmacoes();
    void despedir_se_local();
    bool enviar_quadro(const std::uint8_t* pacote, std::size_t tamanho);
    void quadro_confirmado();

    const AmbienteSessao ambiente_;
    protocolo::Conexao& conexao_;
    protocolo::Canal& canal_;
    const base::ContextoAuditoria contexto_;
    const bool nao_supervisionado_;

    // Capturer first, injector second, encoder third; let go in reverse order.
    std::unique_ptr<captura::CapturadorTela> capturador_;
    std::unique_ptr<captura::InjetorEntrada> injetor_;
    std::unique_ptr<codificacao::CodificadorJpeg> codificador_;
    // Encoders for large changes, one per core (the frame loop being one of them).
    std::unique_ptr<codificacao::PoolCodificacao> pool_;
    // The largest packet, allocated once for the whole session.
    std::unique_ptr<codificacao::EmpacotadorQuadros> empacotador_;
    captura::QuadroTela quadro_;
    // Only this object owns the manager, so that the end destroys it; the tab's actions
    // hold weak references.
    std::shared_ptr<transferencias::GerenciadorTransferencias> transferencias_;
    std::shared_ptr<FimSolicitado> fim_solicitado_;
    std::unique_ptr<InjetorDaSessao> injetor_da_sessao_;
    bool iniciada_ = false;  // the tab is shown and the session audited as started
    bool parada_ = false;
    bool encerrado_localmente_ = false;

    // Guard the fields below; every change is followed by a notify_all.
    std::mutex mutex_;
    std::condition_variable cond_;
    std::int32_t quadros_em_voo_ = 0;
    bool entrada_ativa_ = false;  // the input thread still reads
    bool fim_pedido_ = false;

    // Last: it reads through the members above until parar joins it.
    std::jthread thread_entrada_;
};

}  // namespace kiv::dadevi
