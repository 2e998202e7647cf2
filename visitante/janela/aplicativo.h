// The technician's window program: the connect window, the wait for the user's answer and
// the session window that shows the remote screen and drives it.
//
// Threads: every widget is touched on the GTK thread only. Each connection attempt runs on a
// thread of its own (connect, then SessaoVisitante::executar); the session's threads reach
// the window only by posting closures to the GTK main loop (Tentativa below), and the
// window reaches the session only through SessaoVisitante's calls that never wait for the
// network.
#pragma once

#include <string>

namespace kiv::visitante {

struct OpcoesJanela {
    std::string endereco;  // filled into the connect window
    // The way in by ID: the rendezvous server and the agent's ID, filled in (either one
    // opens the window on that way in). The account's password is only ever typed.
    std::string servidor;
    std::string id;
};

// Builds the windows and runs the GTK main loop until the program ends; the exit code.
int executar_aplicativo(const OpcoesJanela& opcoes);

}  // namespace kiv::visitante
