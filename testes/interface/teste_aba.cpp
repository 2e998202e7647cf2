// The session tab on a real X server, through InterfaceLinux: how it opens, its rows, the
// end button, and click versus drag on the handle with real pointer events (XTest).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "interface/aba_sessao.h"
#include "interface/formatacao.h"
#include "interface/interface_linux.h"
#include "testes/comum/processo.h"
#include "testes/interface/ambiente_gtk.h"
#include "testes/interface/interface_na_tela.h"

using namespace kiv::interface;
using namespace kiv::testes;
using namespace kiv::testes::telas;
using namespace std::chrono_literals;

namespace {

// Shows sessions through InterfaceLinux and checks the tab's widgets, refreshes, callbacks and
// placement by reading the shared Estado back. The fixture gives the tab callbacks that count or
// record into its own members, and the tab pulls its transfers from lista_, so a test changes
// lista_ and then calls atualizar_aba or waits for the timer. Window positions reach the X server
// asynchronously, so those checks poll with esperar_ate. Pointer tests first wait for the handle
// to be in place, then send the gesture and wait for the state it leaves.
const char* const TITULO = "KIV Dazovo — Sessão remota ativa";
// The screen of the shared Xvfb (no window manager, so the work area is the whole screen).
constexpr int LARGURA_TELA = 1024;
constexpr int ALTURA_TELA = 768;

using kiv::contrato::DirecaoTransferencia;

// Builds a transfer that is one quarter done: 1 MiB of 4 MiB at 2 MiB/s with 2 s left. The id goes
// into the name, the message and the path, so a test can tell which transfer filled a row. These
// figures do not follow the state: a finished transfer also reports 1 MiB transferred.
kiv::contrato::InfoTransferencia transferencia(uint32_t id, DirecaoTransferencia direcao,
                                               kiv::contrato::EstadoTransferencia estado) {
    kiv::contrato::InfoTransferencia t;
    t.id = id;
    t.direcao = direcao;
    t.nome = "arquivo" + std::to_string(id) + ".bin";
    t.tamanho = 4 * 1048576;
    t.transferido = 1048576;
    t.velocidade = 2.0 * 1048576;
    t.restante_s = 2;
    t.estado = estado;
    t.mensagem = "Mensagem " + std::to_string(id);
    t.caminho = "/tmp/kiv/arquivo" + std::to_string(id) + ".bin";
    return t;
}

class Aba : public InterfaceNaTela {
  public:
    // The callbacks given to the tab capture this, so the tab and its timer must be gone before
    // the test object is; otherwise the next refresh would call into a destroyed fixture.
    void fechar_o_que_ficou() override { ocultar_aba_sessao(estado()); }

    // Shows a session whose transfer list is whatever `lista_` holds at each refresh.
    void mostrar(bool nao_supervisionado) {
        kiv::contrato::InfoSessao info;
        info.visitante = "Ana";
        info.computador = "estacao-07";
        info.endereco = "192.0.2.10";
        info.nao_supervisionado = nao_supervisionado;
        // Read once, here: a test that needs another folder must set pasta_recebidos_ before
        // calling mostrar. lista_ can change at any time, because the callback below returns a
        // fresh copy of it.
        info.pasta_recebidos = pasta_recebidos_;
        kiv::contrato::AcoesSessao acoes;
        acoes.encerrar = [this] { ++encerrados_; };
        acoes.cancelar_transferencia = [this](uint32_t id) { cancelados_.push_back(id); };
        acoes.listar_transferencias = [this] {
            ++listagens_;
            return lista_;
        };
        interface_->mostrar_sessao_ativa(std::move(info), std::move(acoes));
    }

    // Root position of the tab's window as the X server has it.
    std::pair<int, int> origem() {
        int x = 0;
        int y = 0;
        gdk_window_get_origin(gtk_widget_get_window(estado().aba), &x, &y);
        return {x, y};
    }
    // The width the tab asks for with its currently visible children. The X server's window may
    // still have an older size, which is why PerguntaDeEncerrarFicaRenteABorda compares the two.
    int largura_natural() {
        int l = 0;
        gtk_widget_get_preferred_width(estado().aba, nullptr, &l);
        return l;
    }
    int altura_natural() {
        int a = 0;
        gtk_widget_get_preferred_height(estado().aba, nullptr, &a);
        return a;
    }
    // Waits until the server has the window where the tab placed it.
    bool esperar_no_lugar(int y) {
        // The handle must be mapped, so this wait suits only the collapsed tab; with the panel
        // expanded the handle is hidden and the wait would run out. The expected x keeps the right
        // edge on the screen's edge: a tab 48 pixels wide belongs at 1024 - 48 = 976.
        return esperar_ate([&] {
            return estado().aba != nullptr && gtk_widget_get_mapped(estado().alca) &&
                   origem() == std::make_pair(LARGURA_TELA - largura_natural(), y);
        });
    }

