#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/resolucao.h"
#include "servidor/canal_websocket.h"
#include "servidor/canal_websocket_tcp.h"
#include "servidor/websocket_detalhes.h"

namespace kiv::servidor {

namespace {

using ws::Relogio;

constexpr auto PRAZO_CONEXAO = std::chrono::seconds(15);
constexpr size_t BLOCO_CABECA = 2048;
constexpr size_t LIMITE_CABECA = 8191;

using base::ListaEnderecos;

// Waits for `fd` to have `eventos` until the deadline; false when the deadline passed, poll
// failed or `despertar` (the eventfd that a stop request or closing signals) is readable.
bool esperar_evento(int fd, short eventos, int despertar, Relogio::time_point prazo) {
    for (;;) {
        const auto resta =
            std::chrono::duration_cast<std::chrono::milliseconds>(prazo - Relogio::now());
        if (resta.count() < 1) {
            return false;
        }
        pollfd p[2] = {{fd, eventos, 0}, {despertar, POLLIN, 0}};
        const int r = poll(p, 2, static_cast<int>(std::min<int64_t>(resta.count(), 1 << 30)));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0 || p[1].revents != 0) {
            return false;
        }
        if (p[0].revents != 0) {
            return true;
        }
    }
}

// What ended a wait that gave up: the stop request, the deadline, or else `senao`.
FalhaConexao motivo_da_espera(int despertar, Relogio::time_point prazo, FalhaConexao senao) {
    pollfd p{despertar, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
        return FalhaConexao::cancelada;
    }
    // esperar_evento gives up with less than a millisecond left.
    if (Relogio::now() + std::chrono::milliseconds(1) >= prazo) {
        return FalhaConexao::tempo_esgotado;
    }
    return senao;
}

// The kind of a failed connect(2), from its errno.
FalhaConexao falha_do_connect(int codigo) {
    switch (codigo) {
        case ECONNREFUSED:
            return FalhaConexao::recusada;
        case ETIMEDOUT:
            return FalhaConexao::tempo_esgotado;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case EADDRNOTAVAIL:
        case EAFNOSUPPORT:
            return FalhaConexao::inalcancavel;
        default:
            return FalhaConexao::outra;
    }
}

bool esperar_conexao(int fd, int despertar, Relogio::time_point prazo, FalhaConexao& falha) {
    if (!esperar_evento(fd, POLLOUT, despertar, prazo)) {
        falha = motivo_da_espera(despertar, prazo, FalhaConexao::outra);
        return false;
    }
    int erro = 0;
    socklen_t tamanho = sizeof erro;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &tamanho) != 0) {
        falha = FalhaConexao::outra;
        return false;
    }
    if (erro != 0) {
        falha = falha_do_connect(erro);
        return false;
    }
    return true;
}

// The addresses of `host`, or null when the name is unknown, the deadline passed or the
// stop was signalled on `despertar` first.
ListaEnderecos resolver(const std::string& host, uint16_t porta, int despertar,
                        Relogio::time_point prazo) {
    addrinfo dicas{};
    dicas.ai_family = AF_UNSPEC;
    dicas.ai_socktype = SOCK_STREAM;
    ListaEnderecos lista;
    const std::optional<int> codigo =
        base::resolver_nome(host, std::to_string(porta), dicas, despertar, prazo, lista);
    if (!codigo || *codigo != 0) {
        return {};  // no thread to spare counts as an unknown name
    }
    return lista;
}

// On failure `texto` holds the message without its "Conexão: "/"Proxy: " prefix, and
// `falha` its kind (that of the last address tried).
base::Descritor conectar_tcp(const std::string& host, uint16_t porta, int despertar,
                             Relogio::time_point prazo, std::string& texto, FalhaConexao& falha) {
    ListaEnderecos lista = resolver(host, porta, despertar, prazo);
    if (!lista) {
        falha = motivo_da_espera(despertar, prazo, FalhaConexao::inalcancavel);
        texto = "servidor não encontrado (DNS).";
        return {};
    }
    falha = FalhaConexao::outra;
    for (const addrinfo* a = lista.get(); a != nullptr; a = a->ai_next) {
        base::Descritor s(
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!s.valido()) {
            falha = FalhaConexao::outra;
            continue;
        }
        if (connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS && errno != EINTR) {
                falha = falha_do_connect(errno);
                continue;
            }
            if (!esperar_conexao(s.get(), despertar, prazo, falha)) {
                if (falha == FalhaConexao::cancelada || falha == FalhaConexao::tempo_esgotado) {
                    break;  // no time left for the other addresses either
                }
                continue;
            }
        }
        const int um = 1;
        const int ocioso = 30;
        setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
        setsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, &um, sizeof um);
        setsockopt(s.get(), IPPROTO_TCP, TCP_KEEPIDLE, &ocioso, sizeof ocioso);
        return s;
    }
    texto = "não foi possível conectar ao servidor.";
    return {};
}

