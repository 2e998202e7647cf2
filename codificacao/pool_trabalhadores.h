// A small pool of threads that share out the independent jobs of one frame (its rectangles
// to encode, or its tiles to decode), started once and asleep between frames.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::codificacao {

// `tamanho` workers: the calling thread is worker 0, the other tamanho - 1 are threads
// started once with the pool. Between frames they sleep on a condition variable, so an idle
// screen costs nothing; a frame wakes only as many as it has work for. Whatever a worker
// needs of its own (a TurboJPEG handle, buffers) the user keeps indexed by the worker's
// number, so the pool itself knows nothing of JPEG.
//
// `executar` is called from one thread at a time; it allocates nothing. Destruction wakes
// the threads, which end, and joins them.
class PoolTrabalhadores {
  public:
    static constexpr int TAMANHO_MAXIMO = 8;

    // The pool size for a machine with `nucleos` cores: one per core, 1 to 8. One core
    // gives a pool without threads, the caller doing every job alone.
    static int tamanho_para(int nucleos);
    // Cores this process may run on (its affinity mask), at least 1.
    static int nucleos_disponiveis();

    // Nothing when `tamanho` is below 1. Should the system refuse a thread, the pool keeps
    // those it got (see tamanho()).
    static std::unique_ptr<PoolTrabalhadores> criar(int tamanho);

    ~PoolTrabalhadores();
    PoolTrabalhadores(const PoolTrabalhadores&) = delete;
    PoolTrabalhadores& operator=(const PoolTrabalhadores&) = delete;

    // Workers on a frame, the caller's included; worker numbers run from 0 to tamanho() - 1.
    int tamanho() const { return static_cast<int>(threads_.size()) + 1; }

    // Calls tarefa(indice, trabalhador) once for every indice in 0 to total - 1, taken in
    // that order, and returns once all calls are over (no thread touches the frame's jobs
    // afterwards). With one job, or no threads, the caller runs them all in order itself.
    template <typename F>
    void executar(std::size_t total, F& tarefa) {
        executar(total, &chamar<F>, &tarefa);
    }

  private:
    using Tarefa = void (*)(void* contexto, std::size_t indice, int trabalhador);
    template <typename F>
    static void chamar(void* contexto, std::size_t indice, int trabalhador) {
        (*static_cast<F*>(contexto))(indice, trabalhador);
    }

    PoolTrabalhadores() = default;
    void executar(std::size_t total, Tarefa tarefa, void* contexto);
    void laco(int trabalhador);

    std::mutex mutex_;
    std::condition_variable cond_trabalho_;  // threads: jobs to take, or the end
    std::condition_variable cond_fim_;       // caller: the last job of the frame is done
    Tarefa tarefa_ = nullptr;
    void* contexto_ = nullptr;
    std::size_t total_ = 0;
    std::size_t proximo_ = 0;    // next job to take
    std::size_t pendentes_ = 0;  // jobs not yet done
    bool parar_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kiv::codificacao
