/*
 * Slows down and limits connections by source address. After enough wrong passwords
 * ContencaoEnderecos gives an address a step that doubles with each further failure, and its
 * connections are answered one step apart; time limits are applied on access, so no timer runs.
 * AvisosPorEndereco thins repeated log lines in the same lazy way. VagasHandshake counts places
 * and hands each out as a Vaga, whose shared Entrada records whether the holder still has it. Each
 * of these classes has its own mutex, and expirar, estado_de and esquecer must be called with it
 * held.
 */
#include "dadevi/contencao.h"

#include <algorithm>
#include <utility>

namespace kiv::dadevi {

ContencaoEnderecos::ContencaoEnderecos(RegrasContencao regras, RelogioContencao relogio)
    : regras_(regras), relogio_(std::move(relogio)) {}

void ContencaoEnderecos::expirar(Estado& estado, Instante agora) const {
    // Held back, the address stays so as long as each wrong password comes within a window
    // of the one before; otherwise only the wrong passwords of the last window count.
    if (estado.passo.count() > 0) {
        // Only the newest failure decides here. With a window of 60 s and failures at 0, 10 and 20
        // s, the hold is still on at 79 s and ends at 80 s.
        if (!estado.falhas.empty() && agora - estado.falhas.back() >= regras_.janela) {
            estado.passo = std::chrono::milliseconds(0);
            estado.falhas.clear();
        }
        return;
    }
    // The oldest failure is at the front, so the loop can stop at the first one inside the window.
    // At 100 s with a window of 60 s, a failure from 40 s goes and one from 41 s stays.
    while (!estado.falhas.empty() && agora - estado.falhas.front() >= regras_.janela) {
        estado.falhas.pop_front();
    }
}

// The reference points into the map, where adding other addresses does not move it, but an erase
// of this entry ends it; use it only while the mutex is held.
ContencaoEnderecos::Estado& ContencaoEnderecos::estado_de(const std::string& endereco,
                                                          Instante agora) {
    auto it = enderecos_.find(endereco);
    if (it != enderecos_.end()) {
        return it->second;
    }
    if (enderecos_.size() >= MAXIMO_ENDERECOS) {
        // The full pass is made only when a new address meets a full map. Each entry is expired
        // first, since otherwise a hold that ended long ago would still count as in use.
        for (auto e = enderecos_.begin(); e != enderecos_.end();) {
            expirar(e->second, agora);
            if (e->second.passo.count() == 0 && e->second.falhas.empty()) {
                e = enderecos_.erase(e);
            } else {
                ++e;
            }
        }
        if (enderecos_.size() >= MAXIMO_ENDERECOS) {
            // Every one is recent: the one whose last wrong password is the oldest goes.
            auto mais_antigo = std::min_element(
                enderecos_.begin(), enderecos_.end(), [](const auto& a, const auto& b) {
                    // back() on an empty deque is undefined, so an entry without failures counts
                    // as the clock's epoch and is among the first to go.
                    const Instante ta =
                        a.second.falhas.empty() ? Instante{} : a.second.falhas.back();
                    const Instante tb =
                        b.second.falhas.empty() ? Instante{} : b.second.falhas.back();
                    return ta < tb;
                });
            enderecos_.erase(mais_antigo);
        }
    }
    return enderecos_[endereco];
}

// Looks the address up without creating it, so an address with no wrong password takes no memory
// and waits nothing.
ReservaContencao ContencaoEnderecos::reservar(const std::string& endereco) {
    const Instante agora = relogio_();
    std::lock_guard trava(mutex_);
    auto it = enderecos_.find(endereco);
    if (it == enderecos_.end()) {
        return {};
    }
    Estado& estado = it->second;
    expirar(estado, agora);
    if (estado.passo.count() == 0) {
        return {};
    }
    // Turns are booked ahead. With a step of 2 s and the next turn at 10 s, two connections
    // arriving at 9 s get the turns at 10 s and 12 s, so they wait 1 s and 3 s, and the next turn
    // becomes 14 s.
    const Instante vez = std::max(agora, estado.proxima_vez);
    estado.proxima_vez = vez + estado.passo;
    ReservaContencao reserva;
    reserva.espera = std::chrono::duration_cast<std::chrono::milliseconds>(vez - agora);
    reserva.passo = estado.passo;
    // expirar leaves ultimo_aviso alone, so a hold that ends and starts again does not bring an
    // early log line while the entry is remembered.
    if (!estado.ultimo_aviso || agora - *estado.ultimo_aviso >= regras_.intervalo_aviso) {
        estado.ultimo_aviso = agora;
        reserva.avisar = true;
    }
    return reserva;
}

void ContencaoEnderecos::registrar_falha(const std::string& endereco) {
    const Instante agora = relogio_();
    std::lock_guard trava(mutex_);
    Estado& estado = estado_de(endereco, agora);
    // This must come before the new time is added: with that time at the back, a hold that had run
    // out would look recent and be doubled instead of ended.
    expirar(estado, agora);
    estado.falhas.push_back(agora);
    // Only as many times as the threshold needs are kept, and at least one, because expirar
    // measures a hold from the newest failure.
    while (estado.falhas.size() >
           static_cast<std::size_t>(std::max(regras_.falhas_para_conter, 1))) {
        estado.falhas.pop_front();
    }
    // With the default rules the third failure sets 1 s, and the following ones 2, 4, 8 and 16 s;
    // the next would be 32 s and is capped at 30 s.
    if (estado.passo.count() > 0) {
        estado.passo = std::min(estado.passo * 2, regras_.espera_maxima);
    } else if (estado.falhas.size() >= static_cast<std::size_t>(regras_.falhas_para_conter)) {
        estado.passo = std::min(regras_.espera_inicial, regras_.espera_maxima);
    } else {
        return;
    }
    // The maximum keeps turns already handed out: the next turn may move later, never earlier, and
    // is at least one full step from now.
    estado.proxima_vez = std::max(estado.proxima_vez, agora + estado.passo);
}

void ContencaoEnderecos::registrar_sucesso(const std::string& endereco) {
    std::lock_guard trava(mutex_);
    enderecos_.erase(endereco);
}

std::chrono::milliseconds ContencaoEnderecos::passo(const std::string& endereco) {
    const Instante agora = relogio_();
    std::lock_guard trava(mutex_);
    auto it = enderecos_.find(endereco);
    if (it == enderecos_.end()) {
        return std::chrono::milliseconds(0);
    }
    expirar(it->second, agora);
    return it->second.passo;
}

// A refused call leaves the stored time as it is, so a steady flood still gets its line: with an
// interval of 60 s and a line at 0 s, a call at 30 s is refused and one at 60 s is allowed.
bool AvisosPorEndereco::pode_avisar(const std::string& endereco) {
    const auto agora = relogio_();
    std::lock_guard trava(mutex_);
    auto it = ultimos_.find(endereco);
    if (it != ultimos_.end()) {
        if (agora - it->second < intervalo_) {
            return false;
        }
        it->second = agora;
        return true;
    }
    if (ultimos_.size() >= ContencaoEnderecos::MAXIMO_ENDERECOS) {
        // Forgetting these changes no answer, as an address whose interval has passed would be
        // allowed anyway.
        std::erase_if(ultimos_, [&](const auto& e) { return agora - e.second >= intervalo_; });
        if (ultimos_.size() >= ContencaoEnderecos::MAXIMO_ENDERECOS) {
            return false;  // a flood from that many addresses at once: keep the log short
        }
    }
    ultimos_.emplace(endereco, agora);
    return true;
}

// Shared by the list and the holder's Vaga, so a holder that lost its place can still read `ativa`
// after the list has dropped the entry. The address is kept to find the count to lower.
struct VagasHandshake::Entrada {
    std::string endereco;
    Relogio::time_point inicio;
    std::function<void()> despejar;  // set while the place may be given away
    bool ativa = true;               // false once given back or given away
};

// The source is left without an owner, so its destructor gives nothing back.
VagasHandshake::Vaga::Vaga(Vaga&& outra) noexcept
    : dono_(std::exchange(outra.dono_, nullptr)), entrada_(std::move(outra.entrada_)) {}

VagasHandshake::Vaga& VagasHandshake::Vaga::operator=(Vaga&& outra) noexcept {
    if (this != &outra) {
        // The place held until now is returned before the other is taken over; without the check
        // for self-assignment this would give up the very place being kept.
        liberar();
        dono_ = std::exchange(outra.dono_, nullptr);
        entrada_ = std::move(outra.entrada_);
    }
    return *this;
}

void VagasHandshake::Vaga::liberar() {
    if (VagasHandshake* dono = std::exchange(dono_, nullptr)) {
        dono->devolver(entrada_);
        entrada_.reset();
    }
}

bool VagasHandshake::Vaga::permitir_despejo(std::function<void()> despejar) {
    if (dono_ == nullptr) {
        return false;
    }
    std::lock_guard trava(dono_->mutex_);
    if (!entrada_->ativa) {
        return false;
    }
    entrada_->despejar = std::move(despejar);
    return true;
}

bool VagasHandshake::Vaga::proibir_despejo() {
    if (dono_ == nullptr) {
        return false;
    }
    // reservar calls `despejar` under this same lock, so taking it waits for a call in progress,
    // and clearing the function rules out a later one.
    std::lock_guard trava(dono_->mutex_);
    entrada_->despejar = nullptr;
    return entrada_->ativa;
}

std::optional<VagasHandshake::Vaga> VagasHandshake::reservar(const std::string& endereco,
                                                             Relogio::time_point agora,
                                                             std::string* despejado) {
    std::lock_guard trava(mutex_);
    const auto ja_tem = por_endereco_.find(endereco);
    const std::size_t do_endereco = ja_tem == por_endereco_.end() ? 0 : ja_tem->second;
    if (do_endereco >= MAXIMO_POR_ENDERECO) {
        return std::nullopt;
    }
    if (total_ >= MAXIMO_TOTAL) {
        // An address that already holds a place cannot push another out, even when it is below its
        // own share.
        if (do_endereco > 0) {
            return std::nullopt;
        }
        // New entries go to the back of the list, so the first match is the one that has held its
        // place longest.
        const auto vitima = std::find_if(entradas_.begin(), entradas_.end(), [&](const auto& e) {
            return e->despejar && agora - e->inicio >= IDADE_MINIMA_DESPEJO;
        });
        if (vitima == entradas_.end()) {
            return std::nullopt;
        }
        // esquecer removes the list node, which invalidates `vitima`; this copy keeps the entry
        // usable for the steps below.
        const std::shared_ptr<Entrada> entrada = *vitima;
        esquecer(*entrada);
        if (despejado != nullptr) {
            *despejado = entrada->endereco;
        }
        // Runs with mutex_ held, after the place has been marked as lost. A callback that called
        // back into this object, for instance through liberar, would lock the same mutex twice.
        std::exchange(entrada->despejar, nullptr)();
    }
    ++por_endereco_[endereco];
    ++total_;
    auto entrada = std::make_shared<Entrada>();
    entrada->endereco = endereco;
    entrada->inicio = agora;
    entradas_.push_back(entrada);
    return Vaga(this, std::move(entrada));
}

std::size_t VagasHandshake::ocupadas() const {
    std::lock_guard trava(mutex_);
    return total_;
}

// A holder whose place was given away also ends up here; `ativa` is then false and the counts,
// already lowered, stay as they are.
void VagasHandshake::devolver(const std::shared_ptr<Entrada>& entrada) {
    std::lock_guard trava(mutex_);
    entrada->despejar = nullptr;
    if (entrada->ativa) {
        esquecer(*entrada);
    }
}

void VagasHandshake::esquecer(Entrada& entrada) {
    entrada.ativa = false;
    entradas_.remove_if([&](const auto& e) { return e.get() == &entrada; });
    auto it = por_endereco_.find(entrada.endereco);
    // Dropping the count at zero keeps the map to addresses that hold a place now.
    if (it != por_endereco_.end() && --it->second == 0) {
        por_endereco_.erase(it);
    }
    --total_;
}

}  // namespace kiv::dadevi
