// The real agent program under abuse: its own Xvfb, private session bus and home, started
// on a free port of the local network only, measured from /proc, closed as a window
// manager closes it, or killed outright.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testes/comum/processo.h"

namespace kiv::testes::abuso {

namespace fs = std::filesystem;

// What the process holds, read from /proc.
struct Medida {
    long rss_kib = -1;
    int descritores = -1;
    std::vector<std::string> alvos;  // what each descriptor points at
};

// The desktop around the agent: one per run. Sets this process's DISPLAY, session bus,
// HOME and runtime folder, so the window reader and xdotool reach the same desktop.
class Ambiente {
  public:
    Ambiente();
    const fs::path& casa() const { return casa_; }
    fs::path dados() const { return casa_ / "dados" / "KivDazovo"; }
    fs::path recebidos() const { return casa_ / "Downloads" / "KIV Dazovo" / "Recebidos"; }
    fs::path registro() const { return dados() / "dadevi.log"; }
    fs::path auditoria() const { return dados() / "auditoria"; }
    fs::path senha_fixa() const { return dados() / "nao-supervisionado.dat"; }
    fs::path trabalho() const { return pasta_.caminho() / "trabalho"; }
    const std::string& display() const { return xvfb_->display(); }
    std::map<std::string, std::optional<std::string>> variaveis() const;

  private:
    PastaTemporaria pasta_;
    fs::path casa_;
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<BarramentoPrivado> barramento_;
};

fs::path programa_agente();

class Agente {
  public:
    explicit Agente(const Ambiente& ambiente) : ambiente_(ambiente) {}
    ~Agente();

    // Starts on a free port and returns once it listens (its log says so); false when it
    // did not within the limit.
    bool iniciar();
    bool vivo();
    pid_t pid() const { return processo_ ? processo_->pid() : -1; }
    std::uint16_t porta() const { return porta_; }
    Medida medir() const;
    // Asks the main window to close and waits for the end: the exit code, or -1 when the
    // process did not end by itself (it is killed then), or -2 when it was not running.
    int fechar();
    // SIGKILL, and the process reaped.
    void matar();
    // The exit status when it already ended by itself (crash).
    std::optional<int> status();
    // What the last start wrote to its standard error, and why it was given up.
    std::string diagnostico() const { return diagnostico_; }

  private:
    const Ambiente& ambiente_;
    std::unique_ptr<Processo> processo_;
    std::uint16_t porta_ = 0;
    std::string diagnostico_;
};

// Bytes the agent's system still holds to send to peers at that IPv4 address (the largest
// send queue of its TCP sockets to it): what a peer that does not read leaves piled up.
std::size_t fila_de_envio(pid_t pid, const std::string& par);

// The same program in its password-file mode: returns the running process.
std::unique_ptr<Processo> definir_senha_fixa(const Ambiente& ambiente, const fs::path& arquivo);

// The window, as a person sees it (accessibility bus), and the pointer.
std::string senha_na_janela(int segundos = 20);
bool clicar(const std::string& titulo, const std::string& botao, int segundos = 20);

// Occurrences of `segredo` in the files under `pasta` (every file, every byte): the paths.
std::vector<fs::path> arquivos_com(const fs::path& pasta, const std::string& segredo);
// Lines of the JSON-lines files under `pasta` that are not one complete JSON object each:
// "file:line" texts.
std::vector<std::string> linhas_json_invalidas(const fs::path& pasta);
// Lines of the diagnostic log that are not "YYYY-MM-DD HH:MM:SS UTC  text", or a last line
// without its line break.
std::vector<std::string> linhas_registro_invalidas(const fs::path& arquivo);
// Files under `pasta` whose name ends with `sufixo`.
std::vector<fs::path> arquivos_terminados_em(const fs::path& pasta, const std::string& sufixo);
// `pasta` itself and the files under it, when group or others have any permission bit.
std::vector<std::string> permissoes_abertas(const fs::path& pasta);
// Size of a file, 0 when absent.
std::uintmax_t tamanho(const fs::path& arquivo);
// How many times `trecho` occurs in the file.
std::size_t ocorrencias(const fs::path& arquivo, const std::string& trecho);

}  // namespace kiv::testes::abuso