struct RespostaHttp {
    std::string cabeca;  // up to and including the "\r\n" of the last header line
    int status = 0;
    std::vector<uint8_t> resto;  // bytes after the blank line
};

std::optional<RespostaHttp> ler_cabeca(TransporteWeb& t, Relogio::time_point prazo) {
    std::string recebido;
    uint8_t bloco[BLOCO_CABECA];
    for (;;) {
        const size_t fim = recebido.find("\r\n\r\n");
        if (fim != std::string::npos) {
            RespostaHttp r;
            r.cabeca = recebido.substr(0, fim + 2);
            r.status = ws::status_http(r.cabeca);
            r.resto.assign(recebido.begin() + static_cast<std::ptrdiff_t>(fim + 4), recebido.end());
            return r;
        }
        if (recebido.size() > LIMITE_CABECA) {
            return std::nullopt;
        }
        const size_t n = t.ler(bloco, sizeof bloco, prazo);
        if (n == 0) {
            return std::nullopt;
        }
        recebido.append(reinterpret_cast<const char*>(bloco), n);
    }
}

bool escrever_texto(TransporteWeb& t, const std::string& texto, Relogio::time_point prazo) {
    return t.escrever(reinterpret_cast<const uint8_t*>(texto.data()), texto.size(), prazo);
}

// CONNECT through the proxy; the request carries the credentials and is wiped after.
// With no answer, `falha` is protocolo (the caller tells a stop or the deadline apart).
bool atravessar_proxy(TransporteWeb& t, const ws::EnderecoServidor& e, const ws::Proxy& proxy,
                      Relogio::time_point prazo, std::string& erro, FalhaConexao& falha) {
    const std::string alvo = ws::alvo_connect(e);
    std::string pedido;
    pedido.reserve(64 + 2 * alvo.size() + proxy.credenciais.size());
    pedido += "CONNECT ";
    pedido += alvo;
    pedido += " HTTP/1.1\r\nHost: ";
    pedido += alvo;
    pedido += "\r\n";
    if (!proxy.credenciais.empty()) {
        pedido += "Proxy-Authorization: ";
        pedido += proxy.credenciais;
        pedido += "\r\n";
    }
    pedido += "\r\n";
    const bool enviado = escrever_texto(t, pedido, prazo);
    sodium_memzero(pedido.data(), pedido.size());
    int status = 0;
    if (enviado) {
        if (auto r = ler_cabeca(t, prazo)) {
            status = r->status;
            // Bytes after the head would be read by nobody: the TLS handshake starts clean.
            if (status == 200 && r->resto.empty()) {
                return true;
            }
        }
    }
    falha = status != 0 && status != 200 ? FalhaConexao::proxy_recusou : FalhaConexao::protocolo;
    erro = fmt::format("O proxy recusou a conexão (HTTP {}).", status);
    return false;
}

}  // namespace

