// The TCP transport on real loopback sockets: a listener on an ephemeral port and plain
// client sockets on the other side.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocolo/conexao.h"
#include "protocolo/tcp_linux.h"
#include "testes/protocolo/rede_isolada.h"

// Counts shutdown() per descriptor, so the tests can tell that closing shuts a socket down
// exactly once however many threads race to close it.
namespace {
std::mutex trava_shutdowns;
std::map<int, int> shutdowns;
}  // namespace

extern "C" int shutdown(int descritor, int como) noexcept {
    using Real = int (*)(int, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "shutdown"));
    {
        std::lock_guard<std::mutex> l(trava_shutdowns);
        ++shutdowns[descritor];
    }
    return real(descritor, como);
}

namespace kiv::protocolo {
namespace {

using namespace std::chrono_literals;

int shutdowns_de(int descritor) {
    std::lock_guard<std::mutex> l(trava_shutdowns);
    auto it = shutdowns.find(descritor);
    return it == shutdowns.end() ? 0 : it->second;
}

class Socket {
  public:
    explicit Socket(int d = -1) : d_(d) {}
    ~Socket() {
        if (d_ >= 0) {
            close(d_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return d_; }
    void fechar() {
        if (d_ >= 0) {
            close(d_);
            d_ = -1;
        }
    }

  private:
    int d_;
};

uint16_t porta_local(int descritor) {
    sockaddr_storage e = {};
    socklen_t t = sizeof e;
    if (getsockname(descritor, reinterpret_cast<sockaddr*>(&e), &t) != 0) {
        return 0;
    }
    return e.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&e)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&e)->sin_port);
}

uint16_t porta_par(int descritor) {
    sockaddr_storage e = {};
    socklen_t t = sizeof e;
    if (getpeername(descritor, reinterpret_cast<sockaddr*>(&e), &t) != 0) {
        return 0;
    }
    return e.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&e)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&e)->sin_port);
}

int opcao(int descritor, int nivel, int nome) {
    int valor = -1;
    socklen_t t = sizeof valor;
    EXPECT_EQ(getsockopt(descritor, nivel, nome, &valor, &t), 0) << std::strerror(errno);
    return valor;
}

// The descriptor this process holds for a socket: the listener on `local` when `par` is 0,
// otherwise the connection from `local` to `par`. The transport keeps its descriptors
// private; the tests find them to check their options.
int descritor_de(uint16_t local, uint16_t par) {
    int encontrado = -1;
    DIR* pasta = opendir("/proc/self/fd");
    if (pasta == nullptr) {
        return -1;
    }
    while (dirent* e = readdir(pasta)) {
        int d = atoi(e->d_name);
        if (e->d_name[0] == '.' || d == dirfd(pasta)) {
            continue;
        }
        int escutando = 0;
        socklen_t t = sizeof escutando;
        if (getsockopt(d, SOL_SOCKET, SO_ACCEPTCONN, &escutando, &t) != 0) {
            continue;
        }
        if (porta_local(d) == local && (par == 0 ? escutando == 1 : porta_par(d) == par)) {
            encontrado = d;
            break;
        }
    }
    closedir(pasta);
    return encontrado;
}

int conectar(int familia, const char* ip, uint16_t porta) {
    int d = socket(familia, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d < 0) {
        return -1;
    }
    sockaddr_storage e = {};
    socklen_t t;
    if (familia == AF_INET6) {
        auto* e6 = reinterpret_cast<sockaddr_in6*>(&e);
        e6->sin6_family = AF_INET6;
        e6->sin6_port = htons(porta);
        inet_pton(AF_INET6, ip, &e6->sin6_addr);
        t = sizeof *e6;
    } else {
        auto* e4 = reinterpret_cast<sockaddr_in*>(&e);
        e4->sin_family = AF_INET;
        e4->sin_port = htons(porta);
        inet_pton(AF_INET, ip, &e4->sin_addr);
        t = sizeof *e4;
    }
    // Bound to the same address, so that it is also the source the server sees.
    auto* porta_de = familia == AF_INET6 ? &reinterpret_cast<sockaddr_in6*>(&e)->sin6_port
                                         : &reinterpret_cast<sockaddr_in*>(&e)->sin_port;
    *porta_de = 0;
    if (bind(d, reinterpret_cast<sockaddr*>(&e), t) != 0) {
        close(d);
        return -1;
    }
    *porta_de = htons(porta);
    if (connect(d, reinterpret_cast<sockaddr*>(&e), t) != 0) {
        close(d);
        return -1;
    }
    return d;
}

