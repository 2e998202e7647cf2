// GTK in tests: one Xvfb for the whole test process, the main loop pumped until a condition
// holds, and widgets found by their names. Header only, so only the executables that link
// GTK see it.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "testes/comum/processo.h"

namespace kiv::testes {

// Opens GTK on a private Xvfb, once per process: GTK cannot be reopened on another display,
// so every GTK test of an executable shares this one. Reuses a display some other fixture
// already opened. False when neither Xvfb nor GTK could start.
inline bool abrir_gtk_em_xvfb(int largura = 1024, int altura = 768) {
    static const bool aberto = [&] {
        if (gdk_display_get_default() != nullptr) {
            return true;
        }
        // Lives until the process exits, after the last GTK call.
        static std::unique_ptr<Xvfb> servidor;
        try {
            servidor = std::make_unique<Xvfb>(largura, altura);
        } catch (const std::exception&) {
            return false;
        }
        setenv("DISPLAY", servidor->display().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        // No accessibility bus or settings daemon in a test: keep GTK from looking for them.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return aberto;
}

// Runs main-loop iterations until the condition holds or the limit passes; returns the
// condition's last value. Never sleeps: each iteration blocks until an event arrives or
// the short wake-up source fires.
inline bool esperar_ate(const std::function<bool()>& condicao,
                        std::chrono::milliseconds limite = std::chrono::seconds(5)) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    guint despertador = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = condicao();
    while (!ok && std::chrono::steady_clock::now() < fim) {
        g_main_context_iteration(nullptr, TRUE);
        ok = condicao();
    }
    g_source_remove(despertador);
    return ok;
}

// Lets every pending event and idle source run.
inline void escoar_eventos() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

namespace detalhe {
inline void procurar(GtkWidget* w, const char* nome, GtkWidget** achado) {
    if (*achado != nullptr) {
        return;
    }
    if (g_strcmp0(gtk_widget_get_name(w), nome) == 0) {
        *achado = w;
        return;
    }
    if (GTK_IS_CONTAINER(w)) {
        struct Busca {
            const char* nome;
            GtkWidget** achado;
        } b{nome, achado};
        gtk_container_forall(
            GTK_CONTAINER(w),
            [](GtkWidget* filho, gpointer dados) {
                auto* busca = static_cast<Busca*>(dados);
                procurar(filho, busca->nome, busca->achado);
            },
            &b);
    }
}
}  // namespace detalhe

// The first widget under raiz (raiz included) whose name is nome, or null.
inline GtkWidget* achar_widget(GtkWidget* raiz, const char* nome) {
    GtkWidget* achado = nullptr;
    if (raiz != nullptr) {
        detalhe::procurar(raiz, nome, &achado);
    }
    return achado;
}

// The toplevel window with this title, or null.
inline GtkWidget* achar_janela(const char* titulo) {
    GtkWidget* achada = nullptr;
    GList* lista = gtk_window_list_toplevels();
    for (GList* l = lista; l != nullptr; l = l->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), titulo) == 0) {
            achada = GTK_WIDGET(l->data);
        }
    }
    g_list_free(lista);
    return achada;
}

// The first label under raiz whose text is texto, or null.
inline GtkWidget* achar_rotulo(GtkWidget* raiz, const std::string& texto) {
    if (raiz == nullptr) {
        return nullptr;
    }
    if (GTK_IS_LABEL(raiz) && texto == gtk_label_get_text(GTK_LABEL(raiz))) {
        return raiz;
    }
    GtkWidget* achado = nullptr;
    if (GTK_IS_CONTAINER(raiz)) {
        GList* filhos = gtk_container_get_children(GTK_CONTAINER(raiz));
        for (GList* l = filhos; l != nullptr && achado == nullptr; l = l->next) {
            achado = achar_rotulo(GTK_WIDGET(l->data), texto);
        }
        g_list_free(filhos);
    }
    return achado;
}

inline bool tem_classe(GtkWidget* w, const char* classe) {
    return gtk_style_context_has_class(gtk_widget_get_style_context(w), classe) != FALSE;
}

}  // namespace kiv::testes
