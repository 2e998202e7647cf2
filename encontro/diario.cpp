/*
 * Builds each log line in memory from cleaned values, then writes it to standard output under a
 * lock, so lines from different threads do not mix.
 */
#include "encontro/diario.h"

#include <cstdio>

namespace kiv::encontro {

std::string texto_limpo(std::string_view t, size_t maximo) {
    std::string s;
    s.reserve(std::min(t.size(), maximo));
    size_t i = 0;
    while (i < t.size()) {
        const auto c = static_cast<unsigned char>(t[i]);
        // The lead byte gives the length: 0xC3 gives 2, 0xE2 gives 3. A stray continuation byte
        // gives 0 and is refused.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool valido = n > 0 && i + n <= t.size();
        for (size_t k = 1; valido && k < n; ++k)
            valido = (static_cast<unsigned char>(t[i + k]) & 0xC0) == 0x80;
        // 0xC0 and 0xC1 only begin overlong forms; 0xC2 followed by less than 0xA0 is a C1
        // control.
        if (valido && n == 2)
            valido = c >= 0xC2 && !(c == 0xC2 && static_cast<unsigned char>(t[i + 1]) < 0xA0);
        if (!valido || (n == 1 && (c < 0x20 || c == 0x7F || c == '"' || c == '\\')))
            n = 1, valido = false;
        const size_t ocupa = valido ? n : 1;
        if (s.size() + ocupa > maximo)
            break;
        if (valido)
            s.append(t.substr(i, n));
        else
            s.push_back('?');
        i += n;
    }
    return s;
}

void Diario::evento(std::string_view nome, std::initializer_list<Campo> campos) {
    try {
        std::string linha(nome);
        for (const auto& [chave, valor] : campos) {
            const std::string v = texto_limpo(valor);
            linha += ' ';
            linha += chave;
            linha += '=';
            // Cleaning has already replaced quotes, so these stay balanced.
            const bool aspas = v.empty() || v.find(' ') != std::string::npos;
            if (aspas)
                linha += '"';
            linha += v;
            if (aspas)
                linha += '"';
        }
        linha += '\n';
        std::lock_guard t(trava_);
        std::fwrite(linha.data(), 1, linha.size(), stdout);
        std::fflush(stdout);
    } catch (...) {
    }
}

}  // namespace kiv::encontro
