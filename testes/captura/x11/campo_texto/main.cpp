// kiv-campo-texto-teste: a text field in a process of its own, as a real application the
// technician types into. It reads its key events and translates them itself, with its own
// copy of the keyboard map, and reports what it holds.
//
//   --gtk                  a GTK 3 window with one entry (the entry has the focus)
//   --titulo TEXTO         (--gtk) the window's title, "campo de texto" unless told
//   --nome TEXTO           (--gtk) the entry's accessible name, for tests that find it on
//                          the accessibility bus
//   --xlib                 a plain Xlib window: Xutf8LookupString on an input context,
//                          XRefreshKeyboardMapping on every MappingNotify
//   --atraso-ms N          (--xlib) takes N ms over each event it reads, as a busy client
//   --comandos-fd N        reads commands, one a line: "limpar" empties the field (without
//                          it, no commands: the field lives until it is ended)
//   --respostas-fd N       writes "pronto" once the field has the keyboard focus,
//                          "texto:" and the whole text after each change, "limpo" after
//                          "limpar"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

int fd_comandos = -1, fd_respostas = -1;

void responder(const std::string& linha) {
    const std::string s = linha + "\n";
    std::size_t feito = 0;
    while (feito < s.size()) {
        const ssize_t n = write(fd_respostas, s.data() + feito, s.size() - feito);
        if (n <= 0)
            std::exit(3);
        feito += static_cast<std::size_t>(n);
    }
}

// Whole lines read from the command descriptor so far; false at its end.
bool ler_comandos(std::string& pendente, const std::function<void(const std::string&)>& fazer) {
    char b[256];
    const ssize_t n = read(fd_comandos, b, sizeof b);
    if (n <= 0)
        return false;
    pendente.append(b, static_cast<std::size_t>(n));
    for (std::size_t fim; (fim = pendente.find('\n')) != std::string::npos;) {
        fazer(pendente.substr(0, fim));
        pendente.erase(0, fim + 1);
    }
    return true;
}

// --- GTK ---

struct Gtk {
    GtkWidget* janela = nullptr;
    GtkWidget* campo = nullptr;
    bool anunciado = false;
    bool limpando = false;  // emptying is the test's own change, not typed text
    std::string pendente;
};

void anunciar_se_pronto(Gtk* g) {
    if (!g->anunciado && gtk_window_has_toplevel_focus(GTK_WINDOW(g->janela)) &&
        gtk_widget_has_focus(g->campo)) {
        g->anunciado = true;
        responder("pronto");
    }
}

int rodar_gtk(int argc, char** argv, const std::string& titulo, const std::string& nome) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    Gtk g;
    g.janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(g.janela), titulo.c_str());
    gtk_window_set_default_size(GTK_WINDOW(g.janela), 300, 60);
    g.campo = gtk_entry_new();
    if (!nome.empty())
        atk_object_set_name(gtk_widget_get_accessible(g.campo), nome.c_str());
    gtk_container_add(GTK_CONTAINER(g.janela), g.campo);
    g_signal_connect(g.janela, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(g.campo, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer p) {
                         if (!static_cast<Gtk*>(p)->limpando)
                             responder(std::string("texto:") + gtk_entry_get_text(GTK_ENTRY(e)));
                     }),
                     &g);
    g_signal_connect_after(g.janela, "focus-in-event",
                           G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) {
                               anunciar_se_pronto(static_cast<Gtk*>(p));
                               return FALSE;
                           }),
                           &g);
    g_signal_connect(g.janela, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) {
                         // No window manager gives the focus: take it.
                         GdkWindow* gw = gtk_widget_get_window(w);
                         XSetInputFocus(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), RevertToParent,
                                        CurrentTime);
                         anunciar_se_pronto(static_cast<Gtk*>(p));
                         return FALSE;
                     }),
                     &g);
    g_signal_connect(g.janela, "notify::has-toplevel-focus",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer p) {
                         anunciar_se_pronto(static_cast<Gtk*>(p));
                     }),
                     &g);
    GIOChannel* canal = fd_comandos >= 0 ? g_io_channel_unix_new(fd_comandos) : nullptr;
    if (canal != nullptr)
        g_io_add_watch(
            canal, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
            +[](GIOChannel*, GIOCondition, gpointer p) -> gboolean {
                auto* campo = static_cast<Gtk*>(p);
                if (!ler_comandos(campo->pendente, [campo](const std::string& c) {
                        if (c == "limpar") {
                            campo->limpando = true;
                            gtk_entry_set_text(GTK_ENTRY(campo->campo), "");
                            campo->limpando = false;
                            responder("limpo");
                        }
                    })) {
                    gtk_main_quit();
                    return FALSE;
                }
                return TRUE;
            },
            &g);
    gtk_widget_show_all(g.janela);
    gtk_widget_grab_focus(g.campo);
    gtk_main();
    return 0;
}

