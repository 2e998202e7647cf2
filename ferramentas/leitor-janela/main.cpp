// kiv-leitor-janela: what a screen reader sees of the agent's windows, for the tests and the
// demonstration, which must type the session password the window shows and press the
// consent dialog's buttons where they are drawn.
//
//   kiv-leitor-janela senha [SEGUNDOS]
//       waits for the session password label ("123 456") and prints the six digits;
//   kiv-leitor-janela id [SEGUNDOS]
//       waits for the server ID label ("123 456 789") and prints the nine digits;
//   kiv-leitor-janela botao TITULO ROTULO [SEGUNDOS]
//       waits for a button with that label in a window with that title and prints the
//       screen coordinates of its centre, "X Y";
//   kiv-leitor-janela ausente TITULO ROTULO [SEGUNDOS]
//       waits until that window shows no button with that label (the dialog took the
//       click and closed) and prints nothing;
//   kiv-leitor-janela janela TITULO [SEGUNDOS]
//       the same for the centre of the window itself;
//   kiv-leitor-janela rotulo EXPRESSAO [SEGUNDOS]
//       waits for a shown label whose whole text matches the regular expression and prints
//       that text;
//   kiv-leitor-janela componente TITULO NOME [SEGUNDOS]
//       waits for anything shown with that accessible name (a field, a drawing area...) in a
//       window with that title and prints its screen rectangle, "X Y LARGURA ALTURA";
//   kiv-leitor-janela caracteres TITULO NOME [SEGUNDOS]
//       the same search, printing how many characters the text of that component holds
//       (a password field shows one bullet for each);
//   kiv-leitor-janela varrer
//       walks every object of every window once, asking for its name, role, state set and
//       children, as a screen reader does when it starts.
// Exit 0 when found (ausente: once gone), 1 when the limit came first, 2 for a usage error.
//
// Needs the session bus of the agent (DBUS_SESSION_BUS_ADDRESS), through which the
// accessibility bus is found.
#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace {

constexpr int PROFUNDIDADE_MAXIMA = 40;

std::string texto(gchar* t) {
    std::string s = t != nullptr ? t : "";
    g_free(t);
    return s;
}

struct Busca {
    // A label whose name matches, or a push button with that name inside a frame or dialog
    // with that title.
    std::optional<std::regex> rotulo;
    std::string titulo;
    std::string botao;            // empty: the window itself
    bool qualquer_papel = false;  // componente: any role, and its rectangle is printed
    bool so_visiveis = false;     // rotulo: a window keeps old texts in hidden labels
    bool caracteres = false;      // componente: the length of its text instead
    bool ausente = false;         // botao: any shown button of that label, without waiting
                                  // for it to stop moving
};

std::optional<std::string> tamanho_do_texto(AtspiAccessible* a) {
    AtspiText* t = atspi_accessible_get_text_iface(a);
    if (t == nullptr) {
        return std::nullopt;
    }
    GError* erro = nullptr;
    const gint n = atspi_text_get_character_count(t, &erro);
    g_object_unref(t);
    if (erro != nullptr) {
        g_error_free(erro);
        return std::nullopt;
    }
    return std::to_string(n);
}

std::optional<std::string> retangulo(AtspiAccessible* a) {
    AtspiComponent* componente = atspi_accessible_get_component_iface(a);
    if (componente == nullptr) {
        return std::nullopt;
    }
    AtspiRect* r = atspi_component_get_extents(componente, ATSPI_COORD_TYPE_SCREEN, nullptr);
    g_object_unref(componente);
    std::optional<std::string> texto_retangulo;
    if (r != nullptr && r->width > 0 && r->height > 0) {
        texto_retangulo = std::to_string(r->x) + " " + std::to_string(r->y) + " " +
                          std::to_string(r->width) + " " + std::to_string(r->height);
    }
    g_free(r);
    return texto_retangulo;
}

std::optional<std::string> extensao(AtspiAccessible* a) {
    AtspiComponent* componente = atspi_accessible_get_component_iface(a);
    if (componente == nullptr) {
        return std::nullopt;
    }
    AtspiRect* r = atspi_component_get_extents(componente, ATSPI_COORD_TYPE_SCREEN, nullptr);
    g_object_unref(componente);
    std::optional<std::string> texto_centro;
    if (r != nullptr && r->width > 0 && r->height > 0) {
        texto_centro =
            std::to_string(r->x + r->width / 2) + " " + std::to_string(r->y + r->height / 2);
    }
    g_free(r);
    return texto_centro;
}

