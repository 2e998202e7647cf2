// Texts and placement arithmetic of the session tab, without a display.
#include <gtest/gtest.h>

#include <cstdint>

#include "interface/formatacao.h"

using namespace kiv::interface;
using namespace std::chrono;

// Pins the exact results of the functions that produce the tab's texts, its position, its drag
// arithmetic, its progress fraction and the folder to open. The inputs are literal values, many of
// them right at a boundary or just beside it, and the tests share no state. Placement and dragging
// meet in one value: aba_y_arrastada yields the top that calcular_posicao_aba then fits into the
// work area, with -1 meaning that none is remembered yet.
TEST(FormatarTamanho, LimitesDeCadaUnidade) {
    const struct {
        uint64_t n;
        const char* texto;
    } casos[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1,0 KB"},
        {1536, "1,5 KB"},
        {1048575, "1024,0 KB"},
        {1048576, "1,0 MB"},
        {4 * 1048576ull, "4,0 MB"},
        {1073741823ull, "1024,0 MB"},
        {1073741824ull, "1,00 GB"},
        {3ull << 30, "3,00 GB"},
        {UINT64_MAX, "17179869184,00 GB"},
    };
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and prints as 1024,0. GB has two decimals where KB and MB have one.
    for (const auto& c : casos) {
        EXPECT_EQ(formatar_tamanho(c.n), c.texto) << c.n;
    }
}

TEST(FormatarTempo, SessaoEmHorasMinutosSegundos) {
    EXPECT_EQ(formatar_tempo_sessao(nanoseconds(0)), "Tempo de sessão: 00:00:00");
    // A started second does not count until it is complete: the fraction is dropped, not rounded.
    EXPECT_EQ(formatar_tempo_sessao(nanoseconds(999'999'999)), "Tempo de sessão: 00:00:00");
    EXPECT_EQ(formatar_tempo_sessao(seconds(59)), "Tempo de sessão: 00:00:59");
    EXPECT_EQ(formatar_tempo_sessao(seconds(3661) + milliseconds(700)),
              "Tempo de sessão: 01:01:01");
    // Hours do not wrap at 24 and may take more than two digits.
    EXPECT_EQ(formatar_tempo_sessao(hours(25)), "Tempo de sessão: 25:00:00");
    EXPECT_EQ(formatar_tempo_sessao(hours(100)), "Tempo de sessão: 100:00:00");
    // A start in the future counts as zero.
    EXPECT_EQ(formatar_tempo_sessao(-seconds(5)), "Tempo de sessão: 00:00:00");
}

TEST(FormatarTempo, RestanteEmTresEscalas) {
    const struct {
        int32_t n;
        const char* texto;
    } casos[] = {
        {0, "0 s"},           {2, "2 s"},           {59, "59 s"},
        {60, "1 min 00 s"},   {125, "2 min 05 s"},  {3599, "59 min 59 s"},
        {3600, "1 h 00 min"}, {3900, "1 h 05 min"}, {360000, "100 h 00 min"},
    };
    // Each scale drops the finer unit: 125 s keeps its seconds, while 3900 s becomes 1 h 05 min
    // without them.
    for (const auto& c : casos) {
        EXPECT_EQ(formatar_tempo_restante(c.n), c.texto) << c.n;
    }
}

TEST(FormatarVelocidade, MegabytesComVirgula) {
    EXPECT_EQ(formatar_velocidade(2.0 * 1048576), "2,0 MB/s");
    EXPECT_EQ(formatar_velocidade(1), "0,0 MB/s");
}

TEST(PosicaoAba, PrimeiraVezCentraAAlcaNaDireita) {
    const AreaTrabalho area{0, 0, 1024, 768};
    const PosicaoAba p = calcular_posicao_aba(area, 48, 112, -1);
    EXPECT_EQ(p.x, 1024 - 48);
    EXPECT_EQ(p.y, (768 - 112) / 2);
    EXPECT_EQ(p.aba_y, (768 - 112) / 2);
}

TEST(PosicaoAba, AreaDeslocadaEDivisaoInteira) {
    // A panel at the top and on the left shifts the work area; odd heights round down.
    const AreaTrabalho area{100, 30, 900, 701};
    const PosicaoAba p = calcular_posicao_aba(area, 362, 400, -1);
    EXPECT_EQ(p.x, 1000 - 362);
    // The handle's 112 pixels are centred, not the window's 400: (701 - 112) / 2 = 294.5, cut to
    // 294, plus the area's top of 30 gives 324.
    EXPECT_EQ(p.y, 30 + (701 - 112) / 2);
    EXPECT_EQ(p.aba_y, 30 + 294);
}

TEST(PosicaoAba, AcimaDoTopoFicaPresaNoTopo) {
    const AreaTrabalho area{0, 40, 1024, 728};
    const PosicaoAba p = calcular_posicao_aba(area, 48, 112, 10);
    EXPECT_EQ(p.y, 40);
    EXPECT_EQ(p.aba_y, 40);
}

TEST(PosicaoAba, AbaixoDaBaseMantemAJanelaInteiraNaArea) {
    const AreaTrabalho area{0, 0, 1024, 768};
    // A tall expanded panel is lifted so its bottom meets the work area's bottom, while the
    // remembered top never passes bottom - 112.
    PosicaoAba p = calcular_posicao_aba(area, 362, 500, 700);
    // The request of 700 passes both limits: the window goes to 268 and the remembered top to 656,
    // so collapsing later returns the tab near where it was.
    EXPECT_EQ(p.y, 768 - 500);
    EXPECT_EQ(p.aba_y, 768 - 112);

    p = calcular_posicao_aba(area, 48, 112, 656);  // exactly the lowest position
    EXPECT_EQ(p.y, 656);
    EXPECT_EQ(p.aba_y, 656);

    p = calcular_posicao_aba(area, 48, 112, 655);
    EXPECT_EQ(p.y, 655);
    EXPECT_EQ(p.aba_y, 655);
}

