#include "protocolo/canal.h"

#include <cstring>
#include <new>

#include "protocolo/codec/cifra.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/pacote.h"

namespace kiv::protocolo {

namespace {

// Reads the prefix and checks it against the stream limits and the caller's maximum,
// before any byte of the body is taken from the connection.
bool ler_prefixo(Conexao& conexao, size_t maximo, uint32_t& tamanho) {
    uint8_t prefixo[codec::TAMANHO_PREFIXO];
    return conexao.ler(prefixo, sizeof prefixo) &&
           codec::prefixo_ler(prefixo, &tamanho) == codec::PROTO_OK && tamanho <= maximo;
}

}  // namespace

bool Canal::enviar_claro(const uint8_t* pacote, size_t tamanho) {
    if (pacote == nullptr || tamanho > codec::TAMANHO_MAXIMO_PACOTE) {
        return false;
    }
    uint8_t prefixo[codec::TAMANHO_PREFIXO];
    codec::prefixo_escrever(static_cast<uint32_t>(tamanho), prefixo);
    return conexao_.escrever(prefixo, sizeof prefixo) && conexao_.escrever(pacote, tamanho);
}

bool Canal::receber_claro(std::vector<uint8_t>& pacote, size_t maximo) {
    uint32_t tamanho = 0;
    if (!ler_prefixo(conexao_, maximo, tamanho)) {
        return false;
    }
    pacote.resize(tamanho);
    return conexao_.ler(pacote.data(), tamanho);
}

class Canal::MarcaEnvio {
  public:
    explicit MarcaEnvio(Canal& canal) : c_(canal) {
        std::lock_guard<std::mutex> e(c_.estado_envio_);
        c_.enviando_ = true;
    }
    ~MarcaEnvio() {
        {
            std::lock_guard<std::mutex> e(c_.estado_envio_);
            c_.enviando_ = false;
        }
        c_.envio_terminou_.notify_all();
    }
    MarcaEnvio(const MarcaEnvio&) = delete;
    MarcaEnvio& operator=(const MarcaEnvio&) = delete;

  private:
    Canal& c_;
};

class Canal::TravaEnvio {
  public:
    explicit TravaEnvio(Canal& canal) : c_(canal) { c_.envio_.lock(); }
    ~TravaEnvio() { c_.liberar_envio(); }
    TravaEnvio(const TravaEnvio&) = delete;
    TravaEnvio& operator=(const TravaEnvio&) = delete;

  private:
    Canal& c_;
};

void Canal::liberar_envio() {
    for (;;) {
        {
            std::lock_guard<std::mutex> adiados(adiados_);
            if (envio_interrompido_.load()) {
                n_adiados_.store(0, std::memory_order_relaxed);
            }
            if (n_adiados_.load(std::memory_order_relaxed) == 0) {
                envio_.unlock();
                return;
            }
        }
        // A failed write leaves none held, so this ends.
        MarcaEnvio marca(*this);
        try {
            (void)cifrar_e_escrever(nullptr, 0, false);
        } catch (const std::bad_alloc&) {
            // No room to encrypt them in: lost, as a failed send's packets are.
            std::lock_guard<std::mutex> adiados(adiados_);
            n_adiados_.store(0, std::memory_order_relaxed);
        }
    }
}

void Canal::despachar_sem_esperar() {
    {
        std::lock_guard<std::mutex> adiados(adiados_);
        if (n_adiados_.load(std::memory_order_relaxed) == 0 || !envio_.try_lock()) {
            return;
        }
    }
    // envio_ taken, and released through liberar_envio, which sends what is held.
    liberar_envio();
}

bool Canal::enviar(const uint8_t* pacote, size_t tamanho, bool final) {
    codec::ContextoHandshake* contexto = contexto_;
    if (contexto == nullptr || tamanho > codec::TAMANHO_MAXIMO_PACOTE) {
        return false;
    }
    TravaEnvio trava(*this);
    MarcaEnvio marca(*this);
    if (!final && envio_interrompido_.load()) {
        return false;
    }
    if (n_adiados_.load(std::memory_order_acquire) != 0) {
        const PacoteLote unico{pacote, tamanho};
        return cifrar_e_escrever(&unico, 1, final);
    }
    const size_t necessario = tamanho + codec::TAMANHO_EXTRA_CIFRA;
    if (buffer_envio_.size() < necessario) {
        buffer_envio_.resize(necessario);
    }
    size_t cifrado = 0;
    if (codec::sessao_cifrar(contexto, pacote, tamanho, final, buffer_envio_.data(),
                             buffer_envio_.size(), &cifrado) != codec::PROTO_OK) {
        return false;
    }
    uint8_t prefixo[codec::TAMANHO_PREFIXO];
    codec::prefixo_escrever(static_cast<uint32_t>(cifrado), prefixo);
    return conexao_.escrever_par(prefixo, sizeof prefixo, buffer_envio_.data(), cifrado);
}

bool Canal::enviar_lote(const PacoteLote* pacotes, size_t n) {
    codec::ContextoHandshake* contexto = contexto_;
    if (contexto == nullptr || pacotes == nullptr || n == 0 || n > MAXIMO_LOTE) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // Checked before any is encrypted: a packet refused after the ones before it were
        // would leave the stream ahead of what was sent.
        if (pacotes[i].dados == nullptr || pacotes[i].tamanho > codec::TAMANHO_MAXIMO_PACOTE) {
            return false;
        }
    }
    TravaEnvio trava(*this);
    MarcaEnvio marca(*this);
    if (envio_interrompido_.load()) {
        return false;
    }
    return cifrar_e_escrever(pacotes, n, false);
}

