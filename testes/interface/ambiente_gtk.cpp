/*
 * Gives the interface tests a GTK that runs on a virtual display, along with helpers to find
 * widgets, wait on the main loop and play a script of steps. The environment registered here
 * points the process at its own display, bus and home before GTK starts. Searches inside a window
 * go through descendentes, while searches for windows consider only the visible toplevels. A
 * Roteiro is filled with quando and started with iniciar; from then on a GLib timeout drives it,
 * so it advances only while some main loop runs, including the nested loop of a modal dialog.
 */
#include "testes/interface/ambiente_gtk.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "testes/comum/processo.h"

namespace kiv::testes::telas {

using kiv::testes::BarramentoPrivado;
using kiv::testes::PastaTemporaria;
using kiv::testes::VariavelAmbiente;
using kiv::testes::Xvfb;

namespace {

// One display, one bus and a private home for the whole process: GTK can be initialised
// only once, and nothing may reach the real user's session or files.
class AmbienteGtk : public ::testing::Environment {
  public:
    void SetUp() override {
        // With --gtest_repeat this can run again in the same process; the display already open is
        // then kept.
        if (gdk_display_get_default() != nullptr) {
            return;
        }
        xvfb_ = std::make_unique<Xvfb>(1024, 768);
        barramento_ = std::make_unique<BarramentoPrivado>();
        pasta_ = std::make_unique<PastaTemporaria>();
        const std::string casa = pasta_->caminho().string();
        for (const auto& [nome, valor] : std::vector<std::pair<const char*, std::string>>{
                 {"DISPLAY", xvfb_->display()},
                 {"DBUS_SESSION_BUS_ADDRESS", barramento_->endereco()},
                 {"GDK_BACKEND", "x11"},
                 {"NO_AT_BRIDGE", "1"},
                 {"GSETTINGS_BACKEND", "memory"},
                 {"GTK_USE_PORTAL", "0"},
                 {"HOME", casa},
                 {"XDG_CONFIG_HOME", casa + "/config"},
                 {"XDG_DATA_HOME", casa + "/data"},
                 {"XDG_CACHE_HOME", casa + "/cache"}}) {
            variaveis_.push_back(std::make_unique<VariavelAmbiente>(nome, valor));
        }
        variaveis_.push_back(std::make_unique<VariavelAmbiente>("WAYLAND_DISPLAY", std::nullopt));
        // GTK reads these variables as it starts, so the call has to come after all of them are
        // set.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK não iniciou em " << xvfb_->display();
    }

  private:
    // Members are destroyed in reverse order, so the variables go first and the display they refer
    // to goes last.
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<BarramentoPrivado> barramento_;
    std::unique_ptr<PastaTemporaria> pasta_;
    std::vector<std::unique_ptr<VariavelAmbiente>> variaveis_;
};

// Registration happens during static initialisation, before RUN_ALL_TESTS, and GoogleTest takes
// ownership of the object.
[[maybe_unused]] ::testing::Environment* const ambiente =
    ::testing::AddGlobalTestEnvironment(new AmbienteGtk);

// Does nothing but wake a blocked main loop iteration, and keeps its timer alive.
gboolean despertar(gpointer) {
    return G_SOURCE_CONTINUE;
}

void juntar_filhos(GtkWidget* widget, gpointer dado) {
    static_cast<std::vector<GtkWidget*>*>(dado)->push_back(widget);
}

std::vector<GtkWidget*> janelas_visiveis() {
    std::vector<GtkWidget*> visiveis;
    GList* lista = gtk_window_list_toplevels();
    for (GList* l = lista; l != nullptr; l = l->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            visiveis.push_back(GTK_WIDGET(l->data));
        }
    }
    // Frees the list alone. The widgets still belong to GTK, so the returned pointers are good
    // only until their windows are destroyed.
    g_list_free(lista);
    return visiveis;
}

}  // namespace

std::string texto(GtkWidget* rotulo) {
    return gtk_label_get_text(GTK_LABEL(rotulo));
}

// Walks breadth first, using the result as its own queue: the root comes first, then its children,
// then theirs. The loop goes by index because each callback may reallocate the vector.
// gtk_container_forall also reaches internal children, which gtk_container_foreach would skip.
std::vector<GtkWidget*> descendentes(GtkWidget* raiz) {
    std::vector<GtkWidget*> todos{raiz};
    for (size_t i = 0; i < todos.size(); ++i) {
        if (GTK_IS_CONTAINER(todos[i])) {
            gtk_container_forall(GTK_CONTAINER(todos[i]), juntar_filhos, &todos);
        }
    }
    return todos;
}

// The condition is tested once before the loop runs, so one that already holds returns at once,
// and a limit of zero still gets that single test.
bool esperar_ate(const std::function<bool()>& condicao, std::chrono::milliseconds limite) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    // Bounds each blocking iteration, so the deadline is noticed even when nothing happens.
    guint relogio = g_timeout_add(20, despertar, nullptr);
    bool ok = condicao();
    while (!ok && std::chrono::steady_clock::now() < fim) {
        g_main_context_iteration(nullptr, TRUE);
        ok = condicao();
    }
    g_source_remove(relogio);
    return ok;
}

