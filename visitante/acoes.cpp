/*
 * Turns a small text script into a list of typed actions, and prints an action back in readable
 * form. interpretar_acoes is the entry: separar cuts the script into trimmed pieces with escapes
 * resolved, then interpretar checks one piece against the verb table and fills an Acao with
 * numbers or text. Key names go through codigo_da_tecla, which can also be called on its own.
 * Failures travel as an empty optional plus a message in erro, and the first one discards the
 * whole script. Nothing is carried out here; values are only checked and stored.
 */
#include "visitante/acoes.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

#include "protocolo/codec/mensagens.h"

namespace kiv::visitante {

namespace {

constexpr int64_t PAUSA_MAXIMA_MS = 600000;
// Coordinates count from zero, so the largest is one less than the largest dimension.
constexpr int64_t COORDENADA_MAXIMA = codec::DIMENSAO_MAXIMA_TELA - 1;
// Integer division rounds down, so this many steps times the delta per step still fits a signed
// 16-bit value.
constexpr int64_t PASSOS_RODA_MAXIMO = 32767 / codec::DELTA_RODA_PASSO;

struct NomeTecla {
    std::string_view nome;
    uint16_t codigo;
};

// The size must match the entries exactly: a larger one would leave trailing entries with an empty
// name and code 0, and the empty name left by "ctrl+" would then match one of them.
constexpr std::array<NomeTecla, 31> NOMES_TECLAS = {{
    {"enter", 40},    {"esc", 41},     {"backspace", 42}, {"tab", 43},    {"espaco", 44},
    {"insert", 73},   {"home", 74},    {"pageup", 75},    {"delete", 76}, {"end", 77},
    {"pagedown", 78}, {"direita", 79}, {"esquerda", 80},  {"baixo", 81},  {"cima", 82},
    {"ctrl", 224},    {"shift", 225},  {"alt", 226},      {"super", 227}, {"f1", 58},
    {"f2", 59},       {"f3", 60},      {"f4", 61},        {"f5", 62},     {"f6", 63},
    {"f7", 64},       {"f8", 65},      {"f9", 66},        {"f10", 67},    {"f11", 68},
    {"f12", 69},
}};

struct Verbo {
    std::string_view nome;
    TipoAcao tipo;
};

// Read in both directions: interpretar goes from name to type, operator<< from type to name. Each
// type should appear once, because the printing loop does not stop at the first match and would
// write both names.
constexpr std::array<Verbo, 18> VERBOS = {{
    {"mover", TipoAcao::mover},
    {"clicar", TipoAcao::clicar},
    {"pressionar", TipoAcao::pressionar},
    {"soltar", TipoAcao::soltar},
    {"rolar", TipoAcao::rolar},
    {"rolar-horizontal", TipoAcao::rolar_horizontal},
    {"tecla", TipoAcao::tecla},
    {"tecla-pressionar", TipoAcao::tecla_pressionar},
    {"tecla-soltar", TipoAcao::tecla_soltar},
    {"texto", TipoAcao::texto},
    {"esperar-quadros", TipoAcao::esperar_quadros},
    {"esperar-arquivos", TipoAcao::esperar_arquivos},
    {"esperar-transferencias", TipoAcao::esperar_transferencias},
    {"enviar", TipoAcao::enviar},
    {"cancelar", TipoAcao::cancelar},
    {"salvar", TipoAcao::salvar},
    {"pausa", TipoAcao::pausa},
    {"sair", TipoAcao::sair},
}};

// '\r' counts as space so that scripts with CRLF line ends parse the same; '\n' needs no place
// here, since separar has already cut the lines.
bool espaco(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The result points into the same characters as s, so it must not outlive them.
std::string_view aparar(std::string_view s) {
    while (!s.empty() && espaco(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && espaco(s.back()))
        s.remove_suffix(1);
    return s;
}

// A run of spaces separates just once, so no word is ever empty; a blank string gives an empty
// list. The words are views into s.
std::vector<std::string_view> palavras(std::string_view s) {
    std::vector<std::string_view> resultado;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && espaco(s[i]))
            ++i;
        size_t inicio = i;
        while (i < s.size() && !espaco(s[i]))
            ++i;
        if (i > inicio)
            resultado.push_back(s.substr(inicio, i - inicio));
    }
    return resultado;
}

// The whole string must be the number: "12x" stops before the end and is refused, as are "", "+5"
// and values too large for 64 bits. A leading minus is accepted.
std::optional<int64_t> inteiro(std::string_view s, int64_t minimo, int64_t maximo) {
    int64_t valor = 0;
    auto [fim, erro] = std::from_chars(s.data(), s.data() + s.size(), valor);
    if (erro != std::errc() || fim != s.data() + s.size() || valor < minimo || valor > maximo)
        return std::nullopt;
    return valor;
}

std::optional<int64_t> botao(std::string_view s) {
    if (s == "esquerdo" || s == "1")
        return codec::BOTAO_ESQUERDO;
    if (s == "direito" || s == "2")
        return codec::BOTAO_DIREITO;
    if (s == "meio" || s == "3")
        return codec::BOTAO_MEIO;
    return std::nullopt;
}

// Splits the script into raw actions, resolving the escapes. Fills erro and returns
// nothing on a bad escape.
std::optional<std::vector<std::string>> separar(std::string_view roteiro, std::string& erro) {
    std::vector<std::string> acoes;
    std::string atual;
    // Blank pieces are dropped, so "sair;;" gives one action and the positions in error messages
    // count only real ones. The trimmed view points into atual, so it is copied before the clear.
    auto fechar = [&] {
        if (!aparar(atual).empty())
            acoes.emplace_back(aparar(atual));
        atual.clear();
    };
    size_t inicio_linha = 0;
    // The <= lets a last line without a line break, or an empty script, go through the loop;
    // inicio_linha then becomes size() + 1 and ends it.
    while (inicio_linha <= roteiro.size()) {
        size_t fim_linha = roteiro.find('\n', inicio_linha);
        if (fim_linha == std::string_view::npos)
            fim_linha = roteiro.size();
        std::string_view linha = roteiro.substr(inicio_linha, fim_linha - inicio_linha);
        inicio_linha = fim_linha + 1;
        // Only a line whose first non-blank character is '#' is a comment, and it is dropped
        // whole, semicolons included. Further along a line, '#' is ordinary text. Skipping fechar
        // is harmless, as atual is empty at the start of every line.
        if (!aparar(linha).empty() && aparar(linha).front() == '#')
            continue;
        for (size_t i = 0; i < linha.size(); ++i) {
            char c = linha[i];
            if (c == '\\') {
                // An escaped character is added without being looked at again, so "texto a\;b"
                // stays one action with the text "a;b". A backslash at the end of a line is an
                // error: it does not join lines.
                if (i + 1 < linha.size() && (linha[i + 1] == ';' || linha[i + 1] == '\\')) {
                    atual.push_back(linha[++i]);
                } else {
                    erro = fmt::format("ação {}: \"\\\" só pode vir antes de \";\" ou de \"\\\"",
                                       acoes.size() + 1);
                    return std::nullopt;
                }
            } else if (c == ';') {
                fechar();
            } else {
                atual.push_back(c);
            }
        }
        // The end of a line closes the action like a semicolon, so no action spans two lines.
        fechar();
    }
    return acoes;
}

// One action, or nothing with the reason (without the position) in erro.
std::optional<Acao> interpretar(std::string_view texto, std::string& erro) {
    // The text must hold at least one word and start with it: front() needs a word, and the
    // arguments are found by skipping the verb's length. separar guarantees both by trimming and
    // dropping blank pieces.
    auto partes = palavras(texto);
    std::string_view verbo = partes.front();
    const Verbo* achado = nullptr;
    for (const auto& v : VERBOS) {
        if (v.nome == verbo)
            achado = &v;
    }
    if (achado == nullptr) {
        erro = fmt::format("ação desconhecida \"{}\"", verbo);
        return std::nullopt;
    }
    Acao acao;
    acao.tipo = achado->tipo;
    // Everything after the verb, as typed (texto, enviar, salvar keep inner spaces).
    std::string_view resto = aparar(texto.substr(verbo.size()));
    size_t argumentos = partes.size() - 1;
    // Checks the argument count and, when it is wrong, writes the message itself, so callers just
    // return.
    auto quantos = [&](size_t minimo, size_t maximo) {
        if (argumentos >= minimo && argumentos <= maximo)
            return true;
        if (minimo == maximo && minimo == 0)
            erro = fmt::format("\"{}\" não leva argumentos", verbo);
        else if (minimo == maximo)
            erro = fmt::format("\"{}\" espera {} argumento(s)", verbo, minimo);
        else
            erro = fmt::format("\"{}\" espera de {} a {} argumentos", verbo, minimo, maximo);
        return false;
    };

    // A verb added to VERBOS needs a case here too; without one, its arguments would be ignored
    // silently.
    switch (acao.tipo) {
        case TipoAcao::mover: {
            if (!quantos(2, 2))
                return std::nullopt;
            auto x = inteiro(partes[1], 0, COORDENADA_MAXIMA);
            auto y = inteiro(partes[2], 0, COORDENADA_MAXIMA);
            if (!x || !y) {
                erro = fmt::format("coordenadas devem ser inteiros de 0 a {}", COORDENADA_MAXIMA);
                return std::nullopt;
            }
            acao.numeros = {*x, *y};
            break;
        }
        case TipoAcao::clicar:
        case TipoAcao::pressionar:
        case TipoAcao::soltar: {
            bool opcional = acao.tipo == TipoAcao::clicar;
            if (!quantos(opcional ? 0 : 1, 1))
                return std::nullopt;
            // Only clicar may come without a button, and then means the left one. partes[1] is
            // read only when it exists, also in the error below, since the default never fails.
            auto b =
                argumentos == 0 ? std::optional<int64_t>(codec::BOTAO_ESQUERDO) : botao(partes[1]);
            if (!b) {
                erro = fmt::format("botão inválido \"{}\" (esquerdo, direito, meio ou 1 a 3)",
                                   partes[1]);
                return std::nullopt;
            }
            acao.numeros = {*b};
            break;
        }
        case TipoAcao::rolar:
        case TipoAcao::rolar_horizontal: {
            if (!quantos(1, 1))
                return std::nullopt;
            auto n = inteiro(partes[1], -PASSOS_RODA_MAXIMO, PASSOS_RODA_MAXIMO);
            if (!n || *n == 0) {
                erro = fmt::format("passos da roda devem ser inteiros de -{} a {}, exceto 0",
                                   PASSOS_RODA_MAXIMO, PASSOS_RODA_MAXIMO);
                return std::nullopt;
            }
            acao.numeros = {*n};
            break;
        }
        case TipoAcao::tecla:
        case TipoAcao::tecla_pressionar:
        case TipoAcao::tecla_soltar: {
            if (!quantos(1, 1))
                return std::nullopt;
            std::string_view nomes = partes[1];
            // Only tecla accepts combinations: "ctrl+shift+a" gives 224, 225, 4, in the order
            // typed. For the other two the whole word is one name, so a '+' in it makes the key
            // unknown.
            bool combinacao = acao.tipo == TipoAcao::tecla;
            while (true) {
                size_t mais = combinacao ? nomes.find('+') : std::string_view::npos;
                std::string_view nome = nomes.substr(0, mais);
                auto codigo = codigo_da_tecla(nome);
                if (!codigo) {
                    erro = fmt::format(
                        "tecla desconhecida \"{}\" (use um nome ou um código HID de "
                        "1 a {})",
                        nome, codec::TECLA_CODIGO_MAXIMO);
                    return std::nullopt;
                }
                acao.numeros.push_back(*codigo);
                if (mais == std::string_view::npos)
                    break;
                nomes.remove_prefix(mais + 1);
            }
            break;
        }
        case TipoAcao::texto:
            if (resto.empty()) {
                erro = "\"texto\" espera o texto a digitar";
                return std::nullopt;
            }
            if (!codec::texto_utf8_valido(reinterpret_cast<const uint8_t*>(resto.data()),
                                          resto.size())) {
                erro = "o texto deve ser UTF-8 válido, sem caracteres de controle";
                return std::nullopt;
            }
            acao.texto = std::string(resto);
            break;
        case TipoAcao::esperar_quadros:
        case TipoAcao::esperar_arquivos:
        case TipoAcao::cancelar:
        case TipoAcao::pausa: {
            if (!quantos(1, 1))
                return std::nullopt;
            // The upper limits keep each value within 32 bits: unsigned for cancelar, signed for
            // the waits.
            int64_t maximo = acao.tipo == TipoAcao::pausa      ? PAUSA_MAXIMA_MS
                             : acao.tipo == TipoAcao::cancelar ? int64_t{UINT32_MAX}
                                                               : INT32_MAX;
            auto n = inteiro(partes[1], 0, maximo);
            if (!n) {
                erro = fmt::format("\"{}\" espera um inteiro de 0 a {}", verbo, maximo);
                return std::nullopt;
            }
            acao.numeros = {*n};
            break;
        }
        case TipoAcao::enviar:
        case TipoAcao::salvar:
            // The path is taken from resto rather than from the words, so it may contain spaces.
            // Whether the file exists is not checked here.
            if (resto.empty()) {
                erro = fmt::format("\"{}\" espera o caminho de um arquivo", verbo);
                return std::nullopt;
            }
            acao.texto = std::string(resto);
            break;
        case TipoAcao::esperar_transferencias:
        case TipoAcao::sair:
            if (!quantos(0, 0))
                return std::nullopt;
            break;
    }
    return acao;
}

}  // namespace

// Numbers are tried first, so "5" means code 5, not the key labelled 5. Then come single lowercase
// letters, which run on from 4 ("a" is 4, "c" is 6, "z" is 29), and last the table. Uppercase
// letters and the empty name give nothing.
std::optional<uint16_t> codigo_da_tecla(std::string_view nome) {
    if (auto n = inteiro(nome, 1, codec::TECLA_CODIGO_MAXIMO))
        return static_cast<uint16_t>(*n);
    if (nome.size() == 1 && nome[0] >= 'a' && nome[0] <= 'z')
        return static_cast<uint16_t>(4 + (nome[0] - 'a'));
    for (const auto& t : NOMES_TECLAS) {
        if (t.nome == nome)
            return t.codigo;
    }
    return std::nullopt;
}

// All or nothing: one bad action refuses the script, while an empty script gives an empty list.
// erro is written only on failure, so its content means nothing after success.
std::optional<std::vector<Acao>> interpretar_acoes(std::string_view roteiro, std::string& erro) {
    auto brutas = separar(roteiro, erro);
    if (!brutas)
        return std::nullopt;
    std::vector<Acao> acoes;
    for (size_t i = 0; i < brutas->size(); ++i) {
        std::string motivo;
        auto acao = interpretar((*brutas)[i], motivo);
        if (!acao) {
            // separar puts the position in its own messages; interpretar does not know it, so it
            // is added here, counted from 1, with the action's text after escapes.
            erro = fmt::format("ação {} (\"{}\"): {}", i + 1, (*brutas)[i], motivo);
            return std::nullopt;
        }
        acoes.push_back(std::move(*acao));
    }
    return acoes;
}

// For reading, not for parsing again: keys and buttons come out as codes separated by spaces, so
// "tecla ctrl+a" prints as "tecla 224 4", and quotes inside the text are not escaped.
std::ostream& operator<<(std::ostream& saida, const Acao& acao) {
    for (const auto& v : VERBOS) {
        if (v.tipo == acao.tipo)
            saida << v.nome;
    }
    for (int64_t n : acao.numeros)
        saida << ' ' << n;
    if (!acao.texto.empty())
        saida << " \"" << acao.texto << '"';
    return saida;
}

}  // namespace kiv::visitante
