/*
 * Appends timestamped lines to a log file. The constructors only open the stream; a failure stays
 * in its state, which the other methods test under the mutex.
 */
#include "dadevi/base/registro.h"

#include <fmt/format.h>

#include "dadevi/base/pastas.h"
#include "dadevi/base/tempo.h"

namespace kiv::dadevi {

namespace fs = std::filesystem;

RegistroDadevi::RegistroDadevi() : RegistroDadevi(pasta_dados() / "dadevi.log") {}

RegistroDadevi::RegistroDadevi(const fs::path& arquivo) {
    std::error_code ignorado;
    if (arquivo.has_parent_path()) {
        fs::create_directories(arquivo.parent_path(), ignorado);
    }
    saida_.open(arquivo, std::ios::binary | std::ios::app);
}

void RegistroDadevi::anotar(std::string_view texto) noexcept {
    try {
        std::lock_guard trava(mutex_);
        // Nothing here clears a failed stream, so after one failure every later call returns at
        // this point.
        if (!saida_.good()) {
            return;
        }
        // The time is taken under the lock, so lines are stamped in the order they are written.
        const DataHoraCivil d = data_hora_utc(segundos_agora());
        std::string linha = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC  ", d.ano, d.mes,
                                        d.dia, d.hora, d.minuto, d.segundo);
        // Appended outside the format call, so braces in the text stay literal.
        linha += texto;
        linha += '\n';
        saida_.write(linha.data(), static_cast<std::streamsize>(linha.size()));
        saida_.flush();
    } catch (...) {
        // A log that cannot write must not take the caller down with it.
    }
}

bool RegistroDadevi::aberto() const {
    std::lock_guard trava(mutex_);
    return saida_.is_open() && saida_.good();
}

}  // namespace kiv::dadevi
