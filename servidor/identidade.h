// The machine's identity at the rendezvous server: the ID the server assigned and the secret
// that proves, on every registration, that this computer holds it. Kept in the small private
// file "identidade.dat" of the data folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::servidor {

inline constexpr std::size_t TAMANHO_SEGREDO = 32;

struct Identidade {
    // Empty (no ID yet) or a valid ID (id_valido).
    std::string id;
    // Never shown; sent only inside the registration message. Wiped by the destructor.
    std::array<std::uint8_t, TAMANHO_SEGREDO> segredo{};

    Identidade() = default;
    Identidade(const Identidade&) = default;
    Identidade& operator=(const Identidade&) = default;
    ~Identidade();
};

// Exactly nine ASCII digits, the first not "0".
bool id_valido(std::string_view id);

// Empty ID and 32 fresh random bytes.
Identidade nova_identidade();

// The identity in the file when its secret line is valid, else a new one. Never fails and
// never writes. The file is read only when it belongs to the user and no one else may read
// it (as every private file of the agent); any other file counts as absent.
Identidade ler_identidade(const std::filesystem::path& caminho);

// Replaces the file atomically (through "<nome>.tmp", mode 0600), creating its folder. True
// when the new content is in place; otherwise the previous file stays as it was.
bool gravar_identidade(const Identidade& identidade, const std::filesystem::path& caminho);

}  // namespace kiv::servidor
