// Where capture and input say what they picked and what failed. The back-ends run inside
// the agent, whose diagnostic log is the place for such lines; standard error is not read
// by anyone once the agent starts with the desktop. This library does not write the log
// itself: the program hands it a callback.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

namespace kiv::captura {

enum class NivelAnotacao {
    informacao,  // what was chosen ("captura por X11 (XGetImage)")
    aviso,       // something the desktop refused or lacks
};

// One line of text, without a line feed. May be called from any thread, one call at a time.
using Anotador = std::function<void(NivelAnotacao, std::string_view)>;

// Replaces the process-wide receiver of the lines; an empty one drops them (the default).
// Once this returns, the previous receiver is no longer running and will not be called.
void definir_anotador(Anotador anotador);

// Hands `texto` to the receiver, if any.
void anotar(NivelAnotacao nivel, std::string_view texto);

// Sets a receiver for its lifetime and drops lines again when destroyed.
class AnotadorLigado {
  public:
    explicit AnotadorLigado(Anotador anotador) { definir_anotador(std::move(anotador)); }
    ~AnotadorLigado() { definir_anotador({}); }
    AnotadorLigado(const AnotadorLigado&) = delete;
    AnotadorLigado& operator=(const AnotadorLigado&) = delete;
};

}  // namespace kiv::captura
