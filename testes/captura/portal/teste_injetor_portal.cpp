// Input notifications of the portal injector, as the test portal receives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captura/portal/portal.h"
#include "captura/portal/sessao_atual.h"
#include "testes/captura/portal/ambiente_portal.h"

namespace kiv::testes {
namespace {

using captura::EventoPonteiro;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A negotiated session with its capturer and injector, and the calls that came after
// the negotiation.
class InjetorPortalTeste : public ::testing::Test {
  protected:
    // The order matters. The old session is forgotten before the new portal starts, so the
    // capturer negotiates with this portal. The injector comes after the capturer, whose session
    // it joins. ja_vistas is taken last, which keeps the negotiation calls out of novas().
    // ASSERT_TRUE needs a function that returns void.
    void iniciar(std::vector<std::string> opcoes) {
        captura::esquecer_sessao_portal_atual();
        portal.emplace(std::move(opcoes));
        capturador = captura::criar_capturador_portal();
        ASSERT_TRUE(capturador);
        injetor = captura::criar_injetor_portal();
        ASSERT_TRUE(injetor);
        sessao = captura::sessao_portal_atual()->sessao;
        ja_vistas = portal->chamadas().size();
    }
    // The injector and the capturer go before the portal because their destruction still sends
    // calls to it: key releases and Close. Resetting a pointer that a test has already reset does
    // nothing.
    void TearDown() override {
        injetor.reset();
        capturador.reset();
        captura::esquecer_sessao_portal_atual();
        portal.reset();
    }

    // The notifications received since the previous call, described.
    std::vector<std::string> novas() {
        // The portal hands over its whole list of calls, so ja_vistas is the index where the
        // unseen ones start. With 5 calls already seen and 7 in the list, entries 5 and 6 are
        // described and the mark moves to 7.
        auto cs = portal->chamadas();
        std::vector<std::string> d;
        for (std::size_t i = ja_vistas; i < cs.size(); ++i)
            d.push_back(cs[i].membro() == "Close" ? "Close" : descrever_notificacao(cs[i], sessao));
        // Each call is reported once. Tests rely on this when they call novas() only to discard
        // what came before.
        ja_vistas = cs.size();
        return d;
    }

    // Without x and y the event is at the top left corner, which suits tests where the position
    // does not matter.
    static EventoPonteiro evento(std::int32_t tipo, std::int32_t botao, std::int32_t delta,
                                 std::uint16_t x = 0, std::uint16_t y = 0) {
        EventoPonteiro e;
        e.tipo = tipo;
        e.botao = botao;
        e.delta = delta;
        e.x = x;
        e.y = y;
        return e;
    }

