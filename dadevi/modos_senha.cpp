#include "dadevi/modos_senha.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/descritor.h"
#include "base/segredo.h"

namespace kiv::dadevi {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MARCA_ORDEM_BYTES = "\xEF\xBB\xBF";

// False when the file cannot be opened or a read fails; `conteudo` holds what was read.
bool ler_tudo(const fs::path& arquivo, base::Segredo& conteudo) {
    base::Descritor fd(::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valido()) {
        return false;
    }
    std::uint8_t bloco[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd.get(), bloco, sizeof bloco);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        conteudo.acrescentar(bloco, static_cast<std::size_t>(n));
    }
    sodium_memzero(bloco, sizeof bloco);
    return ok;
}

// Overwrites the first `tamanho` bytes with zeros in place (no truncation, so the blocks
// that held the password are the ones written), then deletes the file. Best effort.
void apagar_arquivo(const fs::path& arquivo, std::size_t tamanho) {
    {
        base::Descritor fd(::open(arquivo.c_str(), O_RDWR | O_CLOEXEC));
        if (fd.valido()) {
            const std::uint8_t zeros[4096] = {};
            std::size_t escritos = 0;
            while (escritos < tamanho) {
                const std::size_t parte = std::min(sizeof zeros, tamanho - escritos);
                const ssize_t n = ::write(fd.get(), zeros, parte);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                escritos += static_cast<std::size_t>(n);
            }
            ::fsync(fd.get());
        }
    }
    std::error_code erro;
    fs::remove(arquivo, erro);
}

}  // namespace

std::string_view primeira_linha_senha(std::string_view conteudo) {
    if (conteudo.size() > 2 && conteudo.substr(0, 3) == MARCA_ORDEM_BYTES) {
        conteudo.remove_prefix(3);
    }
    return conteudo.substr(0, conteudo.find_first_of("\r\n"));
}

CodigoSaida definir_senha_fixa_do_arquivo(SenhaFixa& senha_fixa, const fs::path& arquivo) {
    base::Segredo conteudo;
    if (!ler_tudo(arquivo, conteudo)) {
        if (conteudo.tamanho() > 0) {
            apagar_arquivo(arquivo, conteudo.tamanho());
        }
        return SAIDA_ARQUIVO_SENHA;
    }
    apagar_arquivo(arquivo, conteudo.tamanho());
    const std::string_view senha = primeira_linha_senha(conteudo.texto());
    std::string erro;
    // A password the rules refuse is the administrator's to change; any other failure is
    // the file's or the key derivation's.
    if (!SenhaFixa::validar_senha_fixa(senha, erro)) {
        return SAIDA_SENHA_FRACA;
    }
    return senha_fixa.definir(senha, erro) ? SAIDA_OK : SAIDA_ARQUIVO_SENHA;
}

CodigoSaida remover_senha_fixa_da_linha_de_comando(SenhaFixa& senha_fixa) {
    return senha_fixa.remover() ? SAIDA_OK : SAIDA_ARQUIVO_SENHA;
}

std::optional<CodigoSaida> executar_modo_senha(const Opcoes& opcoes, SenhaFixa& senha_fixa) {
    if (opcoes.remover_senha_fixa) {
        return remover_senha_fixa_da_linha_de_comando(senha_fixa);
    }
    if (opcoes.definir_senha_fixa_arquivo) {
        return definir_senha_fixa_do_arquivo(senha_fixa, *opcoes.definir_senha_fixa_arquivo);
    }
    return std::nullopt;
}

}  // namespace kiv::dadevi
