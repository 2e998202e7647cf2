// kiv-dazovo-servidor under load, run as its own process over loopback TLS:
// - 1 MiB encrypted session packets relayed agent → technician, beside the same stream over
//   a direct TCP connection, in alternating rounds (goal: at least 50 % of it, the median of
//   the rounds' ratios);
// - 100 sessions starting at once: from the agent's receipt of the invitation to the first
//   relayed byte at the technician (goal: p99 ≤ 100 ms);
// - 10,000 idle registered agents: the server's resident memory per agent connection
//   (goal: ≤ 40 KiB).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encontro/cadastro.h"
#include "medicoes/comum/enlace.h"
#include "medicoes/comum/rodadas.h"
#include "protocolo/tcp_linux.h"
#include "servidor/canal_websocket.h"
#include "servidor/conexao_websocket.h"
#include "servidor/entrada_tecnico.h"
#include "servidor/websocket_detalhes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kiv::protocolo;
using namespace kiv::servidor;
using Relogio = std::chrono::steady_clock;

constexpr size_t TAMANHO_PACOTE = 1 << 20;
// Relayed (caminho) and direct (referencia) rates, by round.
kiv::medicoes::Rodadas taxas;

void morrer(const std::string& o_que) {
    std::fprintf(stderr, "medicao_encontro: %s\n", o_que.c_str());
    std::exit(1);
}

// A certificate authority and a "localhost" certificate made with the openssl tool, a
// configuration, a technician account with a cheap hash (Argon2id's cost is not measured
// here) and the server process, ready once it printed its port.
class Servidor {
  public:
    explicit Servidor(const std::string& extras = "") {
        char modelo[] = "/tmp/medicao_encontro.XXXXXX";
        if (mkdtemp(modelo) == nullptr)
            morrer("pasta temporária");
        pasta_ = modelo;
        const std::string p = pasta_.string();
        const std::string comandos =
            "cd " + p +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=ca -keyout ca.key -out ca.pem 2>/dev/null"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
            "/CN=localhost -keyout servidor.key -out servidor.csr 2>/dev/null"
            " && printf 'subjectAltName=DNS:localhost' > ext"
            " && openssl x509 -req -in servidor.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-days 2 -extfile ext -out servidor.pem 2>/dev/null";
        if (std::system(comandos.c_str()) != 0)
            morrer("openssl");
        setenv("SSL_CERT_FILE", (pasta_ / "ca.pem").c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        ws::reiniciar_contexto_tls();
        std::ofstream(pasta_ / "servidor.conf")
            << "escutar = 127.0.0.1:0\ncertificado = servidor.pem\nchave = servidor.key\n"
            << "pasta_dados = dados\nlimite_agentes = 20000\nlimite_sessoes = 1000\n"
            << "limite_silencio = 3600\nnovos_ids_por_hora = 100000\n"
            << extras
            << "\n"
            // More lines for every server of the run, to compare settings (for example
            // KIV_MEDICAO_CONFIGURACAO="linhas_execucao = 1").
            << (std::getenv("KIV_MEDICAO_CONFIGURACAO") ? std::getenv("KIV_MEDICAO_CONFIGURACAO")
                                                        : "")
            << "\n";
        std::string erro;
        auto cadastro = kiv::encontro::Cadastro::abrir(pasta_ / "dados", erro);
        char hash[crypto_pwhash_STRBYTES];
        if (!cadastro ||
            crypto_pwhash_str(hash, "medicao-2026", 12, crypto_pwhash_OPSLIMIT_MIN,
                              crypto_pwhash_MEMLIMIT_MIN) != 0 ||
            !cadastro->gravar_usuario("medicao", hash))
            morrer("conta de técnico: " + erro);
        cadastro.reset();

        int tubo[2];
        if (pipe2(tubo, O_CLOEXEC) != 0)
            morrer("pipe");
        posix_spawn_file_actions_t acoes;
        posix_spawn_file_actions_init(&acoes);
        posix_spawn_file_actions_adddup2(&acoes, tubo[1], STDOUT_FILENO);
        const std::string binario = std::string(KIV_BINARIOS) + "/encontro/kiv-dazovo-servidor";
        const std::string conf = (pasta_ / "servidor.conf").string();
        char* argv[] = {const_cast<char*>(binario.c_str()), const_cast<char*>("--configuracao"),
                        const_cast<char*>(conf.c_str()), nullptr};
        if (posix_spawn(&pid_, binario.c_str(), &acoes, nullptr, argv, environ) != 0)
            morrer("posix_spawn");
        posix_spawn_file_actions_destroy(&acoes);
        close(tubo[1]);
        saida_ = fdopen(tubo[0], "r");
        char linha[512];
        while (std::fgets(linha, sizeof linha, saida_) != nullptr) {
            const std::string l = linha;
            if (l.rfind("escutando ", 0) == 0) {
                porta_ = static_cast<uint16_t>(std::stoi(l.substr(l.find("porta=") + 6)));
                break;
            }
        }
        if (porta_ == 0)
            morrer("o servidor não ficou pronto");
        // Drain the log so the server never blocks on a full pipe.
        dreno_ = std::thread([this] {
            char l[512];
            while (std::fgets(l, sizeof l, saida_) != nullptr) {
            }
        });
    }
    ~Servidor() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        dreno_.join();
        std::fclose(saida_);
        std::error_code ec;
        fs::remove_all(pasta_, ec);
    }
    std::string url() const { return "wss://localhost:" + std::to_string(porta_); }
    // CPU time used so far by the server process (all its threads), in ms.
    double cpu_ms() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string tudo((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command name (which may hold spaces): utime and stime are the
        // 12th and 13th.
        std::istringstream resto(tudo.substr(tudo.rfind(')') + 2));
        std::string campo;
        double utime = 0, stime = 0;
        for (int i = 1; i <= 13 && resto >> campo; ++i) {
            if (i == 12)
                utime = std::stod(campo);
            if (i == 13)
                stime = std::stod(campo);
        }
        return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    // Resident memory in KiB.
    long memoria() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string l; std::getline(status, l);)
            if (l.rfind("VmRSS:", 0) == 0)
                return std::stol(l.substr(6));
        return 0;
    }