    // Press on the handle's middle, move by each step in turn, release.
    void arrastar_alca(const std::vector<int>& passos) {
        GtkWidget* alca = estado().alca;
        auto [x, y] = origem();
        int ax = 0;
        int ay = 0;
        // Gives the handle's offset inside the tab's window. Adding the window's origin and half
        // the handle's size yields the root coordinates that xdotool needs, so the window must
        // already be in its final place or the press lands elsewhere.
        gtk_widget_translate_coordinates(alca, estado().aba, 0, 0, &ax, &ay);
        std::vector<std::string> comando = {
            "xdotool",
            "mousemove",
            std::to_string(x + ax + gtk_widget_get_allocated_width(alca) / 2),
            std::to_string(y + ay + gtk_widget_get_allocated_height(alca) / 2),
            "mousedown",
            "1"};
        for (int passo : passos) {
            // Each step is its own relative motion within a single press, and the steps add up:
            // {5, 55} ends 60 pixels lower. The "--" keeps a negative step such as -2000 from
            // being read as an option.
            comando.insert(comando.end(), {"mousemove_relative", "--", "0", std::to_string(passo)});
        }
        comando.insert(comando.end(), {"mouseup", "1"});
        // Success here means only that xdotool sent its events, so callers still wait for the
        // tab's state. A failed ASSERT leaves just this method, and the calling test goes on.
        ASSERT_EQ(rodar(comando).codigo, 0);
    }

    // The drag's motion changed the remembered position and its release has arrived. Every
    // drag here ends somewhere new, so an earlier drag's state cannot pass for this one.
    bool arrasto_terminou_em(int aba_y) {
        // The position already changes during the motion, so pressionado must also have cleared;
        // otherwise the next gesture could begin before this release was handled.
        const bool ok = esperar_ate(
            [&] { return estado().aba_y == aba_y && estado().arrastou && !estado().pressionado; });
        // Compares again outside the wait so that a timeout reports the position actually reached.
        EXPECT_EQ(estado().aba_y, aba_y);
        return ok;
    }

    // Oldest first: the tab fills its rows from the back of this list.
    std::vector<kiv::contrato::InfoTransferencia> lista_;
    std::filesystem::path pasta_recebidos_ = "/nao/existe/Recebidos";
    int encerrados_ = 0;
    int listagens_ = 0;
    std::vector<uint32_t> cancelados_;
};

}  // namespace

TEST_F(Aba, AtendidaComecaRecolhidaNaBordaDireita) {
    mostrar(false);
    ASSERT_NE(estado().aba, nullptr);
    EXPECT_EQ(janelas_abertas(TITULO), 1);
    EXPECT_FALSE(estado().aba_expandida);
    EXPECT_TRUE(gtk_widget_get_visible(estado().alca));
    EXPECT_FALSE(gtk_widget_get_visible(estado().painel));
    EXPECT_FALSE(gtk_widget_get_visible(estado().caixa_confirmacao));
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(estado().aba)));
    EXPECT_EQ(gtk_window_get_type_hint(GTK_WINDOW(estado().aba)), GDK_WINDOW_TYPE_HINT_UTILITY);
    // A nonzero id means the periodic refresh is scheduled; hiding the tab must bring it back to
    // 0.
    EXPECT_NE(estado().fonte_aba, 0u);
    EXPECT_EQ(estado().linhas.size(), 4u);
    const int y = (ALTURA_TELA - ALTURA_ALCA) / 2;
    // The remembered position is set during the call itself, while the window's real position is
    // only known after the server has applied the move, hence the wait on the next line.
    EXPECT_EQ(estado().aba_y, y);
    EXPECT_TRUE(esperar_no_lugar(y));
    EXPECT_NE(rotulo_com_texto(estado().painel, "Seu computador está sendo acessado"), nullptr);
}

