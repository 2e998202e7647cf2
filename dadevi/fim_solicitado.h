// What the tab's end request reaches of a running session, and the injector the session's
// input thread sees through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "captura/interfaces.h"

namespace kiv::protocolo {
class Canal;
}

namespace kiv::dadevi {

class Sessao;

// The request comes on the GTK thread and must return at once, while the session may be
// stuck in a send to a technician who stopped reading: it stops the technician's input from
// reaching the desktop, tells the session and ends the channel's sending
// (Canal::interromper_envio). The tab's action keeps this object alive, so a request after
// the session ended finds it disconnected and does nothing.
class FimSolicitado {
  public:
    // How long the end request waits for an injection already under way.
    static constexpr auto ESPERA_INJECAO_EM_CURSO = std::chrono::milliseconds(50);

    FimSolicitado(Sessao& sessao, protocolo::Canal& canal) : sessao_(&sessao), canal_(&canal) {}

    // Input thread (the only one that injects): runs one injection unless the end was asked
    // for.
    template <typename Injecao>
    void injetar(Injecao&& injecao) {
        std::unique_lock trava(entrada_);
        if (suspensa_) {
            return;
        }
        injetando_ = true;
        trava.unlock();
        injecao();
        trava.lock();
        injetando_ = false;
        terminou_.notify_all();
    }

    // Any thread, never long: after it returns no injection starts, and one already under
    // way has finished unless it took longer than ESPERA_INJECAO_EM_CURSO. A flag and a
    // condition variable rather than a timed mutex: a timed lock on the steady clock is
    // invisible to the thread checker (pthread_mutex_clocklock), whose build would then
    // report the unlock as one of a mutex never locked.
    void suspender_entrada();

    // Any thread: the session is asked to end, and only then is its sending cut short, so a
    // send that fails now is seen as this end, not the remote one.
    void pedir_fim();

    // Session thread, before the session and its channel go away.
    void desligar();

  private:
    std::mutex entrada_;
    std::condition_variable terminou_;
    bool suspensa_ = false;   // under entrada_
    bool injetando_ = false;  // under entrada_
    std::mutex trava_;
    Sessao* sessao_;           // under trava_; null once the session is closing
    protocolo::Canal* canal_;  // under trava_; null once the session is closing
};

// The injector the input thread sees: the session's own, behind FimSolicitado.
class InjetorDaSessao final : public captura::InjetorEntrada {
  public:
    InjetorDaSessao(captura::InjetorEntrada& injetor, FimSolicitado& fim)
        : injetor_(injetor), fim_(fim) {}

    void ponteiro(const captura::EventoPonteiro& evento) override {
        fim_.injetar([&] { injetor_.ponteiro(evento); });
    }
    void tecla(std::uint16_t codigo, bool pressionada) override {
        fim_.injetar([&] { injetor_.tecla(codigo, pressionada); });
    }
    void texto(std::string_view utf8) override {
        fim_.injetar([&] { injetor_.texto(utf8); });
    }
    // Releasing is never held back: the closing steps release through the real injector.
    void soltar_tudo() override { injetor_.soltar_tudo(); }

  private:
    captura::InjetorEntrada& injetor_;
    FimSolicitado& fim_;
};

}  // namespace kiv::dadevi
