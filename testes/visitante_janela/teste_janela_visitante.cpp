// The technician's window against the real agent, as the two people would use them: the
// agent on one Xvfb and the window on another, each with its own session bus and home (and,
// for the way in by ID, the real rendezvous server between them). The
// tests read both windows through the accessibility bus (kiv-leitor-janela), act with the
// pointer and the keyboard of the technician's display (xdotool), and look at what each X
// server shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/descritor.h"
#include "servidor/cliente_servidor.h"
#include "testes/apoio/agente_falso/agente_falso.h"
#include "testes/apoio/encontro/servidor_real.h"
#include "testes/apoio/programa/janela_do_programa.h"
#include "testes/apoio/ws/fixtures_ws.h"
#include "testes/comum/processo.h"
#include "visitante/entrada_janela.h"

// Xlib defines None and friends as macros: after GoogleTest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TITULO_CONECTAR = "KIV Dazovo — Visitante";
const std::string TITULO_CONSENTIMENTO = "KIV Dazovo — Permitir acesso?";
const std::string TITULO_ABA = "KIV Dazovo — Sessão remota ativa";
constexpr int LARGURA_AGENTE = 1024;
constexpr int ALTURA_AGENTE = 768;

struct Retangulo {
    int x = 0, y = 0, largura = 0, altura = 0;
};

// A screen as the X server holds it.
struct Imagem {
    int largura = 0, altura = 0;
    std::vector<std::uint32_t> rgb;  // 0x00RRGGBB
    std::uint32_t pixel(int x, int y) const { return rgb[size_t(y) * largura + x]; }
};

// One person's desktop: an X server, a session bus (with the accessibility bus it starts)
// and a home, none shared with the other side or with other tests.
class Lado {
  public:
    Lado(const fs::path& casa, int largura, int altura) : casa_(casa), xvfb_(largura, altura, 24) {
        fs::create_directories(casa_ / "execucao");
        fs::permissions(casa_, fs::perms::owner_all);
        fs::permissions(casa_ / "execucao", fs::perms::owner_all);
        // The accessibility bus is started by the session bus with the bus's environment.
        VariavelAmbiente h{"HOME", casa_.string()};
        VariavelAmbiente r{"XDG_RUNTIME_DIR", (casa_ / "execucao").string()};
        VariavelAmbiente d{"DISPLAY", xvfb_.display()};
        barramento_ = std::make_unique<BarramentoPrivado>();
        x_ = XOpenDisplay(xvfb_.display().c_str());
    }
    ~Lado() {
        if (x_ != nullptr)
            XCloseDisplay(x_);
    }
    Lado(const Lado&) = delete;
    Lado& operator=(const Lado&) = delete;

    const std::string& display() const { return xvfb_.display(); }
    Display* x() const { return x_; }
    const fs::path& casa() const { return casa_; }
    fs::path recebidos() const { return casa_ / "Downloads" / "KIV Dazovo" / "Recebidos"; }

    // A program's environment on this side, with GTK held to X11.
    std::map<std::string, std::optional<std::string>> ambiente() const {
        auto a = ambiente_do_programa(casa_, xvfb_.display(), barramento_->endereco());
        a["GDK_BACKEND"] = "x11";
        return a;
    }

    // A command of this side, to its end: its exit code and output.
    ResultadoComando rodar_aqui(const std::vector<std::string>& argumentos,
                                std::chrono::milliseconds limite = 40s) const {
        std::vector<std::string> comando = {"env"};
        for (const auto& [nome, valor] : ambiente()) {
            if (!valor) {
                comando.insert(comando.begin() + 1, {"-u", nome});
            } else {
                comando.push_back(nome + "=" + *valor);
            }
        }
        comando.insert(comando.end(), argumentos.begin(), argumentos.end());
        return rodar(comando, limite);
    }
    std::unique_ptr<Processo> iniciar(std::vector<std::string> argumentos,
                                      const fs::path& erros) const {
        Processo::Opcoes o;
        o.argumentos = std::move(argumentos);
        o.ambiente = ambiente();
        o.erros = erros;
        return std::make_unique<Processo>(o);
    }

    // kiv-leitor-janela on this side: its answer, or empty.
    std::string ler(const std::vector<std::string>& argumentos) const {
        return resposta_da_janela(rodar_aqui(comando_ler_janela(argumentos)));
    }
    std::optional<Retangulo> componente(const std::string& titulo, const std::string& nome,
                                        int segundos = 20) const {
        std::istringstream campos(ler({"componente", titulo, nome, std::to_string(segundos)}));
        Retangulo r;
        if (!(campos >> r.x >> r.y >> r.largura >> r.altura))
            return std::nullopt;
        return r;
    }
    bool clicar_em(int x, int y) const {
        return rodar_aqui(
                   {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"})
                   .codigo == 0;
    }
    bool clicar_botao(const std::string& titulo, const std::string& botao,
                      DepoisDoClique depois = DepoisDoClique::nada_a_ver) const {
        std::string erro;
        const bool clicou = kiv::testes::clicar_botao(
            [this](const std::vector<std::string>& c) { return rodar_aqui(c); }, titulo, botao,
            depois, erro);
        if (!clicou) {
            std::cerr << "clique: " << erro << "\n";  // the caller decides whether it matters
        }
        return clicou;
    }
    bool clicar_componente(const std::string& titulo, const std::string& nome) const {
        auto r = componente(titulo, nome);
        return r && clicar_em(r->x + r->largura / 2, r->y + r->altura / 2);
    }
    bool xdotool(const std::vector<std::string>& argumentos) const {
        std::vector<std::string> c = {"xdotool"};
        c.insert(c.end(), argumentos.begin(), argumentos.end());
        return rodar_aqui(c).codigo == 0;
    }

    Imagem capturar(const Retangulo& r) const {
        Imagem img;
        XImage* x = XGetImage(x_, DefaultRootWindow(x_), r.x, r.y, unsigned(r.largura),
                              unsigned(r.altura), AllPlanes, ZPixmap);
        if (x == nullptr)
            return img;
        img.largura = r.largura;
        img.altura = r.altura;
        img.rgb.resize(size_t(r.largura) * r.altura);
        for (int y = 0; y < r.altura; ++y)
            for (int xx = 0; xx < r.largura; ++xx)
                img.rgb[size_t(y) * r.largura + xx] = XGetPixel(x, xx, y) & 0xFFFFFF;
        XDestroyImage(x);
        return img;
    }
    bool tecla_pressionada(int keycode) const {
        char mapa[32] = {};
        XQueryKeymap(x_, mapa);
        return (mapa[keycode / 8] >> (keycode % 8)) & 1;
    }
    std::pair<int, int> ponteiro() const {
        Window raiz, filho;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mascara = 0;
        XQueryPointer(x_, DefaultRootWindow(x_), &raiz, &filho, &x, &y, &wx, &wy, &mascara);
        return {x, y};
    }
    void preencher(int x, int y, int largura, int altura, std::uint32_t rgb) const {
        GC gc = XCreateGC(x_, DefaultRootWindow(x_), 0, nullptr);
        XSetForeground(x_, gc, rgb);
        XFillRectangle(x_, DefaultRootWindow(x_), gc, x, y, unsigned(largura), unsigned(altura));
        XFreeGC(x_, gc);
        XSync(x_, False);
    }

  private:
    fs::path casa_;
    Xvfb xvfb_;
    std::unique_ptr<BarramentoPrivado> barramento_;
    Display* x_ = nullptr;
};

// A test tool on one side, its lines read through a pipe as they come. Unless told, the
// typing tests' text field (kiv-campo-texto-teste, GTK) in a window "Entrada de teste", its
// entry named "Campo de teste": "pronto" once it has the focus, then its whole text after
// each change.
class EntradaDeTeste {
  public:
    EntradaDeTeste(const Lado& lado, const fs::path& pasta,
                   std::vector<std::string> argumentos = {}, const std::string& nome = "entrada") {
        const fs::path fifo = pasta / (nome + ".fifo");
        ::mkfifo(fifo.c_str(), 0600);
        // Open first without waiting, so the child's open for writing finds a reader.
        fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        Processo::Opcoes o;
        o.argumentos =
            argumentos.empty()
                ? std::vector<std::string>{(pasta_binarios() / "testes" / "kiv-campo-texto-teste")
                                               .string(),
                                           "--gtk",
                                           "--titulo",
                                           "Entrada de teste",
                                           "--nome",
                                           "Campo de teste",
                                           "--respostas-fd",
                                           "1"}
                : std::move(argumentos);
        o.ambiente = lado.ambiente();
        o.saida = fifo;
        o.erros = pasta / (nome + "-erros.txt");
        processo_ = std::make_unique<Processo>(o);
    }
    ~EntradaDeTeste() {
        processo_.reset();
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Waits for a line equal to `texto` (a field's "texto:" before its text left out); the
    // last line seen otherwise.
    std::string esperar(const std::string& texto, std::chrono::milliseconds limite = 20s) {
        const auto prazo = std::chrono::steady_clock::now() + limite;
        while (true) {
            size_t fim;
            while ((fim = pendente_.find('\n')) != std::string::npos) {
                ultima_ = pendente_.substr(0, fim);
                pendente_.erase(0, fim + 1);
                if (ultima_.starts_with("texto:"))
                    ultima_.erase(0, 6);
                if (ultima_ == texto)
                    return ultima_;
            }
            const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
                prazo - std::chrono::steady_clock::now());
            if (resta.count() <= 0)
                return ultima_;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(resta.count())) <= 0)
                continue;
            char bloco[4096];
            const ssize_t n = ::read(fd_, bloco, sizeof bloco);
            if (n > 0)
                pendente_.append(bloco, size_t(n));
            else if (n == 0 && (p.revents & POLLHUP))
                return ultima_;  // the program ended
        }
    }

  private:
    int fd_ = -1;
    std::unique_ptr<Processo> processo_;
    std::string pendente_;
    std::string ultima_;
};

bool parecidos(std::uint32_t a, std::uint32_t b) {
    for (int desloc : {0, 8, 16}) {
        const int ca = int((a >> desloc) & 0xFF), cb = int((b >> desloc) & 0xFF);
        if (std::abs(ca - cb) > 28)
            return false;
    }
    return true;
}

class JanelaVisitante : public ::testing::Test {
  protected:
    PastaTemporaria pasta;
    VariavelAmbiente sem_ponte{"NO_AT_BRIDGE", std::nullopt};
    Lado agente_lado{pasta.caminho() / "agente", LARGURA_AGENTE, ALTURA_AGENTE};
    // Large enough that the session window shows the remote screen whole at 1:1.
    Lado tecnico{pasta.caminho() / "tecnico", 1600, 1200};
    std::unique_ptr<Processo> agente;
    std::unique_ptr<Processo> janela;
    std::uint16_t porta = 0;
    std::string senha;
    std::pair<int, int> ultimo_ponteiro;

