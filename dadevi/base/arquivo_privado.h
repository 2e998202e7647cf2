// The two careful primitives for the agent's small secret files (fixed password, identity).
// Both are stateless free functions, callable from any thread, and report failure only by
// their result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kiv::dadevi {

inline constexpr std::size_t TAMANHO_MAXIMO_ARQUIVO_PRIVADO = 65536;

// The whole content of a file that is owned by the real user, has no permission bit for
// group or others, is not a symbolic link and holds at most 65,536 bytes; nothing in every
// other case (missing, unreadable, shrunk while read...). An empty file gives an empty
// vector. The content may be secret: the caller wipes it when done.
std::optional<std::vector<std::uint8_t>> ler_arquivo_privado(const std::filesystem::path& caminho);

// Replaces the file with the bytes, atomically: writes "<name>.tmp" beside it with mode
// 0600 (whatever the umask), flushes it to the device and renames it over the target, so a
// reader sees the whole old or the whole new content. Creates the parent folders. True only
// when the new content is in place; on failure the temporary file is removed. Never throws.
bool gravar_arquivo_atomico(const std::filesystem::path& caminho, const std::uint8_t* dados,
                            std::size_t tamanho) noexcept;

}  // namespace kiv::dadevi