bool Canal::cifrar_e_escrever(const PacoteLote* pacotes, size_t n, bool final) {
    codec::ContextoHandshake* contexto = contexto_;
    std::unique_lock<std::mutex> adiados(adiados_);
    // Once interrupted only a final packet goes, and the held ones are dropped with the
    // other sends that fail from then on.
    const size_t k = envio_interrompido_.load() ? 0 : n_adiados_.load(std::memory_order_relaxed);
    size_t necessario = 0;
    for (size_t i = 0; i < k; ++i) {
        necessario += codec::TAMANHO_PREFIXO + tamanhos_adiados_[i] + codec::TAMANHO_EXTRA_CIFRA;
    }
    for (size_t i = 0; i < n; ++i) {
        necessario += codec::TAMANHO_PREFIXO + pacotes[i].tamanho + codec::TAMANHO_EXTRA_CIFRA;
    }
    if (buffer_envio_.size() < necessario) {
        buffer_envio_.resize(necessario);
    }
    // Each prefix right before its message, so a byte stream gets one contiguous run.
    Conexao::Parte partes[2 * (MAXIMO_ADIADOS + MAXIMO_LOTE)];
    size_t m = 0;
    uint8_t* p = buffer_envio_.data();
    // An empty packet still needs somewhere to point.
    static const uint8_t vazio = 0;
    const auto cifrar = [&](const uint8_t* dados, size_t tamanho, bool fim) {
        uint8_t* prefixo = p;
        uint8_t* cifra = p + codec::TAMANHO_PREFIXO;
        size_t cifrado = 0;
        if (codec::sessao_cifrar(contexto, tamanho == 0 ? &vazio : dados, tamanho, fim, cifra,
                                 tamanho + codec::TAMANHO_EXTRA_CIFRA,
                                 &cifrado) != codec::PROTO_OK) {
            return false;
        }
        codec::prefixo_escrever(static_cast<uint32_t>(cifrado), prefixo);
        partes[m++] = {prefixo, codec::TAMANHO_PREFIXO};
        partes[m++] = {cifra, cifrado};
        p = cifra + cifrado;
        return true;
    };
    // Only the first can fail (no context, or the send side finished): nothing of the
    // stream was used yet, and the held packets could not go out any more either.
    bool certo = true;
    for (size_t i = 0; i < k && certo; ++i) {
        certo = cifrar(pacotes_adiados_[i], tamanhos_adiados_[i], false);
    }
    n_adiados_.store(0, std::memory_order_relaxed);
    adiados.unlock();
    for (size_t i = 0; i < n && certo; ++i) {
        certo = cifrar(pacotes[i].dados, pacotes[i].tamanho, final && i + 1 == n);
    }
    return certo && conexao_.escrever_partes(partes, m);
}

bool Canal::despachar_adiados() {
    TravaEnvio trava(*this);
    MarcaEnvio marca(*this);
    if (n_adiados_.load(std::memory_order_acquire) == 0) {
        return true;  // another send took them along
    }
    if (envio_interrompido_.load()) {
        std::lock_guard<std::mutex> adiados(adiados_);
        n_adiados_.store(0, std::memory_order_relaxed);
        return false;
    }
    return cifrar_e_escrever(nullptr, 0, false);
}

