// Negotiation of the portal session against the test portal on a private bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "captura/portal/portal.h"
#include "captura/portal/sessao_atual.h"
#include "testes/captura/portal/ambiente_portal.h"

namespace kiv::testes {
namespace {

using captura::criar_capturador_portal;
using captura::criar_injetor_portal;
using captura::Variante;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Negotiates sessions with a test portal started by each test, then checks the D-Bus calls it
// recorded: their order, arguments and object paths. A test picks the portal's behaviour through
// command-line options, creates a capturer, and reads the calls back through the small helpers
// that extract names, options and paths. The current session is state shared outside the capturer
// and injector objects, and criar_injetor_portal finds it there without being handed it. The
// fixture therefore forgets it before and after each test, so that no test can attach to a session
// left by another.
class SessaoPortalTeste : public ::testing::Test {
  protected:
    void SetUp() override { captura::esquecer_sessao_portal_atual(); }
    void TearDown() override { captura::esquecer_sessao_portal_atual(); }
};

// Keeps order and duplicates, so ElementsAre on the result also fails on an extra, repeated or
// misplaced call.
std::vector<std::string> nomes(const std::vector<ChamadaPortal>& cs) {
    std::vector<std::string> n;
    for (const auto& c : cs)
        n.push_back(c.membro());
    return n;
}

// Gives nullopt when the key is absent and also when its value is not a string, because
// g_variant_lookup checks the type as well.
std::optional<std::string> opcao_texto(const ChamadaPortal& c, const char* chave) {
    Variante o = opcoes_do_pedido(c);
    const char* v = nullptr;
    // "&s" borrows a pointer into the variant, so the text must be copied out before o is
    // released.
    if (!g_variant_lookup(o.get(), chave, "&s", &v))
        return std::nullopt;
    return std::string(v);
}

// Prints the value with its type annotation, so a comparison checks the type too: an unsigned 2
// prints as "uint32 2", a signed one as plain "2".
std::optional<std::string> opcao_impressa(const ChamadaPortal& c, const char* chave) {
    Variante o = opcoes_do_pedido(c);
    Variante v(g_variant_lookup_value(o.get(), chave, nullptr));
    if (!v)
        return std::nullopt;
    gchar* t = g_variant_print(v.get(), TRUE);
    std::string s = t;
    g_free(t);
    return s;
}

// Needs a call whose first argument is an object path. CreateSession does not qualify, since its
// only argument is the options dictionary.
std::string primeiro_caminho(const ChamadaPortal& c) {
    Variante v(g_variant_get_child_value(c.parametros.get(), 0));
    return g_variant_get_string(v.get(), nullptr);
}

// The counter at the end of a token "kiv<random>_<n>".
std::uint64_t contador(const std::string& token) {
    // regex_match must cover the whole token: "kiv42_7" gives 7, while "kiv42_7x" is reported as a
    // failure.
    static const std::regex forma("kiv[0-9]{1,6}_([0-9]+)");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(token, m, forma)) << token;
    // A full match holds two entries, the whole token and the digits. After a mismatch it holds
    // none, and 0 is returned instead of reading a missing group.
    return m.size() == 2 ? std::stoull(m[1]) : 0;
}

TEST_F(SessaoPortalTeste, NegociacaoCompletaEFechamentoAoFim) {
    AmbientePortal portal({"--modos-cursor", "7", "--no", "57"});
    RegistroCaptura registro;
    auto capturador = criar_capturador_portal();
    ASSERT_TRUE(capturador);
    EXPECT_EQ(capturador->descricao(), "Wayland (portal + PipeWire)");
    EXPECT_THAT(registro.avisos, IsEmpty());

    auto cs = portal.chamadas();
    // ASSERT rather than EXPECT, because the lines below index cs[0] to cs[4].
    ASSERT_THAT(nomes(cs), ElementsAre("CreateSession", "SelectDevices", "SelectSources", "Start",
                                       "OpenPipeWireRemote"));
    EXPECT_EQ(cs[0].assinatura(), "(a{sv})");
    EXPECT_EQ(cs[1].assinatura(), "(oa{sv})");
    EXPECT_EQ(cs[2].assinatura(), "(oa{sv})");
    EXPECT_EQ(cs[3].assinatura(), "(osa{sv})");
    EXPECT_EQ(cs[4].assinatura(), "(oa{sv})");
    for (const auto& c : cs)
        EXPECT_EQ(c.caminho, "/org/freedesktop/portal/desktop") << c.nome;

    // The session path the portal made from our session_handle_token is the one used.
    const auto token_sessao = opcao_texto(cs[0], "session_handle_token");
    ASSERT_TRUE(token_sessao);
    const char* unico = g_dbus_connection_get_unique_name(portal.conexao());
    // A unique name such as ":1.42" loses its colon and has its dots replaced, giving "1_42", the
    // form used in portal paths. The match holds only if the capturer calls from this same
    // connection.
    std::string remetente = std::string(unico + 1);
    std::replace(remetente.begin(), remetente.end(), '.', '_');
    const std::string sessao =
        "/org/freedesktop/portal/desktop/session/" + remetente + "/" + *token_sessao;
    for (std::size_t i = 1; i < cs.size(); ++i)
        EXPECT_EQ(primeiro_caminho(cs[i]), sessao) << cs[i].nome;

    // Device types are bit flags: 3 is keyboard (1) plus pointer (2).
    EXPECT_EQ(opcao_impressa(cs[1], "types"), "uint32 3");
    EXPECT_EQ(opcao_impressa(cs[2], "types"), "uint32 1");
    EXPECT_EQ(opcao_impressa(cs[2], "multiple"), "false");
    EXPECT_EQ(opcao_impressa(cs[2], "cursor_mode"), "uint32 2");
    Variante janela(g_variant_get_child_value(cs[3].parametros.get(), 1));
    EXPECT_STREQ(g_variant_get_string(janela.get(), nullptr), "");
    EXPECT_EQ(g_variant_n_children(opcoes_do_pedido(cs[3]).get()), 1u);  // handle_token only
    EXPECT_EQ(g_variant_n_children(opcoes_do_pedido(cs[4]).get()), 0u);

    // Every request has its own token; the counters only grow, so request paths never
    // repeat within the process.
    std::vector<std::uint64_t> contadores;
    // Stops before OpenPipeWireRemote, whose options were just checked to be empty and so carry no
    // token.
    for (std::size_t i = 0; i < 4; ++i) {
        auto t = opcao_texto(cs[i], "handle_token");
        ASSERT_TRUE(t) << cs[i].nome;
        contadores.push_back(contador(*t));
        // CreateSession carries two tokens. The session's is placed after the request's because it
        // must have the higher counter, which gives five values to compare.
        if (i == 0)
            contadores.push_back(contador(*token_sessao));
    }
    for (std::size_t i = 1; i < contadores.size(); ++i)
        EXPECT_GT(contadores[i], contadores[i - 1]);

    // The injector attaches to this session while the capturer lives.
    auto injetor = criar_injetor_portal();
    EXPECT_TRUE(injetor);
    // Capturer and injector share the session, so dropping the capturer first must not close it;
    // only the release of the last user does.
    capturador.reset();
    EXPECT_THAT(portal.chamadas("Close"), IsEmpty()) << "o injetor ainda usa a sessão";
    injetor.reset();
    auto fechamentos = portal.chamadas("Close");
    ASSERT_EQ(fechamentos.size(), 1u);
    EXPECT_EQ(fechamentos[0].nome, "org.freedesktop.portal.Session.Close");
    EXPECT_EQ(fechamentos[0].caminho, sessao);

    // Released sessions are not handed out again.
    EXPECT_FALSE(criar_injetor_portal());
}

// The option is requested only when the advertised modes include bit 2. For example, 5 is 4 + 1
// and lacks it, so cursor_mode must be absent, not zero.
TEST_F(SessaoPortalTeste, ModosDeCursorSemEmbutidoNaoPedemCursor) {
    const struct {
        const char* modos;
        std::optional<std::string> esperado;
    } casos[] = {{"5", std::nullopt}, {"1", std::nullopt}, {"0", std::nullopt}, {"2", "uint32 2"}};
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.modos);
        // Declared before the capturer, so it is destroyed after it and still runs while the
        // session is being closed.
        AmbientePortal portal({"--modos-cursor", caso.modos});
        auto capturador = criar_capturador_portal();
        ASSERT_TRUE(capturador);
        auto s = portal.chamadas("SelectSources");
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(opcao_impressa(s[0], "cursor_mode"), caso.esperado);
        EXPECT_EQ(opcao_impressa(s[0], "types"), "uint32 1");
    }
}

