// Choice of the capture and input back-end from the session's environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captura/portal/sessao_atual.h"
#include "captura/selecao.h"
#include "testes/captura/portal/ambiente_portal.h"

namespace kiv::testes {
namespace {

using std::nullopt;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// nullopt stands for an unset variable and "" for one that is set but empty. The choice depends on
// the difference: an empty session type rules the portal out, while an unset one leaves the
// decision to WAYLAND_DISPLAY.
struct Ambiente {
    std::optional<std::string> kiv_captura, tipo_sessao, wayland_display;
};

// Sets (or unsets) the three variables that decide, for the object's lifetime.
struct AmbienteSelecao {
    explicit AmbienteSelecao(const Ambiente& a)
        : captura("KIV_CAPTURA", a.kiv_captura),
          tipo("XDG_SESSION_TYPE", a.tipo_sessao),
          wayland("WAYLAND_DISPLAY", a.wayland_display) {}
    // All three are controlled even where a case leaves them unset, so the desktop that runs the
    // tests cannot change a result.
    VariavelAmbiente captura, tipo, wayland;
};

// The rows follow the order of decision. Exactly "x11" in KIV_CAPTURA refuses the portal, and any
// other value is ignored. Then a session type that is set decides alone, with only "wayland"
// accepted. If it is unset, the mere presence of WAYLAND_DISPLAY chooses the portal.
TEST(UsarPortal, TabelaDeAmbientes) {
    const struct {
        Ambiente ambiente;
        bool portal;
    } casos[] = {
        {{"x11", "wayland", "wayland-0"}, false},  // forced X11 inside a Wayland session
        {{"X11", "wayland", nullopt}, true},       // only lower case forces
        {{"x11 ", "wayland", nullopt}, true},
        {{"", "wayland", nullopt}, true},
        {{"wayland", "x11", nullopt}, false},    // any other value is not a choice
        {{nullopt, "x11", "wayland-0"}, false},  // the session type wins over the display
        {{nullopt, "", "wayland-0"}, false},     // set but empty
        {{nullopt, "tty", "wayland-0"}, false},
        {{nullopt, "Wayland", nullopt}, false},
        {{nullopt, "wayland", nullopt}, true},
        {{nullopt, nullopt, ""}, true},  // unset type, display set though empty
        {{nullopt, nullopt, "wayland-1"}, true},
        {{nullopt, nullopt, nullopt}, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(::testing::Message()
                     << "KIV_CAPTURA=" << c.ambiente.kiv_captura.value_or("(não definida)")
                     << " XDG_SESSION_TYPE=" << c.ambiente.tipo_sessao.value_or("(não definida)")
                     << " WAYLAND_DISPLAY="
                     << c.ambiente.wayland_display.value_or("(não definida)"));
        // Built inside the loop so that one row's variables are gone before the next row sets its
        // own.
        AmbienteSelecao a(c.ambiente);
        EXPECT_EQ(captura::usar_portal(), c.portal);
    }
}

TEST(CapturadorX11ComRecuo, TentativasConformeOModo) {
    // Stands for a successful attempt. Only the pointer being non-null counts here.
    struct Falso : captura::CapturadorTela {
        captura::ResultadoCaptura capturar(int, captura::QuadroTela&) override {
            return captura::CAPTURA_FALHA;
        }
        std::string_view descricao() const override { return "falso"; }
    };
    // Each entry of tentativas is the shared memory flag of one attempt. Normal mode tries with it
    // and then without: in {false, 2, {true, false}, true} the first attempt fails and the second
    // gives the capturer.
    const struct {
        bool compativel;
        int sucesso_na;  // attempt that succeeds, 0 = none
        std::vector<bool> tentativas;
        bool criado;
    } casos[] = {
        {true, 0, {false}, false},  // compatible: one attempt, without shared memory
        {true, 1, {false}, true},  {false, 0, {true, false}, false},
        {false, 1, {true}, true},  {false, 2, {true, false}, true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(::testing::Message() << c.compativel << " " << c.sucesso_na);
        std::vector<bool> tentativas;
        auto capturador = captura::criar_capturador_x11_com_recuo(
            c.compativel, [&](bool shm) -> std::unique_ptr<captura::CapturadorTela> {
                tentativas.push_back(shm);
                // The size after push_back is the attempt's number counted from 1, so a sucesso_na
                // of 0 never matches and every attempt fails.
                if (static_cast<int>(tentativas.size()) == c.sucesso_na)
                    return std::make_unique<Falso>();
                return nullptr;
            });
        // Comparing whole vectors checks the number of attempts as well as their order, so a
        // further attempt after a success would show.
        EXPECT_EQ(tentativas, c.tentativas);
        EXPECT_EQ(capturador != nullptr, c.criado);
    }
}

TEST(SelecaoX11, ModoCompativelUsaXGetImageEONormalXShm) {
    // Declared first and so destroyed last: the capturers and the injector go while their X server
    // is still running.
    Xvfb x;
    VariavelAmbiente display("DISPLAY", x.display());
    // The Wayland variables are set as well, so reaching X11 here depends on the forced choice.
    AmbienteSelecao a({"x11", "wayland", "wayland-0"});
    RegistroCaptura registro;
    auto compativel = captura::criar_capturador(true);
    ASSERT_TRUE(compativel);
    EXPECT_EQ(compativel->descricao(), "X11 (XGetImage)");
    auto normal = captura::criar_capturador(false);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->descricao(), "X11 (XShm + XDamage)");
    auto injetor = captura::criar_injetor();
    EXPECT_TRUE(injetor);
    // Contains allows for other messages, since two capturers and an injector are created under
    // the same log.
    EXPECT_THAT(registro.mensagens, Contains("captura por X11 (XGetImage)"));
    EXPECT_THAT(registro.mensagens, Contains("entrada por XTest"));
}

TEST(SelecaoX11, SemDisplayNadaECriado) {
    VariavelAmbiente display("DISPLAY", nullopt);
    // The session type keeps the portal out, so both creators take the X11 path and return null
    // without a display.
    AmbienteSelecao a({nullopt, "x11", nullopt});
    RegistroCaptura registro;
    EXPECT_FALSE(captura::criar_capturador(false));
    EXPECT_FALSE(captura::criar_injetor());
}

TEST(SelecaoWayland, PortalNegociaEOInjetorSeJuntaASessao) {
    // A session left by an earlier test would otherwise still be current when this one starts.
    captura::esquecer_sessao_portal_atual();
    Xvfb x;  // present, and still not used: the portal's failure would be final
    VariavelAmbiente display("DISPLAY", x.display());
    AmbienteSelecao a({nullopt, "wayland", "wayland-0"});
    {
        // The inner block destroys the injector and the capturer before this portal, and ends it
        // before the next one starts.
        AmbientePortal portal({"--tamanho", "3x3"});
        RegistroCaptura registro;
        // Compatible mode makes no difference here: the portal capturer is created all the same.
        auto capturador = captura::criar_capturador(true);
        ASSERT_TRUE(capturador);
        EXPECT_EQ(capturador->descricao(), "Wayland (portal + PipeWire)");
        auto injetor = captura::criar_injetor();
        ASSERT_TRUE(injetor);
        injetor->tecla(0x04, true);
        injetor->soltar_tudo();
        // One call for the press and one for the release made by soltar_tudo. Both reach this
        // portal, which shows that the injector works in the session the capturer negotiated.
        EXPECT_EQ(portal.chamadas("NotifyKeyboardKeycode").size(), 2u);
        EXPECT_THAT(registro.mensagens, Contains("captura por Wayland (portal + PipeWire)"));
    }
    {
        // A bus without any portal: no capturer, no X11 fall-back, no injector.
        AmbientePortal portal({"--sem-remote-desktop"});
        RegistroCaptura registro;
        EXPECT_FALSE(captura::criar_capturador(false));
        // DISPLAY still points to a working X server, so a null injector shows that XTest is not
        // tried as a substitute. The two failed creations leave exactly one warning between them.
        EXPECT_FALSE(captura::criar_injetor());
        EXPECT_THAT(registro.avisos, ElementsAre(HasSubstr("CreateSession falhou")));
    }
    // Leaves no current session behind for tests that run later in the same process.
    captura::esquecer_sessao_portal_atual();
}

}  // namespace
}  // namespace kiv::testes