TEST(PosicaoAba, JanelaMaiorQueAAreaComecaNoTopo) {
    const AreaTrabalho area{0, 0, 800, 300};
    const PosicaoAba p = calcular_posicao_aba(area, 362, 600, 100);
    // The bottom limit would be 300 - 600 = -300, so the top of the area wins. The remembered 100
    // stays, being below 300 - 112 = 188.
    EXPECT_EQ(p.y, 0);
    EXPECT_EQ(p.aba_y, 100);
}

TEST(Arrasto, QuatroPixelsAindaEhClique) {
    // The distance must be strictly greater than 4, in either direction.
    EXPECT_FALSE(excede_limiar_arrasto(200.0, 204.0));
    EXPECT_FALSE(excede_limiar_arrasto(200.0, 196.0));
    EXPECT_TRUE(excede_limiar_arrasto(200.0, 204.5));
    EXPECT_TRUE(excede_limiar_arrasto(200.0, 195.0));
}

TEST(Arrasto, PosicaoTruncaODeslocamento) {
    // The pointer moved 50.7 pixels, cut to 50 and added to the starting top of 300.
    EXPECT_EQ(aba_y_arrastada(200.0, 250.7, 300), 350);
    EXPECT_EQ(aba_y_arrastada(200.0, 149.3, 300), 250);  // -50.7 truncates to -50
}

TEST(Arrasto, AcimaDaTelaFicaNoTopoEmVezDeVoltarAoMeio) {
    // 328 - 385 = -57, held at 0 so the result cannot be mistaken for a tab without a remembered
    // position.
    const int y = aba_y_arrastada(385.0, 0.0, 328);
    EXPECT_EQ(y, 0);
    const PosicaoAba p = calcular_posicao_aba({0, 0, 1024, 768}, 48, 114, y);
    EXPECT_EQ(p.y, 0);
    EXPECT_EQ(p.aba_y, 0);
}

TEST(EstadoTransferencia, EmCursoComVelocidadeERestante) {
    kiv::contrato::InfoTransferencia t;
    t.tamanho = 4 * 1048576;
    t.transferido = 1048576;
    t.velocidade = 2.0 * 1048576;
    t.restante_s = 2;
    t.estado = kiv::contrato::TRANSF_ANDAMENTO;
    EXPECT_EQ(texto_estado_transferencia(t), "1,0 MB de 4,0 MB  ·  2,0 MB/s  ·  2 s restantes");
    t.restante_s = 125;
    EXPECT_EQ(texto_estado_transferencia(t),
              "1,0 MB de 4,0 MB  ·  2,0 MB/s  ·  2 min 05 s restantes");
    t.restante_s = 3900;
    t.velocidade = 0;
    // A speed of zero removes its whole segment, separator included, and the remaining time still
    // shows.
    EXPECT_EQ(texto_estado_transferencia(t), "1,0 MB de 4,0 MB  ·  1 h 05 min restantes");
    t.restante_s = -1;
    t.estado = kiv::contrato::TRANSF_VERIFICANDO;  // still running: waiting for the other side's
                                                   // verification
    EXPECT_EQ(texto_estado_transferencia(t), "1,0 MB de 4,0 MB");
    t.restante_s = 0;
    // Zero is a real remaining time and is shown; only the -1 above leaves it out.
    EXPECT_EQ(texto_estado_transferencia(t), "1,0 MB de 4,0 MB  ·  0 s restantes");
}

TEST(EstadoTransferencia, TerminadaMostraMensagemETamanho) {
    kiv::contrato::InfoTransferencia t;
    t.tamanho = 1536;
    t.transferido = 1536;
    t.velocidade = 1e6;
    t.restante_s = 0;
    for (const auto estado : {kiv::contrato::TRANSF_CONCLUIDA, kiv::contrato::TRANSF_FALHOU,
                              kiv::contrato::TRANSF_CANCELADA}) {
        t.estado = estado;
        t.mensagem = "Concluído " + std::to_string(estado);
        // Once the transfer has ended, the speed and remaining time set above are ignored in
        // favour of its message and total size.
        EXPECT_EQ(texto_estado_transferencia(t), t.mensagem + "  ·  1,5 KB");
    }
}

TEST(EstadoTransferencia, FracaoDaBarra) {
    kiv::contrato::InfoTransferencia t;
    EXPECT_EQ(fracao_transferencia(t), 1.0);  // size 0 is complete
    t.tamanho = 4;
    t.transferido = 1;
    EXPECT_DOUBLE_EQ(fracao_transferencia(t), 0.25);
    t.transferido = 9;
    // 9 / 4 would be 2.25, so the fraction is capped at a full bar.
    EXPECT_EQ(fracao_transferencia(t), 1.0);
}

TEST(EstadoTransferencia, PastaAAbrir) {
    EXPECT_EQ(pasta_para_abrir("/home/u/Recebidos/a.txt", "/home/u/Recebidos"),
              "/home/u/Recebidos");
    EXPECT_EQ(pasta_para_abrir("/tmp/envio/b.bin", "/home/u/Recebidos"), "/tmp/envio");
    // Without a path there is no parent folder to take, so the received-files folder is used.
    EXPECT_EQ(pasta_para_abrir("", "/home/u/Recebidos"), "/home/u/Recebidos");
}