TEST_F(Aba, NaoSupervisionadaComecaExpandida) {
    mostrar(true);
    ASSERT_NE(estado().aba, nullptr);
    EXPECT_TRUE(estado().aba_expandida);
    EXPECT_FALSE(gtk_widget_get_visible(estado().alca));
    EXPECT_TRUE(gtk_widget_get_visible(estado().painel));
    EXPECT_FALSE(gtk_widget_get_visible(estado().caixa_confirmacao));
    EXPECT_NE(rotulo_com_texto(estado().painel, "Acesso não supervisionado (senha fixa)"), nullptr);
    EXPECT_NE(rotulo_com_texto(estado().painel, "Ana"), nullptr);
    EXPECT_NE(rotulo_com_texto(estado().painel, "estacao-07  ·  192.0.2.10"), nullptr);
    // The expanded panel is taller than the handle and still fits the work area.
    ASSERT_TRUE(esperar_ate([&] { return gtk_widget_get_mapped(estado().painel); }));
    // The -1 asks for the placement of a tab that has no remembered position, which centres the
    // handle and then lifts a panel too tall to fit below that point. With a panel 500 pixels
    // high, the centred top of 328 would pass the limit of 768 - 500 = 268, so y becomes 268.
    const PosicaoAba p = calcular_posicao_aba({0, 0, LARGURA_TELA, ALTURA_TELA}, largura_natural(),
                                              altura_natural(), -1);
    EXPECT_TRUE(esperar_ate([&] { return origem() == std::make_pair(p.x, p.y); }));
    EXPECT_GE(largura_natural(), 360);
}

TEST_F(Aba, TempoDeSessao) {
    kiv::contrato::InfoSessao info;
    // 3661 s is 1 h, 1 min and 1 s, so each field of the label is nonzero and a swapped or missing
    // unit shows. The start is kept in a local because info is moved into the call.
    const auto inicio = std::chrono::steady_clock::now() - 3661s;
    info.inicio = inicio;
    interface_->mostrar_sessao_ativa(std::move(info), {});
    const auto depois = std::chrono::steady_clock::now() - inicio;
    // The label counts up to the moment it was written, during the call: 01:01:01 unless
    // showing the tab took a second or more (as it can in a ThreadSanitizer build).
    std::vector<std::string> aceitos = {"Tempo de sessão: 01:01:01"};
    // Accepts each whole second that passed while the tab was being shown. If the call returned
    // 2.3 s after the start was taken, depois is 3663.3 s and the loop adds the texts for 3662 and
    // 3663.
    for (auto s = 3662s; s <= depois; s += 1s) {
        aceitos.push_back(formatar_tempo_sessao(s));
    }
    const std::string rotulo = texto(estado().rotulo_tempo);
    EXPECT_NE(std::find(aceitos.begin(), aceitos.end(), rotulo), aceitos.end()) << rotulo;
}

