// kiv-portal-teste: owns org.freedesktop.portal.Desktop on the session bus named by
// DBUS_SESSION_BUS_ADDRESS and implements the RemoteDesktop and ScreenCast methods the
// agent calls. Every request is answered through the "Response" signal of its Request
// path, emitted before the method's own reply (the harshest order for a client that
// subscribes late). Every call is recorded; org.kiv.PortalTeste at /org/kiv/PortalTeste
// hands the record out (Chamadas) and closes the session from the portal's side
// (FecharSessao).
//
// Options:
//   --pronto-fd N          write "pronto\n" to descriptor N once the name is owned
//   --sem-remote-desktop   export ScreenCast only
//   --modos-cursor N       AvailableCursorModes (default 7)
//   --resposta-start N     Response code of Start (default 0; 1 = user cancelled)
//   --tamanho LxA          "size" of the stream in Start's results (default absent)
//   --no N                 PipeWire node id of the stream (default 42)
//   --sem-fluxos           Start answers an empty "streams"
//   --sem-resposta METODO  never emit the Response of that method (the dialog stays open)
//   --pipewire CAMINHO     OpenPipeWireRemote connects to this PipeWire socket; without
//                          it the descriptor is one end of a socket pair kept open here
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every request method takes these options and answers with the path of its Request.
std::string pedido(const std::string& nome, const std::string& argumentos = "") {
    // The options come after whatever `argumentos` declares, so their index depends on the method:
    // 0 in CreateSession, 1 in SelectDevices and SelectSources, 2 in Start. ao_chamar reads them
    // by these indexes, so an argument added here must be matched there.
    return "<method name=\"" + nome + "\">" + argumentos +
           R"(<arg type="a{sv}" name="options" direction="in"/>)"
           R"(<arg type="o" name="handle" direction="out"/></method>)";
}

// Leading argument of the methods that act on a session already created; CreateSession has none,
// as its session path travels in the Response.
const std::string SESSAO = R"(<arg type="o" name="session_handle" direction="in"/>)";

// An input event: the session and options, then one argument of each type in `tipos`.
std::string notificacao(const std::string& nome, const std::string& tipos) {
    // The session and options are left unnamed and fixed; ao_chamar never reads them for input
    // events, it only records the whole tuple.
    std::string m = "<method name=\"" + nome + "\">" +
                    R"(<arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>)";
    // One character is one whole D-Bus type, so "udd" gives a uint32 and two doubles. A container
    // type such as "(ii)" can't be passed this way.
    for (char t : tipos)
        m += std::string("<arg type=\"") + t + R"(" direction="in"/>)";
    return m + "</method>";
}

// Describes all the interfaces in a single node, whatever path each is exported on: main and
// ao_chamar look them up by name and register them separately. The Chamadas line needs the
// raw-string delimiter x because its type "a(ssv)" contains the sequence that would end a plain
// raw string.
std::string xml() {
    return R"(<node><interface name="org.freedesktop.portal.RemoteDesktop">)" +
           pedido("CreateSession") + pedido("SelectDevices", SESSAO) +
           pedido("Start", SESSAO + R"(<arg type="s" name="parent_window" direction="in"/>)") +
           notificacao("NotifyPointerMotionAbsolute", "udd") +
           notificacao("NotifyPointerButton", "iu") +
           notificacao("NotifyPointerAxisDiscrete", "ui") +
           notificacao("NotifyKeyboardKeycode", "iu") + notificacao("NotifyKeyboardKeysym", "iu") +
           R"(<property name="AvailableDeviceTypes" type="u" access="read"/></interface>)"
           R"(<interface name="org.freedesktop.portal.ScreenCast">)" +
           pedido("SelectSources", SESSAO) + R"(<method name="OpenPipeWireRemote">)" + SESSAO +
           R"(<arg type="a{sv}" name="options" direction="in"/>)"
           R"(<arg type="h" name="fd" direction="out"/></method>)"
           R"(<property name="AvailableCursorModes" type="u" access="read"/>)"
           R"(<property name="AvailableSourceTypes" type="u" access="read"/></interface>)"
           R"(<interface name="org.freedesktop.portal.Session"><method name="Close"/>)"
           R"(<signal name="Closed"><arg type="a{sv}" name="details"/></signal></interface>)"
           R"(<interface name="org.kiv.PortalTeste">)"
           R"x(<method name="Chamadas"><arg type="a(ssv)" direction="out"/></method>)x"
           R"(<method name="FecharSessao"/></interface></node>)";
}

