// The small action script of the technician's tool: what to do once the session runs.
//
// A script is a list of actions separated by ';' or by line breaks. Each action is a verb
// and its arguments separated by spaces. "\;" stands for a ';' and "\\" for a '\' (any
// other backslash is an error); lines whose first non-blank character is '#' are comments;
// empty actions are skipped.
//
//   mover X Y              pointer to pixel (X, Y) of the shared screen
//   clicar [BOTAO]         press and release (esquerdo|direito|meio or 1|2|3; esquerdo)
//   pressionar BOTAO       press only
//   soltar BOTAO           release only
//   rolar N                N wheel notches, positive up (N != 0)
//   rolar-horizontal N     N notches, positive right (N != 0)
//   tecla T[+T...]         press the keys in order and release them in reverse
//   tecla-pressionar T     press only
//   tecla-soltar T         release only
//   texto TEXTO            type the rest of the action (printable UTF-8)
//   esperar-quadros N      wait until N frame packets arrived since the session began
//   esperar-arquivos N     wait until N received files were verified
//   esperar-transferencias wait until no transfer is active
//   enviar CAMINHO         send a local file (the rest of the action is the path)
//   cancelar ID            cancel the transfer with that id (either direction)
//   salvar CAMINHO         write the current screen as PNG
//   pausa MS               wait MS milliseconds (0..600000)
//   sair                   end the session
//
// Keys (T) are USB HID usage codes 1..231 (so "4" is the A key) or names: a..z, enter, esc,
// backspace, tab, espaco, f1..f12, direita, esquerda, baixo, cima, ctrl, shift, alt, super, delete,
// home, end, pageup, pagedown, insert.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::visitante {

enum class TipoAcao {
    mover,
    clicar,
    pressionar,
    soltar,
    rolar,
    rolar_horizontal,
    tecla,
    tecla_pressionar,
    tecla_soltar,
    texto,
    esperar_quadros,
    esperar_arquivos,
    esperar_transferencias,
    enviar,
    cancelar,
    salvar,
    pausa,
    sair,
};

struct Acao {
    TipoAcao tipo = TipoAcao::sair;
    // mover: x, y; buttons: the button (1..3); rolar: notches; tecla*: the HID codes;
    // esperar-quadros / esperar-arquivos: the count; pausa: milliseconds; cancelar: the
    // transfer id.
    std::vector<int64_t> numeros;
    std::string texto;  // texto: the text; enviar / salvar: the path

    bool operator==(const Acao&) const = default;
};

std::ostream& operator<<(std::ostream& saida, const Acao& acao);

// The actions of a script, or nothing with a Portuguese message naming the faulty action
// (its position counted from 1 and its text) in erro.
std::optional<std::vector<Acao>> interpretar_acoes(std::string_view roteiro, std::string& erro);

// The HID usage code of a key name or number, or nothing.
std::optional<uint16_t> codigo_da_tecla(std::string_view nome);

}  // namespace kiv::visitante
