#include "protocolo/tcp_linux.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kiv::protocolo {

namespace {

constexpr int BACKLOG_ESCUTA = 4;
// A dead peer is noticed after about 10 s idle + 5 probes 2 s apart.
constexpr int KEEPALIVE_OCIOSO_S = 10;
constexpr int KEEPALIVE_INTERVALO_S = 2;
constexpr int KEEPALIVE_SONDAS = 5;
// Lets a large frame message reach the kernel in one go, so the frame loop seldom blocks.
constexpr int BUFFER_ENVIO_BYTES = 4 * 1024 * 1024;

// How often a write blocked under a send limit looks at the send queue: often enough to see
// the peer taking bytes well within the limit, seldom enough to cost nothing.
int64_t passo_de_espera(int64_t limite_ms) {
    return std::clamp<int64_t>(limite_ms / 8, 10, 1000);
}

const char* const TEXTO_PORTA_EM_USO = "a porta já está em uso (outro agente aberto?)";

// Owns a descriptor until it is handed on with `soltar`.
class DescritorUnico {
  public:
    explicit DescritorUnico(int descritor) : descritor_(descritor) {}
    ~DescritorUnico() {
        if (descritor_ >= 0) {
            ::close(descritor_);
        }
    }
    DescritorUnico(const DescritorUnico&) = delete;
    DescritorUnico& operator=(const DescritorUnico&) = delete;
    int get() const { return descritor_; }
    int soltar() { return std::exchange(descritor_, -1); }

  private:
    int descritor_;
};

void definir_opcao(int descritor, int nivel, int opcao, int valor) {
    // Best effort: a connection without one of these tunings still works.
    (void)::setsockopt(descritor, nivel, opcao, &valor, sizeof valor);
}

std::string texto_do_par(const sockaddr_in6& endereco) {
    char texto[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &endereco.sin6_addr, texto, sizeof texto) == nullptr) {
        return {};
    }
    std::string resultado = texto;
    // IPv4 clients arrive as IPv4-mapped addresses; users know them in dotted form.
    if (resultado.size() > 6 && resultado.compare(0, 7, "::ffff:") == 0) {
        resultado.erase(0, 7);
    }
    return resultado;
}

}  // namespace

ConexaoLinux::ConexaoLinux(int descritor, std::string endereco)
    : descritor_(descritor), endereco_(std::move(endereco)) {}

ConexaoLinux::~ConexaoLinux() {
    fechar();
    ::close(descritor_);
}

bool ConexaoLinux::escrever(const uint8_t* dados, size_t tamanho) {
    return escrever_par(dados, tamanho, nullptr, 0);
}

