#include "codificacao/pool_trabalhadores.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace kiv::codificacao {

int PoolTrabalhadores::tamanho_para(int nucleos) {
    return std::clamp(nucleos, 1, TAMANHO_MAXIMO);
}

int PoolTrabalhadores::nucleos_disponiveis() {
    cpu_set_t conjunto;
    CPU_ZERO(&conjunto);
    if (sched_getaffinity(0, sizeof conjunto, &conjunto) == 0) {
        return std::max(1, CPU_COUNT(&conjunto));
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::unique_ptr<PoolTrabalhadores> PoolTrabalhadores::criar(int tamanho) {
    if (tamanho < 1) {
        return nullptr;
    }
    std::unique_ptr<PoolTrabalhadores> pool(new PoolTrabalhadores());
    const int n = std::min(tamanho, TAMANHO_MAXIMO) - 1;
    pool->threads_.reserve(static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i) {
        try {
            pool->threads_.emplace_back([p = pool.get(), i] { p->laco(i); });
        } catch (const std::system_error&) {
            break;
        }
    }
    return pool;
}

PoolTrabalhadores::~PoolTrabalhadores() {
    {
        std::lock_guard trava(mutex_);
        parar_ = true;
    }
    cond_trabalho_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

void PoolTrabalhadores::laco(int trabalhador) {
    std::unique_lock trava(mutex_);
    for (;;) {
        cond_trabalho_.wait(trava, [this] { return parar_ || proximo_ < total_; });
        if (parar_) {
            return;
        }
        const std::size_t indice = proximo_++;
        const Tarefa tarefa = tarefa_;
        void* const contexto = contexto_;
        trava.unlock();
        tarefa(contexto, indice, trabalhador);
        trava.lock();
        if (--pendentes_ == 0) {
            cond_fim_.notify_one();
        }
    }
}

void PoolTrabalhadores::executar(std::size_t total, Tarefa tarefa, void* contexto) {
    if (total == 0) {
        return;
    }
    if (threads_.empty() || total == 1) {
        for (std::size_t i = 0; i < total; ++i) {
            tarefa(contexto, i, 0);
        }
        return;
    }
    std::unique_lock trava(mutex_);
    tarefa_ = tarefa;
    contexto_ = contexto;
    total_ = total;
    proximo_ = 0;
    pendentes_ = total;
    trava.unlock();
    // The caller takes the first job itself, so only the others need a thread awake. When
    // all are needed, one call wakes them together: woken one call at a time (or each by
    // the one before), the last of them started hundreds of microseconds later on this
    // machine, where waking a thread on an idle core is slow.
    const std::size_t acordar = std::min(total - 1, threads_.size());
    if (acordar == threads_.size()) {
        cond_trabalho_.notify_all();
    } else {
        for (std::size_t i = 0; i < acordar; ++i) {
            cond_trabalho_.notify_one();
        }
    }
    trava.lock();
    while (proximo_ < total_) {
        const std::size_t indice = proximo_++;
        trava.unlock();
        tarefa(contexto, indice, 0);
        trava.lock();
        --pendentes_;
    }
    cond_fim_.wait(trava, [this] { return pendentes_ == 0; });
    // Nothing of this frame stays reachable from the threads.
    tarefa_ = nullptr;
    contexto_ = nullptr;
    total_ = 0;
    proximo_ = 0;
}

}  // namespace kiv::codificacao
