// GTK under a real Xvfb for the window tests: one display and one private session bus for
// the test process (opened before the first test, unless some other fixture of the
// executable already opened GTK), plus helpers to find widgets and to drive modal dialogs.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kiv::testes::telas {

// Runs the default main context until `condicao` holds or the limit passes; returns the
// condition's last value.
bool esperar_ate(const std::function<bool()>& condicao,
                 std::chrono::milliseconds limite = std::chrono::seconds(10));

// Lets every pending event and idle source run.
void processar_pendentes();

// `raiz` and everything under it, internal children included.
std::vector<GtkWidget*> descendentes(GtkWidget* raiz);
// The first widget under `raiz` (itself included, internal children too) with that name.
GtkWidget* procurar_por_nome(GtkWidget* raiz, const char* nome);
// A label's text.
std::string texto(GtkWidget* rotulo);
// Every label under `raiz`.
std::vector<GtkWidget*> rotulos(GtkWidget* raiz);
// The first label under `raiz` whose text is exactly `texto`; null when none.
GtkWidget* rotulo_com_texto(GtkWidget* raiz, const std::string& texto);
// A visible toplevel window with that title; null when none.
GtkWidget* janela_com_titulo(const std::string& titulo);
// How many visible toplevel windows have that title. A window kept hidden between uses (the
// tab of a session that ended, the consent dialog) does not count.
int janelas_abertas(const char* titulo);
// The visible message dialog whose primary text is `texto`; null when none.
GtkWidget* mensagem_com_texto(const std::string& texto);

bool tem_classe(GtkWidget* widget, const char* classe);
// Name of the icon shown by a button made with an icon name.
std::string icone_do_botao(GtkWidget* botao);

// Steps run one after another from the main loop while a modal dialog runs its own nested
// loop: each step waits until its condition holds, then acts. When a step does not come
// true in time the test fails and every open dialog is cancelled, so the nested loops end.
class Roteiro {
  public:
    Roteiro& quando(std::string descricao, std::function<bool()> condicao,
                    std::function<void()> acao);
    // Starts stepping; the object must outlive the nested loop it drives.
    void iniciar(std::chrono::milliseconds limite_por_passo = std::chrono::seconds(10));
    ~Roteiro();
    bool terminou() const { return proximo_ >= passos_.size(); }

  private:
    struct Passo {
        std::string descricao;
        std::function<bool()> condicao;
        std::function<void()> acao;
    };
    static gboolean passo(gpointer dado);
    std::vector<Passo> passos_;
    size_t proximo_ = 0;
    bool falhou_ = false;
    guint fonte_ = 0;
    std::chrono::milliseconds limite_{};
    std::chrono::steady_clock::time_point inicio_passo_;
};

}  // namespace kiv::testes::telas
