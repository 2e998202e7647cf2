// The pool's hand-out of jobs: every job of every frame runs once, on one worker number at
// a time, and none after the frame returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "codificacao/pool_trabalhadores.h"

namespace {

using kiv::codificacao::PoolTrabalhadores;
using Relogio = std::chrono::steady_clock;
using std::chrono::microseconds;

// Frames of 0 to 40 jobs back to back: each job runs exactly once, no two jobs run at the
// same time under one worker number (each owns that worker's encoder), and none is still
// running when executar returns.
TEST(PoolTrabalhadores, CadaTrabalhoUmaVezPorQuadro) {
    for (const int tamanho : {2, 4, 8}) {
        SCOPED_TRACE("pool de " + std::to_string(tamanho));
        auto pool = PoolTrabalhadores::criar(tamanho);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(pool->tamanho(), tamanho);
        std::vector<std::atomic<int>> vezes(40);
        std::vector<std::atomic<bool>> ocupado(static_cast<std::size_t>(tamanho));
        std::atomic<int> rodando{0};
        std::atomic<int> erros{0};
        std::mt19937 g(3);
        for (int quadro = 0; quadro < 3000; ++quadro) {
            const std::size_t total = g() % 41;
            for (auto& v : vezes) {
                v.store(0);
            }
            const unsigned trabalho = g() % 4;  // spins of a few microseconds
            auto tarefa = [&](std::size_t i, int trabalhador) {
                if (i >= total || trabalhador < 0 || trabalhador >= tamanho ||
                    ocupado[static_cast<std::size_t>(trabalhador)].exchange(true)) {
                    erros.fetch_add(1);
                    return;
                }
                rodando.fetch_add(1);
                const auto fim = Relogio::now() + microseconds{trabalho};
                while (Relogio::now() < fim) {
                }
                vezes[i].fetch_add(1);
                rodando.fetch_sub(1);
                ocupado[static_cast<std::size_t>(trabalhador)].store(false);
            };
            pool->executar(total, tarefa);
            ASSERT_EQ(rodando.load(), 0) << "quadro " << quadro;
            for (std::size_t i = 0; i < vezes.size(); ++i) {
                ASSERT_EQ(vezes[i].load(), i < total ? 1 : 0) << "quadro " << quadro << ", " << i;
            }
        }
        EXPECT_EQ(erros.load(), 0);
    }
}

}  // namespace
