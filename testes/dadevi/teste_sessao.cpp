// The session runner in this process, on an Xvfb of its own: set-up and the first frame,
// input reaching the X server, the window of unacknowledged frames, the local and the
// remote end, the tab's actions after the end, unattended sessions and file transfers in
// both directions.
#include "dadevi/sessao.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/pacote.h"
#include "testes/dadevi/agente_em_teste.h"
#include "transferencias/gerenciador.h"

// Xlib defines None and friends as macros: after GoogleTest.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "testes/captura/x11/cliente_x.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PeriodoQuadro, DivisaoInteiraDeMilSegundos) {
    EXPECT_EQ(dadevi::periodo_quadro_ms(1), 1000);
    EXPECT_EQ(dadevi::periodo_quadro_ms(30), 33);
    EXPECT_EQ(dadevi::periodo_quadro_ms(60), 16);
}

TEST(EventoDoMouse, TiposBotoesERoda) {
    struct Caso {
        dadevi::MensagemMouse mouse;
        std::int32_t tipo, botao, delta;
    };
    const std::vector<Caso> casos = {
        {{dadevi::MOUSE_MOVER, 2, 0, 100, 200}, core::PONTEIRO_MOVER, 2, 0},
        {{dadevi::MOUSE_PRESSIONAR, 1, 0, 0, 0}, core::PONTEIRO_PRESSIONAR, 1, 0},
        {{dadevi::MOUSE_SOLTAR, 3, 0, 0, 0}, core::PONTEIRO_SOLTAR, 3, 0},
        {{dadevi::MOUSE_RODA_VERTICAL, 0, -240, 0, 0}, core::PONTEIRO_RODA_VERTICAL, 0, -240},
        {{dadevi::MOUSE_RODA_HORIZONTAL, 7, 120, 0, 0}, core::PONTEIRO_RODA_HORIZONTAL, 0, 120},
        {{0, 4, 0, 0, 0}, core::PONTEIRO_MOVER, 0, 0},
        {{9, 1, 0, 0, 0}, core::PONTEIRO_MOVER, 1, 0},
    };
    for (const Caso& c : casos) {
        const core::EventoPonteiro e = dadevi::evento_do_mouse(c.mouse);
        EXPECT_EQ(e.tipo, c.tipo) << int(c.mouse.tipo);
        EXPECT_EQ(e.botao, c.botao) << int(c.mouse.tipo);
        EXPECT_EQ(e.delta, c.delta) << int(c.mouse.tipo);
        EXPECT_EQ(e.x, c.mouse.x);
        EXPECT_EQ(e.y, c.mouse.y);
    }
}

// The technician's receiving side of a running session, on a thread of its own.
class LeitorSessao {
  public:
    LeitorSessao(TecnicoTeste& tecnico, bool confirmar,
                 dadevi::GerenciadorTransferencias* transferencias = nullptr)
        : tecnico_(tecnico), confirmar_(confirmar), transferencias_(transferencias) {
        thread_ = std::thread([this] { laco(); });
    }
    ~LeitorSessao() {
        tecnico_.canal().conexao().fechar();
        thread_.join();
    }

    bool esperar_quadros(int n) {
        std::unique_lock trava(mutex_);
        return mudou_.wait_for(trava, 20s, [&] { return quadros_ >= n || fim_; });
    }
    bool esperar_fim() {
        std::unique_lock trava(mutex_);
        return mudou_.wait_for(trava, 30s, [&] { return fim_; });
    }
    int quadros() {
        std::lock_guard trava(mutex_);
        return quadros_;
    }
    std::vector<std::uint8_t> primeiro_quadro() {
        std::lock_guard trava(mutex_);
        return primeiro_;
    }
    // Reason of the PACOTE_ENCERRAR received, whether it was marked final, and whether
    // anything came after it.
    std::optional<std::uint8_t> motivo() {
        std::lock_guard trava(mutex_);
        return motivo_;
    }
    bool encerrar_final() {
        std::lock_guard trava(mutex_);
        return encerrar_final_;
    }
    bool algo_depois() {
        std::lock_guard trava(mutex_);
        return algo_depois_;
    }

