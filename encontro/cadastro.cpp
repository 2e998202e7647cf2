/*
 * Keeps the agents and the technicians' accounts in two SQLite tables reached through one
 * connection. abrir prepares the folder, the file and the tables, and hands out the object only
 * once the tables exist. Each later call takes the lock, builds a Comando, binds its values, steps
 * it and copies what it needs out of the row. The lock is declared before the Comando, so the
 * statement is finalised before another thread gets the connection.
 */
#include "encontro/cadastro.h"

#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace kiv::encontro {

namespace {

// One prepared statement, finalised on every path out.
class Comando {
  public:
    // A failed prepare leaves the statement null. passo then reports SQLITE_ERROR, so callers need
    // only test the result of the step.
    Comando(sqlite3* bd, const char* sql) {
        if (sqlite3_prepare_v2(bd, sql, -1, &s_, nullptr) != SQLITE_OK)
            s_ = nullptr;
    }
    ~Comando() { sqlite3_finalize(s_); }
    Comando(const Comando&) = delete;
    Comando& operator=(const Comando&) = delete;
    explicit operator bool() const { return s_ != nullptr; }
    // Parameters count from 1, result columns from 0. SQLITE_TRANSIENT makes SQLite take its own
    // copy, so the caller's buffer need not outlive the bind.
    Comando& texto(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Comando& bytes(int i, const uint8_t* v, size_t n) {
        sqlite3_bind_blob(s_, i, v, static_cast<int>(n), SQLITE_TRANSIENT);
        return *this;
    }
    Comando& inteiro(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    int passo() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    std::string coluna_texto(int i) {
        // The text is fetched before its length, because the fetch may convert the value and
        // change its byte count. NULL comes back as an empty string.
        const auto* t = sqlite3_column_text(s_, i);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(s_, i)))
                 : std::string();
    }
    int64_t coluna_inteiro(int i) { return sqlite3_column_int64(s_, i); }
    // The pointer belongs to the statement and dies with the next step or with the Comando.
    const uint8_t* coluna_bytes(int i, size_t& n) {
        n = static_cast<size_t>(sqlite3_column_bytes(s_, i));
        return static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
    }

  private:
    sqlite3_stmt* s_ = nullptr;
};

}  // namespace

HashSegredo hash_segredo(const uint8_t* segredo, size_t tamanho) {
    HashSegredo h{};
    // Unkeyed. The digest length is itself an input to BLAKE2b, so another size for HashSegredo
    // would give unrelated digests and the stored rows would stop matching.
    crypto_generichash(h.data(), h.size(), segredo, tamanho, nullptr, 0);
    return h;
}

