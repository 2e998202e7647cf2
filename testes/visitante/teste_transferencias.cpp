// Files both ways between the tool and an agent side running the shared transfer manager.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "base/auditoria.h"
#include "testes/apoio/agente_falso/agente_falso.h"
#include "testes/comum/processo.h"
#include "transferencias/gerenciador.h"
#include "visitante/conexao_cliente.h"
#include "visitante/transferencias_visitante.h"

namespace kiv::testes::visitante {
namespace {

namespace fs = std::filesystem;
constexpr char SENHA[] = "314159";

// The generator is seeded with a fixed number, so each run writes the same bytes. Each file within
// a test gets its own seed and size, so mixed-up contents would give a different SHA-256. A size
// of 0 creates an empty file.
void gravar(const fs::path& caminho, size_t tamanho, unsigned semente) {
    std::mt19937 gerador(semente);
    std::string dados(tamanho, '\0');
    for (auto& c : dados)
        c = static_cast<char>(gerador());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a test offers it for sending.
    std::ofstream(caminho, std::ios::binary) << dados;
}

// The agent's side: its manager (papel 0) fed by its own reading thread, as the session
// runner does it, until the tool's final packet.
struct AgenteComArquivos {
    Agente agente;
    base::Auditoria auditoria;
    // Declared after the agent and the audit object it is built with, so it is destroyed before
    // them.
    std::unique_ptr<transferencias::GerenciadorTransferencias> gerenciador;
    std::thread leitor;

    // ler = false leaves the connection unread until comecar_a_ler.
    AgenteComArquivos(std::unique_ptr<Conexao> c, const fs::path& pasta, int64_t limite,
                      bool ler = true)
        : agente(std::move(c)), auditoria(pasta / "auditoria-agente") {
        // A constructor cannot use ASSERT_*, so a failed admission is recorded and leaves
        // gerenciador null. Tests that send from the agent assert on that pointer first.
        if (!agente.admitir(SENHA, 32, 32)) {
            ADD_FAILURE() << "admissão";
            return;
        }
        agente.conexao->definir_timeout(0);
        gerenciador = std::make_unique<transferencias::GerenciadorTransferencias>(
            *agente.canal,
            transferencias::ConfigTransferencias{0, limite, pasta / "recebidos-agente"}, auditoria,
            base::ContextoAuditoria{"t", "127.0.0.1"});
        if (ler)
            comecar_a_ler();
    }
    // Call it at most once, and only after a successful admission: assigning over a joinable
    // std::thread terminates the program, and the loop dereferences gerenciador without a check.
    void comecar_a_ler() {
        leitor = std::thread([this] {
            std::vector<uint8_t> p;
            bool final = false;
            while (agente.canal->receber(p, MAXIMO_PACOTE_VISITANTE, final) && !final) {
                // Only the file packets, a contiguous range of type bytes, go to the manager.
                // Empty packets and other types are read and dropped, and the final packet ends
                // the loop before reaching this point.
                if (!p.empty() && p[0] >= PACOTE_ARQUIVO_OFERTA && p[0] <= PACOTE_ARQUIVO_RECEBIDO)
                    gerenciador->tratar_pacote(p.data(), p.size());
            }
            agente.conexao->fechar();
        });
    }
    // The order matters: closing the connection lets a reader blocked in receber finish, and the
    // manager is shut down only after the join, when no tratar_pacote call can still be running.
    ~AgenteComArquivos() {
        agente.conexao->fechar();
        // There is no thread to join when admission failed or when reading was never started.
        if (leitor.joinable())
            leitor.join();
        if (gerenciador)
            gerenciador->encerrar();
    }
};

struct Cenario {
    PastaTemporaria pasta;
    Escuta escuta;
    base::Auditoria auditoria{pasta.caminho() / "auditoria-visitante"};
    ConfigSessao config;

