/*
 * Runs child processes for tests and builds on them a command runner and two servers, Xvfb and
 * dbus-daemon, that are ready once constructed. A Processo forks and execs in its constructor;
 * esperar then reaps the child and keeps its status in status_, which the destructor, sinalizar
 * and vivo consult so that a reaped pid is not signalled again. Each server writes its display
 * number or address into a pipe, and the constructor blocks on that line. Scoped helpers for a
 * temporary folder and an environment variable undo their work in their destructors.
 */
#include "testes/comum/processo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kiv::testes {

namespace fs = std::filesystem;

PastaTemporaria::PastaTemporaria() {
    // mkdtemp replaces the XXXXXX in this buffer, so modelo holds the real path only after the
    // call succeeds.
    std::string modelo = (fs::temp_directory_path() / "kiv-teste-XXXXXX").string();
    if (mkdtemp(modelo.data()) == nullptr) {
        throw std::runtime_error("mkdtemp falhou");
    }
    caminho_ = modelo;
}

PastaTemporaria::~PastaTemporaria() {
    std::error_code erro;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(caminho_, erro);
         !erro && it != fs::recursive_directory_iterator(); it.increment(erro)) {
        // is_directory follows links, so without the symlink test the permissions of a folder
        // outside the temporary one could be changed. The change comes before the iterator
        // advances, because advancing is what opens this folder.
        if (it->is_directory(erro) && !it->is_symlink(erro)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, erro);
        }
    }
    fs::remove_all(caminho_, erro);
}

VariavelAmbiente::VariavelAmbiente(std::string nome, const std::optional<std::string>& valor)
    : nome_(std::move(nome)) {
    // anterior_ stays empty when the variable was not set, which the destructor tells apart from a
    // variable set to an empty string. The value is copied because setenv may invalidate the
    // pointer from getenv.
    if (const char* v = getenv(nome_.c_str())) {
        anterior_ = v;
    }
    if (valor) {
        setenv(nome_.c_str(), valor->c_str(), 1);
    } else {
        unsetenv(nome_.c_str());
    }
}

VariavelAmbiente::~VariavelAmbiente() {
    if (anterior_) {
        setenv(nome_.c_str(), anterior_->c_str(), 1);
    } else {
        unsetenv(nome_.c_str());
    }
}

Processo::Processo(const Opcoes& opcoes) {
    if (opcoes.argumentos.empty()) {
        throw std::invalid_argument("Processo sem argumentos");
    }
    // Everything the child needs is prepared here: between fork and exec a child of a
    // threaded process may only make async-signal-safe calls (no setenv, no allocation).
    std::vector<std::string> args = opcoes.argumentos;
    // The pointers refer into args, which is complete by now; adding to it later could move the
    // strings and leave them dangling. exec needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::map<std::string, std::string> ambiente;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view par(*e);
        const auto igual = par.find('=');
        if (igual != std::string_view::npos) {
            ambiente.emplace(std::string(par.substr(0, igual)), std::string(par.substr(igual + 1)));
        }
    }
    // The caller's entries win over the inherited ones: a value replaces or adds, nullopt removes.
    for (const auto& [nome, valor] : opcoes.ambiente) {
        if (valor) {
            ambiente[nome] = *valor;
        } else {
            ambiente.erase(nome);
        }
    }
    // All pairs are built before any pointer is taken, since growth of the vector could move short
    // strings.
    std::vector<std::string> pares;
    for (const auto& [nome, valor] : ambiente) {
        pares.push_back(nome + "=" + valor);
    }
    std::vector<char*> envp;
    for (auto& p : pares) {
        envp.push_back(p.data());
    }
    envp.push_back(nullptr);
    const std::string saida = opcoes.saida ? opcoes.saida->string() : std::string();
    const std::string erros = opcoes.erros ? opcoes.erros->string() : std::string();

    // Taken before the fork so that the child can tell whether its parent is still the same.
    const pid_t pai = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork falhou");
    }
    if (pid_ == 0) {
        // A test that crashes must not leave its X server or daemon behind: an orphan
        // would hold the test's output pipe open and keep ctest waiting.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl; this catches one that died
        // between fork and prctl. Linux ties the signal to the thread that forked, so that thread
        // must outlive the child.
        if (getppid() != pai) {
            _exit(127);
        }
        // An empty path keeps the inherited stream, and so does a file that cannot be opened.
        auto redirecionar = [](const std::string& caminho, int alvo) {
            if (caminho.empty()) {
                return;
            }
            int fd = open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, alvo);
                close(fd);
            }
        };
        redirecionar(saida, STDOUT_FILENO);
        redirecionar(erros, STDERR_FILENO);
        // The flag is cleared in the child's own descriptor table, so the parent's copy stays
        // close-on-exec and other children do not inherit it.
        for (int fd : opcoes.manter_descritores) {
            int f = fcntl(fd, F_GETFD);
            if (f >= 0) {
                fcntl(fd, F_SETFD, f & ~FD_CLOEXEC);
            }
        }
        // The PATH searched is that of this process, not the one in envp. If exec fails, _exit
        // leaves without running the parent's exit handlers or flushing its copied buffers, and
        // the caller sees code 127.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

Processo::~Processo() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGTERM);
        if (!esperar(std::chrono::seconds(3))) {
            kill(pid_, SIGKILL);
            esperar(std::chrono::seconds(5));
        }
    }
}

