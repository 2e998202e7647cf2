// The pool's hand-out of jobs: every job of every frame runs once, on one worker number at
// a time, and none after the frame returns; threads woken ahead of a frame that never comes
// go back to sleep within their bound, and a pool destroyed while they wait ends at once.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "codificacao/pool_trabalhadores.h"

namespace {

using kiv::codificacao::PoolTrabalhadores;
using Relogio = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Polls `condicao` (without sleeping) until it holds or `limite` passes.
template <typename F>
bool esperar_ate(F condicao, Relogio::duration limite = std::chrono::seconds(10)) {
    const auto prazo = Relogio::now() + limite;
    while (!condicao()) {
        if (Relogio::now() >= prazo) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

double cpu(clockid_t relogio) {
    timespec t{};
    clock_gettime(relogio, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Caso {
    int tamanho;
    microseconds espera;
};

// Frames of 0 to 40 jobs back to back, some announced first: each job runs exactly once,
// no two jobs run at the same time under one worker number (each owns that worker's
// encoder), and none is still running when executar returns.
TEST(PoolTrabalhadores, CadaTrabalhoUmaVezPorQuadro) {
    const std::vector<Caso> casos = {
        {2, microseconds{0}},  // the threads, and the caller at the end, sleep at once
        {4, microseconds{1}},
        {8, microseconds{2000}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE("pool de " + std::to_string(caso.tamanho) + ", espera de " +
                     std::to_string(caso.espera.count()) + " us");
        auto pool = PoolTrabalhadores::criar(caso.tamanho, caso.espera);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(pool->tamanho(), caso.tamanho);
        std::vector<std::atomic<int>> vezes(40);
        std::vector<std::atomic<bool>> ocupado(static_cast<std::size_t>(caso.tamanho));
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
                if (i >= total || trabalhador < 0 || trabalhador >= caso.tamanho ||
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
            if (quadro % 3 == 0) {
                pool->antecipar();
            }
            pool->executar(total, tarefa);
            ASSERT_EQ(rodando.load(), 0) << "quadro " << quadro;
            for (std::size_t i = 0; i < vezes.size(); ++i) {
                ASSERT_EQ(vezes[i].load(), i < total ? 1 : 0) << "quadro " << quadro << ", " << i;
            }
        }
        EXPECT_EQ(erros.load(), 0);
    }
}

// Announced and then no frame (the capture found nothing to encode): the threads wake,
// wait actively, and sleep again once their bound is over, having spent no more than it.
TEST(PoolTrabalhadores, AnunciadoSemQuadroVoltaADormir) {
    const milliseconds espera{30};
    auto pool = PoolTrabalhadores::criar(4, espera);
    ASSERT_NE(pool, nullptr);
    const int threads = pool->tamanho() - 1;
    ASSERT_EQ(threads, 3);
    ASSERT_TRUE(esperar_ate([&] { return pool->adormecidos() == threads; }));
    const double antes = cpu(CLOCK_PROCESS_CPUTIME_ID) - cpu(CLOCK_THREAD_CPUTIME_ID);
    pool->antecipar();
    EXPECT_TRUE(esperar_ate([&] { return pool->esperando_ativamente() == threads; }))
        << "acordadas: " << pool->esperando_ativamente();
    ASSERT_TRUE(esperar_ate([&] { return pool->adormecidos() == threads; }))
        << "ainda acordadas: " << pool->esperando_ativamente();
    EXPECT_EQ(pool->esperando_ativamente(), 0);
    const double gasto = cpu(CLOCK_PROCESS_CPUTIME_ID) - cpu(CLOCK_THREAD_CPUTIME_ID) - antes;
    // Each thread spins for at most its bound, plus its wake-up and going back to sleep.
    EXPECT_LT(gasto, threads * std::chrono::duration<double>(espera).count() + 0.05);
    // Still a working pool.
    std::atomic<int> feitos{0};
    auto tarefa = [&](std::size_t, int) { feitos.fetch_add(1); };
    pool->executar(10, tarefa);
    EXPECT_EQ(feitos.load(), 10);
}

// Destroyed while its threads wait actively, as when a session ends right after a capture:
// they end at once, not when their bound runs out.
TEST(PoolTrabalhadores, DestruidoEnquantoAsThreadsEsperamAtivamente) {
    auto pool = PoolTrabalhadores::criar(4, std::chrono::seconds(120));
    ASSERT_NE(pool, nullptr);
    pool->antecipar();
    ASSERT_TRUE(esperar_ate([&] { return pool->esperando_ativamente() == 3; }));
    auto fim = std::async(std::launch::async, [&] { pool.reset(); });
    EXPECT_EQ(fim.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Without an active wait (the pool's default) there is nothing to announce: antecipar
// wakes no one.
TEST(PoolTrabalhadores, SemEsperaAtivaAnunciarNaoAcorda) {
    auto pool = PoolTrabalhadores::criar(3);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(esperar_ate([&] { return pool->adormecidos() == 2; }));
    const double antes = cpu(CLOCK_PROCESS_CPUTIME_ID) - cpu(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < 1000; ++i) {
        pool->antecipar();
    }
    EXPECT_EQ(pool->adormecidos(), 2);
    EXPECT_EQ(pool->esperando_ativamente(), 0);
    EXPECT_LT(cpu(CLOCK_PROCESS_CPUTIME_ID) - cpu(CLOCK_THREAD_CPUTIME_ID) - antes, 0.01);
}

}  // namespace
