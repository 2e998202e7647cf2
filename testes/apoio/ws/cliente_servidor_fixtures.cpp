/*
 * Drives a Python rendezvous server as a child process and records the status updates an agent
 * sends to its window. The child's READY line carries three ports: two are kept for the tests, and
 * the third is connected to at once as the control channel. Control traffic is strictly one line
 * out and one line back, matched by order alone, so a single thread should talk to a given server
 * object. The window side is shared between threads: updates are appended under a mutex, and
 * waiting tests are woken to look again.
 */
#include "testes/apoio/ws/cliente_servidor_fixtures.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kiv::testes {

namespace {

// Given "READY ws=4001 tecnico=4002" and "ws", the text after "ws=" goes to stoi, which stops at
// the space and yields 4001.
uint16_t porta_apos(const std::string& linha, const std::string& nome) {
    const size_t p = linha.find(nome + "=");
    if (p == std::string::npos) {
        throw std::runtime_error("READY sem " + nome + ": " + linha);
    }
    return static_cast<uint16_t>(std::stoi(linha.substr(p + nome.size() + 1)));
}

}  // namespace

ServidorEncontro::ServidorEncontro(const AutoridadeTeste::Par& tls) {
    saida_ = std::make_unique<LeitorLinhas>();
    Processo::Opcoes o;
    o.argumentos = {
        "/usr/bin/python3",
        "-u",
        std::string(KIV_RAIZ_FONTES) + "/testes/substitutos/servidor-encontro/servidor_encontro.py",
        "--certificado",
        tls.certificado.string(),
        "--chave",
        tls.chave.string()};
    // Both streams share one pipe, so a start-up error printed by the child ends up in the
    // exception text below.
    o.saida = saida_->caminho_escrita();
    o.erros = saida_->caminho_escrita();
    // The child has to start before iniciar, which closes the descriptor that caminho_escrita
    // names.
    processo_.emplace(o);
    saida_->iniciar();
    const auto pronto = saida_->esperar("READY ");
    if (!pronto) {
        throw std::runtime_error("servidor de encontro não ficou pronto: " + saida_->tudo());
    }
    porta_ws_ = porta_apos(*pronto, "ws");
    porta_tecnico_ = porta_apos(*pronto, "tecnico");
    controle_ = conectar_local(porta_apos(*pronto, "controle"));
    if (controle_ < 0) {
        throw std::runtime_error("porta de controle inacessível");
    }
}

ServidorEncontro::~ServidorEncontro() {
    if (controle_ >= 0) {
        close(controle_);
    }
    // The child must end before saida_ is destroyed, because the reader's destructor joins a
    // thread that runs until the pipe closes.
    processo_.reset();
}

std::string ServidorEncontro::url() const {
    return "wss://localhost:" + std::to_string(porta_ws_);
}

std::string ServidorEncontro::comando(const std::string& linha) {
    if (!enviar_tudo(controle_, linha + "\n")) {
        return {};
    }
    // "proximo" answers after its own limit; this one is only a guard against a dead server.
    const auto fim = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        const size_t n = pendente_.find('\n');
        // Bytes after the newline stay in pendente_ for the next call: "ok\nab" returns "ok" and
        // keeps "ab".
        if (n != std::string::npos) {
            std::string resposta = pendente_.substr(0, n);
            pendente_.erase(0, n + 1);
            return resposta;
        }
        // Recomputed on each turn, so an answer that trickles in cannot stretch the total wait
        // past 120 s.
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            fim - std::chrono::steady_clock::now());
        pollfd p{controle_, POLLIN, 0};
        if (resta.count() <= 0 || poll(&p, 1, static_cast<int>(resta.count())) <= 0) {
            return {};
        }
        char bloco[65536];
        const ssize_t r = recv(controle_, bloco, sizeof bloco, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return {};
        }
        pendente_.append(bloco, static_cast<size_t>(r));
    }
}

std::optional<std::string> ServidorEncontro::proximo(const std::string& tipo, int segundos) {
    const std::string r = comando("proximo " + tipo + " " + std::to_string(segundos));
    // rfind with position 0 tests the prefix alone. For kind "x", the answer "x abc" gives "abc";
    // any other answer, including the empty one of a dead server, gives null.
    if (r.rfind(tipo + " ", 0) != 0) {
        return std::nullopt;
    }
    return r.substr(tipo.size() + 1);
}

int conectar_tecnico(uint16_t porta, const std::string& token) {
    const int fd = conectar_local(porta);
    if (fd >= 0 && !enviar_tudo(fd, token + "\n")) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ler_tudo(int fd, uint8_t* destino, size_t tamanho) {
    // The 20 s apply to each wait for more bytes, since ler_exato starts the limit afresh after
    // every piece.
    return ler_exato(fd, destino, tamanho, 20s);
}

void JanelaGravadora::atualizar_servidor(const std::string& id, bool conectado,
                                         const std::string& situacao) {
    std::lock_guard trava(mutex_);
    chamadas_.push_back({id, conectado, situacao});
    cond_.notify_all();
}

std::future<kiv::contrato::RespostaConsentimento> JanelaGravadora::pedir_consentimento(
    const kiv::contrato::PedidoConsentimento&) {
    std::promise<kiv::contrato::RespostaConsentimento> p;
    // The promise is fulfilled before the future is handed out, so a caller gets the refusal
    // without blocking.
    p.set_value(kiv::contrato::RespostaConsentimento::recusado);
    return p.get_future();
}

std::vector<JanelaGravadora::Servidor> JanelaGravadora::esperar(size_t n,
                                                                std::chrono::milliseconds limite) {
    std::unique_lock trava(mutex_);
    // On time-out the result is simply shorter than `n`, so callers must check its size.
    cond_.wait_for(trava, limite, [&] { return chamadas_.size() >= n; });
    return chamadas_;
}

std::optional<JanelaGravadora::Servidor> JanelaGravadora::esperar_situacao(
    const std::string& trecho, size_t desde, std::chrono::milliseconds limite) {
    std::unique_lock trava(mutex_);
    std::optional<Servidor> achada;
    // The condition is also checked before the first wait, so an update that is already recorded
    // counts. Passing an earlier quantidade() as `desde` skips everything recorded up to then.
    cond_.wait_for(trava, limite, [&] {
        for (size_t i = desde; i < chamadas_.size(); ++i) {
            if (chamadas_[i].situacao.find(trecho) != std::string::npos) {
                // Copied while the lock is held, because a later push_back may move the elements.
                achada = chamadas_[i];
                return true;
            }
        }
        return false;
    });
    return achada;
}

size_t JanelaGravadora::quantidade() {
    std::lock_guard trava(mutex_);
    return chamadas_.size();
}

}  // namespace kiv::testes