TEST_F(Aba, QuatroLinhasDasMaisRecentes) {
    // Five transfers compete for four rows. Transfer 1 is the oldest and must be the one left out.
    lista_ = {transferencia(1, DirecaoTransferencia::entrada, kiv::contrato::TRANSF_CONCLUIDA),
              transferencia(2, DirecaoTransferencia::saida, kiv::contrato::TRANSF_ANDAMENTO),
              transferencia(3, DirecaoTransferencia::entrada, kiv::contrato::TRANSF_ANDAMENTO),
              transferencia(4, DirecaoTransferencia::saida, kiv::contrato::TRANSF_FALHOU),
              transferencia(5, DirecaoTransferencia::saida, kiv::contrato::TRANSF_CONCLUIDA)};
    lista_[1].tamanho = 0;  // an empty file shows a full bar while it runs
    mostrar(true);
    std::vector<GtkWidget*> caixas;
    // Remembers the row widgets so the test can tell refilled rows from rebuilt ones after the
    // refreshes.
    for (const auto& l : estado().linhas) {
        caixas.push_back(l.caixa);
    }
    EXPECT_FALSE(gtk_widget_get_visible(estado().rotulo_sem_transferencias));

    // Row 0 is the newest transfer. Running rows can be cancelled, in either direction. Opening
    // the folder is offered for the finished upload and for the download still in progress, but
    // not for the failed or the running upload. Only the finished row stores a path. The bar
    // follows the bytes transferred, 1 MiB / 4 MiB = 0.25, even in rows 5 and 4, which have
    // already ended.
    const struct {
        uint32_t id;
        const char* nome;
        const char* direcao;
        double fracao;
        bool verde, vermelho, cancelar, abrir;
        std::string estado;
        const char* caminho;
    } esperadas[] = {
        {5, "↑ arquivo5.bin", "enviado ao Visitante", 0.25, true, false, false, true,
         "Mensagem 5  ·  4,0 MB", "/tmp/kiv/arquivo5.bin"},
        {4, "↑ arquivo4.bin", "enviado ao Visitante", 0.25, false, true, false, false,
         "Mensagem 4  ·  4,0 MB", ""},
        {3, "↓ arquivo3.bin", "recebido do Visitante", 0.25, false, false, true, true,
         "1,0 MB de 4,0 MB  ·  2,0 MB/s  ·  2 s restantes", ""},
        {2, "↑ arquivo2.bin", "enviado ao Visitante", 1.0, false, false, true, false,
         "1,0 MB de 0 B  ·  2,0 MB/s  ·  2 s restantes", ""},
    };
    // Repeating the checks on unchanged data catches a refresh that toggles a style class or a
    // button instead of setting it.
    for (int rodada = 0; rodada < 2; ++rodada) {  // the build-time refresh, then another
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const auto& l = estado().linhas[i];
            const auto& e = esperadas[i];
            EXPECT_TRUE(gtk_widget_get_visible(l.caixa));
            EXPECT_EQ(l.id, e.id);
            EXPECT_EQ(texto(l.rotulo_nome), e.nome);
            EXPECT_EQ(texto(l.rotulo_direcao), e.direcao);
            EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(l.barra)), e.fracao);
            EXPECT_EQ(tem_classe(l.barra, "kiv-verde"), e.verde);
            EXPECT_EQ(tem_classe(l.barra, "kiv-vermelho"), e.vermelho);
            EXPECT_EQ(tem_classe(l.rotulo_estado, "kiv-vermelho"), e.vermelho);
            EXPECT_EQ(texto(l.rotulo_estado), e.estado);
            EXPECT_EQ(gtk_widget_get_visible(l.botao_cancelar), e.cancelar);
            EXPECT_EQ(gtk_widget_get_visible(l.botao_abrir), e.abrir);
            EXPECT_EQ(l.caminho, e.caminho);
        }
        atualizar_aba(estado());
    }
    // The rows are refilled, never rebuilt.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(estado().linhas[i].caixa, caixas[i]);
    }

    // A row reused for another transfer drops the old one's state.
    lista_ = {transferencia(7, DirecaoTransferencia::saida, kiv::contrato::TRANSF_ANDAMENTO)};
    atualizar_aba(estado());
    // Row 0 last showed transfer 5, finished, green and with a path, so anything the refresh
    // failed to reset would still be visible here. The other three rows have no transfer left and
    // must be hidden.
    EXPECT_EQ(estado().linhas[0].id, 7u);
    EXPECT_FALSE(tem_classe(estado().linhas[0].barra, "kiv-verde"));
    EXPECT_TRUE(estado().linhas[0].caminho.empty());
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_FALSE(gtk_widget_get_visible(estado().linhas[i].caixa));
    }

    lista_.clear();
    atualizar_aba(estado());
    EXPECT_TRUE(gtk_widget_get_visible(estado().rotulo_sem_transferencias));
    EXPECT_EQ(texto(estado().rotulo_sem_transferencias), "Nenhuma transferência nesta sessão.");
    for (const auto& l : estado().linhas) {
        EXPECT_FALSE(gtk_widget_get_visible(l.caixa));
    }
}

TEST_F(Aba, AtualizaSozinhaACadaMeioSegundo) {
    mostrar(false);
    const int antes = listagens_;
    // Showing the tab already lists the transfers once, so only a call beyond that count proves
    // the timer fired.
    EXPECT_GE(antes, 1);
    EXPECT_TRUE(esperar_ate([&] { return listagens_ > antes; }, 3s));
}

