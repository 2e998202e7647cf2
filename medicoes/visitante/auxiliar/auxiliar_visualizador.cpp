// Helper of medir-visualizador, the technician's window measured from outside. It watches the
// pixels the window really painted on the technician's X server (DISPLAY): XDamage on the
// root window wakes it, and one pixel read back with XGetImage says what is shown there.
//   kiv-auxiliar-visualizador quadros PID S DISPLAY_AGENTE LR AR X Y L A
//       for S seconds, counts the frames the window shows (a new frame of the moving
//       pattern changes the pixel at the top centre of the remote view X Y L A, the screen
//       rectangle of a remote screen of LR x AR) and, for each one, runs a bare
//       tjDecompress2 of that frame's tiles, as the agent encodes the pattern around the
//       windows shown on its screen, into a surface of its own on a thread of its own: the
//       same tiles at the same rhythm, under the same load. Prints the CPU seconds (user + system)
//       process PID spent per frame shown, beside the bare decoder's per frame, and their ratio;
//   kiv-auxiliar-visualizador latencia N DISPLAY_AGENTE LR AR X Y L A
//       N times, every 200 ms, fills a 64 x 64 square at (40, 40) of the agent's screen with
//       another colour and times how long until the window shows that colour at the square's
//       place in the remote view. Prints each delay in milliseconds, one a line.
// Given 1:1 after the view, the window shows the remote screen unscaled.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../sessao/padrao.h"
#include "codificacao/diferenca.h"
#include "codificacao/empacotamento.h"
#include "codificacao/jpeg.h"
#include "codificacao/pool_codificacao.h"
#include "protocolo/codec/mensagens.h"

