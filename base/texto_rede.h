// Text that arrived from the other side of a connection (a computer name, an address the
// server wrote, a file name) before it is shown or written to a log. Such text can hold
// characters that break or forge lines (controls, the line and paragraph separators),
// reorder what is shown around them (direction marks, embeddings, overrides, isolates) or
// show as nothing at all (zero-width characters, the byte-order mark), and bytes that are
// not UTF-8. Both functions walk the text the same way and recognise the same characters;
// they differ only in what takes their place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::base {

// For names and addresses that are shown or logged: every such character becomes one "?",
// and so does every byte that does not start a valid UTF-8 sequence (overlong forms and
// surrogates included). Everything else is kept as it came.
std::string texto_exibivel(std::string_view texto);

// For file names: every such character is removed, and every byte that does not start a
// valid UTF-8 sequence becomes "_". Writes the result to `saida`, which has room for at
// least `tamanho` bytes (the result is never longer), and returns its length. Writes no
// terminator and never allocates.
std::size_t texto_sem_invisiveis(const char* texto, std::size_t tamanho, char* saida) noexcept;

}  // namespace kiv::base
