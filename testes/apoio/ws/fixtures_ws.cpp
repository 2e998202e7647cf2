/*
 * Provides the loopback peers that WebSocket client tests talk to, some as child processes and
 * some as raw sockets inside the test. Peers run as children share one sequence: create a
 * LeitorLinhas, give its write path to the child, start the child, call iniciar, then wait for the
 * line that announces readiness. A raw peer instead hands its accepted descriptor to a callback,
 * which can read the request head, compute the accept value and then exchange hand-built frames.
 * Constructors throw when set-up fails, while the socket helpers report failure through their
 * return values.
 */
#include "testes/apoio/ws/fixtures_ws.h"

#include "servidor/websocket_detalhes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace kiv::testes {

namespace fs = std::filesystem;

namespace {

// The program ignores SIGPIPE at start-up; a TLS write to a peer that went away would
// otherwise end the test process.
const bool sigpipe_ignorado = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// True means the next call on the descriptor will not block, not that data is there: poll also
// returns above zero for a hang-up or an error. A signal restarts the whole limit.
bool esperar_evento(int fd, short evento, std::chrono::milliseconds limite) {
    pollfd p{fd, evento, 0};
    for (;;) {
        const int r = poll(&p, 1, static_cast<int>(limite.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r > 0;
    }
}

// Reads back the port the kernel chose when socket_local bound to port 0.
uint16_t porta_de(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// With `escutar` false the port is reserved but refuses connections, which is what PortaFechada
// needs and how Tinyproxy finds a free port.
int socket_local(bool escutar) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket falhou");
    }
    // sin_port stays 0, which asks the kernel for a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (escutar && listen(fd, 4) != 0)) {
        close(fd);
        throw std::runtime_error("bind/listen falhou");
    }
    return fd;
}

// Runs one openssl command to its end and throws with its error output unless it exits with 0
// within 30 s. `argumentos` must not be empty, as its first entry names the command in the
// message.
void rodar_openssl(const fs::path& pasta, const std::vector<std::string>& argumentos) {
    Processo::Opcoes o;
    o.argumentos = {"openssl"};
    o.argumentos.insert(o.argumentos.end(), argumentos.begin(), argumentos.end());
    o.saida = pasta / "openssl.saida";
    o.erros = pasta / "openssl.erros";
    Processo p(o);
    if (p.esperar_codigo(30s) != 0) {
        throw std::runtime_error("openssl " + argumentos.front() +
                                 " falhou: " + ler_texto(pasta / "openssl.erros"));
    }
}

}  // namespace

