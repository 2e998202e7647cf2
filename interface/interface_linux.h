// The GTK 3 window of the agent: main window, consent dialog, session tab and the small
// dialogs, behind InterfaceDadevi.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interface/contrato/interface_dadevi.h"
#include "interface/contrato/operacoes_dadevi.h"

namespace kiv::interface {

// One of the four pre-built transfer rows of the session tab.
struct LinhaTransferencia {
    GtkWidget* caixa = nullptr;
    GtkWidget* rotulo_nome = nullptr;
    GtkWidget* rotulo_direcao = nullptr;
    GtkWidget* barra = nullptr;
    GtkWidget* rotulo_estado = nullptr;
    GtkWidget* botao_cancelar = nullptr;
    GtkWidget* botao_abrir = nullptr;
    std::uint32_t id = 0;
    std::filesystem::path caminho;  // empty unless the transfer shown finished successfully
};

// Thread: construct, build the window and destroy on the thread that runs gtk_main, after
// GTK was initialised. The InterfaceDadevi operations may be called from any thread.
// Lifetime: widgets are owned by GTK and are not destroyed with this object; the shared
// state lives on until the last closure posted to the main loop has run or been dropped.
class InterfaceLinux final : public contrato::InterfaceDadevi {
  public:
    struct Estado;

    // Installs the stylesheet for the whole default screen.
    InterfaceLinux();
    // Answers a consent request still owed with `sem_resposta`.
    ~InterfaceLinux() override;
    InterfaceLinux(const InterfaceLinux&) = delete;
    InterfaceLinux& operator=(const InterfaceLinux&) = delete;

    // Builds and shows the main window. `enderecos` are this computer's IPv4 addresses;
    // `servidor` selects the ID row and the server status, otherwise the address and port
    // are shown. `dadevi` (not owned) receives the new-password and fixed-password calls.
    bool construir_janela(contrato::OperacoesDadevi* dadevi,
                          const std::vector<std::string>& enderecos, std::uint16_t porta,
                          bool rede_local, bool servidor);

    // Before construir_janela: shows the "Iniciar com a sessão" switch, which writes or
    // removes the desktop's autostart entry for `comando` (the program's path first).
    // Without this call the window has no such switch.
    void definir_inicio_automatico(std::vector<std::string> comando);

    // Runs the GTK main loop until the main window is closed; returns at once when it was
    // closed already (before the loop started).
    void executar_laco();

    // For errors that end the program before or instead of the main loop: standard error
    // and a modal message dialog.
    static void mostrar_erro_fatal(const std::string& mensagem);

    void atualizar_senha(const std::string& senha) override;
    void atualizar_situacao(const std::string& texto) override;
    void atualizar_servidor(const std::string& id, bool conectado,
                            const std::string& situacao) override;
    void atualizar_nao_supervisionado(bool ligado) override;
    std::future<contrato::RespostaConsentimento> pedir_consentimento(
        const contrato::PedidoConsentimento& pedido) override;
    void mostrar_sessao_ativa(contrato::InfoSessao info, contrato::AcoesSessao acoes) override;
    void ocultar_sessao_ativa() override;

    // The shared state, for the demo program and the tests.
    const std::shared_ptr<Estado>& estado() const { return estado_; }

  private:
    std::shared_ptr<Estado> estado_;
};

// Everything the window, the dialogs and the tab share. Touched only on the GTK thread;
// signal handlers receive a plain pointer to it.
struct InterfaceLinux::Estado : std::enable_shared_from_this<InterfaceLinux::Estado> {
    // The kept consent window's handlers point here: it goes with the state.
    ~Estado();

    contrato::OperacoesDadevi* dadevi = nullptr;

    // Main window.
    GtkWidget* janela = nullptr;
    GtkWidget* rotulo_id = nullptr;  // null without the server row
    GtkWidget* rotulo_senha = nullptr;
    GtkWidget* ponto_servidor = nullptr;   // null without the server row
    GtkWidget* rotulo_servidor = nullptr;  // null without the server row
    GtkWidget* rotulo_situacao = nullptr;
    GtkWidget* rotulo_nao_supervisionado = nullptr;
    bool nao_supervisionado = false;
    GtkWidget* marcar_inicio_automatico = nullptr;  // null without an autostart command
    std::vector<std::string> comando_inicio_automatico;
    bool fechando = false;  // the main window was closed; never cleared

    // Unattended-access dialog, while open: its state line and "Remover senha fixa" follow
    // every change of `nao_supervisionado`.
    GtkWidget* dialogo_nao_supervisionado = nullptr;
    GtkWidget* rotulo_estado_nao_supervisionado = nullptr;

    // Consent dialog: `dialogo_consentimento` while a request is shown, null otherwise. The
    // window itself is built on the first request and then kept, hidden between requests.
    GtkWidget* dialogo_consentimento = nullptr;
    GtkWidget* janela_consentimento = nullptr;
    GtkWidget* rotulo_mensagem_consentimento = nullptr;
    GtkWidget* rotulo_contagem_consentimento = nullptr;
    GtkWidget* botao_recusar_consentimento = nullptr;
    GtkWidget* rotulo_contagem = nullptr;
    std::promise<contrato::RespostaConsentimento> promessa;
    bool consentimento_pendente = false;  // `promessa` is still owed an answer
    std::int32_t segundos_restantes = 0;
    guint fonte_contagem = 0;

    // Session tab.
    GtkWidget* aba = nullptr;
    GtkWidget* aba_anterior = nullptr;  // the last session's tab, hidden
    GtkWidget* alca = nullptr;
    GtkWidget* painel = nullptr;
    GtkWidget* rotulo_tempo = nullptr;
    GtkWidget* rotulo_sem_transferencias = nullptr;
    GtkWidget* rotulo_envio = nullptr;
    GtkWidget* botao_encerrar = nullptr;
    GtkWidget* caixa_confirmacao = nullptr;
    std::vector<LinhaTransferencia> linhas;
    guint fonte_aba = 0;
    bool aba_expandida = false;
    std::int32_t aba_y = -1;
    bool pressionado = false;
    bool arrastou = false;
    double y_raiz_inicial = 0;
    std::int32_t y_janela_inicial = 0;
    contrato::InfoSessao info;
    contrato::AcoesSessao acoes;

    // The thread that runs gtk_main (the one that built this state).
    std::thread::id thread_interface = std::this_thread::get_id();
};

// Runs `funcao` on the GTK thread: at once when called there (a handler, or the main
// thread before gtk_main starts), otherwise from an idle source at the next iteration of
// the main loop. Each function runs at most once; one that is never dispatched is
// destroyed with its source. Callers capture a strong reference to the state.
void executar_na_interface(const InterfaceLinux::Estado& estado, std::function<void()> funcao);

}  // namespace kiv::interface