void processar_pendentes() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Returns the match nearest the root, or null. A widget that was never named reports its type's
// name, such as GtkLabel.
GtkWidget* procurar_por_nome(GtkWidget* raiz, const char* nome) {
    for (GtkWidget* w : descendentes(raiz)) {
        if (g_strcmp0(gtk_widget_get_name(w), nome) == 0) {
            return w;
        }
    }
    return nullptr;
}

std::vector<GtkWidget*> rotulos(GtkWidget* raiz) {
    std::vector<GtkWidget*> encontrados;
    for (GtkWidget* w : descendentes(raiz)) {
        if (GTK_IS_LABEL(w)) {
            encontrados.push_back(w);
        }
    }
    return encontrados;
}

GtkWidget* rotulo_com_texto(GtkWidget* raiz, const std::string& texto) {
    for (GtkWidget* w : rotulos(raiz)) {
        // The parameter hides the function texto in this scope, hence the direct GTK call. The
        // match is exact.
        if (texto == gtk_label_get_text(GTK_LABEL(w))) {
            return w;
        }
    }
    return nullptr;
}

GtkWidget* janela_com_titulo(const std::string& titulo) {
    for (GtkWidget* w : janelas_visiveis()) {
        const char* t = gtk_window_get_title(GTK_WINDOW(w));
        // An untitled window gives null, which must not reach the std::string comparison.
        if (t != nullptr && titulo == t) {
            return w;
        }
    }
    return nullptr;
}

int janelas_abertas(const char* titulo) {
    int n = 0;
    for (GtkWidget* w : janelas_visiveis()) {
        n += g_strcmp0(gtk_window_get_title(GTK_WINDOW(w)), titulo) == 0 ? 1 : 0;
    }
    return n;
}

GtkWidget* mensagem_com_texto(const std::string& texto) {
    for (GtkWidget* w : janelas_visiveis()) {
        if (!GTK_IS_MESSAGE_DIALOG(w)) {
            continue;
        }
        gchar* t = nullptr;
        // g_object_get hands back a copy of the string, which has to be freed on both outcomes, so
        // the comparison is stored first.
        g_object_get(w, "text", &t, nullptr);
        bool igual = t != nullptr && texto == t;
        g_free(t);
        if (igual) {
            return w;
        }
    }
    return nullptr;
}

bool tem_classe(GtkWidget* widget, const char* classe) {
    return gtk_style_context_has_class(gtk_widget_get_style_context(widget), classe);
}

std::string icone_do_botao(GtkWidget* botao) {
    GtkWidget* imagem = gtk_button_get_image(GTK_BUTTON(botao));
    if (imagem == nullptr) {
        return {};
    }
    const gchar* nome = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(imagem), &nome, nullptr);
    // The name belongs to the image and is copied here. An image without an icon name gives the
    // same empty string as a button without an image.
    return nome != nullptr ? nome : "";
}

Roteiro& Roteiro::quando(std::string descricao, std::function<bool()> condicao,
                         std::function<void()> acao) {
    passos_.push_back({std::move(descricao), std::move(condicao), std::move(acao)});
    return *this;
}

// The limit applies to each step separately, and the first step's clock starts here. GLib keeps a
// bare pointer to this object, so it must stay at the same address while the script runs.
void Roteiro::iniciar(std::chrono::milliseconds limite_por_passo) {
    limite_ = limite_por_passo;
    inicio_passo_ = std::chrono::steady_clock::now();
    fonte_ = g_timeout_add(5, passo, this);
}

Roteiro::~Roteiro() {
    // passo sets the id to 0 whenever it ends the source itself, so a source that is already gone
    // is not removed twice.
    if (fonte_ != 0) {
        g_source_remove(fonte_);
    }
}

// One tick of the script, which completes one step at most. GLib does not re-enter a source during
// its own callback, so an action that blocks in a nested loop holds back the later steps until it
// returns.
gboolean Roteiro::passo(gpointer dado) {
    auto* r = static_cast<Roteiro*>(dado);
    if (r->falhou_) {
        // Cancels whatever dialog is still open (a cancelled question may reopen the dialog
        // under it) until the nested loops have all ended.
        bool algum = false;
        for (GtkWidget* w : janelas_visiveis()) {
            if (GTK_IS_DIALOG(w)) {
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
                algum = true;
            }
        }
        if (!algum) {
            r->fonte_ = 0;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }
    if (r->terminou()) {
        r->fonte_ = 0;
        return G_SOURCE_REMOVE;
    }
    Passo& p = r->passos_[r->proximo_];
    if (p.condicao()) {
        ++r->proximo_;
        // The next step's clock starts before this action runs, so the action's time counts
        // against it: with a limit of 2 s, an action lasting 0.5 s leaves 1.5 s.
        r->inicio_passo_ = std::chrono::steady_clock::now();
        p.acao();
        return G_SOURCE_CONTINUE;
    }
    if (std::chrono::steady_clock::now() - r->inicio_passo_ > r->limite_) {
        ADD_FAILURE() << "o passo não aconteceu a tempo: " << p.descricao;
        // ADD_FAILURE does not stop the test, so this flag turns the next ticks to closing
        // dialogs, which lets a test blocked in one return.
        r->falhou_ = true;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace kiv::testes::telas
