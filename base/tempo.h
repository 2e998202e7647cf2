// Wall-clock readings and their civil UTC date, shared by the diagnostic log and the audit
// log so both write the same date for the same second.
#pragma once

#include <cstdint>

namespace kiv::base {

struct DataHoraCivil {
    std::int64_t ano = 0;
    int mes = 0;  // 1..12
    int dia = 0;  // 1..31
    int hora = 0;
    int minuto = 0;
    int segundo = 0;
};

// The current wall-clock time in whole seconds since the epoch (rounded down).
std::int64_t segundos_agora() noexcept;

// The UTC date and time of a second since the epoch in the proleptic Gregorian calendar;
// seconds before 1970 work (floor division). Pure, callable from any thread.
DataHoraCivil data_hora_utc(std::int64_t segundos) noexcept;

}  // namespace kiv::base
