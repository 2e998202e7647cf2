// The real agent program on an Xvfb with a private session bus and home, against the
// technician's tool kiv-visitante over loopback. The session password is read from the
// window and the dialogs' buttons are found through the accessibility bus
// (kiv-leitor-janela) and pressed with xdotool, as a user would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/descritor.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/pacote.h"
#include "testes/apoio/tecnico/tecnico_teste.h"
#include "testes/comum/processo.h"

// Xlib defines None and friends as macros: after GoogleTest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "testes/apoio/programa/ambiente_do_agente.h"
#include "testes/apoio/programa/janela_do_programa.h"
#include "testes/apoio/x11/cliente_x.h"
#include "testes/apoio/x11/janelas_x.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The screen size is used for the virtual display, the colour grid and the picture comparison. The
// "TELA 1024x768" line expected in the first test repeats it as text, so both must change
// together.
constexpr int LARGURA = 1024;
constexpr int ALTURA = 768;

// The environment is a base class rather than a member so that the display and folders exist
// before the fixture's own members, which use them in their initialisers, and outlive those
// members at the end.
class PontaAPonta : public ::testing::Test, protected AmbienteDoAgente {
  protected:
    PontaAPonta() : AmbienteDoAgente(LARGURA, ALTURA) {}

    ClienteX cliente{xvfb.display()};
    fs::path recebidos_agente = casa / "Downloads" / "KIV Dazovo" / "Recebidos";
    fs::path recebidos_tecnico = pasta.caminho() / "tecnico";
    // Null until `iniciar_agente` runs. Tests that need a second agent reset it first, because
    // assigning a new process would start the new one before letting go of the old.
    std::unique_ptr<Processo> agente;
    // Meaningful only after `iniciar_agente`. Both `visitante` and the hand-written technician
    // connect to it, so the agent has to be started before either.
    std::uint16_t porta = 0;

    void SetUp() override {
        fs::create_directories(recebidos_tecnico);
        cliente.cursor_invisivel();
        // Something to look at: a grid of flat colours, large enough to survive JPEG.
        for (int y = 0; y < ALTURA; y += 128) {
            for (int x = 0; x < LARGURA; x += 128) {
                // As x and y are multiples of 128, `c` is either 0 or 128, which gives a
                // chessboard of two colours. At (0, 0) it is 0 and the square is 0x00FF00; at
                // (128, 0) it is 896 & 0xFF = 128 and the square is 0x807F80. Neighbours differ by
                // about 128 in each channel, far more than the tolerance of 40 used in the
                // comparison.
                const auto c = static_cast<std::uint32_t>((x * 7 + y * 3) & 0xFF);
                cliente.preencher(x, y, 128, 128, (c << 16) | ((255 - c) << 8) | ((c * 5) & 0xFF));
            }
        }
    }

    void TearDown() override {
        // The logs are printed only when a check in this test failed, which keeps passing runs
        // quiet.
        if (HasFailure()) {
            std::cerr << "dadevi.log:\n" << ler_texto(pasta_dados / "dadevi.log");
            std::error_code erro;
            // The overload with an error code yields an empty loop when the folder cannot be
            // opened, instead of throwing during clean-up.
            for (const auto& e : fs::directory_iterator(pasta.caminho(), erro)) {
                // This picks up the agent's error output and the output and errors of each
                // visitor. The password files have no extension and so are left out.
                if (e.path().extension() == ".txt") {
                    std::cerr << e.path().filename() << ":\n" << ler_texto(e.path());
                }
            }
        }
    }

    // Starts the agent on a free port and waits until its window shows the password.
    void iniciar_agente(const std::vector<std::string>& extras = {}) {
        // The agent's standard error goes to this fixed name, which the portal test reads back at
        // its end.
        agente = iniciar_agente_com_senha(porta, pasta.caminho() / "agente-erros.txt", extras);
        ASSERT_TRUE(agente) << "o agente não mostrou a senha";
    }

