// kiv-dazovo-dadevi. For now only the command line is handled: a mistake is reported with
// the usage text and exit code 2; valid options end the process with 0.
#include <cstdio>
#include <string>
#include <vector>

#include "dadevi/base/opcoes.h"

int main(int argc, char** argv) {
    std::vector<std::string> argumentos;
    for (int i = 1; i < argc; ++i) {
        argumentos.emplace_back(argv[i]);
    }
    const kiv::dadevi::AnaliseOpcoes analise = kiv::dadevi::analisar(argumentos);
    if (!analise.opcoes) {
        const std::string texto = analise.erro + "\n\n" + kiv::dadevi::texto_uso() + "\n";
        std::fputs(texto.c_str(), stderr);
        return 2;
    }
    return 0;
}
