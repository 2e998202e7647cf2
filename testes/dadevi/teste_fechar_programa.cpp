// Closing the real agent's main window as a window manager does (WM_DELETE_WINDOW): the
// window must disappear at once and the process end within 2 s, whatever the agent is
// doing at that moment. Each state is entered and closed twenty times in a row, so that a
// close that is lost now and then shows up.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/descritor.h"
#include "testes/apoio/programa/ambiente_do_agente.h"
#include "testes/apoio/programa/janela_do_programa.h"
#include "testes/apoio/ws/cliente_servidor_fixtures.h"
#include "testes/apoio/ws/fixtures_ws.h"
#include "testes/comum/processo.h"

// Xlib defines None and friends as macros: after GoogleTest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testes/apoio/x11/janelas_x.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

constexpr int REPETICOES = 20;
constexpr auto PRAZO_SUMIR = 1s;
constexpr auto PRAZO_SAIR = 2s;

std::uint16_t porta_de(int fd) {
    sockaddr_in endereco{};
    socklen_t tamanho = sizeof endereco;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&endereco), &tamanho);
    return ntohs(endereco.sin_port);
}

// A loopback listener that takes connections and never says a word: a proxy that does not
// answer CONNECT, or a server that never answers the TLS handshake.
class OuvinteMudo {
  public:
    OuvinteMudo() {
        sockaddr_in endereco{};
        endereco.sin_family = AF_INET;
        endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(escuta_.get(), reinterpret_cast<sockaddr*>(&endereco), sizeof endereco);
        ::listen(escuta_.get(), 16);
        porta_ = porta_de(escuta_.get());
    }
    std::uint16_t porta() const { return porta_; }

    // Ends the last connection from this side and waits until the other side has closed
    // it too.
    bool encerrar_ultima(std::chrono::milliseconds limite = 20s) {
        if (aceitas_.empty()) {
            return false;
        }
        const int fd = aceitas_.back().get();
        ::shutdown(fd, SHUT_WR);
        return esperar_fim(fd, limite);
    }

    // Waits for the next connection and keeps it open; with `ler`, also for its first bytes
    // (left unanswered). False at the limit.
    bool esperar_conexao(bool ler, std::chrono::milliseconds limite = 20s) {
        pollfd p{escuta_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limite.count())) != 1) {
            return false;
        }
        base::Descritor aceita(::accept4(escuta_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!aceita.valido()) {
            return false;
        }
        if (ler) {
            pollfd q{aceita.get(), POLLIN, 0};
            if (::poll(&q, 1, static_cast<int>(limite.count())) != 1) {
                return false;
            }
        }
        aceitas_.push_back(std::move(aceita));
        return true;
    }

  private:
    base::Descritor escuta_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t porta_ = 0;
    std::vector<base::Descritor> aceitas_;
};

class FecharPrograma : public ::testing::Test, protected AmbienteDoAgente {
  protected:
    JanelasX janelas{xvfb.display()};
    fs::path recebidos = casa / "Downloads" / "KIV Dazovo" / "Recebidos";

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "dadevi.log:\n"
                      << ler_texto(pasta_dados / "dadevi.log") << "agente:\n"
                      << ler_texto(pasta.caminho() / "agente.erros");
        }
    }

    struct Inicio {
        std::vector<std::string> argumentos;  // after the program
        std::vector<std::string> antes;       // a wrapper the program runs under
        std::map<std::string, std::optional<std::string>> extras;
        bool leitura_janela = false;
        std::optional<std::string> saida;  // the child's standard output
    };

    // The agent connecting to the rendezvous server at `url`, with these variables too.
    static Inicio pelo_servidor(const std::string& url,
                                std::map<std::string, std::optional<std::string>> extras) {
        Inicio i;
        i.argumentos = {"--servidor", url};
        i.extras = std::move(extras);
        return i;
    }

    // The agent on the LAN only, listening on `porta`.
    static Inicio na_porta(std::uint16_t porta, bool leitura_janela = false) {
        Inicio i;
        i.argumentos = {"--servidor", "nenhum", "--porta", std::to_string(porta)};
        i.leitura_janela = leitura_janela;
        return i;
    }

    // The technician's tool toward the agent on `porta`, as "SUPORTE": `opcoes` give the
    // password (and anything else), `acoes` its script.
    Processo::Opcoes tecnico(std::uint16_t porta, const std::vector<std::string>& opcoes,
                             const std::string& acoes) const {
        Processo::Opcoes o;
        o.argumentos = {(pasta_binarios() / "visitante" / "cli" / "kiv-visitante").string(),
                        "127.0.0.1", "--porta", std::to_string(porta)};
        o.argumentos.insert(o.argumentos.end(), opcoes.begin(), opcoes.end());
        o.argumentos.insert(o.argumentos.end(), {"--nome", "SUPORTE", "--acoes", acoes});
        o.saida = pasta.caminho() / "visitante.saida";
        o.erros = pasta.caminho() / "visitante.erros";
        return o;
    }

    std::unique_ptr<Processo> iniciar(const Inicio& inicio) const {
        Processo::Opcoes o;
        o.argumentos = inicio.antes;
        o.argumentos.push_back(binario_agente().string());
        o.argumentos.insert(o.argumentos.end(), inicio.argumentos.begin(), inicio.argumentos.end());
        o.ambiente = ambiente(inicio.leitura_janela);
        for (const auto& [nome, valor] : inicio.extras) {
            o.ambiente[nome] = valor;
        }
        if (inicio.saida) {
            o.saida = *inicio.saida;
        }
        o.erros = pasta.caminho() / "agente.erros";
        return std::make_unique<Processo>(o);
    }

    // Starts the agent REPETICOES times; each time `entrar` brings it into the state under
    // test (false when it could not) and then its window is closed.
    void repetir(const std::function<Inicio()>& preparar,
                 const std::function<bool(Processo&)>& entrar) {
        for (int i = 0; i < REPETICOES && !HasFailure(); ++i) {
            SCOPED_TRACE("repetição " + std::to_string(i + 1));
            std::unique_ptr<Processo> agente = iniciar(preparar());
            const Window janela = janelas.esperar(TITULO_AGENTE, false, 30s);
            ASSERT_NE(janela, 0u) << "a janela não apareceu";
            ASSERT_TRUE(entrar(*agente)) << "o agente não chegou ao estado";
            ASSERT_TRUE(agente->vivo());

            const auto pedido = Relogio::now();
            janelas.pedir_fechamento(janela);
            EXPECT_TRUE(janelas.esperar_sumir(janela, PRAZO_SUMIR))
                << "a janela continua na tela depois de fechada";
            const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
                pedido + PRAZO_SAIR - Relogio::now());
            const std::optional<int> estado = agente->esperar(std::max(resta, 0ms));
            ASSERT_TRUE(estado.has_value()) << "o processo não terminou em 2 s";
            EXPECT_TRUE(WIFEXITED(*estado) && WEXITSTATUS(*estado) == 0) << *estado;
        }
    }
};

