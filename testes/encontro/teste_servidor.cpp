// The real kiv-dazovo-servidor over TLS with a test authority: agents registering with the
// agent's own WebSocket client, technicians through the technician-side client, and the
// refusals, limits and relay a real peer meets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testes/apoio/encontro/servidor_real.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string USUARIO = "ana";
const std::string SENHA = "senha-da-ana-2026";

class Encontro : public ::testing::Test {
  protected:
    explicit Encontro(std::string extras = "") : servidor(pasta.caminho(), ca, std::move(extras)) {
        servidor.adicionar_usuario(USUARIO, SENHA);
    }
    void TearDown() override {
        if (HasFailure())
            std::cerr << "servidor:\n" << servidor.saida().tudo();
    }

    PastaTemporaria pasta;
    AutoridadeTeste ca{pasta.caminho()};
    AmbienteWs ambiente{ca.certificado().string(), std::nullopt};
    ServidorReal servidor;

    // A technician asking for `id` on a thread of its own (the future joins it).
    std::future<servidor::EntradaTecnico> pedir(const std::string& id) {
        return std::async(std::launch::async,
                          [this, id] { return tecnico(servidor.url(), id, USUARIO, SENHA); });
    }

    // A registered agent, and a technician asking for it, up to the invitation the agent
    // read: its text, and the token in it (empty when none came).
    struct Convite {
        AgenteFalso agente;
        std::future<servidor::EntradaTecnico> pedido;
        std::string texto;
        std::string token;
    };
    Convite convidar() {
        Convite c{AgenteFalso::novo(servidor.url()), {}, "", ""};
        if (c.agente.id.empty())
            return c;
        c.pedido = pedir(c.agente.id);
        if (const auto convite = receber_texto(*c.agente.canal)) {
            c.texto = *convite;
            c.token = campo(c.texto, "sessao");
        }
        return c;
    }

    // A session through the server at `url`, from the invitation to the technician's
    // connection, for what happens once it runs; a step that fails fails the test.
    struct Sessao {
        AgenteFalso agente;
        std::string token;
        std::unique_ptr<servidor::CanalWebSocket> tunel;
        servidor::EntradaTecnico entrada;
    };
    Sessao abrir_sessao(const std::string& url);
    Sessao abrir_sessao() { return abrir_sessao(servidor.url()); }
};