bool visivel(AtspiAccessible* a) {
    AtspiStateSet* estados = atspi_accessible_get_state_set(a);
    const bool sim = estados != nullptr && atspi_state_set_contains(estados, ATSPI_STATE_SHOWING) &&
                     atspi_state_set_contains(estados, ATSPI_STATE_VISIBLE);
    if (estados != nullptr) {
        g_object_unref(estados);
    }
    return sim;
}

// A button a click would press: shown, and neither greyed out nor disabled (a press on an
// insensitive button is dropped without a trace).
bool clicavel(AtspiAccessible* a) {
    AtspiStateSet* estados = atspi_accessible_get_state_set(a);
    const bool sim = estados != nullptr && atspi_state_set_contains(estados, ATSPI_STATE_SHOWING) &&
                     atspi_state_set_contains(estados, ATSPI_STATE_VISIBLE) &&
                     atspi_state_set_contains(estados, ATSPI_STATE_SENSITIVE) &&
                     atspi_state_set_contains(estados, ATSPI_STATE_ENABLED);
    if (estados != nullptr) {
        g_object_unref(estados);
    }
    return sim;
}

// The centre of something shown on the screen, once it stopped moving: a window that was
// just resized is placed again right after, and a click must land where it ends up.
std::optional<std::string> centro(AtspiAccessible* a) {
    if (!visivel(a)) {
        return std::nullopt;
    }
    std::optional<std::string> antes = extensao(a);
    for (int i = 0; i < 20 && antes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::optional<std::string> depois = extensao(a);
        if (depois == antes) {
            return depois;
        }
        antes = depois;
    }
    return std::nullopt;
}

std::optional<std::string> procurar(AtspiAccessible* a, const Busca& busca, bool na_janela,
                                    int profundidade) {
    if (profundidade > PROFUNDIDADE_MAXIMA) {
        return std::nullopt;
    }
    const AtspiRole papel = atspi_accessible_get_role(a, nullptr);
    const std::string nome = texto(atspi_accessible_get_name(a, nullptr));
    if (busca.rotulo && papel == ATSPI_ROLE_LABEL && std::regex_match(nome, *busca.rotulo) &&
        (!busca.so_visiveis || visivel(a))) {
        return nome;
    }
    const bool janela = papel == ATSPI_ROLE_FRAME || papel == ATSPI_ROLE_DIALOG ||
                        papel == ATSPI_ROLE_ALERT || papel == ATSPI_ROLE_WINDOW ||
                        papel == ATSPI_ROLE_FILE_CHOOSER;
    if (janela && !busca.titulo.empty()) {
        // A window kept hidden between uses keeps its tree: only the shown one counts.
        na_janela = nome == busca.titulo && visivel(a);
        if (na_janela && busca.botao.empty()) {
            return centro(a);
        }
    }
    if (na_janela && !busca.botao.empty() && papel == ATSPI_ROLE_PUSH_BUTTON &&
        nome == busca.botao && !busca.qualquer_papel) {
        if (busca.ausente && visivel(a)) {
            return "presente";
        }
        if (std::optional<std::string> c = clicavel(a) ? centro(a) : std::nullopt) {
            return c;
        }
    }
    // A field's caption carries the field's name too: its own text is not the field's.
    const bool legenda = busca.caracteres && papel == ATSPI_ROLE_LABEL;
    if (na_janela && busca.qualquer_papel && nome == busca.botao && !janela && !legenda &&
        visivel(a) && centro(a)) {
        if (std::optional<std::string> r = busca.caracteres ? tamanho_do_texto(a) : retangulo(a)) {
            return r;
        }
    }
    const gint filhos = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < filhos; ++i) {
        AtspiAccessible* filho = atspi_accessible_get_child_at_index(a, i, nullptr);
        if (filho == nullptr) {
            continue;
        }
        std::optional<std::string> achado = procurar(filho, busca, na_janela, profundidade + 1);
        g_object_unref(filho);
        if (achado) {
            return achado;
        }
    }
    return std::nullopt;
}

