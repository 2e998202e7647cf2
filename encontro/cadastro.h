// The server's persistent registry in SQLite (WAL journal, file "encontro.db" in the data
// folder): the agents' IDs with the hash of their secret and what was last seen of them, and
// the technicians' accounts with Argon2id password hashes.
//
// Threads: one object may be used from several threads; every call takes the object's lock.
// Failure: write errors are reported by value (false / nothing); nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace kiv::encontro {

using HashSegredo = std::array<uint8_t, 32>;

// BLAKE2b-256 of the agent's 32 secret bytes: the secret itself is never stored.
HashSegredo hash_segredo(const uint8_t* segredo, size_t tamanho);

struct DadosAgente {
    std::string id;
    std::string nome;
    std::string versao;
    std::string endereco;
    int64_t visto = 0;  // Unix time of the last registration or disconnection
};

enum class Verificacao { aceito, desconhecido, segredo_errado };

class Cadastro {
  public:
    // Opens (creating it, and the folder with mode 0700) the database in `pasta`. Null with
    // `erro` set when it cannot be opened or its tables cannot be made.
    static std::unique_ptr<Cadastro> abrir(const std::filesystem::path& pasta, std::string& erro);
    ~Cadastro();
    Cadastro(const Cadastro&) = delete;
    Cadastro& operator=(const Cadastro&) = delete;

    // A fresh random nine-digit ID no agent holds, stored with the secret's hash and the
    // data. Nothing when the database refuses the write.
    std::optional<std::string> novo_agente(const HashSegredo& hash, const DadosAgente& dados);
    // Compares in constant time.
    Verificacao verificar_agente(const std::string& id, const HashSegredo& hash);
    bool atualizar_agente(const DadosAgente& dados);
    bool marcar_visto(const std::string& id, int64_t visto);
    std::optional<DadosAgente> agente(const std::string& id);
    int64_t quantidade_agentes();

    // Technician accounts: the hash is crypto_pwhash_str's text.
    bool gravar_usuario(const std::string& nome, const std::string& hash);
    bool remover_usuario(const std::string& nome);
    std::vector<std::string> usuarios();
    std::optional<std::string> hash_usuario(const std::string& nome);

  private:
    explicit Cadastro(sqlite3* bd) : bd_(bd) {}
    bool executar(const char* sql);

    std::mutex trava_;
    sqlite3* bd_;
};

}  // namespace kiv::encontro