// --- Xlib ---

int rodar_xlib(int atraso_ms) {
    if (!std::setlocale(LC_ALL, "") || !XSupportsLocale())
        return 2;
    XSetLocaleModifiers("@im=none");
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return 2;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 60, 0, 0, 0);
    XSelectInput(d, w, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
    XIM im = XOpenIM(d, nullptr, nullptr, nullptr);
    if (!im)
        return 2;
    XIC ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w,
                       XNFocusWindow, w, nullptr);
    if (!ic)
        return 2;
    XMapWindow(d, w);
    XFlush(d);
    std::string texto, pendente;
    bool anunciado = false;
    for (;;) {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (atraso_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(atraso_ms));
            if (XFilterEvent(&e, None))
                continue;
            switch (e.type) {
                case MapNotify:
                    XSetInputFocus(d, w, RevertToParent, CurrentTime);
                    break;
                case FocusIn:
                    XSetICFocus(ic);
                    if (!anunciado) {
                        anunciado = true;
                        responder("pronto");
                    }
                    break;
                case MappingNotify:
                    XRefreshKeyboardMapping(&e.xmapping);
                    break;
                case KeyPress: {
                    char b[64];
                    KeySym s = NoSymbol;
                    Status st = 0;
                    const int n = Xutf8LookupString(ic, &e.xkey, b, sizeof b - 1, &s, &st);
                    if ((st == XLookupChars || st == XLookupBoth) && n > 0) {
                        texto.append(b, static_cast<std::size_t>(n));
                        responder("texto:" + texto);
                    }
                    break;
                }
                default:
                    break;
            }
        }
        pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {fd_comandos, POLLIN, 0}};
        if (poll(p, fd_comandos >= 0 ? 2 : 1, -1) < 0)
            return 2;
        if (fd_comandos >= 0 && p[1].revents) {
            if (!ler_comandos(pendente, [&](const std::string& c) {
                    if (c == "limpar") {
                        texto.clear();
                        responder("limpo");
                    }
                }))
                return 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool gtk = false, xlib = false;
    int atraso = 0;
    std::string titulo = "campo de texto", nome;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool ha_valor = i + 1 < argc;
        if (a == "--gtk") {
            gtk = true;
        } else if (a == "--xlib") {
            xlib = true;
        } else if (a == "--titulo" && ha_valor) {
            titulo = argv[++i];
        } else if (a == "--nome" && ha_valor) {
            nome = argv[++i];
        } else if (a == "--atraso-ms" && ha_valor) {
            atraso = std::atoi(argv[++i]);
        } else if (a == "--comandos-fd" && ha_valor) {
            fd_comandos = std::atoi(argv[++i]);
        } else if (a == "--respostas-fd" && ha_valor) {
            fd_respostas = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "opção desconhecida: %s\n", a.c_str());
            return 2;
        }
    }
    if (gtk == xlib || fd_respostas < 0)
        return 2;
    return gtk ? rodar_gtk(argc, argv, titulo, nome) : rodar_xlib(atraso);
}
