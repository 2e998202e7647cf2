#include "encontro/prontidao.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <fmt/format.h>

namespace kiv::encontro {

void avisar_pronto(const std::string& endereco, uint16_t porta) {
    // A unit of Type=notify counts as started only from here, so whatever is ordered after
    // it finds the port accepting.
    const std::string aviso =
        fmt::format("READY=1\nSTATUS=escutando em {} porta {}", endereco, porta);
    sd_notify(0, aviso.c_str());
}

void avisar_recarregando() {
    // The monotonic time lets a manager that starts the reload itself tell this reload from
    // an earlier one.
    timespec agora{};
    ::clock_gettime(CLOCK_MONOTONIC, &agora);
    const std::string aviso =
        fmt::format("RELOADING=1\nMONOTONIC_USEC={}",
                    static_cast<unsigned long long>(agora.tv_sec) * 1000000ULL +
                        static_cast<unsigned long long>(agora.tv_nsec) / 1000ULL);
    sd_notify(0, aviso.c_str());
}

void avisar_parando() {
    sd_notify(0, "STOPPING=1");
}

}  // namespace kiv::encontro