    // Optional because the portal takes its options at construction and each test picks its own in
    // iniciar.
    std::optional<AmbientePortal> portal;
    std::unique_ptr<captura::CapturadorTela> capturador;
    std::unique_ptr<captura::InjetorEntrada> injetor;
    std::string sessao;
    std::size_t ja_vistas = 0;
};

TEST_F(InjetorPortalTeste, PosicaoNaEscalaDoTamanhoAnunciadoNoStart) {
    // The range 0 to 65535 maps onto 0 to size minus 1, so 65535 gives 2559 and 1439, the last
    // pixel, and not 2560 and 1440.
    iniciar({"--tamanho", "2560x1440", "--no", "77"});
    injetor->ponteiro(evento(captura::PONTEIRO_MOVER, 0, 0, 65535, 65535));
    injetor->ponteiro(evento(captura::PONTEIRO_MOVER, 0, 0, 0, 0));
    injetor->ponteiro(evento(captura::PONTEIRO_MOVER, 0, 0, 65535, 0));
    EXPECT_THAT(novas(), ElementsAre("NotifyPointerMotionAbsolute (oa{sv}udd) 77 2559.0 1439.0",
                                     "NotifyPointerMotionAbsolute (oa{sv}udd) 77 0.0 0.0",
                                     "NotifyPointerMotionAbsolute (oa{sv}udd) 77 2559.0 0.0"));

    // Not rounded: the middle of the range lands between two pixels.
    injetor->ponteiro(evento(captura::PONTEIRO_MOVER, 0, 0, 32768, 16384));
    // This list is filtered by name but not by ja_vistas, so it also holds the three corner moves
    // and the new one is at index 3.
    auto cs = portal->chamadas("NotifyPointerMotionAbsolute");
    ASSERT_EQ(cs.size(), 4u);
    double x = 0, y = 0;
    guint32 no = 0;
    // The two null pointers skip the session handle and the options. The doubles are read raw to
    // compare the full fraction: 32768 * 2559 / 65535 is about 1279.52, and 16384 * 1439 / 65535
    // about 359.76.
    g_variant_get(cs[3].parametros.get(), "(&o@a{sv}udd)", nullptr, nullptr, &no, &x, &y);
    EXPECT_DOUBLE_EQ(x, 32768.0 * 2559.0 / 65535.0);
    EXPECT_DOUBLE_EQ(y, 16384.0 * 1439.0 / 65535.0);
}

TEST_F(InjetorPortalTeste, SemTamanhoNoStartUsaOUltimoQuadroEntregue) {
    iniciar({"--no", "9"});
    // A frame as the PipeWire thread leaves it; capturar hands it out.
    auto s = captura::sessao_portal_atual();
    {
        // Pixels, dimensions and flag change under one lock, so a reader holding it sees them
        // together. The scope ends before capturar runs on this same thread, since std::mutex is
        // not recursive.
        std::lock_guard<std::mutex> trava(s->mutex_quadro);
        // Four bytes per pixel, which gives the stride of 800 * 4 = 3200 bytes checked below.
        s->quadro_traseiro.assign(4 * 800 * 600, 0);
        s->dim_traseiro = {800, 600};
        s->quadro_novo = true;
    }
    captura::QuadroTela q;
    // The frame has to be delivered before the pointer event, because with no size announced it is
    // the source of the scale: 800x600 gives 799 and 599 at the far corner.
    ASSERT_EQ(capturador->capturar(0, q), captura::CAPTURA_NOVO_QUADRO);
    EXPECT_EQ(q.largura, 800);
    EXPECT_EQ(q.passo, 3200);
    injetor->ponteiro(evento(captura::PONTEIRO_MOVER, 0, 0, 65535, 65535));
    EXPECT_THAT(novas(), ElementsAre("NotifyPointerMotionAbsolute (oa{sv}udd) 9 799.0 599.0"));
}

TEST_F(InjetorPortalTeste, BotoesERodaDepoisDoMovimento) {
    // 101x51 puts the far corner at exactly 100 and 50.
    iniciar({"--tamanho", "101x51", "--no", "5"});
    const std::string mover = "NotifyPointerMotionAbsolute (oa{sv}udd) 5 100.0 50.0";
    // Each button event sends a move first, so the click lands at the event's own position.
    // Buttons 1, 2 and 3 become the evdev codes 272, 273 and 274, followed by 1 for press or 0 for
    // release.
    injetor->ponteiro(evento(captura::PONTEIRO_PRESSIONAR, 2, 0, 65535, 65535));
    injetor->ponteiro(evento(captura::PONTEIRO_SOLTAR, 2, 0, 65535, 65535));
    injetor->ponteiro(evento(captura::PONTEIRO_PRESSIONAR, 1, 0, 65535, 65535));
    // Button 3 was not pressed before, and its release is sent all the same.
    injetor->ponteiro(evento(captura::PONTEIRO_SOLTAR, 3, 0, 65535, 65535));
    EXPECT_THAT(novas(), ElementsAre(mover, "NotifyPointerButton (oa{sv}iu) 273 1", mover,
                                     "NotifyPointerButton (oa{sv}iu) 273 0", mover,
                                     "NotifyPointerButton (oa{sv}iu) 272 1", mover,
                                     "NotifyPointerButton (oa{sv}iu) 274 0"));

    // A button outside 1 to 3 and an unknown kind only move.
    injetor->ponteiro(evento(captura::PONTEIRO_PRESSIONAR, 0, 0, 65535, 65535));
    injetor->ponteiro(evento(captura::PONTEIRO_SOLTAR, 4, 0, 65535, 65535));
    // Button 1 and delta 120 would be valid for other kinds, so the unknown kind 9 alone is what
    // stops anything but the move.
    injetor->ponteiro(evento(9, 1, 120, 65535, 65535));
    EXPECT_THAT(novas(), ElementsAre(mover, mover, mover));

    // The steps are delta / 120 truncated toward zero, but at least one: 100 counts as one step,
    // -239 as one and -240 as two. The vertical axis (0) flips the sign, so 360 gives -3, while
    // the horizontal axis (1) keeps it. A vertical delta of 0 gives 1, like a negative one.
    const struct {
        std::int32_t tipo, delta;
        const char* esperado;
    } rodas[] = {
        {captura::PONTEIRO_RODA_VERTICAL, 360, "NotifyPointerAxisDiscrete (oa{sv}ui) 0 -3"},
        {captura::PONTEIRO_RODA_VERTICAL, -120, "NotifyPointerAxisDiscrete (oa{sv}ui) 0 1"},
        {captura::PONTEIRO_RODA_VERTICAL, 120, "NotifyPointerAxisDiscrete (oa{sv}ui) 0 -1"},
        {captura::PONTEIRO_RODA_VERTICAL, 100, "NotifyPointerAxisDiscrete (oa{sv}ui) 0 -1"},
        {captura::PONTEIRO_RODA_VERTICAL, -239, "NotifyPointerAxisDiscrete (oa{sv}ui) 0 1"},
        {captura::PONTEIRO_RODA_VERTICAL, -240, "NotifyPointerAxisDiscrete (oa{sv}ui) 0 2"},
        {captura::PONTEIRO_RODA_VERTICAL, 0, "NotifyPointerAxisDiscrete (oa{sv}ui) 0 1"},
        {captura::PONTEIRO_RODA_HORIZONTAL, 360, "NotifyPointerAxisDiscrete (oa{sv}ui) 1 3"},
        {captura::PONTEIRO_RODA_HORIZONTAL, -480, "NotifyPointerAxisDiscrete (oa{sv}ui) 1 -4"},
        {captura::PONTEIRO_RODA_HORIZONTAL, 120, "NotifyPointerAxisDiscrete (oa{sv}ui) 1 1"},
    };
    // novas() is emptied in each round, so a row is compared with its own move and wheel call
    // only.
    for (const auto& r : rodas) {
        SCOPED_TRACE(r.esperado);
        injetor->ponteiro(evento(r.tipo, 0, r.delta, 65535, 65535));
        EXPECT_THAT(novas(), ElementsAre(mover, r.esperado));
    }
}

TEST_F(InjetorPortalTeste, TeclasPorCodigoEvdevETextoPorKeysym) {
    iniciar({});
    // The argument is a USB HID usage and the notification carries the evdev code: 0x04 becomes 30
    // and 0xE1 becomes 42.
    injetor->tecla(0x04, true);  // a
    injetor->tecla(0x04, false);
    injetor->tecla(0xE1, true);  // left shift
    injetor->tecla(0x66, true);  // Power: not mapped
    // 232 is 0xE8, one past the last HID modifier. Like 0, it has no evdev code and sends nothing.
    injetor->tecla(232, true);
    injetor->tecla(0, true);
    EXPECT_THAT(novas(), ElementsAre("NotifyKeyboardKeycode (oa{sv}iu) 30 1",
                                     "NotifyKeyboardKeycode (oa{sv}iu) 30 0",
                                     "NotifyKeyboardKeycode (oa{sv}iu) 42 1"));

    // The text is decoded as UTF-8, with a press and a release per character. The tab sends
    // nothing. The two bytes of U+00E9 give 233, the code point itself, while U+20AC is above
    // Latin-1 and gets 0x01000000 added: 16777216 + 8364 = 16785580.
    injetor->texto("a\tb\xC3\xA9\xE2\x82\xAC");
    EXPECT_THAT(
        novas(),
        ElementsAre("NotifyKeyboardKeysym (oa{sv}iu) 97 1", "NotifyKeyboardKeysym (oa{sv}iu) 97 0",
                    "NotifyKeyboardKeysym (oa{sv}iu) 98 1", "NotifyKeyboardKeysym (oa{sv}iu) 98 0",
                    "NotifyKeyboardKeysym (oa{sv}iu) 233 1",
                    "NotifyKeyboardKeysym (oa{sv}iu) 233 0",
                    "NotifyKeyboardKeysym (oa{sv}iu) 16785580 1",  // U+20AC
                    "NotifyKeyboardKeysym (oa{sv}iu) 16785580 0"));
}

TEST_F(InjetorPortalTeste, SoltarTudoLiberaEmOrdemCrescenteEEsquece) {
    iniciar({"--tamanho", "2x2", "--no", "1"});
    const std::string mover = "NotifyPointerMotionAbsolute (oa{sv}udd) 1 0.0 0.0";
    // Pressed out of order on purpose, so that the ascending order below cannot come from the
    // order of pressing. Key 48 is released again and must not appear.
    injetor->tecla(0xE1, true);  // 42
    injetor->tecla(0x04, true);  // 30
    injetor->tecla(0x05, true);  // 48
    injetor->tecla(0x05, false);
    injetor->ponteiro(evento(captura::PONTEIRO_PRESSIONAR, 3, 0));  // 274
    injetor->ponteiro(evento(captura::PONTEIRO_PRESSIONAR, 1, 0));  // 272
    novas();
    // Keys are released before buttons, and the button releases come without the move that a
    // PONTEIRO_SOLTAR event would send first.
    injetor->soltar_tudo();
    EXPECT_THAT(novas(), ElementsAre("NotifyKeyboardKeycode (oa{sv}iu) 30 0",
                                     "NotifyKeyboardKeycode (oa{sv}iu) 42 0",
                                     "NotifyPointerButton (oa{sv}iu) 272 0",
                                     "NotifyPointerButton (oa{sv}iu) 274 0"));
    // The first call emptied the record of what is held, so the second has nothing to release.
    injetor->soltar_tudo();
    EXPECT_THAT(novas(), IsEmpty());

    // Destruction releases what is still held, before the session closes.
    injetor->tecla(0x04, true);
    novas();
    injetor.reset();
    capturador.reset();
    EXPECT_THAT(novas(), ElementsAre("NotifyKeyboardKeycode (oa{sv}iu) 30 0", "Close"));
}

TEST_F(InjetorPortalTeste, NadaDepoisQueOPortalFechaASessao) {
    iniciar({"--tamanho", "2x2"});
    injetor->tecla(0x04, true);
    EXPECT_EQ(novas().size(), 1u);
    portal->fechar_sessao();
    captura::QuadroTela q;
    // The capturer reports the closed session as a failure, and the injector is exercised only
    // after that.
    EXPECT_EQ(capturador->capturar(0, q), captura::CAPTURA_FALHA);
    novas();  // FecharSessao itself
    injetor->tecla(0x05, true);
    injetor->ponteiro(evento(captura::PONTEIRO_PRESSIONAR, 1, 0));
    injetor->texto("x");
    // Key 0x04 is still held from before the close, yet its release is not sent either.
    injetor->soltar_tudo();
    EXPECT_THAT(novas(), IsEmpty());
}

}  // namespace
}  // namespace kiv::testes
