// Test helpers shared by every test executable: child processes, temporary folders, and
// real headless components (Xvfb) started on demand and announced ready, never slept for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testes {

// A temporary folder removed (recursively) by the destructor.
class PastaTemporaria {
public:
    PastaTemporaria();
    ~PastaTemporaria();
    PastaTemporaria(const PastaTemporaria&) = delete;
    PastaTemporaria& operator=(const PastaTemporaria&) = delete;
    const std::filesystem::path& caminho() const { return caminho_; }

private:
    std::filesystem::path caminho_;
};

// Sets an environment variable for the lifetime of the object and restores it after.
class VariavelAmbiente {
public:
    VariavelAmbiente(std::string nome, const std::optional<std::string>& valor);
    ~VariavelAmbiente();
    VariavelAmbiente(const VariavelAmbiente&) = delete;
    VariavelAmbiente& operator=(const VariavelAmbiente&) = delete;

private:
    std::string nome_;
    std::optional<std::string> anterior_;
};

// A child process. The destructor sends SIGTERM (then SIGKILL after a short grace) and
// reaps it. Standard output and error can be captured into files.
class Processo {
public:
    struct Opcoes {
        std::vector<std::string> argumentos;  // argumentos[0] is the program (PATH lookup)
        std::map<std::string, std::optional<std::string>> ambiente;  // nullopt unsets
        std::optional<std::filesystem::path> saida;                  // stdout file
        std::optional<std::filesystem::path> erros;                  // stderr file
        std::vector<int> manter_descritores;  // kept open in the child (no CLOEXEC)
    };
    explicit Processo(const Opcoes& opcoes);
    ~Processo();
    Processo(const Processo&) = delete;
    Processo& operator=(const Processo&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end up to the limit; returns the exit status as from waitpid
    // (decode with WIFEXITED...), or nullopt on time-out.
    std::optional<int> esperar(std::chrono::milliseconds limite);
    // Exit code if it exited normally within the limit, else -1.
    int esperar_codigo(std::chrono::milliseconds limite);
    void sinalizar(int sinal);
    bool vivo();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a command to its end and returns its exit code and standard output.
struct ResultadoComando {
    int codigo = -1;
    std::string saida;
};
ResultadoComando rodar(const std::vector<std::string>& argumentos,
                       std::chrono::milliseconds limite = std::chrono::seconds(30));

// An Xvfb on a free display, ready when the constructor returns (Xvfb announces its
// display number through -displayfd). Throws std::runtime_error when it cannot start.
class Xvfb {
public:
    explicit Xvfb(int largura = 1024, int altura = 768, int profundidade = 24,
                  std::vector<std::string> extras = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // ":N"
    const std::string& display() const { return display_; }

private:
    std::optional<Processo> processo_;
    std::string display_;
};

// A private D-Bus session bus (dbus-daemon --session --print-address), ready on return.
class BarramentoPrivado {
public:
    BarramentoPrivado();
    ~BarramentoPrivado();
    BarramentoPrivado(const BarramentoPrivado&) = delete;
    BarramentoPrivado& operator=(const BarramentoPrivado&) = delete;
    const std::string& endereco() const { return endereco_; }

private:
    std::optional<Processo> processo_;
    std::string endereco_;
};

// Reads a whole file (empty string when absent).
std::string ler_texto(const std::filesystem::path& caminho);
// Folder of the build tree (for binaries of tools under test).
std::filesystem::path pasta_binarios();

}  // namespace kiv::testes