  private:
    void laco() {
        std::vector<std::uint8_t> pacote;
        for (bool final = false; !final;) {
            if (!tecnico_.receber(pacote, final)) {
                break;
            }
            dadevi::InfoPacote info{};
            if (dadevi::pacote_inspecionar(pacote.data(), pacote.size(), &info) !=
                dadevi::PROTO_OK) {
                break;
            }
            std::unique_lock trava(mutex_);
            algo_depois_ = algo_depois_ || motivo_.has_value();
            if (info.tipo == dadevi::PACOTE_QUADRO) {
                dadevi::InfoQuadro quadro{};
                EXPECT_EQ(dadevi::pacote_ler_quadro(pacote.data(), pacote.size(), &quadro),
                          dadevi::PROTO_OK);
                EXPECT_EQ(quadro.numero, static_cast<std::uint32_t>(quadros_));
                if (quadros_ == 0) {
                    primeiro_ = pacote;
                }
                ++quadros_;
                mudou_.notify_all();
                trava.unlock();
                if (confirmar_) {
                    tecnico_.enviar(pacote_quadro_recebido(quadro.numero));
                }
            } else if (info.tipo == dadevi::PACOTE_ENCERRAR) {
                std::uint8_t m = 0;
                EXPECT_EQ(dadevi::pacote_ler_encerrar(pacote.data(), pacote.size(), &m),
                          dadevi::PROTO_OK);
                motivo_ = m;
                encerrar_final_ = final;
            } else if (info.tipo >= dadevi::PACOTE_ARQUIVO_OFERTA &&
                       info.tipo <= dadevi::PACOTE_ARQUIVO_RECEBIDO && transferencias_) {
                trava.unlock();
                transferencias_->tratar_pacote(pacote.data(), pacote.size());
            }
        }
        std::lock_guard trava(mutex_);
        fim_ = true;
        mudou_.notify_all();
    }

    TecnicoTeste& tecnico_;
    const bool confirmar_;
    dadevi::GerenciadorTransferencias* transferencias_;
    std::mutex mutex_;
    std::condition_variable mudou_;
    int quadros_ = 0;
    std::vector<std::uint8_t> primeiro_;
    std::optional<std::uint8_t> motivo_;
    bool encerrar_final_ = false;
    bool algo_depois_ = false;
    bool fim_ = false;
    std::thread thread_;
};

// Keeps repainting a corner of the screen, so the agent always has a new frame.
class Pintor {
  public:
    explicit Pintor(const std::string& display) {
        thread_ = std::jthread([display](std::stop_token parada) {
            ClienteX cliente(display);
            for (std::uint32_t i = 0; !parada.stop_requested(); ++i) {
                cliente.preencher(0, 0, 64, 64, (i % 2) != 0 ? 0xFF0000 : 0x0000FF);
                std::this_thread::sleep_for(5ms);
            }
        });
    }

  private:
    std::jthread thread_;
};

class SessaoAgente : public AgenteEmTeste {
  protected:
    static constexpr int LARGURA = 640;
    static constexpr int ALTURA = 480;
    Xvfb xvfb{LARGURA, ALTURA, 24};
    VariavelAmbiente tela{"DISPLAY", xvfb.display()};

    // Handshake, request and the accepted answer with the screen size.
    void admitir(TecnicoTeste& tecnico, const std::string& nome = "PC-TECNICO") {
        ASSERT_TRUE(tecnico.autenticar(dadevi::MODO_SENHA_SESSAO, senha()).estabelecido);
        ASSERT_TRUE(tecnico.pedir_sessao(nome));
        const std::optional<dadevi::RespostaSessao> resposta = tecnico.resposta_sessao();
        ASSERT_TRUE(resposta.has_value());
        ASSERT_EQ(resposta->aceito, 1);
        EXPECT_EQ(resposta->motivo, 0);
        EXPECT_EQ(resposta->largura, LARGURA);
        EXPECT_EQ(resposta->altura, ALTURA);
    }
    bool esperar_fim_da_sessao() {
        return esperar_situacao("Sessão encerrada. Aguardando conexão do Visitante.");
    }
};

