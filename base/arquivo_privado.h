// The careful primitives for the agent's private files: the small secret files (fixed
// password, identity) and the logs that hold addresses, names and paths (diagnostic log,
// audit files). All are stateless free functions, callable from any thread, and report
// failure only by their result.
//
// Nothing here blocks on what someone put at one of these paths: a FIFO or a device is
// opened without waiting (O_NONBLOCK) and then refused, as is a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/descritor.h"

namespace kiv::base {

inline constexpr std::size_t TAMANHO_MAXIMO_ARQUIVO_PRIVADO = 65536;

// The whole content of a regular file that is owned by the real user, has no permission bit
// for group or others, is not a symbolic link and holds at most 65,536 bytes; nothing in every
// other case (missing, unreadable, shrunk while read...). An empty file gives an empty
// vector. The content may be secret: the caller wipes it when done.
std::optional<std::vector<std::uint8_t>> ler_arquivo_privado(const std::filesystem::path& caminho);

// Replaces the file with the bytes, atomically: writes "<name>.tmp" beside it with mode
// 0600 (whatever the umask), flushes it to the device and renames it over the target, so a
// reader sees the whole old or the whole new content. Creates the missing parent folders
// as private folders (criar_pasta_privada). True only
// when the new content is in place; on failure the temporary file is removed. Never throws.
bool gravar_arquivo_atomico(const std::filesystem::path& caminho, const std::uint8_t* dados,
                            std::size_t tamanho) noexcept;

// Creates the folder and each missing folder above it with mode 0700 (whatever the umask),
// so that nobody else can list or enter what the agent keeps there. Folders that already
// exist are left as they are. True when the folder exists afterwards. Never throws.
bool criar_pasta_privada(const std::filesystem::path& pasta) noexcept;

// Opens a log file for appending, creating it with mode 0600. A file that already exists
// and belongs to the user is brought to 0600 too (older versions created the logs 0644).
// Anything that is not a regular file (a symbolic link, a FIFO, a device, a folder) is
// refused at once: the result is then not valid. The parent folder is not created here.
Descritor abrir_registro_privado(const std::filesystem::path& caminho) noexcept;

}  // namespace kiv::base
