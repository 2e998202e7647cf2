/*
 * Writes timestamped lines to a size-limited log and folds repeated messages from one address into
 * a count. The public calls take the mutex, read the clock once and first let resumir_repeticoes
 * write out the counts whose window has ended. Lines then go through escrever, which calls girar
 * when the file would grow past the limit. No timer runs, so a count waits for the next call or
 * for the destructor.
 */
#include "base/registro.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/arquivo_privado.h"
#include "base/pastas.h"
#include "base/tempo.h"

namespace kiv::base {

namespace fs = std::filesystem;

namespace {

bool escrever_tudo(int fd, std::string_view texto) {
    while (!texto.empty()) {
        const ssize_t n = ::write(fd, texto.data(), texto.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        texto.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

RegistroDadevi::RegistroDadevi() : RegistroDadevi(pasta_dados() / "dadevi.log") {}

RegistroDadevi::RegistroDadevi(const fs::path& arquivo, std::uint64_t limite, Relogio relogio)
    : arquivo_(arquivo), limite_(limite), relogio_(std::move(relogio)) {
    if (arquivo_.has_parent_path()) {
        (void)criar_pasta_privada(arquivo_.parent_path());
    }
    saida_ = abrir_registro_privado(arquivo_);
    // The bytes already in the file count towards the limit, so a restart does not grant it a
    // fresh allowance.
    struct stat estado {};
    if (saida_.valido() && ::fstat(saida_.get(), &estado) == 0) {
        tamanho_ = static_cast<std::uint64_t>(estado.st_size);
    }
}

RegistroDadevi::~RegistroDadevi() {
    try {
        std::lock_guard trava(mutex_);
        // Writes out the pending counts whatever their age, since no later call will.
        resumir_repeticoes(agora(), true);
    } catch (...) {
    }
}

std::int64_t RegistroDadevi::agora() const {
    return relogio_ ? relogio_() : segundos_agora();
}

void RegistroDadevi::anotar(std::string_view texto) noexcept {
    try {
        std::lock_guard trava(mutex_);
        const std::int64_t t = agora();
        resumir_repeticoes(t, false);
        escrever(texto, t);
    } catch (...) {
        // A log that cannot write must not take the caller down with it.
    }
}

// The first message of an address and text pair is written at once and opens a window; equal ones
// inside it are just counted. The window runs from that first message and repeats do not extend
// it.
void RegistroDadevi::anotar_de(std::string_view endereco, std::string_view texto) noexcept {
    try {
        std::lock_guard trava(mutex_);
        const std::int64_t t = agora();
        resumir_repeticoes(t, false);
        auto chave = std::make_pair(std::string(endereco), std::string(texto));
        if (auto it = repeticoes_.find(chave); it != repeticoes_.end()) {
            ++it->second.vezes;
            return;
        }
        // The cap bounds the memory used. With the table full, a new pair is written each time it
        // arrives, without being counted.
        if (repeticoes_.size() < MAXIMO_REPETICOES_SEGUIDAS) {
            mais_antigo_ = repeticoes_.empty() ? t : std::min(mais_antigo_, t);
            repeticoes_.emplace(std::move(chave), Repeticoes{t, 0});
        }
        escrever(texto, t);
    } catch (...) {
    }
}

void RegistroDadevi::resumir_repeticoes(std::int64_t t, bool todas) {
    // mais_antigo_ is the earliest start in the table, so while that window is open none has ended
    // and the scan is skipped.
    if (repeticoes_.empty() ||
        (!todas && t >= mais_antigo_ && t - mais_antigo_ < JANELA_REPETICOES)) {
        return;
    }
    std::int64_t mais_antigo = t;
    for (auto it = repeticoes_.begin(); it != repeticoes_.end();) {
        // A clock set back also ends the minute, rather than holding it open.
        const bool vencida =
            todas || t - it->second.inicio >= JANELA_REPETICOES || t < it->second.inicio;
        if (!vencida) {
            mais_antigo = std::min(mais_antigo, it->second.inicio);
            ++it;
            continue;
        }
        // Zero means that nothing followed the first message, which is already in the log. With
        // four equal messages, one was written and the summary says 3.
        if (it->second.vezes > 0) {
            escrever(fmt::format("{} (repetida mais {} {} no último minuto)", it->first.second,
                                 it->second.vezes, it->second.vezes == 1 ? "vez" : "vezes"),
                     t);
        }
        it = repeticoes_.erase(it);
    }
    mais_antigo_ = mais_antigo;
}

// The caller holds mutex_. After a failure falhou_ stays set, and later lines are dropped without
// touching the file.
void RegistroDadevi::escrever(std::string_view texto, std::int64_t t) {
    if (falhou_ || !saida_.valido()) {
        return;
    }
    const DataHoraCivil d = data_hora_utc(t);
    std::string linha = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC  ", d.ano, d.mes,
                                    d.dia, d.hora, d.minuto, d.segundo);
    linha += texto;
    linha += '\n';
    // A line longer than the limit still goes into a file of its own.
    if (tamanho_ > 0 && tamanho_ + linha.size() > limite_) {
        girar();
        if (!saida_.valido()) {
            falhou_ = true;
            return;
        }
    }
    if (!escrever_tudo(saida_.get(), linha)) {
        falhou_ = true;
        return;
    }
    tamanho_ += linha.size();
}

void RegistroDadevi::girar() {
    saida_.fechar();
    fs::path anterior = arquivo_;
    anterior += ".1";
    // rename replaces an earlier ".1", so a single old file is kept.
    const bool movido = ::rename(arquivo_.c_str(), anterior.c_str()) == 0;
    saida_ = abrir_registro_privado(arquivo_);
    // When the old file cannot be moved away it is emptied instead: the limit holds either
    // way.
    if (saida_.valido() && !movido) {
        (void)::ftruncate(saida_.get(), 0);
    }
    // Holds in both cases: the file is either new or just emptied, and append mode then writes
    // from its start.
    tamanho_ = 0;
}

bool RegistroDadevi::aberto() const {
    std::lock_guard trava(mutex_);
    return saida_.valido() && !falhou_;
}

}  // namespace kiv::base
