#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "servidor/canal_linux.h"
#include "servidor/canal_websocket.h"
#include "servidor/websocket_detalhes.h"

namespace kiv::dadevi {

namespace {

using ws::Relogio;

constexpr auto PRAZO_CONEXAO = std::chrono::seconds(15);
constexpr size_t BLOCO_CABECA = 2048;
constexpr size_t LIMITE_CABECA = 8191;

struct LiberaEnderecos {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using ListaEnderecos = std::unique_ptr<addrinfo, LiberaEnderecos>;

bool esperar_conexao(int fd, Relogio::time_point prazo) {
    for (;;) {
        const auto resta =
            std::chrono::duration_cast<std::chrono::milliseconds>(prazo - Relogio::now());
        if (resta.count() < 1) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(resta.count(), 1 << 30)));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        int erro = 0;
        socklen_t tamanho = sizeof erro;
        return getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &tamanho) == 0 && erro == 0;
    }
}

// On failure `falha` holds the message without its "Conexão: "/"Proxy: " prefix.
Descritor conectar_tcp(const std::string& host, uint16_t porta, Relogio::time_point prazo,
                       std::string& falha) {
    addrinfo dicas{};
    dicas.ai_family = AF_UNSPEC;
    dicas.ai_socktype = SOCK_STREAM;
    addrinfo* lista = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(porta).c_str(), &dicas, &lista) != 0) {
        falha = "servidor não encontrado (DNS).";
        return {};
    }
    ListaEnderecos dono(lista);
    for (const addrinfo* a = lista; a != nullptr; a = a->ai_next) {
        Descritor s(
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!s.valido()) {
            continue;
        }
        if (connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if ((errno != EINPROGRESS && errno != EINTR) || !esperar_conexao(s.get(), prazo)) {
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
    falha = "não foi possível conectar ao servidor.";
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
bool atravessar_proxy(TransporteWeb& t, const ws::EnderecoServidor& e, const ws::Proxy& proxy,
                      Relogio::time_point prazo, std::string& erro) {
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
    erro = fmt::format("O proxy recusou a conexão (HTTP {}).", status);
    return false;
}

}  // namespace

namespace ws {

std::unique_ptr<CanalWebSocket> conectar_ate(std::string_view url, std::string& erro,
                                             Relogio::time_point prazo) {
    const auto endereco = analisar_url(url);
    if (!endereco) {
        erro = "Endereço do servidor inválido (use wss://).";
        return nullptr;
    }
    std::optional<Proxy> proxy;
    if (!ignorar_proxy(endereco->host)) {
        proxy = escolher_proxy(endereco->tls);
    }

    std::string falha;
    Descritor socket = proxy ? conectar_tcp(proxy->host, proxy->porta, prazo, falha)
                             : conectar_tcp(endereco->host, endereco->porta, prazo, falha);
    if (!socket.valido()) {
        erro = (proxy ? "Proxy: " : "Conexão: ") + falha;
        return nullptr;
    }
    Descritor despertar(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!despertar.valido()) {
        erro = (proxy ? "Proxy: " : "Conexão: ") +
               std::string("não foi possível conectar ao servidor.");
        return nullptr;
    }
    auto transporte = std::make_unique<TransporteWeb>(std::move(socket), std::move(despertar));

    if (proxy && !atravessar_proxy(*transporte, *endereco, *proxy, prazo, erro)) {
        return nullptr;
    }
    proxy.reset();

    if (endereco->tls) {
        SSL_CTX* contexto = contexto_tls();
        if (contexto == nullptr) {
            erro = "TLS indisponível.";
            return nullptr;
        }
        if (!transporte->iniciar_tls(contexto, endereco->host, prazo, erro)) {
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
        erro = "Conexão com o servidor perdida.";
        return nullptr;
    }
    auto resposta = ler_cabeca(*transporte, prazo);
    if (!resposta) {
        erro = "Conexão com o servidor: tempo esgotado.";
        return nullptr;
    }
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
    return std::make_unique<CanalLinux>(std::move(transporte), std::move(resposta->resto));
}

}  // namespace ws

std::unique_ptr<CanalWebSocket> conectar_websocket(std::string_view url, std::string& erro) {
    return ws::conectar_ate(url, erro, ws::Relogio::now() + PRAZO_CONEXAO);
}

}  // namespace kiv::dadevi
