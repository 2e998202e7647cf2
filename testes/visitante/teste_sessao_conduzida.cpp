// The session driven from outside while it runs, as the window and the interactive mode do:
// actions queued from another thread, the screen seen through the observer, the figures of
// the status line and how the session ended.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "testes/apoio/agente_falso/agente_falso.h"
#include "visitante/conexao_cliente.h"

namespace kiv::testes::visitante {
namespace {

using SessaoConduzida = TesteDeSessao;

Acao uma(const std::string& texto) {
    auto a = acoes(texto);
    return a.empty() ? Acao{} : a.front();
}

// The packets the agent gets until the final one, as short texts.
std::vector<std::string> ate_o_final(Agente& a) {
    std::vector<std::string> r;
    while (true) {
        bool final = false;
        if (!a.receber(final)) {
            r.push_back("(fim do fluxo)");
            return r;
        }
        InfoPacote info{};
        if (pacote_inspecionar(a.pacote.data(), a.pacote.size(), &info) != PROTO_OK) {
            r.push_back("(inválido)");
            return r;
        }
        if (info.tipo == PACOTE_MOUSE) {
            MensagemMouse m{};
            pacote_ler_mouse(a.pacote.data(), a.pacote.size(), &m);
            r.push_back(fmt::format("mouse {} {} {} {}", m.tipo, m.botao, m.x, m.y));
        } else if (info.tipo == PACOTE_TECLA) {
            MensagemTecla t{};
            pacote_ler_tecla(a.pacote.data(), a.pacote.size(), &t);
            r.push_back(fmt::format("tecla {} {}", t.codigo, t.pressionada));
        } else if (info.tipo == PACOTE_QUADRO_RECEBIDO) {
            uint32_t n = 0;
            pacote_ler_quadro_recebido(a.pacote.data(), a.pacote.size(), &n);
            r.push_back(fmt::format("confirmado {}", n));
        } else {
            r.push_back(fmt::format("tipo {}{}", info.tipo, final ? " final" : ""));
        }
        if (final)
            return r;
    }
}

TEST_F(SessaoConduzida, AcoesForaDoRoteiroSeguemNaOrdemEUmaFalhaNaoEncerra) {
    config.acoes = acoes("mover 0 0");
    auto [v, a] = iniciar();
    ASSERT_TRUE(a.admitir(SENHA, 101, 51));
    // Queued from this thread while the session runs: the point outside the screen only
    // writes its message; what follows still goes, and "sair" ends with the final packet.
    v.sessao().agir(uma("mover 500 5"));
    v.sessao().agir(uma("mover 100 50"));
    v.sessao().agir(uma("tecla a"));
    v.sessao().agir(uma("sair"));
    EXPECT_EQ(ate_o_final(a), (std::vector<std::string>{
                                  "mouse 1 0 0 0", "mouse 1 0 65535 65535", "tecla 4 1",
                                  "tecla 4 0", fmt::format("tipo {} final", PACOTE_ENCERRAR)}));
    a.conexao->fechar();
    EXPECT_EQ(v.desfecho(), Desfecho::encerrada) << v.mensagens();
    EXPECT_NE(v.mensagens().find("(500, 5) está fora da tela de 101x51"), std::string::npos);
    FimSessao fim = v.sessao().fim();
    EXPECT_TRUE(fim.local);
    EXPECT_FALSE(fim.motivo);
    EXPECT_EQ(frase_do_fim(fim), "Sessão encerrada.");
}

class Anotador final : public ObservadorSessao {
  public:
    void quadro_aplicado(const Tela& tela) override {
        std::lock_guard t(mutex_);
        for (const RetanguloTela& r : tela.alterados())
            vistos_.push_back(fmt::format("{},{} {}x{}", r.x, r.y, r.largura, r.altura));
        condicao_.notify_all();
    }
    std::vector<std::string> esperar(size_t quantos) {
        std::unique_lock t(mutex_);
        condicao_.wait_for(t, LIMITE, [&] { return vistos_.size() >= quantos; });
        return vistos_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable condicao_;
    std::vector<std::string> vistos_;
};

TEST_F(SessaoConduzida, ObservadorVeOsRetangulosEATelaFicaEmBgrx) {
    Anotador anotador;
    config.observador = &anotador;
    SessaoEmPar par(config);  // after the observer it calls
    auto& [escuta, v, a] = par;
    ASSERT_TRUE(a.admitir(SENHA, 128, 64));
    const auto pacote = quadro(0, 128, 64,
                               {{0, 0, 64, 64,
                                 jpeg(64, 64,
                                      [](int, int) {
                                          return std::tuple{200, 40, 10};
                                      })},
                                {64, 16, 32, 16, jpeg(32, 16, [](int, int) {
                                     return std::tuple{10, 90, 250};
                                 })}});
    ASSERT_TRUE(a.canal->enviar(pacote.data(), pacote.size(), false));
    bool final = false;
    ASSERT_TRUE(a.receber(final));
    ASSERT_EQ(a.pacote[0], PACOTE_QUADRO_RECEBIDO);

    // The new screen as a whole when the session starts, then the two tiles of the frame.
    EXPECT_EQ(anotador.esperar(3),
              (std::vector<std::string>{"0,0 128x64", "0,0 64x64", "64,16 32x16"}));
    v.sessao().com_tela([](const Tela& tela) {
        ASSERT_EQ(tela.passo(), 128 * 4);
        auto pixel = [&](int x, int y) { return &tela.pixels()[size_t(y) * tela.passo() + x * 4]; };
        const uint8_t* p = pixel(10, 10);
        EXPECT_NEAR(p[0], 10, 6);  // blue first
        EXPECT_NEAR(p[1], 40, 6);
        EXPECT_NEAR(p[2], 200, 6);
        EXPECT_EQ(p[3], 0xFF);
        p = pixel(70, 20);
        EXPECT_NEAR(p[0], 250, 6);
        EXPECT_NEAR(p[2], 10, 6);
        p = pixel(120, 60);  // never drawn: black
        EXPECT_EQ(p[0] + p[1] + p[2], 0);
    });
    // The acknowledgement left, so its time is known; the frame is counted just after its
    // acknowledgement was queued, so it may take a moment to show.
    EstatisticasSessao e = v.sessao().estatisticas();
    const auto prazo = std::chrono::steady_clock::now() + LIMITE;
    while (e.quadros < 1 && std::chrono::steady_clock::now() < prazo) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        e = v.sessao().estatisticas();
    }
    EXPECT_EQ(e.quadros, 1u);
    EXPECT_EQ(e.bytes_quadros, pacote.size());
    EXPECT_GE(e.confirmacao_us, 0);

    uint8_t fim_pacote[16];
    size_t total = 0;
    ASSERT_EQ(pacote_montar_encerrar(MOTIVO_ENCERRADO_PELO_USUARIO, fim_pacote, sizeof fim_pacote,
                                     &total),
              PROTO_OK);
    ASSERT_TRUE(a.canal->enviar(fim_pacote, total, true));
    EXPECT_EQ(v.desfecho(), Desfecho::encerrada);
    FimSessao fim = v.sessao().fim();
    EXPECT_EQ(fim.motivo, MOTIVO_ENCERRADO_PELO_USUARIO);
    EXPECT_FALSE(fim.local);
    EXPECT_EQ(frase_do_fim(fim), "O usuário do computador encerrou a sessão.");
}

}  // namespace
}  // namespace kiv::testes::visitante