TEST_F(SessaoPortalTeste, RecusaOuInicioSemFluxoEncerraEFechaASessao) {
    const std::vector<std::string> casos[] = {
        {"--resposta-start", "1"},  // the user pressed Cancel
        {"--resposta-start", "2"},
        {"--sem-fluxos"},
    };
    for (const auto& opcoes : casos) {
        SCOPED_TRACE(opcoes[0] + (opcoes.size() > 1 ? " " + opcoes[1] : ""));
        AmbientePortal portal(opcoes);
        RegistroCaptura registro;
        EXPECT_FALSE(criar_capturador_portal());
        // A refusal or an empty stream list is an ordinary outcome, so it must fail without a
        // warning.
        EXPECT_THAT(registro.avisos, IsEmpty());
        auto cs = portal.chamadas();
        ASSERT_THAT(nomes(cs), ElementsAre("CreateSession", "SelectDevices", "SelectSources",
                                           "Start", "Close"));
        // Close must go to the session that Start was given, not to the portal's desktop object.
        EXPECT_EQ(cs[4].caminho, primeiro_caminho(cs[3]));
        EXPECT_FALSE(criar_injetor_portal());
    }
}

TEST_F(SessaoPortalTeste, RespostaQueNaoChegaEncerraNoPrazoSemAviso) {
    AmbientePortal portal({"--sem-resposta", "Start"});
    RegistroCaptura registro;
    {
        // Built as criar_capturador_portal does, with a short wait instead of 120 s.
        captura::SessaoPortal sessao;
        sessao.espera_resposta = std::chrono::milliseconds(300);
        sessao.conexao.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        sessao.contexto.reset(g_main_context_new());
        // GDBus delivers signals to the context that is thread default when they are subscribed
        // to, so this push has to precede negociar.
        g_main_context_push_thread_default(sessao.contexto.get());
        const auto inicio = std::chrono::steady_clock::now();
        EXPECT_FALSE(sessao.negociar());
        const auto passou = std::chrono::steady_clock::now() - inicio;
        g_main_context_pop_thread_default(sessao.contexto.get());
        // Shows that the wait really ran its course, rather than negociar failing early for
        // another reason.
        EXPECT_GE(passou, std::chrono::milliseconds(300));
        // No Close yet: the failed negotiation leaves the session open, and the destructor at the
        // end of this scope closes it, as the second list shows.
        EXPECT_THAT(nomes(portal.chamadas()),
                    ElementsAre("CreateSession", "SelectDevices", "SelectSources", "Start"));
    }
    EXPECT_THAT(nomes(portal.chamadas()),
                ElementsAre("CreateSession", "SelectDevices", "SelectSources", "Start", "Close"));
    EXPECT_THAT(registro.avisos, IsEmpty());
}

