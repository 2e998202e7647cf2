// The two password-file modes of the command line, which set or remove the fixed password
// of unattended access and end the process without touching the display.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "dadevi/opcoes.h"
#include "dadevi/senha_fixa.h"

namespace kiv::dadevi {

// Exit codes of the program.
enum CodigoSaida : int {
    SAIDA_OK = 0,
    SAIDA_ERRO = 1,              // no display, window not created, agent not started
    SAIDA_LINHA_DE_COMANDO = 2,  // invalid command line
    SAIDA_SENHA_FRACA = 3,       // the new fixed password breaks a rule
    SAIDA_ARQUIVO_SENHA = 4,     // not readable, not protected, not stored, or not removed
};

inline constexpr std::string_view TEXTO_SAIDA_SENHA_FRACA =
    "KIV Dazovo Dadevi: senha fraca (mínimo 8 caracteres, com letras e números).\n";

// The first line of the file's bytes: a leading UTF-8 byte-order mark dropped, cut at the
// first carriage return or line feed.
std::string_view primeira_linha_senha(std::string_view conteudo);

// Reads the file, overwrites it with zeros and deletes it (whatever comes next, so the
// password does not stay on disk), then stores its first line as the fixed password.
// SAIDA_ARQUIVO_SENHA when the file cannot be read or storing fails, SAIDA_SENHA_FRACA when
// the password breaks a rule. Prints nothing.
CodigoSaida definir_senha_fixa_do_arquivo(SenhaFixa& senha_fixa,
                                          const std::filesystem::path& arquivo);

// SAIDA_OK when no fixed password remains afterwards.
CodigoSaida remover_senha_fixa_da_linha_de_comando(SenhaFixa& senha_fixa);

// Runs the mode the options choose, if any; nothing when neither was asked for.
std::optional<CodigoSaida> executar_modo_senha(const Opcoes& opcoes, SenhaFixa& senha_fixa);

}  // namespace kiv::dadevi