namespace ws {

std::unique_ptr<CanalWebSocket> conectar_ate(std::string_view url, std::string& erro,
                                             FalhaConexao& falha, Relogio::time_point prazo,
                                             std::stop_token parada) {
    // Until something more precise is known: a fault of this machine.
    falha = FalhaConexao::outra;
    const auto endereco = analisar_url(url);
    if (!endereco) {
        erro = "Endereço do servidor inválido (use wss://).";
        return nullptr;
    }
    std::optional<Proxy> proxy;
    if (!ignorar_proxy(endereco->host)) {
        proxy = escolher_proxy(endereco->tls);
    }

    // One wake descriptor for every wait of the connection, from name resolution to the
    // upgrade reply: a stop request signals it, and the transport keeps a duplicate of it
    // (the same eventfd) for its own closing. This one outlives the callback.
    base::Descritor despertar(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!despertar.valido()) {
        erro = (proxy ? "Proxy: " : "Conexão: ") +
               std::string("não foi possível conectar ao servidor.");
        return nullptr;
    }
    std::stop_callback ao_parar(parada, [fd = despertar.get()] {
        const uint64_t um = 1;
        [[maybe_unused]] ssize_t n = write(fd, &um, sizeof um);
    });

    // A wait of the stream that gave up: the stop, the deadline, or the peer's fault.
    auto falha_da_espera = [&] {
        return motivo_da_espera(despertar.get(), prazo, FalhaConexao::protocolo);
    };

    std::string texto;
    base::Descritor socket =
        proxy ? conectar_tcp(proxy->host, proxy->porta, despertar.get(), prazo, texto, falha)
              : conectar_tcp(endereco->host, endereco->porta, despertar.get(), prazo, texto, falha);
    if (!socket.valido()) {
        erro = (proxy ? "Proxy: " : "Conexão: ") + texto;
        // Only the proxy was tried: the server's own address is for it to reach.
        if (proxy && falha == FalhaConexao::inalcancavel)
            falha = FalhaConexao::proxy_inalcancavel;
        else if (proxy && falha == FalhaConexao::recusada)
            falha = FalhaConexao::proxy_fechado;
        return nullptr;
    }
    base::Descritor copia_despertar(fcntl(despertar.get(), F_DUPFD_CLOEXEC, 0));
    if (!copia_despertar.valido()) {
        erro = (proxy ? "Proxy: " : "Conexão: ") +
               std::string("não foi possível conectar ao servidor.");
        return nullptr;
    }
    auto transporte =
        std::make_unique<TransporteWeb>(std::move(socket), std::move(copia_despertar));

    if (proxy && !atravessar_proxy(*transporte, *endereco, *proxy, prazo, erro, falha)) {
        if (falha == FalhaConexao::protocolo) {
            falha = falha_da_espera();
        }
        return nullptr;
    }
    proxy.reset();

    if (endereco->tls) {
        SSL_CTX* contexto = contexto_tls();
        if (contexto == nullptr) {
            erro = "TLS indisponível.";
            return nullptr;
        }
        if (!transporte->iniciar_tls(contexto, endereco->host, prazo, erro, falha)) {
            if (falha == FalhaConexao::protocolo) {
                falha = falha_da_espera();
            }
            return nullptr;
        }
    }

    uint8_t bruta[16];
    if (!preencher_aleatorio(bruta, sizeof bruta)) {
        // The key must be unpredictable; without randomness there is nothing to send.
        erro = "Conexão com o servidor perdida.";
        return nullptr;
    }
    const std::string chave = base64(bruta, sizeof bruta);
    const std::string pedido = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\nUser-Agent: KIV Dazovo "
        "Dadevi\r\n\r\n",
        endereco->caminho, valor_host(*endereco), chave);
    if (!escrever_texto(*transporte, pedido, prazo)) {
        falha = falha_da_espera();
        erro = "Conexão com o servidor perdida.";
        return nullptr;
    }
    auto resposta = ler_cabeca(*transporte, prazo);
    if (!resposta) {
        falha = falha_da_espera();
        erro = "Conexão com o servidor: tempo esgotado.";
        return nullptr;
    }
    // An HTTP answer other than the upgrade: something else listens there.
    falha = FalhaConexao::protocolo;
    if (resposta->status != 101) {
        erro = fmt::format("O servidor recusou a conexão (HTTP {}).", resposta->status);
        return nullptr;
    }
    const auto aceite = valor_aceite(resposta->cabeca);
    const std::string esperado = aceite_esperado(chave);
    if (!aceite || esperado.empty() || *aceite != esperado) {
        erro = "Resposta inválida do servidor (WebSocket).";
        return nullptr;
    }
    falha = FalhaConexao::nenhuma;
    return std::make_unique<CanalWebSocketTcp>(std::move(transporte), std::move(resposta->resto));
}

}  // namespace ws

std::string proxy_para(std::string_view url) {
    const auto endereco = ws::analisar_url(url);
    if (!endereco || ws::ignorar_proxy(endereco->host))
        return {};
    const auto proxy = ws::escolher_proxy(endereco->tls);
    if (!proxy)
        return {};
    const bool ipv6 = proxy->host.find(':') != std::string::npos;
    return (ipv6 ? "[" + proxy->host + "]" : proxy->host) + ":" + std::to_string(proxy->porta);
}

std::unique_ptr<CanalWebSocket> conectar_websocket(std::string_view url, std::string& erro,
                                                   FalhaConexao& falha, std::stop_token parada) {
    return ws::conectar_ate(url, erro, falha, ws::Relogio::now() + PRAZO_CONEXAO,
                            std::move(parada));
}

std::unique_ptr<CanalWebSocket> conectar_websocket(std::string_view url, std::string& erro,
                                                   std::stop_token parada) {
    FalhaConexao falha;
    return conectar_websocket(url, erro, falha, std::move(parada));
}

}  // namespace kiv::servidor
