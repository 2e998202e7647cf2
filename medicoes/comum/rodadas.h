// A rate judged as a ratio to a bare reference (a path against the same work done without
// it) is measured in rounds: each round runs the path and then its reference, and the ratio
// of each round is taken before the median over the rounds. This machine's speed drifts by
// a third within seconds, so one run of each, one after the other, would compare two
// different machines; two runs side by side in one round share the same one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kiv::medicoes {

constexpr int RODADAS = 5;

// The rounds where both rates were measured (a skipped or failed run leaves a 0).
struct Rodadas {
    std::vector<double> caminho = std::vector<double>(RODADAS, 0.0);
    std::vector<double> referencia = std::vector<double>(RODADAS, 0.0);

    std::vector<double> razoes() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < caminho.size(); ++i)
            if (caminho[i] > 0 && referencia[i] > 0)
                r.push_back(caminho[i] / referencia[i]);
        return r;
    }
};

// Registers RODADAS rounds of two benchmarks, each round `primeiro` then `segundo`, named
// "<name>/rodada:N". Each function is called as f(state, round index); `configurar` gets
// each registered benchmark to set its options (time, iterations, unit).
template <class Primeiro, class Segundo, class Configurar>
void registrar_rodadas(const std::string& nome_primeiro, Primeiro primeiro,
                       const std::string& nome_segundo, Segundo segundo, Configurar configurar) {
    for (int i = 0; i < RODADAS; ++i) {
        const std::string rodada = "/rodada:" + std::to_string(i + 1);
        configurar(benchmark::RegisterBenchmark((nome_primeiro + rodada).c_str(),
                                                [=](benchmark::State& s) { primeiro(s, i); }));
        configurar(benchmark::RegisterBenchmark((nome_segundo + rodada).c_str(),
                                                [=](benchmark::State& s) { segundo(s, i); }));
    }
}

// The median of the values (the mean of the two middle ones for an even count); 0 for none.
inline double mediana(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// "53.5 67.1 49.7": each value times `escala`, with one decimal.
inline std::string listar(const std::vector<double>& v, double escala) {
    std::string s;
    for (double x : v) {
        char n[32];
        std::snprintf(n, sizeof n, "%s%.1f", s.empty() ? "" : " ", x * escala);
        s += n;
    }
    return s;
}

}  // namespace kiv::medicoes
