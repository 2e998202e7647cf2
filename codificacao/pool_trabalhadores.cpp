#include "codificacao/pool_trabalhadores.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace kiv::codificacao {

namespace {

using Relogio = std::chrono::steady_clock;

constexpr std::uint64_t FECHADO = 0xFFFFFFFFu;
constexpr std::uint32_t LOTE_MAXIMO = 0x7FFFFFFFu;

std::uint64_t quadro_de(std::uint64_t estado) {
    return estado >> 32;
}

// Sleeps while *endereco holds `valor` (or until a wake or a signal: callers check again).
void futex_esperar(std::atomic<std::uint32_t>& endereco, std::uint32_t valor) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&endereco), FUTEX_WAIT_PRIVATE, valor,
            nullptr, nullptr, 0);
}

void futex_acordar(std::atomic<std::uint32_t>& endereco, int quantos) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&endereco), FUTEX_WAKE_PRIVATE, quantos,
            nullptr, nullptr, 0);
}

// One turn of an active wait: tells the core that this is a spin, so that its sibling
// hyperthread (or the hypervisor) gets the cycles.
inline void pausa() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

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

std::unique_ptr<PoolTrabalhadores> PoolTrabalhadores::criar(
    int tamanho, std::chrono::microseconds espera_ativa) {
    if (tamanho < 1) {
        return nullptr;
    }
    std::unique_ptr<PoolTrabalhadores> pool(
        new PoolTrabalhadores(std::max(espera_ativa, std::chrono::microseconds{0})));
    pool->estado_.store(FECHADO);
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
    parar_.store(true);
    chamada_.fetch_add(1);
    futex_acordar(chamada_, std::numeric_limits<int>::max());
    for (std::thread& t : threads_) {
        t.join();
    }
}

void PoolTrabalhadores::chamar_threads(int quantos) {
    // Sequentially consistent on both sides with the threads' dormindo_ and their second
    // look at chamada_: either a thread about to sleep sees the new value, or this sees it
    // counted and wakes it. One call wakes them all at once (woken one by one, or each by
    // the one before, the last started hundreds of microseconds later on this machine).
    chamada_.fetch_add(1);
    if (dormindo_.load() > 0) {
        futex_acordar(chamada_, quantos);
    }
}

void PoolTrabalhadores::antecipar() {
    if (threads_.empty() || espera_ativa_.count() == 0) {
        return;
    }
    antecipado_.store(true);
    chamar_threads(static_cast<int>(threads_.size()));
}

bool PoolTrabalhadores::trabalhar(int trabalhador) {
    bool trabalhou = false;
    std::uint64_t estado = estado_.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t indice = estado & FECHADO;
        // Read before the exchange below confirms the frame: if it does, the caller is still
        // waiting for this job, so these are this frame's.
        const std::uint32_t total = total_.load(std::memory_order_relaxed);
        if (indice >= total) {
            return trabalhou;
        }
        if (!estado_.compare_exchange_weak(estado, estado + 1, std::memory_order_acquire,
                                           std::memory_order_acquire)) {
            continue;
        }
        const Tarefa tarefa = tarefa_.load(std::memory_order_relaxed);
        void* const contexto = contexto_.load(std::memory_order_relaxed);
        const std::size_t base = base_.load(std::memory_order_relaxed);
        if (trabalhador != 0) {
            ativos_.fetch_sub(1, std::memory_order_relaxed);
        }
        tarefa(contexto, base + indice, trabalhador);
        if (trabalhador != 0) {
            ativos_.fetch_add(1, std::memory_order_relaxed);
        }
        trabalhou = true;
        if (pendentes_.fetch_sub(1) == 1 && chamador_dormindo_.load()) {
            futex_acordar(pendentes_, 1);
        }
        estado = estado_.load(std::memory_order_acquire);
    }
}

void PoolTrabalhadores::laco(int trabalhador) {
    // The value before any call (threads start before the pool is handed out), so a call
    // made before this thread first looks is not missed.
    std::uint32_t vista = 0;
    for (;;) {
        // Asleep until a frame or an announcement.
        while (chamada_.load() == vista && !parar_.load(std::memory_order_relaxed)) {
            dormindo_.fetch_add(1);
            if (chamada_.load() == vista) {
                futex_esperar(chamada_, vista);
            }
            dormindo_.fetch_sub(1);
        }
        if (parar_.load()) {
            return;
        }
        // Awake: for a frame, work until its jobs run out and sleep again; after an
        // announcement, wait actively for the frame for at most espera_ativa_.
        ativos_.fetch_add(1, std::memory_order_relaxed);
        Relogio::time_point prazo{};
        for (unsigned volta = 0;; ++volta) {
            if (parar_.load(std::memory_order_relaxed)) {
                ativos_.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            const std::uint32_t agora_chamada = chamada_.load();
            if (agora_chamada != vista) {
                vista = agora_chamada;
                prazo = antecipado_.load() ? Relogio::now() + espera_ativa_ : Relogio::time_point{};
            }
            trabalhar(trabalhador);
            if (prazo == Relogio::time_point{} || (volta % 64 == 0 && Relogio::now() >= prazo)) {
                break;
            }
            pausa();
        }
        ativos_.fetch_sub(1, std::memory_order_relaxed);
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
    for (std::size_t base = 0; base < total; base += LOTE_MAXIMO) {
        const auto lote =
            static_cast<std::uint32_t>(std::min<std::size_t>(total - base, LOTE_MAXIMO));
        executar_lote(lote, base, tarefa, contexto);
    }
}

void PoolTrabalhadores::executar_lote(std::uint32_t total, std::size_t base, Tarefa tarefa,
                                      void* contexto) {
    // The previous frame ended closed; the new one opens once its fields are set, with one
    // release store that the threads' acquire loads pair with.
    const std::uint64_t quadro = quadro_de(estado_.load(std::memory_order_relaxed)) + 1;
    antecipado_.store(false);  // the announced frame is here
    tarefa_.store(tarefa, std::memory_order_relaxed);
    contexto_.store(contexto, std::memory_order_relaxed);
    base_.store(base, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
    pendentes_.store(total, std::memory_order_relaxed);
    estado_.store(quadro << 32, std::memory_order_release);
    // As many threads as there are jobs beside the caller's first, all with one call.
    chamar_threads(static_cast<int>(std::min<std::size_t>(total - 1, threads_.size())));
    // The caller takes jobs too, the first one at once while the threads wake.
    trabalhar(0);
    // What is left is the last jobs of the others: wait for them actively for a while (a
    // sleeping caller would be one more slow wake-up at the end of every frame), then sleep.
    const auto prazo = Relogio::now() + espera_ativa_;
    for (unsigned volta = 0; pendentes_.load(std::memory_order_acquire) != 0; ++volta) {
        if (volta % 64 == 0 && Relogio::now() >= prazo) {
            chamador_dormindo_.store(true);
            for (std::uint32_t p = pendentes_.load(); p != 0; p = pendentes_.load()) {
                futex_esperar(pendentes_, p);
            }
            chamador_dormindo_.store(false);
            break;
        }
        pausa();
    }
    // Every job of this frame is done; close it, so a thread that read it late takes none.
    estado_.store((quadro << 32) | FECHADO, std::memory_order_relaxed);
    tarefa_.store(nullptr, std::memory_order_relaxed);
    contexto_.store(nullptr, std::memory_order_relaxed);
    total_.store(0, std::memory_order_relaxed);
}

}  // namespace kiv::codificacao