AmbienteWs::AmbienteWs(std::optional<std::string> arquivo_ca, std::optional<std::string> pasta_ca) {
    // Environment names are case-sensitive, so both spellings have to be cleared.
    for (const char* nome : {"no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy",
                             "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        definir(nome, std::nullopt);
    }
    definir("SSL_CERT_FILE", std::move(arquivo_ca));
    definir("SSL_CERT_DIR", std::move(pasta_ca));
    kiv::servidor::ws::reiniciar_contexto_tls();
}

AmbienteWs::~AmbienteWs() {
    // Newest first, so a variable set twice gets its original value back.
    while (!variaveis_.empty()) {
        variaveis_.pop_back();
    }
    // Comes after the variables are restored, so the next test does not inherit a context built
    // for this one.
    kiv::servidor::ws::reiniciar_contexto_tls();
}

void AmbienteWs::definir(const std::string& nome, std::optional<std::string> valor) {
    variaveis_.emplace_back(std::make_unique<VariavelAmbiente>(nome, valor));
}

LeitorLinhas::LeitorLinhas() {
    int tubo[2];
    // Close-on-exec keeps unrelated children from inheriting the write end; a stray copy would
    // hold the pipe open after the real writer had ended.
    if (pipe2(tubo, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe falhou");
    }
    leitura_ = tubo[0];
    escrita_ = tubo[1];
}

LeitorLinhas::~LeitorLinhas() {
    // Still open only if iniciar was never called.
    if (escrita_ >= 0) {
        close(escrita_);
    }
    if (thread_.joinable()) {
        // The child is gone by now (its owner is destroyed first), so the pipe ends.
        thread_.join();
    }
    close(leitura_);
}

std::string LeitorLinhas::caminho_escrita() const {
    // /dev/fd refers to the descriptors of whichever process opens it, so the path works while
    // escrita_ is open there, and no longer once iniciar has run.
    return "/dev/fd/" + std::to_string(escrita_);
}

void LeitorLinhas::iniciar() {
    // As long as this copy is open, read never reports the end of the pipe, and the thread would
    // not finish even after the child exits.
    close(escrita_);
    escrita_ = -1;
    thread_ = std::thread([this] {
        char bloco[4096];
        for (;;) {
            const ssize_t n = read(leitura_, bloco, sizeof bloco);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Taken after read returns, so a silent child does not keep esperar or tudo locked
            // out.
            std::lock_guard trava(mutex_);
            if (n <= 0) {
                if (!parcial_.empty()) {
                    linhas_.push_back(parcial_);
                }
                fim_ = true;
                cond_.notify_all();
                return;
            }
            // Reads do not respect line borders: "REA" followed by "DY 80\n" becomes the single
            // line "READY 80", with parcial_ carrying the first piece over.
            for (ssize_t i = 0; i < n; ++i) {
                if (bloco[i] == '\n') {
                    linhas_.push_back(parcial_);
                    parcial_.clear();
                } else {
                    parcial_.push_back(bloco[i]);
                }
            }
            cond_.notify_all();
        }
    });
}

std::optional<std::string> LeitorLinhas::esperar(const std::string& trecho,
                                                 std::chrono::milliseconds limite) {
    std::unique_lock trava(mutex_);
    std::optional<std::string> achada;
    // Each check scans from the first line and removes nothing, so a line that arrived before the
    // call is found, and asking twice gives the same line. The end of the pipe stops the wait
    // early, so a child that dies is noticed without sitting out the limit.
    cond_.wait_for(trava, limite, [&] {
        for (const auto& l : linhas_) {
            if (l.find(trecho) != std::string::npos) {
                achada = l;
                return true;
            }
        }
        return fim_;
    });
    return achada;
}

std::string LeitorLinhas::tudo() {
    std::lock_guard trava(mutex_);
    std::string s;
    for (const auto& l : linhas_) {
        s += l + "\n";
    }
    return s + parcial_;
}

AutoridadeTeste::AutoridadeTeste(const fs::path& pasta, const std::string& nome)
    : pasta_(pasta), certificado_(pasta / (nome + ".crt")), chave_(pasta / (nome + ".key")) {
    // A self-signed certificate marked as an authority, so that it may sign the ones from emitir.
    // "-nodes" leaves the key unencrypted, which avoids a passphrase prompt.
    rodar_openssl(
        pasta_,
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", chave_.string(), "-out", certificado_.string(), "-days", "2", "-subj",
         "/CN=Autoridade de teste " + nome, "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// Works in two steps: a new key with a signing request, then the authority's signature over it.
// Files are named after `nome`, so reusing a name in the same folder overwrites the earlier pair.
AutoridadeTeste::Par AutoridadeTeste::emitir(const std::string& host, const std::string& nome) {
    Par p{pasta_ / (nome + ".crt"), pasta_ / (nome + ".key")};
    const fs::path pedido = pasta_ / (nome + ".csr");
    const fs::path extensoes = pasta_ / (nome + ".ext");
    // The extensions are supplied at signing time, through "-extfile", rather than in the request.
    // The temporary stream closes at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(extensoes) << "subjectAltName=DNS:" << host
                             << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                "extendedKeyUsage=serverAuth\n";
    rodar_openssl(pasta_,
                  {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", p.chave.string(), "-out", pedido.string(), "-subj", "/CN=" + host});
    std::random_device aleatorio;
    // A random serial keeps certificates from the same authority apart without a serial file.
    // Setting the lowest bit rules out zero: 0 becomes 1 and 6 becomes 7.
    rodar_openssl(pasta_,
                  {"x509", "-req", "-in", pedido.string(), "-CA", certificado_.string(), "-CAkey",
                   chave_.string(), "-set_serial", std::to_string(aleatorio() | 1u), "-days", "2",
                   "-extfile", extensoes.string(), "-out", p.certificado.string()});
    return p;
}

// No destructor is needed: processo_ is declared after saida_ and so is destroyed first, which
// lets the reader thread reach the end of the pipe. The same holds when this constructor throws.
ServidorWs::ServidorWs(std::optional<AutoridadeTeste::Par> tls) {
    saida_ = std::make_unique<LeitorLinhas>();
    Processo::Opcoes o;
    o.argumentos = {
        "/usr/bin/python3", "-u",
        std::string(KIV_RAIZ_FONTES) + "/testes/substitutos/servidor-teste/servidor_ws.py"};
    if (tls) {
        o.argumentos.insert(o.argumentos.end(), {"--certificado", tls->certificado.string(),
                                                 "--chave", tls->chave.string()});
    }
    o.saida = saida_->caminho_escrita();
    processo_.emplace(o);
    saida_->iniciar();
    auto pronto = saida_->esperar("READY ");
    if (!pronto) {
        throw std::runtime_error("servidor de teste não anunciou a porta");
    }
    // For "READY 8765" the first space is at index 5, so stoi gets "8765".
    porta_ = static_cast<uint16_t>(std::stoi(pronto->substr(pronto->find(' ') + 1)));
}

Tinyproxy::Tinyproxy(const fs::path& pasta, uint16_t porta_permitida, const std::string& usuario,
                     const std::string& senha) {
    // tinyproxy needs a fixed port in its file: take a free one and retry if it is taken
    // in between.
    for (int tentativa = 0; tentativa < 5; ++tentativa) {
        // Bound just long enough to learn a free port, then closed so that tinyproxy can bind it.
        const int s = socket_local(false);
        porta_ = porta_de(s);
        close(s);
        const fs::path conf = pasta / "tinyproxy.conf";
        std::ofstream(conf) << "Port " << porta_ << "\nListen 127.0.0.1\nTimeout 30\n"
                            << "LogLevel Info\nMaxClients 16\nBasicAuth " << usuario << " " << senha
                            << "\nConnectPort " << porta_permitida << "\n";
        registro_ = std::make_unique<LeitorLinhas>();
        Processo::Opcoes o;
        o.argumentos = {"tinyproxy", "-d", "-c", conf.string()};
        // With -d it logs to standard output.
        o.saida = registro_->caminho_escrita();
        o.erros = registro_->caminho_escrita();
        processo_.emplace(o);
        registro_->iniciar();
        // Null when tinyproxy exits early, for example because the port was taken, or stays silent
        // for 20 s.
        if (registro_->esperar("Accepting connections")) {
            return;
        }
        // The child must be gone before the next attempt replaces registro_, since that assignment
        // destroys the old reader and joins its thread.
        processo_.reset();
    }
    throw std::runtime_error("tinyproxy não ficou pronto");
}

// The socket is already listening when the constructor returns, so a client may connect at once
// and is queued until the thread accepts it. `atender` runs on that thread: an exception leaving
// it would end the process, and it must leave `fd` open because the thread closes it afterwards.
PeerBruto::PeerBruto(std::function<void(int fd)> atender) {
    escuta_ = socket_local(true);
    porta_ = porta_de(escuta_);
    thread_ = std::thread([this, atender = std::move(atender)] {
        // Bounded, so a test whose client never connects can still join the thread.
        if (!esperar_evento(escuta_, POLLIN, 20s)) {
            return;
        }
        const int fd = accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        atender(fd);
        close(fd);
    });
}

PeerBruto::~PeerBruto() {
    // Joined before the close, because the thread may still be polling escuta_.
    esperar();
    close(escuta_);
}

void PeerBruto::esperar() {
    // Lets a test call this itself and the destructor call it again.
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool enviar_tudo(int fd, const void* dados, size_t tamanho) {
    auto p = static_cast<const uint8_t*>(dados);
    while (tamanho > 0) {
        // send may accept just part of the data: if 4 of 10 bytes go out, the loop moves on by 4
        // and sends the other 6. MSG_NOSIGNAL turns a vanished peer into an error return instead
        // of a signal.
        const ssize_t n = send(fd, p, tamanho, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        tamanho -= static_cast<size_t>(n);
    }
    return true;
}

bool enviar_tudo(int fd, const std::string& texto) {
    return enviar_tudo(fd, texto.data(), texto.size());
}

// The limit restarts with each piece received, so it bounds silence and not the total time. A
// length of 0 succeeds without touching the socket, which ler_quadro relies on for empty payloads.
bool ler_exato(int fd, uint8_t* destino, size_t tamanho, std::chrono::milliseconds limite) {
    while (tamanho > 0) {
        if (!esperar_evento(fd, POLLIN, limite)) {
            return false;
        }
        const ssize_t n = recv(fd, destino, tamanho, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed before all the bytes came; `destino` may then be partly
        // filled.
        if (n <= 0) {
            return false;
        }
        destino += n;
        tamanho -= static_cast<size_t>(n);
    }
    return true;
}

std::string ler_pedido_http(int fd) {
    // Byte by byte so nothing after the head is taken from the stream.
    std::string s;
    while (s.find("\r\n\r\n") == std::string::npos) {
        uint8_t c;
        // The size cap ends the loop for a peer that keeps sending without ever finishing the
        // head.
        if (s.size() > 65536 || !ler_exato(fd, &c, 1)) {
            return {};
        }
        s.push_back(static_cast<char>(c));
    }
    return s;
}

std::string chave_do_pedido(const std::string& pedido) {
    // The leading line break ties the match to the start of a header line. The match is exact, so
    // the letter case and the single space matter.
    const std::string nome = "\r\nSec-WebSocket-Key: ";
    const size_t p = pedido.find(nome);
    if (p == std::string::npos) {
        return {};
    }
    const size_t inicio = p + nome.size();
    return pedido.substr(inicio, pedido.find("\r\n", inicio) - inicio);
}

// Computes the Sec-WebSocket-Accept value of RFC 6455: SHA-1 over the key followed by the
// protocol's fixed GUID, written in Base64.
std::string aceite_para(const std::string& chave) {
    const std::string entrada = chave + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char resumo[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(entrada.data(), entrada.size(), resumo, &n, EVP_sha1(), nullptr);
    // The 20-byte digest encodes to 28 characters plus a terminating zero, well inside the buffer.
    unsigned char saida[64];
    const int m = EVP_EncodeBlock(saida, resumo, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(saida), static_cast<size_t>(m));
}

// Reads one client frame and returns it unmasked, or null when the stream ends or goes silent
// partway. Fragments are not joined: each comes back as its own frame with its `final` flag.
std::optional<QuadroCliente> ler_quadro(int fd) {
    uint8_t h[2];
    if (!ler_exato(fd, h, 2)) {
        return std::nullopt;
    }
    QuadroCliente q;
    // A first byte of 0x81 gives final = true and opcode 1; the three reserved bits are dropped.
    q.final = (h[0] & 0x80) != 0;
    q.opcode = h[0] & 0x0F;
    q.mascarado = (h[1] & 0x80) != 0;
    uint64_t n = h[1] & 0x7F;
    // 126 and 127 are markers for a longer length that follows, in 2 or 8 bytes with the high byte
    // first: 0x01 0x2C gives 1 * 256 + 44 = 300.
    if (n >= 126) {
        uint8_t e[8];
        const size_t k = n == 126 ? 2 : 8;
        if (!ler_exato(fd, e, k)) {
            return std::nullopt;
        }
        n = 0;
        for (size_t i = 0; i < k; ++i) {
            n = (n << 8) | e[i];
        }
    }
    // Stays zero for an unmasked frame, so the XOR below leaves that payload unchanged.
    uint8_t mascara[4] = {};
    if (q.mascarado && !ler_exato(fd, mascara, 4)) {
        return std::nullopt;
    }
    q.carga.resize(n);
    if (!ler_exato(fd, q.carga.data(), q.carga.size())) {
        return std::nullopt;
    }
    for (size_t i = 0; i < q.carga.size(); ++i) {
        q.carga[i] ^= mascara[i % 4];
    }
    return q;
}

// Builds the bytes without judging them, so a test can also produce frames that break the
// protocol. `opcode` is merged in whole: 0x41 with `final` gives 0xC1, which sets a reserved bit.
// A non-null `mascara` must point to 4 bytes.
std::vector<uint8_t> quadro_servidor(bool final, uint8_t opcode, const std::vector<uint8_t>& carga,
                                     const uint8_t* mascara) {
    std::vector<uint8_t> q;
    q.push_back(static_cast<uint8_t>((final ? 0x80 : 0) | opcode));
    const uint8_t bit = mascara != nullptr ? 0x80 : 0;
    const uint64_t n = carga.size();
    // Uses the shortest length form: 125 fits in the second byte, 126 becomes 126, 0, 126, and
    // 65536 needs the marker 127 and eight bytes.
    if (n <= 125) {
        q.push_back(static_cast<uint8_t>(bit | n));
    } else if (n <= 65535) {
        q.push_back(bit | 126);
        q.push_back(static_cast<uint8_t>(n >> 8));
        q.push_back(static_cast<uint8_t>(n));
    } else {
        q.push_back(bit | 127);
        // High byte first: k = 7 emits the top 8 bits and k = 0 the lowest.
        for (int k = 7; k >= 0; --k) {
            q.push_back(static_cast<uint8_t>(n >> (8 * k)));
        }
    }
    if (mascara != nullptr) {
        q.insert(q.end(), mascara, mascara + 4);
    }
    for (size_t i = 0; i < carga.size(); ++i) {
        q.push_back(mascara != nullptr ? carga[i] ^ mascara[i % 4] : carga[i]);
    }
    return q;
}

bool esperar_fim(int fd, std::chrono::milliseconds limite) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
        // The limit covers the whole wait, so a peer that keeps sending data cannot extend it.
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            fim - std::chrono::steady_clock::now());
        if (resta.count() <= 0 || !esperar_evento(fd, POLLIN, resta)) {
            return false;
        }
        uint8_t lixo[4096];
        const ssize_t n = recv(fd, lixo, sizeof lixo, 0);
        // A connection error such as a reset counts as closed too; an interrupted or empty read
        // just goes round again.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

int conectar_local(uint16_t porta) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(porta);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        return fd;
    }
    if (fd >= 0) {
        close(fd);
    }
    return -1;
}

// Relays in both directions on one thread and leaves both descriptors open for their owners. The
// end of one direction ends both, as do 20 s without traffic on either side.
void retransmitir(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    uint8_t bloco[16384];
    for (;;) {
        const int r = poll(p, 2, 20000);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors show up here as well, even though just POLLIN was requested;
            // recv then returns 0 or less and ends the relay.
            if (p[i].revents == 0) {
                continue;
            }
            const ssize_t n = recv(p[i].fd, bloco, sizeof bloco, 0);
            // 1 - i picks the other side: data from p[0] goes to p[1], and the reverse.
            if (n <= 0 || !enviar_tudo(p[1 - i].fd, bloco, static_cast<size_t>(n))) {
                return;
            }
        }
    }
}

// Meant for the callback of a PeerBruto, which closes `fd` itself. `pedido` is written on that
// thread, so a test should read it after PeerBruto::esperar. Reading the head byte by byte leaves
// any early tunnel data in the socket for retransmitir.
void encaminhar_como_proxy(int fd, uint16_t destino, std::string& pedido) {
    pedido = ler_pedido_http(fd);
    const int d = conectar_local(destino);
    enviar_tudo(fd, "HTTP/1.1 200 OK\r\n\r\n");
    retransmitir(fd, d);
    close(d);
}

PortaFechada::PortaFechada() {
    // The descriptor is held for the object's lifetime, so the port stays reserved and no other
    // listener can take it while a test expects a refusal.
    fd_ = socket_local(false);
    porta_ = porta_de(fd_);
}

PortaFechada::~PortaFechada() {
    close(fd_);
}

}  // namespace kiv::testes