bool enviar_tudo(int d, const uint8_t* dados, size_t n) {
    while (n > 0) {
        ssize_t r = send(d, dados, n, MSG_NOSIGNAL);
        if (r <= 0) {
            return false;
        }
        dados += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool receber_tudo(int d, uint8_t* dados, size_t n) {
    while (n > 0) {
        ssize_t r = recv(d, dados, n, 0);
        if (r <= 0) {
            return false;
        }
        dados += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// True when the peer ended the stream within 5 s (and sent nothing before that).
bool fim_do_fluxo(int d) {
    pollfd p = {d, POLLIN, 0};
    uint8_t byte;
    return poll(&p, 1, 5000) == 1 && recv(d, &byte, 1, MSG_DONTWAIT) == 0;
}

// Waits until thread `tid` sits blocked inside system call `numero`, as the kernel reports
// it. Without this a test of "wakes a blocked call" could pass by closing before the call
// even started.
// The system calls poll() may be made of.
#ifdef SYS_poll
const std::initializer_list<long> ESPERA_DE_ESCRITA = {SYS_poll, SYS_ppoll};
#else
const std::initializer_list<long> ESPERA_DE_ESCRITA = {SYS_ppoll};
#endif

bool esperar_bloqueada(pid_t tid, std::initializer_list<long> numeros,
                       std::chrono::milliseconds limite = 5s) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    const std::string caminho = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    while (std::chrono::steady_clock::now() < fim) {
        std::ifstream arquivo(caminho);
        long atual = -1;
        if (arquivo >> atual && std::find(numeros.begin(), numeros.end(), atual) != numeros.end()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A blocking call run on a thread of its own. If the test leaves while the call is still
// blocked (the behaviour under test failed), `destravar` ends it some other way, so a
// regression fails the test instead of hanging it.
template <class R>
class ChamadaEmThread {
  public:
    ChamadaEmThread(std::function<R()> chamada, std::function<void()> destravar)
        : destravar_(std::move(destravar)) {
        futuro_ = std::async(std::launch::async, [this, chamada = std::move(chamada)] {
            tid_ = static_cast<pid_t>(syscall(SYS_gettid));
            return chamada();
        });
        while (tid_.load() == 0) {
            std::this_thread::yield();
        }
    }
    ~ChamadaEmThread() {
        if (futuro_.valid() && futuro_.wait_for(0s) != std::future_status::ready) {
            destravar_();
        }
    }
    ChamadaEmThread(const ChamadaEmThread&) = delete;
    ChamadaEmThread& operator=(const ChamadaEmThread&) = delete;

    bool bloqueada_em(long numero) { return esperar_bloqueada(tid_, {numero}); }
    bool bloqueada_em(std::initializer_list<long> numeros) {
        return esperar_bloqueada(tid_, numeros);
    }
    // The result, or nullopt when the call has not returned within 5 s.
    std::optional<R> resultado() {
        if (futuro_.wait_for(5s) != std::future_status::ready) {
            return std::nullopt;
        }
        return futuro_.get();
    }

  private:
    std::function<void()> destravar_;
    std::atomic<pid_t> tid_{0};
    std::future<R> futuro_;
};

std::unique_ptr<ServidorTcp> servidor_efemero(uint16_t& porta) {
    std::string erro;
    auto servidor = criar_servidor(0, erro);
    EXPECT_NE(servidor, nullptr) << erro;
    porta = servidor ? servidor->porta() : 0;
    EXPECT_NE(porta, 0);
    return servidor;
}

// One accepted connection and the client socket on its other end.
class ConexaoAceita : public ::testing::Test {
  protected:
    void SetUp() override {
        servidor = servidor_efemero(porta);
        ASSERT_NE(servidor, nullptr);
        cliente = std::make_unique<Socket>(conectar(AF_INET, "127.0.0.1", porta));
        ASSERT_GE(cliente->get(), 0) << std::strerror(errno);
        conexao = servidor->aceitar();
        ASSERT_NE(conexao, nullptr);
        descritor = descritor_de(porta, porta_local(cliente->get()));
        ASSERT_GE(descritor, 0);
    }

    uint16_t porta = 0;
    std::unique_ptr<ServidorTcp> servidor;
    std::unique_ptr<Socket> cliente;
    std::unique_ptr<Conexao> conexao;
    int descritor = -1;
};

TEST(ServidorTcp, EnderecoDoParSemPrefixoMapeadoEPortaFora) {
    uint16_t porta = 0;
    auto servidor = servidor_efemero(porta);
    ASSERT_NE(servidor, nullptr);
    struct Caso {
        int familia;
        const char* ip;
        const char* esperado;
    };
    for (const Caso& caso :
         {Caso{AF_INET, "127.0.0.1", "127.0.0.1"}, Caso{AF_INET, "127.0.0.2", "127.0.0.2"},
          Caso{AF_INET6, "::1", "::1"}}) {
        SCOPED_TRACE(caso.ip);
        Socket cliente(conectar(caso.familia, caso.ip, porta));
        ASSERT_GE(cliente.get(), 0) << std::strerror(errno);
        auto conexao = servidor->aceitar();
        ASSERT_NE(conexao, nullptr);
        EXPECT_EQ(conexao->endereco_dazovo(), caso.esperado);

        // Both families carry bytes both ways on the one dual-stack listener.
        const uint8_t ida[3] = {1, 2, 3};
        ASSERT_TRUE(enviar_tudo(cliente.get(), ida, sizeof ida));
        uint8_t lido[3] = {};
        ASSERT_TRUE(conexao->ler(lido, sizeof lido));
        EXPECT_EQ(0, std::memcmp(lido, ida, sizeof ida));
        const uint8_t volta[2] = {9, 8};
        ASSERT_TRUE(conexao->escrever(volta, sizeof volta));
        uint8_t recebido[2] = {};
        ASSERT_TRUE(receber_tudo(cliente.get(), recebido, sizeof recebido));
        EXPECT_EQ(0, std::memcmp(recebido, volta, sizeof volta));
    }
}

TEST(ServidorTcp, OpcoesDoSocketDeEscuta) {
    uint16_t porta = 0;
    auto servidor = servidor_efemero(porta);
    ASSERT_NE(servidor, nullptr);
    int d = descritor_de(porta, 0);
    ASSERT_GE(d, 0);
    EXPECT_EQ(opcao(d, SOL_SOCKET, SO_DOMAIN), AF_INET6);
    EXPECT_EQ(opcao(d, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    EXPECT_EQ(opcao(d, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_NE(fcntl(d, F_GETFD) & FD_CLOEXEC, 0);
    sockaddr_in6 local = {};
    socklen_t t = sizeof local;
    ASSERT_EQ(getsockname(d, reinterpret_cast<sockaddr*>(&local), &t), 0);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&local.sin6_addr));
}

TEST_F(ConexaoAceita, OpcoesDoSocketAceito) {
    EXPECT_EQ(opcao(descritor, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(opcao(descritor, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opcao(descritor, IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(opcao(descritor, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(opcao(descritor, IPPROTO_TCP, TCP_KEEPCNT), 5);
    // The kernel caps the request at net.core.wmem_max and reports twice what it keeps.
    long maximo = 0;
    std::ifstream("/proc/sys/net/core/wmem_max") >> maximo;
    ASSERT_GT(maximo, 0);
    EXPECT_EQ(opcao(descritor, SOL_SOCKET, SO_SNDBUF), 2 * std::min(maximo, 4194304L));
    EXPECT_EQ(fcntl(descritor, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(descritor, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(ConexaoAceita, BlocosGrandesChegamInteirosNosDoisSentidos) {
    std::vector<uint8_t> dados(8 * 1024 * 1024);
    for (size_t i = 0; i < dados.size(); ++i) {
        dados[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
    }
    // The client does not read before escrever starts, so the write must block and resume.
    auto escrita = std::async(std::launch::async,
                              [&] { return conexao->escrever(dados.data(), dados.size()); });
    std::vector<uint8_t> recebido(dados.size());
    ASSERT_TRUE(receber_tudo(cliente->get(), recebido.data(), recebido.size()));
    EXPECT_TRUE(escrita.get());
    EXPECT_EQ(recebido, dados);

    auto envio = std::async(std::launch::async, [&] {
        return enviar_tudo(cliente->get(), dados.data(), dados.size());
    });
    std::vector<uint8_t> lido(dados.size());
    EXPECT_TRUE(conexao->ler(lido.data(), lido.size()));
    EXPECT_TRUE(envio.get());
    EXPECT_EQ(lido, dados);
}

TEST_F(ConexaoAceita, EscreverParEntregaAsDuasPartesEmOrdemMesmoComEnvioParcial) {
    // The large second part cannot fit the socket buffers while nobody reads, so sendmsg
    // returns short counts that fall inside each part and across the boundary.
    const uint8_t prefixo[4] = {1, 2, 3, 4};
    std::vector<uint8_t> corpo(8 * 1024 * 1024 + 5);
    for (size_t i = 0; i < corpo.size(); ++i) {
        corpo[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    }
    auto escrita = std::async(std::launch::async, [&] {
        return conexao->escrever_par(prefixo, sizeof prefixo, corpo.data(), corpo.size()) &&
               conexao->escrever_par(nullptr, 0, prefixo, sizeof prefixo) &&
               conexao->escrever_par(prefixo, sizeof prefixo, nullptr, 0);
    });
    std::vector<uint8_t> recebido(sizeof prefixo + corpo.size() + 2 * sizeof prefixo);
    ASSERT_TRUE(receber_tudo(cliente->get(), recebido.data(), recebido.size()));
    EXPECT_TRUE(escrita.get());
    std::vector<uint8_t> esperado(prefixo, prefixo + 4);
    esperado.insert(esperado.end(), corpo.begin(), corpo.end());
    esperado.insert(esperado.end(), prefixo, prefixo + 4);
    esperado.insert(esperado.end(), prefixo, prefixo + 4);
    EXPECT_EQ(recebido, esperado);
    conexao->fechar();
    EXPECT_FALSE(conexao->escrever_par(prefixo, sizeof prefixo, prefixo, sizeof prefixo));
}

// Many pieces in one call (more than one group of system-call pieces, empty ones among
// them, some of several MiB): a reader that takes small pieces slowly makes sendmsg return
// short counts inside pieces and across their boundaries, and the bytes still arrive
// whole and in order.
TEST_F(ConexaoAceita, EscreverPartesEntregaTudoEmOrdemComLeitorLento) {
    std::vector<std::vector<uint8_t>> pedacos;
    for (size_t i = 0; i < 150; ++i) {
        const size_t tamanho = i % 7 == 0 ? 0 : i % 50 == 1 ? 3 * 1024 * 1024 + i : 4 + i * 97;
        std::vector<uint8_t> p(tamanho);
        for (size_t j = 0; j < p.size(); ++j) {
            p[j] = static_cast<uint8_t>(i * 31 + j * 7 + (j >> 11));
        }
        pedacos.push_back(std::move(p));
    }
    std::vector<Conexao::Parte> partes;
    std::vector<uint8_t> esperado;
    for (const auto& p : pedacos) {
        partes.push_back({p.data(), p.size()});
        esperado.insert(esperado.end(), p.begin(), p.end());
    }
    auto escrita = std::async(
        std::launch::async, [&] { return conexao->escrever_partes(partes.data(), partes.size()); });
    std::vector<uint8_t> recebido(esperado.size());
    for (size_t feito = 0; feito < recebido.size();) {
        const size_t n = std::min<size_t>(4093, recebido.size() - feito);
        ASSERT_TRUE(receber_tudo(cliente->get(), recebido.data() + feito, n));
        feito += n;
        std::this_thread::yield();
    }
    EXPECT_TRUE(escrita.get());
    EXPECT_TRUE(recebido == esperado);
    EXPECT_TRUE(conexao->escrever_partes(nullptr, 0));
    conexao->fechar();
    EXPECT_FALSE(conexao->escrever_partes(partes.data(), 2));
}

TEST_F(ConexaoAceita, LerFalhaQuandoOParFechaNoMeioDaLeitura) {
    const uint8_t parte[3] = {1, 2, 3};
    ASSERT_TRUE(enviar_tudo(cliente->get(), parte, sizeof parte));
    cliente->fechar();
    uint8_t buffer[5];
    EXPECT_FALSE(conexao->ler(buffer, sizeof buffer));
}

TEST_F(ConexaoAceita, EscreverFalhaSemSinalQuandoOParReinicia) {
    // SIGPIPE keeps its default action here: a send without MSG_NOSIGNAL would end the test.
    linger abrupto = {1, 0};
    ASSERT_EQ(setsockopt(cliente->get(), SOL_SOCKET, SO_LINGER, &abrupto, sizeof abrupto), 0);
    cliente->fechar();
    // The first send after the reset reports it; the later ones meet a broken pipe.
    std::vector<uint8_t> bloco(64 * 1024, 7);
    int falhas = 0;
    for (int i = 0; i < 1000 && falhas < 3; ++i) {
        falhas += conexao->escrever(bloco.data(), bloco.size()) ? 0 : 1;
    }
    EXPECT_EQ(falhas, 3);
    uint8_t byte;
    EXPECT_FALSE(conexao->ler(&byte, 1));
}

TEST_F(ConexaoAceita, FecharDeOutraThreadAcordaLer) {
    {
        ChamadaEmThread<bool> leitura(
            [&] {
                uint8_t buffer[16];
                return conexao->ler(buffer, sizeof buffer);
            },
            [&] { shutdown(cliente->get(), SHUT_WR); });
        ASSERT_TRUE(leitura.bloqueada_em(SYS_recvfrom));
        conexao->fechar();
        EXPECT_EQ(leitura.resultado(), std::optional<bool>(false));
    }

    // The peer sees the end of the stream, and the closed connection stays closed.
    EXPECT_TRUE(fim_do_fluxo(cliente->get()));
    uint8_t byte;
    const uint8_t dado = 1;
    ASSERT_TRUE(enviar_tudo(cliente->get(), &dado, 1));
    EXPECT_FALSE(conexao->ler(&byte, 1));
    EXPECT_FALSE(conexao->escrever(&dado, 1));
    EXPECT_FALSE(conexao->ler(&byte, 0));
    EXPECT_FALSE(conexao->escrever(&dado, 0));
}

TEST_F(ConexaoAceita, FecharDeOutraThreadAcordaEscrever) {
    std::vector<uint8_t> muito(64 * 1024 * 1024, 3);
    ChamadaEmThread<bool> escrita([&] { return conexao->escrever(muito.data(), muito.size()); },
                                  [&] { cliente->fechar(); });
    // A write waits for room in poll, not in the send itself.
    ASSERT_TRUE(escrita.bloqueada_em(ESPERA_DE_ESCRITA));
    conexao->fechar();
    EXPECT_EQ(escrita.resultado(), std::optional<bool>(false));
}

// A peer that stops reading fills both buffers; the send limit ends a write that makes no
// progress, and only such a write: a peer that reads slowly, too slowly for room to show
// within the limit, keeps the write going. interromper_envio ends a blocked write at once
// and leaves reading open.
TEST(Conexao, EscritaSemProgressoLimiteEInterrupcao) {
    struct Caso {
        const char* nome;
        int64_t limite_ms;
        bool leitor_lento;
        bool interromper;
        bool resultado;
        bool esgotado;
    };
    const Caso casos[] = {
        {"par que não lê, limite de 200 ms", 200, false, false, false, true},
        {"par que lê devagar, limite de 600 ms", 600, true, false, true, false},
        {"par que não lê, sem limite, interrompido", 0, false, true, false, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        uint16_t porta = 0;
        const auto servidor = servidor_efemero(porta);
        ASSERT_NE(servidor, nullptr);
        const auto cliente = std::make_unique<Socket>(conectar(AF_INET, "127.0.0.1", porta));
        ASSERT_GE(cliente->get(), 0) << std::strerror(errno);
        const auto conexao = servidor->aceitar();
        ASSERT_NE(conexao, nullptr);
        const int descritor = descritor_de(porta, porta_local(cliente->get()));
        ASSERT_GE(descritor, 0);
        // Small buffers on both sides, so that little is enough to fill them and the room
        // a slow reader frees shows only after a noticeable time.
        const int recepcao = c.leitor_lento ? 16384 : 4096;
        ASSERT_EQ(setsockopt(cliente->get(), SOL_SOCKET, SO_RCVBUF, &recepcao, sizeof recepcao), 0);
        const int envio = 256 * 1024;
        ASSERT_EQ(setsockopt(descritor, SOL_SOCKET, SO_SNDBUF, &envio, sizeof envio), 0);
        int efetivo = 0;
        socklen_t t = sizeof efetivo;
        ASSERT_EQ(getsockopt(descritor, SOL_SOCKET, SO_SNDBUF, &efetivo, &t), 0);
        conexao->definir_limite_envio(c.limite_ms);

        // For the slow reader, some 300 KiB more than the buffers hold: 4 KiB every 20 ms
        // takes them in about 1.5 s, while room for the writer shows only after a third of
        // the send buffer has drained, which takes longer than the limit.
        std::vector<uint8_t> dados(
            c.leitor_lento ? static_cast<size_t>(efetivo) + 300 * 1024 : 64 * 1024 * 1024, 7);
        std::atomic<bool> parar{false};
        std::thread leitor;
        size_t lidos = 0;
        if (c.leitor_lento) {
            leitor = std::thread([&] {
                uint8_t buffer[4096];
                while (!parar.load() && lidos < dados.size()) {
                    const ssize_t n = recv(cliente->get(), buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        break;
                    }
                    lidos += n > 0 ? static_cast<size_t>(n) : 0;
                    std::this_thread::sleep_for(20ms);  // the pace of a slow peer
                }
            });
        }
        const auto inicio = std::chrono::steady_clock::now();
        std::optional<bool> resultado;
        {
            ChamadaEmThread<bool> escrita(
                [&] { return conexao->escrever(dados.data(), dados.size()); },
                [&] { conexao->fechar(); });
            if (c.interromper) {
                ASSERT_TRUE(escrita.bloqueada_em(ESPERA_DE_ESCRITA));
                conexao->interromper_envio();
            }
            resultado = escrita.resultado();
        }
        const auto passado = std::chrono::steady_clock::now() - inicio;
        parar = true;
        if (leitor.joinable()) {
            leitor.join();
        }
        ASSERT_TRUE(resultado.has_value());
        EXPECT_EQ(*resultado, c.resultado);
        EXPECT_EQ(conexao->envio_esgotado(), c.esgotado);
        if (c.esgotado) {
            EXPECT_GE(passado, std::chrono::milliseconds(c.limite_ms));
            // The whole connection is closed: reading ends as well.
            uint8_t byte = 0;
            EXPECT_FALSE(conexao->ler(&byte, 1));
        }
        if (c.leitor_lento) {
            EXPECT_GT(passado, std::chrono::milliseconds(c.limite_ms));
        }
        if (c.interromper) {
            // Only the sending side ended: what the peer sends is still read.
            const uint8_t dado = 9;
            ASSERT_TRUE(enviar_tudo(cliente->get(), &dado, 1));
            uint8_t byte = 0;
            EXPECT_TRUE(conexao->ler(&byte, 1));
            EXPECT_EQ(byte, dado);
            EXPECT_FALSE(conexao->escrever(&dado, 1));
        }
    }
}

TEST_F(ConexaoAceita, TempoLimiteFalhaSoALeituraEZeroOTira) {
    conexao->definir_timeout(1500);
    timeval limite = {};
    socklen_t t = sizeof limite;
    ASSERT_EQ(getsockopt(descritor, SOL_SOCKET, SO_RCVTIMEO, &limite, &t), 0);
    EXPECT_EQ(limite.tv_sec, 1);
    EXPECT_EQ(limite.tv_usec, 500000);

    conexao->definir_timeout(200);
    const auto inicio = std::chrono::steady_clock::now();
    uint8_t buffer[4];
    EXPECT_FALSE(conexao->ler(buffer, sizeof buffer));
    EXPECT_GE(std::chrono::steady_clock::now() - inicio, 190ms);

    // Only that read failed: the connection carries on, and without a limit a read waits
    // for the peer.
    conexao->definir_timeout(0);
    ASSERT_EQ(getsockopt(descritor, SOL_SOCKET, SO_RCVTIMEO, &limite, &t), 0);
    EXPECT_EQ(limite.tv_sec, 0);
    EXPECT_EQ(limite.tv_usec, 0);
    ChamadaEmThread<bool> leitura([&] { return conexao->ler(buffer, sizeof buffer); },
                                  [&] { conexao->fechar(); });
    ASSERT_TRUE(leitura.bloqueada_em(SYS_recvfrom));
    const uint8_t dados[4] = {4, 3, 2, 1};
    ASSERT_TRUE(enviar_tudo(cliente->get(), dados, sizeof dados));
    EXPECT_EQ(leitura.resultado(), std::optional<bool>(true));
    EXPECT_EQ(0, std::memcmp(buffer, dados, sizeof dados));
}

std::atomic<int> sinais_recebidos{0};
void contar_sinal(int) {
    ++sinais_recebidos;
}

TEST_F(ConexaoAceita, SinalDuranteLeituraNaoAFazFalhar) {
    struct sigaction acao = {};
    acao.sa_handler = contar_sinal;  // no SA_RESTART: the blocked recv returns EINTR
    sigemptyset(&acao.sa_mask);
    struct sigaction anterior = {};
    ASSERT_EQ(sigaction(SIGUSR1, &acao, &anterior), 0);

    uint8_t buffer[2];
    std::atomic<pthread_t> thread{};
    ChamadaEmThread<bool> leitura(
        [&] {
            thread = pthread_self();
            return conexao->ler(buffer, sizeof buffer);
        },
        [&] { conexao->fechar(); });
    ASSERT_TRUE(leitura.bloqueada_em(SYS_recvfrom));
    ASSERT_EQ(pthread_kill(thread.load(), SIGUSR1), 0);
    while (sinais_recebidos.load() == 0) {
        std::this_thread::yield();
    }
    // Back in recv after the handler: the interruption was not taken for a failure.
    ASSERT_TRUE(leitura.bloqueada_em(SYS_recvfrom));
    const uint8_t dados[2] = {5, 6};
    ASSERT_TRUE(enviar_tudo(cliente->get(), dados, sizeof dados));
    EXPECT_EQ(leitura.resultado(), std::optional<bool>(true));
    sigaction(SIGUSR1, &anterior, nullptr);
}

TEST_F(ConexaoAceita, FecharConcorrenteDesligaUmaVezSo) {
    const int antes = shutdowns_de(descritor);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { conexao->fechar(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    conexao->fechar();
    conexao.reset();
    EXPECT_EQ(shutdowns_de(descritor) - antes, 1);

    // A connection never closed is shut down by its destructor, once.
    auto outro = std::make_unique<Socket>(conectar(AF_INET, "127.0.0.1", porta));
    ASSERT_GE(outro->get(), 0);
    auto segunda = servidor->aceitar();
    ASSERT_NE(segunda, nullptr);
    int d = descritor_de(porta, porta_local(outro->get()));
    ASSERT_GE(d, 0);
    const int antes_segunda = shutdowns_de(d);
    segunda.reset();
    EXPECT_EQ(shutdowns_de(d) - antes_segunda, 1);
    EXPECT_TRUE(fim_do_fluxo(outro->get()));

    const int escuta = descritor_de(porta, 0);
    ASSERT_GE(escuta, 0);
    const int antes_escuta = shutdowns_de(escuta);
    servidor->fechar();
    servidor->fechar();
    servidor.reset();
    EXPECT_EQ(shutdowns_de(escuta) - antes_escuta, 1);
}

// Some hosts make IPv6 sockets IPv6-only by default (net.ipv6.bindv6only = 1); the
// listener must still take IPv4 clients there.
class ServidorSoIpv6PorPadrao : public kiv::testes::RedeIsolada {};

TEST_F(ServidorSoIpv6PorPadrao, AceitaIpv4MesmoAssim) {
    ip({"link", "set", "lo", "up"});
    ASSERT_FALSE(HasFailure());
    dentro([] {
        {
            std::ofstream("/proc/sys/net/ipv6/bindv6only") << 1;
            int valor = 0;
            std::ifstream("/proc/sys/net/ipv6/bindv6only") >> valor;
            ASSERT_EQ(valor, 1);
        }
        uint16_t porta = 0;
        auto servidor = servidor_efemero(porta);
        ASSERT_NE(servidor, nullptr);
        for (auto [familia, ip] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
            Socket cliente(conectar(familia, ip, porta));
            ASSERT_GE(cliente.get(), 0) << ip << ": " << std::strerror(errno);
            auto conexao = servidor->aceitar();
            ASSERT_NE(conexao, nullptr);
            EXPECT_EQ(conexao->endereco_dazovo(), ip);
        }
    });
}

TEST(ServidorTcp, FecharDeOutraThreadAcordaAceitar) {
    uint16_t porta = 0;
    auto servidor = servidor_efemero(porta);
    ASSERT_NE(servidor, nullptr);
    {
        ChamadaEmThread<bool> aceite([&] { return servidor->aceitar() != nullptr; },
                                     [&] { Socket(conectar(AF_INET, "127.0.0.1", porta)); });
        ASSERT_TRUE(aceite.bloqueada_em(SYS_accept4));
        servidor->fechar();
        EXPECT_EQ(aceite.resultado(), std::optional<bool>(false));
    }

    // Closed for good: no new client gets in and aceitar does not block.
    Socket cliente(conectar(AF_INET, "127.0.0.1", porta));
    EXPECT_LT(cliente.get(), 0);
    EXPECT_EQ(servidor->aceitar(), nullptr);
    servidor->fechar();
}

TEST(ServidorTcp, PortaOcupadaDaOTextoDoAgente) {
    const std::string ocupada = "a porta já está em uso (outro agente aberto?)";

    // Another agent on the port.
    uint16_t porta = 0;
    auto primeiro = servidor_efemero(porta);
    ASSERT_NE(primeiro, nullptr);
    std::string erro;
    EXPECT_EQ(criar_servidor(porta, erro), nullptr);
    EXPECT_EQ(erro, ocupada);

    // Any IPv4-only program on the port: the dual-stack listener needs the IPv4 side too.
    Socket so_ipv4(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in e = {};
    e.sin_family = AF_INET;
    e.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(so_ipv4.get(), reinterpret_cast<sockaddr*>(&e), sizeof e), 0);
    ASSERT_EQ(listen(so_ipv4.get(), 1), 0);
    erro.clear();
    EXPECT_EQ(criar_servidor(porta_local(so_ipv4.get()), erro), nullptr);
    EXPECT_EQ(erro, ocupada);
}

// True once the kernel lists a connection from local port `porta` in TIME_WAIT (state 06 in
// /proc/net/tcp*), within 5 s.
bool esperar_time_wait(uint16_t porta) {
    char local[16];
    std::snprintf(local, sizeof local, ":%04X ", porta);
    const auto fim = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < fim) {
        for (const char* tabela : {"/proc/net/tcp6", "/proc/net/tcp"}) {
            std::ifstream arquivo(tabela);
            std::string linha;
            std::getline(arquivo, linha);
            while (std::getline(arquivo, linha)) {
                // "  sl  local_address rem_address   st ..."
                std::istringstream campos(linha);
                std::string numero, endereco_local, endereco_remoto, estado;
                campos >> numero >> endereco_local >> endereco_remoto >> estado;
                if ((endereco_local + " ").find(local) != std::string::npos && estado == "06") {
                    return true;
                }
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(ServidorTcp, ReabreNaMesmaPortaLogoAposUmaSessaoMasNaoAoLadoDeOutroAgente) {
    uint16_t porta = 0;
    auto servidor = servidor_efemero(porta);
    ASSERT_NE(servidor, nullptr);
    {
        // A session that the agent ends first: its side of the connection, bound to the
        // listening port, stays in TIME_WAIT after both ends closed.
        Socket cliente(conectar(AF_INET, "127.0.0.1", porta));
        ASSERT_GE(cliente.get(), 0) << std::strerror(errno);
        auto conexao = servidor->aceitar();
        ASSERT_NE(conexao, nullptr);
        conexao->fechar();
        ASSERT_TRUE(fim_do_fluxo(cliente.get()));
        conexao.reset();
        cliente.fechar();
    }
    ASSERT_TRUE(esperar_time_wait(porta));
    servidor.reset();

    std::string erro;
    auto reaberto = criar_servidor(porta, erro);
    ASSERT_NE(reaberto, nullptr) << erro;
    Socket cliente(conectar(AF_INET6, "::1", porta));
    EXPECT_GE(cliente.get(), 0) << std::strerror(errno);
    EXPECT_NE(reaberto->aceitar(), nullptr);

    // The reopened listener still keeps a second agent off its port.
    erro.clear();
    EXPECT_EQ(criar_servidor(porta, erro), nullptr);
    EXPECT_EQ(erro, "a porta já está em uso (outro agente aberto?)");
}

TEST(ServidorTcp, SemDescritoresDaOTextoDoSistema) {
    // Lower the descriptor limit to the first free number, so that socket() fails.
    int livre = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(livre, 0);
    close(livre);
    rlimit original = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit baixo = original;
    baixo.rlim_cur = static_cast<rlim_t>(livre);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &baixo), 0);
    std::string erro;
    auto servidor = criar_servidor(0, erro);
    setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_EQ(servidor, nullptr);
    EXPECT_EQ(erro, std::strerror(EMFILE));
}

}  // namespace
}  // namespace kiv::protocolo