namespace {

using Relogio = std::chrono::steady_clock;

std::int64_t cpu_ns(clockid_t relogio) {
    timespec t{};
    clock_gettime(relogio, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// CPU seconds (user + system) of a whole process so far, its ended threads included.
std::optional<double> cpu_processo(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string linha;
    if (!std::getline(f, linha))
        return std::nullopt;
    // The command name may hold blanks: the fields are counted after its closing parenthesis.
    std::istringstream resto(linha.substr(linha.rfind(')') + 2));
    std::string campo;
    double utime = 0, stime = 0;
    for (int i = 3; resto >> campo; ++i) {
        if (i == 14)
            utime = std::atof(campo.c_str());
        if (i == 15) {
            stime = std::atof(campo.c_str());
            break;
        }
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds so far of each live thread of a process, by thread id, with its name.
std::map<int, std::pair<std::string, double>> cpu_threads(int pid) {
    std::map<int, std::pair<std::string, double>> r;
    const std::filesystem::path pasta = "/proc/" + std::to_string(pid) + "/task";
    std::error_code erro;
    for (const auto& e : std::filesystem::directory_iterator(pasta, erro)) {
        std::ifstream f(e.path() / "stat");
        std::string linha;
        if (!std::getline(f, linha) || linha.find('(') == std::string::npos)
            continue;
        const std::size_t abre = linha.find('('), fecha = linha.rfind(')');
        std::istringstream resto(linha.substr(fecha + 2));
        std::string campo;
        double ticks = 0;
        for (int i = 3; resto >> campo && i <= 15; ++i)
            if (i >= 14)
                ticks += std::atof(campo.c_str());
        r[std::atoi(e.path().filename().c_str())] = {linha.substr(abre + 1, fecha - abre - 1),
                                                     ticks / double(sysconf(_SC_CLK_TCK))};
    }
    return r;
}

// Where a remote screen of largura x altura is drawn in a view, as the window draws it:
// scaled to fit keeping the aspect ratio (ajustar) or 1:1, centred when smaller than the view.
struct Vista {
    int x = 0, y = 0, largura = 0, altura = 0;
    int largura_remota = 0, altura_remota = 0;
    bool ajustar = true;
    double escala() const {
        return ajustar ? std::min(double(largura) / largura_remota, double(altura) / altura_remota)
                       : 1.0;
    }
    // The screen pixel that shows a remote one.
    std::pair<int, int> na_tela(double rx, double ry) const {
        const double e = escala();
        const double x0 = std::max(0.0, std::floor((largura - largura_remota * e) / 2));
        const double y0 = std::max(0.0, std::floor((altura - altura_remota * e) / 2));
        return {x + int(x0 + rx * e), y + int(y0 + ry * e)};
    }
};

// The technician's X server, watched through XDamage on its root window.
class Observador {
  public:
    bool abrir() {
        d_ = XOpenDisplay(nullptr);
        int erro = 0;
        if (d_ == nullptr || !XDamageQueryExtension(d_, &evento_, &erro))
            return false;
        dano_ = XDamageCreate(d_, DefaultRootWindow(d_), XDamageReportNonEmpty);
        XSync(d_, False);
        return true;
    }
    // What the screen shows at (x, y), as 0xRRGGBB.
    std::uint32_t pixel(int x, int y) {
        XImage* i = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (i == nullptr)
            return 0;
        const auto p = static_cast<std::uint32_t>(XGetPixel(i, 0, 0)) & 0xFFFFFF;
        XDestroyImage(i);
        return p;
    }
    // Waits until the screen changes or the limit passes; false at the limit.
    bool esperar_dano(Relogio::time_point limite) {
        for (;;) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == evento_ + XDamageNotify) {
                    // Emptied, so that the next painting reports again.
                    XDamageSubtract(d_, dano_, None, None);
                    return true;
                }
            }
            const auto falta =
                std::chrono::duration_cast<std::chrono::milliseconds>(limite - Relogio::now());
            if (falta.count() <= 0)
                return false;
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            poll(&p, 1, int(falta.count()) + 1);
        }
    }
    // Takes what is already queued, so that waiting starts from now.
    void descartar() {
        XSync(d_, False);
        while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
        }
        XDamageSubtract(d_, dano_, None, None);
        XSync(d_, False);
    }

  private:
    Display* d_ = nullptr;
    int evento_ = 0;
    Damage dano_ = 0;
};

struct Area {
    int x, y, largura, altura;
    // What the agent's screen shows there, as 0xRRGGBB, rows of `largura` (the part inside
    // the screen only; empty when it could not be read).
    std::vector<std::uint32_t> pixels;
};

// The windows shown on the agent's screen (its own window, its panel), with what they show:
// the pattern is painted on the root window, under them, so they stay still while everything
// around them moves. Their real pixels, not a flat colour, because the tiles that border them
// are encoded from what the agent's screen really shows there.
std::vector<Area> janelas_paradas(const char* display_agente) {
    std::vector<Area> r;
    Display* d = XOpenDisplay(display_agente);
    if (d == nullptr)
        return r;
    Window raiz = 0, pai = 0;
    Window* filhas = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &raiz, &pai, &filhas, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, filhas[i], &a) && a.map_state == IsViewable &&
                a.c_class == InputOutput)
                r.push_back(
                    {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width, {}});
        }
        XFree(filhas);
    }
    const int lt = DisplayWidth(d, DefaultScreen(d)), at = DisplayHeight(d, DefaultScreen(d));
    for (Area& j : r) {
        j.x = std::max(0, j.x);
        j.y = std::max(0, j.y);
        j.largura = std::min(lt, j.x + j.largura) - j.x;
        j.altura = std::min(at, j.y + j.altura) - j.y;
        if (j.largura <= 0 || j.altura <= 0)
            continue;
        XImage* i = XGetImage(d, DefaultRootWindow(d), j.x, j.y, unsigned(j.largura),
                              unsigned(j.altura), AllPlanes, ZPixmap);
        if (i == nullptr)
            continue;
        j.pixels.resize(std::size_t(j.largura) * j.altura);
        for (int y = 0; y < j.altura; ++y)
            for (int x = 0; x < j.largura; ++x)
                j.pixels[std::size_t(y) * j.largura + x] =
                    static_cast<std::uint32_t>(XGetPixel(i, x, y)) & 0xFFFFFF;
        XDestroyImage(i);
    }
    XCloseDisplay(d);
    return r;
}

struct Bloco {
    std::vector<std::uint8_t> jpeg;
    int x, y, largura, altura;
};

