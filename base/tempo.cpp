/*
 * Reads the wall clock in whole seconds and turns such a count into a UTC date by integer
 * arithmetic alone, without time zone data or shared state.
 */
#include "base/tempo.h"

#include <chrono>

namespace kiv::base {

std::int64_t segundos_agora() noexcept {
    auto agora = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return agora.time_since_epoch().count();
}

DataHoraCivil data_hora_utc(std::int64_t segundos) noexcept {
    constexpr std::int64_t dia_s = 86400;
    std::int64_t dias = segundos / dia_s;
    std::int64_t resto = segundos % dia_s;
    // Division truncates toward zero, so -1 gives day 0 and rest -1; this makes it day -1 and
    // 86399, 1969-12-31 23:59:59.
    if (resto < 0) {
        resto += dia_s;
        --dias;
    }

    // Days to civil date with eras of 400 years (146,097 days) counted from 0000-03-01, so
    // the leap day falls at the end of each computed year.
    const std::int64_t z = dias + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dia_era = z - era * 146097;
    const std::int64_t ano_era =
        (dia_era - dia_era / 1460 + dia_era / 36524 - dia_era / 146096) / 365;
    const std::int64_t dia_ano = dia_era - (365 * ano_era + ano_era / 4 - ano_era / 100);
    const std::int64_t mes_marco = (5 * dia_ano + 2) / 153;  // 0 = March
    DataHoraCivil d;
    d.dia = static_cast<int>(dia_ano - (153 * mes_marco + 2) / 5 + 1);
    d.mes = static_cast<int>(mes_marco < 10 ? mes_marco + 3 : mes_marco - 9);
    // Second 0 gives era 4, ano_era 369, dia_ano 306 and mes_marco 10: January 1 of 369 + 1600 + 1
    // = 1970.
    d.ano = ano_era + era * 400 + (d.mes <= 2 ? 1 : 0);
    d.hora = static_cast<int>(resto / 3600);
    d.minuto = static_cast<int>(resto / 60 % 60);
    d.segundo = static_cast<int>(resto % 60);
    return d;
}

}  // namespace kiv::base