    void SetUp() override {
        // Something to look at on the agent's side: flat colours, large enough to survive
        // JPEG, around the agent's own window.
        for (int y = 0; y < ALTURA_AGENTE; y += 128)
            for (int x = 0; x < LARGURA_AGENTE; x += 128) {
                const auto c = static_cast<std::uint32_t>((x * 7 + y * 3) & 0xFF);
                agente_lado.preencher(x, y, 128, 128,
                                      (c << 16) | ((255 - c) << 8) | ((c * 5) & 0xFF));
            }
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const char* nome : {"agente-erros.txt", "janela-erros.txt"})
                std::cerr << nome << ":\n" << ler_texto(pasta.caminho() / nome);
            std::cerr << "dadevi.log:\n"
                      << ler_texto(agente_lado.casa() / "dados" / "KivDazovo" / "dadevi.log");
        }
    }

    void iniciar_agente() {
        for (int tentativa = 0; tentativa < 5; ++tentativa) {
            porta = porta_livre();
            agente =
                agente_lado.iniciar({(pasta_binarios() / "dadevi" / "kiv-dazovo-dadevi").string(),
                                     "--servidor", "nenhum", "--porta", std::to_string(porta)},
                                    pasta.caminho() / "agente-erros.txt");
            senha = agente_lado.ler({"senha", "20"});
            if (!senha.empty())
                return;
            agente.reset();
        }
        FAIL() << "o agente não mostrou a senha";
    }
    std::string nova_senha(const std::string& anterior) const {
        const auto prazo = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < prazo) {
            const std::string s = agente_lado.ler({"senha", "5"});
            if (!s.empty() && s != anterior)
                return s;
        }
        return {};
    }

    std::string endereco() const { return "127.0.0.1:" + std::to_string(porta); }
    std::string titulo_sessao() const { return "KIV Dazovo — Sessão com " + endereco(); }

    void abrir_janela() {
        janela = tecnico.iniciar(
            {(pasta_binarios() / "visitante" / "janela" / "kiv-dazovo-visitante").string(),
             endereco()},
            pasta.caminho() / "janela-erros.txt");
        ASSERT_TRUE(tecnico.componente(TITULO_CONECTAR, "Senha")) << "a janela não abriu";
    }
    // Types the password (as the agent shows it, with its blank) and presses "Conectar".
    void pedir(const std::string& digitada, bool fixa = false) {
        if (fixa) {
            ASSERT_TRUE(tecnico.clicar_componente(TITULO_CONECTAR,
                                                  "Senha fixa (acesso não supervisionado)"));
        }
        ASSERT_TRUE(tecnico.clicar_componente(TITULO_CONECTAR, "Senha"));
        ASSERT_TRUE(tecnico.xdotool({"type", "--delay", "10", digitada}));
        ASSERT_TRUE(tecnico.clicar_botao(TITULO_CONECTAR, "Conectar"));
    }
    // A whole start: connect, the user accepts, the remote screen is shown.
    Retangulo conectar_e_aceitar() {
        pedir(senha.substr(0, 3) + " " + senha.substr(3));
        EXPECT_TRUE(
            agente_lado.clicar_botao(TITULO_CONSENTIMENTO, "Aceitar", DepoisDoClique::botao_some));
        auto r = tecnico.componente(titulo_sessao(), "Tela remota", 30);
        EXPECT_TRUE(r) << "a janela da sessão não apareceu";
        return r.value_or(Retangulo{});
    }
    // The sentence shown in the connect window (read through the accessibility bus).
    bool frase(const std::string& texto, int segundos = 30) const {
        std::string expressao;
        for (char c : texto) {
            if (std::string(".?*+()[]{}|^$\\").find(c) != std::string::npos)
                expressao += '\\';
            expressao += c;
        }
        return tecnico.ler({"rotulo", expressao, std::to_string(segundos)}) == texto;
    }

    // Where the window draws the remote screen inside the view `r`, fitted or 1:1.
    static kiv::visitante::Geometria geometria(const Retangulo& r, bool ajustar) {
        return kiv::visitante::Geometria(r.largura, r.altura, LARGURA_AGENTE, ALTURA_AGENTE,
                                         ajustar);
    }
    // Share of the agent's pixels (every third one) that the window shows alike, waiting
    // for the picture to settle.
    double semelhanca(const Retangulo& vista, bool ajustar) const {
        const auto g = geometria(vista, ajustar);
        double melhor = 0;
        const auto prazo = std::chrono::steady_clock::now() + 15s;
        do {
            const Imagem remota = agente_lado.capturar({0, 0, LARGURA_AGENTE, ALTURA_AGENTE});
            const Imagem vista_img = tecnico.capturar(vista);
            if (remota.rgb.empty() || vista_img.rgb.empty())
                return 0;
            size_t iguais = 0, total = 0;
            for (int y = 1; y < ALTURA_AGENTE; y += 3)
                for (int x = 1; x < LARGURA_AGENTE; x += 3) {
                    const int vx = int(std::floor(g.x0 + (x + 0.5) * g.escala));
                    const int vy = int(std::floor(g.y0 + (y + 0.5) * g.escala));
                    if (vx < 0 || vy < 0 || vx >= vista_img.largura || vy >= vista_img.altura)
                        continue;
                    ++total;
                    iguais += parecidos(remota.pixel(x, y), vista_img.pixel(vx, vy));
                }
            melhor = total > 0 ? double(iguais) / double(total) : 0;
            if (melhor >= 0.97)
                break;
            // The picture is still on its way: look again.
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < prazo);
        return melhor;
    }
    // Each square painted on the agent's screen (at `lugares`, `lado` pixels wide, in
    // `cores`) shows in the window's view, as read back from the technician's X server. The
    // colour looked for is what the agent's screen really shows there: a square under the
    // agent's own window stays hidden, so at least 8 of them must have changed.
    void conferir_quadrados(const Retangulo& vista, bool ajustar,
                            const std::vector<std::pair<int, int>>& lugares, int lado,
                            const std::vector<std::uint32_t>& cores, int rodada) {
        std::vector<std::uint32_t> esperadas;
        int mudaram = 0;
        for (size_t i = 0; i < lugares.size(); ++i) {
            const Imagem p = agente_lado.capturar(
                {lugares[i].first + lado / 2, lugares[i].second + lado / 2, 1, 1});
            ASSERT_FALSE(p.rgb.empty());
            esperadas.push_back(p.rgb[0]);
            mudaram += parecidos(p.rgb[0], cores[i]);
        }
        ASSERT_GE(mudaram, 8);
        std::vector<int> faltando;
        const auto prazo = std::chrono::steady_clock::now() + 10s;
        do {
            const Imagem v = tecnico.capturar(vista);
            ASSERT_FALSE(v.rgb.empty());
            faltando.clear();
            for (size_t i = 0; i < lugares.size(); ++i) {
                auto [x, y] = na_janela(vista, ajustar, lugares[i].first + lado / 2,
                                        lugares[i].second + lado / 2);
                x -= vista.x;
                y -= vista.y;
                if (x < 0 || y < 0 || x >= v.largura || y >= v.altura ||
                    !parecidos(v.pixel(x, y), esperadas[i]))
                    faltando.push_back(int(i));
            }
        } while (!faltando.empty() && std::chrono::steady_clock::now() < prazo);
        EXPECT_TRUE(faltando.empty())
            << "rodada " << rodada << ": " << faltando.size() << " mudanças não apareceram"
            << (faltando.empty() ? "" : ", a primeira em ")
            << (faltando.empty() ? 0 : lugares[size_t(faltando[0])].first) << ","
            << (faltando.empty() ? 0 : lugares[size_t(faltando[0])].second);
    }
    // The point of the window that shows the remote pixel (x, y).
    static std::pair<int, int> na_janela(const Retangulo& vista, bool ajustar, int x, int y) {
        const auto g = geometria(vista, ajustar);
        return {vista.x + int(std::floor(g.x0 + (x + 0.5) * g.escala)),
                vista.y + int(std::floor(g.y0 + (y + 0.5) * g.escala))};
    }
    // Moves the window's pointer over remote pixel (x, y) and waits for the agent's pointer
    // to get there; the distance left when it did not.
    int apontar(const Retangulo& vista, bool ajustar, int x, int y) {
        SCOPED_TRACE(::testing::Message() << "vista " << vista.x << "," << vista.y << " "
                                          << vista.largura << "x" << vista.altura);
        auto [vx, vy] = na_janela(vista, ajustar, x, y);
        tecnico.xdotool({"mousemove", std::to_string(vx), std::to_string(vy)});
        const double escala = geometria(vista, ajustar).escala;
        const int tolerancia = int(std::ceil(1 / escala)) + 1;
        int distancia = 1 << 20;
        const auto prazo = std::chrono::steady_clock::now() + 10s;
        do {
            auto [px, py] = agente_lado.ponteiro();
            distancia = std::max(std::abs(px - x), std::abs(py - y));
            if (distancia <= tolerancia)
                return 0;
            ultimo_ponteiro = {px, py};
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < prazo);
        return distancia;
    }
};