bool Canal::enviar_adiavel(const uint8_t* pacote, size_t tamanho) {
    if (contexto_ == nullptr || pacote == nullptr || tamanho > MAXIMO_ADIAVEL ||
        envio_interrompido_.load()) {
        return false;
    }
    bool cheio = false;
    {
        std::lock_guard<std::mutex> adiados(adiados_);
        // Only this thread adds, and it sends them all once the last place is taken.
        const size_t n = n_adiados_.load(std::memory_order_relaxed);
        std::memcpy(pacotes_adiados_[n], pacote, tamanho);
        tamanhos_adiados_[n] = tamanho;
        n_adiados_.store(n + 1, std::memory_order_release);
        cheio = n + 1 == MAXIMO_ADIADOS;
    }
    if (cheio || conexao_.bytes_a_ler() == 0) {
        return despachar_adiados();
    }
    return true;
}

void Canal::interromper_envio(std::chrono::milliseconds espera) {
    envio_interrompido_.store(true);
    // A sender already marked may be blocked for good; one marked later sees the flag. A
    // send that ends within the wait needs no cut, and the stream stays whole for the
    // final packet: cutting it would have lost the packet and everything after it.
    std::unique_lock<std::mutex> estado(estado_envio_);
    if (!envio_terminou_.wait_for(estado, espera, [this] { return !enviando_; })) {
        estado.unlock();
        conexao_.interromper_envio();
    }
}

bool Canal::receber(std::vector<uint8_t>& pacote, size_t maximo, bool& final) {
    bool no_grande = false;
    return receber(pacote, pacote, maximo, maximo, final, no_grande);
}

bool Canal::receber(std::vector<uint8_t>& pequeno, std::vector<uint8_t>& grande,
                    size_t limite_pequeno, size_t maximo, bool& final, bool& no_grande) {
    final = false;
    no_grande = false;
    codec::ContextoHandshake* contexto = contexto_;
    // A finished receive side would refuse the next message anyway; refusing before the
    // read keeps a caller from blocking on a peer that has nothing more to send.
    if (contexto == nullptr || !codec::handshake_estabelecido(contexto) ||
        contexto->recepcao_encerrada) {
        return false;
    }
    // Held answers go before this thread may wait: the peer could be waiting for them.
    if (n_adiados_.load(std::memory_order_acquire) != 0 && conexao_.bytes_a_ler() == 0) {
        despachar_sem_esperar();
    }
    uint32_t tamanho = 0;
    // prefixo_ler caps the body anyway; the cap here only keeps maximo + 17 from wrapping.
    const size_t maximo_corpo = maximo >= codec::TAMANHO_MAXIMO_PACOTE
                                    ? codec::TAMANHO_MAXIMO_CORPO
                                    : maximo + codec::TAMANHO_EXTRA_CIFRA;
    if (!ler_prefixo(conexao_, maximo_corpo, tamanho)) {
        return false;
    }
    // Grown, never shrunk: a smaller message after a large one costs neither an
    // allocation nor a fill.
    if (buffer_recepcao_.size() < tamanho) {
        buffer_recepcao_.resize(tamanho);
    }
    if (!conexao_.ler(buffer_recepcao_.data(), tamanho) || tamanho < codec::TAMANHO_EXTRA_CIFRA) {
        return false;
    }
    no_grande = tamanho - codec::TAMANHO_EXTRA_CIFRA > limite_pequeno;
    std::vector<uint8_t>& pacote = no_grande ? grande : pequeno;
    pacote.resize(tamanho - codec::TAMANHO_EXTRA_CIFRA);
    // An empty packet still needs somewhere to point.
    uint8_t vazio = 0;
    uint8_t* destino = pacote.empty() ? &vazio : pacote.data();
    size_t claro = 0;
    bool fim = false;
    if (codec::sessao_decifrar(contexto, buffer_recepcao_.data(), tamanho, destino, pacote.size(),
                               &claro, &fim) != codec::PROTO_OK) {
        pacote.clear();
        return false;
    }
    pacote.resize(claro);
    final = fim;
    return true;
}

bool Canal::enviar_encerrar_claro(uint8_t motivo) {
    uint8_t buffer[16];
    size_t total = 0;
    return codec::pacote_montar_encerrar(motivo, buffer, sizeof buffer, &total) ==
               codec::PROTO_OK &&
           enviar_claro(buffer, total);
}

bool Canal::enviar_resposta_sessao(uint8_t aceito, uint8_t motivo, uint16_t largura,
                                   uint16_t altura) {
    uint8_t buffer[32];
    size_t total = 0;
    return codec::pacote_montar_resposta_sessao(aceito, motivo, largura, altura, buffer,
                                                sizeof buffer, &total) == codec::PROTO_OK &&
           enviar(buffer, total, false);
}

}  // namespace kiv::protocolo