TEST_F(Aba, BotoesDasLinhas) {
    PastaTemporaria pasta;
    pasta_recebidos_ = pasta.caminho() / "KIV Dazovo" / "Recebidos";
    lista_ = {transferencia(11, DirecaoTransferencia::entrada, kiv::contrato::TRANSF_ANDAMENTO),
              transferencia(12, DirecaoTransferencia::saida, kiv::contrato::TRANSF_ANDAMENTO),
              transferencia(13, DirecaoTransferencia::saida, kiv::contrato::TRANSF_CONCLUIDA)};
    // Replaces the helper's path with one under the temporary folder, since the open button of
    // this finished row works on the parent of its path, envios.
    lista_[2].caminho = pasta.caminho() / "envios" / "a.bin";
    mostrar(true);
    // Rows, most recent first: 13 (sent and verified), 12 (being sent), 11 (being received).
    auto& linhas = estado().linhas;
    EXPECT_FALSE(gtk_widget_get_visible(linhas[0].botao_cancelar));
    gtk_button_clicked(GTK_BUTTON(linhas[1].botao_cancelar));
    gtk_button_clicked(GTK_BUTTON(linhas[2].botao_cancelar));
    // Clicks went to row 1 and then row 2, so the ids must arrive as 12 and then 11, each from the
    // transfer its row shows.
    EXPECT_EQ(cancelados_, (std::vector<uint32_t>{12, 11}));

    ASSERT_FALSE(std::filesystem::exists(pasta_recebidos_));
    // Transfer 11 is still being received, so its row has no path and the button falls back to the
    // received-files folder, which the click must create along with its missing parent.
    gtk_button_clicked(GTK_BUTTON(linhas[2].botao_abrir));
    EXPECT_TRUE(std::filesystem::is_directory(pasta_recebidos_));
    gtk_button_clicked(GTK_BUTTON(linhas[0].botao_abrir));
    EXPECT_TRUE(std::filesystem::is_directory(pasta.caminho() / "envios"));
    processar_pendentes();
}

TEST_F(Aba, EncerrarPedeConfirmacao) {
    mostrar(true);
    GtkWidget* encerrar = procurar_por_nome(estado().aba, "BotaoEncerrarSessao");
    GtkWidget* sim = procurar_por_nome(estado().aba, "BotaoConfirmarEncerrar");
    ASSERT_NE(encerrar, nullptr);
    ASSERT_NE(sim, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(encerrar)), "Encerrar sessão");
    EXPECT_TRUE(tem_classe(encerrar, "kiv-perigo"));
    EXPECT_NE(procurar_por_nome(estado().aba, "BotaoEnviarArquivo"), nullptr);

    gtk_button_clicked(GTK_BUTTON(encerrar));
    EXPECT_FALSE(gtk_widget_get_visible(encerrar));
    EXPECT_TRUE(gtk_widget_get_visible(estado().caixa_confirmacao));
    EXPECT_TRUE(gtk_widget_get_visible(sim));
    EXPECT_NE(rotulo_com_texto(estado().caixa_confirmacao, "Encerrar a sessão agora?"), nullptr);
    GtkWidget* nao = rotulo_com_texto(estado().caixa_confirmacao, "Não");
    ASSERT_NE(nao, nullptr);
    // The search finds the label inside the button, so the button itself is its parent.
    gtk_button_clicked(GTK_BUTTON(gtk_widget_get_parent(nao)));
    EXPECT_TRUE(gtk_widget_get_visible(encerrar));
    EXPECT_FALSE(gtk_widget_get_visible(estado().caixa_confirmacao));
    EXPECT_EQ(encerrados_, 0);

    // Asks a second time after the "Não" above: encerrados_ goes from 0 to 1 only with "Sim",
    // which shows that the first click merely opens the question and that the question can be
    // reopened.
    gtk_button_clicked(GTK_BUTTON(encerrar));
    gtk_button_clicked(GTK_BUTTON(sim));
    EXPECT_EQ(encerrados_, 1);
    EXPECT_NE(estado().aba, nullptr);  // the runner hides it when the session is over
}