TEST_F(JanelaVisitante, TelaIgualAoAgenteAjustadaE1Para1ECliqueNoMesmoPixelAposRedimensionar) {
    iniciar_agente();
    abrir_janela();
    Retangulo vista = conectar_e_aceitar();
    ASSERT_GT(vista.largura, 0);
    // Fitted into the window (scaled up: the technician's screen is larger).
    EXPECT_GE(semelhanca(vista, true), 0.97);
    for (auto [x, y] : {std::pair{5, 5}, std::pair{1018, 760}, std::pair{512, 300}})
        EXPECT_EQ(apontar(vista, true, x, y), 0)
            << x << "," << y << " -> " << ultimo_ponteiro.first << "," << ultimo_ponteiro.second;

    // 1:1: the remote screen at its own size, centred in the larger view.
    ASSERT_TRUE(tecnico.clicar_componente(titulo_sessao(), "Ajustar à janela"));
    vista = tecnico.componente(titulo_sessao(), "Tela remota").value_or(vista);
    EXPECT_GE(semelhanca(vista, false), 0.97);
    ASSERT_TRUE(tecnico.clicar_componente(titulo_sessao(), "Ajustar à janela"));

    // A click at the scaled place of "Gerar nova senha" presses the agent's button.
    std::istringstream botao(
        agente_lado.ler({"botao", "KIV Dazovo — Dadevi", "Gerar nova senha", "20"}));
    int bx = 0, by = 0;
    ASSERT_TRUE(botao >> bx >> by);
    auto clicar_no_botao = [&](const Retangulo& v) {
        EXPECT_EQ(apontar(v, true, bx, by), 0)
            << bx << "," << by << " -> " << ultimo_ponteiro.first << "," << ultimo_ponteiro.second
            << " vista " << v.x << "," << v.y << " " << v.largura << "x" << v.altura;
        tecnico.xdotool({"click", "1"});
        const std::string nova = nova_senha(senha);
        EXPECT_FALSE(nova.empty()) << "o clique não gerou uma nova senha";
        senha = nova;
    };
    vista = tecnico.componente(titulo_sessao(), "Tela remota").value_or(vista);
    clicar_no_botao(vista);

    // Smaller than the remote screen:
    // scaled down, still alike, and the pointer still lands on the same remote pixels.
    const std::string id = sem_quebra(
        tecnico.rodar_aqui({"xdotool", "search", "--onlyvisible", "--name", titulo_sessao()})
            .saida);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(tecnico.xdotool({"windowsize", "--sync", id, "1100", "680"}));
    const auto prazo2 = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < prazo2) {
        auto r = tecnico.componente(titulo_sessao(), "Tela remota");
        if (r && r->altura < 680) {
            vista = *r;
            break;
        }
    }
    ASSERT_LT(vista.altura, 680);
    ASSERT_LT(geometria(vista, true).escala, 1);
    EXPECT_GE(semelhanca(vista, true), 0.97);
    for (auto [x, y] : {std::pair{5, 5}, std::pair{1018, 760}, std::pair{512, 300}})
        EXPECT_EQ(apontar(vista, true, x, y), 0) << x << "," << y;
    clicar_no_botao(vista);
}

// Small changes scattered over the remote screen, drawn at once: every one
// must reach the window, fitted (scaled) and at 1:1, as read back from the technician's X
// server; and a second round over the same places must replace the first.
TEST_F(JanelaVisitante, MudancasEspalhadasAparecemTodasAjustadaE1Para1) {
    iniciar_agente();
    abrir_janela();
    Retangulo vista = conectar_e_aceitar();
    ASSERT_GT(vista.largura, 0);
    ASSERT_GE(semelhanca(vista, true), 0.97);
    const std::vector<std::pair<int, int>> lugares = {
        {8, 8},    {300, 20},  {620, 12},  {990, 30},  {30, 380},  {996, 400},
        {16, 730}, {410, 736}, {760, 728}, {992, 736}, {150, 200}, {870, 600}};
    constexpr int LADO = 24;
    int rodada = 0;
    for (const bool ajustar : {true, false, true}) {
        SCOPED_TRACE(ajustar ? "ajustada" : "1:1");
        if (rodada > 0) {
            ASSERT_TRUE(tecnico.clicar_componente(titulo_sessao(), "Ajustar à janela"));
            const auto prazo = std::chrono::steady_clock::now() + 10s;
            do {
                vista = tecnico.componente(titulo_sessao(), "Tela remota").value_or(vista);
            } while (
                (ajustar ? geometria(vista, true).escala == 1 : vista.largura < LARGURA_AGENTE) &&
                std::chrono::steady_clock::now() < prazo);
        }
        // Two rounds over the same places, each in other colours.
        for (int volta = 0; volta < 2; ++volta, ++rodada) {
            std::vector<std::uint32_t> cores;
            for (size_t i = 0; i < lugares.size(); ++i) {
                const auto c = static_cast<std::uint32_t>((i * 53 + size_t(rodada) * 97) & 0xFF);
                cores.push_back(((c | 0x40) << 16) | ((255 - c) << 8) | ((c * 3 + 128) & 0xFF));
                agente_lado.preencher(lugares[i].first, lugares[i].second, LADO, LADO, cores[i]);
            }
            ASSERT_NO_FATAL_FAILURE(
                conferir_quadrados(vista, ajustar, lugares, LADO, cores, rodada));
        }
    }
}

