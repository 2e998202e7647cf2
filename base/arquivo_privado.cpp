#include "base/arquivo_privado.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/descritor.h"

namespace kiv::base {

namespace fs = std::filesystem;

namespace {

// Opens without waiting on a FIFO or a device, refuses anything but a regular file, and
// then makes the descriptor blocking again for the reads and writes that follow.
Descritor abrir_regular(const fs::path& caminho, int modo_abertura, mode_t permissao,
                        struct stat& estado) {
    Descritor fd(
        ::open(caminho.c_str(), modo_abertura | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, permissao));
    if (!fd.valido()) {
        return {};
    }
    if (::fstat(fd.get(), &estado) != 0 || !S_ISREG(estado.st_mode)) {
        return {};
    }
    const int estados = ::fcntl(fd.get(), F_GETFL);
    if (estados < 0 || ::fcntl(fd.get(), F_SETFL, estados & ~O_NONBLOCK) != 0) {
        return {};
    }
    return fd;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ler_arquivo_privado(const fs::path& caminho) {
    struct stat estado {};
    Descritor fd = abrir_regular(caminho, O_RDONLY, 0, estado);
    if (!fd.valido()) {
        return std::nullopt;
    }
    if (estado.st_uid != ::getuid() || (estado.st_mode & 077) != 0 || estado.st_size < 0 ||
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
        if (caminho.has_parent_path()) {
            (void)criar_pasta_privada(caminho.parent_path());
        }
        fs::path temporario = caminho;
        temporario += ".tmp";

        struct stat estado {};
        Descritor fd = abrir_regular(temporario, O_WRONLY | O_CREAT | O_TRUNC, 0600, estado);
        if (!fd.valido()) {
            return false;
        }
        // A stale temporary file kept its old mode, and a new one got 0600 minus the umask;
        // either way the secret file must end up exactly 0600.
        bool certo = ::fchmod(fd.get(), 0600) == 0 && escrever_tudo(fd.get(), dados, tamanho) &&
                     ::fsync(fd.get()) == 0;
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

bool criar_pasta_privada(const fs::path& pasta) noexcept {
    try {
        // The missing folders, innermost first.
        std::vector<fs::path> faltam;
        for (fs::path p = pasta; !p.empty(); p = p.parent_path()) {
            struct stat estado {};
            if (::lstat(p.c_str(), &estado) == 0) {
                break;
            }
            faltam.push_back(p);
            if (p == p.parent_path()) {
                break;
            }
        }
        for (auto p = faltam.rbegin(); p != faltam.rend(); ++p) {
            if (::mkdir(p->c_str(), 0700) == 0) {
                // The umask may have narrowed it (to one the user cannot even enter).
                (void)::chmod(p->c_str(), 0700);
            } else if (errno != EEXIST) {
                return false;
            }
        }
        struct stat estado {};
        return ::stat(pasta.c_str(), &estado) == 0 && S_ISDIR(estado.st_mode);
    } catch (...) {
        return false;
    }
}

Descritor abrir_registro_privado(const fs::path& caminho) noexcept {
    struct stat estado {};
    Descritor fd = abrir_regular(caminho, O_WRONLY | O_APPEND | O_CREAT, 0600, estado);
    if (fd.valido() && estado.st_uid == ::getuid() && (estado.st_mode & 07777) != 0600) {
        (void)::fchmod(fd.get(), 0600);
    }
    return fd;
}

}  // namespace kiv::base