bool ConexaoLinux::esperar_envio(Relogio::time_point& progresso) {
    int fila = -1;  // bytes still in the send queue at the last look
    for (;;) {
        if (fechado_.load()) {
            return false;
        }
        const int64_t limite = limite_envio_ms_.load();
        int espera = -1;
        if (limite > 0) {
            const Relogio::time_point agora = Relogio::now();
            // Room for a write shows only once a good part of the buffer has drained, which
            // on a slow link can take longer than the limit while the peer does read: the
            // queue shrinking is what tells the peer is taking bytes.
            int atual = 0;
            if (::ioctl(descritor_, SIOCOUTQ, &atual) == 0) {
                if (fila >= 0 && atual < fila) {
                    progresso = agora;
                }
                fila = atual;
            }
            const auto resta = std::chrono::ceil<std::chrono::milliseconds>(
                progresso + std::chrono::milliseconds(limite) - agora);
            if (resta.count() <= 0) {
                // Part of a packet may be out already: the stream cannot go on.
                esgotado_.store(true);
                fechar();
                return false;
            }
            espera = static_cast<int>(std::min<int64_t>(resta.count(), passo_de_espera(limite)));
        }
        // A shutdown (fechar, interromper_envio) wakes the poll: the socket then reports
        // itself writable and the next send fails.
        pollfd p = {descritor_, POLLOUT, 0};
        const int r = ::poll(&p, 1, espera);
        if (r > 0) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool ConexaoLinux::escrever_par(const uint8_t* primeiro, size_t tamanho_primeiro,
                                const uint8_t* segundo, size_t tamanho_segundo) {
    iovec partes[2] = {{const_cast<uint8_t*>(primeiro), tamanho_primeiro},
                       {const_cast<uint8_t*>(segundo), tamanho_segundo}};
    return escrever_iovecs(partes, 2);
}

bool ConexaoLinux::escrever_partes(const Parte* partes, size_t n) {
    // Several packets per system call, in bounded groups: the kernel takes at most IOV_MAX
    // pieces per call.
    constexpr size_t GRUPO = 64;
    iovec v[GRUPO];
    for (size_t i = 0; i < n; i += GRUPO) {
        const size_t k = std::min(GRUPO, n - i);
        for (size_t j = 0; j < k; ++j) {
            v[j] = {const_cast<uint8_t*>(partes[i + j].dados), partes[i + j].tamanho};
        }
        if (!escrever_iovecs(v, k)) {
            return false;
        }
    }
    return true;
}

bool ConexaoLinux::escrever_iovecs(iovec* partes, size_t quantas) {
    iovec* atual = partes;
    size_t restantes = quantas;
    // Never blocks in the system call: waiting happens in esperar_envio, which counts the
    // send limit from the last sign of the peer taking bytes.
    Relogio::time_point progresso = Relogio::now();
    while (!fechado_.load()) {
        while (restantes > 0 && atual->iov_len == 0) {
            ++atual;
            --restantes;
        }
        if (restantes == 0) {
            return true;
        }
        msghdr mensagem = {};
        mensagem.msg_iov = atual;
        mensagem.msg_iovlen = restantes;
        ssize_t n = ::sendmsg(descritor_, &mensagem, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            progresso = Relogio::now();
            // Drop what went out: whole parts first, then the front of a part sent in part.
            size_t enviados = static_cast<size_t>(n);
            while (enviados > 0 && restantes > 0 && enviados >= atual->iov_len) {
                enviados -= atual->iov_len;
                atual->iov_len = 0;
                ++atual;
                --restantes;
            }
            if (enviados > 0) {
                atual->iov_base = static_cast<uint8_t*>(atual->iov_base) + enviados;
                atual->iov_len -= enviados;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!esperar_envio(progresso)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return false;
}

bool ConexaoLinux::ler(uint8_t* buffer, size_t tamanho) {
    size_t recebidos = 0;
    while (!fechado_.load()) {
        if (recebidos == tamanho) {
            return true;
        }
        ssize_t n = ::recv(descritor_, buffer + recebidos, tamanho - recebidos, 0);
        if (n > 0) {
            recebidos += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // 0 is the peer's end of stream; EAGAIN is the receive time-out.
            return false;
        }
    }
    return false;
}

size_t ConexaoLinux::bytes_a_ler() {
    int n = 0;
    if (fechado_.load() || ::ioctl(descritor_, FIONREAD, &n) != 0 || n < 0) {
        return 0;
    }
    return static_cast<size_t>(n);
}

void ConexaoLinux::definir_timeout(int64_t milissegundos) {
    timeval limite = {};
    if (milissegundos > 0) {
        limite.tv_sec = static_cast<time_t>(milissegundos / 1000);
        limite.tv_usec = static_cast<suseconds_t>((milissegundos % 1000) * 1000);
    }
    (void)::setsockopt(descritor_, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
}

void ConexaoLinux::fechar() {
    if (!fechado_.exchange(true)) {
        ::shutdown(descritor_, SHUT_RDWR);
    }
}

void ConexaoLinux::definir_limite_envio(int64_t milissegundos) {
    limite_envio_ms_.store(milissegundos > 0 ? milissegundos : 0);
}

void ConexaoLinux::encerrar_envio() {
    if (!fechado_.load()) {
        ::shutdown(descritor_, SHUT_WR);
    }
}

void ConexaoLinux::interromper_envio() {
    // The half close wakes a send blocked on a full buffer; it fails with EPIPE.
    encerrar_envio();
}

std::string ConexaoLinux::endereco_dazovo() const {
    return endereco_;
}

ServidorLinux::ServidorLinux(int descritor) : descritor_(descritor) {}

ServidorLinux::~ServidorLinux() {
    fechar();
    ::close(descritor_);
}

std::unique_ptr<Conexao> ServidorLinux::aceitar() {
    while (!fechado_.load()) {
        sockaddr_in6 par = {};
        socklen_t tamanho = sizeof par;
        int novo = ::accept4(descritor_, reinterpret_cast<sockaddr*>(&par), &tamanho, SOCK_CLOEXEC);
        if (novo < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return nullptr;
        }
        DescritorUnico conexao(novo);
        if (fechado_.load()) {
            return nullptr;
        }
        definir_opcao(novo, IPPROTO_TCP, TCP_NODELAY, 1);
        definir_opcao(novo, SOL_SOCKET, SO_KEEPALIVE, 1);
        definir_opcao(novo, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_OCIOSO_S);
        definir_opcao(novo, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVALO_S);
        definir_opcao(novo, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_SONDAS);
        definir_opcao(novo, SOL_SOCKET, SO_SNDBUF, BUFFER_ENVIO_BYTES);
        std::string endereco = texto_do_par(par);
        return std::make_unique<ConexaoLinux>(conexao.soltar(), std::move(endereco));
    }
    return nullptr;
}

void ServidorLinux::fechar() {
    // On Linux a shutdown of a listening socket makes a blocked accept fail at once.
    if (!fechado_.exchange(true)) {
        ::shutdown(descritor_, SHUT_RDWR);
    }
}

uint16_t ServidorLinux::porta() const {
    sockaddr_in6 local = {};
    socklen_t tamanho = sizeof local;
    if (::getsockname(descritor_, reinterpret_cast<sockaddr*>(&local), &tamanho) != 0) {
        return 0;
    }
    return ntohs(local.sin6_port);
}

std::unique_ptr<ServidorTcp> criar_servidor(uint16_t porta, std::string& erro) {
    DescritorUnico escuta(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (escuta.get() < 0) {
        erro = std::strerror(errno);
        return nullptr;
    }
    // One socket for both families; IPv4 clients appear as IPv4-mapped addresses.
    definir_opcao(escuta.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    // The connections of the last session sit in TIME_WAIT on this port for about a minute;
    // without this the agent could not be restarted on its port until they expire. Linux
    // still refuses a bind next to a socket that listens, so a second agent is still told
    // that the port is in use.
    definir_opcao(escuta.get(), SOL_SOCKET, SO_REUSEADDR, 1);

    sockaddr_in6 endereco = {};
    endereco.sin6_family = AF_INET6;
    endereco.sin6_addr = in6addr_any;
    endereco.sin6_port = htons(porta);
    if (::bind(escuta.get(), reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco) != 0 ||
        ::listen(escuta.get(), BACKLOG_ESCUTA) != 0) {
        int codigo = errno;
        erro = codigo == EADDRINUSE ? TEXTO_PORTA_EM_USO : std::strerror(codigo);
        return nullptr;
    }
    return std::make_unique<ServidorLinux>(escuta.soltar());
}

}  // namespace kiv::protocolo