TEST_F(SessaoPortalTeste, PortalSemRemoteDesktopFalhaComAviso) {
    AmbientePortal portal({"--sem-remote-desktop"});
    RegistroCaptura registro;
    EXPECT_FALSE(criar_capturador_portal());
    ASSERT_EQ(registro.avisos.size(), 1u);
    EXPECT_THAT(registro.avisos[0],
                StartsWith("portal org.freedesktop.portal.RemoteDesktop.CreateSession "
                           "falhou: "));
    // Longer than the fixed prefix, so some error text follows it, whatever its wording.
    EXPECT_GT(registro.avisos[0].size(),
              std::string("portal org.freedesktop.portal.RemoteDesktop.CreateSession "
                          "falhou: ")
                  .size());
    // No session path was ever known, so there is nothing to close.
    EXPECT_THAT(portal.chamadas("Close"), IsEmpty());
    EXPECT_FALSE(criar_injetor_portal());
}

TEST_F(SessaoPortalTeste, SessaoFechadaPeloPortalFazCapturarFalhar) {
    AmbientePortal portal;
    auto capturador = criar_capturador_portal();
    ASSERT_TRUE(capturador);
    captura::QuadroTela quadro;
    // Establishes that the session is alive and merely idle, so the failure below can only come
    // from the closing.
    EXPECT_EQ(capturador->capturar(0, quadro), captura::CAPTURA_SEM_MUDANCA);
    portal.fechar_sessao();
    // The wait gives the closing time to arrive. The next call, with no wait at all, checks that
    // the failure is lasting.
    EXPECT_EQ(capturador->capturar(1000, quadro), captura::CAPTURA_FALHA);
    EXPECT_EQ(capturador->capturar(0, quadro), captura::CAPTURA_FALHA);
}

}  // namespace
}  // namespace kiv::testes