TEST_F(FecharPrograma, DuranteConexaoPorProxyMudo) {
    OuvinteMudo proxy;
    repetir(
        [&] {
            return pelo_servidor(
                "wss://servidor.kiv.invalid/",
                {{"https_proxy", "http://127.0.0.1:" + std::to_string(proxy.porta())},
                 {"no_proxy", ""}});
        },
        [&](Processo&) { return proxy.esperar_conexao(true); });
}

TEST_F(FecharPrograma, DuranteHandshakeTlsSemResposta) {
    OuvinteMudo servidor;
    repetir(
        [&] {
            return pelo_servidor("wss://localhost:" + std::to_string(servidor.porta()),
                                 {{"no_proxy", "*"}});
        },
        [&](Processo&) { return servidor.esperar_conexao(true); });
}

// The program runs in a namespace whose only name server takes the queries and never
// answers: getaddrinfo alone would hold the agent for minutes.
TEST_F(FecharPrograma, DuranteResolucaoDeNomeSemResposta) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "sem root: não dá para criar o namespace com o servidor de nomes mudo";
    }
    const std::string dns_mudo = (pasta_binarios() / "testes" / "kiv-teste-dns-mudo").string();
    const std::string resolv = (pasta.caminho() / "resolv.conf").string();
    if (const int codigo = rodar({dns_mudo, resolv, "true"}).codigo; codigo != 0) {
        // 125: the system refused the namespaces (a container without the privilege).
        ASSERT_EQ(codigo, 125);
        GTEST_SKIP() << "o sistema não deixa criar namespaces de rede e de montagem aqui";
    }
    std::unique_ptr<LeitorLinhas> saida;
    repetir(
        [&] {
            saida = std::make_unique<LeitorLinhas>();
            Inicio i;
            i.antes = {dns_mudo, resolv};
            i.argumentos = {"--servidor", "wss://servidor.kiv.invalid/"};
            i.extras = {{"no_proxy", "*"}};
            i.saida = saida->caminho_escrita();
            return i;
        },
        [&](Processo&) {
            saida->iniciar();
            return saida->esperar("CONSULTA", 20s).has_value();
        });
}

// A server that fails the connection: the client waits 2 s (then 4, 8 ...) before trying again.
TEST_F(FecharPrograma, DuranteEsperaEntreTentativas) {
    OuvinteMudo servidor;
    repetir(
        [&] {
            return pelo_servidor("ws://127.0.0.1:" + std::to_string(servidor.porta()),
                                 {{"no_proxy", "*"}});
        },
        [&](Processo&) {
            // The upgrade request arrives and this side closes without an answer; the client
            // takes it as a failure, closes its side and starts its pause.
            return servidor.esperar_conexao(true) && servidor.encerrar_ultima();
        });
}

TEST_F(FecharPrograma, ComConexaoRegistradaNoServidor) {
    AutoridadeTeste ca{pasta.caminho()};
    AmbienteWs ambiente_ws{ca.certificado().string(), std::nullopt};
    ServidorEncontro servidor{ca.emitir("localhost", "localhost")};
    repetir(
        [&] {
            return pelo_servidor(servidor.url(), {{"SSL_CERT_FILE", ca.certificado().string()}});
        },
        [&](Processo&) { return servidor.proximo("registrado", 30).has_value(); });
}