  private:
    fs::path pasta_;
    pid_t pid_ = -1;
    FILE* saida_ = nullptr;
    std::thread dreno_;
    uint16_t porta_ = 0;
};

// A registered agent connection (the agent's own client).
std::unique_ptr<CanalWebSocket> registrar(const std::string& url, std::string& id) {
    std::string erro;
    auto canal = conectar_websocket(url + "/ws/dadevi", erro);
    if (!canal)
        return nullptr;
    uint8_t segredo[32];
    randombytes_buf(segredo, sizeof segredo);
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, segredo, sizeof segredo, sodium_base64_VARIANT_ORIGINAL);
    if (!canal->enviar_texto(
            nlohmann::json{{"tipo", "registrar"}, {"segredo", b64}, {"nome", "m"}, {"versao", "1"}}
                .dump()))
        return nullptr;
    std::vector<uint8_t> m;
    if (canal->receber_mensagem(m, 8192) != MENSAGEM_TEXTO)
        return nullptr;
    id = nlohmann::json::parse(m.begin(), m.end(), nullptr, false).value("id", "");
    return id.empty() ? nullptr : std::move(canal);
}

// The token of the next invitation on an agent connection.
std::string convite(CanalWebSocket& canal) {
    std::vector<uint8_t> m;
    while (canal.receber_mensagem(m, 8192) == MENSAGEM_TEXTO) {
        const auto j = nlohmann::json::parse(m.begin(), m.end(), nullptr, false);
        if (j.value("tipo", "") == "convite")
            return j.value("sessao", "");
    }
    return {};
}

struct Sessao {
    std::unique_ptr<Conexao> agente;
    std::unique_ptr<Conexao> tecnico;
};

Sessao abrir_sessao(const std::string& url) {
    std::string id;
    auto controle = registrar(url, id);
    if (!controle)
        morrer("registro");
    CredenciaisTecnico c;
    c.usuario = "medicao";
    c.senha = "medicao-2026";
    auto pedido = std::async(std::launch::async, [&] { return conectar_por_id(url, id, c); });
    const std::string token = convite(*controle);
    std::string erro;
    auto tunel = conectar_websocket(url + "/ws/sessao?token=" + token, erro);
    if (!tunel)
        morrer("túnel: " + erro);
    auto entrada = pedido.get();
    if (!entrada.conexao)
        morrer("técnico: " + entrada.erro);
    Sessao s;
    s.agente = std::make_unique<ConexaoWebSocket>(std::move(tunel), "t");
    s.tecnico = std::move(entrada.conexao);
    return s;
}

