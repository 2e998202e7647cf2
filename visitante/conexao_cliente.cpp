/*
 * Turns a typed destination into host and port, and opens the TCP connection to it. conectar
 * resolves the host, tries the addresses in the order the resolver gave them, and hands the first
 * connected socket to a ConexaoLinux. One eventfd, written by the stop callback, is watched by the
 * name lookup and by each connect wait, so a single stop request ends whichever is running.
 * Failures come back as an empty result with the reason in erro.
 */
#include "visitante/conexao_cliente.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/resolucao.h"
#include "protocolo/tcp_linux.h"

namespace kiv::visitante {

namespace {

// Frees the resolver's list on every way out of conectar. It starts null because getaddrinfo may
// fail without giving a list.
struct ListaEnderecos {
    addrinfo* lista = nullptr;
    ~ListaEnderecos() {
        if (lista != nullptr)
            freeaddrinfo(lista);
    }
};

// Closes the descriptor at the end of the scope; a negative fd means there is nothing to close,
// which is also how a socket is handed over.
struct Descritor {
    int fd;
    ~Descritor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Connects one socket within the limit; false with errno set otherwise (ECANCELED when
// `despertar`, the eventfd a stop request signals, became readable first).
bool conectar_com_limite(int fd, const sockaddr* endereco, socklen_t tamanho,
                         std::chrono::milliseconds limite, int despertar) {
    // The original flags are kept so the last step can put them back. On failure the socket stays
    // non-blocking, which does not matter because the caller closes it.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    if (::connect(fd, endereco, tamanho) != 0) {
        if (errno != EINPROGRESS)
            return false;
        // Fixed once, before the loop, so a wait restarted after a signal does not get the full
        // limit again.
        const auto prazo = std::chrono::steady_clock::now() + limite;
        for (;;) {
            // Rounded up: with 0.4 ms left, poll waits 1 ms, where truncation would give 0 and
            // report a timeout before the deadline.
            const auto resta = std::chrono::ceil<std::chrono::milliseconds>(
                prazo - std::chrono::steady_clock::now());
            if (resta.count() <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            pollfd p[2] = {{fd, POLLOUT, 0}, {despertar, POLLIN, 0}};
            const int n = ::poll(p, 2, static_cast<int>(resta.count()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            // Looked at before the socket, so a stop wins when both are ready. When poll times out
            // neither entry is set, and the next turn of the loop ends with ETIMEDOUT.
            if (p[1].revents != 0) {
                errno = ECANCELED;
                return false;
            }
            if (p[0].revents != 0)
                break;
        }
        // Readiness only says that the attempt is over; SO_ERROR tells a connection from a
        // refusal, and is copied to errno for the caller's message.
        int erro = 0;
        socklen_t t = sizeof erro;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &t) != 0)
            return false;
        if (erro != 0) {
            errno = erro;
            return false;
        }
    }
    // Back to the original mode, since the connection's user expects a blocking socket.
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

std::optional<Destino> interpretar_destino(std::string_view texto, std::string& erro) {
    Destino destino;
    std::string_view porta;
    if (!texto.empty() && texto.front() == '[') {
        size_t fecha = texto.find(']');
        if (fecha == std::string_view::npos) {
            erro = fmt::format("endereço inválido \"{}\": falta o \"]\"", texto);
            return std::nullopt;
        }
        // "[::1]:7450" gives the host "::1" and the port "7450"; "[]" gives an empty host, refused
        // further down.
        destino.host = std::string(texto.substr(1, fecha - 1));
        std::string_view depois = texto.substr(fecha + 1);
        if (!depois.empty()) {
            if (depois.front() != ':') {
                erro = fmt::format("endereço inválido \"{}\"", texto);
                return std::nullopt;
            }
            porta = depois.substr(1);
            // An empty porta means that no port was written. The "-" makes "[::1]:" fail as a bad
            // number instead of quietly taking the default port; "host:" below gets the same
            // treatment.
            if (porta.empty())
                porta = "-";
        }
    } else {
        size_t dois_pontos = texto.find(':');
        if (dois_pontos != std::string_view::npos &&
            texto.find(':', dois_pontos + 1) == std::string_view::npos) {
            destino.host = std::string(texto.substr(0, dois_pontos));
            porta = texto.substr(dois_pontos + 1);
            if (porta.empty())
                porta = "-";
        } else {
            destino.host = std::string(texto);
        }
    }
    if (destino.host.empty()) {
        erro = fmt::format("endereço inválido \"{}\": falta o computador", texto);
        return std::nullopt;
    }
    if (!porta.empty()) {
        unsigned valor = 0;
        auto [fim, e] = std::from_chars(porta.data(), porta.data() + porta.size(), valor);
        // The number must take up the whole text: "80x" stops at the x, "-1" does not parse as
        // unsigned, and 70000 parses but is out of range.
        if (e != std::errc() || fim != porta.data() + porta.size() || valor < 1 || valor > 65535) {
            erro = fmt::format("porta inválida \"{}\" (de 1 a 65535)", porta);
            return std::nullopt;
        }
        destino.porta = static_cast<uint16_t>(valor);
    }
    return destino;
}

std::unique_ptr<protocolo::Conexao> conectar(const Destino& destino,
                                             std::chrono::milliseconds limite, std::string& erro,
                                             std::stop_token parada) {
    // A stop request wakes the connect's wait through this descriptor.
    Descritor despertar{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (despertar.fd < 0) {
        erro = fmt::format("não foi possível conectar a {} porta {}: {}", destino.host,
                           destino.porta, std::strerror(errno));
        return nullptr;
    }
    // Declared after despertar, so it is destroyed first; its destructor waits for a callback
    // running on another thread, and the write cannot reach a closed descriptor. If the stop was
    // already requested, the callback runs right here.
    std::stop_callback ao_parar(parada, [fd = despertar.fd] {
        const uint64_t um = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &um, sizeof um);
    });
    addrinfo dicas{};
    dicas.ai_family = AF_UNSPEC;
    dicas.ai_socktype = SOCK_STREAM;
    dicas.ai_flags = AI_ADDRCONFIG;
    ListaEnderecos enderecos;
    std::string porta = std::to_string(destino.porta);
    // A numeric address needs no resolver: at once, on this thread. A name may wait on a
    // name server that never answers, which a stop request must not wait for.
    dicas.ai_flags = AI_ADDRCONFIG | AI_NUMERICHOST;
    int r = ::getaddrinfo(destino.host.c_str(), porta.c_str(), &dicas, &enderecos.lista);
    // With AI_NUMERICHOST this result means that the host is not a numeric address, so it is
    // looked up as a name. Other errors go straight to the message below.
    if (r == EAI_NONAME) {
        dicas.ai_flags = AI_ADDRCONFIG;
        base::ListaEnderecos lista;
        // No deadline of its own: limite covers only the connection attempts, and the wait for the
        // name is ended by an answer or by despertar.
        const std::optional<int> resposta =
            base::resolver_nome(destino.host, porta, dicas, despertar.fd,
                                std::chrono::steady_clock::time_point::max(), lista);
        if (!resposta) {
            erro = "conexão cancelada";
            return nullptr;
        }
        r = *resposta;
        enderecos.lista = lista.release();
    }
    if (r != 0) {
        erro = fmt::format("não foi possível encontrar \"{}\": {}", destino.host, gai_strerror(r));
        return nullptr;
    }
    int ultimo_erro = 0;
    for (addrinfo* a = enderecos.lista; a != nullptr; a = a->ai_next) {
        // Scoped to one turn of the loop, so a failed socket is closed before the next address is
        // tried.
        Descritor fd{::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol)};
        if (fd.fd < 0) {
            ultimo_erro = errno;
            continue;
        }
        if (!conectar_com_limite(fd.fd, a->ai_addr, a->ai_addrlen, limite, despertar.fd)) {
            // Saved at once, because closing the socket at the end of this turn may change errno.
            // Only the last address's error reaches the message.
            ultimo_erro = errno;
            if (ultimo_erro == ECANCELED)
                break;
            continue;
        }
        int um = 1;
        // Small input packets and acknowledgements must not wait for Nagle's timer.
        (void)::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
        // Leaves -1 behind so that the Descritor does not close the socket now passed to the
        // connection.
        int descritor = std::exchange(fd.fd, -1);
        return std::make_unique<protocolo::ConexaoLinux>(descritor, destino.host);
    }
    erro = ultimo_erro == ECANCELED
               ? std::string("conexão cancelada")
               : fmt::format("não foi possível conectar a {} porta {}: {}", destino.host,
                             destino.porta, std::strerror(ultimo_erro));
    return nullptr;
}

}  // namespace kiv::visitante
