// Shows one scene of the agent's windows with made-up data and no agent behind them:
//   kiv-demo-interface [--cena janela-servidor|janela-local|janela-ligado|nao-supervisionado|
//                       nao-supervisionado-erro|nao-supervisionado-ligado|consentimento|
//                       aba|aba-recolhida]
// When the scene's window has been drawn, prints "PRONTO <X window id>" on standard
// output, so a script can take its screenshot; the program then runs until it is closed.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "interface/interface_linux.h"

using namespace kiv::interface;

namespace {

// Answers like the agent would, without storing anything.
class DadeviDemonstracao : public kiv::contrato::OperacoesDadevi {
  public:
    // Keeps only a reference, so the interface must outlive this object; `main` declares it first
    // for that reason.
    explicit DadeviDemonstracao(kiv::contrato::InterfaceDadevi& interface)
        : interface_(interface) {}
    void nova_senha() override {
        // A fixed sequence, so each run shows the same passwords: the first call turns 482913 into
        // 3824292776, whose last six digits are 292776. The LL matters because that product does
        // not fit in 32 bits.
        numero_ = static_cast<int>((numero_ * 7919LL + 104729) % 1000000);
        char texto[16];
        // Both halves are padded with zeros, so 5042 is shown as "005 042" and the text keeps its
        // two groups of three digits.
        std::snprintf(texto, sizeof texto, "%03d %03d", numero_ / 1000, numero_ % 1000);
        interface_.atualizar_senha(texto);
    }
    bool validar_senha_fixa(const std::string& senha, std::string& erro) override {
        if (senha.size() < 8) {
            erro = "A senha precisa ter pelo menos 8 caracteres.";
            return false;
        }
        return true;
    }
    bool definir_senha_fixa(const std::string&, std::string&) override {
        interface_.atualizar_nao_supervisionado(true);
        return true;
    }
    void remover_senha_fixa() override { interface_.atualizar_nao_supervisionado(false); }