// What the portal answers. main fills it from the command line before the name is requested, and
// the handlers only read it afterwards, so one process has one behaviour for its whole life.
struct Config {
    bool remote_desktop = true;
    guint32 modos_cursor = 7;
    guint32 resposta_start = 0;
    gint32 largura = 0, altura = 0;
    // Kept apart from the two numbers so that Start can leave "size" out altogether instead of
    // sending zeros.
    bool com_tamanho = false;
    guint32 no = 42;
    bool sem_fluxos = false;
    std::string pipewire;
    std::string sem_resposta;
} config;

// One received call: `nome` is interface and method joined by a dot, `caminho` the object path.
// `parametros` is a reference owned by the record and held until the process ends.
struct Chamada {
    std::string nome, caminho;
    GVariant* parametros;
};
// In order of arrival, never cleared. GDBus runs the handlers in the main loop that main starts,
// so this and the other globals need no lock.
std::vector<Chamada> chamadas;

// D-Bus has no empty tuple: a call without arguments is recorded with an empty "as".
GVariant* gravavel(GVariant* parametros) {
    // Both branches return exactly one owned reference: the new array is floating and has to be
    // sunk, while the parameters belong to the invocation and need one more reference to outlive
    // it.
    if (g_variant_n_children(parametros) == 0)
        return g_variant_ref_sink(g_variant_new_strv(nullptr, 0));
    return g_variant_ref(parametros);
}
// Far ends of the socket pairs given to clients. They are never closed, because closing one would
// show the client an end of file on its PipeWire descriptor.
std::vector<int> pares_mantidos;
// Parsed form of xml(). It stays alive after main has registered the objects, since each
// CreateSession looks up the Session interface in it.
GDBusNodeInfo* info = nullptr;
// Path of the latest session and the unique bus name that created it; a new CreateSession replaces
// both. FecharSessao addresses its signal with them.
std::string ultima_sessao, dono_sessao;
// GDBus registration ids are above zero, so 0 stands for no session object exported.
guint registro_sessao = 0;

// Turns a unique bus name into a valid object path element: ":1.42" becomes "1_42". The client
// derives the same text from its own name to know the Request path in advance.
std::string sem_pontos(const char* unico) {
    std::string s = unico[0] == ':' ? unico + 1 : unico;
    for (char& c : s)
        if (c == '.')
            c = '_';
    return s;
}

// Gives "" both when the key is absent and when its value isn't a string.
std::string opcao_texto(GVariant* opcoes, const char* chave) {
    // "&s" lends a pointer into `opcoes` without copying; the return copies it into a string, so
    // the result doesn't depend on the dictionary's lifetime.
    const char* v = nullptr;
    if (g_variant_lookup(opcoes, chave, "&s", &v))
        return v;
    return "";
}

// Sends the Response to the caller alone, not as a broadcast. It consumes `resultados`, which must
// be floating, so the caller must not use or release it afterwards.
void responder(GDBusConnection* c, const char* remetente, const std::string& token, guint32 codigo,
               GVariant* resultados) {
    // Has to equal the handle that ao_chamar returns. Sender ":1.42" with token "t1" gives
    // ".../request/1_42/t1".
    const std::string caminho =
        "/org/freedesktop/portal/desktop/request/" + sem_pontos(remetente) + "/" + token;
    g_dbus_connection_emit_signal(c, remetente, caminho.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(u@a{sv})", codigo, resultados),
                                  nullptr);
}

