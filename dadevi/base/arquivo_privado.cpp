/*
 * Reads and replaces small files whose content may be secret. Reading opens the file first and
 * then checks owner, mode and size on the open descriptor, so the checks and the bytes concern the
 * same file even if the path is replaced meanwhile. Writing fills a temporary file beside the
 * target, and the target changes only by the final rename.
 */
#include "dadevi/base/arquivo_privado.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "dadevi/base/descritor.h"

namespace kiv::dadevi {

namespace fs = std::filesystem;

std::optional<std::vector<std::uint8_t>> ler_arquivo_privado(const fs::path& caminho) {
    Descritor fd(::open(caminho.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valido()) {
        return std::nullopt;
    }
    struct stat estado {};
    if (::fstat(fd.get(), &estado) != 0 || estado.st_uid != ::getuid() ||
        (estado.st_mode & 077) != 0 || estado.st_size < 0 ||
        static_cast<std::uint64_t>(estado.st_size) > TAMANHO_MAXIMO_ARQUIVO_PRIVADO) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> dados(static_cast<std::size_t>(estado.st_size));
    std::size_t lidos = 0;
    while (lidos < dados.size()) {
        ssize_t n = ::read(fd.get(), dados.data() + lidos, dados.size() - lidos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before the size fstat gave: with 100 bytes expected and 60
        // read, the next read returns 0 and the whole call fails.
        if (n <= 0) {
            // What was read so far may be part of a secret.
            sodium_memzero(dados.data(), dados.size());
            return std::nullopt;
        }
        lidos += static_cast<std::size_t>(n);
    }
    return dados;
}

namespace {

// One write may take only part of the bytes, so the loop resumes at the offset reached. A size of
// zero succeeds without writing.
bool escrever_tudo(int fd, const std::uint8_t* dados, std::size_t tamanho) {
    std::size_t escritos = 0;
    while (escritos < tamanho) {
        ssize_t n = ::write(fd, dados + escritos, tamanho - escritos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        escritos += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool gravar_arquivo_atomico(const fs::path& caminho, const std::uint8_t* dados,
                            std::size_t tamanho) noexcept {
    try {
        std::error_code ignorado;
        if (caminho.has_parent_path()) {
            // The error can be ignored because a folder still missing makes the open below fail.
            fs::create_directories(caminho.parent_path(), ignorado);
        }
        fs::path temporario = caminho;
        temporario += ".tmp";

        Descritor fd(::open(temporario.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valido()) {
            return false;
        }
        // A stale temporary file kept its old mode, and a new one got 0600 minus the umask;
        // either way the secret file must end up exactly 0600.
        bool certo = ::fchmod(fd.get(), 0600) == 0 && escrever_tudo(fd.get(), dados, tamanho) &&
                     ::fsync(fd.get()) == 0;
        // The close comes first in the expression so that it runs even after an earlier failure.
        certo = fd.fechar() && certo;
        if (certo && ::rename(temporario.c_str(), caminho.c_str()) == 0) {
            return true;
        }
        ::unlink(temporario.c_str());
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace kiv::dadevi