// Blue, green, red of the pixel (x, y) of the single whole-screen tile of a frame packet.
std::optional<std::array<int, 3>> pixel_do_quadro(const std::vector<std::uint8_t>& pacote, int x,
                                                  int y) {
    std::size_t cursor = 0;
    dadevi::BlocoQuadro bloco{};
    if (dadevi::pacote_proximo_bloco(pacote.data(), pacote.size(), &cursor, &bloco) !=
        dadevi::PROTO_OK) {
        return std::nullopt;
    }
    tjhandle h = tjInitDecompress();
    std::vector<std::uint8_t> bgra(std::size_t{4} * bloco.largura * bloco.altura);
    const int r =
        tjDecompress2(h, pacote.data() + bloco.deslocamento_dados, bloco.tamanho_dados, bgra.data(),
                      bloco.largura, 4 * bloco.largura, bloco.altura, TJPF_BGRA, 0);
    tjDestroy(h);
    if (r != 0) {
        return std::nullopt;
    }
    const std::uint8_t* p = &bgra[(std::size_t(y) * bloco.largura + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
}

TEST_F(SessaoAgente, AssistidaDoInicioAoFimComEntradaNoServidorX) {
    ClienteX cliente(xvfb.display());
    cliente.cursor_invisivel();
    cliente.preencher(0, 0, LARGURA, ALTURA, 0x20A040);
    iniciar();
    const std::string anterior = senha();
    GravadorX gravador(xvfb.display());
    {
        TecnicoTeste tecnico(porta);
        admitir(tecnico);
        LeitorSessao leitor(tecnico, true);
        ASSERT_TRUE(leitor.esperar_quadros(1));
        ASSERT_TRUE(janela.esperar("mostrar_sessao: PC-TECNICO"));
        EXPECT_TRUE(janela.chamou("situacao: Sessão remota ativa com o Visitante PC-TECNICO."));
        EXPECT_EQ(janela.info().endereco, "127.0.0.1");
        EXPECT_EQ(janela.info().pasta_recebidos, dadevi::pasta_recebidos());
        EXPECT_NE(registro_lido().find("Sessão iniciada com PC-TECNICO — captura X11"),
                  std::string::npos);
        EXPECT_NE(registro_lido().find(" 640x480\n"), std::string::npos);
        EXPECT_NE(auditoria_lida().find("\"sessao iniciada\""), std::string::npos);

        // The first frame is the whole screen as painted (JPEG at quality 70).
        dadevi::InfoQuadro info{};
        const std::vector<std::uint8_t> primeiro = leitor.primeiro_quadro();
        ASSERT_EQ(dadevi::pacote_ler_quadro(primeiro.data(), primeiro.size(), &info),
                  dadevi::PROTO_OK);
        EXPECT_EQ(info.largura, LARGURA);
        EXPECT_EQ(info.altura, ALTURA);
        EXPECT_EQ(info.quantidade_blocos, 1);
        const auto cor = pixel_do_quadro(primeiro, 300, 200);
        ASSERT_TRUE(cor.has_value());
        EXPECT_NEAR((*cor)[0], 0x40, 8);
        EXPECT_NEAR((*cor)[1], 0xA0, 8);
        EXPECT_NEAR((*cor)[2], 0x20, 8);

        // Pointer, button and a key held down reach the X server.
        ASSERT_TRUE(tecnico.enviar(pacote_mouse(dadevi::MOUSE_MOVER, 0, 0, 32768, 16384)));
        gravador.ate([](const Gravado& g) {
            return g.tipo == Gravado::MOVIMENTO && std::abs(g.x - 320) <= 1 &&
                   std::abs(g.y - 120) <= 1;
        });
        ASSERT_TRUE(tecnico.enviar(pacote_mouse(dadevi::MOUSE_PRESSIONAR, 1, 0, 32768, 16384)));
        ASSERT_TRUE(tecnico.enviar(pacote_mouse(dadevi::MOUSE_SOLTAR, 1, 0, 32768, 16384)));
        gravador.ate([](const Gravado& g) {
            return g.tipo == Gravado::BOTAO && !g.pressionado && g.detalhe == 1;
        });
        const unsigned tecla_a = XKeysymToKeycode(cliente.d(), XK_a);
        ASSERT_TRUE(tecnico.enviar(pacote_tecla(4, true)));  // HID 4 is the A key
        gravador.ate([&](const Gravado& g) {
            return g.tipo == Gravado::TECLA && g.pressionado && g.detalhe == tecla_a;
        });
        // The technician leaves with the key still down.
    }
    ASSERT_TRUE(esperar_fim_da_sessao());
    gravador.ate([&](const Gravado& g) {
        return g.tipo == Gravado::TECLA && !g.pressionado &&
               g.detalhe == XKeysymToKeycode(cliente.d(), XK_a);
    });
    EXPECT_TRUE(janela.chamou("ocultar_sessao"));
    EXPECT_TRUE(registrou("Sessão encerrada pelo Visitante ou por queda da conexão"));
    EXPECT_NE(auditoria_lida().find("\"sessao encerrada pelo tecnico ou queda da conexao\""),
              std::string::npos);
    EXPECT_NE(senha(), anterior);

    // The tab's actions after the end reach nothing.
    const dadevi::AcoesSessao acoes = janela.acoes();
    ASSERT_TRUE(acoes.enviar_arquivo && acoes.listar_transferencias && acoes.encerrar &&
                acoes.cancelar_transferencia);
    const fs::path arquivo = pasta.caminho() / "tarde.txt";
    std::ofstream(arquivo) << "tarde";
    EXPECT_EQ(acoes.enviar_arquivo(arquivo), std::optional<std::string>("A sessão foi encerrada."));
    EXPECT_TRUE(acoes.listar_transferencias().empty());
    acoes.cancelar_transferencia(2);
    acoes.encerrar();
}

TEST_F(SessaoAgente, VisualizadorQueNaoConfirmaRecebeDoisQuadrosEDepoisCai) {
    dadevi::PrazosDadevi prazos;
    prazos.confirmacao_quadros = 500ms;
    iniciar(prazos);
    Pintor pintor(xvfb.display());
    TecnicoTeste tecnico(porta);
    admitir(tecnico);
    LeitorSessao leitor(tecnico, false);
    ASSERT_TRUE(leitor.esperar_fim());
    EXPECT_EQ(leitor.quadros(), 2);
    EXPECT_FALSE(leitor.motivo().has_value());
    ASSERT_TRUE(esperar_fim_da_sessao());
    EXPECT_TRUE(registrou("Visualizador parou de responder"));
    EXPECT_NE(auditoria_lida().find("\"sessao encerrada pelo tecnico ou queda da conexao\""),
              std::string::npos);
}

TEST_F(SessaoAgente, EncerrarPelaAbaEnviaMotivo1ComoUltimaMensagem) {
    iniciar();
    Pintor pintor(xvfb.display());
    TecnicoTeste tecnico(porta);
    admitir(tecnico);
    LeitorSessao leitor(tecnico, false);
    // Two frames unacknowledged: the loop is waiting, and the button still ends it.
    ASSERT_TRUE(leitor.esperar_quadros(2));
    ASSERT_TRUE(janela.esperar("mostrar_sessao: PC-TECNICO"));
    janela.acoes().encerrar();
    ASSERT_TRUE(leitor.esperar_fim());
    EXPECT_EQ(leitor.motivo(), dadevi::MOTIVO_ENCERRADO_PELO_USUARIO);
    EXPECT_TRUE(leitor.encerrar_final());
    EXPECT_FALSE(leitor.algo_depois());
    ASSERT_TRUE(esperar_fim_da_sessao());
    EXPECT_TRUE(registrou("Sessão encerrada pelo usuário desta máquina"));
    EXPECT_NE(auditoria_lida().find("\"sessao encerrada pelo usuario deste computador\""),
              std::string::npos);
}

TEST_F(SessaoAgente, PacoteInesperadoEncerraASessao) {
    iniciar();
    TecnicoTeste tecnico(porta);
    admitir(tecnico);
    ASSERT_TRUE(janela.esperar("mostrar_sessao: PC-TECNICO"));
    LeitorSessao leitor(tecnico, true);
    ASSERT_TRUE(tecnico.pedir_sessao("DE NOVO"));
    ASSERT_TRUE(leitor.esperar_fim());
    ASSERT_TRUE(esperar_fim_da_sessao());
    EXPECT_TRUE(registrou("Sessão encerrada pelo Visitante ou por queda da conexão"));
}

TEST_F(SessaoAgente, NaoSupervisionadaSemDialogoComAbaExpandida) {
    iniciar();
    ASSERT_EQ(dadevi->definir_senha_fixa("senha fixa 1"), std::nullopt);
    const std::string anterior = senha();
    {
        TecnicoTeste tecnico(porta);
        ASSERT_TRUE(tecnico.autenticar(dadevi::MODO_SENHA_FIXA, "senha fixa 1").estabelecido);
        ASSERT_TRUE(tecnico.pedir_sessao("SUPORTE"));
        const std::optional<dadevi::RespostaSessao> resposta = tecnico.resposta_sessao();
        ASSERT_TRUE(resposta.has_value());
        EXPECT_EQ(resposta->aceito, 1);
        LeitorSessao leitor(tecnico, true);
        ASSERT_TRUE(leitor.esperar_quadros(1));
        ASSERT_TRUE(janela.esperar("mostrar_sessao: SUPORTE (ns)"));
    }
    ASSERT_TRUE(esperar_fim_da_sessao());
    EXPECT_FALSE(janela.chamou("consentimento: SUPORTE SUPORTE 127.0.0.1"));
    EXPECT_TRUE(janela.chamou("situacao: Acesso não supervisionado iniciado por SUPORTE."));
    EXPECT_TRUE(registrou("Acesso NÃO SUPERVISIONADO de SUPORTE (SUPORTE, 127.0.0.1)"));
    EXPECT_NE(auditoria_lida().find("\"sessao iniciada (acesso nao supervisionado, senha fixa)\""),
              std::string::npos);
    EXPECT_NE(senha(), anterior);
}

TEST_F(SessaoAgente, ArquivosNosDoisSentidosPelaAbaEPeloTecnico) {
    iniciar();
    TecnicoTeste tecnico(porta);
    admitir(tecnico);
    const fs::path pasta_tecnico = pasta.caminho() / "tecnico";
    dadevi::Auditoria auditoria_tecnico(pasta.caminho() / "auditoria-tecnico");
    dadevi::ConfigTransferencias config;
    config.papel = 1;
    config.pasta = pasta_tecnico;
    auto transferencias = std::make_unique<dadevi::GerenciadorTransferencias>(
        tecnico.canal(), config, auditoria_tecnico, dadevi::ContextoAuditoria{});
    {
        LeitorSessao leitor(tecnico, true, transferencias.get());
        ASSERT_TRUE(janela.esperar("mostrar_sessao: PC-TECNICO"));

        const std::string para_agente(200000, 'a');
        const fs::path origem_tecnico = pasta.caminho() / "do-tecnico.bin";
        std::ofstream(origem_tecnico, std::ios::binary) << para_agente;
        ASSERT_FALSE(transferencias->enviar_arquivo(origem_tecnico).falhou);

        const std::string para_tecnico = "conteúdo enviado pela aba\n";
        const fs::path origem_agente = pasta.caminho() / "da-aba.txt";
        std::ofstream(origem_agente, std::ios::binary) << para_tecnico;
        EXPECT_EQ(janela.acoes().enviar_arquivo(origem_agente), std::nullopt);

        // Both end verified on the agent's side (delivered, and received).
        const auto concluidas = [&] {
            int n = 0;
            for (const dadevi::InfoTransferencia& t : janela.acoes().listar_transferencias()) {
                n += t.estado == dadevi::TRANSF_CONCLUIDA ? 1 : 0;
            }
            return n;
        };
        for (int i = 0; i < 2000 && concluidas() < 2; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(concluidas(), 2);
        EXPECT_EQ(ler_texto(dadevi::pasta_recebidos() / "do-tecnico.bin"), para_agente);
        EXPECT_EQ(ler_texto(pasta_tecnico / "da-aba.txt"), para_tecnico);
    }
    ASSERT_TRUE(esperar_fim_da_sessao());
    transferencias.reset();
    const std::string auditoria = auditoria_lida();
    EXPECT_NE(auditoria.find("\"tecnico->computador\""), std::string::npos);
    EXPECT_NE(auditoria.find("\"computador->tecnico\""), std::string::npos);
    EXPECT_NE(auditoria.find("\"do-tecnico.bin\""), std::string::npos);
}

}  // namespace
}  // namespace kiv::testes