// The dialog is modal: its grab would make GTK drop the close of the main window.
TEST_F(FecharPrograma, ComDialogoNaoSupervisionadoAberto) {
    repetir([&] { return na_porta(porta_para_o_agente(), true); },
            [&](Processo&) {
                clicar_na_janela(TITULO_AGENTE, "Acesso não supervisionado");
                return janelas.esperar("KIV Dazovo — Acesso não supervisionado", true, 20s) != 0;
            });
}

TEST_F(FecharPrograma, ComDialogoDeConsentimentoAberto) {
    std::unique_ptr<Processo> visitante;
    std::uint16_t porta = 0;
    repetir(
        [&] {
            visitante.reset();
            porta = porta_para_o_agente();
            return na_porta(porta, true);
        },
        [&](Processo&) {
            const std::string senha = ler_janela({"senha", "20"});
            if (senha.size() != 6) {
                return false;
            }
            const Processo::Opcoes o =
                tecnico(porta, {"--senha", senha}, "esperar-quadros 1; sair");
            visitante = std::make_unique<Processo>(o);
            return janelas.esperar(TITULO_CONSENTIMENTO, false, 20s) != 0;
        });
}

// On the Wayland path, after a portal session whose Start the user cancelled: the session is
// refused for want of a capture, and the agent goes back to waiting.
TEST_F(FecharPrograma, DepoisDeSessaoDoPortalCancelada) {
    ASSERT_EQ(definir_senha_fixa("Senha1234"), 0);
    int tubo[2];
    ASSERT_EQ(pipe2(tubo, O_CLOEXEC), 0);
    Processo::Opcoes po;
    po.argumentos = {
        (pasta_binarios() / "testes" / "substitutos" / "portal-teste" / "kiv-portal-teste")
            .string(),
        "--pronto-fd", std::to_string(tubo[1]), "--resposta-start", "1"};
    po.ambiente["DBUS_SESSION_BUS_ADDRESS"] = barramento.endereco();
    po.manter_descritores = {tubo[1]};
    Processo portal(po);
    ::close(tubo[1]);
    {
        base::Descritor leitura(tubo[0]);
        pollfd p{leitura.get(), POLLIN, 0};
        char pronto[16] = {};
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        ASSERT_GT(::read(leitura.get(), pronto, sizeof pronto - 1), 0);
        ASSERT_EQ(std::string(pronto), "pronto\n");
    }
    const fs::path fixa = arquivo("fixa-visitante.txt", "Senha1234\n");
    std::uint16_t porta = 0;
    repetir(
        [&] {
            porta = porta_para_o_agente();
            Inicio i = na_porta(porta);
            i.extras = {{"DBUS_SESSION_BUS_ADDRESS", barramento.endereco()},
                        {"XDG_SESSION_TYPE", "wayland"},
                        {"KIV_CAPTURA", std::nullopt}};
            return i;
        },
        [&](Processo&) {
            const Processo::Opcoes o =
                tecnico(porta, {"--senha-fixa-arquivo", fixa.string()}, "esperar-quadros 1; sair");
            // Refused: no capture without the portal's Start.
            return Processo(o).esperar_codigo(30s) == 3;
        });
}

// Unattended, so no click is needed: the technician sends a file far larger than what
// loopback carries in the moment before the close.
TEST_F(FecharPrograma, DuranteSessaoComTransferencia) {
    ASSERT_EQ(definir_senha_fixa("Senha1234"), 0);
    const fs::path grande = pasta.caminho() / "grande.bin";
    { std::ofstream criar(grande, std::ios::binary); }
    fs::resize_file(grande, 1536ull * 1024 * 1024);  // sparse: nothing is written here
    const fs::path fixa = arquivo("fixa-visitante.txt", "Senha1234\n");
    fs::create_directories(recebidos);
    std::unique_ptr<Processo> visitante;
    std::uint16_t porta = 0;
    repetir(
        [&] {
            visitante.reset();
            porta = porta_para_o_agente();
            return na_porta(porta);
        },
        [&](Processo&) {
            base::Descritor observador(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
            if (inotify_add_watch(observador.get(), recebidos.c_str(), IN_MODIFY) < 0) {
                return false;
            }
            const Processo::Opcoes o = tecnico(
                porta,
                {"--senha-fixa-arquivo", fixa.string(), "--pasta-recebidos",
                 pasta.caminho().string()},
                "esperar-quadros 1; enviar " + grande.string() + "; esperar-transferencias");
            visitante = std::make_unique<Processo>(o);
            // The first bytes of the file land in the partial file in the received folder.
            pollfd p{observador.get(), POLLIN, 0};
            return ::poll(&p, 1, 30000) == 1;
        });
    std::error_code erro;
    fs::remove_all(recebidos, erro);
}

}  // namespace
}  // namespace kiv::testes
