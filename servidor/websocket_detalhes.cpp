/*
 * Turns URLs, environment variables and reply heads into the values a WebSocket connection needs,
 * and builds the header and mask of outgoing frames. URL and proxy parsing keep an IPv6 host
 * without brackets, and the functions that write a host back into text add them again. Most
 * functions depend on their arguments alone; the proxy rules and the loading of trusted
 * certificates also read the environment. The state shared between threads is one TLS context and
 * the flag that goes with it, both guarded by one mutex.
 */
#include "servidor/websocket_detalhes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/descritor.h"
#include "base/segredo.h"
#include "servidor/openssl_raii.h"

namespace kiv::servidor::ws {

namespace {

// Digits only, 1 to 65535; 0 for anything else.
uint16_t ler_porta(std::string_view texto) {
    if (texto.empty()) {
        return 0;
    }
    uint32_t valor = 0;
    for (char c : texto) {
        if (c < '0' || c > '9') {
            return 0;
        }
        valor = valor * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so valor stays at or below 655359 and cannot overflow however
        // long the text is.
        if (valor > 65535) {
            return 0;
        }
    }
    return static_cast<uint16_t>(valor);
}

int valor_hexa(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "%XX" becomes the byte XX; a "%" not followed by two hex digits stays as it is. Sized up
// front, so a secret passing through leaves no copy in a regrown buffer.
std::string decodificar_percentual(std::string_view texto) {
    std::string saida;
    saida.reserve(texto.size());
    for (size_t i = 0; i < texto.size(); ++i) {
        // The bound makes sure both digits exist: "a%40b" gives "a@b", while a final "%4" is
        // copied unchanged.
        if (texto[i] == '%' && i + 2 < texto.size() && valor_hexa(texto[i + 1]) >= 0 &&
            valor_hexa(texto[i + 2]) >= 0) {
            saida.push_back(
                static_cast<char>(valor_hexa(texto[i + 1]) * 16 + valor_hexa(texto[i + 2])));
            i += 2;
        } else {
            saida.push_back(texto[i]);
        }
    }
    return saida;
}

// A bracketed IPv6 literal with an optional ":port" after it ("[::1]:8443"): the address
// without brackets and the port, 0 when given and not 1-65535. Null when the text is not
// of that form or the address is not IPv6.
struct HostPorta {
    std::string host;
    std::optional<uint16_t> porta;  // absent: not given
};
std::optional<HostPorta> ler_ipv6_entre_colchetes(std::string_view autoridade) {
    const size_t fecha = autoridade.find(']');
    if (!autoridade.starts_with('[') || fecha == std::string_view::npos) {
        return std::nullopt;
    }
    HostPorta r;
    r.host = autoridade.substr(1, fecha - 1);
    in6_addr endereco{};
    // Only a plain address passes; one with a zone suffix such as "%eth0" is refused.
    if (inet_pton(AF_INET6, r.host.c_str(), &endereco) != 1) {
        return std::nullopt;
    }
    const std::string_view depois = autoridade.substr(fecha + 1);
    if (!depois.empty()) {
        if (depois.front() != ':') {
            return std::nullopt;
        }
        // A ":" with nothing after it stores 0, not an absent port, so callers can tell a bad port
        // from one left out.
        r.porta = ler_porta(depois.substr(1));
    }
    return r;
}

}  // namespace

std::optional<EnderecoServidor> analisar_url(std::string_view url) {
    EnderecoServidor e;
    std::string_view resto;
    if (url.starts_with("wss://")) {
        e.tls = true;
        e.porta = 443;
        resto = url.substr(6);
    } else if (url.starts_with("ws://")) {
        e.tls = false;
        e.porta = 80;
        resto = url.substr(5);
    } else {
        return std::nullopt;
    }
    // Bytes that would end or split the request line are never part of a usable URL, and
    // the path may carry a token that came from the network.
    for (char c : resto) {
        // Where char is signed, bytes from 0x80 up would be negative without this cast and would
        // be refused as control characters.
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) {
            return std::nullopt;
        }
    }
    // A query may follow the host directly: "host?x=1" gives the host "host" and the target
    // "/?x=1".
    const size_t fim = resto.find_first_of("/?");
    std::string_view autoridade = resto.substr(0, fim);
    std::string_view caminho =
        fim == std::string_view::npos ? std::string_view{} : resto.substr(fim);
    if (caminho.empty()) {
        e.caminho = "/";
    } else if (caminho.front() == '?') {
        e.caminho = "/";
        e.caminho += caminho;
    } else {
        e.caminho = caminho;
    }
    if (autoridade.find_first_of("[]") != std::string_view::npos) {
        // An IPv6 literal: connected to without its brackets, named with them in Host.
        std::optional<HostPorta> ipv6 = ler_ipv6_entre_colchetes(autoridade);
        // An absent port does not compare equal to 0, so this refuses only a port that was given
        // and is bad. An absent one takes the scheme's default below.
        if (!ipv6 || ipv6->porta == 0) {
            return std::nullopt;
        }
        e.host = std::move(ipv6->host);
        e.porta = ipv6->porta.value_or(e.porta);
        return e;
    }
    if (autoridade.find(':') != std::string_view::npos) {
        const size_t p = autoridade.rfind(':');
        // "host:" yields 0 and is refused; it does not fall back to the default port.
        e.porta = ler_porta(autoridade.substr(p + 1));
        if (e.porta == 0) {
            return std::nullopt;
        }
        autoridade = autoridade.substr(0, p);
    }
    if (autoridade.empty()) {
        return std::nullopt;
    }
    e.host = autoridade;
    return e;
}

namespace {

// An IPv6 literal needs its brackets wherever a port may follow it.
std::string host_para_autoridade(const std::string& host) {
    // The ":" serves as the mark of an IPv6 literal: "::1" becomes "[::1]", and a plain name stays
    // as it is.
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

std::string valor_host(const EnderecoServidor& e) {
    const uint16_t padrao = e.tls ? 443 : 80;
    if (e.porta == padrao) {
        return host_para_autoridade(e.host);
    }
    return host_para_autoridade(e.host) + ":" + std::to_string(e.porta);
}

std::string alvo_connect(const EnderecoServidor& e) {
    return host_para_autoridade(e.host) + ":" + std::to_string(e.porta);
}

bool ignorar_proxy(std::string_view host) {
    const char* valor = getenv("no_proxy");
    // A no_proxy that is set but empty hides NO_PROXY and bypasses nothing.
    if (valor == nullptr) {
        valor = getenv("NO_PROXY");
    }
    if (valor == nullptr) {
        return false;
    }
    std::string_view lista(valor);
    while (!lista.empty()) {
        const size_t virgula = lista.find(',');
        std::string_view item = lista.substr(0, virgula);
        lista = virgula == std::string_view::npos ? std::string_view{} : lista.substr(virgula + 1);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        // A lone "." would become an empty suffix below, and that would match a host ending in
        // ".".
        if (item.empty() || item == ".") {
            continue;
        }
        if (item == "*") {
            return true;
        }
        if (item.size() > 2 && item.front() == '[' && item.back() == ']') {
            // An IPv6 literal may be listed as it is written in a URL.
            item = item.substr(1, item.size() - 2);
        }
        if (item.front() == '.') {
            item.remove_prefix(1);
        }
        if (host == item) {
            return true;
        }
        // The character before the suffix must be a dot, so "example.org" covers "a.example.org"
        // (the dot is at index 13 - 11 - 1 = 1) but not "badexample.org".
        if (host.size() > item.size() && host.ends_with(item) &&
            host[host.size() - item.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

Proxy::~Proxy() {
    base::apagar(credenciais);
}

std::optional<Proxy> escolher_proxy(bool tls) {
    static constexpr const char* com_tls[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                              "ALL_PROXY"};
    static constexpr const char* sem_tls[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    std::string_view valor;
    for (const char* nome : tls ? com_tls : sem_tls) {
        const char* v = getenv(nome);
        // An empty variable counts as unset, and the search goes on to the next name in the list.
        if (v != nullptr && *v != '\0') {
            valor = v;
            break;
        }
    }
    if (valor.empty()) {
        return std::nullopt;
    }
    if (valor.starts_with("http://")) {
        valor.remove_prefix(7);
    } else if (valor.find("://") != std::string_view::npos) {
        return std::nullopt;
    }
    Proxy p;
    // The user information runs to the last "@": a password may hold "/" or "@" of its own,
    // so the value is cut at "/" only after it.
    const size_t arroba = valor.rfind('@');
    if (arroba != std::string_view::npos) {
        std::string usuario = decodificar_percentual(valor.substr(0, arroba));
        std::string codificado =
            base64(reinterpret_cast<const uint8_t*>(usuario.data()), usuario.size());
        base::apagar(usuario);
        // "Basic " has 6 characters, so this is the exact final size and the append leaves no copy
        // of the credentials in a regrown buffer.
        p.credenciais.reserve(6 + codificado.size());
        p.credenciais = "Basic ";
        p.credenciais += codificado;
        base::apagar(codificado);
        valor.remove_prefix(arroba + 1);
    }
    // For "u:p/w@proxy:3128/" what is left here is "proxy:3128/", cut to "proxy:3128".
    valor = valor.substr(0, valor.find('/'));
    const size_t dois_pontos = valor.rfind(':');
    // Tested before dois_pontos is used, because in a bracketed address the last ":" may lie
    // inside the brackets.
    if (valor.starts_with('[')) {
        std::optional<HostPorta> ipv6 = ler_ipv6_entre_colchetes(valor);
        if (!ipv6) {
            return std::nullopt;
        }
        p.host = std::move(ipv6->host);
        p.porta = ipv6->porta.value_or(80);
    } else if (dois_pontos == std::string_view::npos) {
        p.host = valor;
        p.porta = 80;
    } else {
        p.host = valor.substr(0, dois_pontos);
        p.porta = ler_porta(valor.substr(dois_pontos + 1));
    }
    // Port 0 stands for an unusable port from either parser; an empty host comes from a value such
    // as ":3128".
    if (p.host.empty() || p.porta == 0) {
        return std::nullopt;
    }
    return p;
}

std::string base64(const uint8_t* dados, size_t tamanho) {
    // Four characters for each started group of 3 bytes, plus one for the zero EVP_EncodeBlock
    // appends; the resize drops that zero. For 16 bytes this is 4 * 6 + 1 = 25, of which 24 are
    // kept.
    std::string saida(4 * ((tamanho + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock takes an int length; our inputs are keys, hashes and credentials.
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(saida.data()), dados,
                                  static_cast<int>(tamanho));
    saida.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return saida;
}

std::string aceite_esperado(std::string_view chave) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string entrada(chave);
    entrada += guid;
    unsigned char resumo[EVP_MAX_MD_SIZE];
    unsigned int tamanho = 0;
    // A failed digest returns an empty string, which cannot be mistaken for a real value: the 20
    // bytes of SHA-1 give 28 characters.
    if (EVP_Digest(entrada.data(), entrada.size(), resumo, &tamanho, EVP_sha1(), nullptr) != 1) {
        return {};
    }
    return base64(resumo, tamanho);
}

int status_http(std::string_view cabeca) {
    const size_t espaco = cabeca.find(' ');
    if (espaco == std::string_view::npos) {
        return 0;
    }
    int status = 0;
    for (size_t i = espaco + 1; i < cabeca.size() && cabeca[i] >= '0' && cabeca[i] <= '9'; ++i) {
        status = status * 10 + (cabeca[i] - '0');
        // Stops a long run of digits before it can overflow the int.
        if (status > 99999) {
            return 0;
        }
    }
    return status;
}

std::optional<std::string> valor_aceite(std::string_view cabeca) {
    // The leading line break ties the name to the start of a line, so a header whose name merely
    // ends this way does not match.
    static constexpr std::string_view nome = "\r\nsec-websocket-accept:";
    // Lowercasing keeps the length, so positions found in this copy hold for cabeca. The value is
    // cut from cabeca because Base64 is case-sensitive.
    std::string minusculas(cabeca);
    std::transform(minusculas.begin(), minusculas.end(), minusculas.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const size_t pos = minusculas.find(nome);
    if (pos == std::string::npos) {
        return std::nullopt;
    }
    const size_t inicio = pos + nome.size();
    size_t fim = cabeca.find("\r\n", inicio);
    if (fim == std::string_view::npos) {
        fim = cabeca.size();
    }
    std::string_view v = cabeca.substr(inicio, fim - inicio);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
    }
    return std::string(v);
}

bool preencher_aleatorio(uint8_t* destino, size_t tamanho) {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure and
    // calling it each time is fine.
    if (sodium_init() < 0) {
        return false;
    }
    randombytes_buf(destino, tamanho);
    return true;
}

// Each call starts at mascara[0]. A payload masked in pieces must therefore be cut at multiples of
// 4, or the later pieces come out wrong.
void aplicar_mascara(uint8_t* destino, const uint8_t* origem, size_t tamanho,
                     const uint8_t mascara[4]) {
    uint8_t repetida[8];
    std::memcpy(repetida, mascara, 4);
    std::memcpy(repetida + 4, mascara, 4);
    uint64_t palavra;
    std::memcpy(&palavra, repetida, 8);
    size_t i = 0;
    for (; i + 8 <= tamanho; i += 8) {
        uint64_t x;
        // memcpy allows unaligned buffers, and reading the whole word before writing it back lets
        // destino equal origem.
        std::memcpy(&x, origem + i, 8);
        x ^= palavra;
        std::memcpy(destino + i, &x, 8);
    }
    // The words covered a multiple of 8 bytes, so i & 3 is still in step with the mask: with 11
    // bytes, the last three use mascara[0] to mascara[2].
    for (; i < tamanho; ++i) {
        destino[i] = origem[i] ^ mascara[i & 3];
    }
}

size_t tamanho_cabecalho_quadro(size_t carga) {
    // These limits must match those in escrever_cabecalho_quadro, or the space set aside and the
    // bytes written differ. Payloads of 125, 126 and 65536 bytes give headers of 6, 8 and 14.
    return 2 + (carga <= 125 ? 0 : carga <= 65535 ? 2 : 8) + 4;
}

size_t escrever_cabecalho_quadro(uint8_t* destino, uint8_t opcode, size_t carga,
                                 const uint8_t mascara[4]) {
    // destino needs room for tamanho_cabecalho_quadro(carga) bytes; nothing here checks it.
    size_t i = 0;
    destino[i++] = static_cast<uint8_t>(0x80 | opcode);
    if (carga <= 125) {
        // The high bit of the second byte announces the mask, which RFC 6455 requires on frames
        // sent by a client.
        destino[i++] = static_cast<uint8_t>(0x80 | carga);
    } else if (carga <= 65535) {
        // 126 says that two length bytes follow, high byte first: 300 is written as 0xFE, 0x01,
        // 0x2C.
        destino[i++] = 0x80 | 126;
        destino[i++] = static_cast<uint8_t>(carga >> 8);
        destino[i++] = static_cast<uint8_t>(carga);
    } else {
        destino[i++] = 0x80 | 127;
        const auto n = static_cast<uint64_t>(carga);
        for (int k = 7; k >= 0; --k) {
            destino[i++] = static_cast<uint8_t>(n >> (8 * k));
        }
    }
    std::memcpy(destino + i, mascara, 4);
    return i + 4;
}

namespace {

std::mutex mutex_contexto;
// Tells "not tried yet" from "tried and failed", since contexto_global is null in both cases.
bool contexto_tentado = false;
// Deliberately never freed at exit: OpenSSL's own exit handler may already have run.
SSL_CTX* contexto_global = nullptr;

void carregar_confianca(SSL_CTX* c) {
    const char* arquivo = getenv("SSL_CERT_FILE");
    const char* pasta = getenv("SSL_CERT_DIR");
    // Locations from the environment take the place of the system ones when they load; if they do
    // not, the search goes on below.
    if ((arquivo != nullptr || pasta != nullptr) &&
        SSL_CTX_load_verify_locations(c, arquivo, pasta) == 1) {
        return;
    }
    static constexpr const char* pacotes[] = {
        "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/cert.pem"};
    // The first readable bundle that loads ends the search, so bundles are not combined.
    for (const char* p : pacotes) {
        if (access(p, R_OK) == 0 && SSL_CTX_load_verify_locations(c, p, nullptr) == 1) {
            return;
        }
    }
    // The result is not checked: with no trusted certificates the context is still made, and peer
    // verification then fails the handshake.
    SSL_CTX_load_verify_locations(c, nullptr, "/etc/ssl/certs");
}

SSL_CTX* criar_contexto() {
    SslCtxPtr c(SSL_CTX_new(TLS_client_method()));
    if (!c || SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION) != 1) {
        return nullptr;
    }
    // Fails the handshake on an untrusted certificate chain. It does not compare the host name,
    // which OpenSSL takes as a separate setting.
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
    // Lets SSL_write return after part of the data, and lets a retry pass the same bytes from a
    // different address.
    SSL_CTX_set_mode(c.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    carregar_confianca(c.get());
    return c.release();
}

}  // namespace

SSL_CTX* contexto_tls() {
    // Held while the context is being made, so two first connections cannot each create one. The
    // pointer returned stays owned by this module.
    std::lock_guard trava(mutex_contexto);
    if (!contexto_tentado) {
        contexto_tentado = true;
        contexto_global = criar_contexto();
        // Failed loads of trust locations leave entries that would confuse SSL_get_error.
        ERR_clear_error();
    }
    return contexto_global;
}

void reiniciar_contexto_tls() {
    std::lock_guard trava(mutex_contexto);
    // Drops only this module's reference: an SSL already created holds its own, but a bare pointer
    // obtained earlier may be left dangling.
    SSL_CTX_free(contexto_global);
    contexto_global = nullptr;
    contexto_tentado = false;
}

}  // namespace kiv::servidor::ws