void BM_Retransmissao(benchmark::State& state, int rodada) {
    Servidor servidor;
    Sessao s = abrir_sessao(servidor.url());
    // The server's CPU per relayed MiB: steadier than the rate on a busy machine, and what
    // the relay's own costs (system calls, copies, cipher) show in.
    const double cpu_antes = servidor.cpu_ms();
    taxas.caminho[rodada] =
        kiv::medicoes::medir_fluxo(
            state, *s.agente, [&]() -> Conexao& { return *s.tecnico; }, TAMANHO_PACOTE)
            .bytes_por_segundo;
    // The two warm-up packets are relayed too.
    state.counters["cpu_servidor_ms_por_MiB"] =
        (servidor.cpu_ms() - cpu_antes) / static_cast<double>(state.iterations() + 2);
    s.agente->fechar();
    s.tecnico->fechar();
}

void BM_Direto(benchmark::State& state, int rodada) {
    kiv::medicoes::Ligacao l = kiv::medicoes::ligar();
    taxas.referencia[rodada] =
        kiv::medicoes::medir_fluxo(
            state, *l.dadevi, [&]() -> Conexao& { return *l.visitante; }, TAMANHO_PACOTE)
            .bytes_por_segundo;
}

// Round by round: a relay, then its direct reference. Registered where the other benchmarks
// are, ahead of them, so the rounds run first as before.
const bool rodadas_registradas =
    (kiv::medicoes::registrar_rodadas(
         "retransmissao_tls_1MiB", BM_Retransmissao, "referencia/direto_tcp_1MiB", BM_Direto,
         [](benchmark::internal::Benchmark* b) { b->MinTime(1.0)->UseRealTime(); }),
     true);

// 100 technicians ask at once; each agent answers its invitation with a tunnel and one byte.
// Every agent and every technician is a process of its own, as each runs on a machine of its
// own: in one process the 200 clients measured mostly each other. Every thread one of them
// starts or ends (a name resolution, a channel's watcher) changes the address space that all
// their threads share, and each change interrupts every core running one of them; in a
// profile that was about 40 % of the clients' time, nearly all of it in the kernel, and it
// came between the server's write and the technician's read (20–80 ms at the tail). Each
// client still does all its own work: resolution, TLS with verification, its own threads.
struct MarcaSessao {
    int32_t indice;
    int32_t lado;  // 0: the agent read its invitation; 1: the technician read the byte; -1: failed
    int64_t ns;    // steady clock, the same in every process
};

void escrever_marca(int fd, int indice, int lado) {
    const MarcaSessao m{
        indice, lado,
        std::chrono::duration_cast<std::chrono::nanoseconds>(Relogio::now().time_since_epoch())
            .count()};
    // Smaller than PIPE_BUF: written whole, never mixed with another child's.
    (void)!write(fd, &m, sizeof m);
}

// Blocks until the write end of `fd`'s pipe is closed in every process (0 from read).
void esperar_fechamento(int fd) {
    char c;
    while (read(fd, &c, 1) != 0 && errno == EINTR) {
    }
}

