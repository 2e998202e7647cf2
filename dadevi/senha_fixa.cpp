/*
 * Keeps a password only as a salt and a derived key in one small file, and counts wrong attempts
 * to work out how long to hold off further ones. definir checks the text, derives the key under a
 * new salt and writes one fixed-size block, which carregar reads back. The counters are separate
 * from the file and meet it only in zerar, which definir calls after a successful write and
 * remover calls on every run. carregar does not look at the lockout, so a caller has to ask
 * bloqueio itself and report the outcome through registrar_falha or zerar.
 */
#include "dadevi/senha_fixa.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/arquivo_privado.h"
#include "base/segredo.h"
#include "protocolo/codec/handshake.h"

namespace kiv::dadevi {

namespace fs = std::filesystem;

// The codec writes the salt and the key straight into buffers sized by this module's own
// constants, so a difference must stop the build. The file size is 6 + 16 + 32 = 54.
static_assert(TAMANHO_SAL_SENHA_FIXA == codec::TAMANHO_SAL_SENHA);
static_assert(TAMANHO_CHAVE_SENHA_FIXA == codec::TAMANHO_CHAVE);
static_assert(TAMANHO_ARQUIVO_SENHA_FIXA == 54);

namespace {

constexpr std::int64_t NANOS_POR_SEGUNDO = 1'000'000'000;

}  // namespace

ChaveSenhaFixa::~ChaveSenhaFixa() {
    // sodium_memzero is used because a compiler may drop a plain memset on an object that is about
    // to die.
    sodium_memzero(sal.data(), sal.size());
    sodium_memzero(chave.data(), chave.size());
}

// A steady clock, so that changing the system time neither shortens nor extends a lockout.
std::int64_t SenhaFixa::agora_estavel() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

SenhaFixa::SenhaFixa(fs::path arquivo, Relogio relogio)
    : arquivo_(std::move(arquivo)), relogio_(std::move(relogio)) {}

bool SenhaFixa::validar_senha_fixa(std::string_view senha, std::string& erro) {
    // Both limits count bytes: "ação" is 6 here, not 4, since ç and ã take two bytes each.
    if (senha.size() < codec::TAMANHO_MINIMO_SENHA_FIXA) {
        erro = std::string(TEXTO_SENHA_CURTA);
        return false;
    }
    if (senha.size() > codec::TAMANHO_MAXIMO_SENHA_FIXA) {
        erro = std::string(TEXTO_SENHA_LONGA);
        return false;
    }
    // A NUL is a control byte like any other; checked here because the codec sees C
    // strings and would silently judge (and later derive) only the part before it.
    const bool tem_nulo = senha.find('\0') != std::string_view::npos;
    // The codec needs a terminated string, which a string_view does not guarantee.
    const base::Segredo copia(senha);
    if (tem_nulo || !codec::senha_fixa_valida(copia.c_str())) {
        erro = std::string(TEXTO_SENHA_SEM_LETRAS_E_NUMEROS);
        return false;
    }
    return true;
}

bool SenhaFixa::definir(std::string_view senha, std::string& erro) {
    if (!validar_senha_fixa(senha, erro)) {
        return false;
    }
    // The file image is built in place: magic at offset 0, salt at 6, key at 22.
    std::array<std::uint8_t, TAMANHO_ARQUIVO_SENHA_FIXA> conteudo{};
    std::uint8_t* const sal = conteudo.data() + MAGICO_SENHA_FIXA.size();
    std::uint8_t* const chave = sal + TAMANHO_SAL_SENHA_FIXA;
    std::memcpy(conteudo.data(), MAGICO_SENHA_FIXA.data(), MAGICO_SENHA_FIXA.size());
    codec::senha_fixa_novo_sal(sal);
    bool derivou = false;
    {
        const base::Segredo copia(senha);
        derivou = codec::senha_fixa_derivar(copia.c_str(), sal, chave) == codec::PROTO_OK;
    }
    bool gravou = false;
    if (derivou) {
        gravou = base::gravar_arquivo_atomico(arquivo_, conteudo.data(), conteudo.size());
    }
    // Wiped before either failure can return, so no path leaves the key on the stack.
    sodium_memzero(conteudo.data(), conteudo.size());
    if (!derivou) {
        erro = std::string(TEXTO_SENHA_NAO_PROTEGIDA);
        return false;
    }
    if (!gravou) {
        erro = std::string(TEXTO_SENHA_NAO_GRAVADA) + arquivo_.string();
        return false;
    }
    // Reached only once the new file is in place; a failed change leaves a running lockout as it
    // was.
    zerar();
    return true;
}

bool SenhaFixa::remover() {
    std::error_code erro;
    fs::remove(arquivo_, erro);
    zerar();
    // A status that cannot be read (a folder without permission) leaves the question open,
    // which must not be reported as removed.
    const fs::file_status estado = fs::symlink_status(arquivo_, erro);
    return estado.type() == fs::file_type::not_found;
}

bool SenhaFixa::existe() const {
    return carregar().has_value();
}

std::optional<ChaveSenhaFixa> SenhaFixa::carregar() const {
    std::optional<std::vector<std::uint8_t>> dados = base::ler_arquivo_privado(arquivo_);
    if (!dados) {
        return std::nullopt;
    }
    std::optional<ChaveSenhaFixa> resultado;
    // The exact size is checked first, which keeps the comparison and both copies below inside the
    // buffer.
    if (dados->size() == TAMANHO_ARQUIVO_SENHA_FIXA &&
        std::memcmp(dados->data(), MAGICO_SENHA_FIXA.data(), MAGICO_SENHA_FIXA.size()) == 0) {
        resultado.emplace();
        const std::uint8_t* sal = dados->data() + MAGICO_SENHA_FIXA.size();
        std::memcpy(resultado->sal.data(), sal, TAMANHO_SAL_SENHA_FIXA);
        std::memcpy(resultado->chave.data(), sal + TAMANHO_SAL_SENHA_FIXA,
                    TAMANHO_CHAVE_SENHA_FIXA);
    }
    sodium_memzero(dados->data(), dados->size());
    return resultado;
}

void SenhaFixa::registrar_falha() {
    // Read before locking, so the injected clock function never runs under the mutex.
    const std::int64_t agora = relogio_();
    std::lock_guard trava(mutex_);
    falhas_ += 1;
    if (falhas_ < FALHAS_ANTES_DO_BLOQUEIO) {
        return;
    }
    falhas_ = 0;
    std::int64_t duracao_s = BLOQUEIO_MAXIMO_S;
    // Successive lockouts last 300, 600, 1200 and 2400 s; the fifth would be 300 << 4 = 4800 and
    // is cut to 3600. Beyond that the shift is skipped, so a growing count cannot overflow it.
    if (bloqueios_ <= 4) {
        duracao_s = std::min(BLOQUEIO_INICIAL_S << bloqueios_, BLOQUEIO_MAXIMO_S);
    }
    if (bloqueios_ < std::numeric_limits<std::int32_t>::max()) {
        bloqueios_ += 1;
    }
    bloqueado_ate_ = agora + duracao_s * NANOS_POR_SEGUNDO;
}

EstadoBloqueio SenhaFixa::bloqueio() const {
    const std::int64_t agora = relogio_();
    std::lock_guard trava(mutex_);
    if (bloqueado_ate_ == 0 || agora >= bloqueado_ate_) {
        return {};
    }
    const std::int64_t faltam = bloqueado_ate_ - agora;
    // Rounds up: with 1 ns left this gives 1 second, with 1.5 s left it gives 2, so a blocked
    // state never shows 0.
    return {(faltam + NANOS_POR_SEGUNDO - 1) / NANOS_POR_SEGUNDO, true};
}

// Clears the number of past lockouts too, so the next one starts again at 300 s.
void SenhaFixa::zerar() {
    std::lock_guard trava(mutex_);
    falhas_ = 0;
    bloqueios_ = 0;
    bloqueado_ate_ = 0;
}

}  // namespace kiv::dadevi
