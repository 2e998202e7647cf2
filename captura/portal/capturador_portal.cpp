/*
 * Negotiates a portal session and hands the frame loop the newest frame that the PipeWire
 * callbacks left in it. Creation goes from library to bus to negotiation, and any failure gives a
 * null capturer. Afterwards the two threads meet only at the session's mutex and condition
 * variable, swapping buffers instead of copying pixels.
 */
#include <chrono>

#include "captura/anotacoes.h"
#include "captura/portal/pipewire_api.h"
#include "captura/portal/portal.h"
#include "captura/portal/sessao_atual.h"
#include "captura/portal/sessao_portal.h"

namespace kiv::captura {
namespace {

class CapturadorPortal final : public CapturadorTela {
  public:
    explicit CapturadorPortal(std::shared_ptr<SessaoPortal> s) : sessao(std::move(s)) {}

    ResultadoCaptura capturar(int timeout_ms, QuadroTela& saida) override;
    std::string_view descricao() const override { return "Wayland (portal + PipeWire)"; }

  private:
    std::shared_ptr<SessaoPortal> sessao;
};

ResultadoCaptura CapturadorPortal::capturar(int timeout_ms, QuadroTela& saida) {
    SessaoPortal& s = *sessao;
    // The portal's signals ("Closed") are delivered only when this context is iterated.
    while (g_main_context_iteration(s.contexto.get(), FALSE)) {
    }

    std::unique_lock<std::mutex> trava(s.mutex_quadro);
    const auto limite = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The loop absorbs spurious wake-ups; a frame already waiting skips it, but the check below
    // still lets an ended stream win over that frame.
    while (!s.quadro_novo) {
        if (s.fluxo_terminou)
            return CAPTURA_FALHA;
        if (s.fechada)
            break;
        if (s.cond_quadro.wait_until(trava, limite) == std::cv_status::timeout)
            break;
    }
    if (s.fluxo_terminou || s.fechada)
        return CAPTURA_FALHA;
    if (!s.quadro_novo)
        return CAPTURA_SEM_MUDANCA;
    // With buffers A (previous), B (front) and C (back), the swaps leave B, C and A: the last
    // delivered frame stays intact for comparison and the oldest becomes the next copy's target.
    s.quadro_anterior.swap(s.quadro_frontal);
    s.quadro_frontal.swap(s.quadro_traseiro);
    s.quadro_novo = false;
    s.dim_frontal = s.dim_traseiro;
    saida.dados = s.quadro_frontal.data();
    saida.largura = s.dim_frontal.largura;
    saida.altura = s.dim_frontal.altura;
    saida.passo = 4 * static_cast<std::int64_t>(s.dim_frontal.largura);
    return CAPTURA_NOVO_QUADRO;
}

}  // namespace

std::unique_ptr<CapturadorTela> criar_capturador_portal() {
    if (!carregar_pipewire().carregada) {
        anotar(NivelAnotacao::aviso, "libpipewire-0.3 não encontrada; sem captura no Wayland");
        return nullptr;
    }
    auto sessao = std::make_shared<SessaoPortal>();
    GError* erro = nullptr;
    sessao->conexao.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro));
    if (erro)
        g_error_free(erro);
    if (!sessao->conexao)
        return nullptr;
    sessao->contexto.reset(g_main_context_new());
    // GLib delivers D-Bus signals to the context that was the thread's default at subscription, so
    // negotiation must run between push and pop for capturar to receive them.
    g_main_context_push_thread_default(sessao->contexto.get());
    const bool pronta = sessao->negociar();
    g_main_context_pop_thread_default(sessao->contexto.get());
    if (!pronta)
        return nullptr;
    definir_sessao_portal_atual(sessao);
    return std::make_unique<CapturadorPortal>(std::move(sessao));
}

}  // namespace kiv::captura
