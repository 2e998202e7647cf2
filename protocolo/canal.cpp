#include "protocolo/canal.h"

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

bool Canal::cifrar(const PacoteLote* pacotes, size_t n, bool final, Bilhete& bilhete) {
    codec::ContextoHandshake* contexto = contexto_;
    if (contexto == nullptr || pacotes == nullptr || n == 0 || n > MAXIMO_LOTE) {
        return false;
    }
    size_t necessario = 0;
    for (size_t i = 0; i < n; ++i) {
        // Checked before any is encrypted: a packet refused after the ones before it were
        // would leave the stream ahead of what was sent.
        if (pacotes[i].dados == nullptr || pacotes[i].tamanho > codec::TAMANHO_MAXIMO_PACOTE) {
            return false;
        }
        necessario += codec::TAMANHO_PREFIXO + pacotes[i].tamanho + codec::TAMANHO_EXTRA_CIFRA;
    }
    std::lock_guard<std::mutex> trava(envio_);
    const uint64_t numero = proximo_bilhete_;
    {
        std::unique_lock<std::mutex> e(escrita_);
        ++em_curso_;
        // The slot is free once the ticket that last used it is written. Waiting here keeps
        // the cipher lock, so tickets stay in the order of encryption.
        escrita_mudou_.wait(e, [&] { return numero < vez_ + VAGAS_ESCRITA || escrita_falhou_; });
        if (escrita_falhou_) {
            e.unlock();
            terminar_envio();
            return false;
        }
    }
    if (!final && envio_interrompido_.load()) {
        terminar_envio();
        return false;
    }
    Vaga& vaga = vagas_[numero % VAGAS_ESCRITA];
    if (vaga.buffer.size() < necessario) {
        vaga.buffer.resize(necessario);
    }
    // Each prefix right before its message, so a byte stream gets one contiguous run.
    uint8_t* p = vaga.buffer.data();
    for (size_t i = 0; i < n; ++i) {
        uint8_t* prefixo = p;
        uint8_t* cifra = p + codec::TAMANHO_PREFIXO;
        const size_t capacidade = pacotes[i].tamanho + codec::TAMANHO_EXTRA_CIFRA;
        size_t cifrado = 0;
        if (codec::sessao_cifrar(contexto, pacotes[i].dados, pacotes[i].tamanho,
                                 final && i + 1 == n, cifra, capacidade,
                                 &cifrado) != codec::PROTO_OK) {
            // Only the first can fail (no context, or the send side finished): nothing of
            // the stream was used yet, and the ticket is not taken.
            terminar_envio();
            return false;
        }
        codec::prefixo_escrever(static_cast<uint32_t>(cifrado), prefixo);
        vaga.partes[2 * i] = {prefixo, codec::TAMANHO_PREFIXO};
        vaga.partes[2 * i + 1] = {cifra, cifrado};
        p = cifra + cifrado;
    }
    vaga.n_partes = 2 * n;
    proximo_bilhete_ = numero + 1;
    bilhete.numero = numero;
    return true;
}

void Canal::terminar_envio() {
    {
        std::lock_guard<std::mutex> e(escrita_);
        --em_curso_;
    }
    escrita_mudou_.notify_all();
}

bool Canal::escrever_lote(const Bilhete& bilhete) {
    bool falhou = false;
    {
        std::unique_lock<std::mutex> e(escrita_);
        escrita_mudou_.wait(e, [&] { return vez_ == bilhete.numero; });
        falhou = escrita_falhou_;
    }
    // Only this ticket's holder writes now, and its slot is not reused before it is done.
    bool escrito = false;
    if (!falhou) {
        const Vaga& vaga = vagas_[bilhete.numero % VAGAS_ESCRITA];
        escrito = vaga.n_partes == 2
                      ? conexao_.escrever_par(vaga.partes[0].dados, vaga.partes[0].tamanho,
                                              vaga.partes[1].dados, vaga.partes[1].tamanho)
                      : conexao_.escrever_partes(vaga.partes, vaga.n_partes);
    }
    {
        std::lock_guard<std::mutex> e(escrita_);
        if (!escrito) {
            escrita_falhou_ = true;
        }
        ++vez_;
        --em_curso_;
    }
    escrita_mudou_.notify_all();
    return escrito;
}

bool Canal::cifrar_lote(const PacoteLote* pacotes, size_t n, Bilhete& bilhete) {
    return cifrar(pacotes, n, false, bilhete);
}

bool Canal::enviar(const uint8_t* pacote, size_t tamanho, bool final) {
    // An empty packet needs no bytes, only somewhere to point.
    static constexpr uint8_t VAZIO = 0;
    const PacoteLote um = {pacote == nullptr && tamanho == 0 ? &VAZIO : pacote, tamanho};
    Bilhete bilhete;
    return cifrar(&um, 1, final, bilhete) && escrever_lote(bilhete);
}

bool Canal::enviar_lote(const PacoteLote* pacotes, size_t n) {
    Bilhete bilhete;
    return cifrar(pacotes, n, false, bilhete) && escrever_lote(bilhete);
}

void Canal::interromper_envio(std::chrono::milliseconds espera) {
    envio_interrompido_.store(true);
    // A sender already counted may be blocked for good; one counted later sees the flag. A
    // send that ends within the wait needs no cut, and the stream stays whole for the
    // final packet: cutting it would have lost the packet and everything after it.
    std::unique_lock<std::mutex> estado(escrita_);
    if (!escrita_mudou_.wait_for(estado, espera, [this] { return em_curso_ == 0; })) {
        estado.unlock();
        conexao_.interromper_envio();
    }
}

bool Canal::receber(std::vector<uint8_t>& pacote, size_t maximo, bool& final) {
    final = false;
    codec::ContextoHandshake* contexto = contexto_;
    // A finished receive side would refuse the next message anyway; refusing before the
    // read keeps a caller from blocking on a peer that has nothing more to send.
    if (contexto == nullptr || !codec::handshake_estabelecido(contexto) ||
        contexto->recepcao_encerrada) {
        return false;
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
