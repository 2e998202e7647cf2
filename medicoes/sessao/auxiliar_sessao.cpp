// Helper of medir-sessao, the session's end-to-end measurement:
//   kiv-auxiliar-sessao pintar-cheio [S]   repaints the whole screen at most 60 times a
//                                          second, with a pattern that moves, until killed
//                                          or, given S, for S seconds, then prints how many
//                                          repaints a second the X server took;
//   kiv-auxiliar-sessao pintar-marcas N    N times, every 200 ms, changes one 64 x 64 square
//                                          and prints the time (CLOCK_REALTIME, ns) once the
//                                          X server has it;
//   kiv-auxiliar-sessao referencia L A [S] CPU seconds of one bare tjCompress2 (quality 70,
//                                          4:4:4, fast DCT) of an L x A frame of that pattern,
//                                          the mean of 40 back to back or, given S, of one
//                                          every 33 ms for S seconds, like a 30 fps session
//                                          (run beside one, it sees the same load);
//   kiv-auxiliar-sessao carimbar           copies standard input, each line prefixed with
//                                          the time it arrived (CLOCK_REALTIME, ns).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "padrao.h"

namespace {

using kiv::medicoes::padrao;

std::int64_t agora_ns(clockid_t relogio) {
    timespec t{};
    clock_gettime(relogio, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int pintar_cheio(double segundos) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        return 1;
    }
    const int tela = DefaultScreen(d);
    const int largura = DisplayWidth(d, tela);
    const int altura = DisplayHeight(d, tela);
    // A few steps of the pattern made in advance and handed over in shared memory, so that
    // on a large screen the pace is the X server's own painting, not this program's drawing
    // or the copy through its socket.
    constexpr int PASSOS = kiv::medicoes::PASSOS_PADRAO;
    const std::size_t bytes = std::size_t{4} * largura * altura;
    std::vector<std::vector<std::uint32_t>> quadros(PASSOS);
    for (int p = 0; p < PASSOS; ++p) {
        quadros[p].resize(std::size_t(largura) * altura);
        padrao(quadros[p], largura, altura, p);
    }
    XShmSegmentInfo shm{};
    XImage* imagem = nullptr;
    if (XShmQueryExtension(d)) {
        imagem =
            XShmCreateImage(d, DefaultVisual(d, tela), 24, ZPixmap, nullptr, &shm, largura, altura);
        shm.shmid = imagem ? shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600) : -1;
        if (shm.shmid >= 0) {
            shm.shmaddr = imagem->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
            shm.readOnly = False;
            XShmAttach(d, &shm);
            XSync(d, False);
            shmctl(shm.shmid, IPC_RMID, nullptr);
        } else {
            imagem = nullptr;
        }
    }
    std::vector<std::uint32_t> pixels(imagem ? 0 : std::size_t(largura) * altura);
    if (imagem == nullptr) {
        imagem = XCreateImage(d, DefaultVisual(d, tela), 24, ZPixmap, 0,
                              reinterpret_cast<char*>(pixels.data()), largura, altura, 32, 0);
    }
    const bool compartilhada = !pixels.data();
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    const auto inicio = std::chrono::steady_clock::now();
    const auto fim = inicio + std::chrono::duration<double>(segundos);
    int vezes = 0;
    for (;; ++vezes) {
        if (segundos > 0 && std::chrono::steady_clock::now() >= fim) {
            break;
        }
        std::memcpy(imagem->data, quadros[vezes % PASSOS].data(), bytes);
        if (compartilhada) {
            XShmPutImage(d, DefaultRootWindow(d), gc, imagem, 0, 0, 0, 0, largura, altura, False);
        } else {
            XPutImage(d, DefaultRootWindow(d), gc, imagem, 0, 0, 0, 0, largura, altura);
        }
        XSync(d, False);  // painted: the next copy may overwrite the image
        std::this_thread::sleep_until(inicio + std::chrono::microseconds(16667) * (vezes + 1));
    }
    const double gasto =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    std::printf("%.1f\n", gasto > 0 ? vezes / gasto : 0.0);
    return 0;
}

int pintar_marcas(int vezes) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        return 1;
    }
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    for (int i = 0; i < vezes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        XSetForeground(d, gc, (i % 2) != 0 ? 0xFF2020 : 0x2020FF);
        XFillRectangle(d, DefaultRootWindow(d), gc, 40, 40, 64, 64);
        XSync(d, False);
        std::printf("%lld\n", static_cast<long long>(agora_ns(CLOCK_REALTIME)));
        std::fflush(stdout);
    }
    XCloseDisplay(d);
    return 0;
}

int referencia(int largura, int altura, double segundos) {
    std::vector<std::uint32_t> pixels(std::size_t(largura) * altura);
    tjhandle h = tjInitCompress();
    std::vector<unsigned char> destino(tjBufSize(largura, altura, TJSAMP_444));
    const bool ritmado = segundos > 0;
    const auto inicio = std::chrono::steady_clock::now();
    const auto fim = inicio + std::chrono::duration<double>(segundos);
    std::int64_t gasto = 0;
    int vezes = 0;
    for (;; ++vezes) {
        if (ritmado ? std::chrono::steady_clock::now() >= fim : vezes == 40) {
            break;
        }
        padrao(pixels, largura, altura, vezes);
        unsigned char* saida = destino.data();
        unsigned long tamanho = destino.size();
        const std::int64_t antes = agora_ns(CLOCK_PROCESS_CPUTIME_ID);
        if (tjCompress2(h, reinterpret_cast<const unsigned char*>(pixels.data()), largura,
                        4 * largura, altura, TJPF_BGRX, &saida, &tamanho, TJSAMP_444, 70,
                        TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
            return 1;
        }
        gasto += agora_ns(CLOCK_PROCESS_CPUTIME_ID) - antes;
        if (ritmado) {
            std::this_thread::sleep_until(inicio + std::chrono::milliseconds(33) * (vezes + 1));
        }
    }
    tjDestroy(h);
    std::printf("%.6f\n", vezes > 0 ? double(gasto) / vezes / 1e9 : 0.0);
    return 0;
}

int carimbar() {
    for (std::string linha; std::getline(std::cin, linha);) {
        std::printf("%lld %s\n", static_cast<long long>(agora_ns(CLOCK_REALTIME)), linha.c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string modo = argc > 1 ? argv[1] : "";
    if (modo == "pintar-cheio" && (argc == 2 || argc == 3)) {
        return pintar_cheio(argc == 3 ? std::atof(argv[2]) : 0);
    }
    if (modo == "pintar-marcas" && argc == 3) {
        return pintar_marcas(std::atoi(argv[2]));
    }
    if (modo == "referencia" && (argc == 4 || argc == 5)) {
        return referencia(std::atoi(argv[2]), std::atoi(argv[3]),
                          argc == 5 ? std::atof(argv[4]) : 0);
    }
    if (modo == "carimbar") {
        return carimbar();
    }
    std::fputs(
        "uso: kiv-auxiliar-sessao pintar-cheio [S] | pintar-marcas N | referencia L A [S] | "
        "carimbar\n",
        stderr);
    return 2;
}
