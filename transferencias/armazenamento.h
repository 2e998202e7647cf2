// Storage of files received from the other side of a session: a safe local name for the
// name the sender offered, a partial file written while the data is still unverified, and
// its move to a free final name once the SHA-256 check has passed.
//
// The received-files folder is shared with whatever else the user keeps in the download
// folder, so a name can be taken by someone else at any moment. Nothing here asks whether a
// name is free and then acts on it: the partial file is created exclusively (an existing
// file or symbolic link is never opened) and the final move never replaces anything. A name
// found taken at that moment sends the attempt on to the next candidate.
//
// All functions are free of hidden state and may be called from any thread; an
// ArquivoParcial belongs to one transfer and is used under that transfer's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kiv::transferencias {

inline constexpr const char* SUFIXO_PARCIAL = ".kivparcial";
inline constexpr std::size_t NOME_OFERECIDO_MAXIMO = 510;
inline constexpr std::size_t NOME_SEGURO_MAXIMO = 200;
inline constexpr std::size_t EXTENSAO_PROTEGIDA_MAXIMA = 20;  // dot included
inline constexpr std::size_t CAPACIDADE_NOME_SEGURO = 256;    // smallest output buffer
inline constexpr int TENTATIVAS_NOME_LIVRE = 10000;  // plain name, then " (1)" … " (9999)"
inline constexpr std::int64_t RESERVA_ESPACO_LIVRE = 67108864;  // beyond the file size
inline constexpr unsigned MODO_ARQUIVO_RECEBIDO = 0644;
inline constexpr const char* ATRIBUTO_ORIGEM = "user.xdg.origin.url";
inline constexpr const char* VALOR_ORIGEM = "kiv-remoto:transferencia";
inline constexpr const char* ATRIBUTO_REFERENCIA = "user.xdg.referrer.url";
inline constexpr const char* VALOR_REFERENCIA = "KIV Dazovo";

// Results of nome_arquivo_seguro; the values are those of PROTO_OK, PROTO_PARAMETRO_INVALIDO
// and PROTO_MALFORMADO of the protocol library.
inline constexpr int NOME_SEGURO_OK = 0;
inline constexpr int NOME_SEGURO_PARAMETRO_INVALIDO = 1;  // no name, no buffer, capacity < 256
inline constexpr int NOME_SEGURO_INUTILIZAVEL = 5;        // offer is refused: invalid name

// Turns the name offered by the sender (NUL-terminated bytes, at most 510) into a local
// file name: last path component only, no control or reserved characters, no invalid or
// overlong UTF-8, no line or paragraph separators, no invisible or direction-changing
// characters (texto_sem_invisiveis: the same ones names shown to the user lose), no
// leading spaces, no trailing spaces or dots, no device name of other systems, at most 200
// bytes with the extension kept and no character split. Writes it NUL-terminated into
// `saida`, whose first byte is cleared before anything else, so it holds "" whenever the
// result is not 0. Never allocates.
int nome_arquivo_seguro(const char* oferecido, char* saida, std::size_t capacidade);

// The candidate of attempt `tentativa` (0 … 9999) for `nome` in `pasta`: nome + sufixo for
// 0, otherwise stem + " (n)" + extension + sufixo, stem and extension split the way
// std::filesystem does ("relatorio (2).pdf"; ".bashrc" has no extension).
std::filesystem::path candidato_nome(const std::filesystem::path& pasta, const std::string& nome,
                                     const std::string& sufixo, int tentativa);

// The first candidate at which nothing exists, not even a dangling symbolic link. Throws
// std::runtime_error("sem nome livre") after 10,000 occupied candidates. This only answers
// a question that may be stale when it returns: never open or rename onto its answer; use
// ArquivoParcial, which takes the name and uses it in one step.
std::filesystem::path nome_livre(const std::filesystem::path& pasta, const std::string& nome,
                                 const std::string& sufixo);

// Sets mode 0644 and the two origin attributes on a completed file. The file is opened
// without following a symbolic link and must be a regular file; every error (a file
// system without extended attributes, for instance) is ignored.
void rotular_arquivo_recebido(const std::filesystem::path& caminho) noexcept;

// Creates the received-files folder and its parents; true when it exists afterwards.
// Callers ignore a failure: creating the partial file then fails and says so.
bool criar_pasta_recebidos(const std::filesystem::path& pasta) noexcept;

