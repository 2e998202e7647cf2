// What the server tells its service manager: ready once it listens, reloading around the
// SIGHUP certificate reload, stopping. Without NOTIFY_SOCKET in the environment (a run by
// hand, the tests' own start) every call does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::encontro {

// Every listener is bound and accepting: "READY=1", with the address in the status line.
void avisar_pronto(const std::string& endereco, uint16_t porta);
// A reload begins ("RELOADING=1"); `avisar_pronto` again when it ended, kept or not.
void avisar_recarregando();
// The server is stopping ("STOPPING=1").
void avisar_parando();

}  // namespace kiv::encontro