    // This limit binds the tool's side only. The agent's limit is passed separately to
    // AgenteComArquivos, so a test can have one side refuse what the other is willing to send.
    explicit Cenario(int64_t limite_visitante) {
        config.senha.definir(SENHA);
        config.nome_computador = "bancada";
        config.transferencias = fabrica_transferencias(
            {limite_visitante, pasta.caminho() / "recebidos", &auditoria, "bancada", "127.0.0.1"});
    }
    std::unique_ptr<Conexao> ligar() {
        std::string erro;
        auto c = conectar(Destino{"127.0.0.1", escuta.porta()}, std::chrono::seconds(5), erro);
        // EXPECT rather than ASSERT, because ASSERT_* needs a function returning void. After a
        // failure the null connection still goes to the caller.
        EXPECT_TRUE(c) << erro;
        return c;
    }
};

TEST(Transferencias, ArquivosNosDoisSentidosChegamVerificados) {
    Cenario c(1 << 30);
    const fs::path relatorio = c.pasta.caminho() / "relatório.txt";
    const fs::path vazio = c.pasta.caminho() / "vazio.bin";
    const fs::path foto = c.pasta.caminho() / "foto da tela.png";
    gravar(relatorio, 3 * 1048576 + 17, 1);  // beyond the 1 MiB window: acknowledgements flow
    gravar(vazio, 0, 2);
    gravar(foto, 200000, 3);
    // The count of 1 stands for the photo, the only file coming from the agent. Waiting for
    // transfers alone could be satisfied before the photo is even offered.
    c.config.acoes = acoes("enviar " + relatorio.string() + "; enviar " + vazio.string() +
                           "; esperar-arquivos 1; esperar-transferencias; sair");
    Visitante v(c.ligar(), c.config);
    // The tool must already be running here, since this constructor carries out the whole
    // admission with it before returning.
    AgenteComArquivos a(c.escuta.aceitar(), c.pasta.caminho(), 1 << 30);
    ASSERT_TRUE(a.gerenciador);
    std::string erro_envio;
    ASSERT_TRUE(a.gerenciador->enviar_arquivo(foto, erro_envio)) << erro_envio;

    EXPECT_EQ(v.desfecho(), Desfecho::encerrada) << v.mensagens();
    auto e = v.eventos();
    // A missing file gives a text that no real hash equals, so the comparisons below fail instead
    // of throwing.
    auto sha = [](const fs::path& p) { return sha256_do_arquivo(p).value_or("sem arquivo"); };
    EXPECT_TRUE(std::count(e.begin(), e.end(), "ARQUIVO_ENVIADO relatório.txt " + sha(relatorio)))
        << ::testing::PrintToString(e);
    EXPECT_TRUE(std::count(e.begin(), e.end(), "ARQUIVO_ENVIADO vazio.bin " + sha(vazio)));
    EXPECT_TRUE(std::count(e.begin(), e.end(), "ARQUIVO_RECEBIDO foto da tela.png " + sha(foto)));
    EXPECT_EQ(sha(c.pasta.caminho() / "recebidos" / "foto da tela.png"), sha(foto));
    EXPECT_EQ(sha(c.pasta.caminho() / "recebidos-agente" / "relatório.txt"), sha(relatorio));
    EXPECT_TRUE(fs::exists(c.pasta.caminho() / "recebidos-agente" / "vazio.bin"));
    // The tool keeps its own audit records, apart from the agent's.
    EXPECT_FALSE(fs::is_empty(c.pasta.caminho() / "auditoria-visitante"));
}

// Files flow both ways while the agent sends large frames and, for a while, reads nothing:
// the tool's file data and answers cannot leave, yet it must keep reading and acknowledging
// frames, or both ends would wait on each other.
TEST(Transferencias, QuadrosEArquivosJuntosNaoTravam) {
    constexpr int QUADROS = 16;
    PastaTemporaria pasta;
    Escuta escuta(4096);
    base::Auditoria auditoria(pasta.caminho() / "auditoria-visitante");
    ConfigSessao config;
    config.senha.definir(SENHA);
    config.nome_computador = "bancada";
    config.mostrar_quadros = true;
    config.transferencias = fabrica_transferencias(
        {1 << 30, pasta.caminho() / "recebidos", &auditoria, "bancada", "127.0.0.1"});
    const fs::path daqui = pasta.caminho() / "daqui.bin";
    const fs::path dali = pasta.caminho() / "dali.bin";
    // Four times the 1 MiB window, so this file cannot be sent whole while the agent reads nothing
    // and therefore acknowledges nothing.
    gravar(daqui, 4 * 1048576, 5);
    gravar(dali, 2 * 1048576, 6);
    config.acoes = acoes("enviar " + daqui.string() +
                         fmt::format("; esperar-quadros {}; esperar-arquivos 1; "
                                     "esperar-transferencias; sair",
                                     QUADROS));
    Visitante v(escuta.conectar(4096), config);
    AgenteComArquivos a(escuta.aceitar(), pasta.caminho(), 1 << 30, false);
    ASSERT_TRUE(a.gerenciador);
    std::string erro_envio;
    ASSERT_TRUE(a.gerenciador->enviar_arquivo(dali, erro_envio)) << erro_envio;

    // Noise compresses badly as JPEG, which keeps the frames large. The unsigned product wraps
    // around; for x = 1, y = 0 it is 0x9E3779B1, giving the colour (177, 121, 55).
    auto ruido = [](int x, int y) {
        uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
        return std::tuple<uint8_t, uint8_t, uint8_t>{uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)};
    };
    std::thread envio([&] {
        auto grande = jpeg(256, 256, ruido);
        for (int n = 0; n < QUADROS; ++n) {
            auto q = quadro(n, 256, 256, {{0, 0, 256, 256, grande}});
            // A failed send ends the thread quietly; the test notices it through the frame event
            // that never comes.
            if (!a.agente.canal->enviar(q.data(), q.size(), false))
                return;
        }
    });
    // Frames are numbered from 0, so the last of the 16 is QUADRO 15. It must arrive while the
    // agent is still not reading.
    bool chegaram = v.esperar_evento(fmt::format("QUADRO {} blocos=1", QUADROS - 1));
    // Without this, a sender stuck on a full connection would keep the join below waiting forever.
    if (!chegaram)
        a.agente.conexao->fechar();
    // Joined before the assertion, because a failing ASSERT returns at once and destroying a
    // joinable thread terminates the program.
    envio.join();
    ASSERT_TRUE(chegaram);

