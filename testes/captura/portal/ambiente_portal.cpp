/*
 * Runs a test portal as a child process on a private session bus and asks it over D-Bus for the
 * calls it recorded. Set-up order matters: the bus address goes into the environment, the child
 * reports readiness through a pipe, and only then is GIO's shared connection opened, which the
 * later queries use. The recorded calls become ChamadaPortal values, which free functions reduce
 * to an options dictionary or a comparable line of text. Separately, capture's log lines are
 * sorted into two lists by level.
 */
#include "testes/captura/portal/ambiente_portal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kiv::testes {

// The header declares ligado_ after both lists, so they are built before the callback can run and
// destroyed after it is gone; keep that order.
RegistroCaptura::RegistroCaptura()
    : ligado_([this](captura::NivelAnotacao nivel, std::string_view texto) {
          (nivel == captura::NivelAnotacao::aviso ? avisos : mensagens).emplace_back(texto);
      }) {}

// The deadline is fixed once, so slow input cannot extend it: 15 s into a 20000 ms limit, poll
// gets about 5000. A blank line also returns empty, like a time-out, and an unfinished line is
// dropped.
std::string ler_linha_com_limite(int fd, int limite_ms) {
    std::string linha;
    const auto fim = std::chrono::steady_clock::now() + std::chrono::milliseconds(limite_ms);
    while (true) {
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
                               fim - std::chrono::steady_clock::now())
                               .count();
        if (resta <= 0)
            return "";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(resta)) <= 0)
            return "";
        char c;
        // Reading single bytes leaves whatever follows the newline in the descriptor.
        if (read(fd, &c, 1) != 1)
            return "";
        if (c == '\n')
            return linha;
        linha += c;
    }
}

AmbientePortal::AmbientePortal(std::vector<std::string> opcoes) {
    endereco_.emplace("DBUS_SESSION_BUS_ADDRESS", barramento_.endereco());
    int tubo[2];
    if (pipe2(tubo, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe falhou");
    Processo::Opcoes o;
    o.argumentos = {
        (pasta_binarios() / "testes/substitutos/portal-teste/kiv-portal-teste").string(),
        "--pronto-fd", std::to_string(tubo[1])};
    o.argumentos.insert(o.argumentos.end(), opcoes.begin(), opcoes.end());
    o.ambiente["DBUS_SESSION_BUS_ADDRESS"] = barramento_.endereco();
    o.manter_descritores = {tubo[1]};
    portal_.emplace(o);
    // While this copy of the write end stays open, a portal that dies early gives no end of input,
    // and the read below would wait its full 20 seconds.
    close(tubo[1]);
    const std::string pronto = ler_linha_com_limite(tubo[0], 20000);
    close(tubo[0]);
    if (pronto != "pronto")
        throw std::runtime_error("o portal de teste não ficou pronto");
    // The process-wide session-bus connection, shared with the back-end. A bus that goes
    // away at the end of the test must not take the test process with it.
    conexao_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!conexao_)
        throw std::runtime_error("sem conexão ao barramento");
    g_dbus_connection_set_exit_on_close(conexao_, FALSE);
}

AmbientePortal::~AmbientePortal() {
    g_dbus_connection_flush_sync(conexao_, nullptr, nullptr);
    g_object_unref(conexao_);
    portal_.reset();
}

std::vector<ChamadaPortal> AmbientePortal::chamadas() {
    std::vector<ChamadaPortal> lista;
    captura::Variante r(g_dbus_connection_call_sync(
        conexao_, "org.freedesktop.portal.Desktop", "/org/kiv/PortalTeste", "org.kiv.PortalTeste",
        "Chamadas", nullptr, G_VARIANT_TYPE("(a(ssv))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr));
    if (!r)
        throw std::runtime_error("o portal de teste não respondeu");
    GVariantIter* it = nullptr;
    g_variant_get(r.get(), "(a(ssv))", &it);
    const char* nome;
    const char* caminho;
    GVariant* parametros;
    // "&s" lends pointers into the reply, copied here into strings; "v" yields a new reference,
    // which the Variante takes over.
    while (g_variant_iter_next(it, "(&s&sv)", &nome, &caminho, &parametros))
        lista.push_back({nome, caminho, captura::Variante(parametros)});
    g_variant_iter_free(it);
    return lista;
}

std::vector<ChamadaPortal> AmbientePortal::chamadas(const std::string& membro) {
    std::vector<ChamadaPortal> todas = chamadas(), escolhidas;
    for (auto& c : todas)
        if (c.membro() == membro)
            escolhidas.push_back(std::move(c));
    return escolhidas;
}

void AmbientePortal::fechar_sessao() {
    captura::Variante r(g_dbus_connection_call_sync(
        conexao_, "org.freedesktop.portal.Desktop", "/org/kiv/PortalTeste", "org.kiv.PortalTeste",
        "FecharSessao", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!r)
        throw std::runtime_error("o portal de teste não fechou a sessão");
}

captura::Variante opcoes_do_pedido(const ChamadaPortal& c) {
    // Start has the session and the parent window before its options, hence index 2; other
    // requests have only the session before them.
    const std::size_t indice = c.membro() == "CreateSession" ? 0 : c.membro() == "Start" ? 2 : 1;
    return captura::Variante(g_variant_get_child_value(c.parametros.get(), indice));
}

// A motion by 1.5 and 2 on the right session reads "NotifyPointerMotion (oa{sv}dd) 1.5 2.0"; on
// another session " !" comes before the numbers.
std::string descrever_notificacao(const ChamadaPortal& c, const std::string& sessao) {
    std::string s = c.membro() + " " + c.assinatura();
    GVariant* p = c.parametros.get();
    const std::size_t n = g_variant_n_children(p);
    bool certo = n >= 2;
    if (certo) {
        captura::Variante caminho(g_variant_get_child_value(p, 0));
        captura::Variante opcoes(g_variant_get_child_value(p, 1));
        // The type test must come first, because g_variant_get_string accepts only string-like
        // values.
        certo = g_variant_is_of_type(caminho.get(), G_VARIANT_TYPE_OBJECT_PATH) &&
                sessao == g_variant_get_string(caminho.get(), nullptr) &&
                g_variant_is_of_type(opcoes.get(), G_VARIANT_TYPE_VARDICT) &&
                g_variant_n_children(opcoes.get()) == 0;
    }
    if (!certo)
        s += " !";
    for (std::size_t i = 2; i < n; ++i) {
        captura::Variante v(g_variant_get_child_value(p, i));
        gchar* texto = g_variant_print(v.get(), FALSE);
        s += " ";
        s += texto;
        g_free(texto);
    }
    return s;
}

}  // namespace kiv::testes