// True only when the free space available to this user in `pasta` could be read and is
// below tamanho + 64 MiB; a failed query never refuses a file.
bool falta_espaco(const std::filesystem::path& pasta, std::int64_t tamanho) noexcept;

// Deletes a partial file by name (a symbolic link found there is removed, not followed);
// errors are ignored.
void apagar_arquivo_parcial(const std::filesystem::path& caminho) noexcept;

// Removes the partial files that transfers of a process that ended without cleaning up
// (killed, crashed, power lost) left in `pasta`: entries whose name ends in ".kivparcial",
// that are regular files owned by the user (a symbolic link is neither followed nor
// removed) and that no running transfer holds. A running transfer keeps an exclusive lock
// (flock) on its partial file for as long as the file is open, so partial files of another
// agent running at the same time are left alone. Returns how many were removed; errors are
// ignored.
std::size_t apagar_parciais_abandonados(const std::filesystem::path& pasta) noexcept;

// Called with each candidate path right before the attempt to take it (create the partial
// file there, or move onto it). Only tests set it, to make a name taken at that moment; it
// must not throw.
using GanchoTentativa = std::function<void(const std::filesystem::path&)>;

namespace detalhe {
enum class Movimento { FEITO, OCUPADO, FALHOU };
// Moves `origem` to `destino` unless something exists at `destino`: renameat2 with
// RENAME_NOREPLACE, or link + unlink when the file system does not offer it (or when
// `so_link` asks for that path, for its tests).
Movimento mover_sem_substituir(const std::filesystem::path& origem,
                               const std::filesystem::path& destino, bool so_link = false);
}  // namespace detalhe

// The partial file of one incoming transfer, open for writing.
//
// Lifecycle: criar → gravar … → concluir (the file is now under its final name) or, on any
// other end, fechar/destruction followed by apagar_arquivo_parcial(caminho()). The object
// never deletes anything by itself: once its name is released another transfer may own a
// file of the same name, so only the owner of the transfer decides, once, to delete it.
class ArquivoParcial {
  public:
    // Creates pasta/<free name>.kivparcial for `nome_seguro` (mode 0666 less the umask)
    // with O_CREAT | O_EXCL | O_NOFOLLOW, going on to the next candidate while the name is
    // taken, and holds an exclusive lock on it until it is closed (see
    // apagar_parciais_abandonados). Empty pointer when no candidate of the 10,000 is free or
    // creation fails for another reason (the offer is then refused with "Erro ao gravar o
    // arquivo"), and for a name that is empty, "." or "..", or holds a slash or NUL. The
    // folder is not created here (criar_pasta_recebidos).
    static std::unique_ptr<ArquivoParcial> criar(const std::filesystem::path& pasta,
                                                 const std::string& nome_seguro,
                                                 const GanchoTentativa& gancho = {});
    ~ArquivoParcial();
    ArquivoParcial(const ArquivoParcial&) = delete;
    ArquivoParcial& operator=(const ArquivoParcial&) = delete;

    // The partial file's path (unchanged after concluir, when nothing is left there).
    const std::filesystem::path& caminho() const { return caminho_; }

    // Appends all `tamanho` bytes, resuming after interruptions. A failure is final: this
    // and every later call return false, and concluir refuses.
    bool gravar(const void* dados, std::size_t tamanho) noexcept;
    bool falhou() const { return falhou_; }

    // For a verified file: labels it (mode 0644, origin attributes, through the open
    // descriptor, errors ignored), closes it and moves it to the first free final name of
    // `nome_seguro` in its folder without replacing anything that appears there meanwhile
    // (renameat2 with RENAME_NOREPLACE, or link + unlink where the file system lacks it).
    // Returns the final path, or nothing when a write or the close had failed, no
    // candidate is free, or the move fails; the partial file is then still there for the
    // caller to delete.
    std::optional<std::filesystem::path> concluir(const GanchoTentativa& gancho = {}) noexcept;

    // Closes the descriptor (idempotent); the file stays where it is.
    void fechar() noexcept;

  private:
    ArquivoParcial(int descritor, std::filesystem::path pasta, std::string nome_seguro,
                   std::filesystem::path caminho);

    int descritor_;
    std::filesystem::path pasta_;
    std::string nome_seguro_;
    std::filesystem::path caminho_;
    bool falhou_ = false;
};

}  // namespace kiv::transferencias