// The question is wider than the button: the click itself must place the tab again, flush
// with the edge, where the user's pointer will look for "Sim".
TEST_F(Aba, PerguntaDeEncerrarFicaRenteABorda) {
    mostrar(true);
    ASSERT_TRUE(esperar_ate([&] { return gtk_widget_get_mapped(estado().painel); }));
    // Without the periodic refresh, which would move a stray tab back a moment later.
    g_source_remove(estado().fonte_aba);
    // The source is gone, so its id is cleared too; otherwise hiding the tab at the end of the
    // test could try to remove a source that no longer exists.
    estado().fonte_aba = 0;
    GdkWindow* janela = gtk_widget_get_window(estado().aba);
    // Holds only when the server has resized the window to the width the tab now wants and its
    // right edge is at 1024. Testing the position alone could pass while the window still has its
    // old size.
    const auto rente = [&] {
        processar_pendentes();
        return gdk_window_get_width(janela) == largura_natural() &&
               origem().first + largura_natural() == LARGURA_TELA;
    };
    ASSERT_TRUE(esperar_ate(rente));
    const int largura_com_botao = largura_natural();
    gtk_button_clicked(GTK_BUTTON(procurar_por_nome(estado().aba, "BotaoEncerrarSessao")));
    EXPECT_GT(largura_natural(), largura_com_botao) << "a pergunta não alargou a aba";
    // The right edge stays put and the left one moves: if the tab grew from 362 to 400 pixels, x
    // would have to go from 662 to 624.
    EXPECT_TRUE(esperar_ate(rente, 3s));
    GtkWidget* nao = rotulo_com_texto(estado().caixa_confirmacao, "Não");
    ASSERT_NE(nao, nullptr);
    gtk_button_clicked(GTK_BUTTON(gtk_widget_get_parent(nao)));
    EXPECT_EQ(largura_natural(), largura_com_botao);
    EXPECT_TRUE(esperar_ate(rente, 3s));
}

TEST_F(Aba, SemAcoesOsControlesFicamInertes) {
    kiv::contrato::InfoSessao info;
    info.nao_supervisionado = true;
    // Calling an empty std::function throws, so each handler must check its action before using
    // it. Without a listing action the tab has to behave as if there were no transfers.
    interface_->mostrar_sessao_ativa(std::move(info), {});
    gtk_button_clicked(GTK_BUTTON(procurar_por_nome(estado().aba, "BotaoEncerrarSessao")));
    gtk_button_clicked(GTK_BUTTON(procurar_por_nome(estado().aba, "BotaoConfirmarEncerrar")));
    // This row is hidden, as there are no transfers, but gtk_button_clicked emits the signal all
    // the same, so the handler still runs.
    gtk_button_clicked(GTK_BUTTON(estado().linhas[0].botao_cancelar));
    EXPECT_TRUE(gtk_widget_get_visible(estado().rotulo_sem_transferencias));
}

TEST_F(Aba, NaoFechaPeloGerenciadorDeJanelas) {
    mostrar(false);
    // No window manager runs on this display, so the close request one would send is built by hand
    // and passed to GTK's normal event dispatch.
    GdkEvent* evento = gdk_event_new(GDK_DELETE);
    // gdk_event_free releases the event's window, so the event needs a reference of its own;
    // without it the tab would lose one it still relies on.
    evento->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(estado().aba)));
    evento->any.send_event = TRUE;
    gtk_main_do_event(evento);
    gdk_event_free(evento);
    processar_pendentes();
    EXPECT_EQ(janelas_abertas(TITULO), 1);
    EXPECT_NE(estado().aba, nullptr);
}

TEST_F(Aba, OcultarLiberaAsAcoesEGuardaAPosicao) {
    // A probe for lifetimes: each stored copy of the callbacks holds a share of it, so use_count
    // falling back to 1 proves that hiding the tab destroyed them all.
    auto ficha = std::make_shared<int>(0);
    kiv::contrato::AcoesSessao acoes;
    acoes.encerrar = [ficha] {};
    acoes.listar_transferencias = [ficha] {
        return std::vector<kiv::contrato::InfoTransferencia>{};
    };
    interface_->mostrar_sessao_ativa(kiv::contrato::InfoSessao{}, std::move(acoes));
    EXPECT_GT(ficha.use_count(), 1);
    // Sets the remembered position directly, as a finished drag would have left it.
    estado().aba_y = 200;
    interface_->ocultar_sessao_ativa();
    EXPECT_EQ(estado().aba, nullptr);
    EXPECT_EQ(estado().fonte_aba, 0u);
    EXPECT_TRUE(estado().linhas.empty());
    EXPECT_EQ(ficha.use_count(), 1);
    EXPECT_FALSE(estado().acoes.encerrar || estado().acoes.listar_transferencias);
    processar_pendentes();
    EXPECT_EQ(janelas_abertas(TITULO), 0);

    // The next session's tab comes back where the user left the last one.
    mostrar(false);
    EXPECT_EQ(estado().aba_y, 200);
    EXPECT_TRUE(esperar_no_lugar(200));
}