    a.comecar_a_ler();
    EXPECT_EQ(v.desfecho(), Desfecho::encerrada) << v.mensagens();
    auto sha = [](const fs::path& p) { return sha256_do_arquivo(p).value_or("sem arquivo"); };
    auto e = v.eventos();
    EXPECT_TRUE(std::count(e.begin(), e.end(), "ARQUIVO_ENVIADO daqui.bin " + sha(daqui)));
    EXPECT_TRUE(std::count(e.begin(), e.end(), "ARQUIVO_RECEBIDO dali.bin " + sha(dali)));
}

TEST(Transferencias, ArquivoAcimaDoLimiteERecusado) {
    Cenario c(1048576);
    const fs::path grande = c.pasta.caminho() / "grande.bin";
    // One byte over the tool's limit of 1048576, yet far below the agent's, so the refusal has to
    // come from the receiver.
    gravar(grande, 1048577, 4);
    Visitante v(c.ligar(), c.config);
    AgenteComArquivos a(c.escuta.aceitar(), c.pasta.caminho(), 1 << 30);
    ASSERT_TRUE(a.gerenciador);
    std::string erro_envio;
    // Success here means only that the agent's manager took the file for sending, not that the
    // tool accepted it.
    ASSERT_TRUE(a.gerenciador->enviar_arquivo(grande, erro_envio)) << erro_envio;
    EXPECT_TRUE(v.esperar_evento("ARQUIVO_FALHOU grande.bin: Arquivo maior que o limite permitido"))
        << ::testing::PrintToString(v.eventos());
    // No actions were configured, so nothing else ends this session. The refusal is awaited first
    // so that the interruption cannot overtake it.
    v.interromper();
    EXPECT_EQ(v.desfecho(), Desfecho::encerrada);
    EXPECT_FALSE(fs::exists(c.pasta.caminho() / "recebidos" / "grande.bin"));
}

TEST(Transferencias, ArquivoInexistenteFalhaAAcao) {
    Cenario c(1 << 20);
    // There is no "sair" after it: the failed action itself must end the session with an error,
    // and the message counts actions from 1.
    c.config.acoes = acoes("enviar " + (c.pasta.caminho() / "não existe").string());
    Visitante v(c.ligar(), c.config);
    AgenteComArquivos a(c.escuta.aceitar(), c.pasta.caminho(), 1 << 30);
    EXPECT_EQ(v.desfecho(), Desfecho::erro);
    EXPECT_NE(v.mensagens().find("ação 1: não foi possível enviar"), std::string::npos)
        << v.mensagens();
}

}  // namespace
}  // namespace kiv::testes::visitante