// A child can be reaped only once, so the first result is kept and returned to later callers. The
// clock is read after waitpid, so a zero limit still makes one check, which vivo relies on.
std::optional<int> Processo::esperar(std::chrono::milliseconds limite) {
    if (status_) {
        return status_;
    }
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            return status_;
        }
        // No status can be had from this pid any more; -1 marks that and ends later waits at once.
        if (r < 0 && errno != EINTR) {
            status_ = -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= fim) {
            return std::nullopt;
        }
        // Child exit has no descriptor to poll on without pidfd; a short poll interval
        // bounded by the caller's limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int Processo::esperar_codigo(std::chrono::milliseconds limite) {
    auto st = esperar(limite);
    // A time-out, a failed wait and death by signal all give -1. On Linux a child that calls
    // exit(3) has the raw status 768, from which WEXITSTATUS takes 3.
    if (!st || *st < 0 || !WIFEXITED(*st)) {
        return -1;
    }
    return WEXITSTATUS(*st);
}

void Processo::sinalizar(int sinal) {
    if (pid_ > 0 && !status_) {
        kill(pid_, sinal);
    }
}

bool Processo::vivo() {
    return !esperar(std::chrono::milliseconds(0)).has_value();
}

ResultadoComando rodar(const std::vector<std::string>& argumentos,
                       std::chrono::milliseconds limite) {
    // Declared before the process so that it is removed after the child has been ended. Output
    // goes to a file, so a child that writes a lot cannot block on a full pipe; after a time-out
    // the text may be partial.
    PastaTemporaria pasta;
    Processo::Opcoes o;
    o.argumentos = argumentos;
    o.saida = pasta.caminho() / "saida";
    Processo p(o);
    ResultadoComando r;
    r.codigo = p.esperar_codigo(limite);
    r.saida = ler_texto(pasta.caminho() / "saida");
    return r;
}

namespace {

// Reads one line from a pipe within the limit.
std::string ler_linha(int fd, std::chrono::milliseconds limite) {
    std::string linha;
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
        // Recomputed on each turn, so the limit covers the whole line and not each byte.
        auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            fim - std::chrono::steady_clock::now());
        if (resta.count() <= 0) {
            return {};
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(resta.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return {};
        }
        char c;
        ssize_t n = read(fd, &c, 1);
        // End of file means that every write end is closed, as when the child died before
        // announcing. A partial line is dropped.
        if (n <= 0) {
            return {};
        }
        if (c == '\n') {
            return linha;
        }
        linha.push_back(c);
    }
}

}  // namespace

Xvfb::Xvfb(int largura, int altura, int profundidade, std::vector<std::string> extras) {
    int tubo[2];
    if (pipe2(tubo, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe falhou");
    }
    Processo::Opcoes o;
    o.argumentos = {
        "Xvfb",
        "-displayfd",
        std::to_string(tubo[1]),
        "-screen",
        "0",
        std::to_string(largura) + "x" + std::to_string(altura) + "x" + std::to_string(profundidade),
        "-nolisten",
        "tcp",
        "-noreset"};
    o.argumentos.insert(o.argumentos.end(), extras.begin(), extras.end());
    // Both ends are close-on-exec; only the write end is let through to the server.
    o.manter_descritores = {tubo[1]};
    o.erros = "/dev/null";
    processo_.emplace(o);
    // Must come before the read: while this copy is open, a server that dies at startup would
    // cause no end of file, and the wait would last the full 20 seconds.
    close(tubo[1]);
    std::string numero = ler_linha(tubo[0], std::chrono::seconds(20));
    close(tubo[0]);
    if (numero.empty()) {
        processo_.reset();
        throw std::runtime_error("Xvfb não anunciou o display");
    }
    // An announced 99 becomes ":99", the form DISPLAY takes.
    display_ = ":" + numero;
}

Xvfb::~Xvfb() = default;

BarramentoPrivado::BarramentoPrivado() {
    int tubo[2];
    if (pipe2(tubo, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe falhou");
    }
    Processo::Opcoes o;
    // --nofork keeps the daemon as the direct child, so the pid held by processo_ is the one to
    // signal and reap.
    o.argumentos = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                    "--print-address=" + std::to_string(tubo[1])};
    o.manter_descritores = {tubo[1]};
    processo_.emplace(o);
    close(tubo[1]);
    endereco_ = ler_linha(tubo[0], std::chrono::seconds(20));
    close(tubo[0]);
    if (endereco_.empty()) {
        processo_.reset();
        throw std::runtime_error("dbus-daemon não anunciou o endereço");
    }
}

BarramentoPrivado::~BarramentoPrivado() = default;

std::string ler_texto(const fs::path& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    std::ostringstream s;
    // With a file that did not open, this inserts nothing and only sets the fail bit of s, so the
    // result is empty.
    s << f.rdbuf();
    return s.str();
}

fs::path pasta_binarios() {
    // The variable is looked up at run time and wins over the path compiled in; the current folder
    // is used when neither exists.
    if (const char* b = getenv("KIV_BINARIOS")) {
        return b;
    }
#ifdef KIV_BINARIOS
    return KIV_BINARIOS;
#else
    return fs::current_path();
#endif
}

}  // namespace kiv::testes