void varrer(AtspiAccessible* a, int profundidade) {
    if (profundidade > PROFUNDIDADE_MAXIMA) {
        return;
    }
    texto(atspi_accessible_get_name(a, nullptr));
    atspi_accessible_get_role(a, nullptr);
    if (AtspiStateSet* estados = atspi_accessible_get_state_set(a)) {
        atspi_state_set_contains(estados, ATSPI_STATE_SHOWING);
        g_object_unref(estados);
    }
    const gint filhos = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < filhos; ++i) {
        if (AtspiAccessible* filho = atspi_accessible_get_child_at_index(a, i, nullptr)) {
            varrer(filho, profundidade + 1);
            g_object_unref(filho);
        }
    }
}

int varrer_tudo() {
    if (atspi_init() < 0) {
        std::fputs("kiv-leitor-janela: barramento de acessibilidade indisponível\n", stderr);
        return 1;
    }
    AtspiAccessible* mesa = atspi_get_desktop(0);
    varrer(mesa, 0);
    g_object_unref(mesa);
    return 0;
}

int esperar(const Busca& busca, int segundos, bool so_digitos) {
    if (atspi_init() < 0) {
        std::fputs("kiv-leitor-janela: barramento de acessibilidade indisponível\n", stderr);
        return 1;
    }
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(segundos);
    do {
        AtspiAccessible* mesa = atspi_get_desktop(0);
        std::optional<std::string> achado = procurar(mesa, busca, busca.titulo.empty(), 0);
        g_object_unref(mesa);
        if (busca.ausente) {
            if (!achado) {
                return 0;
            }
        } else if (achado) {
            if (so_digitos) {
                std::erase(*achado, ' ');
            }
            std::printf("%s\n", achado->c_str());
            return 0;
        }
        // The accessibility tree has no event for "a window with this label appeared"
        // that works before the application registered, so it is looked at again.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < prazo);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string comando = argc > 1 ? argv[1] : "";
    if (comando == "senha" && argc <= 3) {
        Busca busca;
        busca.rotulo = std::regex("[0-9]{3} [0-9]{3}");
        return esperar(busca, argc == 3 ? std::atoi(argv[2]) : 20, true);
    }
    if (comando == "id" && argc <= 3) {
        Busca busca;
        busca.rotulo = std::regex("[1-9][0-9]{2} [0-9]{3} [0-9]{3}");
        return esperar(busca, argc == 3 ? std::atoi(argv[2]) : 20, true);
    }
    if (comando == "botao" && (argc == 4 || argc == 5)) {
        Busca busca;
        busca.titulo = argv[2];
        busca.botao = argv[3];
        return esperar(busca, argc == 5 ? std::atoi(argv[4]) : 20, false);
    }
    if (comando == "ausente" && (argc == 4 || argc == 5)) {
        Busca busca;
        busca.titulo = argv[2];
        busca.botao = argv[3];
        busca.ausente = true;
        return esperar(busca, argc == 5 ? std::atoi(argv[4]) : 20, false);
    }
    if (comando == "rotulo" && (argc == 3 || argc == 4)) {
        Busca busca;
        busca.rotulo = std::regex(argv[2]);
        busca.so_visiveis = true;
        return esperar(busca, argc == 4 ? std::atoi(argv[3]) : 20, false);
    }
    if (comando == "varrer" && argc == 2) {
        return varrer_tudo();
    }
    if (comando == "componente" && (argc == 4 || argc == 5)) {
        Busca busca;
        busca.titulo = argv[2];
        busca.botao = argv[3];
        busca.qualquer_papel = true;
        return esperar(busca, argc == 5 ? std::atoi(argv[4]) : 20, false);
    }
    if (comando == "caracteres" && (argc == 4 || argc == 5)) {
        Busca busca;
        busca.titulo = argv[2];
        busca.botao = argv[3];
        busca.qualquer_papel = true;
        busca.caracteres = true;
        return esperar(busca, argc == 5 ? std::atoi(argv[4]) : 20, false);
    }
    if (comando == "janela" && (argc == 3 || argc == 4)) {
        Busca busca;
        busca.titulo = argv[2];
        return esperar(busca, argc == 4 ? std::atoi(argv[3]) : 20, false);
    }
    std::fputs(
        "uso: kiv-leitor-janela senha [SEGUNDOS] | id [SEGUNDOS] | botao TITULO ROTULO "
        "[SEGUNDOS] | ausente TITULO ROTULO [SEGUNDOS] | janela TITULO [SEGUNDOS] | rotulo "
        "EXPRESSAO [SEGUNDOS] | componente "
        "TITULO NOME [SEGUNDOS] | caracteres TITULO NOME [SEGUNDOS] | varrer\n",
        stderr);
    return 2;
}