// The tiles of each step of the pattern as the agent sends them: the still windows left out
// by the agent's own comparison with the step before, the rest encoded by its own packer
// (its encoder pool included) at its default quality.
std::vector<std::vector<Bloco>> blocos_do_padrao(int largura, int altura,
                                                 const std::vector<Area>& paradas) {
    constexpr int QUALIDADE = 70;
    std::vector<std::vector<Bloco>> passos(kiv::medicoes::PASSOS_PADRAO);
    std::vector<std::uint32_t> pixels(std::size_t(largura) * altura);
    auto codificador = kiv::codificacao::CodificadorJpeg::criar(QUALIDADE);
    auto pool = kiv::codificacao::PoolCodificacao::criar(QUALIDADE);
    auto empacotador = kiv::codificacao::EmpacotadorQuadros::criar(pool.get());
    kiv::codificacao::DiferencaQuadros diferenca;
    // The last step first, so that the first one is compared with the step before it.
    for (int k = -1; k < kiv::medicoes::PASSOS_PADRAO; ++k) {
        const int p = (k + kiv::medicoes::PASSOS_PADRAO) % kiv::medicoes::PASSOS_PADRAO;
        kiv::medicoes::padrao(pixels, largura, altura, p);
        for (const Area& a : paradas)
            for (int y = a.y; y < std::min(altura, a.y + a.altura); ++y)
                for (int x = a.x; x < std::min(largura, a.x + a.largura); ++x)
                    pixels[std::size_t(y) * largura + x] =
                        a.pixels.empty() ? 0xF0F0F0
                                         : a.pixels[std::size_t(y - a.y) * a.largura + (x - a.x)];
        kiv::captura::QuadroTela quadro{reinterpret_cast<const std::uint8_t*>(pixels.data()),
                                        largura, altura, std::int64_t{4} * largura};
        const auto alterados = diferenca.comparar(quadro);
        if (k < 0)
            continue;
        auto enviar = [&](const std::uint8_t* m, std::size_t n) {
            std::size_t cursor = 0;
            kiv::codec::BlocoQuadro b{};
            while (kiv::codec::pacote_proximo_bloco(m, n, &cursor, &b) == kiv::codec::PROTO_OK)
                passos[p].push_back(
                    {{m + b.deslocamento_dados, m + b.deslocamento_dados + b.tamanho_dados},
                     b.x,
                     b.y,
                     b.largura,
                     b.altura});
            return true;
        };
        empacotador->empacotar(quadro, alterados, *codificador, enviar);
    }
    return passos;
}

// A bare tjDecompress2 of one frame's tiles each time it is told, on its own thread, into
// the same BGRX surface the viewer decodes into.
class DecodificadorPuro {
  public:
    DecodificadorPuro(int largura, int altura, const std::vector<Area>& paradas)
        : largura_(largura),
          altura_(altura),
          passos_(blocos_do_padrao(largura, altura, paradas)),
          thread_([this] { rodar(); }) {}
    ~DecodificadorPuro() { terminar(); }
    std::size_t blocos_por_quadro() const { return passos_[0].size(); }
    double bytes_por_quadro() const {
        double total = 0;
        for (const auto& passo : passos_)
            for (const Bloco& b : passo)
                total += double(b.jpeg.size());
        return total / double(passos_.size());
    }
    void pedir() {
        std::lock_guard t(m_);
        ++pedidos_;
        cv_.notify_one();
    }
    void terminar() {
        {
            std::lock_guard t(m_);
            fim_ = true;
            cv_.notify_one();
        }
        if (thread_.joinable())
            thread_.join();
    }
    long feitos() const { return feitos_; }
    double segundos_por_quadro() const { return feitos_ ? double(gasto_ns_) / feitos_ / 1e9 : 0; }
    bool falhou() const { return falhou_; }

  private:
    void rodar() {
        std::vector<std::uint8_t> superficie(std::size_t{4} * largura_ * altura_);
        tjhandle h = tjInitDecompress();
        for (int passo = 0;; passo = (passo + 1) % kiv::medicoes::PASSOS_PADRAO) {
            {
                std::unique_lock t(m_);
                cv_.wait(t, [&] { return pedidos_ > 0 || fim_; });
                if (pedidos_ == 0)
                    break;
                --pedidos_;
            }
            const std::int64_t antes = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
            for (const Bloco& b : passos_[passo]) {
                std::uint8_t* destino = superficie.data() + (std::size_t(b.y) * largura_ + b.x) * 4;
                if (tjDecompress2(h, b.jpeg.data(), b.jpeg.size(), destino, b.largura, 4 * largura_,
                                  b.altura, TJPF_BGRX, 0) != 0)
                    falhou_ = true;
            }
            gasto_ns_ += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - antes;
            ++feitos_;
        }
        tjDestroy(h);
    }

