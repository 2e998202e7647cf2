// kiv-teste-dns-mudo ARQUIVO PROGRAMA [ARGUMENTOS...]: runs the program in a network and
// mount namespace of its own (root only) where the only name server is a socket on
// 127.0.0.1:53 that takes every query and never answers, so getaddrinfo of any name not in
// /etc/hosts hangs for minutes, as behind a broken network. ARQUIVO is where the
// resolv.conf pointing there is written (a private file of the caller's). Prints "CONSULTA"
// on standard output when the first query arrives; exits with the program's code
// (128 + signal when it was killed), or 125 when the namespace could not be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

constexpr int FALHA = 125;

int falhar(const char* etapa) {
    std::fprintf(stderr, "kiv-teste-dns-mudo: %s: %s\n", etapa, std::strerror(errno));
    return FALHA;
}

bool ligar_loopback() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    ifreq pedido{};
    std::strncpy(pedido.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &pedido) == 0;
    pedido.ifr_flags = static_cast<short>(pedido.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &pedido) == 0;
    close(s);
    return ok;
}

int codigo_de(int estado) {
    if (WIFEXITED(estado)) {
        return WEXITSTATUS(estado);
    }
    return WIFSIGNALED(estado) ? 128 + WTERMSIG(estado) : FALHA;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("uso: kiv-teste-dns-mudo ARQUIVO PROGRAMA [ARGUMENTOS...]\n", stderr);
        return 2;
    }
    std::ofstream(argv[1]) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return falhar("unshare");
    }
    // Nothing mounted here may reach the caller's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return falhar("mount /");
    }
    if (mount(argv[1], "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return falhar("mount resolv.conf");
    }
    if (!ligar_loopback()) {
        return falhar("lo");
    }
    const int mudo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_port = htons(53);
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (mudo < 0 || bind(mudo, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) {
        return falhar("bind 127.0.0.1:53");
    }

    const pid_t filho = fork();
    if (filho < 0) {
        return falhar("fork");
    }
    if (filho == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    // The child's end and the first query, whichever comes first; the queries are left
    // unread, so the resolver never gets an answer nor an error.
    const int fim = static_cast<int>(syscall(SYS_pidfd_open, filho, 0));
    bool avisado = false;
    while (fim >= 0) {
        pollfd p[2] = {{fim, POLLIN, 0}, {mudo, static_cast<short>(avisado ? 0 : POLLIN), 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        if (p[0].revents != 0) {
            break;
        }
        if (p[1].revents != 0 && !avisado) {
            avisado = true;
            std::puts("CONSULTA");
            std::fflush(stdout);
        }
    }
    int estado = 0;
    while (waitpid(filho, &estado, 0) < 0 && errno == EINTR) {
    }
    return codigo_de(estado);
}
