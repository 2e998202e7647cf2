/*
 * Negotiates a combined remote-control and screen-cast session with the desktop portal over D-Bus,
 * then hands its PipeWire descriptor to iniciar_fluxo. negociar runs the steps in the order the
 * portal requires, most of them through pedir, which makes a call and then runs the main context
 * until the matching Response signal or a timeout. A failed step returns false and leaves what was
 * already built to the destructor, which takes down PipeWire first and the portal session after
 * it.
 */
#include "captura/portal/sessao_portal.h"

#include <gio/gunixfdlist.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>

#include "captura/anotacoes.h"
#include "captura/portal/pipewire_api.h"

namespace kiv::captura {
namespace {

std::atomic<std::uint64_t> contador_tokens{0};

// Bounds the calls that need no user answer: reading the cursor modes, and the Close in the
// destructor, which would otherwise hold up teardown on a stalled portal.
constexpr int LIMITE_CURTO_MS = 2000;

// Lives on pedir's stack and is filled by ao_responder. The code starts at 2, a failure, so a
// Response that cannot be unpacked is never taken for success. resultados is an owned reference
// that pedir takes over.
struct Resposta {
    bool recebida = false;
    guint32 codigo = 2;
    GVariant* resultados = nullptr;
};

void ao_responder(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant* parametros, gpointer dados) {
    auto* r = static_cast<Resposta*>(dados);
    // A second signal would overwrite resultados and leak the first reference.
    if (r->recebida)
        return;
    r->recebida = true;
    // A Response of another shape counts as a failure ("other", 2) rather than being
    // unpacked blindly.
    if (!g_variant_is_of_type(parametros, G_VARIANT_TYPE("(ua{sv})")))
        return;
    g_variant_get(parametros, "(u@a{sv})", &r->codigo, &r->resultados);
}

void ao_fechar(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer dados) {
    // Only sets an atomic flag; InjetorPortal::notificar reads it and stops sending.
    static_cast<SessaoPortal*>(dados)->fechada = true;
}

gboolean ao_esgotar(gpointer dados) {
    *static_cast<bool*>(dados) = true;
    return G_SOURCE_REMOVE;
}

void avisar_falha(const char* interface, const char* metodo, const GError* erro) {
    anotar(NivelAnotacao::aviso, std::string("portal ") + interface + "." + metodo +
                                     " falhou: " + (erro && erro->message ? erro->message : "?"));
}

// Converts the unique bus name to the form the portal uses in request paths: ":1.42" becomes
// "1_42".
std::string nome_remetente(GDBusConnection* conexao) {
    const char* unico = g_dbus_connection_get_unique_name(conexao);
    std::string s = unico ? unico : "";
    if (!s.empty() && s.front() == ':')
        s.erase(0, 1);
    for (char& c : s)
        if (c == '.')
            c = '_';
    return s;
}

}  // namespace

std::string novo_token() {
    const std::uint64_t n = ++contador_tokens;
    // If libsodium cannot start, the random part is 0 and the counter alone keeps the tokens
    // distinct.
    const unsigned r = sodium_init() < 0 ? 0u : randombytes_uniform(1000000u);
    return "kiv" + std::to_string(r) + "_" + std::to_string(n);
}

// The portal builds the request's object path from the caller's bus name and the handle_token, so
// the path can be computed before the call, for example ".../request/1_42/kiv7_3". The Response is
// delivered while this method iterates contexto, which must therefore be the thread's default
// context when the subscription is made.
std::optional<Variante> SessaoPortal::pedir(const char* interface, const char* metodo,
                                            const std::function<void(GVariantBuilder*)>& opcoes,
                                            bool sessao_primeiro, bool janela_pai) {
    GDBusConnection* c = conexao.get();
    const std::string token = novo_token();
    const std::string caminho =
        "/org/freedesktop/portal/desktop/request/" + nome_remetente(c) + "/" + token;

    Resposta resposta;
    // No match rule is registered with the bus, so this relies on the portal addressing the signal
    // directly to this connection. The callback holds a pointer to a local variable, so every way
    // out below has to unsubscribe first.
    const unsigned inscricao = g_dbus_connection_signal_subscribe(
        c, PORTAL_DESTINO, PORTAL_REQUEST, "Response", caminho.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, ao_responder, &resposta, nullptr);

    GVariantBuilder construtor;
    g_variant_builder_init(&construtor, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&construtor, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (opcoes)
        opcoes(&construtor);
    GVariant* parametros;
    // Three argument shapes exist: options alone (CreateSession), session and options
    // (SelectDevices, SelectSources), and session, parent window and options (Start). The empty
    // parent window means the dialog is attached to none.
    if (!sessao_primeiro)
        parametros = g_variant_new("(a{sv})", &construtor);
    else if (janela_pai)
        parametros = g_variant_new("(osa{sv})", sessao.c_str(), "", &construtor);
    else
        parametros = g_variant_new("(oa{sv})", sessao.c_str(), &construtor);

    GError* erro_bruto = nullptr;
    Variante resposta_chamada(
        g_dbus_connection_call_sync(c, PORTAL_DESTINO, PORTAL_OBJETO, interface, metodo, parametros,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &erro_bruto));
    Erro erro(erro_bruto);
    if (!resposta_chamada) {
        avisar_falha(interface, metodo, erro.get());
        g_dbus_connection_signal_unsubscribe(c, inscricao);
        return std::nullopt;
    }
    // The reply only confirms that the request was accepted; the outcome comes with the Response
    // signal.
    resposta_chamada.reset();

    // The timer only wakes the blocking iteration; the clock decides.
    bool esgotado = false;
    GSource* temporizador = g_timeout_source_new(static_cast<guint>(espera_resposta.count()));
    g_source_set_callback(temporizador, ao_esgotar, &esgotado, nullptr);
    g_source_attach(temporizador, contexto.get());
    const auto limite = std::chrono::steady_clock::now() + espera_resposta;
    while (!resposta.recebida && !esgotado) {
        g_main_context_iteration(contexto.get(), TRUE);
        if (std::chrono::steady_clock::now() >= limite)
            break;
    }
    // Needed when the Response came first, as the timer would otherwise stay attached with a
    // pointer to the local esgotado. If it has already fired, destroying it again does nothing,
    // since our own reference is still held.
    g_source_destroy(temporizador);
    g_source_unref(temporizador);
    g_dbus_connection_signal_unsubscribe(c, inscricao);

    // Ownership is taken before the code is checked, so the results of a refused request are freed
    // as well.
    Variante resultados(resposta.resultados);
    if (!resposta.recebida || resposta.codigo != 0 || !resultados)
        return std::nullopt;
    return resultados;
}

bool SessaoPortal::negociar() {
    GDBusConnection* c = conexao.get();
    auto criada = pedir(
        PORTAL_REMOTE_DESKTOP, "CreateSession",
        [](GVariantBuilder* b) {
            g_variant_builder_add(b, "{sv}", "session_handle_token",
                                  g_variant_new_string(novo_token().c_str()));
        },
        false, false);
    if (!criada)
        return false;
    const char* caminho = nullptr;
    // "&s" borrows the string from criada, so it is copied into sessao.
    if (g_variant_lookup(criada->get(), "session_handle", "&s", &caminho) && caminho)
        sessao = caminho;
    // The path is used as an object path in every later call.
    if (sessao.empty() || !g_variant_is_object_path(sessao.c_str())) {
        // The destructor sends Close to any non-empty path, so an invalid one must not stay
        // behind.
        sessao.clear();
        return false;
    }

    // Registered as soon as the path is known, so a session closed during the later steps is
    // noticed too. The callback gets a raw this, which the destructor's unsubscribe accounts for.
    inscricao_fechada = g_dbus_connection_signal_subscribe(
        c, PORTAL_DESTINO, PORTAL_SESSAO, "Closed", sessao.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, ao_fechar, this, nullptr);

    if (!pedir(
            PORTAL_REMOTE_DESKTOP, "SelectDevices",
            [](GVariantBuilder* b) {
                // A mask of device types: keyboard (1) plus pointer (2), the two kinds of input
                // the injector sends.
                g_variant_builder_add(b, "{sv}", "types", g_variant_new_uint32(3));
            },
            true, false))
        return false;

    // Stays 0 if the property cannot be read or has another type; the cursor mode is then left to
    // the portal's default. A mask of 7 contains bit 2 and requests the embedded cursor, a mask of
    // 5 does not.
    guint32 modos_cursor = 0;
    Variante propriedade(g_dbus_connection_call_sync(
        c, PORTAL_DESTINO, PORTAL_OBJETO, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", PORTAL_SCREEN_CAST, "AvailableCursorModes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, LIMITE_CURTO_MS, nullptr, nullptr));
    if (propriedade) {
        GVariant* valor_bruto = nullptr;
        g_variant_get(propriedade.get(), "(v)", &valor_bruto);
        Variante valor(valor_bruto);
        if (g_variant_is_of_type(valor.get(), G_VARIANT_TYPE_UINT32))
            modos_cursor = g_variant_get_uint32(valor.get());
    }

    // Cursor mode 2 is "embedded in the picture"; the available modes are a mask of the
    // mode values, so its bit is the one of value 2.
    const bool cursor_embutido = (modos_cursor & 2u) != 0;
    if (!pedir(
            PORTAL_SCREEN_CAST, "SelectSources",
            [cursor_embutido](GVariantBuilder* b) {
                // Source type 1 is a whole monitor, and "multiple" is off because only the first
                // stream is used below.
                g_variant_builder_add(b, "{sv}", "types", g_variant_new_uint32(1));
                g_variant_builder_add(b, "{sv}", "multiple", g_variant_new_boolean(FALSE));
                if (cursor_embutido)
                    g_variant_builder_add(b, "{sv}", "cursor_mode", g_variant_new_uint32(2));
            },
            true, false))
        return false;

    // This is the step at which the desktop normally asks the user, so it may take the whole
    // espera_resposta.
    auto iniciada = pedir(PORTAL_REMOTE_DESKTOP, "Start", nullptr, true, true);
    if (!iniciada)
        return false;
    Variante fluxos(
        g_variant_lookup_value(iniciada->get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!fluxos || g_variant_n_children(fluxos.get()) == 0)
        return false;
    GVariant* propriedades_bruto = nullptr;
    g_variant_get_child(fluxos.get(), 0, "(u@a{sv})", &no_fluxo, &propriedades_bruto);
    Variante propriedades(propriedades_bruto);
    // The size is optional. Without it both fields stay 0 and the injector falls back to the size
    // of the front frame.
    Variante tamanho(g_variant_lookup_value(propriedades.get(), "size", G_VARIANT_TYPE("(ii)")));
    if (tamanho)
        g_variant_get(tamanho.get(), "(ii)", &largura_fluxo, &altura_fluxo);

    GVariantBuilder vazio;
    g_variant_builder_init(&vazio, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* lista_bruta = nullptr;
    GError* erro_bruto = nullptr;
    // This method answers directly instead of through a Response signal, so it does not go through
    // pedir. The descriptor travels in the list beside the message.
    Variante remoto(g_dbus_connection_call_with_unix_fd_list_sync(
        c, PORTAL_DESTINO, PORTAL_OBJETO, PORTAL_SCREEN_CAST, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", sessao.c_str(), &vazio), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &lista_bruta, nullptr, &erro_bruto));
    ListaDescritores lista(lista_bruta);
    Erro erro(erro_bruto);
    if (!remoto) {
        avisar_falha(PORTAL_SCREEN_CAST, "OpenPipeWireRemote", erro.get());
        return false;
    }
    // The "h" value is an index into the descriptor list and not a descriptor itself, hence the
    // range check before it is used.
    gint32 indice = -1;
    g_variant_get(remoto.get(), "(h)", &indice);
    int fd = -1;
    if (lista && indice >= 0 && indice < g_unix_fd_list_get_length(lista.get()))
        fd = g_unix_fd_list_get(lista.get(), indice, nullptr);  // a duplicate of ours
    if (fd < 0)
        return false;
    return iniciar_fluxo(*this, fd);
}

SessaoPortal::~SessaoPortal() {
    if (laco) {
        const ApiPipeWire& pw = carregar_pipewire();
        // Holding the loop lock keeps the PipeWire thread out of its callbacks, which use this
        // object, while the stream, registry and core are taken apart.
        pw.thread_loop_lock(laco);
        if (fluxo) {
            // A null link means the listener was never attached, and then there is nothing to
            // unlink.
            if (ouvinte.link.next)
                spa_hook_remove(&ouvinte);
            pw.stream_destroy(fluxo);
            fluxo = nullptr;
        }
        if (registro) {
            spa_hook_remove(&ouvinte_registro);
            pw.proxy_destroy(reinterpret_cast<pw_proxy*>(registro));
            registro = nullptr;
        }
        // The core goes after the stream and the registry, because both depend on its connection.
        if (nucleo) {
            pw.core_disconnect(nucleo);
            nucleo = nullptr;
        }
        // The lock must be released before stopping: stop waits for the loop thread, which may
        // need the lock to finish. The context is destroyed once that thread is gone, and the loop
        // it runs on goes last.
        pw.thread_loop_unlock(laco);
        pw.thread_loop_stop(laco);
        if (contexto_pw) {
            pw.context_destroy(contexto_pw);
            contexto_pw = nullptr;
        }
        pw.thread_loop_destroy(laco);
        laco = nullptr;
    }
    if (conexao) {
        if (inscricao_fechada != 0)
            g_dbus_connection_signal_unsubscribe(conexao.get(), inscricao_fechada);
        // An empty path means no session was created, so there is nothing to close. The reply is
        // ignored because teardown continues either way.
        if (!sessao.empty()) {
            Variante ignorada(g_dbus_connection_call_sync(
                conexao.get(), PORTAL_DESTINO, sessao.c_str(), PORTAL_SESSAO, "Close", nullptr,
                nullptr, G_DBUS_CALL_FLAGS_NONE, LIMITE_CURTO_MS, nullptr, nullptr));
        }
        conexao.reset();
    }
    contexto.reset();
}

}  // namespace kiv::captura
