// The fixed password of unattended access: its rules, its file nao-supervisionado.dat and
// the escalating lockout after wrong attempts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::dadevi {

inline constexpr std::string_view NOME_ARQUIVO_SENHA_FIXA = "nao-supervisionado.dat";

// Layout of nao-supervisionado.dat: magic, salt, Argon2id key.
inline constexpr std::string_view MAGICO_SENHA_FIXA = "KIVNS1";
inline constexpr std::size_t TAMANHO_SAL_SENHA_FIXA = 16;
inline constexpr std::size_t TAMANHO_CHAVE_SENHA_FIXA = 32;
inline constexpr std::size_t TAMANHO_ARQUIVO_SENHA_FIXA =
    MAGICO_SENHA_FIXA.size() + TAMANHO_SAL_SENHA_FIXA + TAMANHO_CHAVE_SENHA_FIXA;  // 54

inline constexpr std::string_view TEXTO_SENHA_CURTA =
    "A senha precisa ter pelo menos 8 caracteres.";
inline constexpr std::string_view TEXTO_SENHA_LONGA = "A senha pode ter no máximo 64 caracteres.";
inline constexpr std::string_view TEXTO_SENHA_SEM_LETRAS_E_NUMEROS =
    "Use letras e números na senha (pelo menos uma letra e um número).";
inline constexpr std::string_view TEXTO_SENHA_NAO_PROTEGIDA =
    "Não foi possível proteger a senha (memória insuficiente?). Tente de novo.";
inline constexpr std::string_view TEXTO_SENHA_NAO_GRAVADA = "Não foi possível gravar a senha em ";

// Five wrong passwords in a row start a lockout; successive lockouts last 300 s doubling
// up to 3600 s.
inline constexpr std::int32_t FALHAS_ANTES_DO_BLOQUEIO = 5;
inline constexpr std::int64_t BLOQUEIO_INICIAL_S = 300;
inline constexpr std::int64_t BLOQUEIO_MAXIMO_S = 3600;

// The stored salt and key. Both are secret: every copy wipes itself when destroyed.
struct ChaveSenhaFixa {
    std::array<std::uint8_t, TAMANHO_SAL_SENHA_FIXA> sal{};
    std::array<std::uint8_t, TAMANHO_CHAVE_SENHA_FIXA> chave{};

    ChaveSenhaFixa() = default;
    ChaveSenhaFixa(const ChaveSenhaFixa&) = default;
    ChaveSenhaFixa& operator=(const ChaveSenhaFixa&) = default;
    ~ChaveSenhaFixa();
};

struct EstadoBloqueio {
    std::int64_t segundos_restantes = 0;  // whole seconds, rounded up; 0 when open
    bool bloqueado = false;
};

// Thread: every operation may be called from any thread. The lockout counters live only in
// memory, under the store's mutex; the file is not locked, since it is only ever replaced
// whole (atomic rename) or removed.
class SenhaFixa {
  public:
    // Steady-clock reading in nanoseconds. Injectable so the lockout can be tested without
    // waiting for it.
    using Relogio = std::function<std::int64_t()>;
    static std::int64_t agora_estavel() noexcept;

    explicit SenhaFixa(std::filesystem::path arquivo, Relogio relogio = &SenhaFixa::agora_estavel);
    SenhaFixa(const SenhaFixa&) = delete;
    SenhaFixa& operator=(const SenhaFixa&) = delete;

    // True when the text is acceptable; otherwise false, with the reason for the user in
    // `erro`. Lengths are counted in bytes of the UTF-8 text.
    static bool validar_senha_fixa(std::string_view senha, std::string& erro);

    // Derives the key with a fresh salt (about a second, 128 MiB) and replaces the file;
    // clears the lockout. On failure returns false with the text for the user in `erro`,
    // and neither the file nor the counters change.
    bool definir(std::string_view senha, std::string& erro);
    // Deletes the file and clears the lockout; true when no file remains.
    bool remover();
    // A valid file is present: private to this user, exactly 54 bytes, with the magic.
    bool existe() const;
    // The stored salt and key of a valid file; nothing for a missing, foreign or invalid one.
    std::optional<ChaveSenhaFixa> carregar() const;

    // One wrong fixed password.
    void registrar_falha();
    EstadoBloqueio bloqueio() const;
    // After a correct fixed password, a new one or its removal.
    void zerar();

    const std::filesystem::path& arquivo() const { return arquivo_; }

  private:
    std::filesystem::path arquivo_;
    Relogio relogio_;
    mutable std::mutex mutex_;
    std::int32_t falhas_ = 0;         // since the last lockout
    std::int32_t bloqueios_ = 0;      // lockouts so far
    std::int64_t bloqueado_ate_ = 0;  // steady-clock ns; 0 = none
};

}  // namespace kiv::dadevi