void BM_CemSessoes(benchmark::State& state) {
    constexpr int N = 100;
    Servidor servidor;
    double p99 = 0, p50 = 0, cpu_servidor = 0, parede = 0;
    for (auto _ : state) {
        // marcas: children → parent; ids: each agent's ID, before the technicians exist;
        // partida: closed by the parent to start the technicians at once; sair: closed once
        // every technician read its byte (an agent holds its tunnel open until then).
        int marcas[2], ids[2], partida[2], sair[2];
        if (pipe2(marcas, O_CLOEXEC) != 0 || pipe2(ids, O_CLOEXEC) != 0 ||
            pipe2(partida, O_CLOEXEC) != 0 || pipe2(sair, O_CLOEXEC) != 0)
            morrer("pipe");
        std::vector<pid_t> filhos;
        auto filho = [&](auto&& corpo) {
            const pid_t pid = fork();
            if (pid < 0)
                morrer("fork");
            if (pid == 0) {
                // Only the ends the parent still holds (the technicians come after the IDs'
                // pipe was closed: its number may name something else by then).
                for (int fd : {marcas[0], ids[0], partida[1], sair[1]})
                    if (fd >= 0)
                        close(fd);
                corpo();
                esperar_fechamento(sair[0]);
                _exit(0);
            }
            filhos.push_back(pid);
        };
        const std::string url = servidor.url();
        for (int i = 0; i < N; ++i) {
            filho([&, i] {
                std::string id;
                auto controle = registrar(url, id);
                char linha[16] = {};
                std::snprintf(linha, sizeof linha, "%03d%s", i, id.c_str());
                // A failed agent leaves at once: the parent's wait for the IDs ends with an error.
                if (!controle || write(ids[1], linha, 12) != 12)
                    _exit(1);
                const std::string token = convite(*controle);
                escrever_marca(marcas[1], i, 0);
                std::string erro;
                auto tunel = conectar_websocket(url + "/ws/sessao?token=" + token, erro);
                const uint8_t b = 1;
                if (!tunel || !tunel->enviar_binario(&b, 1))
                    escrever_marca(marcas[1], i, -1);
                esperar_fechamento(sair[0]);
            });
        }
        close(ids[1]);
        ids[1] = -1;
        std::vector<std::string> id(N);
        for (int lidos = 0; lidos < N; ++lidos) {
            char linha[12];
            size_t n = 0;
            while (n < sizeof linha) {
                // Registrations take well under a second each; a lost child must not hang
                // the run.
                pollfd p{ids[0], POLLIN, 0};
                const ssize_t r =
                    poll(&p, 1, 30000) == 1 ? read(ids[0], linha + n, sizeof linha - n) : -1;
                if (r <= 0)
                    morrer("registro");
                n += static_cast<size_t>(r);
            }
            id[static_cast<size_t>(std::stoi(std::string(linha, 3)))] = std::string(linha + 3, 9);
        }
        close(ids[0]);
        ids[0] = -1;
        for (int i = 0; i < N; ++i) {
            filho([&, i] {
                esperar_fechamento(partida[0]);
                CredenciaisTecnico c;
                c.usuario = "medicao";
                c.senha = "medicao-2026";
                auto entrada = conectar_por_id(url, id[static_cast<size_t>(i)], c);
                uint8_t b = 0;
                escrever_marca(marcas[1], i,
                               entrada.conexao && entrada.conexao->ler(&b, 1) ? 1 : -1);
            });
        }
        close(marcas[1]);
        close(partida[0]);
        close(sair[0]);
        // What the server spends meanwhile tells whether it or the clients set the pace.
        const double cpu_antes = servidor.cpu_ms();
        const auto parede_antes = Relogio::now();
        close(partida[1]);
        std::vector<int64_t> inicio(N, -1), fim(N, -1);
        for (int recebidas = 0; recebidas < 2 * N; ++recebidas) {
            MarcaSessao m{};
            if (read(marcas[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m) || m.lado < 0 ||
                m.indice < 0 || m.indice >= N)
                morrer("sessão");
            (m.lado == 0 ? inicio : fim)[static_cast<size_t>(m.indice)] = m.ns;
        }
        cpu_servidor = servidor.cpu_ms() - cpu_antes;
        parede = std::chrono::duration<double, std::milli>(Relogio::now() - parede_antes).count();
        close(sair[1]);
        for (pid_t p : filhos)
            waitpid(p, nullptr, 0);
        close(marcas[0]);
        std::vector<double> ms(N);
        for (int i = 0; i < N; ++i)
            ms[i] = static_cast<double>(fim[i] - inicio[i]) / 1e6;
        std::sort(ms.begin(), ms.end());
        p50 = ms[N / 2];
        p99 = ms[N * 99 / 100 - 1 + (N * 99 % 100 != 0)];
    }
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["cpu_servidor_ms"] = cpu_servidor;
    state.counters["parede_ms"] = parede;
    std::printf("100 sessões ao mesmo tempo, convite → primeiro byte: p50 %.1f ms, p99 %.1f ms%s\n",
                p50, p99, p99 <= 100 ? " — meta de 100 ms atingida" : " — ACIMA da meta de 100 ms");
    std::printf("  (servidor: %.1f ms de CPU em %.1f ms de parede, dos 100 pedidos aos bytes)\n",
                cpu_servidor, parede);
}
BENCHMARK(BM_CemSessoes)->Name("cem_sessoes_convite_primeiro_byte")->Iterations(1)->UseRealTime();

void BM_AgentesOciosos(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Servidor servidor;
    double por_agente = 0;
    for (auto _ : state) {
        // A few first, so the process's fixed costs are in the baseline.
        std::vector<std::unique_ptr<CanalWebSocket>> agentes;
        std::mutex m;
        for (int i = 0; i < 16; ++i) {
            std::string id;
            agentes.push_back(registrar(servidor.url(), id));
        }
        const long antes = servidor.memoria();
        // Each client connection holds two descriptors (socket and wake-up): half of the
        // agents live in a child process, so neither side passes the descriptor limit.
        auto segurar = [&](int quantos) {
            std::vector<std::thread> linhas;
            std::atomic<int> falhas{0};
            for (int t = 0; t < 8; ++t)
                linhas.emplace_back([&] {
                    for (int i = 0; i < quantos / 8; ++i) {
                        std::string id;
                        std::unique_ptr<CanalWebSocket> c;
                        // A loaded machine may miss the client's 15 s deadline now and then.
                        for (int tentativa = 0; tentativa < 3 && !c; ++tentativa)
                            c = registrar(servidor.url(), id);
                        if (!c) {
                            ++falhas;
                            continue;
                        }
                        std::lock_guard t2(m);
                        agentes.push_back(std::move(c));
                    }
                });
            for (auto& l : linhas)
                l.join();
            return falhas.load();
        };
        int pronto[2], sair[2];
        if (pipe(pronto) != 0 || pipe(sair) != 0)
            morrer("pipe");
        const pid_t filho = fork();
        if (filho == 0) {
            const char falhou = segurar(n / 2) == 0 ? 0 : 1;
            (void)!write(pronto[1], &falhou, 1);
            char c;
            (void)!read(sair[0], &c, 1);
            _exit(0);
        }
        const int falhas = segurar(n / 2);
        char falhou_filho = 1;
        (void)!read(pronto[0], &falhou_filho, 1);
        if (falhas > 0 || falhou_filho != 0)
            morrer("registros falharam");
        const long depois = servidor.memoria();
        por_agente = double(depois - antes) / double(n);
        state.counters["agentes"] = double(n + 16);
        (void)!write(sair[1], "x", 1);
        waitpid(filho, nullptr, 0);
        state.counters["KiB_por_agente"] = por_agente;
        state.counters["RSS_MiB"] = double(depois) / 1024.0;
    }
    std::printf("%d agentes ociosos: %.1f KiB por conexão de agente%s\n", n, por_agente,
                por_agente <= 40 ? " — meta de 40 KiB atingida" : " — ACIMA da meta de 40 KiB");
}
BENCHMARK(BM_AgentesOciosos)
    ->Name("agentes_ociosos")
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0)
        return 1;
    signal(SIGPIPE, SIG_IGN);
    for (const char* v : {"no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                          "ALL_PROXY", "https_proxy", "HTTPS_PROXY"})
        unsetenv(v);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (const auto razoes = taxas.razoes(); !razoes.empty()) {
        using kiv::medicoes::listar;
        using kiv::medicoes::mediana;
        const double razao = mediana(razoes);
        std::printf(
            "pelo servidor/direto, pacotes de 1 MiB, %zu rodadas: %s %%; mediana %.1f %%%s\n",
            razoes.size(), listar(razoes, 100.0).c_str(), 100.0 * razao,
            razao >= 0.5 ? " — meta de 50 % atingida" : " — ABAIXO da meta de 50 %");
        std::printf("  (MiB/s pelo servidor: %s; direto: %s)\n",
                    listar(taxas.caminho, 1.0 / 1048576.0).c_str(),
                    listar(taxas.referencia, 1.0 / 1048576.0).c_str());
    }
    benchmark::Shutdown();
    return 0;
}