    int largura_, altura_;
    std::vector<std::vector<Bloco>> passos_;
    std::mutex m_;
    std::condition_variable cv_;
    long pedidos_ = 0;
    bool fim_ = false;
    long feitos_ = 0;
    std::int64_t gasto_ns_ = 0;
    bool falhou_ = false;
    std::thread thread_;
};

int quadros(int pid, double segundos, const char* display_agente, const Vista& v) {
    Observador o;
    if (!o.abrir())
        return 1;
    const std::vector<Area> paradas = janelas_paradas(display_agente);
    DecodificadorPuro puro(v.largura_remota, v.altura_remota, paradas);
    // Near the top of the remote screen, clear of the agent's own window in the middle (the
    // pattern is painted on the root window, under it).
    const auto [px, py] = v.na_tela(v.largura_remota / 2, 60);
    std::uint32_t visto = o.pixel(px, py);
    o.descartar();
    const auto inicio = Relogio::now();
    const auto limite = inicio + std::chrono::duration_cast<Relogio::duration>(
                                     std::chrono::duration<double>(segundos));
    const auto c0 = cpu_processo(pid);
    const auto t0 = cpu_threads(pid);
    long mostrados = 0, danos = 0;
    while (o.esperar_dano(limite)) {
        ++danos;
        const std::uint32_t agora = o.pixel(px, py);
        if (agora != visto) {
            visto = agora;
            ++mostrados;
            puro.pedir();
        }
    }
    const auto c1 = cpu_processo(pid);
    const auto t1 = cpu_threads(pid);
    const double gasto = std::chrono::duration<double>(Relogio::now() - inicio).count();
    puro.terminar();
    if (!c0 || !c1 || puro.falhou()) {
        std::fputs("a janela terminou ou o decodificador falhou\n", stderr);
        return 1;
    }
    const double janela = mostrados ? (*c1 - *c0) / double(mostrados) : 0;
    const double referencia = puro.segundos_por_quadro();
    const double razao = referencia > 0 ? janela / referencia : 0;
    std::printf(
        "quadros mostrados: %ld em %.1f s (%.1f por segundo); %zu blocos por quadro, fora de "
        "%zu janelas paradas, %.0f KiB de JPEG; %ld pinturas vistas; pixel observado (%d, %d)\n",
        mostrados, gasto, mostrados / gasto, puro.blocos_por_quadro(), paradas.size(),
        puro.bytes_por_quadro() / 1024, danos, px, py);
    std::printf("CPU da janela: %.1f %% de um núcleo; %.4f s por quadro mostrado\n",
                (*c1 - *c0) / gasto * 100, janela);
    std::printf(
        "tjDecompress2 puro dos mesmos blocos, ao lado, no mesmo ritmo: %.4f s por quadro\n",
        referencia);
    std::printf("razão: %.2f (meta <= 1,25): %s\n", razao,
                mostrados > 0 && razao <= 1.25 ? "atingida" : "NAO atingida");
    // Where the window's time goes: its main thread (GTK: events, painting, scaling) and
    // each other thread, busiest first (threads that ended meanwhile are left out here, not
    // in the total above).
    std::vector<std::pair<double, int>> threads;
    for (const auto& [tid, t] : t1) {
        const auto antes = t0.find(tid);
        const double d = t.second - (antes == t0.end() ? 0.0 : antes->second.second);
        if (d > 0 && mostrados > 0)
            threads.emplace_back(d / double(mostrados), tid);
    }
    std::sort(threads.rbegin(), threads.rend());
    double principal = 0;
    for (const auto& [d, tid] : threads)
        if (tid == pid)
            principal = d;
    std::printf("por thread da janela, s por quadro mostrado: principal %.4f; as outras:",
                principal);
    for (const auto& [d, tid] : threads)
        if (tid != pid)
            std::printf(" %.4f", d);
    std::printf("\n");
    return mostrados > 0 ? 0 : 1;
}

constexpr std::uint32_t CORES_DA_MARCA[2] = {0x2020FF, 0xFF2020};

