// A small pool of threads that share out the independent jobs of one frame (its rectangles
// to encode, or its tiles to decode), started once and asleep between frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace kiv::codificacao {

// `tamanho` workers: the calling thread is worker 0, the other tamanho - 1 are threads
// started once with the pool. Between frames they sleep, so an idle screen costs nothing.
// Whatever a worker needs of its own (a TurboJPEG handle, buffers) the user keeps indexed
// by the worker's number, so the pool itself knows nothing of JPEG.
//
// Waking a sleeping thread costs a quarter of a millisecond to almost one on a virtual
// machine whose idle cores are halted, as long as a fifth of a frame's encoding. So a frame
// wakes all the threads it needs with one call, and jobs are handed out without a lock (a
// thread that waited on a lock would have to be woken again). With an active wait, the
// caller does not sleep for the others' last jobs either (that would be one more wake-up
// at the end of every frame), and it may announce a frame before it has the jobs
// (antecipar), so the threads wake while it is still getting them ready.
//
// `executar` and `antecipar` are called from one thread at a time; they allocate nothing.
// Destruction wakes the threads, which end, and joins them.
class PoolTrabalhadores {
  public:
    static constexpr int TAMANHO_MAXIMO = 8;

    // The pool size for a machine with `nucleos` cores: one per core, 1 to 8. One core
    // gives a pool without threads, the caller doing every job alone.
    static int tamanho_para(int nucleos);
    // Cores this process may run on (its affinity mask), at least 1.
    static int nucleos_disponiveis();

    // Nothing when `tamanho` is below 1. Should the system refuse a thread, the pool keeps
    // those it got (see tamanho()). `espera_ativa` is how long an announced thread waits
    // actively for its frame, and the caller for the others' last jobs; with zero, threads
    // and caller sleep as soon as they have nothing to do, and antecipar does nothing.
    static std::unique_ptr<PoolTrabalhadores> criar(int tamanho,
                                                    std::chrono::microseconds espera_ativa = {});

    ~PoolTrabalhadores();
    PoolTrabalhadores(const PoolTrabalhadores&) = delete;
    PoolTrabalhadores& operator=(const PoolTrabalhadores&) = delete;

    // Workers on a frame, the caller's included; worker numbers run from 0 to tamanho() - 1.
    int tamanho() const { return static_cast<int>(threads_.size()) + 1; }

    // A frame with work for the threads is probably coming: sleeping threads wake now and
    // wait actively for it, for at most the pool's espera_ativa, then sleep again.
    void antecipar();

    // Threads waiting actively at this moment (not asleep, not on a job).
    int esperando_ativamente() const { return ativos_.load(std::memory_order_relaxed); }
    // Threads asleep (or just about to sleep) until the next frame or announcement.
    int adormecidos() const { return dormindo_.load(std::memory_order_relaxed); }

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

    explicit PoolTrabalhadores(std::chrono::microseconds espera) : espera_ativa_(espera) {}
    void executar(std::size_t total, Tarefa tarefa, void* contexto);
    void executar_lote(std::uint32_t total, std::size_t base, Tarefa tarefa, void* contexto);
    void laco(int trabalhador);
    // Takes and runs jobs of the current frame until none is left; true if it ran any.
    bool trabalhar(int trabalhador);
    void chamar_threads(int quantos);

    const std::chrono::microseconds espera_ativa_;
    // Frame number (high 32 bits) and the next job to take (low 32 bits). Between frames
    // the low half is FECHADO, so a thread that read an old frame can take nothing.
    std::atomic<std::uint64_t> estado_{0};
    std::atomic<Tarefa> tarefa_{nullptr};
    std::atomic<void*> contexto_{nullptr};
    std::atomic<std::uint32_t> total_{0};
    std::atomic<std::size_t> base_{0};         // index of the batch's first job
    std::atomic<std::uint32_t> pendentes_{0};  // jobs of the frame not yet done
    std::atomic<bool> chamador_dormindo_{false};
    // Bumped by each frame and each antecipar; the threads sleep on it.
    std::atomic<std::uint32_t> chamada_{0};
    std::atomic<bool> antecipado_{false};  // antecipar called since the last frame began
    std::atomic<int> dormindo_{0};         // threads asleep on chamada_, or about to be
    std::atomic<int> ativos_{0};
    std::atomic<bool> parar_{false};
    std::vector<std::thread> threads_;
};

}  // namespace kiv::codificacao
