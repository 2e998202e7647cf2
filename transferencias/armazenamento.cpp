#include "transferencias/armazenamento.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/texto_rede.h"

namespace kiv::transferencias {

namespace fs = std::filesystem;

namespace {

bool reservado_ascii(unsigned char c) {
    return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '\\' || c == '|';
}

char maiuscula(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Device names that other systems refuse as file names, whatever the extension.
bool nome_de_dispositivo(const char* s, std::size_t n) {
    if (n == 3) {
        const char t[3] = {maiuscula(s[0]), maiuscula(s[1]), maiuscula(s[2])};
        for (const char* r : {"CON", "PRN", "AUX", "NUL"}) {
            if (std::memcmp(t, r, 3) == 0) {
                return true;
            }
        }
        return false;
    }
    if (n == 4 && s[3] >= '0' && s[3] <= '9') {
        const char t[3] = {maiuscula(s[0]), maiuscula(s[1]), maiuscula(s[2])};
        return std::memcmp(t, "COM", 3) == 0 || std::memcmp(t, "LPT", 3) == 0;
    }
    return false;
}

void rotular_descritor(int descritor) noexcept {
    (void)::fchmod(descritor, MODO_ARQUIVO_RECEBIDO);
    (void)::fsetxattr(descritor, ATRIBUTO_ORIGEM, VALOR_ORIGEM, std::strlen(VALOR_ORIGEM), 0);
    (void)::fsetxattr(descritor, ATRIBUTO_REFERENCIA, VALOR_REFERENCIA,
                      std::strlen(VALOR_REFERENCIA), 0);
}

// The last path component of the offered name: a peer may send "a/b" or "a\\b".
std::string_view ultimo_componente(const char* oferecido, std::size_t n) {
    std::size_t inicio = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (oferecido[i] == '/' || oferecido[i] == '\\') {
            inicio = i + 1;
        }
    }
    return {oferecido + inicio, n - inicio};
}

// A stretch [inicio, fim) of the working buffer.
struct Trecho {
    std::size_t inicio = 0;
    std::size_t fim = 0;
    std::size_t tamanho() const { return fim - inicio; }
};

// Copies `nome` into `limpo` from position 1 without invisible characters and without the
// reserved ASCII ones. Every input byte yields at most one output byte, and position 0 is
// kept free for the "_" that marks a device name. Reserved ASCII characters are taken out
// after the walk: they never occur inside a multi-byte character, so the order changes
// nothing.
Trecho limpar(std::string_view nome, char* limpo) {
    const std::size_t sem_invisiveis =
        base::texto_sem_invisiveis(nome.data(), nome.size(), limpo + 1);
    std::size_t fim = 1;
    for (std::size_t i = 1; i <= sem_invisiveis; ++i) {
        if (!reservado_ascii(static_cast<unsigned char>(limpo[i]))) {
            limpo[fim++] = limpo[i];
        }
    }
    return {1, fim};
}

// Leading spaces, and trailing spaces and dots, which other systems drop or refuse.
Trecho aparar(const char* limpo, Trecho t) {
    while (t.inicio < t.fim && limpo[t.inicio] == ' ') {
        ++t.inicio;
    }
    while (t.fim > t.inicio && (limpo[t.fim - 1] == ' ' || limpo[t.fim - 1] == '.')) {
        --t.fim;
    }
    return t;
}

// Length of the extension kept whole when the name is shortened ("." included); 0 when the
// name has none, starts with its only dot, or its extension is too long to protect.
std::size_t tamanho_extensao(const char* limpo, Trecho t) {
    for (std::size_t p = t.fim; p-- > t.inicio;) {
        if (limpo[p] == '.') {
            return p != t.inicio && t.fim - p <= EXTENSAO_PROTEGIDA_MAXIMA ? t.fim - p : 0;
        }
    }
    return 0;
}

// A device name (whatever follows its first dot) gets a "_" in front, at the free position.
Trecho marcar_dispositivo(char* limpo, Trecho t) {
    std::size_t raiz = t.inicio;
    while (raiz < t.fim && limpo[raiz] != '.') {
        ++raiz;
    }
    if (nome_de_dispositivo(limpo + t.inicio, raiz - t.inicio)) {
        limpo[--t.inicio] = '_';
    }
    return t;
}

// Writes `nome` to `saida`, NUL-terminated; a name over NOME_SEGURO_MAXIMO loses the end of
// its stem, cut at a character boundary, and keeps its extension.
void copiar_encurtado(std::string_view nome, std::size_t extensao, char* saida) {
    std::size_t tamanho = nome.size();
    if (nome.size() <= NOME_SEGURO_MAXIMO) {
        std::memcpy(saida, nome.data(), nome.size());
    } else {
        std::size_t corte = NOME_SEGURO_MAXIMO - extensao;
        while (corte > 0 && (static_cast<unsigned char>(nome[corte]) & 0xC0) == 0x80) {
            --corte;
        }
        std::memcpy(saida, nome.data(), corte);
        std::memcpy(saida + corte, nome.data() + nome.size() - extensao, extensao);
        tamanho = corte + extensao;
    }
    saida[tamanho] = '\0';
}

}  // namespace

int nome_arquivo_seguro(const char* oferecido, char* saida, std::size_t capacidade) {
    if (saida != nullptr && capacidade > 0) {
        saida[0] = '\0';
    }
    if (oferecido == nullptr || saida == nullptr || capacidade < CAPACIDADE_NOME_SEGURO) {
        return NOME_SEGURO_PARAMETRO_INVALIDO;
    }
    const std::size_t n = ::strnlen(oferecido, NOME_OFERECIDO_MAXIMO + 1);
    if (n > NOME_OFERECIDO_MAXIMO) {
        return NOME_SEGURO_INUTILIZAVEL;
    }
    const std::string_view componente = ultimo_componente(oferecido, n);
    if (componente.empty()) {
        return NOME_SEGURO_INUTILIZAVEL;
    }
    char limpo[NOME_OFERECIDO_MAXIMO + 1];
    Trecho t = aparar(limpo, limpar(componente, limpo));
    if (t.tamanho() == 0) {
        return NOME_SEGURO_INUTILIZAVEL;
    }
    const std::size_t extensao = tamanho_extensao(limpo, t);
    t = marcar_dispositivo(limpo, t);
    copiar_encurtado({limpo + t.inicio, t.tamanho()}, extensao, saida);
    return NOME_SEGURO_OK;
}

fs::path candidato_nome(const fs::path& pasta, const std::string& nome, const std::string& sufixo,
                        int tentativa) {
    if (tentativa == 0) {
        return pasta / (nome + sufixo);
    }
    const fs::path p(nome);
    return pasta / (p.stem().string() + " (" + std::to_string(tentativa) + ")" +
                    p.extension().string() + sufixo);
}

fs::path nome_livre(const fs::path& pasta, const std::string& nome, const std::string& sufixo) {
    for (int i = 0; i < TENTATIVAS_NOME_LIVRE; ++i) {
        fs::path c = candidato_nome(pasta, nome, sufixo, i);
        struct stat st;
        if (::lstat(c.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            return c;
        }
    }
    throw std::runtime_error("sem nome livre");
}

void rotular_arquivo_recebido(const fs::path& caminho) noexcept {
    // O_NONBLOCK: a FIFO put under that name must not hang the caller; it is not a regular
    // file and is left alone.
    const int d = ::open(caminho.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (d < 0) {
        return;
    }
    struct stat st;
    if (::fstat(d, &st) == 0 && S_ISREG(st.st_mode)) {
        rotular_descritor(d);
    }
    ::close(d);
}

bool criar_pasta_recebidos(const fs::path& pasta) noexcept {
    std::error_code erro;
    fs::create_directories(pasta, erro);
    return fs::is_directory(pasta, erro);
}

bool falta_espaco(const fs::path& pasta, std::int64_t tamanho) noexcept {
    struct statvfs v;
    if (::statvfs(pasta.c_str(), &v) != 0) {
        return false;
    }
    const std::uint64_t necessario =
        static_cast<std::uint64_t>(tamanho < 0 ? 0 : tamanho) + RESERVA_ESPACO_LIVRE;
    const std::uint64_t bloco = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
    if (bloco != 0 && v.f_bavail > std::numeric_limits<std::uint64_t>::max() / bloco) {
        return false;
    }
    return static_cast<std::uint64_t>(v.f_bavail) * bloco < necessario;
}

std::size_t apagar_parciais_abandonados(const fs::path& pasta) noexcept {
    const int dir = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return 0;
    }
    DIR* leitor = ::fdopendir(dir);
    if (leitor == nullptr) {
        ::close(dir);
        return 0;
    }
    const std::size_t sufixo = std::strlen(SUFIXO_PARCIAL);
    std::size_t apagados = 0;
    while (const dirent* entrada = ::readdir(leitor)) {
        const char* nome = entrada->d_name;
        const std::size_t n = std::strlen(nome);
        if (n <= sufixo || std::strcmp(nome + n - sufixo, SUFIXO_PARCIAL) != 0) {
            continue;
        }
        // Not following a link: O_NOFOLLOW refuses one, O_NONBLOCK keeps a FIFO from
        // blocking the open, and only a regular file of this user goes on.
        const int d =
            ::openat(dir, nome, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (d < 0) {
            continue;
        }
        struct stat aberto;
        struct stat nomeado;
        // The lock is held by a running transfer; taking it means nobody writes the file.
        // The name must still lead to the file that was locked when it is removed.
        if (::fstat(d, &aberto) == 0 && S_ISREG(aberto.st_mode) && aberto.st_uid == ::getuid() &&
            ::flock(d, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dir, nome, &nomeado, AT_SYMLINK_NOFOLLOW) == 0 &&
            nomeado.st_dev == aberto.st_dev && nomeado.st_ino == aberto.st_ino &&
            ::unlinkat(dir, nome, 0) == 0) {
            ++apagados;
        }
        ::close(d);
    }
    ::closedir(leitor);
    return apagados;
}

void apagar_arquivo_parcial(const fs::path& caminho) noexcept {
    if (!caminho.empty()) {
        (void)::unlink(caminho.c_str());
    }
}

namespace detalhe {

Movimento mover_sem_substituir(const fs::path& origem, const fs::path& destino, bool so_link) {
    if (!so_link) {
        if (::renameat2(AT_FDCWD, origem.c_str(), AT_FDCWD, destino.c_str(), RENAME_NOREPLACE) ==
            0) {
            return Movimento::FEITO;
        }
        if (errno == EEXIST) {
            return Movimento::OCUPADO;
        }
        // Only a file system (or kernel) without RENAME_NOREPLACE goes on to link + unlink.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return Movimento::FALHOU;
        }
    }
    if (::link(origem.c_str(), destino.c_str()) != 0) {
        return errno == EEXIST ? Movimento::OCUPADO : Movimento::FALHOU;
    }
    // The data is safe under its final name already; a partial name left behind by a failed
    // unlink is only clutter.
    (void)::unlink(origem.c_str());
    return Movimento::FEITO;
}

}  // namespace detalhe

ArquivoParcial::ArquivoParcial(int descritor, fs::path pasta, std::string nome_seguro,
                               fs::path caminho)
    : descritor_(descritor),
      pasta_(std::move(pasta)),
      nome_seguro_(std::move(nome_seguro)),
      caminho_(std::move(caminho)) {}

ArquivoParcial::~ArquivoParcial() {
    fechar();
}

std::unique_ptr<ArquivoParcial> ArquivoParcial::criar(const fs::path& pasta,
                                                      const std::string& nome_seguro,
                                                      const GanchoTentativa& gancho) {
    // Only a name from nome_arquivo_seguro is expected here; anything that could leave the
    // folder is refused rather than trusted.
    if (nome_seguro.empty() || nome_seguro == "." || nome_seguro == ".." ||
        nome_seguro.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        return nullptr;
    }
    for (int i = 0; i < TENTATIVAS_NOME_LIVRE; ++i) {
        fs::path c = candidato_nome(pasta, nome_seguro, SUFIXO_PARCIAL, i);
        if (gancho) {
            gancho(c);
        }
        int d;
        do {
            // O_EXCL refuses any existing entry, a symbolic link included, so nothing that
            // appeared under this name is truncated or written through.
            d = ::open(c.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (d < 0 && errno == EINTR);
        if (d >= 0) {
            // The lock tells apagar_parciais_abandonados (of this or another agent) that
            // the file is in use. Should that cleaner have taken the lock first (and maybe
            // removed the name in between), this file is given up for the next candidate.
            // A file system without locks only loses that protection.
            struct stat st;
            const bool travado = ::flock(d, LOCK_EX | LOCK_NB) == 0;
            if ((!travado && errno != EWOULDBLOCK) ||
                (travado && ::fstat(d, &st) == 0 && st.st_nlink > 0)) {
                return std::unique_ptr<ArquivoParcial>(
                    new ArquivoParcial(d, pasta, nome_seguro, std::move(c)));
            }
            ::close(d);
            continue;
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}

bool ArquivoParcial::gravar(const void* dados, std::size_t tamanho) noexcept {
    if (falhou_ || descritor_ < 0) {
        falhou_ = true;
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(dados);
    while (tamanho > 0) {
        const ssize_t w = ::write(descritor_, p, tamanho);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            falhou_ = true;
            return false;
        }
        p += w;
        tamanho -= static_cast<std::size_t>(w);
    }
    return true;
}

std::optional<fs::path> ArquivoParcial::concluir(const GanchoTentativa& gancho) noexcept {
    if (falhou_ || descritor_ < 0) {
        fechar();
        return std::nullopt;
    }
    // Labelled through the descriptor, so the labels land on the bytes that were verified
    // whatever happens to names in the folder.
    rotular_descritor(descritor_);
    const int r = ::close(descritor_);
    descritor_ = -1;
    if (r != 0 && errno != EINTR) {
        falhou_ = true;
        return std::nullopt;
    }
    try {
        for (int i = 0; i < TENTATIVAS_NOME_LIVRE; ++i) {
            fs::path destino = candidato_nome(pasta_, nome_seguro_, "", i);
            if (gancho) {
                gancho(destino);
            }
            switch (detalhe::mover_sem_substituir(caminho_, destino)) {
                case detalhe::Movimento::FEITO:
                    return destino;
                case detalhe::Movimento::OCUPADO:
                    continue;
                case detalhe::Movimento::FALHOU:
                    return std::nullopt;
            }
        }
    } catch (...) {
        // Only path building can throw (allocation); the file stays for the caller.
    }
    return std::nullopt;
}

void ArquivoParcial::fechar() noexcept {
    if (descritor_ >= 0) {
        ::close(descritor_);
        descritor_ = -1;
    }
}

}  // namespace kiv::transferencias