// Waits until the condition holds, looking again every 20 ms, up to the limit.
template <class F>
bool ate(F condicao, std::chrono::milliseconds limite = 10s) {
    const auto prazo = std::chrono::steady_clock::now() + limite;
    while (!condicao()) {
        if (std::chrono::steady_clock::now() >= prazo)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Holds one thread of another process still (a ptrace stop of that thread alone) while the
// process's other threads run on; lets it go when destroyed.
class ThreadParada {
  public:
    explicit ThreadParada(pid_t thread) : thread_(thread) {
        if (::ptrace(PTRACE_SEIZE, thread_, nullptr, nullptr) != 0)
            return;
        seguida_ = true;
        if (::ptrace(PTRACE_INTERRUPT, thread_, nullptr, nullptr) != 0)
            return;
        int st = 0;
        parada_ = ::waitpid(thread_, &st, __WALL) == thread_ && WIFSTOPPED(st);
    }
    ~ThreadParada() {
        if (seguida_)
            ::ptrace(PTRACE_DETACH, thread_, nullptr, nullptr);
    }
    ThreadParada(const ThreadParada&) = delete;
    ThreadParada& operator=(const ThreadParada&) = delete;
    bool parada() const { return parada_; }

  private:
    pid_t thread_;
    bool seguida_ = false;
    bool parada_ = false;
};

// The window's GTK thread (the process's first) held still while the session's threads go
// on receiving, applying and acknowledging frames: every change of those frames waits for
// one redraw, and each must still be painted once the thread runs again.
TEST_F(JanelaVisitante, MudancasDeVariosQuadrosComORedesenhoPendenteAparecemTodas) {
    iniciar_agente();
    abrir_janela();
    Retangulo vista = conectar_e_aceitar();
    ASSERT_GT(vista.largura, 0);
    ASSERT_GE(semelhanca(vista, true), 0.97);
    const std::vector<std::pair<int, int>> lugares = {
        {40, 40},  {330, 60},  {650, 44},  {960, 70},  {60, 420},  {980, 440},
        {44, 700}, {440, 690}, {790, 700}, {960, 690}, {180, 240}, {840, 560}};
    constexpr int LADO = 24;
    int rodada = 0;
    for (const bool ajustar : {true, false}) {
        SCOPED_TRACE(ajustar ? "ajustada" : "1:1");
        if (!ajustar) {
            ASSERT_TRUE(tecnico.clicar_componente(titulo_sessao(), "Ajustar à janela"));
            ASSERT_TRUE(ate([&] {
                vista = tecnico.componente(titulo_sessao(), "Tela remota").value_or(vista);
                return vista.largura >= LARGURA_AGENTE;
            }));
            ASSERT_GE(semelhanca(vista, false), 0.97);
        }
        for (int volta = 0; volta < 2; ++volta, ++rodada) {
            std::vector<std::uint32_t> cores;
            {
                ThreadParada gtk(janela->pid());
                ASSERT_TRUE(gtk.parada()) << "a thread da janela não parou";
                for (size_t i = 0; i < lugares.size(); ++i) {
                    const auto c =
                        static_cast<std::uint32_t>((i * 41 + size_t(rodada) * 89 + 30) & 0xFF);
                    cores.push_back(((255 - c) << 16) | ((c | 0x30) << 8) | ((c * 5 + 60) & 0xFF));
                    agente_lado.preencher(lugares[i].first, lugares[i].second, LADO, LADO,
                                          cores.back());
                    // Not a wait for anything: the changes are spread over a few of the
                    // agent's 30 captures a second, so that they travel in several frames
                    // while the redraw is held.
                    std::this_thread::sleep_for(50ms);
                }
            }
            ASSERT_NO_FATAL_FAILURE(
                conferir_quadrados(vista, ajustar, lugares, LADO, cores, rodada));
        }
    }
}

TEST_F(JanelaVisitante, TextoDigitadoChegaAoCampoDoAgenteNosDoisModosDeTeclado) {
    iniciar_agente();
    EntradaDeTeste entrada(agente_lado, pasta.caminho());
    ASSERT_EQ(entrada.esperar("pronto"), "pronto");
    auto campo = agente_lado.componente("Entrada de teste", "Campo de teste");
    ASSERT_TRUE(campo);
    abrir_janela();
    const Retangulo vista = conectar_e_aceitar();
    ASSERT_GT(vista.largura, 0);
    const int cx = campo->x + campo->largura / 2, cy = campo->y + campo->altura / 2;

    // The same layout on both sides, with the accented letters on keys of their own (F13 to
    // F18 of a PC keyboard): typed by keys they arrive through the agent's layout, and
    // xdotool finds each of them on a key instead of borrowing a key for an instant.
    for (const Lado* lado : {&agente_lado, &tecnico})
        ASSERT_EQ(
            lado->rodar_aqui({"xmodmap", "-e", "keycode 191 = aacute Aacute", "-e",
                              "keycode 192 = ccedilla Ccedilla", "-e",
                              "keycode 193 = atilde Atilde", "-e", "keycode 194 = agrave Agrave",
                              "-e", "keycode 195 = EuroSign", "-e", "keycode 196 = udiaeresis"})
                .codigo,
            0);
    const std::string texto = "Olá, ação à prova: 1+1=2 € ü";
    for (const bool como_texto : {false, true}) {
        SCOPED_TRACE(como_texto ? "digitar como texto" : "teclas");
        if (como_texto) {
            ASSERT_TRUE(tecnico.clicar_componente(titulo_sessao(), "Digitar como texto"));
        }
        // The click through the window puts the agent's keyboard into the field.
        ASSERT_EQ(apontar(vista, true, cx, cy), 0);
        ASSERT_TRUE(tecnico.xdotool({"click", "1"}));
        ASSERT_TRUE(tecnico.xdotool({"type", "--delay", "40", texto}));
        EXPECT_EQ(entrada.esperar(texto), texto);
        ASSERT_TRUE(tecnico.xdotool({"key", "--delay", "40", "ctrl+a", "BackSpace"}));
        EXPECT_EQ(entrada.esperar(""), "");
    }
}

TEST_F(JanelaVisitante, TeclaPresaESoltaAoPerderOFocoECapturarTecladoPegaOTeclado) {
    iniciar_agente();
    abrir_janela();
    const Retangulo vista = conectar_e_aceitar();
    ASSERT_GT(vista.largura, 0);
    ASSERT_EQ(apontar(vista, true, 500, 700), 0);
    ASSERT_TRUE(tecnico.xdotool({"click", "1"}));  // the screen takes the keyboard focus

    // Shift held on the technician's keyboard is held on the agent's (keycode 50)...
    ASSERT_TRUE(tecnico.xdotool({"keydown", "Shift_L"}));
    EXPECT_TRUE(ate([&] { return agente_lado.tecla_pressionada(50); }));
    // ...and let go there as soon as the window loses the focus, though it is still down here.
    Window outra = XCreateSimpleWindow(tecnico.x(), DefaultRootWindow(tecnico.x()), 1500, 1100, 50,
                                       50, 0, 0, 0);
    XMapWindow(tecnico.x(), outra);
    XSync(tecnico.x(), False);
    ASSERT_TRUE(tecnico.xdotool({"windowfocus", "--sync", std::to_string(outra)}));
    EXPECT_TRUE(ate([&] { return !agente_lado.tecla_pressionada(50); }))
        << "a tecla ficou presa no agente";
    ASSERT_TRUE(tecnico.xdotool({"keyup", "Shift_L"}));

    // "Capturar teclado": while on, no other client of the technician's display can take the
    // keyboard (the window has it); off, it is free again. The focus comes back to the window
    // as a window manager would give it on a click.
    const std::string id = sem_quebra(
        tecnico.rodar_aqui({"xdotool", "search", "--onlyvisible", "--name", titulo_sessao()})
            .saida);
    ASSERT_TRUE(tecnico.xdotool({"windowfocus", "--sync", id}));
    auto livre = [&] {
        const int r =
            XGrabKeyboard(tecnico.x(), outra, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        XUngrabKeyboard(tecnico.x(), CurrentTime);
        XSync(tecnico.x(), False);
        return r == GrabSuccess;
    };
    EXPECT_TRUE(livre());
    ASSERT_TRUE(tecnico.clicar_componente(titulo_sessao(), "Capturar teclado"));
    EXPECT_TRUE(ate([&] { return !livre(); })) << "o teclado não foi capturado";
    ASSERT_TRUE(tecnico.clicar_componente(titulo_sessao(), "Capturar teclado"));
    EXPECT_TRUE(ate(livre)) << "o teclado continuou capturado";
    XDestroyWindow(tecnico.x(), outra);
    XSync(tecnico.x(), False);
}

// Against an agent written in the test, which records what the window sends: buttons and
// wheels, a combination from the menu, exactly the typed characters in the text mode, and
// "Encerrar sessão" ending with the final PACOTE_ENCERRAR.
TEST_F(JanelaVisitante,
       EntradaModoTextoECombinacoesChegamComoEnviadasEEncerrarTerminaComOPacoteFinal) {
    namespace v = kiv::testes::visitante;
    v::Escuta escuta;
    porta = escuta.porta();
    abrir_janela();
    pedir("271 828");
    v::Agente a(escuta.aceitar());
    ASSERT_TRUE(a.admitir("271828", 320, 200));
    const auto q =
        v::quadro(0, 320, 200, {{0, 0, 320, 200, v::jpeg(320, 200, [](int, int) {
                                     return std::tuple<uint8_t, uint8_t, uint8_t>{30, 90, 200};
                                 })}});
    ASSERT_TRUE(a.canal->enviar(q.data(), q.size(), false));
    // What the window sends, read on a thread of its own until the final packet: the text
    // joined, everything else but pointer moves and acknowledgements as short lines.
    std::string textos;
    std::vector<std::string> outros;
    bool final_encerrar = false;
    std::thread leitor([&] {
        bool final = false;
        while (!final && a.receber(final)) {
            const uint8_t tipo = a.pacote[0];
            if (tipo == codec::PACOTE_TEXTO) {
                char texto[codec::TAMANHO_SAIDA_TEXTO];
                if (codec::pacote_ler_texto(a.pacote.data(), a.pacote.size(), texto) ==
                    codec::PROTO_OK)
                    textos += texto;
            } else if (tipo == codec::PACOTE_TECLA) {
                codec::MensagemTecla t{};
                codec::pacote_ler_tecla(a.pacote.data(), a.pacote.size(), &t);
                outros.push_back("tecla " + std::to_string(t.codigo) + " " +
                                 std::to_string(t.pressionada));
            } else if (tipo == codec::PACOTE_MOUSE) {
                codec::MensagemMouse m{};
                codec::pacote_ler_mouse(a.pacote.data(), a.pacote.size(), &m);
                if (m.tipo != codec::MOUSE_MOVER)
                    outros.push_back("mouse " + std::to_string(m.tipo) + " " +
                                     std::to_string(m.botao) + " " + std::to_string(m.delta_roda));
            } else if (tipo != codec::PACOTE_QUADRO_RECEBIDO) {
                outros.push_back("tipo " + std::to_string(tipo));
            }
            final_encerrar = final && tipo == codec::PACOTE_ENCERRAR;
        }
        a.conexao->fechar();
    });
    auto vista = tecnico.componente(titulo_sessao(), "Tela remota", 30);
    ASSERT_TRUE(vista);
    ASSERT_TRUE(tecnico.xdotool({"mousemove", std::to_string(vista->x + vista->largura / 2),
                                 std::to_string(vista->y + vista->altura / 2), "click", "1"}));
    ASSERT_EQ(tecnico
                  .rodar_aqui({"xmodmap", "-e", "keycode 191 = aacute Aacute", "-e",
                               "keycode 192 = ccedilla Ccedilla", "-e", "keycode 195 = EuroSign"})
                  .codigo,
              0);
    // The wheel both ways, the right and middle buttons, on the screen.
    ASSERT_TRUE(tecnico.xdotool(
        {"click", "4", "click", "5", "click", "6", "click", "7", "click", "3", "click", "2"}));
    // A combination the local desktop would take, from the menu.
    ASSERT_TRUE(tecnico.clicar_componente(titulo_sessao(), "Enviar combinação"));
    ASSERT_TRUE(tecnico.clicar_componente(titulo_sessao(), "Ctrl+Alt+T"));
    ASSERT_TRUE(tecnico.clicar_componente(titulo_sessao(), "Digitar como texto"));
    ASSERT_TRUE(tecnico.xdotool({"type", "--delay", "20", "Olá, Ça € 1+1"}));
    ASSERT_TRUE(tecnico.clicar_botao(titulo_sessao(), "Encerrar sessão"));
    leitor.join();
    EXPECT_EQ(textos, "Olá, Ça € 1+1");
    EXPECT_TRUE(final_encerrar) << "o último pacote não foi PACOTE_ENCERRAR final";
    // Shift chose the capitals: it never went to the other side as a key of its own. The
    // first click gave the screen the focus.
    EXPECT_EQ(outros,
              (std::vector<std::string>{"mouse 2 1 0", "mouse 3 1 0",       // click on the screen
                                        "mouse 4 0 120", "mouse 4 0 -120",  // up, down
                                        "mouse 5 0 -120", "mouse 5 0 120",  // left, right
                                        "mouse 2 2 0", "mouse 3 2 0", "mouse 2 3 0", "mouse 3 3 0",
                                        "tecla 224 1", "tecla 226 1", "tecla 23 1",  // Ctrl+Alt+T
                                        "tecla 23 0", "tecla 226 0", "tecla 224 0",
                                        "tipo " + std::to_string(codec::PACOTE_ENCERRAR)}));
    EXPECT_TRUE(frase("Sessão encerrada."));
}

// Chooses `arquivo` in the file chooser titled `titulo` on this side's display, through the
// shared helper: it waits on the X server for the chooser to close, and says why it did not.
bool escolher_arquivo(const Lado& lado, const std::string& titulo, const fs::path& arquivo) {
    VariavelAmbiente d{"DISPLAY", lado.display()};
    std::string erro;
    if (kiv::testes::escolher_arquivo(titulo, arquivo, erro))
        return true;
    ADD_FAILURE() << erro;
    return false;
}

std::string conteudo(size_t tamanho, char semente) {
    std::string s(tamanho, '\0');
    for (size_t i = 0; i < tamanho; ++i)
        s[i] = static_cast<char>((i * 131 + size_t(semente)) % 251);
    return s;
}

TEST_F(JanelaVisitante, ArquivosNosDoisSentidosChegamVerificadosECanceladoNaoDeixaArquivo) {
    iniciar_agente();
    abrir_janela();
    ASSERT_GT(conectar_e_aceitar().largura, 0);

    // From the technician: the chooser of "Enviar arquivos".
    // A name xdotool types with the keys it has (a borrowed key may lose a letter).
    const fs::path do_tecnico = pasta.caminho() / "relatorio do tecnico.bin";
    std::ofstream(do_tecnico, std::ios::binary) << conteudo(700000, 't');
    ASSERT_TRUE(tecnico.clicar_botao(titulo_sessao(), "Enviar arquivos"));
    ASSERT_TRUE(escolher_arquivo(tecnico, "Enviar arquivos", do_tecnico));
    EXPECT_EQ(tecnico.ler({"rotulo", "Concluído e verificado", "30"}), "Concluído e verificado");
    EXPECT_TRUE(ler_texto(agente_lado.recebidos() / do_tecnico.filename()) == conteudo(700000, 't'))
        << "o arquivo não chegou igual ao agente";

    // From the agent: its session tab's button; it lands in the technician's download folder.
    const fs::path da_aba = pasta.caminho() / "da-aba.txt";
    std::ofstream(da_aba) << "enviado pela aba do agente\n";
    {  // the tab starts collapsed: a click on it opens it
        std::istringstream centro(agente_lado.ler({"janela", TITULO_ABA, "20"}));
        int x = 0, y = 0;
        ASSERT_TRUE(centro >> x >> y);
        ASSERT_TRUE(agente_lado.clicar_em(x, y));
    }
    ASSERT_TRUE(agente_lado.clicar_botao(TITULO_ABA, "Enviar arquivo ao Visitante"));
    ASSERT_TRUE(escolher_arquivo(agente_lado, "KIV Dazovo — Enviar arquivo ao Visitante", da_aba));
    const fs::path recebido = tecnico.recebidos() / "da-aba.txt";
    const auto prazo = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(recebido) && std::chrono::steady_clock::now() < prazo)
        tecnico.ler({"rotulo", "↓ da-aba\\.txt", "1"});  // the panel's row, as it comes
    EXPECT_EQ(ler_texto(recebido), "enviado pela aba do agente\n");

    // A large file cancelled from the panel while it travels: nothing is left on the agent.
    const fs::path grande = pasta.caminho() / "grande.bin";
    {
        std::ofstream f(grande, std::ios::binary);
        f.seekp(2000LL * 1048576 - 1);
        f.put('x');
    }
    ASSERT_TRUE(tecnico.clicar_botao(titulo_sessao(), "Enviar arquivos"));
    ASSERT_TRUE(escolher_arquivo(tecnico, "Enviar arquivos", grande));
    ASSERT_TRUE(tecnico.clicar_botao(titulo_sessao(), "Cancelar"));
    EXPECT_EQ(tecnico.ler({"rotulo", "Cancelado", "30"}), "Cancelado");
    // The agent removes its partial file when the cancellation reaches it.
    const auto prazo2 = std::chrono::steady_clock::now() + 20s;
    auto sobra = [&] {
        std::error_code erro;
        for (const auto& e : fs::directory_iterator(agente_lado.recebidos(), erro))
            if (e.path().filename().string().rfind("grande", 0) == 0)
                return true;
        return false;
    };
    while (sobra() && std::chrono::steady_clock::now() < prazo2)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(sobra());
}

TEST_F(JanelaVisitante, CadaRecusaEFimMostraSuaFraseEAJanelaDeConexaoVolta) {
    iniciar_agente();
    abrir_janela();
    auto anterior = senha;
    // After a wrong password or a session the agent draws a new password; a refusal keeps it.
    auto proxima = [&](bool muda = true) {
        senha = muda ? nova_senha(anterior) : agente_lado.ler({"senha", "20"});
        anterior = senha;
        ASSERT_EQ(senha.size(), 6u) << "o agente não mostrou a nova senha";
    };
    auto com_espaco = [&] { return senha.substr(0, 3) + " " + senha.substr(3); };

    {
        SCOPED_TRACE("senha errada");
        pedir(senha == "000000" ? "111 111" : "000 000");
        EXPECT_TRUE(frase("A senha está incorreta. Confira os números com o usuário."));
        proxima();
    }
    {
        SCOPED_TRACE("recusado pelo usuário");
        pedir(com_espaco());
        ASSERT_TRUE(
            agente_lado.clicar_botao(TITULO_CONSENTIMENTO, "Recusar", DepoisDoClique::botao_some));
        EXPECT_TRUE(frase("O usuário recusou o acesso."));
        proxima(false);
    }
    {
        SCOPED_TRACE("sem senha fixa");
        pedir("Senha fixa 2026", true);
        EXPECT_TRUE(frase("Este computador não tem senha fixa de acesso não supervisionado."));
        ASSERT_TRUE(
            tecnico.clicar_componente(TITULO_CONECTAR, "Senha fixa (acesso não supervisionado)"));
    }
    {
        SCOPED_TRACE("ocupado com outra sessão");
        senha = agente_lado.ler({"senha", "20"});
        anterior = senha;
        const fs::path arquivo_senha = pasta.caminho() / "senha-cli";
        std::ofstream(arquivo_senha) << senha << "\n";
        Processo::Opcoes o;
        o.argumentos = {(pasta_binarios() / "visitante" / "cli" / "kiv-visitante").string(),
                        "127.0.0.1",
                        "--porta",
                        std::to_string(porta),
                        "--senha-arquivo",
                        arquivo_senha.string(),
                        "--nome",
                        "OUTRO-TECNICO",
                        "--pasta-recebidos",
                        (pasta.caminho() / "cli-recebidos").string(),
                        "--pasta-auditoria",
                        (pasta.caminho() / "cli-auditoria").string()};
        o.ambiente = {{"HOME", pasta.caminho().string()}};
        o.saida = pasta.caminho() / "cli.txt";
        fs::create_directories(pasta.caminho() / "cli-recebidos");
        auto outro = std::make_unique<Processo>(o);
        ASSERT_TRUE(
            agente_lado.clicar_botao(TITULO_CONSENTIMENTO, "Aceitar", DepoisDoClique::botao_some));
        ASSERT_FALSE(agente_lado.ler({"janela", TITULO_ABA, "20"}).empty());
        pedir("123 456");
        EXPECT_TRUE(frase("O computador já está em outra sessão. Tente mais tarde."));
        outro->sinalizar(SIGTERM);
        EXPECT_EQ(outro->esperar_codigo(20s), 0);
        proxima();
    }
    {
        SCOPED_TRACE("encerrada pelo usuário");
        ASSERT_GT(conectar_e_aceitar().largura, 0);
        std::istringstream centro(agente_lado.ler({"janela", TITULO_ABA, "20"}));
        int x = 0, y = 0;
        ASSERT_TRUE(centro >> x >> y);
        ASSERT_TRUE(agente_lado.clicar_em(x, y));  // opens the collapsed tab
        ASSERT_TRUE(agente_lado.clicar_botao(TITULO_ABA, "Encerrar sessão"));
        ASSERT_TRUE(agente_lado.clicar_botao(TITULO_ABA, "Sim"));
        EXPECT_TRUE(frase("O usuário do computador encerrou a sessão."));
        // The connect window is back with the address in place.
        EXPECT_TRUE(tecnico.componente(TITULO_CONECTAR, "Senha"));
        proxima();
    }
    {
        SCOPED_TRACE("cancelado enquanto espera");
        pedir(com_espaco());
        ASSERT_FALSE(agente_lado.ler({"botao", TITULO_CONSENTIMENTO, "Aceitar", "20"}).empty());
        ASSERT_FALSE(tecnico.ler({"rotulo", "Aguardando o usuário aceitar…", "10"}).empty());
        ASSERT_TRUE(tecnico.clicar_botao(TITULO_CONECTAR, "Cancelar"));
        EXPECT_TRUE(frase("Conexão cancelada."));
        // The user's dialog is answered, so the agent is free again.
        agente_lado.clicar_botao(TITULO_CONSENTIMENTO, "Recusar", DepoisDoClique::botao_some);
        proxima(false);
    }
    {
        SCOPED_TRACE("conexão perdida");
        ASSERT_GT(conectar_e_aceitar().largura, 0);
        agente->sinalizar(SIGKILL);
        EXPECT_TRUE(frase("A conexão com o computador foi perdida."));
    }
}

// The user never answers: the agent's dialog refuses by itself after its minute, and the
// window says so. The password typed is gone from its field as soon as the request left.
TEST_F(JanelaVisitante, SemRespostaDoUsuarioMostraSuaFraseESenhaNaoFicaNoCampo) {
    iniciar_agente();
    abrir_janela();
    pedir(senha.substr(0, 3) + " " + senha.substr(3));
    ASSERT_FALSE(agente_lado.ler({"botao", TITULO_CONSENTIMENTO, "Aceitar", "20"}).empty());
    ASSERT_FALSE(tecnico.ler({"rotulo", "Aguardando o usuário aceitar…", "10"}).empty());
    // What a screen reader finds in the field: one bullet per character still there.
    EXPECT_EQ(tecnico.ler({"caracteres", TITULO_CONECTAR, "Senha", "10"}), "0");
    // The agent waits a minute; each look at the window is bounded on its own.
    EXPECT_TRUE(
        ate([&] { return frase("O usuário não respondeu ao pedido de acesso a tempo."); }, 90s));
    EXPECT_EQ(tecnico.ler({"caracteres", TITULO_CONECTAR, "Senha", "10"}), "0");
}

// Five wrong fixed passwords lock the unattended access: the sixth attempt, even with the
// right password, is told so.
TEST_F(JanelaVisitante, CincoSenhasFixasErradasBloqueiamEASextaMostraOBloqueio) {
    const fs::path arquivo = pasta.caminho() / "fixa.txt";
    std::ofstream(arquivo) << "Fixa de teste 2026\n";
    ASSERT_EQ(agente_lado
                  .rodar_aqui({(pasta_binarios() / "dadevi" / "kiv-dazovo-dadevi").string(),
                               "--definir-senha-fixa-arquivo", arquivo.string()},
                              60s)
                  .codigo,
              0);
    iniciar_agente();
    abrir_janela();
    // How many wrong fixed passwords the agent has turned away so far, from its audit
    // trail (its log keeps one line per address a minute): each attempt is answered before
    // the next one is typed, and the same sentence on the screen cannot tell them apart.
    auto recusadas = [&] {
        int n = 0;
        std::error_code erro;
        for (const auto& e : fs::directory_iterator(
                 agente_lado.casa() / "dados" / "KivDazovo" / "auditoria", erro)) {
            const std::string texto = ler_texto(e.path());
            for (size_t p = 0; (p = texto.find("senha de acesso nao supervisionado incorreta",
                                               p)) != std::string::npos;
                 ++p)
                ++n;
        }
        return n;
    };
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE("tentativa " + std::to_string(i));
        pedir("Errada " + std::to_string(i), i == 1);
        ASSERT_TRUE(ate([&] { return recusadas() >= i; }, 30s));
        EXPECT_TRUE(frase("A senha está incorreta. Confira os números com o usuário."));
    }
    pedir("Fixa de teste 2026");
    EXPECT_TRUE(
        frase("O acesso não supervisionado está bloqueado por senhas erradas. Tente "
              "mais tarde."));
}

// "Abrir pasta" on a received file asks the desktop to show the folder it landed in: the
// technician's default program for folders (a script here) is started with that folder.
TEST_F(JanelaVisitante, AbrirPastaDeUmArquivoRecebidoAbreAPastaNoGerenciadorDeArquivos) {
    const fs::path aberta = pasta.caminho() / "pasta-aberta.txt";
    const fs::path script = pasta.caminho() / "gerenciador-de-arquivos";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << aberta.string()
                          << ".parcial'\nmv '" << aberta.string() << ".parcial' '"
                          << aberta.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path aplicativos = tecnico.casa() / "dados" / "applications";
    fs::create_directories(aplicativos);
    std::ofstream(aplicativos / "gerenciador-teste.desktop")
        << "[Desktop Entry]\nType=Application\nName=Gerenciador de teste\nExec=" << script.string()
        << " %f\nMimeType=inode/directory;\n";
    fs::create_directories(tecnico.casa() / "config");
    std::ofstream(tecnico.casa() / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=gerenciador-teste.desktop\n";

    iniciar_agente();
    abrir_janela();
    ASSERT_GT(conectar_e_aceitar().largura, 0);
    const fs::path da_aba = pasta.caminho() / "para-o-tecnico.txt";
    std::ofstream(da_aba) << "da aba do agente\n";
    {  // the tab starts collapsed: a click on it opens it
        std::istringstream centro(agente_lado.ler({"janela", TITULO_ABA, "20"}));
        int x = 0, y = 0;
        ASSERT_TRUE(centro >> x >> y);
        ASSERT_TRUE(agente_lado.clicar_em(x, y));
    }
    ASSERT_TRUE(agente_lado.clicar_botao(TITULO_ABA, "Enviar arquivo ao Visitante"));
    ASSERT_TRUE(escolher_arquivo(agente_lado, "KIV Dazovo — Enviar arquivo ao Visitante", da_aba));
    EXPECT_EQ(tecnico.ler({"rotulo", "Concluído e verificado", "30"}), "Concluído e verificado");
    ASSERT_TRUE(tecnico.clicar_botao(titulo_sessao(), "Abrir pasta"));
    ASSERT_TRUE(ate([&] { return fs::exists(aberta); }, 20s)) << "nenhum programa foi aberto";
    EXPECT_EQ(ler_texto(aberta), tecnico.recebidos().string() + "\n");
}

// On a technician's screen 1024 pixels wide the session window fits whole: made narrower
// than that, every control of the toolbar and the status line are still inside it.
TEST_F(JanelaVisitante, JanelaDaSessaoCabeInteiraNumaTelaDe1024Pixels) {
    iniciar_agente();
    abrir_janela();
    ASSERT_GT(conectar_e_aceitar().largura, 0);
    const std::string id = sem_quebra(
        tecnico.rodar_aqui({"xdotool", "search", "--onlyvisible", "--name", titulo_sessao()})
            .saida);
    ASSERT_FALSE(id.empty());
    constexpr int LARGURA = 1000, ALTURA = 700;
    ASSERT_TRUE(tecnico.xdotool(
        {"windowsize", "--sync", id, std::to_string(LARGURA), std::to_string(ALTURA)}));
    ASSERT_TRUE(ate(
        [&] {
            auto r = tecnico.componente(titulo_sessao(), "Tela remota", 2);
            return r && r->largura <= LARGURA && r->altura < ALTURA;
        },
        15s));
    std::istringstream geometria(
        tecnico.rodar_aqui({"xdotool", "getwindowgeometry", "--shell", id}).saida);
    std::map<std::string, int> g;
    for (std::string linha; std::getline(geometria, linha);)
        if (auto igual = linha.find('='); igual != std::string::npos)
            g[linha.substr(0, igual)] = std::atoi(linha.c_str() + igual + 1);
    ASSERT_EQ(g["WIDTH"], LARGURA);
    for (const char* nome : {"Encerrar sessão", "Enviar arquivos", "Enviar combinação",
                             "Ajustar à janela", "Tela cheia", "Capturar teclado",
                             "Digitar como texto", "Tela remota", "Situação da sessão"}) {
        SCOPED_TRACE(nome);
        auto r = tecnico.componente(titulo_sessao(), nome);
        ASSERT_TRUE(r);
        EXPECT_GE(r->x, g["X"]);
        EXPECT_GE(r->y, g["Y"]);
        EXPECT_LE(r->x + r->largura, g["X"] + LARGURA);
        EXPECT_LE(r->y + r->altura, g["Y"] + ALTURA);
    }
}

// A file dragged from another program (with the X drag-and-drop protocol, as from a file
// manager) and dropped on the remote screen is sent, and lands verified on the agent.
TEST_F(JanelaVisitante, ArquivoArrastadoESoltoNaTelaChegaVerificadoAoAgente) {
    iniciar_agente();
    abrir_janela();
    const Retangulo vista = conectar_e_aceitar();
    ASSERT_GT(vista.largura, 0);
    const fs::path arquivo = pasta.caminho() / "arrastado.bin";
    std::ofstream(arquivo, std::ios::binary) << conteudo(300000, 'a');
    EntradaDeTeste origem(
        tecnico, pasta.caminho(),
        {(pasta_binarios() / "ferramentas" / "origem-arraste" / "kiv-origem-arraste").string(),
         arquivo.string()},
        "origem");
    auto area = tecnico.componente("Origem de arraste", "Arquivos para arrastar");
    ASSERT_TRUE(area);
    const int ox = area->x + area->largura / 2, oy = area->y + area->altura / 2;
    // Dropped well inside the screen view, away from the source window in the corner.
    const int dx = vista.x + vista.largura * 2 / 3, dy = vista.y + vista.altura * 2 / 3;
    auto n = [](int v) { return std::to_string(v); };
    ASSERT_TRUE(tecnico.xdotool({"mousemove", n(ox), n(oy), "mousedown", "1", "mousemove",
                                 n(ox + 8), n(oy + 8), "mousemove", n(ox + 30), n(oy + 30),
                                 "mousemove", n(dx - 20), n(dy - 20), "mousemove", n(dx), n(dy)}));
    // Let go only once the screen view has answered that it takes the files, as a hand
    // waits for the pointer to show it.
    ASSERT_EQ(origem.esperar("ACEITA"), "ACEITA") << "a tela remota não aceitou o arraste";
    ASSERT_TRUE(tecnico.xdotool({"mouseup", "1"}));
    EXPECT_EQ(origem.esperar("SOLTO"), "SOLTO");
    EXPECT_EQ(tecnico.ler({"rotulo", "Concluído e verificado", "30"}), "Concluído e verificado");
    EXPECT_TRUE(ler_texto(agente_lado.recebidos() / "arrastado.bin") == conteudo(300000, 'a'))
        << "o arquivo arrastado não chegou igual ao agente";
}

// The way in by ID: the real kiv-dazovo-servidor on loopback with a certificate of a test
// authority that both sides trust, the real agent registered at it, a technician account.
// An address whose listener takes no more connections (its queue is full, so the kernel
// drops the viewer's SYN and the connect hangs): "Cancelar" frees the window at once, not
// when the connect gives up by itself, and the address is still there to try again.
TEST_F(JanelaVisitante, CancelarDuranteAConexaoTcpLiberaAJanelaNaHora) {
    base::Descritor cheio(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in endereco_cheio{};
    endereco_cheio.sin_family = AF_INET;
    endereco_cheio.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        ::bind(cheio.get(), reinterpret_cast<sockaddr*>(&endereco_cheio), sizeof endereco_cheio),
        0);
    ASSERT_EQ(::listen(cheio.get(), 0), 0);
    socklen_t tamanho = sizeof endereco_cheio;
    ASSERT_EQ(::getsockname(cheio.get(), reinterpret_cast<sockaddr*>(&endereco_cheio), &tamanho),
              0);
    // The one connection a queue of length 0 holds, never accepted.
    base::Descritor ocupante(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(ocupante.get(), reinterpret_cast<sockaddr*>(&endereco_cheio),
                        sizeof endereco_cheio),
              0);
    porta = ntohs(endereco_cheio.sin_port);

    abrir_janela();
    pedir("123 456");
    ASSERT_FALSE(tecnico.ler({"rotulo", "Aguardando o usuário aceitar…", "10"}).empty());
    ASSERT_TRUE(tecnico.clicar_botao(TITULO_CONECTAR, "Cancelar"));
    // Well before the 10 s the connect waits for an answer on its own.
    EXPECT_TRUE(frase("Conexão cancelada.", 5));
    EXPECT_EQ(tecnico.ler({"caracteres", TITULO_CONECTAR, "Endereço", "5"}),
              std::to_string(endereco().size()));
    EXPECT_TRUE(tecnico.componente(TITULO_CONECTAR, "Conectar", 5));
}

class JanelaPeloServidor : public JanelaVisitante {
  protected:
    static constexpr char USUARIO[] = "ana";
    static constexpr char SENHA_CONTA[] = "conta-da-ana-2026";
    AutoridadeTeste ca{pasta.caminho()};
    // Inherited by every program started: the test authority trusted, no proxies.
    AmbienteWs ambiente_ws{ca.certificado().string(), std::nullopt};
    // A short invitation, so an agent that never opens its tunnel is given up on quickly;
    // one failed login blocks the next ones.
    ServidorReal servidor{pasta.caminho(), ca,
                          "limite_convite = 4\ntentativas_login = 1\njanela_tentativas = 600"};
    std::string id;

    void SetUp() override {
        JanelaVisitante::SetUp();
        servidor.adicionar_usuario(USUARIO, SENHA_CONTA);
    }
    void TearDown() override {
        JanelaVisitante::TearDown();
        if (HasFailure())
            std::cerr << "servidor:\n" << servidor.saida().tudo();
    }

    void iniciar_agente_no_servidor() {
        porta = porta_livre();
        agente =
            agente_lado.iniciar({(pasta_binarios() / "dadevi" / "kiv-dazovo-dadevi").string(),
                                 "--servidor", servidor.url(), "--porta", std::to_string(porta)},
                                pasta.caminho() / "agente-erros.txt");
        id = agente_lado.ler({"id", "30"});
        ASSERT_EQ(id.size(), 9u) << "o agente não mostrou o ID do servidor";
        ASSERT_TRUE(servidor.saida().esperar("agente-conectado id=" + id));
        senha = agente_lado.ler({"senha", "20"});
        ASSERT_EQ(senha.size(), 6u);
    }
    void abrir_janela_com(std::vector<std::string> argumentos,
                          std::map<std::string, std::optional<std::string>> ambiente = {}) {
        Processo::Opcoes o;
        o.argumentos = {
            (pasta_binarios() / "visitante" / "janela" / "kiv-dazovo-visitante").string()};
        o.argumentos.insert(o.argumentos.end(), argumentos.begin(), argumentos.end());
        o.ambiente = tecnico.ambiente();
        for (auto& [nome, valor] : ambiente)
            o.ambiente[nome] = valor;
        o.erros = pasta.caminho() / "janela-erros.txt";
        janela = std::make_unique<Processo>(o);
        ASSERT_TRUE(tecnico.componente(TITULO_CONECTAR, "Senha")) << "a janela não abriu";
    }
    // Replaces what a field of the connect window holds with `texto`, typed.
    void preencher(const std::string& campo, const std::string& texto) {
        ASSERT_TRUE(tecnico.clicar_componente(TITULO_CONECTAR, campo)) << campo;
        ASSERT_TRUE(tecnico.xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"}));
        ASSERT_TRUE(tecnico.xdotool({"type", "--delay", "10", texto}));
    }
    // The ID (as typed), the account's password and the session password, then "Conectar".
    void pedir_por_id(const std::string& id_digitado, const std::string& senha_conta,
                      const std::string& senha_sessao) {
        preencher("ID do computador", id_digitado);
        preencher("Senha do servidor", senha_conta);
        preencher("Senha", senha_sessao);
        ASSERT_TRUE(tecnico.clicar_botao(TITULO_CONECTAR, "Conectar"));
    }
    // A shown label whose whole text matches the regular expression.
    std::string frase_como(const std::string& expressao, int segundos = 30) const {
        return tecnico.ler({"rotulo", expressao, std::to_string(segundos)});
    }
    // Every file under the folder that holds `texto`.
    static std::vector<fs::path> arquivos_com(const fs::path& pasta_raiz,
                                              const std::string& texto) {
        std::vector<fs::path> achados;
        std::error_code erro;
        for (auto it = fs::recursive_directory_iterator(pasta_raiz, erro);
             it != fs::recursive_directory_iterator(); it.increment(erro)) {
            if (erro)
                break;
            if (it->is_regular_file(erro) && ler_texto(it->path()).find(texto) != std::string::npos)
                achados.push_back(it->path());
        }
        return achados;
    }
};

TEST_F(JanelaPeloServidor, PeloIdOUsuarioAceitaATelaRemotaApareceEOIdEOServidorFicamGuardados) {
    iniciar_agente_no_servidor();
    abrir_janela_com({});
    ASSERT_TRUE(tecnico.clicar_componente(TITULO_CONECTAR, "Conectar por ID"));
    preencher("Servidor de encontro", servidor.url());
    preencher("Usuário do servidor", USUARIO);
    // The ID as the agent's window shows it, with its blanks.
    const std::string mostrado = servidor::formatar_id(id);
    pedir_por_id(mostrado, SENHA_CONTA, senha.substr(0, 3) + " " + senha.substr(3));
    ASSERT_TRUE(
        agente_lado.clicar_botao(TITULO_CONSENTIMENTO, "Aceitar", DepoisDoClique::botao_some));
    const std::string titulo = "KIV Dazovo — Sessão com " + mostrado;
    const auto vista = tecnico.componente(titulo, "Tela remota", 30);
    ASSERT_TRUE(vista) << "a janela da sessão não apareceu";
    // The frames came through the server's tunnel.
    EXPECT_GE(semelhanca(*vista, true), 0.97);
    EXPECT_TRUE(servidor.saida().esperar("convite id=" + id));

    ASSERT_TRUE(tecnico.clicar_botao(titulo, "Encerrar sessão"));
    EXPECT_TRUE(frase("Sessão encerrada."));
    // Neither password stays in a field once the attempt started.
    EXPECT_EQ(tecnico.ler({"caracteres", TITULO_CONECTAR, "Senha do servidor", "10"}), "0");
    EXPECT_EQ(tecnico.ler({"caracteres", TITULO_CONECTAR, "Senha", "10"}), "0");
    janela->sinalizar(SIGTERM);
    EXPECT_TRUE(janela->esperar_codigo(20s));
    // Nor in any file of the technician's, nor in what the window wrote.
    EXPECT_EQ(arquivos_com(tecnico.casa(), SENHA_CONTA), std::vector<fs::path>{});
    EXPECT_EQ(ler_texto(pasta.caminho() / "janela-erros.txt").find(SENHA_CONTA), std::string::npos);

    // Opened again, the window is on the way in by ID with the ID, the server and the
    // account in place: only the two passwords are left to type.
    abrir_janela_com({});
    EXPECT_EQ(tecnico.ler({"caracteres", TITULO_CONECTAR, "ID do computador", "10"}),
              std::to_string(mostrado.size()));
    EXPECT_EQ(tecnico.ler({"caracteres", TITULO_CONECTAR, "Servidor de encontro", "10"}),
              std::to_string(servidor.url().size()));
    EXPECT_EQ(tecnico.ler({"caracteres", TITULO_CONECTAR, "Usuário do servidor", "10"}),
              std::to_string(std::string(USUARIO).size()));
    senha = nova_senha(senha);
    ASSERT_EQ(senha.size(), 6u);
    preencher("Senha do servidor", SENHA_CONTA);
    preencher("Senha", senha);
    ASSERT_TRUE(tecnico.clicar_botao(TITULO_CONECTAR, "Conectar"));
    ASSERT_TRUE(
        agente_lado.clicar_botao(TITULO_CONSENTIMENTO, "Aceitar", DepoisDoClique::botao_some));
    EXPECT_TRUE(tecnico.componente(titulo, "Tela remota", 30));
}

// Each answer of the server, and the agent's own refusal through it, as its sentence in the
// connect window; the window stays usable for the next attempt.
TEST_F(JanelaPeloServidor, CadaRecusaPeloServidorMostraSuaFrase) {
    iniciar_agente_no_servidor();
    // Registered once, gone now.
    AgenteFalso saiu = AgenteFalso::novo(servidor.url());
    ASSERT_EQ(saiu.id.size(), 9u) << saiu.resposta;
    const std::string id_saiu = saiu.id;
    saiu.canal.reset();
    ASSERT_TRUE(servidor.saida().esperar("agente-desconectado id=" + id_saiu));
    // Connected, but never answers an invitation.
    AgenteFalso mudo = AgenteFalso::novo(servidor.url());
    ASSERT_EQ(mudo.id.size(), 9u) << mudo.resposta;
    std::string desconhecido = "987654321";
    while (desconhecido == id || desconhecido == id_saiu || desconhecido == mudo.id)
        ++desconhecido[8];

    abrir_janela_com({"--servidor", servidor.url()});
    preencher("Usuário do servidor", USUARIO);
    auto f = servidor::formatar_id;
    struct Caso {
        std::string nome;
        std::string id;
        std::string senha_conta;
        std::string senha_sessao;
        std::string frase;  // a regular expression of the whole sentence
    };
    const std::string errada = senha == "000000" ? "111 111" : "000 000";
    const Caso casos[] = {
        {"ID desconhecido", f(desconhecido), SENHA_CONTA, "123 456",
         "Nenhum computador com o ID " + f(desconhecido) +
             " está cadastrado no servidor de encontro\\. Confira o ID com o usuário\\."},
        {"agente desconectado", id_saiu, SENHA_CONTA, "123 456",
         "O computador com o ID " + f(id_saiu) +
             " não está conectado ao servidor de encontro agora\\."},
        {"agente sem resposta", f(mudo.id), SENHA_CONTA, "123 456",
         "O computador com o ID " + f(mudo.id) + " não respondeu ao convite a tempo\\."},
        // The agent's own refusal, through the tunnel, as on the direct way in.
        {"senha da sessão errada", f(id), SENHA_CONTA, errada,
         "A senha está incorreta\\. Confira os números com o usuário\\."},
        {"senha da conta errada", f(id), "nao-e-a-senha", "123 456",
         "O servidor de encontro recusou o usuário ou a senha do servidor\\."},
        // One failure was enough: even the right password is held back now.
        {"tentativas demais", f(id), SENHA_CONTA, "123 456",
         "Tentativas demais de entrar no servidor de encontro\\. Tente de novo em [0-9]+ "
         "s\\."},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        pedir_por_id(c.id, c.senha_conta, c.senha_sessao);
        EXPECT_FALSE(frase_como(c.frase).empty());
    }

    // A server whose certificate the technician's machine does not trust, and no server
    // at all.
    janela->sinalizar(SIGTERM);
    EXPECT_TRUE(janela->esperar_codigo(20s));
    AutoridadeTeste outra{pasta.caminho(), "outra-ca"};
    abrir_janela_com({"--servidor", servidor.url(), "--id", id},
                     {{"SSL_CERT_FILE", outra.certificado().string()}});
    pedir_por_id(f(id), SENHA_CONTA, "123 456");
    EXPECT_FALSE(frase_como("O certificado do servidor de encontro não é válido; a conexão foi "
                            "recusada por segurança\\.")
                     .empty());
    preencher("Servidor de encontro", "wss://127.0.0.1:" + std::to_string(porta_livre()));
    pedir_por_id(f(id), SENHA_CONTA, "123 456");
    EXPECT_FALSE(frase_como("Não foi possível falar com o servidor de encontro \\(nada atende "
                            "nesse endereço e porta\\)\\.")
                     .empty());
}

// A server that takes the connection and never says a word: "Cancelar" frees the window at
// once, not when the connection gives up by itself, and the next attempt goes through.
TEST_F(JanelaPeloServidor, CancelarEnquantoOServidorNaoRespondeLiberaAJanelaNaHora) {
    iniciar_agente_no_servidor();
    base::Descritor calado(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(calado.get(), reinterpret_cast<sockaddr*>(&endereco), sizeof endereco), 0);
    ASSERT_EQ(::listen(calado.get(), 4), 0);  // the kernel completes the handshake; no accept
    socklen_t tamanho = sizeof endereco;
    ::getsockname(calado.get(), reinterpret_cast<sockaddr*>(&endereco), &tamanho);
    const std::string url_calado = "wss://127.0.0.1:" + std::to_string(ntohs(endereco.sin_port));

    abrir_janela_com({"--servidor", url_calado, "--id", id});
    preencher("Usuário do servidor", USUARIO);
    pedir_por_id(servidor::formatar_id(id), SENHA_CONTA, "123 456");
    ASSERT_FALSE(tecnico.ler({"rotulo", "Aguardando o usuário aceitar…", "10"}).empty());
    ASSERT_TRUE(tecnico.clicar_botao(TITULO_CONECTAR, "Cancelar"));
    // Well before the 15 s a connection waits for a silent server on its own.
    EXPECT_TRUE(frase("Conexão cancelada.", 8));

    preencher("Servidor de encontro", servidor.url());
    pedir_por_id(servidor::formatar_id(id), SENHA_CONTA,
                 senha.substr(0, 3) + " " + senha.substr(3));
    ASSERT_TRUE(
        agente_lado.clicar_botao(TITULO_CONSENTIMENTO, "Recusar", DepoisDoClique::botao_some));
    EXPECT_TRUE(frase("O usuário recusou o acesso."));
}

}  // namespace
}  // namespace kiv::testes