std::unique_ptr<Cadastro> Cadastro::abrir(const std::filesystem::path& pasta, std::string& erro) {
    std::error_code e;
    // The error code keeps this from throwing and is not read: a folder that could not be made
    // shows up as the failed open below.
    std::filesystem::create_directories(pasta, e);
    ::chmod(pasta.c_str(), 0700);
    const auto arquivo = pasta / "encontro.db";
    sqlite3* bd = nullptr;
    if (sqlite3_open_v2(arquivo.c_str(), &bd,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually gives a handle even when opening fails; it holds the message and still
        // has to be closed. It is null when memory ran out.
        erro = fmt::format("não foi possível abrir o banco de dados {}: {}", arquivo.string(),
                           bd ? sqlite3_errmsg(bd) : "sem memória");
        sqlite3_close(bd);
        return nullptr;
    }
    // From here the object owns the connection, so the failure path below closes it by returning.
    std::unique_ptr<Cadastro> c(new Cadastro(bd));
    // Several server processes never share one file: a second one waits a little for the
    // lock instead of failing at once (the user commands run beside a live server).
    sqlite3_busy_timeout(bd, 5000);
    // WAL: a crash (kill -9) at any moment leaves the last committed state readable;
    // NORMAL syncs at checkpoints only, which still never corrupts the file.
    if (!c->executar("PRAGMA journal_mode=WAL") || !c->executar("PRAGMA synchronous=NORMAL") ||
        !c->executar("CREATE TABLE IF NOT EXISTS agentes (id TEXT PRIMARY KEY, hash BLOB NOT "
                     "NULL, nome TEXT NOT NULL, versao TEXT NOT NULL, endereco TEXT NOT NULL, "
                     "visto INTEGER NOT NULL)") ||
        !c->executar("CREATE TABLE IF NOT EXISTS usuarios (nome TEXT PRIMARY KEY, hash TEXT NOT "
                     "NULL)")) {
        erro =
            fmt::format("banco de dados {} inutilizável: {}", arquivo.string(), sqlite3_errmsg(bd));
        return nullptr;
    }
    ::chmod(arquivo.c_str(), 0600);
    return c;
}

Cadastro::~Cadastro() {
    // sqlite3_close refuses while a statement is open; each Comando is local to one call, so none
    // is left by now.
    sqlite3_close(bd_);
}

// Takes no lock: abrir calls it before any other thread can know the object.
bool Cadastro::executar(const char* sql) {
    return sqlite3_exec(bd_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::optional<std::string> Cadastro::novo_agente(const HashSegredo& hash,
                                                 const DadosAgente& dados) {
    std::lock_guard t(trava_);
    // Nine digits, the first not zero; a taken one is drawn again (the primary key refuses it).
    for (int tentativa = 0; tentativa < 64; ++tentativa) {
        // The draw runs from 0 to 899999999, so the ID lies between 100000000 and 999999999.
        const std::string id = std::to_string(100000000 + randombytes_uniform(900000000));
        Comando c(bd_,
                  "INSERT OR IGNORE INTO agentes (id, hash, nome, versao, endereco, visto) "
                  "VALUES (?, ?, ?, ?, ?, ?)");
        c.texto(1, id)
            .bytes(2, hash.data(), hash.size())
            .texto(3, dados.nome)
            .texto(4, dados.versao)
            .texto(5, dados.endereco)
            .inteiro(6, dados.visto);
        if (c.passo() != SQLITE_DONE)
            return std::nullopt;
        // An ignored insert also ends in SQLITE_DONE, so only the change count tells a stored ID
        // (1) from a taken one (0). It is read under the same lock, before another write can alter
        // it.
        if (sqlite3_changes(bd_) == 1)
            return id;
    }
    return std::nullopt;
}

Verificacao Cadastro::verificar_agente(const std::string& id, const HashSegredo& hash) {
    std::lock_guard t(trava_);
    Comando c(bd_, "SELECT hash FROM agentes WHERE id = ?");
    c.texto(1, id);
    if (c.passo() != SQLITE_ROW)
        return Verificacao::desconhecido;
    size_t n = 0;
    const uint8_t* guardado = c.coluna_bytes(0, n);
    // The length is checked first because the comparison reads n bytes from both sides. It also
    // has to happen while c is alive, since guardado points into its row.
    if (n != hash.size() || guardado == nullptr)
        return Verificacao::segredo_errado;
    return sodium_memcmp(guardado, hash.data(), n) == 0 ? Verificacao::aceito
                                                        : Verificacao::segredo_errado;
}

bool Cadastro::atualizar_agente(const DadosAgente& d) {
    std::lock_guard t(trava_);
    Comando c(bd_, "UPDATE agentes SET nome = ?, versao = ?, endereco = ?, visto = ? WHERE id = ?");
    c.texto(1, d.nome).texto(2, d.versao).texto(3, d.endereco).inteiro(4, d.visto).texto(5, d.id);
    // True means the statement ran; an ID with no row changes nothing and gives true as well.
    return c.passo() == SQLITE_DONE;
}

bool Cadastro::marcar_visto(const std::string& id, int64_t visto) {
    std::lock_guard t(trava_);
    Comando c(bd_, "UPDATE agentes SET visto = ? WHERE id = ?");
    c.inteiro(1, visto).texto(2, id);
    return c.passo() == SQLITE_DONE;
}

std::optional<DadosAgente> Cadastro::agente(const std::string& id) {
    std::lock_guard t(trava_);
    Comando c(bd_, "SELECT nome, versao, endereco, visto FROM agentes WHERE id = ?");
    c.texto(1, id);
    if (c.passo() != SQLITE_ROW)
        return std::nullopt;
    return DadosAgente{id, c.coluna_texto(0), c.coluna_texto(1), c.coluna_texto(2),
                       c.coluna_inteiro(3)};
}

int64_t Cadastro::quantidade_agentes() {
    std::lock_guard t(trava_);
    Comando c(bd_, "SELECT count(*) FROM agentes");
    // count(*) yields a row even for an empty table, so -1 means a failed query and 0 means no
    // agents.
    return c.passo() == SQLITE_ROW ? c.coluna_inteiro(0) : -1;
}

bool Cadastro::gravar_usuario(const std::string& nome, const std::string& hash) {
    std::lock_guard t(trava_);
    // The name is the primary key, so an existing account has its hash replaced.
    Comando c(bd_, "INSERT OR REPLACE INTO usuarios (nome, hash) VALUES (?, ?)");
    c.texto(1, nome).texto(2, hash);
    return c.passo() == SQLITE_DONE;
}

bool Cadastro::remover_usuario(const std::string& nome) {
    std::lock_guard t(trava_);
    Comando c(bd_, "DELETE FROM usuarios WHERE nome = ?");
    c.texto(1, nome);
    // The change count is what makes removing an unknown name return false.
    return c.passo() == SQLITE_DONE && sqlite3_changes(bd_) == 1;
}

std::vector<std::string> Cadastro::usuarios() {
    std::lock_guard t(trava_);
    std::vector<std::string> nomes;
    Comando c(bd_, "SELECT nome FROM usuarios ORDER BY nome");
    while (c.passo() == SQLITE_ROW)
        nomes.push_back(c.coluna_texto(0));
    return nomes;
}

std::optional<std::string> Cadastro::hash_usuario(const std::string& nome) {
    std::lock_guard t(trava_);
    Comando c(bd_, "SELECT hash FROM usuarios WHERE nome = ?");
    c.texto(1, nome);
    if (c.passo() != SQLITE_ROW)
        return std::nullopt;
    return c.coluna_texto(0);
}

}  // namespace kiv::encontro
