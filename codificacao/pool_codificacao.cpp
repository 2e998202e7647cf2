#include "codificacao/pool_codificacao.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace kiv::core {

int PoolCodificacao::tamanho_para(int nucleos) {
    return std::clamp(nucleos, 1, TAMANHO_MAXIMO);
}

int PoolCodificacao::nucleos_disponiveis() {
    cpu_set_t conjunto;
    CPU_ZERO(&conjunto);
    if (sched_getaffinity(0, sizeof conjunto, &conjunto) == 0) {
        return std::max(1, CPU_COUNT(&conjunto));
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::unique_ptr<PoolCodificacao> PoolCodificacao::criar(int qualidade, int tamanho) {
    if (qualidade < 1 || qualidade > 100 || tamanho < 1) {
        return nullptr;
    }
    std::unique_ptr<PoolCodificacao> pool(new PoolCodificacao(qualidade));
    const int n = std::min(tamanho, TAMANHO_MAXIMO) - 1;
    pool->codificadores_.reserve(static_cast<std::size_t>(n));
    pool->threads_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::unique_ptr<CodificadorJpeg> c = CodificadorJpeg::criar(qualidade);
        if (!c) {
            return nullptr;  // the destructor ends the threads already started
        }
        CodificadorJpeg& ref = *c;
        pool->codificadores_.push_back(std::move(c));
        try {
            pool->threads_.emplace_back([p = pool.get(), &ref] { p->laco(ref); });
        } catch (const std::system_error&) {
            pool->codificadores_.pop_back();
            break;
        }
    }
    return pool;
}

PoolCodificacao::~PoolCodificacao() {
    {
        std::lock_guard trava(mutex_);
        parar_ = true;
    }
    cond_trabalho_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

void PoolCodificacao::executar(const QuadroTela& quadro, TrabalhoJpeg& t, CodificadorJpeg& c) {
    const Retangulo& r = t.retangulo;
    t.tamanho = 0;
    t.codigo = c.codificar(quadro.dados, quadro.passo, static_cast<int>(r.x), static_cast<int>(r.y),
                           static_cast<int>(r.largura), static_cast<int>(r.altura), t.destino,
                           t.capacidade, &t.tamanho);
}

void PoolCodificacao::laco(CodificadorJpeg& codificador) {
    std::unique_lock trava(mutex_);
    for (;;) {
        cond_trabalho_.wait(trava, [this] { return parar_ || proximo_ < total_; });
        if (parar_) {
            return;
        }
        TrabalhoJpeg& t = trabalhos_[proximo_++];
        const QuadroTela& quadro = *quadro_;
        trava.unlock();
        executar(quadro, t, codificador);
        trava.lock();
        if (--pendentes_ == 0) {
            cond_fim_.notify_one();
        }
    }
}

void PoolCodificacao::codificar(const QuadroTela& quadro, std::span<TrabalhoJpeg> trabalhos,
                                CodificadorJpeg& proprio) {
    if (trabalhos.empty()) {
        return;
    }
    if (threads_.empty() || trabalhos.size() == 1) {
        for (TrabalhoJpeg& t : trabalhos) {
            executar(quadro, t, proprio);
        }
        return;
    }
    std::unique_lock trava(mutex_);
    quadro_ = &quadro;
    trabalhos_ = trabalhos.data();
    total_ = trabalhos.size();
    proximo_ = 0;
    pendentes_ = trabalhos.size();
    trava.unlock();
    // The caller takes the first job itself, so only the others need a thread awake.
    const std::size_t acordar = std::min(trabalhos.size() - 1, threads_.size());
    for (std::size_t i = 0; i < acordar; ++i) {
        cond_trabalho_.notify_one();
    }
    trava.lock();
    while (proximo_ < total_) {
        TrabalhoJpeg& t = trabalhos_[proximo_++];
        trava.unlock();
        executar(quadro, t, proprio);
        trava.lock();
        --pendentes_;
    }
    cond_fim_.wait(trava, [this] { return pendentes_ == 0; });
    // Nothing of this frame stays reachable from the threads.
    quadro_ = nullptr;
    trabalhos_ = nullptr;
    total_ = 0;
    proximo_ = 0;
}

}  // namespace kiv::core