// Which mark's colour a pixel shows, allowing for JPEG and scaling; -1 for neither.
int cor_da_marca(std::uint32_t p) {
    for (int c = 0; c < 2; ++c) {
        bool perto = true;
        for (int deslocamento : {0, 8, 16}) {
            const int a = int(p >> deslocamento & 0xFF);
            const int b = int(CORES_DA_MARCA[c] >> deslocamento & 0xFF);
            perto = perto && std::abs(a - b) <= 40;
        }
        if (perto)
            return c;
    }
    return -1;
}

int latencia(int vezes, const char* display_agente, const Vista& v) {
    Observador o;
    Display* agente = XOpenDisplay(display_agente);
    if (agente == nullptr || !o.abrir())
        return 1;
    GC gc = XCreateGC(agente, DefaultRootWindow(agente), 0, nullptr);
    // Drawn over whatever window is there, as a change of the screen.
    XSetSubwindowMode(agente, gc, IncludeInferiors);
    const auto [px, py] = v.na_tela(40 + 32, 40 + 32);
    auto proxima = Relogio::now();
    int perdidas = 0, antigas = 0;
    for (int i = 0; i < vezes; ++i) {
        proxima += std::chrono::milliseconds(200);
        std::this_thread::sleep_until(proxima);
        const int cor = i % 2;
        o.descartar();
        // The mark before showed the other colour; showing this one already means the window
        // went back to an older picture of the square.
        const std::uint32_t antes = o.pixel(px, py);
        if (cor_da_marca(antes) == cor) {
            std::fprintf(stderr, "mudança %d: o pixel (%d, %d) já mostrava #%06X antes dela\n", i,
                         px, py, antes);
            ++antigas;
        }
        // Timed from before the request leaves: the agent may see the change, and the window
        // show it, while this process still waits for the X server's reply.
        const auto mudou = Relogio::now();
        XSetForeground(agente, gc, CORES_DA_MARCA[cor]);
        XFillRectangle(agente, DefaultRootWindow(agente), gc, 40, 40, 64, 64);
        XSync(agente, False);
        const auto limite = mudou + std::chrono::seconds(2);
        bool visto = cor_da_marca(o.pixel(px, py)) == cor;
        while (!visto && o.esperar_dano(limite))
            visto = cor_da_marca(o.pixel(px, py)) == cor;
        if (!visto) {
            std::fprintf(stderr, "mudança %d não apareceu em 2 s; o pixel (%d, %d) mostra #%06X\n",
                         i, px, py, o.pixel(px, py));
            ++perdidas;
            continue;
        }
        const double ms = std::chrono::duration<double, std::milli>(Relogio::now() - mudou).count();
        std::printf("%.3f\n", ms);
        std::fflush(stdout);
    }
    XCloseDisplay(agente);
    if (perdidas > 0)
        std::fprintf(stderr, "%d mudanças não apareceram em 2 s\n", perdidas);
    if (antigas > 0)
        std::fprintf(stderr, "%d vezes a janela voltou a mostrar a cor de uma marca anterior\n",
                     antigas);
    return 0;
}

// LR AR X Y L A [1:1]
std::optional<Vista> vista(int n, char** a) {
    if (n != 6 && !(n == 7 && std::string(a[6]) == "1:1"))
        return std::nullopt;
    Vista v{std::atoi(a[2]), std::atoi(a[3]), std::atoi(a[4]), std::atoi(a[5]),
            std::atoi(a[0]), std::atoi(a[1]), n == 6};
    if (v.largura <= 0 || v.altura <= 0 || v.largura_remota <= 0 || v.altura_remota <= 0)
        return std::nullopt;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string modo = argc > 1 ? argv[1] : "";
    if (modo == "quadros" && argc >= 5)
        if (auto v = vista(argc - 5, argv + 5))
            return quadros(std::atoi(argv[2]), std::atof(argv[3]), argv[4], *v);
    if (modo == "latencia" && argc >= 4)
        if (auto v = vista(argc - 4, argv + 4))
            return latencia(std::atoi(argv[2]), argv[3], *v);
    std::fputs(
        "uso: kiv-auxiliar-visualizador quadros PID S DISPLAY_AGENTE LR AR X Y L A [1:1] | "
        "latencia N DISPLAY_AGENTE LR AR X Y L A [1:1]\n",
        stderr);
    return 2;
}
