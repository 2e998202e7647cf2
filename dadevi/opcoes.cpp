/*
 * Turns the argument list into an Opcoes record, an error text or an informative request. analisar
 * walks the arguments once, handles the flags that stand alone itself and passes every other
 * option, with the argument after it, to aplicar, which checks the value and stores it. Rules that
 * involve two options wait until the walk is over, so the order of the options does not affect
 * them. When an option is repeated, the last value wins.
 */
#include "dadevi/opcoes.h"

#include <limits>

namespace kiv::dadevi {

namespace {

// Decimal with an optional leading '-' and nothing else; anything outside 32 bits or
// outside [minimo, maximo] is refused.
std::optional<std::int32_t> ler_inteiro(std::string_view texto, std::int32_t minimo,
                                        std::int32_t maximo) {
    bool negativo = false;
    if (!texto.empty() && texto.front() == '-') {
        negativo = true;
        texto.remove_prefix(1);
    }
    // Catches both an empty value and a lone "-", whose sign has just been removed.
    if (texto.empty()) {
        return std::nullopt;
    }
    // The limit is 2147483648, one more than the largest int32, because that is the magnitude of
    // the smallest one. Without the minus sign the same number passes the loop but fails the range
    // check below, since maximo cannot exceed 2147483647.
    constexpr std::int64_t limite = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t valor = 0;
    for (char c : texto) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        valor = valor * 10 + (c - '0');
        // Checked after each digit, so valor is at most 2147483648 before the next multiplication
        // and the 64-bit arithmetic cannot overflow, however long the text is.
        if (valor > limite) {
            return std::nullopt;
        }
    }
    if (negativo) {
        valor = -valor;
    }
    if (valor < minimo || valor > maximo) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(valor);
}

bool servidor_valido(std::string_view valor) {
    for (std::string_view prefixo : {std::string_view("wss://"), std::string_view("ws://")}) {
        if (valor.size() > prefixo.size() && valor.substr(0, prefixo.size()) == prefixo) {
            return true;
        }
    }
    return false;
}

// Applies one option with its value; false when the option is unknown or the value breaks
// its rule.
bool aplicar(Opcoes& o, std::string_view opcao, const std::string& valor) {
    if (opcao == "--servidor") {
        if (valor == "nenhum") {
            // An empty servidor is how the record says "no server"; analisar tests for it at the
            // end.
            o.servidor.clear();
        } else if (servidor_valido(valor)) {
            o.servidor = valor;
        } else {
            return false;
        }
    } else if (opcao == "--porta") {
        auto n = ler_inteiro(valor, 1, 65535);
        if (!n) {
            return false;
        }
        o.porta = static_cast<std::uint16_t>(*n);
        // Choosing a port also turns the local network on, so "--servidor nenhum --porta 8000"
        // passes the final check without --rede-local.
        o.rede_local = true;
    } else if (opcao == "--qualidade") {
        auto n = ler_inteiro(valor, 1, 100);
        if (!n) {
            return false;
        }
        o.qualidade = *n;
    } else if (opcao == "--fps") {
        auto n = ler_inteiro(valor, 1, 60);
        if (!n) {
            return false;
        }
        o.fps = *n;
    } else if (opcao == "--limite-arquivo-mb") {
        auto n = ler_inteiro(valor, 1, 102400);
        if (!n) {
            return false;
        }
        o.limite_arquivo_mb = *n;
    } else if (opcao == "--captura") {
        if (valor == "automatica") {
            o.captura_compativel = false;
        } else if (valor == "compativel") {
            o.captura_compativel = true;
        } else {
            return false;
        }
    } else if (opcao == "--definir-senha-fixa-arquivo") {
        if (valor.empty()) {
            return false;
        }
        o.definir_senha_fixa_arquivo = valor;
    } else {
        return false;
    }
    return true;
}

// pedido keeps its default, nenhum, which tells this failure from a help or version request;
// opcoes is empty in both cases.
AnaliseOpcoes falha(std::string texto) {
    return AnaliseOpcoes{std::nullopt, std::move(texto)};
}

}  // namespace

AnaliseOpcoes analisar(const std::vector<std::string>& argumentos) {
    Opcoes o;
    for (std::size_t i = 0; i < argumentos.size(); ++i) {
        const std::string& arg = argumentos[i];
        if (arg == "--rede-local") {
            o.rede_local = true;
        } else if (arg == "--tray") {
            o.tray = true;
        } else if (arg == "--remover-senha-fixa") {
            o.remover_senha_fixa = true;
        } else if (arg == "--help" || arg == "--ajuda") {
            return AnaliseOpcoes{std::nullopt, {}, PedidoInformativo::ajuda};
        } else if (arg == "--version") {
            return AnaliseOpcoes{std::nullopt, {}, PedidoInformativo::versao};
        } else if (i + 1 == argumentos.size()) {
            return falha("Falta o valor de " + arg);
        } else {
            // The increment consumes the value, whatever it looks like: in "--porta --help" the
            // second argument is read as the port, fails in ler_inteiro and gives an error instead
            // of the usage text.
            const std::string& valor = argumentos[++i];
            if (!aplicar(o, arg, valor)) {
                return falha("Opção inválida: " + arg + " " + valor);
            }
        }
    }
    if (o.definir_senha_fixa_arquivo && o.remover_senha_fixa) {
        return falha("Use --definir-senha-fixa-arquivo OU --remover-senha-fixa, não os dois.");
    }
    // servidor starts with the default address, so it is empty here only after "--servidor
    // nenhum".
    if (o.servidor.empty() && !o.rede_local) {
        return falha(
            "Com --servidor nenhum, ligue a rede local (--rede-local); senão ninguém consegue "
            "conectar.");
    }
    return AnaliseOpcoes{std::move(o), {}};
}

std::string texto_uso() {
    std::string t;
    t += "Opções:\n";
    t += "  --servidor <url|nenhum>  servidor de conexão (padrão ";
    // Only this default comes from its constant; the port, quality, frame rate and file limit are
    // written out below and must be changed together with opcoes.h.
    t += SERVIDOR_PADRAO;
    t += ")\n";
    t += "  --rede-local         liga a conexão direta na rede local (desligada por padrão)\n";
    t += "  --porta <n>          porta da rede local (padrão 7450; implica --rede-local)\n";
    t += "  --captura compativel força a captura GDI (máquinas virtuais)\n";
    t += "  --qualidade <1-100>  qualidade JPEG (padrão 70)\n";
    t += "  --fps <1-60>         quadros por segundo máximos (padrão 30)\n";
    t += "  --limite-arquivo-mb <1-102400>  maior arquivo transferido (padrão 2048)\n";
    t += "  --tray               começa escondido na bandeja do Windows (sem abrir a janela)\n";
    t += "  --definir-senha-fixa-arquivo <arquivo>  define a senha de acesso não supervisionado "
         "(1ª linha do arquivo,\n";
    t += "                       que é apagado) e sai\n";
    t += "  --remover-senha-fixa remove a senha de acesso não supervisionado e sai";
    return t;
}

}  // namespace kiv::dadevi
