/*
 * Turns the small text file into an identity and back. Reading goes line by line and falls back to
 * a fresh identity when no usable secret comes out; writing produces the same "id=" and "segredo="
 * lines that reading looks for. A fresh identity exists in memory until the caller passes it to
 * gravar_identidade, so without that step the next read of an absent file makes a different
 * secret. Temporary buffers that held the secret are zeroed after use.
 */
#include "servidor/identidade.h"

#include <sodium.h>

#include <optional>
#include <vector>

#include "base/arquivo_privado.h"
#include "servidor/websocket_detalhes.h"

namespace kiv::servidor {

namespace {

constexpr std::string_view COMENTARIO =
    "# KIV Dazovo Dadevi - identidade deste computador no servidor de conexão. Não "
    "compartilhe.";

// 64 hexadecimal digits, either case, into the 32 bytes.
bool decodificar_segredo(std::string_view texto, std::array<std::uint8_t, TAMANHO_SEGREDO>& saida) {
    // With an end pointer given, sodium_hex2bin stops at the first non-hex character and still
    // returns 0, so the byte count and the end position are checked too. A "g" as the 11th
    // character would give 5 bytes and be refused here.
    size_t lidos = 0;
    const char* fim = nullptr;
    return texto.size() == 2 * TAMANHO_SEGREDO &&
           sodium_hex2bin(saida.data(), saida.size(), texto.data(), texto.size(), nullptr, &lidos,
                          &fim) == 0 &&
           lidos == TAMANHO_SEGREDO && fim == texto.data() + texto.size();
}

}  // namespace

Identidade::~Identidade() {
    sodium_memzero(segredo.data(), segredo.size());
}

bool id_valido(std::string_view id) {
    if (id.size() != 9 || id.front() == '0') {
        return false;
    }
    for (char c : id) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

Identidade nova_identidade() {
    Identidade nova;
    if (!ws::preencher_aleatorio(nova.segredo.data(), nova.segredo.size())) {
        // A zero or partial secret would be guessable. libsodium reads the same kernel
        // sources and ends the process when none works, as the session passwords already do.
        randombytes_buf(nova.segredo.data(), nova.segredo.size());
    }
    return nova;
}

Identidade ler_identidade(const std::filesystem::path& caminho) {
    std::optional<std::vector<std::uint8_t>> conteudo = base::ler_arquivo_privado(caminho);
    if (!conteudo) {
        return nova_identidade();
    }
    Identidade lida;
    std::array<std::uint8_t, TAMANHO_SEGREDO> decodificado{};
    bool segredo_valido = false;
    std::string_view resto(reinterpret_cast<const char*>(conteudo->data()), conteudo->size());
    while (!resto.empty()) {
        // A last line without a newline is still read: fim is npos, substr takes all that is left,
        // and resto becomes empty, which ends the loop.
        const std::size_t fim = resto.find('\n');
        std::string_view linha = resto.substr(0, fim);
        resto = fim == std::string_view::npos ? std::string_view{} : resto.substr(fim + 1);
        if (linha.ends_with('\r')) {
            linha.remove_suffix(1);
        }
        if (linha.size() < 3) {
            continue;
        }
        if (linha.starts_with("id=")) {
            // An invalid or empty value leaves the ID as it was, so a file saved before an ID was
            // assigned reads back with an empty one.
            if (id_valido(linha.substr(3))) {
                lida.id = linha.substr(3);
            }
        } else if (linha.starts_with("segredo=")) {
            // The last secret line decides, valid or not.
            segredo_valido = decodificar_segredo(linha.substr(8), decodificado);
        }
    }
    // The file bytes contain the secret in hex. resto and linha point into them, so neither may be
    // used after this.
    sodium_memzero(conteudo->data(), conteudo->size());
    // Without its secret the ID cannot be proved to the server, so an ID that was read is dropped
    // as well.
    if (!segredo_valido) {
        sodium_memzero(decodificado.data(), decodificado.size());
        return nova_identidade();
    }
    lida.segredo = decodificado;
    sodium_memzero(decodificado.data(), decodificado.size());
    return lida;
}

bool gravar_identidade(const Identidade& identidade, const std::filesystem::path& caminho) {
    std::string texto;
    // The fixed parts beyond the comment add 14 characters, within the 32 spare ones. The string
    // therefore does not regrow and leave a copy of the secret in freed memory.
    texto.reserve(COMENTARIO.size() + identidade.id.size() + 2 * TAMANHO_SEGREDO + 32);
    texto += COMENTARIO;
    texto += "\nid=";
    texto += identidade.id;
    texto += "\nsegredo=";
    // 64 digits plus the terminating zero that sodium_bin2hex writes and the append below relies
    // on.
    char hex[2 * TAMANHO_SEGREDO + 1];
    sodium_bin2hex(hex, sizeof hex, identidade.segredo.data(), identidade.segredo.size());
    texto += hex;
    sodium_memzero(hex, sizeof hex);
    texto += '\n';
    const bool gravado = base::gravar_arquivo_atomico(
        caminho, reinterpret_cast<const std::uint8_t*>(texto.data()), texto.size());
    sodium_memzero(texto.data(), texto.size());
    return gravado;
}

}  // namespace kiv::servidor