TEST_F(Aba, SegundaSessaoSubstituiAAba) {
    mostrar(true);
    kiv::contrato::InfoSessao outra;
    outra.visitante = "Bruno";
    interface_->mostrar_sessao_ativa(std::move(outra), {});
    processar_pendentes();
    EXPECT_EQ(janelas_abertas(TITULO), 1);
    // The second session is attended, so its tab starts collapsed; the expanded state of the first
    // must not carry over.
    EXPECT_FALSE(estado().aba_expandida);
    EXPECT_NE(rotulo_com_texto(estado().painel, "Bruno"), nullptr);
    EXPECT_EQ(estado().linhas.size(), 4u);
}

// Real pointer events through the X server.
TEST_F(Aba, CliqueDeQuatroPixelsExpandeArrastoSoMove) {
    mostrar(false);
    const int y0 = (ALTURA_TELA - ALTURA_ALCA) / 2;
    ASSERT_TRUE(esperar_no_lugar(y0));

    // More than 4 pixels: a drag that moves the tab and leaves it collapsed.
    arrastar_alca({5, 55});
    // The first step of 5 pixels crosses the threshold and the second adds 55, so the tab must end
    // the full 60 pixels below y0, with the initial 5 included.
    ASSERT_TRUE(arrasto_terminou_em(y0 + 60));
    EXPECT_FALSE(estado().aba_expandida);
    EXPECT_TRUE(esperar_no_lugar(y0 + 60));

    // Exactly 4 pixels is still a click.
    arrastar_alca({4});
    ASSERT_TRUE(esperar_ate([&] { return estado().aba_expandida; }));
    // The drag above left arrastou true, so this holds only if the new press reset it.
    EXPECT_FALSE(estado().arrastou);
    EXPECT_FALSE(gtk_widget_get_visible(estado().alca));
    EXPECT_TRUE(gtk_widget_get_visible(estado().painel));
    // The 4 pixels of a click must not be added to the position.
    EXPECT_EQ(estado().aba_y, y0 + 60);

    // "›" collapses again, at the same height.
    GtkWidget* recolher = rotulo_com_texto(estado().painel, "›");
    ASSERT_NE(recolher, nullptr);
    gtk_button_clicked(GTK_BUTTON(gtk_widget_get_parent(recolher)));
    EXPECT_FALSE(estado().aba_expandida);
    EXPECT_TRUE(esperar_no_lugar(y0 + 60));
}

TEST_F(Aba, ArrastoNaoSaiDaAreaDeTrabalho) {
    mostrar(false);
    const int y0 = (ALTURA_TELA - ALTURA_ALCA) / 2;
    ASSERT_TRUE(esperar_no_lugar(y0));

    arrastar_alca({-2000});
    // The pointer stops at the screen's edge, yet the offset still points above the work area. The
    // remembered position has to be held at 0, not go negative, because -1 stands for no position
    // at all.
    ASSERT_TRUE(arrasto_terminou_em(0));
    EXPECT_TRUE(esperar_no_lugar(0));

    arrastar_alca({2000});
    ASSERT_TRUE(arrasto_terminou_em(ALTURA_TELA - ALTURA_ALCA));
    // Two limits apply at the bottom: the remembered position uses the constant ALTURA_ALCA, while
    // the window is placed by its real height. A tab that came out 114 pixels high would sit at
    // 768 - 114 = 654, whatever aba_y holds.
    EXPECT_TRUE(esperar_no_lugar(ALTURA_TELA - altura_natural()));
    EXPECT_FALSE(estado().aba_expandida);
}

// The tab's timer keeps the state alive: destroying the interface with the tab still shown
// leaves a tab that keeps refreshing on a live state until it is hidden.
TEST_F(Aba, SobreviveAInterfaceDestruida) {
    mostrar(false);
    // A weak pointer, so the test itself does not keep the state alive and hide what it is
    // checking.
    std::weak_ptr<InterfaceLinux::Estado> fraco = interface_->estado();
    // With interface_ empty, TearDown returns without closing anything, so this test must hide the
    // tab itself before the fixture goes.
    interface_.reset();
    ASSERT_FALSE(fraco.expired());
    const int antes = listagens_;
    EXPECT_TRUE(esperar_ate([&] { return listagens_ > antes; }, 3s));
    // lock() gives a temporary owner that lasts until the end of this statement, so the state
    // outlives the call even as hiding drops the timer's hold on it. After that nothing owns it,
    // and the next check expects it gone.
    ocultar_aba_sessao(*fraco.lock());
    EXPECT_TRUE(fraco.expired());
    processar_pendentes();
    EXPECT_EQ(janelas_abertas(TITULO), 0);
}
