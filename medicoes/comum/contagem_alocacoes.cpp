/*
 * Counts heap allocations across the whole process by replacing the global allocation functions.
 * Each allocation request adds to a shared atomic counter before it is forwarded, and plain
 * operator new goes on to the malloc defined here, so one such call raises both counters. Releases
 * are not counted. The counters only grow, so a stretch of work is measured by the difference of
 * two readings.
 */
#include "medicoes/comum/contagem_alocacoes.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Constant-initialised, so allocations made by static constructors before main are counted too.
std::atomic<uint64_t> g_news{0};
std::atomic<uint64_t> g_mallocs{0};
}  // namespace

namespace kiv::medicoes {
uint64_t alocacoes_new() {
    // Relaxed is enough because the number guards no other data.
    return g_news.load(std::memory_order_relaxed);
}
uint64_t alocacoes_malloc() {
    return g_mallocs.load(std::memory_order_relaxed);
}
}  // namespace kiv::medicoes

// glibc's own entry points, so the interposed ones can forward without recursion.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void* p) {
    __libc_free(p);
}
}

namespace {
void* alocar(std::size_t n) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which the throwing form would take for exhaustion, so zero bytes
    // becomes a request for one.
    return std::malloc(n == 0 ? 1 : n);
}
void* alocar_alinhado(std::size_t n, std::align_val_t a) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    const std::size_t al = static_cast<std::size_t>(a);
    // Rounds the size up to a multiple of the alignment: 100 bytes at 64 give 163 / 64 * 64 = 128.
    return std::aligned_alloc(al, (n + al - 1) / al * al);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = alocar(n)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return alocar(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return alocar(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = alocar_alinhado(n, a)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return operator new(n, a);
}

// These deletes are the other half of the replaced new above, which allocates with malloc;
// g++ cannot see that through inlining and warns of a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    // Memory from aligned_alloc goes back through plain free, so the alignment is not needed.
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
