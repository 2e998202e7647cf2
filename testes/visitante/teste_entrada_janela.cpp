// The window's input rules that need no display: keys, wheel, where the picture is, the
// password as typed, the recent addresses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "captura/teclado.h"
#include "testes/comum/processo.h"
#include "visitante/entrada_janela.h"

namespace kiv::testes::visitante {
namespace {

using namespace kiv::captura;
using namespace kiv::visitante;

TEST(EntradaJanela, TodaTeclaDaTabelaVoltaAoSeuCodigoHid) {
    // X keycodes as the X server of a PC keyboard has them (evdev + 8).
    struct Caso {
        uint32_t keycode;
        uint16_t hid;
    };
    for (Caso c : {Caso{38, 4} /* a */, Caso{36, 40} /* Return */, Caso{22, 42} /* BackSpace */,
                   Caso{37, 224} /* Control_L */, Caso{64, 226} /* Alt_L */,
                   Caso{133, 227} /* Super_L */, Caso{108, 230} /* AltGr */,
                   Caso{113, 80} /* Left */, Caso{67, 58} /* F1 */, Caso{107, 70} /* Print */,
                   Caso{34, 47} /* dead acute on ABNT2 */, Caso{97, 135} /* ABNT2 slash */})
        EXPECT_EQ(hid_do_keycode_x(c.keycode), c.hid) << c.keycode;
    for (uint16_t hid = 1; hid < captura::TABELA_HID_EVDEV.size(); ++hid) {
        const uint16_t evdev = captura::TABELA_HID_EVDEV[hid];
        if (evdev != 0) {
            EXPECT_EQ(captura::TABELA_HID_EVDEV[hid_do_keycode_x(evdev + 8u)], evdev) << hid;
        }
    }
    EXPECT_EQ(hid_do_keycode_x(0), 0);
    EXPECT_EQ(hid_do_keycode_x(7), 0);
    EXPECT_EQ(hid_do_keycode_x(255 + 8), 0);
}

TEST(EntradaJanela, RodaSuaveSomaFracoesEmPassosInteiros) {
    RodaSuave roda;
    EXPECT_EQ(roda.adicionar_vertical(0.4), 0);
    EXPECT_EQ(roda.adicionar_vertical(0.4), 0);
    EXPECT_EQ(roda.adicionar_vertical(0.4), -1);  // 1.2 notches down: one, 0.2 kept
    EXPECT_EQ(roda.adicionar_vertical(-1.3), 1);  // back to -0.1
    EXPECT_EQ(roda.adicionar_vertical(-0.95), 1);
    EXPECT_EQ(roda.adicionar_vertical(3), -2);  // -0.05 + 3: two now, 0.95 kept
    EXPECT_EQ(roda.adicionar_vertical(0.05), -1);
    EXPECT_EQ(roda.adicionar_horizontal(0.7), 0);
    EXPECT_EQ(roda.adicionar_horizontal(0.7), 1);  // right is positive
}

TEST(EntradaJanela, GeometriaAjustadaE1Para1) {
    // A 1024x768 screen in an 800x800 view: scale 0.78125, centred vertically.
    Geometria g(800, 800, 1024, 768, true);
    EXPECT_DOUBLE_EQ(g.escala, 0.78125);
    EXPECT_EQ(g.x0, 0);
    EXPECT_EQ(g.y0, 100);
    EXPECT_EQ(g.ponto_remoto(0, 100), (std::pair{0, 0}));
    EXPECT_EQ(g.ponto_remoto(799.9, 699.9), (std::pair{1023, 767}));
    EXPECT_EQ(g.ponto_remoto(400, 400), (std::pair{512, 384}));
    EXPECT_FALSE(g.ponto_remoto(10, 99));
    EXPECT_FALSE(g.ponto_remoto(10, 700));
    RetanguloTela r = g.na_vista({64, 64, 64, 64});
    EXPECT_EQ(r.x, 50);
    EXPECT_EQ(r.y, 150);
    EXPECT_EQ(r.largura, 50);
    EXPECT_EQ(r.altura, 50);
    // Odd scales round outward, so the redrawn area always covers the tile.
    Geometria h(333, 250, 1024, 768, true);
    RetanguloTela s = h.na_vista({65, 1, 3, 3});
    EXPECT_LE(s.x, 65 * h.escala + h.x0);
    EXPECT_GE(s.x + s.largura, 68 * h.escala + h.x0);

    Geometria um(500, 2000, 1024, 768, false);
    EXPECT_EQ(um.escala, 1);
    EXPECT_EQ(um.x0, 0);
    EXPECT_EQ(um.y0, 616);
    EXPECT_EQ(um.ponto_remoto(300.5, 616 + 20.2), (std::pair{300, 20}));
}

TEST(EntradaJanela, SenhaComOuSemOEspaco) {
    struct Caso {
        const char* digitado;
        bool fixa;
        const char* enviado;
    };
    for (Caso c :
         {Caso{"123 456", false, "123456"}, Caso{"123456", false, "123456"},
          Caso{"  123 456 ", false, "123456"}, Caso{"12 3456", false, "12 3456"},
          Caso{"abc def", false, "abc def"}, Caso{" Senha fixa 2026 ", true, " Senha fixa 2026 "}})
        EXPECT_EQ(senha_digitada(c.digitado, c.fixa), c.enviado) << c.digitado;
}

TEST(EntradaJanela, EnderecosRecentesSaoDezSemRepeticaoEGravadosPrivados) {
    PastaTemporaria pasta;
    const auto arquivo = pasta.caminho() / "dados" / "recentes.txt";
    {
        EnderecosRecentes r(arquivo);
        EXPECT_TRUE(r.lista().empty());
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(r.adicionar("10.0.0." + std::to_string(i)));
        ASSERT_TRUE(r.adicionar("10.0.0.5"));
        EXPECT_FALSE(r.adicionar(""));
    }
    EnderecosRecentes lido(arquivo);
    ASSERT_EQ(lido.lista().size(), 10u);
    EXPECT_EQ(lido.lista()[0], "10.0.0.5");
    EXPECT_EQ(lido.lista()[1], "10.0.0.11");
    EXPECT_EQ(lido.lista()[8], "10.0.0.3");  // 5 moved up, 0 and 1 fell off
    EXPECT_EQ(lido.lista()[9], "10.0.0.2");
    struct stat s {};
    ASSERT_EQ(::stat(arquivo.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(arquivo.string() + ".tmp"));
}

}  // namespace
}  // namespace kiv::testes::visitante
