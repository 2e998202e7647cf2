// The session runner in this process, on an Xvfb of its own: set-up and the first frame,
// input reaching the X server, the window of unacknowledged frames, the local and the
// remote end, the tab's actions after the end, unattended sessions and file transfers in
// both directions.
#include "dadevi/sessao.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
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
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "testes/apoio/x11/cliente_x.h"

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
        codec::MensagemMouse mouse;
        std::int32_t tipo, botao, delta;
    };
    const std::vector<Caso> casos = {
        {{codec::MOUSE_MOVER, 2, 0, 100, 200}, captura::PONTEIRO_MOVER, 2, 0},
        {{codec::MOUSE_PRESSIONAR, 1, 0, 0, 0}, captura::PONTEIRO_PRESSIONAR, 1, 0},
        {{codec::MOUSE_SOLTAR, 3, 0, 0, 0}, captura::PONTEIRO_SOLTAR, 3, 0},
        {{codec::MOUSE_RODA_VERTICAL, 0, -240, 0, 0}, captura::PONTEIRO_RODA_VERTICAL, 0, -240},
        {{codec::MOUSE_RODA_HORIZONTAL, 7, 120, 0, 0}, captura::PONTEIRO_RODA_HORIZONTAL, 0, 120},
        {{0, 4, 0, 0, 0}, captura::PONTEIRO_MOVER, 0, 0},
        {{9, 1, 0, 0, 0}, captura::PONTEIRO_MOVER, 1, 0},
    };
    for (const Caso& c : casos) {
        const captura::EventoPonteiro e = dadevi::evento_do_mouse(c.mouse);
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
                 transferencias::GerenciadorTransferencias* transferencias = nullptr)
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
            codec::InfoPacote info{};
            if (codec::pacote_inspecionar(pacote.data(), pacote.size(), &info) != codec::PROTO_OK) {
                break;
            }
            std::unique_lock trava(mutex_);
            algo_depois_ = algo_depois_ || motivo_.has_value();
            if (info.tipo == codec::PACOTE_QUADRO) {
                codec::InfoQuadro quadro{};
                EXPECT_EQ(codec::pacote_ler_quadro(pacote.data(), pacote.size(), &quadro),
                          codec::PROTO_OK);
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
            } else if (info.tipo == codec::PACOTE_ENCERRAR) {
                std::uint8_t m = 0;
                EXPECT_EQ(codec::pacote_ler_encerrar(pacote.data(), pacote.size(), &m),
                          codec::PROTO_OK);
                motivo_ = m;
                encerrar_final_ = final;
            } else if (info.tipo >= codec::PACOTE_ARQUIVO_OFERTA &&
                       info.tipo <= codec::PACOTE_ARQUIVO_RECEBIDO && transferencias_) {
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
    transferencias::GerenciadorTransferencias* transferencias_;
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
        ASSERT_TRUE(tecnico.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
        ASSERT_TRUE(tecnico.pedir_sessao(nome));
        const std::optional<codec::RespostaSessao> resposta = tecnico.resposta_sessao();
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
    codec::BlocoQuadro bloco{};
    if (codec::pacote_proximo_bloco(pacote.data(), pacote.size(), &cursor, &bloco) !=
        codec::PROTO_OK) {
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
        EXPECT_EQ(janela.info().pasta_recebidos, base::pasta_recebidos());
        EXPECT_NE(registro_lido().find("Sessão iniciada com PC-TECNICO — captura X11"),
                  std::string::npos);
        EXPECT_NE(registro_lido().find(" 640x480\n"), std::string::npos);
        EXPECT_NE(auditoria_lida().find("\"sessao iniciada\""), std::string::npos);

        // The first frame is the whole screen as painted (JPEG at quality 70).
        codec::InfoQuadro info{};
        const std::vector<std::uint8_t> primeiro = leitor.primeiro_quadro();
        ASSERT_EQ(codec::pacote_ler_quadro(primeiro.data(), primeiro.size(), &info),
                  codec::PROTO_OK);
        EXPECT_EQ(info.largura, LARGURA);
        EXPECT_EQ(info.altura, ALTURA);
        EXPECT_EQ(info.quantidade_blocos, 1);
        const auto cor = pixel_do_quadro(primeiro, 300, 200);
        ASSERT_TRUE(cor.has_value());
        EXPECT_NEAR((*cor)[0], 0x40, 8);
        EXPECT_NEAR((*cor)[1], 0xA0, 8);
        EXPECT_NEAR((*cor)[2], 0x20, 8);

        // Pointer, button and a key held down reach the X server.
        ASSERT_TRUE(tecnico.enviar(pacote_mouse(codec::MOUSE_MOVER, 0, 0, 32768, 16384)));
        gravador.ate([](const Gravado& g) {
            return g.tipo == Gravado::MOVIMENTO && std::abs(g.x - 320) <= 1 &&
                   std::abs(g.y - 120) <= 1;
        });
        ASSERT_TRUE(tecnico.enviar(pacote_mouse(codec::MOUSE_PRESSIONAR, 1, 0, 32768, 16384)));
        ASSERT_TRUE(tecnico.enviar(pacote_mouse(codec::MOUSE_SOLTAR, 1, 0, 32768, 16384)));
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
    const contrato::AcoesSessao acoes = janela.acoes();
    ASSERT_TRUE(acoes.enviar_arquivo && acoes.listar_transferencias && acoes.encerrar &&
                acoes.cancelar_transferencia);
    const fs::path arquivo = pasta.caminho() / "tarde.txt";
    std::ofstream(arquivo) << "tarde";
    std::string erro;
    EXPECT_FALSE(acoes.enviar_arquivo(arquivo, erro));
    EXPECT_EQ(erro, "A sessão foi encerrada.");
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
    EXPECT_EQ(leitor.motivo(), codec::MOTIVO_ENCERRADO_PELO_USUARIO);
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
    std::string erro_senha;
    iniciar();
    ASSERT_TRUE(dadevi->definir_senha_fixa("senha fixa 1", erro_senha)) << erro_senha;
    const std::string anterior = senha();
    {
        TecnicoTeste tecnico(porta);
        ASSERT_TRUE(tecnico.autenticar(codec::MODO_SENHA_FIXA, "senha fixa 1").estabelecido);
        ASSERT_TRUE(tecnico.pedir_sessao("SUPORTE"));
        const std::optional<codec::RespostaSessao> resposta = tecnico.resposta_sessao();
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
    base::Auditoria auditoria_tecnico(pasta.caminho() / "auditoria-tecnico");
    transferencias::ConfigTransferencias config;
    config.papel = 1;
    config.pasta = pasta_tecnico;
    auto transferencias = std::make_unique<transferencias::GerenciadorTransferencias>(
        tecnico.canal(), config, auditoria_tecnico, base::ContextoAuditoria{});
    {
        LeitorSessao leitor(tecnico, true, transferencias.get());
        ASSERT_TRUE(janela.esperar("mostrar_sessao: PC-TECNICO"));

        const std::string para_agente(200000, 'a');
        const fs::path origem_tecnico = pasta.caminho() / "do-tecnico.bin";
        std::ofstream(origem_tecnico, std::ios::binary) << para_agente;
        std::string erro;
        ASSERT_TRUE(transferencias->enviar_arquivo(origem_tecnico, erro)) << erro;

        const std::string para_tecnico = "conteúdo enviado pela aba\n";
        const fs::path origem_agente = pasta.caminho() / "da-aba.txt";
        std::ofstream(origem_agente, std::ios::binary) << para_tecnico;
        EXPECT_TRUE(janela.acoes().enviar_arquivo(origem_agente, erro)) << erro;

        // Both end verified on the agent's side (delivered, and received).
        const auto concluidas = [&] {
            int n = 0;
            for (const contrato::InfoTransferencia& t : janela.acoes().listar_transferencias()) {
                n += t.estado == contrato::TRANSF_CONCLUIDA ? 1 : 0;
            }
            return n;
        };
        for (int i = 0; i < 2000 && concluidas() < 2; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(concluidas(), 2);
        EXPECT_EQ(ler_texto(base::pasta_recebidos() / "do-tecnico.bin"), para_agente);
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

namespace kiv::testes {
namespace {

// Keeps the whole screen full of fresh noise, which compresses badly: every frame is
// hundreds of kilobytes.
class PintorDeRuido {
  public:
    explicit PintorDeRuido(const std::string& display) {
        thread_ = std::jthread([display](std::stop_token parada) {
            ClienteX cliente(display);
            const int l = cliente.largura();
            const int a = cliente.altura();
            std::vector<std::uint32_t> pixels(static_cast<std::size_t>(l) * a);
            std::uint32_t estado = 12345;
            while (!parada.stop_requested()) {
                for (std::uint32_t& p : pixels) {
                    estado = estado * 1664525u + 1013904223u;
                    p = estado >> 8;
                }
                cliente.pintar(0, 0, l, a, pixels);
            }
        });
    }

  private:
    std::jthread thread_;
};

// The agent's own socket of the connection whose peer is `porta_par` on this machine: the
// agent runs in this process, so its descriptor is among ours.
int socket_do_agente(std::uint16_t porta_agente, std::uint16_t porta_par) {
    const auto porta_de = [](const sockaddr_storage& e) -> int {
        if (e.ss_family == AF_INET) {
            return ntohs(reinterpret_cast<const sockaddr_in&>(e).sin_port);
        }
        if (e.ss_family == AF_INET6) {
            return ntohs(reinterpret_cast<const sockaddr_in6&>(e).sin6_port);
        }
        return -1;
    };
    std::error_code erro;
    for (const auto& entrada : fs::directory_iterator("/proc/self/fd", erro)) {
        int fd = -1;
        try {
            fd = std::stoi(entrada.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_storage local{}, par{};
        socklen_t t1 = sizeof local, t2 = sizeof par;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &t1) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&par), &t2) == 0 &&
            porta_de(local) == porta_agente && porta_de(par) == porta_par) {
            return fd;
        }
    }
    return -1;
}

// True when a thread of this process is blocked writing to `fd`: in the send itself, or
// waiting for room in poll. The agent runs in this process, so its threads are ours.
bool envio_bloqueado(int fd) {
    std::error_code erro;
    for (const auto& tarefa : fs::directory_iterator("/proc/self/task", erro)) {
        std::ifstream arquivo(tarefa.path() / "syscall");
        long numero = -1;
        std::string a0, a1;
        if (!(arquivo >> numero >> a0 >> a1)) {
            continue;  // "running", or the thread is gone
        }
        const unsigned long primeiro = std::stoul(a0, nullptr, 16);
        if ((numero == SYS_sendto || numero == SYS_sendmsg) && primeiro == unsigned(fd)) {
            return true;
        }
        if ((numero == SYS_poll || numero == SYS_ppoll) && std::stoul(a1, nullptr, 16) == 1) {
            // Its pollfd, copied by the system: the thread may have left poll meanwhile, and
            // the variable its scope.
            pollfd p{};
            iovec aqui{&p, sizeof p};
            iovec la{reinterpret_cast<void*>(primeiro), sizeof p};
            if (::process_vm_readv(::getpid(), &aqui, 1, &la, 1, 0) == sizeof p && p.fd == fd &&
                (p.events & POLLOUT) != 0) {
                return true;
            }
        }
    }
    return false;
}

std::uint16_t porta_local(int fd) {
    sockaddr_in e{};
    socklen_t t = sizeof e;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&e), &t) == 0 ? ntohs(e.sin_port) : 0;
}

// A window call run on a thread of its own: how long the call itself took, or nothing
// when it had not returned after 2 s (it is then kept in `presas` until the connection is
// torn down).
template <class Chamada>
std::optional<std::chrono::nanoseconds> cronometrar(std::vector<std::future<void>>& presas,
                                                    Chamada chamada) {
    auto duracao = std::make_shared<std::atomic<std::int64_t>>(-1);
    auto futuro = std::async(std::launch::async, [duracao, chamada = std::move(chamada)] {
        const auto inicio = std::chrono::steady_clock::now();
        chamada();
        duracao->store((std::chrono::steady_clock::now() - inicio).count());
    });
    if (futuro.wait_for(2s) != std::future_status::ready) {
        presas.push_back(std::move(futuro));
        return std::nullopt;
    }
    return std::chrono::nanoseconds(duracao->load());
}

std::vector<std::uint8_t> pacote_oferta(std::uint32_t id, std::uint64_t tamanho, const char* nome) {
    std::vector<std::uint8_t> pacote(codec::TAMANHO_CABECALHO + 16 + 256);
    std::size_t total = 0;
    EXPECT_EQ(codec::pacote_montar_oferta(id, tamanho, nome, pacote.data(), pacote.size(), &total),
              codec::PROTO_OK);
    pacote.resize(total);
    return pacote;
}

// A technician that stops reading (4 KiB receive buffer, nothing read after the answer to
// its request) while it keeps acknowledging frames blindly and moving the pointer every
// 20 ms, with the screen changing all the time: the agent's sends block. Whatever else is
// under way (nothing, a file offer the agent refuses, a file the user is sending), "Sim"
// in the tab ends the session within 2 s, every call of the window returns within 100 ms,
// and nothing the technician sends after "Sim" reaches the desktop.
TEST_F(SessaoAgente, TecnicoQueParaDeLerNaoImpedeOFimPelaAba) {
    enum Extra { NADA, OFERTA_RECUSADA, ENVIO_EM_CURSO };
    struct Caso {
        const char* nome;
        Extra extra;
    };
    const Caso casos[] = {
        {"só confirmações cegas", NADA},
        {"e uma oferta de arquivo", OFERTA_RECUSADA},
        {"e uma transferência em curso", ENVIO_EM_CURSO},
    };
    constexpr auto RAPIDO = 100ms;
    // Pointer positions in the technician's scale (0..65535) after "Sim", and before it
    // (one per case, so that each case sees its own input arrive).
    constexpr std::uint16_t DEPOIS = 16384;  // (160, 120) on the screen
    const auto antes = [](int n) { return static_cast<std::uint16_t>(16384 + 8192 * n); };
    const auto no_ponto = [](const Gravado& g, int x, int y) {
        return g.tipo == Gravado::MOVIMENTO && std::abs(g.x - x) <= 1 && std::abs(g.y - y) <= 1;
    };
    ClienteX cliente(xvfb.display());
    cliente.cursor_invisivel();
    iniciar();
    GravadorX gravador(xvfb.display());
    const fs::path arquivo = pasta.caminho() / "para-o-tecnico.bin";
    std::ofstream(arquivo, std::ios::binary) << std::string(8 << 20, 'k');

    for (int n = 0; const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        ++n;
        std::vector<std::future<void>> presas;
        TecnicoTeste tecnico(porta, 4096);
        admitir(tecnico);
        ASSERT_TRUE(janela.esperar("mostrar_sessao: PC-TECNICO", n));
        const contrato::AcoesSessao acoes = janela.acoes();
        int agente = socket_do_agente(porta, porta_local(tecnico.descritor()));
        ASSERT_GE(agente, 0);
        // A small send buffer on the agent's side fills in no time.
        const int envio = 64 * 1024;
        ASSERT_EQ(::setsockopt(agente, SOL_SOCKET, SO_SNDBUF, &envio, sizeof envio), 0);
        // Whatever fails below, nothing stays blocked: the agent's socket is shut down
        // before the calls still waiting are waited for.
        struct Soltar {
            int& agente;
            ~Soltar() {
                if (agente >= 0) {
                    ::shutdown(agente, SHUT_RDWR);
                }
            }
        } soltar{agente};

        std::atomic<bool> depois{false};
        std::jthread tecnico_ativo([&](std::stop_token parada) {
            for (std::uint32_t i = 0; !parada.stop_requested(); ++i) {
                const std::uint16_t p = depois.load() ? DEPOIS : antes(n);
                if (!tecnico.enviar(pacote_quadro_recebido(i)) ||
                    !tecnico.enviar(pacote_mouse(codec::MOUSE_MOVER, 0, 0, p, p))) {
                    return;
                }
                std::this_thread::sleep_for(20ms);  // the technician's pace
            }
        });
        struct Parar {
            std::jthread& t;
            TecnicoTeste& tecnico;
            ~Parar() {
                t.request_stop();
                tecnico.canal().conexao().fechar();
            }
        } parar{tecnico_ativo, tecnico};
        // The technician's input reaches the desktop while the session runs normally.
        gravador.ate([&](const Gravado& g) {
            return no_ponto(g, antes(n) * LARGURA / 65536, antes(n) * ALTURA / 65536);
        });

        PintorDeRuido ruido(xvfb.display());
        std::optional<std::uint32_t> em_curso;
        if (c.extra == OFERTA_RECUSADA) {
            ASSERT_TRUE(tecnico.enviar(pacote_oferta(1, std::uint64_t{1} << 40, "grande.bin")));
        } else if (c.extra == ENVIO_EM_CURSO) {
            bool iniciado = false;
            std::string erro;
            const auto d =
                cronometrar(presas, [&] { iniciado = acoes.enviar_arquivo(arquivo, erro); });
            ASSERT_TRUE(d.has_value());
            EXPECT_LT(*d, RAPIDO);
            EXPECT_TRUE(iniciado) << erro;
        }
        // Until one of the agent's sends is stuck on the technician.
        const auto prazo = std::chrono::steady_clock::now() + 20s;
        while (!envio_bloqueado(agente)) {
            ASSERT_LT(std::chrono::steady_clock::now(), prazo) << "nenhum envio do agente parou";
            std::this_thread::yield();
        }
        // The window's refresh and its buttons while the sends are blocked.
        for (bool pronto = false; !pronto;) {
            std::vector<contrato::InfoTransferencia> lista;
            const auto d = cronometrar(presas, [&] { lista = acoes.listar_transferencias(); });
            ASSERT_TRUE(d.has_value()) << "listar_transferencias esperou um envio";
            EXPECT_LT(*d, RAPIDO);
            pronto = c.extra == NADA || !lista.empty();
            if (!lista.empty()) {
                em_curso = lista.back().id;
                if (c.extra == OFERTA_RECUSADA) {
                    EXPECT_EQ(lista.back().estado, contrato::TRANSF_FALHOU);
                }
            }
            ASSERT_LT(std::chrono::steady_clock::now(), prazo);
        }
        if (em_curso) {
            const auto d = cronometrar(presas, [&] { acoes.cancelar_transferencia(*em_curso); });
            ASSERT_TRUE(d.has_value()) << "cancelar_transferencia esperou um envio";
            EXPECT_LT(*d, RAPIDO);
        }

        // "Encerrar sessão" → "Sim".
        const auto sim = std::chrono::steady_clock::now();
        const auto d = cronometrar(presas, [&] { acoes.encerrar(); });
        depois = true;
        ASSERT_TRUE(d.has_value()) << "encerrar esperou um envio";
        EXPECT_LT(*d, RAPIDO);
        const auto d_lista = cronometrar(presas, [&] { (void)acoes.listar_transferencias(); });
        ASSERT_TRUE(d_lista.has_value());
        EXPECT_LT(*d_lista, RAPIDO);
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            sim + 2s - std::chrono::steady_clock::now());
        ASSERT_TRUE(janela.esperar("situacao: Sessão encerrada. Aguardando conexão do Visitante.",
                                   n, std::max(resta, 0ms)))
            << "a sessão não terminou em 2 s";
        EXPECT_TRUE(janela.esperar("ocultar_sessao", n));
        agente = -1;  // closed by the agent by now

        // Nothing at the technician's new position reached the X server: everything
        // recorded up to a key of the test's own is from before "Sim".
        const unsigned marca = XKeysymToKeycode(cliente.d(), XK_F12);
        XTestFakeKeyEvent(cliente.d(), marca, True, 0);
        XTestFakeKeyEvent(cliente.d(), marca, False, 0);
        XSync(cliente.d(), False);
        const std::vector<Gravado> antes_da_marca = gravador.ate([&](const Gravado& g) {
            return g.tipo == Gravado::TECLA && !g.pressionado && g.detalhe == marca;
        });
        for (const Gravado& g : antes_da_marca) {
            EXPECT_FALSE(no_ponto(g, 160, 120)) << "entrada injetada depois de \"Sim\"";
        }
        EXPECT_TRUE(registrou("Sessão encerrada pelo usuário desta máquina"));
    }
    const std::string auditoria = auditoria_lida();
    std::size_t fins = 0;
    for (std::size_t i = 0;
         (i = auditoria.find("\"sessao encerrada pelo usuario deste computador\"", i)) !=
         std::string::npos;
         ++i) {
        ++fins;
    }
    EXPECT_EQ(fins, 3u);
}

// The same technician without anybody at the tab: once no byte went out for the send
// limit (15 s in the product, short here), the session ends by itself, as for a technician
// who stops acknowledging frames.
TEST_F(SessaoAgente, TecnicoQueParaDeLerCaiPeloLimiteDeEnvio) {
    dadevi::PrazosDadevi prazos;
    prazos.envio_sem_progresso = 300ms;
    iniciar(prazos);
    PintorDeRuido ruido(xvfb.display());
    TecnicoTeste tecnico(porta, 4096);
    admitir(tecnico);
    ASSERT_TRUE(janela.esperar("mostrar_sessao: PC-TECNICO"));
    std::jthread tecnico_ativo([&](std::stop_token parada) {
        for (std::uint32_t i = 0; !parada.stop_requested(); ++i) {
            if (!tecnico.enviar(pacote_quadro_recebido(i)) ||
                !tecnico.enviar(pacote_mouse(codec::MOUSE_MOVER, 0, 0, 100, 100))) {
                return;
            }
            std::this_thread::sleep_for(20ms);  // the technician's pace
        }
    });
    ASSERT_TRUE(
        janela.esperar("situacao: Sessão encerrada. Aguardando conexão do Visitante.", 1, 10s));
    EXPECT_TRUE(registrou("Visualizador parou de receber"));
    EXPECT_TRUE(registrou("Sessão encerrada pelo Visitante ou por queda da conexão"));
    EXPECT_NE(auditoria_lida().find("\"sessao encerrada pelo tecnico ou queda da conexao\""),
              std::string::npos);
    tecnico_ativo.request_stop();
    tecnico.canal().conexao().fechar();
}

}  // namespace
}  // namespace kiv::testes