  private:
    kiv::contrato::InterfaceDadevi& interface_;
    int numero_ = 482913;
};

// State shared by the GTK callbacks below, which receive it as a raw pointer. It lives on the
// stack of `main` and stays valid because `gtk_main` returns before it is destroyed.
struct Cena {
    std::string nome;
    std::string titulo;  // of the window to announce
    InterfaceLinux* interface = nullptr;
    bool anunciado = false;
};

// Looks only at mapped toplevels, so a window that was built but is not on screen gives null. The
// result is borrowed from GTK, and only the list's own nodes are freed here.
GtkWidget* janela_visivel(const std::string& titulo) {
    GtkWidget* achada = nullptr;
    GList* lista = gtk_window_list_toplevels();
    for (GList* l = lista; l != nullptr; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        const char* t = gtk_window_get_title(GTK_WINDOW(w));
        if (gtk_widget_get_mapped(w) && t != nullptr && titulo == t) {
            achada = w;
        }
    }
    g_list_free(lista);
    return achada;
}

// Looks the window up again, since it may have closed between the drawing and this idle call.
// Several drawings can queue this function more than once; `anunciado` keeps the line to a single
// print.
gboolean anunciar(gpointer dado) {
    auto* cena = static_cast<Cena*>(dado);
    GtkWidget* w = janela_visivel(cena->titulo);
    if (w == nullptr || cena->anunciado) {
        return G_SOURCE_REMOVE;
    }
    cena->anunciado = true;
    // Waits until the X server has handled the requests sent so far, so the drawing has reached it
    // before the script reads the line.
    gdk_display_sync(gdk_display_get_default());
    std::printf("PRONTO 0x%lx\n", GDK_WINDOW_XID(gtk_widget_get_window(w)));
    // Standard output to a pipe is buffered in full, so without this the script would not see the
    // line while the program runs.
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

// The frame is still being drawn here, so the announcement is left to an idle call of a priority
// below GTK's redraws. Returning FALSE lets the drawing go on.
gboolean depois_de_desenhar(GtkWidget*, cairo_t*, gpointer dado) {
    g_idle_add_full(G_PRIORITY_LOW, anunciar, dado, nullptr);
    return FALSE;
}

// Waits for the scene's window to be mapped, then announces it after its next drawing.
gboolean procurar_janela(gpointer dado) {
    auto* cena = static_cast<Cena*>(dado);
    GtkWidget* w = janela_visivel(cena->titulo);
    if (w == nullptr) {
        return G_SOURCE_CONTINUE;
    }
    g_signal_connect_after(w, "draw", G_CALLBACK(depois_de_desenhar), cena);
    // The window may have been drawn before the handler was connected, and an idle window might
    // not draw again by itself.
    gtk_widget_queue_draw(w);
    return G_SOURCE_REMOVE;
}

// Depth-first search by widget name that stops at the first match and gives null when there is
// none.
GtkWidget* procurar_por_nome(GtkWidget* raiz, const char* nome) {
    if (g_strcmp0(gtk_widget_get_name(raiz), nome) == 0) {
        return raiz;
    }
    GtkWidget* achado = nullptr;
    if (GTK_IS_CONTAINER(raiz)) {
        GList* filhos = gtk_container_get_children(GTK_CONTAINER(raiz));
        for (GList* l = filhos; l != nullptr && achado == nullptr; l = l->next) {
            achado = procurar_por_nome(GTK_WIDGET(l->data), nome);
        }
        g_list_free(filhos);
    }
    return achado;
}

// Types two different passwords and presses "Salvar", so the red message shows.
gboolean errar_senha(gpointer dado) {
    auto* cena = static_cast<Cena*>(dado);
    GtkWidget* d = janela_visivel("KIV Dazovo — Acesso não supervisionado");
    if (d == nullptr) {
        return G_SOURCE_CONTINUE;
    }
    // The two texts have 11 and 8 characters, so both pass the length rule of `validar_senha_fixa`
    // and the difference between them is what remains to report.
    gtk_entry_set_text(GTK_ENTRY(procurar_por_nome(d, "CampoSenhaFixa")), "cafe2024pao");
    gtk_entry_set_text(GTK_ENTRY(procurar_por_nome(d, "CampoRepetirSenhaFixa")), "cafe2024");
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    // The announcement is armed only after the response, so the drawing it waits for comes after
    // the failed attempt.
    g_timeout_add(20, procurar_janela, cena);
    return G_SOURCE_REMOVE;
}

gboolean abrir_nao_supervisionado(gpointer dado) {
    auto* cena = static_cast<Cena*>(dado);
    if (cena->nome == "nao-supervisionado-erro") {
        g_timeout_add(20, errar_senha, cena);
    } else {
        g_timeout_add(20, procurar_janela, cena);
    }
    // The timers above are armed before this click, so they are already in place if the click's
    // handler runs a main loop of its own for the dialog.
    gtk_button_clicked(
        GTK_BUTTON(procurar_por_nome(cena->interface->estado()->janela, "BotaoNaoSupervisionado")));
    return G_SOURCE_REMOVE;
}

// One finished, one failed and one running transfer, so the list shows three different states.
// Each call builds the same values, so the running one stays where it is.
std::vector<kiv::contrato::InfoTransferencia> transferencias_exemplo() {
    using kiv::contrato::DirecaoTransferencia;
    std::vector<kiv::contrato::InfoTransferencia> lista(3);
    lista[0] = {1,
                DirecaoTransferencia::entrada,
                "planilha-orcamento-2026.xlsx",
                482304,
                482304,
                0,
                -1,
                kiv::contrato::TRANSF_CONCLUIDA,
                "Recebido e conferido",
                "/tmp/planilha-orcamento-2026.xlsx"};
    lista[1] = {2,  DirecaoTransferencia::saida,  "foto-da-tela-com-erro.png",     2306867, 0, 0,
                -1, kiv::contrato::TRANSF_FALHOU, "O Visitante recusou o arquivo", ""};
    lista[2] = {3,
                DirecaoTransferencia::saida,
                "relatorio-anual-completo-versao-final.pdf",
                4194304,
                1048576,
                2097152,
                2,
                kiv::contrato::TRANSF_ANDAMENTO,
                "Enviando",
                ""};
    return lista;
}

}  // namespace

int main(int argc, char** argv) {
    std::string nome = "janela-servidor";
    // The bound leaves out a "--cena" with no value after it, and when the option is repeated the
    // last one wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--cena") == 0) {
            nome = argv[i + 1];
        }
    }
    // Must come before GTK is initialised, which opens the display. X11 is tried first, as the id
    // printed by `anunciar` is an X window id.
    gdk_set_allowed_backends("x11,wayland");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "kiv-demo-interface: não foi possível abrir o display\n");
        return 1;
    }
    auto interface = std::make_unique<InterfaceLinux>();
    DadeviDemonstracao dadevi(*interface);
    // Starts with the main window's title; the scenes that announce another window replace it
    // below.
    Cena cena{nome, "KIV Dazovo — Dadevi", interface.get()};

    const bool servidor = nome != "janela-local";
    interface->construir_janela(&dadevi, {"192.168.0.23", "10.8.0.2"}, 7450, true, servidor);
    // Called after the window is built, because it sends the new password to the interface at
    // once.
    dadevi.nova_senha();
    interface->atualizar_situacao("Aguardando conexão do Visitante.");
    if (servidor) {
        interface->atualizar_servidor("318 274 905", true, "Conectado ao servidor");
    }
    if (nome == "janela-ligado" || nome == "nao-supervisionado-ligado") {
        interface->atualizar_nao_supervisionado(true);
    }

    // Matches the prefix, so it takes all three unattended scenes; `abrir_nao_supervisionado` then
    // tells the error one apart.
    if (nome.rfind("nao-supervisionado", 0) == 0) {
        cena.titulo = "KIV Dazovo — Acesso não supervisionado";
        g_idle_add(abrir_nao_supervisionado, &cena);
    } else if (nome == "consentimento") {
        cena.titulo = "KIV Dazovo — Permitir acesso?";
        // From another thread, as the agent's intake does.
        std::thread([&interface] {
            auto resposta = interface->pedir_consentimento(
                {"Visitante", "SUPORTE-NOTE-07", "203.0.113.45:51324"});
            (void)resposta;
        }).detach();
        // The dialog is requested by the other thread at no fixed moment, so its window is polled
        // for here every 20 ms.
        g_timeout_add(20, procurar_janela, &cena);
    } else if (nome == "aba" || nome == "aba-recolhida") {
        cena.titulo = "KIV Dazovo — Sessão remota ativa";
        kiv::contrato::InfoSessao info;
        info.visitante = "Visitante";
        info.computador = "SUPORTE-NOTE-07";
        info.endereco = "203.0.113.45";
        // Moves the start back by 1 h 2 min 5 s, so the session looks as if it had been running
        // for a while.
        info.inicio -= std::chrono::seconds(3725);
        info.pasta_recebidos = "/tmp";
        info.nao_supervisionado = nome == "aba";  // an unattended session starts expanded
        kiv::contrato::AcoesSessao acoes;
        acoes.encerrar = [] {};
        // Refuses whatever file is given, with a message, so the failure path of sending can be
        // shown without a transfer.
        acoes.enviar_arquivo = [](const std::filesystem::path&, std::string& erro) {
            erro = "Selecione um arquivo (pastas não são enviadas).";
            return false;
        };
        acoes.cancelar_transferencia = [](std::uint32_t) {};
        acoes.listar_transferencias = [] { return transferencias_exemplo(); };
        interface->mostrar_sessao_ativa(std::move(info), std::move(acoes));
        g_timeout_add(20, procurar_janela, &cena);
    } else {
        // The main window scenes end up here, and so does an unknown scene name, which shows the
        // same window as the default.
        g_timeout_add(20, procurar_janela, &cena);
    }
    // The idle calls and timers registered above run only from here on, on this thread.
    gtk_main();
    return 0;
}
