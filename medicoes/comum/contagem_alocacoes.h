// Allocation counters for the benchmarks: linking this unit replaces the global operator
// new/delete (every form) and interposes malloc/calloc/realloc, so a benchmark can show
// that a steady state allocates nothing, including inside the C libraries it calls.
#pragma once

#include <cstdint>

namespace kiv::medicoes {

// operator new calls of the whole process, from any thread, since it started.
uint64_t alocacoes_new();
// malloc, calloc and realloc calls (operator new included: it allocates with malloc).
uint64_t alocacoes_malloc();

}  // namespace kiv::medicoes
