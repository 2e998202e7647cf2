// Which monitor the session shows, decided on RandR's answers.
#include <gtest/gtest.h>

#include "captura/x11/display_x11.h"
#include "captura/x11/monitor_x11.h"
#include "testes/apoio/x11/cliente_x.h"
#include "testes/comum/processo.h"

using namespace kiv::captura;
using kiv::testes::VariavelAmbiente;
using kiv::testes::Xvfb;

// The choice depends only on its arguments, so it is tested on made-up answers without a server. A
// lit primary wins, then a lit CRTC at the origin, then the first lit one in the list, and last
// the whole screen.
TEST(EscolherMonitor, TabelaDeRespostasDoRandr) {
    const GeometriaCrtc esquerdo{0, 0, 1920, 1080};
    const GeometriaCrtc direito{1920, 0, 1280, 1024};
    const GeometriaCrtc apagado{0, 0, 0, 0};
    // A width without a height still counts as switched off.
    const GeometriaCrtc apagado_meio{0, 0, 1920, 0};
    struct Caso {
        const char* nome;
        std::optional<RespostaRandr> randr;
        AreaMonitor esperado;
    } casos[] = {
        {"sem RandR: a tela toda", std::nullopt, {0, 0, 3200, 1080}},
        {"sem CRTC ativo: a tela toda",
         RespostaRandr{std::nullopt, {apagado, apagado_meio}},
         {0, 0, 3200, 1080}},
        {"sem CRTC algum", RespostaRandr{}, {0, 0, 3200, 1080}},
        {"primário fora da origem",
         RespostaRandr{direito, {esquerdo, direito}},
         {1920, 0, 1280, 1024}},
        {"primário apagado: o da origem",
         RespostaRandr{apagado, {direito, esquerdo}},
         {0, 0, 1920, 1080}},
        {"sem primário: o da origem mesmo depois",
         RespostaRandr{std::nullopt, {direito, esquerdo}},
         {0, 0, 1920, 1080}},
        {"nenhum na origem: o primeiro aceso",
         RespostaRandr{std::nullopt, {apagado, direito, GeometriaCrtc{100, 50, 800, 600}}},
         {1920, 0, 1280, 1024}},
        {"na origem mas apagado não conta",
         RespostaRandr{std::nullopt, {apagado_meio, GeometriaCrtc{-10, 0, 640, 480}}},
         {-10, 0, 640, 480}},
    };
    for (const auto& c : casos) {
        // The screen is 3200 wide because the two monitors stand side by side, 1920 + 1280, which
        // keeps the whole-screen answer distinct from either monitor.
        EXPECT_EQ(escolher_monitor(c.randr, 3200, 1080), c.esperado) << c.nome;
    }
}

TEST(RetanguloMonitor, XvfbDeUmMonitorDaATelaToda) {
    // The second pass starts a server without the RandR extension, where the answer has to come
    // from the screen size.
    for (bool com_randr : {true, false}) {
        std::vector<std::string> extras;
        if (!com_randr)
            extras = {"-extension", "RANDR"};
        Xvfb x(640, 480, 24, extras);
        VariavelAmbiente display{"DISPLAY", x.display()};
        DisplayX d(abrir_display());
        ASSERT_TRUE(d);
        EXPECT_EQ(retangulo_monitor(d.get()), (AreaMonitor{0, 0, 640, 480})) << com_randr;
        // Asking about the monitor must not raise X errors, even when the extension is absent.
        EXPECT_EQ(tomar_erros_x(d.get()), 0u);
    }
}

TEST(RetanguloMonitor, PrimarioForaDaOrigemNoServidor) {
    Xvfb x(640, 480);
    VariavelAmbiente display{"DISPLAY", x.display()};
    kiv::testes::ClienteX cliente(x.display());
    // The monitor is moved before the query, and the result must carry its offset as well as its
    // size, not the 640 by 480 screen.
    cliente.monitor_primario(100, 50, 320, 240);
    DisplayX d(abrir_display());
    ASSERT_TRUE(d);
    EXPECT_EQ(retangulo_monitor(d.get()), (AreaMonitor{100, 50, 320, 240}));
}