// The result is floating: either it is handed to a call that consumes it, or it must be sunk and
// then released.
GVariant* dicionario_vazio() {
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

void ao_chamar_sessao(GDBusConnection* c, const char* remetente, const char* caminho,
                      const char* interface, const char* metodo, GVariant* parametros,
                      GDBusMethodInvocation* inv, gpointer);

const GDBusInterfaceVTable VTABELA_SESSAO = {ao_chamar_sessao, nullptr, nullptr, {}};

// Serves the exported session object, whose sole method is Close. The call is recorded like those
// of the portal.
void ao_chamar_sessao(GDBusConnection* c, const char*, const char* caminho, const char* interface,
                      const char* metodo, GVariant* parametros, GDBusMethodInvocation* inv,
                      gpointer) {
    chamadas.push_back({std::string(interface) + "." + metodo, caminho, gravavel(parametros)});
    // The registration id belongs to the latest session, so the object is withdrawn only when the
    // closed path is that one.
    if (registro_sessao != 0 && ultima_sessao == caminho) {
        g_dbus_connection_unregister_object(c, registro_sessao);
        registro_sessao = 0;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

// Returns a descriptor that the caller must close, or -1 when none could be made. It makes a new
// one on each call, so two calls never share a connection.
int descritor_pipewire() {
    if (config.pipewire.empty()) {
        int par[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0)
            return -1;
        // Registering the far end here is what keeps the pair connected once the client holds the
        // near end.
        pares_mantidos.push_back(par[1]);
        return par[0];
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un endereco{};
    endereco.sun_family = AF_UNIX;
    std::snprintf(endereco.sun_path, sizeof(endereco.sun_path), "%s", config.pipewire.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&endereco), sizeof(endereco)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Handles both the portal object and the control object. Order matters: the call is recorded
// first, then the methods that return without a Request leave early, and what remains follows the
// shared path of token, Response and handle.
void ao_chamar(GDBusConnection* c, const char* remetente, const char* caminho,
               const char* interface, const char* metodo, GVariant* parametros,
               GDBusMethodInvocation* inv, gpointer) {
    const std::string nome = std::string(interface) + "." + metodo;
    // Reading the record must not change it, so Chamadas leaves no entry. FecharSessao does.
    if (nome != "org.kiv.PortalTeste.Chamadas")
        chamadas.push_back({nome, caminho, gravavel(parametros)});

    if (nome == "org.kiv.PortalTeste.Chamadas") {
        // The whole history is sent each time. Every entry keeps its own reference, so later calls
        // to Chamadas can pack the same parameters again.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ssv)"));
        for (const Chamada& ch : chamadas)
            g_variant_builder_add(&b, "(ssv)", ch.nome.c_str(), ch.caminho.c_str(), ch.parametros);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ssv))", &b));
        return;
    }
    if (nome == "org.kiv.PortalTeste.FecharSessao") {
        // Emitted before the reply: a caller that waits for the reply has the signal too.
        if (!ultima_sessao.empty())
            g_dbus_connection_emit_signal(c, dono_sessao.c_str(), ultima_sessao.c_str(),
                                          "org.freedesktop.portal.Session", "Closed",
                                          g_variant_new("(@a{sv})", dicionario_vazio()), nullptr);
        g_dbus_method_invocation_return_value(inv, nullptr);
        return;
    }
    // Input events have no Request: an empty reply is the whole answer, and their arguments can be
    // read from the record.
    if (g_str_has_prefix(metodo, "Notify")) {
        g_dbus_method_invocation_return_value(inv, nullptr);
        return;
    }

    GVariant* opcoes = nullptr;
    if (nome == "org.freedesktop.portal.RemoteDesktop.CreateSession") {
        g_variant_get_child(parametros, 0, "@a{sv}", &opcoes);
    } else if (nome == "org.freedesktop.portal.RemoteDesktop.Start") {
        g_variant_get_child(parametros, 2, "@a{sv}", &opcoes);
    } else if (nome == "org.freedesktop.portal.ScreenCast.OpenPipeWireRemote") {
        // This method replies with the descriptor directly and never reaches the Response code
        // below.
        const int fd = descritor_pipewire();
        if (fd < 0) {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed",
                                                       "sem PipeWire");
            return;
        }
        GUnixFDList* lista = g_unix_fd_list_new();
        // The list stores a duplicate of the descriptor, which is why ours is closed next. The "h"
        // in the reply carries the index in the list, not the descriptor number.
        const int indice = g_unix_fd_list_append(lista, fd, nullptr);
        close(fd);
        g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", indice),
                                                                lista);
        g_object_unref(lista);
        return;
    } else {
        g_variant_get_child(parametros, 1, "@a{sv}", &opcoes);
    }
    const std::string token = opcao_texto(opcoes, "handle_token");
    const std::string pedido =
        "/org/freedesktop/portal/desktop/request/" + sem_pontos(remetente) + "/" + token;

    guint32 codigo = 0;
    // Floating and empty until a case replaces it; SelectDevices and SelectSources send it as it
    // is.
    GVariant* resultados = dicionario_vazio();
    if (nome == "org.freedesktop.portal.RemoteDesktop.CreateSession") {
        // With sender ":1.42" and session token "s1" the path ends in "/session/1_42/s1", which
        // the client can also work out for itself.
        ultima_sessao = "/org/freedesktop/portal/desktop/session/" + sem_pontos(remetente) + "/" +
                        opcao_texto(opcoes, "session_handle_token");
        dono_sessao = remetente;
        GVariantDict d;
        g_variant_dict_init(&d, nullptr);
        g_variant_dict_insert(&d, "session_handle", "s", ultima_sessao.c_str());
        // Sinking first turns the floating reference into an owned one, so the release really
        // frees the empty dictionary before the variable is reused.
        g_variant_unref(g_variant_ref_sink(resultados));
        resultados = g_variant_dict_end(&d);
        // Exported before the Response goes out, so a client that learns the path can call Close
        // on it at once.
        registro_sessao = g_dbus_connection_register_object(
            c, ultima_sessao.c_str(),
            g_dbus_node_info_lookup_interface(info, "org.freedesktop.portal.Session"),
            &VTABELA_SESSAO, nullptr, nullptr, nullptr);
    } else if (nome == "org.freedesktop.portal.RemoteDesktop.Start") {
        // A code other than 0 goes out with the empty dictionary, with no devices or streams.
        codigo = config.resposta_start;
        if (codigo == 0) {
            GVariantBuilder fluxos;
            // The explicit type lets the array close with no elements, which is how --sem-fluxos
            // still yields a well-formed "streams".
            g_variant_builder_init(&fluxos, G_VARIANT_TYPE("a(ua{sv})"));
            if (!config.sem_fluxos) {
                GVariantDict p;
                g_variant_dict_init(&p, nullptr);
                g_variant_dict_insert(&p, "source_type", "u", 1u);
                if (config.com_tamanho)
                    g_variant_dict_insert(&p, "size", "(ii)", config.largura, config.altura);
                g_variant_builder_add(&fluxos, "(u@a{sv})", config.no, g_variant_dict_end(&p));
            }
            GVariantDict d;
            g_variant_dict_init(&d, nullptr);
            // Same value that ao_ler gives for AvailableDeviceTypes; change the two together.
            // "source_type" above matches AvailableSourceTypes likewise.
            g_variant_dict_insert(&d, "devices", "u", 3u);
            g_variant_dict_insert_value(&d, "streams", g_variant_builder_end(&fluxos));
            g_variant_unref(g_variant_ref_sink(resultados));
            resultados = g_variant_dict_end(&d);
        }
    }
    // Compares the bare method name, without the interface. The handle is still returned below, so
    // the client sees an accepted request that never gets its answer. The dictionary is released
    // here because responder isn't there to consume it.
    if (config.sem_resposta == metodo)
        g_variant_unref(g_variant_ref_sink(resultados));
    else
        responder(c, remetente, token, codigo, resultados);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", pedido.c_str()));
    // The "@a{sv}" lookup gave us a full reference, so it is dropped once the token has been
    // copied out.
    g_variant_unref(opcoes);
}

// Shared by every object registered with VTABELA. What isn't matched by name falls to the last
// return, which serves AvailableDeviceTypes; a new property in xml() needs its own case before it.
GVariant* ao_ler(GDBusConnection*, const char*, const char*, const char*, const char* propriedade,
                 GError**, gpointer) {
    if (std::strcmp(propriedade, "AvailableCursorModes") == 0)
        return g_variant_new_uint32(config.modos_cursor);
    if (std::strcmp(propriedade, "AvailableSourceTypes") == 0)
        return g_variant_new_uint32(1);
    return g_variant_new_uint32(3);
}

const GDBusInterfaceVTable VTABELA = {ao_chamar, ao_ler, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
    int pronto = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Value of an option, or "" when the option comes last. Options that take a value advance
        // `i` once more so it isn't parsed as an option.
        const char* proximo = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--pronto-fd") {
            pronto = std::atoi(proximo), ++i;
        } else if (a == "--sem-remote-desktop") {
            config.remote_desktop = false;
        } else if (a == "--modos-cursor") {
            config.modos_cursor = std::strtoul(proximo, nullptr, 10), ++i;
        } else if (a == "--resposta-start") {
            config.resposta_start = std::strtoul(proximo, nullptr, 10), ++i;
        } else if (a == "--tamanho") {
            // Both numbers have to be read: "1920x1080" gives 2 matches and sets the size, "1920"
            // gives 1 and leaves "size" out of Start's results.
            config.com_tamanho =
                std::sscanf(proximo, "%dx%d", &config.largura, &config.altura) == 2;
            ++i;
        } else if (a == "--no") {
            config.no = std::strtoul(proximo, nullptr, 10), ++i;
        } else if (a == "--sem-fluxos") {
            config.sem_fluxos = true;
        } else if (a == "--sem-resposta") {
            config.sem_resposta = proximo, ++i;
        } else if (a == "--pipewire") {
            config.pipewire = proximo, ++i;
        } else {
            std::fprintf(stderr, "opção desconhecida: %s\n", a.c_str());
            // Exit code 2 marks a bad command line; failures of the bus, the name or the ready
            // descriptor give 1.
            return 2;
        }
    }
    GError* erro = nullptr;
    // The shared connection ends the process when the bus goes away, GDBus's default for it, so no
    // instance outlives its session bus.
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
    if (!c) {
        std::fprintf(stderr, "sem barramento: %s\n", erro->message);
        return 1;
    }
    info = g_dbus_node_info_new_for_xml(xml().c_str(), nullptr);
    const char* desktop = "/org/freedesktop/portal/desktop";
    // Without this registration GDBus itself answers calls to RemoteDesktop with an error, as with
    // a desktop that lacks the interface.
    if (config.remote_desktop)
        g_dbus_connection_register_object(
            c, desktop,
            g_dbus_node_info_lookup_interface(info, "org.freedesktop.portal.RemoteDesktop"),
            &VTABELA, nullptr, nullptr, nullptr);
    g_dbus_connection_register_object(
        c, desktop, g_dbus_node_info_lookup_interface(info, "org.freedesktop.portal.ScreenCast"),
        &VTABELA, nullptr, nullptr, nullptr);
    g_dbus_connection_register_object(
        c, "/org/kiv/PortalTeste", g_dbus_node_info_lookup_interface(info, "org.kiv.PortalTeste"),
        &VTABELA, nullptr, nullptr, nullptr);
    // The objects are exported before the name is requested, so a client that sees the name appear
    // finds them in place. Flag 4 asks not to wait in the queue if the name is taken.
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &erro);
    guint32 resultado = 0;
    if (r) {
        g_variant_get(r, "(u)", &resultado);
        g_variant_unref(r);
    }
    // Reply 1 means this process is now the primary owner. The variable stays 0 when the call
    // itself failed, so one test covers both failures.
    if (resultado != 1) {
        std::fprintf(stderr, "nome não obtido\n");
        return 1;
    }
    if (pronto >= 0) {
        // The size minus one leaves the terminating zero out: 7 bytes are written. Closing the
        // descriptor then gives the reader an end of file.
        const char texto[] = "pronto\n";
        if (write(pronto, texto, sizeof(texto) - 1) < 0)
            return 1;
        close(pronto);
    }
    GMainLoop* laco = g_main_loop_new(nullptr, FALSE);
    // Nothing quits this loop; the process runs until it is killed or the bus closes. Calls that
    // came in since the name was taken are handled from here on.
    g_main_loop_run(laco);
    return 0;
}