    // May come back empty, which `nova_senha_na_janela` treats as "not yet" and tries again.
    std::string senha_na_janela() const { return ler_janela({"senha", "20"}); }
    // A session password different from `anterior`, once the window shows one.
    std::string nova_senha_na_janela(const std::string& anterior) const {
        // With 100 rounds and a pause of 100 ms after each, it gives up after 10 seconds at the
        // earliest, plus the time the readings take. The result is then empty, so callers compare
        // it with "".
        for (int i = 0; i < 100; ++i) {
            const std::string s = senha_na_janela();
            if (!s.empty() && s != anterior) {
                return s;
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    // A running tool and the file that receives its standard output. The file can be read while
    // the process is still working, which is how `esperar_linha` follows its progress.
    struct Visitante {
        std::unique_ptr<Processo> processo;
        fs::path saida;
    };
    Visitante visitante(const std::string& senha, const std::string& acoes,
                        const std::string& nome = "PC-TECNICO", bool senha_fixa = false) const {
        // Shared by all calls, so that several visitors in one test do not overwrite each other's
        // files: the first uses `visitante-1.txt`, `senha-1` and `visitante-erros-1.txt`.
        static int contador = 0;
        Visitante v;
        v.saida = pasta.caminho() / ("visitante-" + std::to_string(++contador) + ".txt");
        const fs::path arquivo_senha = pasta.caminho() / ("senha-" + std::to_string(contador));
        // The stream is a temporary, destroyed at the end of this statement. The password is
        // therefore flushed and the file closed before the tool is started below.
        std::ofstream(arquivo_senha) << senha << "\n";
        Processo::Opcoes opcoes;
        // The call returns as soon as the tool is started, without waiting for it. `acoes` is a
        // script of steps separated by semicolons, and `senha_fixa` chooses whether the file is
        // passed as the fixed password or the session password.
        opcoes.argumentos = {(pasta_binarios() / "visitante" / "cli" / "kiv-visitante").string(),
                             "127.0.0.1",
                             "--porta",
                             std::to_string(porta),
                             senha_fixa ? "--senha-fixa-arquivo" : "--senha-arquivo",
                             arquivo_senha.string(),
                             "--nome",
                             nome,
                             "--acoes",
                             acoes,
                             "--pasta-recebidos",
                             recebidos_tecnico.string(),
                             "--pasta-auditoria",
                             (pasta.caminho() / "auditoria-tecnico").string()};
        // Points the home directory into the test's own folder, so that files the tool may keep
        // there do not mix with the real user's.
        opcoes.ambiente = {{"HOME", pasta.caminho().string()}};
        opcoes.saida = v.saida;
        opcoes.erros = pasta.caminho() / ("visitante-erros-" + std::to_string(contador) + ".txt");
        v.processo = std::make_unique<Processo>(opcoes);
        return v;
    }
    // Waits for a line of the tool's output that starts with `inicio`; the tool writes
    // and flushes one line per event.
    bool esperar_linha(const Visitante& v, const std::string& inicio,
                       std::chrono::milliseconds limite = 30s) const {
        const auto prazo = std::chrono::steady_clock::now() + limite;
        // The file is searched at least once, even with a limit of zero.
        do {
            // The whole file is read again in each round, so a line written before the call also
            // counts.
            std::istringstream linhas(ler_texto(v.saida));
            for (std::string l; std::getline(linhas, l);) {
                // Searching backwards from position 0 can match only at the start of the line.
                // "TELA " thus accepts "TELA 1024x768" but not the same word further along.
                if (l.rfind(inicio, 0) == 0) {
                    return true;
                }
            }
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < prazo);
        return false;
    }
    std::string auditoria() const {
        std::string tudo;
        std::error_code erro;
        // Joins the files in whatever order the directory gives them, so callers look for
        // fragments and draw nothing from their order. A folder that does not exist yet gives an
        // empty string.
        for (const auto& e : fs::directory_iterator(pasta_dados / "auditoria", erro)) {
            tudo += ler_texto(e.path());
        }
        return tudo;
    }
    std::string registro() const { return ler_texto(pasta_dados / "dadevi.log"); }
    // The agent writes the end of a session once its connection is already closed.
    bool esperar_auditoria(const std::string& trecho) const {
        const auto prazo = std::chrono::steady_clock::now() + 10s;
        // The text is searched before the deadline is checked, so an entry that is already there
        // returns without a pause.
        while (auditoria().find(trecho) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= prazo) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // Share of pixels of the screen that the PNG matches within the JPEG's tolerance.
    double semelhanca_com_a_tela(const fs::path& png) const {
        // Decodes the PNG into bare RGB bytes, three per pixel and with no header, so that pixels
        // can be addressed by arithmetic.
        const ResultadoComando bruto = rodar({"convert", png.string(), "-depth", "8", "rgb:-"});
        // A picture of the whole screen has 3 × 1024 × 768 = 2359296 bytes. Another size would
        // shift the rows, so it counts as no likeness at all and the caller's threshold fails.
        if (bruto.codigo != 0 || bruto.saida.size() != std::size_t{3} * LARGURA * ALTURA) {
            return 0;
        }
        // Reads the screen as it is now, not as it was when the PNG was made. The call must come
        // while the screen still shows the same content.
        XImage* imagem =
            XGetImage(cliente.d(), cliente.raiz(), 0, 0, LARGURA, ALTURA, AllPlanes, ZPixmap);
        if (imagem == nullptr) {
            return 0;
        }
        std::size_t iguais = 0;
        for (int y = 0; y < ALTURA; ++y) {
            for (int x = 0; x < LARGURA; ++x) {
                const unsigned long p = XGetPixel(imagem, x, y);
                const int na_tela[3] = {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
                // Rows follow each other without padding. Pixel (3, 5) starts at byte (5 × 1024 +
                // 3) × 3 = 15369. The cast to unsigned keeps bytes above 127 from turning
                // negative.
                const auto* q = reinterpret_cast<const unsigned char*>(bruto.saida.data()) +
                                (std::size_t(y) * LARGURA + x) * 3;
                bool perto = true;
                for (int c = 0; c < 3; ++c) {
                    // All three channels must be near. A channel of 128 on the screen accepts 88
                    // to 168 in the picture; one channel outside its range rejects the pixel.
                    perto = perto && std::abs(na_tela[c] - int(q[c])) <= 40;
                }
                iguais += perto ? 1 : 0;
            }
        }
        // `XGetImage` allocates the image and its data, and the caller has to release both.
        XDestroyImage(imagem);
        return double(iguais) / (double(LARGURA) * ALTURA);
    }
};

TEST_F(PontaAPonta, SessaoAssistidaComConsentimentoEntradaEArquivos) {
    // Created before the agent and the visitor, so that it is already recording when the first
    // injected event arrives.
    GravadorX gravador(xvfb.display());
    iniciar_agente();
    const std::string senha = senha_na_janela();
    ASSERT_EQ(senha.size(), 6u);

    const fs::path do_tecnico = pasta.caminho() / "do-tecnico.bin";
    // The content is 300003 bytes long, and the different ending makes a cut or repeated tail show
    // up in the comparison.
    std::ofstream(do_tecnico, std::ios::binary) << std::string(300000, 'k') << "fim";
    const fs::path da_aba = pasta.caminho() / "da-aba.txt";
    std::ofstream(da_aba, std::ios::binary) << "enviado pela aba do agente\n";
    const fs::path foto = pasta.caminho() / "tela.png";

    // The tool runs this script by itself while the test plays the person at the agent's screen.
    // `esperar-arquivos 1` holds the script until the file sent from the agent's tab has arrived,
    // so the picture is saved after both transfers.
    Visitante v = visitante(senha,
                            "esperar-quadros 1; mover 3 5; clicar; tecla a; texto Oi; "
                            "enviar " +
                                do_tecnico.string() +
                                "; esperar-transferencias; esperar-arquivos 1; pausa 1500; "
                                "salvar " +
                                foto.string() + "; pausa 3000; sair");
    // The session does not begin until this is pressed; the line with the screen's size is waited
    // for right after it.
    clicar_na_janela(TITULO_CONSENTIMENTO, "Aceitar", DepoisDoClique::botao_some);
    ASSERT_TRUE(esperar_linha(v, "TELA 1024x768"));

    // The waits follow the order of the script: pointer, click, the key `a`, then the text. The
    // pointer may be one pixel off in each direction.
    gravador.ate(
        [](const Gravado& g) {
            return g.tipo == Gravado::MOVIMENTO && std::abs(g.x - 3) <= 1 && std::abs(g.y - 5) <= 1;
        },
        30s);
    gravador.ate([](const Gravado& g) { return g.tipo == Gravado::BOTAO && !g.pressionado; });
    // Key codes depend on the server's keyboard map, so the code is looked up instead of written
    // as a number.
    const unsigned tecla_a = XKeysymToKeycode(cliente.d(), XK_a);
    gravador.ate([&](const Gravado& g) {
        return g.tipo == Gravado::TECLA && !g.pressionado && g.detalhe == tecla_a;
    });
    gravador.ate([&](const Gravado& g) { return g.tipo == Gravado::TECLA && g.pressionado; });

    // The agent's side of the second file: the tab's button and the file chooser.
    clicar_na_janela(TITULO_ABA, "");  // expands the collapsed tab
    clicar_na_janela(TITULO_ABA, "Enviar arquivo ao Visitante");
    std::string erro_seletor;
    // The result is kept and checked further down, after the visitor has ended, so a chooser that
    // fails to open does not hide the checks on the other transfer.
    const bool seletor_aberto =
        escolher_arquivo("KIV Dazovo — Enviar arquivo ao Visitante", da_aba, erro_seletor);

    ASSERT_TRUE(esperar_linha(v, "PNG " + foto.string(), 60s));
    // Done before waiting for the tool to exit: the script pauses after saving, which leaves the
    // session open and the screen comparable. Of the 786432 pixels, fewer than 3% may differ.
    EXPECT_GT(semelhanca_com_a_tela(foto), 0.97);
    EXPECT_EQ(v.processo->esperar_codigo(60s), 0);

    // Read after the process has ended, so the output is complete.
    const std::string saida = ler_texto(v.saida);
    EXPECT_NE(saida.find("AUTENTICADO"), std::string::npos) << saida;
    EXPECT_NE(saida.find("ARQUIVO_ENVIADO do-tecnico.bin"), std::string::npos) << saida;
    EXPECT_EQ(ler_texto(recebidos_agente / "do-tecnico.bin"), std::string(300000, 'k') + "fim");
    EXPECT_TRUE(seletor_aberto) << erro_seletor;
    EXPECT_NE(saida.find("ARQUIVO_RECEBIDO da-aba.txt"), std::string::npos) << saida;
    EXPECT_EQ(ler_texto(recebidos_tecnico / "da-aba.txt"), "enviado pela aba do agente\n");

    // The end of a session replaces the password. Waiting for the new one also gives the agent
    // time to finish before the audit is read, since `auditoria` itself does not wait.
    EXPECT_NE(nova_senha_na_janela(senha), "");
    const std::string a = auditoria();
    EXPECT_NE(a.find("\"sessao iniciada\""), std::string::npos) << a;
    EXPECT_NE(a.find("\"sessao encerrada pelo tecnico ou queda da conexao\""), std::string::npos);
    EXPECT_NE(a.find("\"tecnico->computador\""), std::string::npos);
    EXPECT_NE(a.find("\"do-tecnico.bin\""), std::string::npos);
    EXPECT_NE(a.find("\"computador->tecnico\""), std::string::npos);
    EXPECT_NE(registro().find("Sessão iniciada com PC-TECNICO — captura X11"), std::string::npos);
}

TEST_F(PontaAPonta, ConsentimentoRecusadoESenhaErrada) {
    iniciar_agente();
    const std::string senha = senha_na_janela();
    {
        // The right password with a refusal by the user: the tool exits with code 3 and reports
        // reason 2.
        Visitante v = visitante(senha, "sair");
        clicar_na_janela(TITULO_CONSENTIMENTO, "Recusar", DepoisDoClique::botao_some);
        EXPECT_EQ(v.processo->esperar_codigo(30s), 3);
        EXPECT_NE(ler_texto(v.saida).find("RECUSADO motivo=2"), std::string::npos);
    }
    EXPECT_EQ(senha_na_janela(), senha) << "uma recusa não troca a senha";
    std::string errada = senha;
    // Changes the first character to one that is certain to differ while keeping the length:
    // "482913" becomes "082913" and "082913" becomes "182913".
    errada[0] = errada[0] == '0' ? '1' : '0';
    // Nobody presses a button this time. A wrong password is refused with reason 4 before a
    // consent dialog would be needed.
    Visitante v = visitante(errada, "sair");
    EXPECT_EQ(v.processo->esperar_codigo(30s), 3);
    EXPECT_NE(ler_texto(v.saida).find("RECUSADO motivo=4"), std::string::npos)
        << ler_texto(v.saida);
    // Unlike the refusal above, a wrong attempt makes the window show another password.
    EXPECT_NE(nova_senha_na_janela(senha), "");
}

TEST_F(PontaAPonta, SegundaConexaoDuranteASessaoEFimPelaAba) {
    iniciar_agente();
    const std::string senha = senha_na_janela();
    // The script has no `sair`, so this session lasts until the agent's side ends it.
    Visitante primeiro = visitante(senha, "esperar-quadros 1");
    clicar_na_janela(TITULO_CONSENTIMENTO, "Aceitar", DepoisDoClique::botao_some);
    ASSERT_TRUE(esperar_linha(primeiro, "TELA "));

    // Uses the right password, so the refusal with reason 6 can come only from the agent being
    // busy, not from the credentials.
    Visitante segundo = visitante(senha, "sair", "OUTRO");
    EXPECT_EQ(segundo.processo->esperar_codigo(30s), 3);
    EXPECT_NE(ler_texto(segundo.saida).find("RECUSADO motivo=6"), std::string::npos)
        << ler_texto(segundo.saida);
    EXPECT_TRUE(primeiro.processo->vivo()) << "a primeira sessão segue";

    // "Encerrar sessão", then "Sim": the technician's last message is the end, reason 1.
    clicar_na_janela(TITULO_ABA, "");
    clicar_na_janela(TITULO_ABA, "Encerrar sessão");
    clicar_na_janela(TITULO_ABA, "Sim");
    // Being ended by the other side counts as a normal finish for the tool, hence code 0 and not
    // 3.
    EXPECT_EQ(primeiro.processo->esperar_codigo(30s), 0);
    const std::string saida = ler_texto(primeiro.saida);
    EXPECT_NE(saida.find("ENCERRADO motivo=1"), std::string::npos) << saida;
    EXPECT_NE(auditoria().find("\"sessao encerrada pelo usuario deste computador\""),
              std::string::npos);
    EXPECT_NE(registro().find("Conexão de 127.0.0.1 recusada: agente ocupado"), std::string::npos);
}

TEST_F(PontaAPonta, FecharAJanelaDuranteASessaoEDuranteOConsentimento) {
    for (const bool durante_sessao : {true, false}) {
        SCOPED_TRACE(durante_sessao ? "sessão" : "consentimento");
        iniciar_agente();
        const std::string senha = senha_na_janela();
        Visitante v = visitante(senha, "esperar-quadros 1");
        // Waits for the dialog in both rounds. Without this, the second round could close the
        // window before the request had arrived, and would not test a pending consent.
        ASSERT_FALSE(ler_janela({"botao", TITULO_CONSENTIMENTO, "Aceitar", "20"}).empty());
        if (durante_sessao) {
            clicar_na_janela(TITULO_CONSENTIMENTO, "Aceitar", DepoisDoClique::botao_some);
            ASSERT_TRUE(esperar_linha(v, "TELA "));
        }
        JanelasX janelas(xvfb.display());
        const Window principal = janelas.esperar(TITULO_AGENTE, false, 10s);
        ASSERT_NE(principal, 0u);
        // Asks the window to close, as its close button would, so the agent has to shut down in
        // its own way and return 0.
        janelas.pedir_fechamento(principal);
        EXPECT_EQ(agente->esperar_codigo(10s), 0);
        // The tool's code is left open, since the two rounds end differently; what matters is that
        // it ended. The reason is then taken from its output.
        EXPECT_NE(v.processo->esperar_codigo(30s), -1);
        const std::string saida = ler_texto(v.saida);
        EXPECT_NE(saida.find(durante_sessao ? "ENCERRADO motivo=1" : "RECUSADO motivo=3"),
                  std::string::npos)
            << saida;
        // Each round needs its own agent, so the finished one is released before the loop starts
        // another.
        agente.reset();
    }
}

TEST_F(PontaAPonta, NaoSupervisionadoComSenhaFixaSemDialogoEAbaAberta) {
    iniciar_agente();
    {
        // No fixed password has been set yet, so this mode is refused with reason 9 whatever
        // password is offered.
        Visitante v = visitante("Senha fixa 2026", "sair", "SUPORTE", true);
        EXPECT_EQ(v.processo->esperar_codigo(30s), 3);
        EXPECT_NE(ler_texto(v.saida).find("RECUSADO motivo=9"), std::string::npos)
            << ler_texto(v.saida);
    }
    // The agent is stopped before the fixed password is set by a separate run, and the one started
    // afterwards is the one that accepts it.
    agente.reset();

    ASSERT_EQ(definir_senha_fixa("Senha fixa 2026"), 0);
    iniciar_agente();
    // The long pause keeps the session open while the tab is inspected below.
    Visitante v =
        visitante("Senha fixa 2026", "esperar-quadros 1; pausa 8000; sair", "SUPORTE", true);
    ASSERT_TRUE(esperar_linha(v, "TELA ")) << "admitido sem ninguém responder";
    // Expanded from the start: its end button is on the screen.
    EXPECT_FALSE(ler_janela({"botao", TITULO_ABA, "Encerrar sessão", "10"}).empty());
    EXPECT_EQ(v.processo->esperar_codigo(30s), 0);
    // This entry belongs to the consent path. Its absence shows that the user was not asked.
    EXPECT_EQ(registro().find("Pedido de acesso de"), std::string::npos);
    EXPECT_NE(registro().find("Acesso NÃO SUPERVISIONADO de SUPORTE (SUPORTE, 127.0.0.1)"),
              std::string::npos);
    EXPECT_NE(auditoria().find("\"sessao iniciada (acesso nao supervisionado, senha fixa)\""),
              std::string::npos);
}

// A Wayland session whose bus has no portal: capture says so in the agent's own log, where
// someone looking into a failed session reads, and leaves standard error alone.
TEST_F(PontaAPonta, PortalAusenteSaiNoRegistroENaoNoErroPadrao) {
    // Set before the two programs are started, since a process receives its environment at the
    // start.
    ambiente_alterado = {{"XDG_SESSION_TYPE", "wayland"}, {"KIV_CAPTURA", std::nullopt}};
    ASSERT_NO_FATAL_FAILURE(definir_senha_fixa("Senha fixa 2026"));
    iniciar_agente();
    {
        Visitante v = visitante("Senha fixa 2026", "sair", "SUPORTE", true);
        EXPECT_EQ(v.processo->esperar_codigo(30s), 3);
        EXPECT_NE(ler_texto(v.saida).find("RECUSADO motivo="), std::string::npos)
            << ler_texto(v.saida);
    }
    // The agent is stopped before its log and error output are read, so both are final.
    agente.reset();
    const std::string log = registro();
    // The newline is part of the searched text, so the message must end there with nothing after
    // it.
    EXPECT_NE(log.find("UTC  nenhuma captura disponível (Wayland, portal)\n"), std::string::npos)
        << log;
    // Whichever step the portal back-end could not take, it says which.
    EXPECT_TRUE(log.find("UTC  portal org.freedesktop.portal.RemoteDesktop.CreateSession "
                         "falhou: ") != std::string::npos ||
                log.find("UTC  libpipewire-0.3 não encontrada; sem captura no Wayland\n") !=
                    std::string::npos)
        << log;
    const std::string erros = ler_texto(pasta.caminho() / "agente-erros.txt");
    // Compared with nothing at all, so one stray line from any library the agent uses also fails
    // the test.
    EXPECT_EQ(erros, "");
}

// Refusals that need nobody at the screen. The invalid hello and the session request that
// is not one come from a hand-written technician, since kiv-visitante sends neither.
TEST_F(PontaAPonta, OlaInvalidoSenhaFixaBloqueadaEPedidoInvalido) {
    ASSERT_EQ(definir_senha_fixa("Senha fixa 2026"), 0);
    iniciar_agente();
    const std::string senha = senha_na_janela();
    {
        TecnicoTeste tecnico(porta);
        std::vector<std::uint8_t> ola = tecnico.ola(codec::MODO_SENHA_SESSAO);
        ASSERT_FALSE(ola.empty());
        // The hello is otherwise well formed and only this byte is changed, so the refusal can be
        // traced to it.
        ola[12] = 3;  // version
        ASSERT_TRUE(tecnico.enviar_claro(ola));
        EXPECT_EQ(tecnico.encerrar_claro(), codec::MOTIVO_HANDSHAKE_INVALIDO);
        EXPECT_EQ(tecnico.fim_da_conexao(), 0);
    }
    // The fifth wrong attempt is still answered as a wrong password, with reason 4. The lock shows
    // itself from the next visit on, with reason 10.
    for (int tentativa = 1; tentativa <= 5; ++tentativa) {
        Visitante v = visitante("Senha errada 99", "sair", "SUPORTE", true);
        EXPECT_EQ(v.processo->esperar_codigo(30s), 3) << tentativa;
        EXPECT_NE(ler_texto(v.saida).find("RECUSADO motivo=4"), std::string::npos)
            << tentativa << ": " << ler_texto(v.saida);
    }
    {
        // Locked: even the right password is refused now.
        Visitante v = visitante("Senha fixa 2026", "sair", "SUPORTE", true);
        EXPECT_EQ(v.processo->esperar_codigo(30s), 3);
        EXPECT_NE(ler_texto(v.saida).find("RECUSADO motivo=10"), std::string::npos)
            << ler_texto(v.saida);
    }
    {
        TecnicoTeste tecnico(porta);
        // The lock concerns the fixed password alone: authentication with the session password
        // still succeeds while it is in force.
        ASSERT_TRUE(tecnico.autenticar(codec::MODO_SENHA_SESSAO, senha).estabelecido);
        // A mouse packet is sent where the session request is due. It is a valid packet at the
        // wrong moment.
        ASSERT_TRUE(tecnico.enviar(pacote_mouse(codec::MOUSE_MOVER, 0, 0, 10, 10)));
        std::vector<std::uint8_t> pacote;
        bool final = false;
        EXPECT_FALSE(tecnico.receber(pacote, final)) << "nada volta a um pedido inválido";
    }
    // One reading at the end covers all the refusals above, which each leave their own line.
    const std::string log = registro();
    for (const char* linha :
         {"Handshake inválido de 127.0.0.1: ",
          "Senha de acesso não supervisionado incorreta informada por 127.0.0.1",
          "Acesso não supervisionado de 127.0.0.1 recusado: bloqueado por ",
          "Pedido de sessão inválido de 127.0.0.1"}) {
        EXPECT_NE(log.find(linha), std::string::npos) << linha;
    }
    EXPECT_EQ(log.find("Pedido de acesso de"), std::string::npos) << "nenhum diálogo";
    EXPECT_NE(auditoria().find("\"senha de acesso nao supervisionado incorreta\""),
              std::string::npos);
    EXPECT_EQ(senha_na_janela(), senha) << "nenhuma dessas recusas troca a senha de sessão";
}

// The program's own limits, which no switch shortens, each run in full.

TEST_F(PontaAPonta, VisitanteMudoCaiPeloLimiteDe30Segundos) {
    iniciar_agente();
    // Connects and sends nothing, not even the hello.
    TecnicoTeste mudo(porta);
    ASSERT_TRUE(mudo.conectado());
    const auto inicio = std::chrono::steady_clock::now();
    // `poll` also reports a closed connection as readable, so it wakes up when the agent hangs up.
    // It returns 0 if 45 seconds pass first, which bounds the wait from above.
    pollfd p{mudo.descritor(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 45000), 1) << "o agente não largou a conexão";
    const auto passou = std::chrono::steady_clock::now() - inicio;
    EXPECT_EQ(mudo.fim_da_conexao(), 0);
    // The clock starts after the connection is made, so slightly less than 30 seconds may be
    // measured. The margin of one second allows for that.
    EXPECT_GE(passou, 29s);
    EXPECT_NE(registro().find("Conexão de 127.0.0.1 encerrada antes do handshake"),
              std::string::npos);
    // Not left busy: the next technician gets as far as the consent dialog.
    Visitante v = visitante(senha_na_janela(), "sair");
    EXPECT_FALSE(ler_janela({"botao", TITULO_CONSENTIMENTO, "Recusar", "20"}).empty());
    clicar_na_janela(TITULO_CONSENTIMENTO, "Recusar", DepoisDoClique::botao_some);
    EXPECT_EQ(v.processo->esperar_codigo(30s), 3);
}

TEST_F(PontaAPonta, ConsentimentoSemRespostaRecusaAos60Segundos) {
    iniciar_agente();
    Visitante v = visitante(senha_na_janela(), "sair");
    ASSERT_FALSE(ler_janela({"botao", TITULO_CONSENTIMENTO, "Aceitar", "20"}).empty());
    // Counting starts when the dialog has been found, a little after it opened. That is why the
    // lower bound below is 55 seconds and not 60.
    const auto inicio = std::chrono::steady_clock::now();
    // Nobody answers the dialog, so the exit within 90 seconds comes from the agent's own limit.
    EXPECT_EQ(v.processo->esperar_codigo(90s), 3);
    EXPECT_GE(std::chrono::steady_clock::now() - inicio, 55s);
    EXPECT_NE(ler_texto(v.saida).find("RECUSADO motivo=3"), std::string::npos)
        << ler_texto(v.saida);
    EXPECT_NE(registro().find("Acesso não respondido a tempo: recusado"), std::string::npos);
    // The dialog must go away together with the refusal; a late click would otherwise still find a
    // button to press.
    EXPECT_TRUE(ler_janela({"botao", TITULO_CONSENTIMENTO, "Aceitar", "1"}).empty())
        << "o diálogo fechou";
}

TEST_F(PontaAPonta, VisitanteQueParaDeConfirmarCaiPeloLimiteDe15Segundos) {
    iniciar_agente();
    TecnicoTeste tecnico(porta);
    // The hand-written technician is needed here because the test must leave the frames
    // unacknowledged.
    ASSERT_TRUE(tecnico.autenticar(codec::MODO_SENHA_SESSAO, senha_na_janela()).estabelecido);
    ASSERT_TRUE(tecnico.pedir_sessao("PC-CALADO"));
    clicar_na_janela(TITULO_CONSENTIMENTO, "Aceitar", DepoisDoClique::botao_some);
    const auto resposta = tecnico.resposta_sessao();
    ASSERT_TRUE(resposta.has_value());
    ASSERT_EQ(resposta->aceito, 1);

    // Frames are read and never acknowledged: the first, then one for a change.
    const auto proximo_quadro = [&] {
        std::vector<std::uint8_t> pacote;
        bool final = false;
        // Packets of other types may come between frames and are skipped. The loop ends without a
        // frame only when receiving fails.
        while (tecnico.receber(pacote, final)) {
            codec::InfoPacote info{};
            if (codec::pacote_inspecionar(pacote.data(), pacote.size(), &info) == codec::PROTO_OK &&
                info.tipo == codec::PACOTE_QUADRO) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(proximo_quadro());
    // Changes the picture so that there is something for a second frame to carry.
    cliente.preencher(100, 100, 200, 200, 0x00FF00);
    ASSERT_TRUE(proximo_quadro());
    const auto segundo = std::chrono::steady_clock::now();
    // With two frames unanswered nothing more comes, until the agent gives up.
    pollfd p{tecnico.descritor(), POLLIN, 0};
    // Another change gives the agent a reason to send a third frame, so silence now means that it
    // is holding back and not that the screen is still.
    cliente.preencher(100, 100, 200, 200, 0x0000FF);
    // Becomes ready for a third frame as well as for a closed connection; the next check tells the
    // two apart.
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    EXPECT_EQ(tecnico.fim_da_conexao(), 0) << "nenhum terceiro quadro";
    // The clock was read after the second frame had arrived, later than the agent sent it, so one
    // second less than the limit is accepted.
    EXPECT_GE(std::chrono::steady_clock::now() - segundo, 14s);
    EXPECT_NE(registro().find("Visualizador parou de responder"), std::string::npos);
    // The connection closes before the end of the session is written, so the entry is waited for
    // instead of being read at once.
    EXPECT_TRUE(esperar_auditoria("\"sessao encerrada pelo tecnico ou queda da conexao\""));
}

}  // namespace
}  // namespace kiv::testes
