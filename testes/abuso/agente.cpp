/*
 * Runs the agent program on a private desktop and inspects it from outside, through its log,
 * /proc, its window and the files it leaves. An Ambiente has to exist first: it builds the
 * folders, X server and bus and exports the variables the helper commands rely on. Agente only
 * borrows it by reference, so the Ambiente must outlive the Agente. Starting picks a port and
 * watches the log, measuring reads /proc for that process, and ending goes through the window or
 * SIGKILL. The file checks return lists of offenders, so an empty list means nothing was found.
 */
#include "testes/abuso/agente.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testes/apoio/programa/ambiente_do_agente.h"
#include "testes/apoio/programa/janela_do_programa.h"
#include "testes/apoio/x11/janelas_x.h"

namespace kiv::testes::abuso {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// casa_ is built from pasta_, which works because pasta_ is declared first and so is initialised
// first.
Ambiente::Ambiente() : casa_(pasta_privada(pasta_.caminho() / "casa")) {
    pasta_privada(casa_ / "execucao");
    fs::create_directories(trabalho());
    // Before the bus: the accessibility bus it starts on demand puts its socket under these,
    // and runs side by side must not share it.
    setenv("HOME", casa_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (casa_ / "execucao").c_str(), 1);
    xvfb_ = std::make_unique<Xvfb>(1024, 768, 24);
    barramento_ = std::make_unique<BarramentoPrivado>();
    // The display name and the bus address are known only once their servers exist, so these two
    // are exported after them.
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", barramento_->endereco().c_str(), 1);
    // With NO_AT_BRIDGE set, GTK programs stay off the accessibility bus, and the window could not
    // be read.
    unsetenv("NO_AT_BRIDGE");
}

// Built from the same home, display and bus that the constructor exported, so programs started
// with it share one desktop with the helper commands.
std::map<std::string, std::optional<std::string>> Ambiente::variaveis() const {
    return ambiente_do_programa(casa_, display(), barramento_->endereco());
}

fs::path programa_agente() {
    return AmbienteDoAgente::binario_agente();
}

Agente::~Agente() {
    if (processo_ && processo_->vivo()) {
        matar();
    }
}

// Success is judged by the log alone, and each attempt starts a new process on a newly chosen
// port. After five failures diagnostico_ describes the last attempt only.
bool Agente::iniciar() {
    for (int tentativa = 0; tentativa < 5; ++tentativa) {
        // The port is free only at the moment of asking; another process can take it before the
        // agent binds, which is why there is a loop.
        porta_ = porta_livre();
        Processo::Opcoes opcoes;
        opcoes.argumentos = {programa_agente().string(), "--servidor", "nenhum", "--porta",
                             std::to_string(porta_)};
        opcoes.ambiente = ambiente_.variaveis();
        opcoes.erros = ambiente_.trabalho() / ("agente-erros-" + std::to_string(porta_) + ".txt");
        processo_ = std::make_unique<Processo>(opcoes);
        // The port number keeps log lines about other ports from counting, and the line break
        // keeps 4100 from matching inside 41000.
        const std::string pronto = "escutando na porta " + std::to_string(porta_) + "\n";
        const std::string falhou = "Não foi possível escutar na porta " + std::to_string(porta_);
        const Relogio::time_point prazo = Relogio::now() + 30s;
        diagnostico_ = "sem a linha de escuta em 30 s";
        while (Relogio::now() < prazo && processo_->vivo()) {
            const std::string registro = ler_texto(ambiente_.registro());
            if (registro.find(pronto) != std::string::npos) {
                return true;
            }
            if (registro.find(falhou) != std::string::npos) {
                diagnostico_ = "porta tomada";
                break;  // the port was taken meanwhile: another one
            }
            std::this_thread::sleep_for(20ms);
        }
        // A zero wait only asks whether the process has already ended; if so, its status replaces
        // the reason noted above.
        if (const auto st = processo_->esperar(0ms)) {
            diagnostico_ = "terminou com estado " + std::to_string(*st);
        }
        // Killed before its error file is read, so nothing is still writing to it and the next
        // attempt starts with no leftover process.
        matar();
        diagnostico_ += "; erros: " + ler_texto(*opcoes.erros).substr(0, 600);
    }
    return false;
}

bool Agente::vivo() {
    return processo_ && processo_->vivo();
}

// Empty both when nothing was ever started and when the process is still running.
std::optional<int> Agente::status() {
    if (!processo_) {
        return std::nullopt;
    }
    return processo_->esperar(0ms);
}

namespace {

// "socket:[N]" told apart: a TCP socket with its state and peer port, or a local one.
std::string descrever_soquete(const fs::path& proc, const std::string& alvo) {
    if (alvo.rfind("socket:[", 0) != 0) {
        return alvo;
    }
    // Drops the 8 characters of "socket:[" and the final "]": "socket:[12345]" has 14 characters,
    // so 14 - 9 = 5 are kept, "12345".
    const std::string inode = alvo.substr(8, alvo.size() - 9);
    for (const char* tabela : {"tcp", "tcp6"}) {
        std::istringstream linhas(ler_texto(proc / "net" / tabela));
        std::string l;
        // The first line of the table holds column titles.
        std::getline(linhas, l);
        while (std::getline(linhas, l)) {
            std::istringstream campos(l);
            std::string numero, local, remoto, estado, filas, tempo, repeticoes, uid, espera, no;
            campos >> numero >> local >> remoto >> estado >> filas >> tempo >> repeticoes >> uid >>
                espera >> no;
            // The inode is the tenth column, so the nine before it are read just to reach it.
            if (no == inode) {
                // The peer is written as address:port in hex: "0100007F:1F90" gives port 8080.
                const auto porta = std::stoul(remoto.substr(remoto.find(':') + 1), nullptr, 16);
                return alvo + " tcp estado " + estado + " par :" + std::to_string(porta);
            }
        }
    }
    return alvo + " local";
}

}  // namespace

// Fields keep their -1 when there is no process or /proc cannot be read, so a failed reading is
// not mistaken for zero.
Medida Agente::medir() const {
    Medida m;
    if (!processo_) {
        return m;
    }
    const fs::path proc = fs::path("/proc") / std::to_string(processo_->pid());
    std::istringstream linhas(ler_texto(proc / "status"));
    for (std::string l; std::getline(linhas, l);) {
        if (l.rfind("VmRSS:", 0) == 0) {
            m.rss_kib = std::stol(l.substr(6));
        }
    }
    std::error_code erro;
    int n = 0;
    for (auto it = fs::directory_iterator(proc / "fd", erro);
         !erro && it != fs::directory_iterator(); it.increment(erro)) {
        ++n;
        std::error_code e;
        // A descriptor closed between the listing and this read yields an empty target but is
        // still counted, so alvos and n stay in step.
        m.alvos.push_back(descrever_soquete(proc, fs::read_symlink(it->path(), e).string()));
    }
    m.descritores = erro ? -1 : n;
    return m;
}

int Agente::fechar() {
    if (!vivo()) {
        return -2;
    }
    {
        JanelasX janelas(ambiente_.display());
        const Window principal = janelas.esperar(TITULO_AGENTE, false, 10s);
        // If no window appears within 10 s nothing is asked of it, but the wait below still runs
        // and decides the result.
        if (principal != 0) {
            janelas.pedir_fechamento(principal);
        }
    }
    const int codigo = processo_->esperar_codigo(20s);
    // Only a process still alive is killed and reported as -1; a negative code from one that has
    // already ended is returned as it came.
    if (codigo < 0 && processo_->vivo()) {
        matar();
        return -1;
    }
    return codigo;
}

void Agente::matar() {
    if (processo_) {
        processo_->sinalizar(SIGKILL);
        processo_->esperar(10s);
    }
}

// The pid only selects whose network tables are read: they list every TCP socket in that network
// namespace, not just those of the process. An address that is not valid IPv4 gives 0.
std::size_t fila_de_envio(pid_t pid, const std::string& par) {
    in_addr endereco{};
    if (::inet_pton(AF_INET, par.c_str(), &endereco) != 1) {
        return 0;
    }
    // /proc writes the address as the 32-bit word in hex, in the machine's byte order.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", endereco.s_addr);
    std::size_t maior = 0;
    const fs::path proc = fs::path("/proc") / std::to_string(pid) / "net";
    for (const char* tabela : {"tcp", "tcp6"}) {
        std::istringstream linhas(ler_texto(proc / tabela));
        std::string l;
        std::getline(linhas, l);
        while (std::getline(linhas, l)) {
            std::istringstream campos(l);
            std::string numero, local, remoto, estado, filas;
            campos >> numero >> local >> remoto >> estado >> filas;
            const std::string ip = remoto.substr(0, remoto.find(':'));
            // The tcp table has 8 hex digits per address and tcp6 has 32, where an IPv4-mapped
            // peer carries the IPv4 word last. Comparing the ending covers both.
            if (ip.size() >= 8 && ip.compare(ip.size() - 8, 8, hex) == 0) {
                // The column is sent:received in hex, so "00001A2C:00000000" means 6700 bytes
                // waiting to go out. The largest queue is kept, not the sum.
                maior = std::max<std::size_t>(
                    maior, std::stoul(filas.substr(0, filas.find(':')), nullptr, 16));
            }
        }
    }
    return maior;
}

// Returns without waiting for the program to end; the caller owns the process and must wait for it
// before relying on the result.
std::unique_ptr<Processo> definir_senha_fixa(const Ambiente& ambiente, const fs::path& arquivo) {
    Processo::Opcoes opcoes;
    opcoes.argumentos = {programa_agente().string(), "--definir-senha-fixa-arquivo",
                         arquivo.string()};
    opcoes.ambiente = ambiente.variaveis();
    opcoes.erros = ambiente.trabalho() / "definir-erros.txt";
    return std::make_unique<Processo>(opcoes);
}

std::string senha_na_janela(int segundos) {
    // The command gets 20 s more than the reader was told to use, so the reader's own limit should
    // run out first.
    return resposta_da_janela(rodar(comando_ler_janela({"senha", std::to_string(segundos)}),
                                    std::chrono::seconds(segundos + 20)));
}

bool clicar(const std::string& titulo, const std::string& botao, int segundos) {
    const ResultadoComando r =
        rodar(comando_ler_janela({"botao", titulo, botao, std::to_string(segundos)}),
              std::chrono::seconds(segundos + 20));
    std::istringstream campos(r.saida);
    // Empty output leaves both at -1, and text that is no number sets x to 0 but leaves y at -1,
    // so either is refused before the pointer moves.
    int x = -1;
    int y = -1;
    campos >> x >> y;
    if (r.codigo != 0 || x < 0 || y < 0) {
        return false;
    }
    // True means xdotool ran well, not that the button reacted.
    return rodar({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"})
               .codigo == 0;
}

namespace {

// A missing folder simply yields no files. An error on one entry skips only that entry, because
// the increment resets erro.
template <class F>
void cada_arquivo(const fs::path& pasta, F f) {
    std::error_code erro;
    for (auto it = fs::recursive_directory_iterator(pasta, erro);
         !erro && it != fs::recursive_directory_iterator(); it.increment(erro)) {
        if (it->is_regular_file(erro)) {
            f(it->path());
        }
    }
}

}  // namespace

std::vector<fs::path> arquivos_com(const fs::path& pasta, const std::string& segredo) {
    std::vector<fs::path> achados;
    // An empty text is found at position 0 of any file, so without this every file would be
    // reported.
    if (segredo.empty()) {
        return achados;
    }
    cada_arquivo(pasta, [&](const fs::path& p) {
        if (ler_texto(p).find(segredo) != std::string::npos) {
            achados.push_back(p);
        }
    });
    return achados;
}

std::vector<std::string> linhas_json_invalidas(const fs::path& pasta) {
    std::vector<std::string> ruins;
    cada_arquivo(pasta, [&](const fs::path& p) {
        const std::string texto = ler_texto(p);
        std::size_t inicio = 0;
        int numero = 0;
        while (inicio < texto.size()) {
            ++numero;
            const std::size_t fim = texto.find('\n', inicio);
            const std::string linha =
                texto.substr(inicio, fim == std::string::npos ? std::string::npos : fim - inicio);
            const bool completa = fim != std::string::npos;
            const auto valor = nlohmann::json::parse(linha, nullptr, false);
            if (!completa || valor.is_discarded() || !valor.is_object()) {
                ruins.push_back(p.filename().string() + ":" + std::to_string(numero));
            }
            if (!completa) {
                // Going on would compute npos + 1, which wraps to 0 and restarts the file
                // endlessly.
                break;
            }
            inicio = fim + 1;
        }
    });
    return ruins;
}

std::vector<std::string> linhas_registro_invalidas(const fs::path& arquivo) {
    // The whole line must match, including the two spaces after UTC; the text after them may be
    // empty.
    static const std::regex forma(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC  .*)");
    std::vector<std::string> ruins;
    const std::string texto = ler_texto(arquivo);
    std::size_t inicio = 0;
    int numero = 0;
    while (inicio < texto.size()) {
        ++numero;
        const std::size_t fim = texto.find('\n', inicio);
        if (fim == std::string::npos) {
            ruins.push_back(std::to_string(numero) + " (sem fim de linha)");
            break;
        }
        if (!std::regex_match(texto.substr(inicio, fim - inicio), forma)) {
            ruins.push_back(std::to_string(numero));
        }
        inicio = fim + 1;
    }
    return ruins;
}

std::vector<fs::path> arquivos_terminados_em(const fs::path& pasta, const std::string& sufixo) {
    std::vector<fs::path> achados;
    cada_arquivo(pasta, [&](const fs::path& p) {
        if (p.filename().string().ends_with(sufixo)) {
            achados.push_back(p);
        }
    });
    return achados;
}

std::vector<std::string> permissoes_abertas(const fs::path& pasta) {
    std::vector<std::string> abertas;
    const auto olhar = [&](const fs::path& p) {
        struct stat st {};
        // Mask 077 covers group and others: 0600 passes, while 0640 leaves 040 and is listed as
        // "name 0640". lstat judges a link itself, not its target.
        if (::lstat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            char modo[8];
            std::snprintf(modo, sizeof modo, "%04o", st.st_mode & 07777);
            abertas.push_back(p.filename().string() + " " + modo);
        }
    };
    // The iterator below yields only what is inside the folder, so the folder itself is checked
    // here.
    olhar(pasta);
    std::error_code erro;
    for (auto it = fs::recursive_directory_iterator(pasta, erro);
         !erro && it != fs::recursive_directory_iterator(); it.increment(erro)) {
        // Folders inside a closed folder are out of reach whatever their own bits.
        if (!it->is_directory(erro)) {
            olhar(it->path());
        }
    }
    return abertas;
}

std::uintmax_t tamanho(const fs::path& arquivo) {
    std::error_code erro;
    const std::uintmax_t t = fs::file_size(arquivo, erro);
    // On error file_size returns the largest possible value, which would pass for a huge file.
    return erro ? 0 : t;
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The text sought must not be empty, since
// the search advances by its length.
std::size_t ocorrencias(const fs::path& arquivo, const std::string& trecho) {
    const std::string texto = ler_texto(arquivo);
    std::size_t n = 0;
    for (std::size_t p = texto.find(trecho); p != std::string::npos;
         p = texto.find(trecho, p + trecho.size())) {
        ++n;
    }
    return n;
}

}  // namespace kiv::testes::abuso