// A tunnel's upgrade request, written by hand as a hostile agent would.
std::string pedido_de_tunel(const std::string& token) {
    return "GET /ws/sessao?token=" + token +
           " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// An agent that answers the invitation as the agent does: its tunnel on /ws/sessao.
std::unique_ptr<servidor::CanalWebSocket> abrir_tunel(const std::string& url,
                                                      const std::string& token, std::string& erro) {
    return servidor::conectar_websocket(url + "/ws/sessao?token=" + token, erro);
}

Encontro::Sessao Encontro::abrir_sessao(const std::string& url) {
    Sessao s{AgenteFalso::novo(url), "", nullptr, {}};
    EXPECT_FALSE(s.agente.id.empty()) << s.agente.resposta;
    auto pedido =
        std::async(std::launch::async, [&] { return tecnico(url, s.agente.id, USUARIO, SENHA); });
    const auto convite = receber_texto(*s.agente.canal);
    EXPECT_TRUE(convite.has_value());
    s.token = convite ? campo(*convite, "sessao") : "";
    std::string erro;
    s.tunel = abrir_tunel(url, s.token, erro);
    EXPECT_TRUE(s.tunel) << erro;
    s.entrada = pedido.get();
    EXPECT_TRUE(s.entrada.conexao) << s.entrada.codigo << ": " << s.entrada.erro;
    return s;
}

TEST_F(Encontro, RegistroDaIdNovoEConfirmaOMesmoComOSegredo) {
    AgenteFalso a = AgenteFalso::novo(servidor.url());
    ASSERT_EQ(campo(a.resposta, "tipo"), "registrado") << a.resposta;
    ASSERT_EQ(a.id.size(), 9u);
    EXPECT_NE(a.id[0], '0');
    EXPECT_TRUE(std::all_of(a.id.begin(), a.id.end(), ::isdigit));
    EXPECT_EQ(a.resposta, "{\"id\":\"" + a.id + "\",\"tipo\":\"registrado\"}");

    AgenteFalso b = AgenteFalso::novo(servidor.url());
    EXPECT_NE(b.id, a.id);

    // The same secret again: the same ID, and the newer connection replaces the older.
    AgenteFalso de_novo = AgenteFalso::registrar(servidor.url(), a.id, a.segredo);
    EXPECT_EQ(de_novo.id, a.id) << de_novo.resposta;
    EXPECT_FALSE(receber_texto(*a.canal, 10s).has_value()) << "a conexão antiga continuou";
    EXPECT_EQ(servidor.metrica("kiv_encontro_agentes_conectados"), 2);

    // What was seen of it is kept.
    EXPECT_TRUE(servidor.saida().esperar("agente-conectado id=" + a.id +
                                         " nome=pc-teste "
                                         "versao=5.2026.10.20.37.56.19 endereco=127.0.0.1"));
}

TEST_F(Encontro, SegredoErradoOuIdDesconhecidoSaoRecusadosEODonoFica) {
    AgenteFalso dono = AgenteFalso::novo(servidor.url());
    ASSERT_FALSE(dono.id.empty());
    struct Caso {
        const char* nome;
        std::string id;
    };
    for (const Caso& c : {Caso{"segredo errado", dono.id}, Caso{"id desconhecido", "987654321"},
                          Caso{"id malformado", "012345678"}}) {
        AgenteFalso forjado = AgenteFalso::registrar(servidor.url(), c.id, segredo_aleatorio());
        EXPECT_EQ(campo(forjado.resposta, "tipo"), "erro") << c.nome;
        EXPECT_EQ(campo(forjado.resposta, "codigo"), "segredo-invalido") << c.nome;
        EXPECT_FALSE(campo(forjado.resposta, "mensagem").empty()) << c.nome;
        EXPECT_FALSE(receber_texto(*forjado.canal, 10s).has_value()) << c.nome;
    }
    // The owner is still the one invited.
    auto pedido = pedir(dono.id);
    const auto convite = receber_texto(*dono.canal);
    ASSERT_TRUE(convite.has_value()) << pedido.get().erro;
    EXPECT_EQ(campo(*convite, "tipo"), "convite");
    dono.canal.reset();  // the technician is told at once that it left
    EXPECT_EQ(pedido.get().codigo, "agente-desconectado");
    EXPECT_GE(servidor.metrica("kiv_encontro_recusas_total{motivo=\"segredo-invalido\"}"), 3);
}

TEST_F(Encontro, SessaoRetransmitidaNosDoisSentidosComOResultado) {
    auto [agente, pedido, convite, token] = convidar();
    ASSERT_FALSE(token.empty()) << agente.resposta;
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(campo(convite, "ipVisitante"), "127.0.0.1");
    std::string erro;
    auto tunel = abrir_tunel(servidor.url(), token, erro);
    ASSERT_TRUE(tunel) << erro;
    servidor::EntradaTecnico entrada = pedido.get();
    ASSERT_TRUE(entrada.conexao) << entrada.codigo << ": " << entrada.erro;

    // Technician → agent, split over two writes; agent → technician, 1 MiB in one message.
    const std::string ola = "ola do tecnico";
    ASSERT_TRUE(entrada.conexao->escrever(reinterpret_cast<const uint8_t*>(ola.data()), 4));
    ASSERT_TRUE(entrada.conexao->escrever(reinterpret_cast<const uint8_t*>(ola.data()) + 4,
                                          ola.size() - 4));
    std::string recebido;
    while (recebido.size() < ola.size()) {
        auto m = receber_binario(*tunel);
        ASSERT_TRUE(m.has_value());
        recebido.append(m->begin(), m->end());
    }
    EXPECT_EQ(recebido, ola);
    std::vector<uint8_t> grande(1 << 20);
    for (size_t i = 0; i < grande.size(); ++i)
        grande[i] = static_cast<uint8_t>(i * 31);
    ASSERT_TRUE(tunel->enviar_binario(grande.data(), grande.size()));
    std::vector<uint8_t> lido(grande.size());
    ASSERT_TRUE(entrada.conexao->ler(lido.data(), lido.size()));
    EXPECT_EQ(lido, grande);

    // The agent ends: tunnel closed, then its outcome on its own connection.
    tunel.reset();
    ASSERT_TRUE(agente.canal->enviar_texto("{\"resultado\":\"concluida\",\"sessao\":\"" + token +
                                           "\",\"tipo\":\"resultado\"}"));
    uint8_t byte = 0;
    EXPECT_FALSE(entrada.conexao->ler(&byte, 1));
    entrada.conexao->fechar();
    EXPECT_EQ(entrada.conexao->esperar_resultado(10s), "concluida");

    EXPECT_GE(
        servidor.metrica("kiv_encontro_bytes_retransmitidos_total{sentido=\"agente-visitante\"}"),
        double(1 << 20));
    EXPECT_EQ(
        servidor.metrica("kiv_encontro_bytes_retransmitidos_total{sentido=\"visitante-agente\"}"),
        double(ola.size()));
    EXPECT_EQ(servidor.metrica("kiv_encontro_sessoes_total"), 1);
    EXPECT_TRUE(servidor.saida().esperar("sessao-encerrada id=" + agente.id +
                                         " usuario=ana resultado=concluida"));

    // The token served once: used again it opens nothing.
    EXPECT_FALSE(abrir_tunel(servidor.url(), token, erro));
    EXPECT_EQ(erro, "O servidor recusou a conexão (HTTP 403).");
}

TEST_F(Encontro, RecusasAoTecnico) {
    AgenteFalso online = AgenteFalso::novo(servidor.url());
    AgenteFalso saiu = AgenteFalso::novo(servidor.url());
    ASSERT_FALSE(online.id.empty());
    ASSERT_FALSE(saiu.id.empty());
    saiu.canal.reset();
    // The server has seen it leave once a technician is told so.
    struct Caso {
        const char* nome;
        std::string id;
        std::string usuario;
        std::string senha;
        std::string codigo;
    };
    const std::vector<Caso> casos = {
        {"id desconhecido", "987654321", USUARIO, SENHA, "id-desconhecido"},
        {"id malformado", "12345", USUARIO, SENHA, "id-invalido"},
        {"agente desconectado", saiu.id, USUARIO, SENHA, "agente-desconectado"},
        {"senha errada", online.id, USUARIO, "errada-123", "credenciais-invalidas"},
        {"conta inexistente", online.id, "bruno", SENHA, "credenciais-invalidas"},
        {"sem servidor", online.id, USUARIO, SENHA, "conexao"},
    };
    for (const Caso& c : casos) {
        const std::string url = std::string(c.nome) == "sem servidor"
                                    ? "wss://localhost:" + std::to_string(PortaFechada().porta())
                                    : servidor.url();
        servidor::EntradaTecnico r;
        for (int i = 0; i < 50; ++i) {
            r = tecnico(url, c.id, c.usuario, c.senha);
            // The departure is noticed by the server when the agent's socket closes.
            if (r.codigo != "id-desconhecido" || c.codigo == "id-desconhecido")
                break;
        }
        EXPECT_FALSE(r.conexao) << c.nome;
        EXPECT_EQ(r.codigo, c.codigo) << c.nome << ": " << r.erro;
        EXPECT_FALSE(r.erro.empty()) << c.nome;
    }
    EXPECT_NE(tecnico(servidor.url(), "987654321", USUARIO, SENHA).erro.find("987 654 321"),
              std::string::npos);
}

TEST_F(Encontro, TentativasErradasBloqueiamEnderecoEConta) {
    AgenteFalso agente = AgenteFalso::novo(servidor.url());
    ASSERT_FALSE(agente.id.empty());
    // Five wrong passwords (the default limit) are each checked...
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(tecnico(servidor.url(), agente.id, USUARIO, "errada-" + std::to_string(i)).codigo,
                  "credenciais-invalidas")
            << i;
    // ...then even the right one is refused, without being checked.
    const auto bloqueado = tecnico(servidor.url(), agente.id, USUARIO, SENHA);
    EXPECT_EQ(bloqueado.codigo, "tentativas-demais") << bloqueado.erro;
    EXPECT_NE(bloqueado.erro.find("Tente de novo em"), std::string::npos) << bloqueado.erro;
    EXPECT_EQ(servidor.metrica("kiv_encontro_recusas_total{motivo=\"tentativas-demais\"}"), 1);
    EXPECT_EQ(servidor.metrica("kiv_encontro_sessoes_total"), 0);
}

class EncontroConviteCurto : public Encontro {
  protected:
    EncontroConviteCurto() : Encontro("limite_convite = 1\nlimite_silencio = 2\n") {}
};

TEST_F(EncontroConviteCurto, ConviteSemTunelExpiraETunelSemConviteERecusado) {
    AgenteFalso agente = AgenteFalso::novo(servidor.url());
    ASSERT_FALSE(agente.id.empty());
    std::string erro;
    // A token never handed out, and a malformed one.
    EXPECT_FALSE(abrir_tunel(servidor.url(), std::string(64, 'a'), erro));
    EXPECT_EQ(erro, "O servidor recusou a conexão (HTTP 403).");
    EXPECT_FALSE(abrir_tunel(servidor.url(), "../../etc", erro));
    EXPECT_EQ(erro, "O servidor recusou a conexão (HTTP 403).");

    // Invited, but the agent lets the token expire.
    auto pedido = pedir(agente.id);
    const auto convite = receber_texto(*agente.canal);
    ASSERT_TRUE(convite.has_value());
    servidor::EntradaTecnico entrada = pedido.get();
    EXPECT_EQ(entrada.codigo, "sem-resposta") << entrada.erro;
    EXPECT_FALSE(abrir_tunel(servidor.url(), campo(*convite, "sessao"), erro));
    EXPECT_EQ(erro, "O servidor recusou a conexão (HTTP 403).");
    EXPECT_GE(servidor.metrica("kiv_encontro_recusas_total{motivo=\"tunel-sem-convite\"}"), 3);
}

TEST_F(EncontroConviteCurto, AgenteQueSaiAnulaOConviteEAgenteMudoCai) {
    auto [agente, pedido, convite, token] = convidar();
    ASSERT_FALSE(token.empty()) << agente.resposta;
    // The agent does not read any more: it answers no ping and is dropped after the
    // configured silence; its invitation dies with its connection.
    servidor::EntradaTecnico entrada = pedido.get();
    EXPECT_TRUE(entrada.codigo == "agente-desconectado" || entrada.codigo == "sem-resposta")
        << entrada.codigo;
    ASSERT_TRUE(servidor.saida().esperar("agente-desconectado id=" + agente.id, 20s));
    std::string erro;
    EXPECT_FALSE(abrir_tunel(servidor.url(), token, erro));
    EXPECT_EQ(tecnico(servidor.url(), agente.id, USUARIO, SENHA).codigo, "agente-desconectado");
}

TEST_F(Encontro, MensagemAcimaDoLimiteEncerraASessao) {
    Sessao s = abrir_sessao();
    ASSERT_TRUE(s.tunel && s.entrada.conexao);
    // The largest message passes; one byte more ends the session.
    std::vector<uint8_t> maximo(4194304, 7);
    ASSERT_TRUE(s.tunel->enviar_binario(maximo.data(), maximo.size()));
    std::vector<uint8_t> lido(maximo.size());
    ASSERT_TRUE(s.entrada.conexao->ler(lido.data(), lido.size()));
    maximo.push_back(7);
    s.tunel->enviar_binario(maximo.data(), maximo.size());
    uint8_t b = 0;
    EXPECT_FALSE(s.entrada.conexao->ler(&b, 1));
    EXPECT_FALSE(receber_binario(*s.tunel, 10s).has_value());
    EXPECT_EQ(servidor.metrica("kiv_encontro_recusas_total{motivo=\"mensagem-grande\"}"), 1)
        << servidor.metricas();
}

TEST_F(Encontro, ReinicioMantemOsIdsEKill9NaoEstragaOBanco) {
    std::vector<AgenteFalso> agentes;
    for (int i = 0; i < 5; ++i) {
        agentes.push_back(AgenteFalso::novo(servidor.url()));
        ASSERT_FALSE(agentes.back().id.empty());
    }
    servidor.parar(SIGTERM);
    servidor.iniciar();
    for (auto& a : agentes) {
        AgenteFalso de_novo = AgenteFalso::registrar(servidor.url(), a.id, a.segredo);
        EXPECT_EQ(de_novo.id, a.id) << de_novo.resposta;
    }

    // Registrations racing with a SIGKILL: whatever was confirmed survives, and the file
    // stays a valid database.
    std::atomic<bool> parar{false};
    std::mutex m;
    std::condition_variable mais;
    std::vector<std::pair<std::string, std::array<uint8_t, 32>>> confirmados;
    std::vector<std::thread> linhas;
    for (int l = 0; l < 4; ++l)
        linhas.emplace_back([&] {
            while (!parar) {
                AgenteFalso a = AgenteFalso::novo(servidor.url());
                if (a.id.empty())
                    return;
                std::lock_guard t(m);
                confirmados.emplace_back(a.id, a.segredo);
                mais.notify_all();
            }
        });
    {
        std::unique_lock t(m);
        ASSERT_TRUE(mais.wait_for(t, 60s, [&] { return confirmados.size() >= 20; }));
    }
    servidor.parar(SIGKILL);
    parar = true;
    for (auto& l : linhas)
        l.join();

    sqlite3* bd = nullptr;
    ASSERT_EQ(sqlite3_open_v2((servidor.pasta_dados() / "encontro.db").c_str(), &bd,
                              SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    std::string integridade;
    sqlite3_exec(
        bd, "PRAGMA integrity_check",
        [](void* s, int, char** v, char**) {
            *static_cast<std::string*>(s) += v[0];
            return 0;
        },
        &integridade, nullptr);
    sqlite3_close(bd);
    EXPECT_EQ(integridade, "ok");

    servidor.iniciar();
    for (const auto& [id, segredo] : confirmados) {
        AgenteFalso de_novo = AgenteFalso::registrar(servidor.url(), id, segredo);
        EXPECT_EQ(de_novo.id, id) << de_novo.resposta;
    }
}

TEST_F(Encontro, UsuariosAdicionarListarRemover) {
    servidor.adicionar_usuario("bruno", "outra-senha-1");
    auto listar = rodar({binario_servidor().string(), "usuario", "listar", "--configuracao",
                         servidor.configuracao().string()});
    EXPECT_EQ(listar.codigo, 0);
    EXPECT_EQ(listar.saida, "ana\nbruno\n");
    EXPECT_EQ(rodar({binario_servidor().string(), "usuario", "remover", "bruno", "--configuracao",
                     servidor.configuracao().string()})
                  .codigo,
              0);
    EXPECT_EQ(rodar({binario_servidor().string(), "usuario", "listar", "--configuracao",
                     servidor.configuracao().string()})
                  .saida,
              "ana\n");
    EXPECT_NE(rodar({binario_servidor().string(), "usuario", "remover", "bruno", "--configuracao",
                     servidor.configuracao().string()})
                  .codigo,
              0);
    // The hash is Argon2id; the password itself is nowhere in the database.
    const std::string banco = ler_texto(servidor.pasta_dados() / "encontro.db") +
                              ler_texto(servidor.pasta_dados() / "encontro.db-wal");
    EXPECT_EQ(banco.find(SENHA), std::string::npos);
    EXPECT_NE(banco.find("$argon2id$"), std::string::npos);

    AgenteFalso agente = AgenteFalso::novo(servidor.url());
    EXPECT_EQ(tecnico(servidor.url(), agente.id, "bruno", "outra-senha-1").codigo,
              "credenciais-invalidas");
}

TEST_F(Encontro, RegistroEMensagensDaRedeNaoForjamLinhasDoDiario) {
    std::string erro;
    auto canal = servidor::conectar_websocket(servidor.url() + "/ws/dadevi", erro);
    ASSERT_TRUE(canal) << erro;
    char b64[64];
    const auto segredo = segredo_aleatorio();
    sodium_bin2base64(b64, sizeof b64, segredo.data(), segredo.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    ASSERT_TRUE(canal->enviar_texto(nlohmann::json{
        {"tipo", "registrar"},
        {"segredo", b64},
        {"nome", "pc\nagente-conectado id=111111111"},
        {"versao", "1\r\x1b[31m"}}.dump()));
    const auto resposta = receber_texto(*canal);
    ASSERT_TRUE(resposta.has_value());
    const auto linha = servidor.saida().esperar("agente-conectado id=" + campo(*resposta, "id"));
    ASSERT_TRUE(linha.has_value());
    EXPECT_NE(linha->find("nome=\"pc?agente-conectado id=111111111\""), std::string::npos)
        << *linha;
    EXPECT_NE(linha->find("versao=1??[31m"), std::string::npos) << *linha;
    std::istringstream linhas(servidor.saida().tudo());
    for (std::string l; std::getline(linhas, l);)
        EXPECT_NE(l.rfind("agente-conectado id=111111111", 0), 0u) << l;
}

TEST_F(Encontro, PedidoQueGoteja) {
    // A peer that announces a large TLS record and then trickles it, one byte at a time:
    // every byte is valid so far, only the request limit can end it.
    const int fd = conectar_local(servidor.porta());
    ASSERT_GE(fd, 0);
    const uint8_t cabecalho[] = {0x16, 0x03, 0x01, 0x3f, 0xff};
    ASSERT_TRUE(enviar_tudo(fd, cabecalho, sizeof cabecalho));
    bool fechou = false;
    for (int i = 0; i < 300 && !fechou; ++i) {
        const char b = 0;
        fechou = ::send(fd, &b, 1, MSG_NOSIGNAL) != 1;
        // Also the pace of the trickle: one byte every 100 ms unless the server closes.
        fechou = fechou || esperar_fim(fd, 100ms);
    }
    ::close(fd);
    EXPECT_TRUE(fechou);
    EXPECT_GE(servidor.metrica("kiv_encontro_recusas_total{motivo=\"tls\"}"), 1);
}

class EncontroPoucosIds : public Encontro {
  protected:
    EncontroPoucosIds()
        : Encontro("novos_ids_por_hora = 3\nlimite_agentes = 2\nlimite_sessoes = 1\n") {}
};

TEST_F(EncontroPoucosIds, LimitesDeAgentesDeIdsNovosEDeSessoes) {
    AgenteFalso a = AgenteFalso::novo(servidor.url());
    AgenteFalso b = AgenteFalso::novo(servidor.url());
    ASSERT_FALSE(a.id.empty()) << a.resposta;
    ASSERT_FALSE(b.id.empty()) << b.resposta;
    // Two online: a third is refused, but a known one comes back in its own place.
    EXPECT_EQ(campo(AgenteFalso::novo(servidor.url()).resposta, "codigo"), "servidor-lotado");
    AgenteFalso a2 = AgenteFalso::registrar(servidor.url(), a.id, a.segredo);
    EXPECT_EQ(a2.id, a.id) << a2.resposta;

    // One session at a time: a second technician is refused while the first one waits.
    auto primeiro = pedir(b.id);
    ASSERT_TRUE(receber_texto(*b.canal).has_value());
    EXPECT_EQ(tecnico(servidor.url(), a.id, USUARIO, SENHA).codigo, "limite-sessoes");
    b.canal.reset();
    EXPECT_EQ(primeiro.get().codigo, "agente-desconectado");

    // Room again, and the third new ID of the hour; the fourth is one too many.
    ASSERT_TRUE(servidor.saida().esperar("agente-desconectado id=" + b.id));
    AgenteFalso c = AgenteFalso::novo(servidor.url());
    EXPECT_FALSE(c.id.empty()) << c.resposta;
    c.canal.reset();
    ASSERT_TRUE(servidor.saida().esperar("agente-desconectado id=" + c.id));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(campo(AgenteFalso::novo(servidor.url()).resposta, "codigo"), "registros-demais");
    EXPECT_EQ(servidor.metrica("kiv_encontro_recusas_total{motivo=\"registros-demais\"}"), 3);
    EXPECT_EQ(servidor.metrica("kiv_encontro_recusas_total{motivo=\"limite-agentes\"}"), 1);
    EXPECT_EQ(servidor.metrica("kiv_encontro_recusas_total{motivo=\"limite-sessoes\"}"), 1);
}

TEST_F(Encontro, TecnicoQueParaDeLerSeguraOAgenteSemEncherAMemoria) {
    Sessao s = abrir_sessao();
    ASSERT_TRUE(s.tunel && s.entrada.conexao);

    auto memoria = [&] {
        std::ifstream status("/proc/" + std::to_string(servidor.pid()) + "/status");
        for (std::string l; std::getline(status, l);)
            if (l.rfind("VmRSS:", 0) == 0)
                return std::stol(l.substr(6));  // KiB
        return 0L;
    };
    const long antes = memoria();
    // The technician reads nothing; the agent pushes 1 MiB messages until the server stops
    // taking them. With one message in flight per direction, the pile stays within the
    // sockets' buffers and one message or two in the server.
    std::mutex m;
    std::condition_variable progresso;
    int enviados = 0;
    std::thread escritor([&] {
        std::vector<uint8_t> mensagem(1 << 20, 1);
        for (int i = 0; i < 256; ++i) {
            if (!s.tunel->enviar_binario(mensagem.data(), mensagem.size()))
                return;
            std::lock_guard t(m);
            ++enviados;
            progresso.notify_all();
        }
    });
    // Sending stalls: no further message gets through within two seconds of the last one.
    {
        std::unique_lock t(m);
        int ultimo = -1;
        while (enviados != ultimo && enviados < 256) {
            ultimo = enviados;
            progresso.wait_for(t, 2s, [&] { return enviados != ultimo; });
        }
        EXPECT_LT(enviados, 256);
    }
    EXPECT_LT(memoria() - antes, 64 * 1024) << "KiB a mais no servidor";
    s.tunel->fechar();
    escritor.join();
}

// Several event loops: a technician's connection and its agent's tunnel, accepted one after
// the other, land on different loops.
// One connection loop, held up by the registry (another process holds its write lock, so a
// new agent's write waits for it on the loop): connections that come meanwhile still leave
// the kernel's queue at once, and the loop serves them once it is free.
class EncontroUmaLinha : public Encontro {
  protected:
    EncontroUmaLinha() : Encontro("linhas_execucao = 1\n") {}

    // Connections accepted by the kernel and not yet taken by the server (the listening
    // socket's queue, in /proc/net/tcp's rx_queue column); -1 when the socket is not found.
    int fila_de_aceite() const {
        char local[16];
        std::snprintf(local, sizeof local, ":%04X", servidor.porta());
        std::ifstream tabela("/proc/net/tcp");
        for (std::string l; std::getline(tabela, l);) {
            std::istringstream campos(l);
            std::string sl, endereco, remoto, estado, filas;
            campos >> sl >> endereco >> remoto >> estado >> filas;
            if (estado == "0A" && endereco.ends_with(local))
                return std::stoi(filas.substr(filas.find(':') + 1), nullptr, 16);
        }
        return -1;
    }

    // Whether one of the server's threads is sleeping in a system call of SQLite's busy wait.
    bool servidor_esperando_o_banco() const {
        const fs::path tarefas = "/proc/" + std::to_string(servidor.pid()) + "/task";
        std::error_code ec;
        for (const auto& t : fs::directory_iterator(tarefas, ec)) {
            std::ifstream s(t.path() / "syscall");
            long numero = -1;
            if (s >> numero && (numero == SYS_nanosleep || numero == SYS_clock_nanosleep))
                return true;
        }
        return false;
    }

    // The registry's write lock, held as another process would hold it, and a new agent's
    // registration waiting for it. The server gives up on the lock after 5 s: what a test
    // does meanwhile must happen well within them, by `prazo`.
    struct RegistroPreso {
        sqlite3* bd = nullptr;
        std::future<AgenteFalso> registro;
        std::chrono::steady_clock::time_point prazo;
        bool esperando = false;  // a server thread reached SQLite's busy wait
    };
    RegistroPreso prender_um_registro() {
        RegistroPreso r;
        r.prazo = std::chrono::steady_clock::now() + 3s;
        if (sqlite3_open_v2((servidor.pasta_dados() / "encontro.db").c_str(), &r.bd,
                            SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(r.bd, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return r;
        r.registro =
            std::async(std::launch::async, [this] { return AgenteFalso::novo(servidor.url()); });
        while (!r.esperando && std::chrono::steady_clock::now() < r.prazo)
            r.esperando = servidor_esperando_o_banco();
        return r;
    }
    static void soltar(RegistroPreso& r) {
        sqlite3_exec(r.bd, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(r.bd);
        r.bd = nullptr;
    }
};

TEST_F(EncontroUmaLinha, ConexoesSaemDaFilaDoNucleoComALinhaOcupada) {
    ASSERT_EQ(fila_de_aceite(), 0);
    RegistroPreso preso = prender_um_registro();
    ASSERT_TRUE(preso.esperando) << "o registro não chegou a esperar pelo banco";

    std::vector<int> clientes;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(servidor.porta());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        clientes.push_back(s);
    }
    int fila = fila_de_aceite();
    while (fila != 0 && std::chrono::steady_clock::now() < preso.prazo)
        fila = fila_de_aceite();
    // Still waiting: the lock is still held here, and the server's 5 s have not passed.
    EXPECT_EQ(preso.registro.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(fila, 0) << "conexões presas na fila do núcleo enquanto a linha esperava o banco";

    soltar(preso);
    const AgenteFalso agente = preso.registro.get();
    EXPECT_EQ(agente.id.size(), 9u) << agente.resposta;
    for (int s : clientes)
        close(s);
    // The loop, free again, serves new connections.
    EXPECT_EQ(AgenteFalso::novo(servidor.url()).id.size(), 9u);
}

// Another process holds the registry's write lock (an administrator's command, a backup):
// a registration waits for it, and the session relayed on the same loop goes on meanwhile.
TEST_F(EncontroUmaLinha, SessaoNaMesmaLinhaSegueEnquantoUmRegistroEsperaOBanco) {
    Sessao s = abrir_sessao();
    ASSERT_TRUE(s.tunel && s.entrada.conexao);

    RegistroPreso preso = prender_um_registro();
    ASSERT_TRUE(preso.esperando) << "o registro não chegou a esperar pelo banco";

    // Well within the 5 s the server waits for the lock.
    const std::string texto = "ainda aqui";
    ASSERT_TRUE(
        s.entrada.conexao->escrever(reinterpret_cast<const uint8_t*>(texto.data()), texto.size()));
    const auto m = receber_binario(*s.tunel, 2s);
    ASSERT_TRUE(m.has_value()) << "a sessão parou enquanto o registro esperava o banco";
    EXPECT_EQ(std::string(m->begin(), m->end()), texto);
    EXPECT_EQ(preso.registro.wait_for(0s), std::future_status::timeout);

    soltar(preso);
    EXPECT_EQ(preso.registro.get().id.size(), 9u);
}

class EncontroQuatroLinhas : public Encontro {
  protected:
    explicit EncontroQuatroLinhas(bool tls = true)
        : Encontro(tls ? "linhas_execucao = 4\n" : "linhas_execucao = 4\ntls = nao\n"),
          tls_(tls),
          url(tls ? servidor.url() : "ws://localhost:" + std::to_string(servidor.porta())) {}
    const bool tls_;
    const std::string url;

    // /metricas over whichever the server speaks.
    std::string metricas() {
        if (tls_)
            return servidor.metricas();
        return rodar({"curl", "-sS", "--max-time", "10", "--noproxy", "*",
                      "http://localhost:" + std::to_string(servidor.porta()) + "/metricas"})
            .saida;
    }
    double metrica(const std::string& amostra) {
        std::istringstream linhas(metricas());
        for (std::string l; std::getline(linhas, l);)
            if (l.rfind(amostra + " ", 0) == 0)
                return std::stod(l.substr(amostra.size() + 1));
        return -1;
    }

    // Two sessions, each with both directions under way at once; in the second the tunnel
    // reads nothing until its peer got everything. Every byte arrives in order, and every
    // session runs on one loop, its tunnel moved to the technician's.
    void retransmite_intacto_numa_linha_so();

    Sessao abrir_sessao() { return Encontro::abrir_sessao(url); }
};

// The bytes of message `i` of a stream, distinct per stream and message.
std::vector<uint8_t> mensagem_numerada(int fluxo, int i) {
    std::vector<uint8_t> m((1 << 20) - 4099 * i + 17 * fluxo);
    for (size_t k = 0; k < m.size(); ++k)
        m[k] = static_cast<uint8_t>(k * 131 + i * 7 + fluxo * 53 + (k >> 9));
    return m;
}

class EncontroQuatroLinhasSemTls : public EncontroQuatroLinhas {
  protected:
    EncontroQuatroLinhasSemTls() : EncontroQuatroLinhas(false) {}
};

TEST_F(EncontroQuatroLinhas, PontasEmLinhasDiferentesRetransmitemIntactoNumaLinhaSo) {
    retransmite_intacto_numa_linha_so();
}

// Behind a TLS terminator the tunnel's socket moves alone.
TEST_F(EncontroQuatroLinhasSemTls, PontasEmLinhasDiferentesRetransmitemIntactoNumaLinhaSo) {
    retransmite_intacto_numa_linha_so();
}

void EncontroQuatroLinhas::retransmite_intacto_numa_linha_so() {
    constexpr int MENSAGENS = 8;
    struct Caso {
        const char* nome;
        bool tunel_le_junto;  // false: the tunnel reads nothing until its peer got everything
    };
    for (const Caso& c :
         {Caso{"os dois sentidos ao mesmo tempo", true}, Caso{"túnel que para de ler", false}}) {
        SCOPED_TRACE(c.nome);
        Sessao s = abrir_sessao();
        ASSERT_TRUE(s.tunel && s.entrada.conexao);
        std::atomic<bool> escrita_tecnico_ok{true}, escrita_tunel_ok{true};
        std::thread tecnico_escreve([&] {
            for (int i = 0; i < MENSAGENS && escrita_tecnico_ok; ++i) {
                const auto m = mensagem_numerada(1, i);
                escrita_tecnico_ok = s.entrada.conexao->escrever(m.data(), m.size());
            }
        });
        std::thread tunel_escreve([&] {
            for (int i = 0; i < MENSAGENS && escrita_tunel_ok; ++i) {
                const auto m = mensagem_numerada(2, i);
                escrita_tunel_ok = s.tunel->enviar_binario(m.data(), m.size());
            }
        });
        std::vector<std::vector<uint8_t>> no_tunel;
        auto tunel_le = [&] {
            for (int i = 0; i < MENSAGENS; ++i) {
                auto m = receber_binario(*s.tunel);
                if (!m)
                    return;
                no_tunel.push_back(std::move(*m));
            }
        };
        std::thread leitor_tunel;
        if (c.tunel_le_junto)
            leitor_tunel = std::thread(tunel_le);
        // Agent → technician flows whether or not the tunnel reads what comes the other way.
        for (int i = 0; i < MENSAGENS; ++i) {
            const auto esperada = mensagem_numerada(2, i);
            std::vector<uint8_t> lida(esperada.size());
            ASSERT_TRUE(s.entrada.conexao->ler(lida.data(), lida.size())) << "mensagem " << i;
            ASSERT_TRUE(lida == esperada) << "mensagem " << i << " do túnel alterada";
        }
        if (!c.tunel_le_junto)
            tunel_le();
        else
            leitor_tunel.join();
        tecnico_escreve.join();
        tunel_escreve.join();
        EXPECT_TRUE(escrita_tecnico_ok);
        EXPECT_TRUE(escrita_tunel_ok);
        ASSERT_EQ(no_tunel.size(), size_t(MENSAGENS));
        for (int i = 0; i < MENSAGENS; ++i)
            EXPECT_TRUE(no_tunel[i] == mensagem_numerada(1, i))
                << "mensagem " << i << " do técnico alterada";
        s.tunel.reset();
        ASSERT_TRUE(s.agente.canal->enviar_texto("{\"resultado\":\"concluida\",\"sessao\":\"" +
                                                 s.token + "\",\"tipo\":\"resultado\"}"));
        uint8_t b = 0;
        EXPECT_FALSE(s.entrada.conexao->ler(&b, 1));
        s.entrada.conexao->fechar();
        EXPECT_EQ(s.entrada.conexao->esperar_resultado(10s), "concluida");
    }
    // Every session was relayed with both its ends on one loop, the tunnel moved to the
    // technician's.
    EXPECT_EQ(metrica("kiv_encontro_sessoes_total"), 2);
    EXPECT_EQ(metrica("kiv_encontro_sessoes_entre_linhas_total"), 0) << metricas();
    EXPECT_GE(metrica("kiv_encontro_tuneis_mudados_total"), 1) << metricas();
}

// A TLS client of its own, to write a tunnel's request exactly as a hostile agent would.
class TlsCru {
  public:
    // `recepcao`: the socket's receive buffer in bytes, set before connecting (0: the
    // system's), for a peer whose window stays a few KiB wide.
    TlsCru(uint16_t porta, const std::string& ca, int recepcao = 0)
        : fd_(recepcao ? conectar_estreito(porta, recepcao) : conectar_local(porta)) {
        if (fd_ < 0)
            return;
        const timeval limite{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        SSL_set1_host(ssl_, "localhost");
        SSL_set_fd(ssl_, fd_);
        pronto_ = SSL_connect(ssl_) == 1;
    }
    ~TlsCru() {
        if (ssl_)
            SSL_free(ssl_);
        if (ctx_)
            SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool pronto() const { return pronto_; }
    // One SSL_write: one TLS record for anything under 16 KiB.
    bool escrever(const std::string& bytes) { return escrever(bytes.data(), bytes.size()); }
    bool escrever(const void* dados, size_t tamanho) {
        return SSL_write(ssl_, dados, static_cast<int>(tamanho)) == static_cast<int>(tamanho);
    }
    // Exactly `tamanho` bytes, taken from OpenSSL in pieces of at most `pedaco`.
    bool ler_exato(uint8_t* destino, size_t tamanho, size_t pedaco) {
        for (size_t lido = 0; lido < tamanho;) {
            const int n =
                SSL_read(ssl_, destino + lido, static_cast<int>(std::min(pedaco, tamanho - lido)));
            if (n <= 0)
                return false;
            lido += static_cast<size_t>(n);
        }
        return true;
    }
    // Up to and including the blank line after the answer's head; what came so far when the
    // peer closed or went quiet for the socket's limit.
    std::string ler_cabecalho() {
        std::string r;
        char c = 0;
        while (r.find("\r\n\r\n") == std::string::npos && SSL_read(ssl_, &c, 1) == 1)
            r += c;
        return r;
    }

  private:
    static int conectar_estreito(uint16_t porta, int recepcao) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(porta);
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recepcao, sizeof recepcao) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        return fd;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool pronto_ = false;
};

TEST_F(EncontroQuatroLinhas, TunelQueFalaAntesDaRespostaNaoPerdeBytes) {
    struct Caso {
        const char* nome;
        bool no_mesmo_registro;  // the frame in the request's TLS record, or in the next one
    };
    for (const Caso& c : {Caso{"quadro no registro TLS do pedido", true},
                          Caso{"quadro no registro TLS seguinte", false}}) {
        SCOPED_TRACE(c.nome);
        auto [agente, pedido, convite, token] = convidar();
        ASSERT_FALSE(token.empty()) << agente.resposta;
        const std::string cabeca = pedido_de_tunel(token);
        // A whole binary frame the agent did not wait to send.
        const std::vector<uint8_t> carga = {'a', 'n', 't', 'e', 's', ' ', 'd', 'a',
                                            ' ', 'h', 'o', 'r', 'a', 0,   0xff};
        const uint8_t mascara[4] = {0x12, 0x34, 0x56, 0x78};
        const auto quadro = quadro_servidor(true, 2, carga, mascara);
        const std::string bytes_quadro(quadro.begin(), quadro.end());
        TlsCru tunel(servidor.porta(), ca.certificado().string());
        ASSERT_TRUE(tunel.pronto());
        if (c.no_mesmo_registro) {
            ASSERT_TRUE(tunel.escrever(cabeca + bytes_quadro));
        } else {
            ASSERT_TRUE(tunel.escrever(cabeca));
            ASSERT_TRUE(tunel.escrever(bytes_quadro));
        }
        const std::string resposta = tunel.ler_cabecalho();
        servidor::EntradaTecnico entrada = pedido.get();
        if (c.no_mesmo_registro || resposta.rfind("HTTP/1.1 101", 0) != 0) {
            // Already read with the request: refused, never passed on with a hole in it.
            EXPECT_EQ(resposta.substr(0, 12), "HTTP/1.1 400") << resposta;
            EXPECT_FALSE(entrada.conexao);
            EXPECT_EQ(entrada.codigo, "sem-resposta") << entrada.erro;
        } else {
            // Still in the socket when the tunnel was accepted: it is the first message.
            ASSERT_TRUE(entrada.conexao) << entrada.codigo;
            std::vector<uint8_t> lida(carga.size());
            ASSERT_TRUE(entrada.conexao->ler(lida.data(), lida.size()));
            EXPECT_EQ(lida, carga);
        }
    }
    EXPECT_GE(servidor.metrica("kiv_encontro_recusas_total{motivo=\"tunel-adiantado\"}"), 1)
        << servidor.metricas();
}

// A tunnel that falls in the middle of a message it was sending, whose first part the
// technician already got: the agent's outcome, which comes next on its own connection, must
// not be taken by the technician as that message's last bytes.
TEST_F(Encontro, TunelQueCaiNoMeioDeUmaMensagemNaoCompletaNadaNoTecnico) {
    auto [agente, pedido, convite, token] = convidar();
    ASSERT_FALSE(token.empty()) << agente.resposta;
    auto tunel = std::make_unique<TlsCru>(servidor.porta(), ca.certificado().string());
    ASSERT_TRUE(tunel->pronto());
    ASSERT_TRUE(tunel->escrever(pedido_de_tunel(token)));
    const std::string resposta = tunel->ler_cabecalho();
    ASSERT_EQ(resposta.substr(0, 12), "HTTP/1.1 101") << resposta;
    servidor::EntradaTecnico entrada = pedido.get();
    ASSERT_TRUE(entrada.conexao) << entrada.codigo << ": " << entrada.erro;

    // The first frame of a binary message, larger than what the server passes on at once,
    // and never the rest.
    const uint8_t mascara[4] = {0x01, 0x02, 0x03, 0x04};
    const auto quadro = quadro_servidor(false, 2, mensagem_numerada(5, 0), mascara);
    ASSERT_TRUE(tunel->escrever(quadro.data(), quadro.size()));
    tunel.reset();
    ASSERT_TRUE(agente.canal->enviar_texto("{\"resultado\":\"concluida\",\"sessao\":\"" + token +
                                           "\",\"tipo\":\"resultado\"}"));
    uint8_t b = 0;
    EXPECT_FALSE(entrada.conexao->ler(&b, 1));
    EXPECT_TRUE(servidor.saida().esperar("sessao-encerrada id=" + agente.id));
}

// A tunnel that writes its messages as one burst cut into TLS records of every size, from one
// byte to a full record (many records to one read of the server's), one message in two
// frames; then reads what the technician sends through a window a few KiB wide, a hundred
// bytes at a time, so the server's writes are taken in pieces. Every byte arrives, in order,
// message by message.
TEST_F(Encontro, RegistrosTlsDeTodoTamanhoEJanelaEstreitaRetransmitemIntacto) {
    auto [agente, pedido, convite, token] = convidar();
    ASSERT_FALSE(token.empty()) << agente.resposta;
    TlsCru tunel(servidor.porta(), ca.certificado().string(), 4096);
    ASSERT_TRUE(tunel.pronto());
    ASSERT_TRUE(tunel.escrever(pedido_de_tunel(token)));
    const std::string resposta = tunel.ler_cabecalho();
    ASSERT_EQ(resposta.substr(0, 12), "HTTP/1.1 101") << resposta;
    servidor::EntradaTecnico entrada = pedido.get();
    ASSERT_TRUE(entrada.conexao) << entrada.codigo << ": " << entrada.erro;

    const uint8_t mascara[4] = {0xa5, 0x0f, 0x3c, 0x81};
    const std::vector<std::vector<uint8_t>> do_agente = {
        mensagem_numerada(3, 0), mensagem_numerada(3, 100), {1, 2, 3, 4, 5, 6, 7}};
    std::vector<uint8_t> rajada;
    auto juntar = [&rajada](const std::vector<uint8_t>& q) {
        rajada.insert(rajada.end(), q.begin(), q.end());
    };
    juntar(quadro_servidor(true, 2, do_agente[0], mascara));
    const auto& dividida = do_agente[1];
    const auto meio = dividida.begin() + static_cast<long>(dividida.size() / 3);
    juntar(quadro_servidor(false, 2, {dividida.begin(), meio}, mascara));
    juntar(quadro_servidor(true, 0, {meio, dividida.end()}, mascara));
    juntar(quadro_servidor(true, 2, do_agente[2], mascara));
    std::atomic<bool> escrita_ok{true};
    std::thread escritor([&] {
        const size_t tamanhos[] = {1, 3, 16384, 200, 7, 4096, 13001, 2, 16384, 16384, 5, 9000};
        for (size_t feito = 0, k = 0; feito < rajada.size() && escrita_ok; ++k) {
            const size_t n = std::min(tamanhos[k % std::size(tamanhos)], rajada.size() - feito);
            escrita_ok = tunel.escrever(rajada.data() + feito, n);
            feito += n;
        }
    });
    for (size_t i = 0; i < do_agente.size(); ++i) {
        std::vector<uint8_t> lida(do_agente[i].size());
        ASSERT_TRUE(entrada.conexao->ler(lida.data(), lida.size())) << "mensagem " << i;
        EXPECT_TRUE(lida == do_agente[i]) << "mensagem " << i << " do túnel alterada";
    }
    escritor.join();
    ASSERT_TRUE(escrita_ok);

    const std::vector<std::vector<uint8_t>> do_tecnico = {mensagem_numerada(4, 0),
                                                          mensagem_numerada(4, 50)};
    std::atomic<bool> tecnico_ok{true};
    std::thread tecnico_escreve([&] {
        for (const auto& m : do_tecnico)
            tecnico_ok = tecnico_ok && entrada.conexao->escrever(m.data(), m.size());
    });
    for (size_t i = 0; i < do_tecnico.size(); ++i) {
        // A binary frame from the server: unmasked, its length in the 64-bit field.
        uint8_t cabeca[10] = {};
        ASSERT_TRUE(tunel.ler_exato(cabeca, sizeof cabeca, 3)) << "mensagem " << i;
        ASSERT_EQ(cabeca[0], 0x82) << "mensagem " << i;
        ASSERT_EQ(cabeca[1], 127) << "mensagem " << i;
        uint64_t tamanho = 0;
        for (int k = 2; k < 10; ++k)
            tamanho = tamanho << 8 | cabeca[k];
        ASSERT_EQ(tamanho, do_tecnico[i].size()) << "mensagem " << i;
        std::vector<uint8_t> lida(tamanho);
        ASSERT_TRUE(tunel.ler_exato(lida.data(), lida.size(), 100)) << "mensagem " << i;
        EXPECT_TRUE(lida == do_tecnico[i]) << "mensagem " << i << " do técnico alterada";
    }
    tecnico_escreve.join();
    EXPECT_TRUE(tecnico_ok);
}

// The serial number of the certificate the server presents now.
std::string serial_apresentado(uint16_t porta) {
    return rodar({"sh", "-c",
                  "openssl s_client -connect 127.0.0.1:\"$0\" -servername localhost "
                  "</dev/null 2>/dev/null | openssl x509 -noout -serial",
                  std::to_string(porta)})
        .saida;
}

// The suite a TLS 1.3 client gets, offering `suites` in that order ("" when it got none).
std::string suite_negociada(uint16_t porta, const std::string& suites) {
    return rodar({"sh", "-c",
                  "openssl s_client -connect 127.0.0.1:\"$0\" -servername localhost -tls1_3 "
                  "-ciphersuites \"$1\" </dev/null 2>/dev/null | grep -o 'Cipher is [A-Z0-9_]*' "
                  "| head -n 1 | cut -c11-",
                  std::to_string(porta), suites})
        .saida;
}

// The server, not the client, picks among the TLS 1.3 suites, whatever order a client offers
// them in (the agent's and technician's offer AES-256-GCM first); a client with only one of
// them still gets in.
TEST_F(Encontro, ServidorEscolheASuiteTlsEQuemOfereceUmaSoEntra) {
    const std::string chacha = "TLS_CHACHA20_POLY1305_SHA256", aes128 = "TLS_AES_128_GCM_SHA256",
                      aes256 = "TLS_AES_256_GCM_SHA384";
    struct Caso {
        std::string oferta;
        std::string esperada;
    };
    for (const Caso& c :
         {Caso{aes256 + ":" + chacha + ":" + aes128, chacha},
          Caso{aes128 + ":" + aes256 + ":" + chacha, chacha}, Caso{aes256 + ":" + aes128, aes128},
          Caso{chacha, chacha}, Caso{aes128, aes128}, Caso{aes256, aes256}}) {
        SCOPED_TRACE(c.oferta);
        EXPECT_EQ(suite_negociada(servidor.porta(), c.oferta), c.esperada + "\n");
    }
}

TEST_F(Encontro, SighupRecarregaOCertificadoEUmArquivoRuimMantemOAnterior) {
    const std::string antes = serial_apresentado(servidor.porta());
    ASSERT_NE(antes.find("serial="), std::string::npos) << antes;
    const AutoridadeTeste::Par novo = ca.emitir("localhost", "renovado");
    fs::copy_file(novo.certificado, servidor.tls().certificado,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(novo.chave, servidor.tls().chave, fs::copy_options::overwrite_existing);
    ::kill(servidor.pid(), SIGHUP);
    ASSERT_TRUE(servidor.saida().esperar("certificado-recarregado"));
    const std::string depois = serial_apresentado(servidor.porta());
    EXPECT_NE(depois, antes);
    EXPECT_FALSE(AgenteFalso::novo(servidor.url()).id.empty()) << "verificado pelo agente";

    std::ofstream(servidor.tls().certificado) << "não é um certificado\n";
    ::kill(servidor.pid(), SIGHUP);
    ASSERT_TRUE(servidor.saida().esperar("certificado-mantido"));
    EXPECT_EQ(serial_apresentado(servidor.porta()), depois);
}

TEST(ConfiguracaoServidor, ArquivoRuimERecusadoComALinha) {
    PastaTemporaria pasta;
    struct Caso {
        std::string conteudo;
        std::string mensagem;
    };
    const std::vector<Caso> casos = {
        {"tls = nao\nescutar 127.0.0.1:1\n", "linha 2: esperava \"chave = valor\""},
        {"tls = nao\nporta = 1\n", "linha 2: chave desconhecida \"porta\""},
        {"# c\n\ntls = nao\nlimite_agentes = muitos\n",
         "linha 4: \"limite_agentes\" espera um inteiro de 1 a 10000000"},
        {"tls = nao\nescutar = ::1:80\n", "linha 2: endereço de escuta inválido \"::1:80\""},
        {"tls = talvez\n", "linha 1: \"tls\" espera \"sim\" ou \"nao\""},
        {"tls = nao\ntls = sim\n", "linha 2: a chave \"tls\" aparece mais de uma vez"},
        {"escutar = 127.0.0.1:0\n", "são necessários \"certificado\" e \"chave\""},
        {"certificado = nao-existe.pem\nchave = nao-existe.key\npasta_dados = d\n",
         "não foi possível carregar o certificado"},
    };
    for (const Caso& c : casos) {
        const fs::path arquivo = pasta.caminho() / "servidor.conf";
        std::ofstream(arquivo) << c.conteudo;
        const auto r = rodar({"sh", "-c", "exec \"$0\" --configuracao \"$1\" 2>&1",
                              binario_servidor().string(), arquivo.string()});
        EXPECT_NE(r.codigo, 0) << c.conteudo;
        EXPECT_NE(r.saida.find(c.mensagem), std::string::npos) << c.conteudo << "\n" << r.saida;
    }
    EXPECT_EQ(rodar({binario_servidor().string(), "--version"}).codigo, 0);
    const auto ajuda = rodar({binario_servidor().string(), "--help"});
    EXPECT_EQ(ajuda.codigo, 0);
    EXPECT_NE(ajuda.saida.find("usuario adicionar NOME"), std::string::npos);
}

}  // namespace
}  // namespace kiv::testes
