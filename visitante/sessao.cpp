/*
 * Runs the technician's side of one session over a connection: handshake, request for access, then
 * the session itself until one side ends it. SessaoVisitante::executar goes through these steps on
 * its caller's thread and then carries out actions, first the configured ones and then those
 * queued by agir. Meanwhile one thread reads packets, FilaEnvio sends them on another, and a third
 * handles file transfers when there is a manager for them. They share Estado, guarded mainly by
 * one mutex and one condition variable, and other threads look in through the short calls at the
 * end.
 */
#include "visitante/sessao.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "visitante/tela.h"

namespace kiv::visitante {

// Shares its lock with mensagem, so lines from the reader, the transfer thread and executar come
// out one at a time. The callback runs with the lock held, so a slow one holds up the other
// threads that report. Without a callback the line is dropped.
void Saida::evento(const std::string& linha) {
    std::lock_guard trava(mutex_);
    if (eventos_)
        eventos_(linha);
}

void Saida::mensagem(const std::string& linha) {
    std::lock_guard trava(mutex_);
    if (mensagens_)
        mensagens_(linha);
}

// Gives a lower-case fragment that follows "recusado: " or "sessão encerrada: ". A code it does
// not know still gets a text, and the number itself stands in the event line written beside it.
std::string texto_motivo(uint8_t motivo) {
    switch (motivo) {
        case codec::MOTIVO_ENCERRADO_PELO_USUARIO:
            return "o usuário do computador encerrou a sessão";
        case codec::RECUSA_USUARIO:
            return "o usuário do computador recusou o acesso";
        case codec::RECUSA_TEMPO_ESGOTADO:
            return "o pedido de acesso não foi respondido a tempo";
        case codec::MOTIVO_SENHA_INCORRETA:
            return "senha incorreta";
        case codec::MOTIVO_DADEVI_OCUPADO:
            return "o agente está ocupado com outra sessão";
        case codec::MOTIVO_HANDSHAKE_INVALIDO:
            return "o agente recusou o início da conexão (versões diferentes?)";
        case codec::RECUSA_CAPTURA_INDISPONIVEL:
            return "o computador não consegue compartilhar a tela";
        case codec::MOTIVO_SEM_SENHA_FIXA:
            return "o computador não tem senha de acesso não supervisionado";
        case codec::MOTIVO_BLOQUEADO:
            return "o acesso não supervisionado está bloqueado por senhas erradas; tente mais "
                   "tarde";
        default:
            return "motivo desconhecido";
    }
}

// Picks one whole sentence by priority: a reason sent by the agent comes first, then an end asked
// for on this side, then a lost connection. If both sides end at about the same time and the
// agent's reason arrived, that reason is what is shown.
std::string frase_do_fim(const FimSessao& fim) {
    if (fim.motivo) {
        switch (*fim.motivo) {
            case codec::MOTIVO_SENHA_INCORRETA:
                return "A senha está incorreta. Confira os números com o usuário.";
            case codec::RECUSA_USUARIO:
                return "O usuário recusou o acesso.";
            case codec::RECUSA_TEMPO_ESGOTADO:
                return "O usuário não respondeu ao pedido de acesso a tempo.";
            case codec::MOTIVO_DADEVI_OCUPADO:
                return "O computador já está em outra sessão. Tente mais tarde.";
            case codec::MOTIVO_BLOQUEADO:
                return "O acesso não supervisionado está bloqueado por senhas erradas. Tente "
                       "mais tarde.";
            case codec::MOTIVO_SEM_SENHA_FIXA:
                return "Este computador não tem senha fixa de acesso não supervisionado.";
            case codec::MOTIVO_ENCERRADO_PELO_USUARIO:
                return "O usuário do computador encerrou a sessão.";
            case codec::RECUSA_CAPTURA_INDISPONIVEL:
                return "O computador não consegue compartilhar a tela.";
            case codec::MOTIVO_HANDSHAKE_INVALIDO:
                return "O computador recusou o início da conexão (versões diferentes?).";
            default:
                return "O computador encerrou a conexão.";
        }
    }
    if (fim.local)
        return "Sessão encerrada.";
    return "A conexão com o computador foi perdida.";
}

// Maps pixels 0 to tamanho-1 onto 0 to 65535, rounded to the nearest, so the first and last pixels
// land exactly on the ends. With a width of 1920, pixel 960 gives (960 * 65535 + 959) / 1919 =
// 32785 and pixel 1919 gives 65535.
uint16_t escalar_coordenada(uint32_t pixel, uint32_t tamanho) {
    // A size of 1 would divide by zero below, and a size of 0 would wrap around in tamanho - 1.
    if (tamanho <= 1)
        return 0;
    pixel = std::min(pixel, tamanho - 1);
    // The product is made in 64 bits because a 32-bit pixel times 65535 may not fit in 32. Adding
    // half the divisor turns the truncating division into rounding.
    return static_cast<uint16_t>((uint64_t{pixel} * 65535 + (tamanho - 1) / 2) / (tamanho - 1));
}

// Cuts the text into pieces of at most TAMANHO_MAXIMO_TEXTO bytes, which joined again give the
// same text. When the limit falls inside a two-byte "é", the cut moves back one byte and the
// letter opens the next piece. An empty text gives no pieces at all.
std::vector<std::string> dividir_texto(const std::string& texto) {
    std::vector<std::string> partes;
    size_t inicio = 0;
    while (inicio < texto.size()) {
        size_t fim = std::min(texto.size(), inicio + codec::TAMANHO_MAXIMO_TEXTO);
        // Back off to the start of a character (continuation bytes are 10xxxxxx).
        while (fim < texto.size() && fim > inicio &&
               (static_cast<uint8_t>(texto[fim]) & 0xC0) == 0x80)
            --fim;
        partes.push_back(texto.substr(inicio, fim - inicio));
        inicio = fim;
    }
    return partes;
}

// Reads block by block, so memory use does not grow with the file. No value means that the file
// could not be opened or that reading it failed; relatar then writes "?" in place of the digest.
std::optional<std::string> sha256_do_arquivo(const std::filesystem::path& caminho) {
    std::ifstream arquivo(caminho, std::ios::binary);
    if (!arquivo)
        return std::nullopt;
    crypto_hash_sha256_state estado;
    crypto_hash_sha256_init(&estado);
    std::vector<char> bloco(65536);
    while (arquivo) {
        arquivo.read(bloco.data(), static_cast<std::streamsize>(bloco.size()));
        // gcount, not the block's size, says how much was read, since the last read is usually
        // short: a file of 100000 bytes gives 65536 and then 34464. An empty file adds 0 bytes and
        // gets the digest of empty input.
        crypto_hash_sha256_update(&estado, reinterpret_cast<const uint8_t*>(bloco.data()),
                                  static_cast<unsigned long long>(arquivo.gcount()));
    }
    // Reaching the end also sets the fail flag, so bad() is what tells a real read error from a
    // normal end.
    if (arquivo.bad())
        return std::nullopt;
    uint8_t resumo[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&estado, resumo);
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, resumo, sizeof resumo);
    return std::string(hex);
}

// The codec writes into a roomy buffer, which is then cut to the length it reports. On failure the
// result is an empty vector, which FilaEnvio::colocar ignores, so callers need no check of their
// own.
std::vector<uint8_t> pacote_mouse(uint8_t tipo, uint8_t botao, int16_t delta, uint16_t x,
                                  uint16_t y) {
    codec::MensagemMouse m{tipo, botao, delta, x, y};
    std::vector<uint8_t> p(16);
    size_t total = 0;
    if (codec::pacote_montar_mouse(&m, p.data(), p.size(), &total) != codec::PROTO_OK)
        return {};
    p.resize(total);
    return p;
}

namespace {

// Buffers of handled transfer packets kept for the reader: about as many chunks as a
// transfer's window has in flight.
constexpr size_t BUFFERS_TRANSFERENCIA_GUARDADOS = 20;

// Lets the unique pointer free the context with the codec's own function, on the early returns of
// the handshake as well.
struct LiberarContexto {
    void operator()(codec::ContextoHandshake* c) const { codec::handshake_liberar(c); }
};
using ContextoUnico = std::unique_ptr<codec::ContextoHandshake, LiberarContexto>;

// Holds a derived key and wipes it when it goes out of scope, on whichever path that happens.
// sodium_memzero is used because the compiler may drop a plain memset on memory that is about to
// die.
struct Chave {
    uint8_t bytes[codec::TAMANHO_CHAVE] = {};
    ~Chave() { sodium_memzero(bytes, sizeof bytes); }
};

// For codec builders that take a single byte value; an empty result means failure, as in
// pacote_mouse.
std::vector<uint8_t> montar(codec::CodigoProtocolo (*f)(uint8_t, uint8_t*, size_t, size_t*),
                            uint8_t valor) {
    std::vector<uint8_t> p(16);
    size_t total = 0;
    if (f(valor, p.data(), p.size(), &total) != codec::PROTO_OK)
        return {};
    p.resize(total);
    return p;
}

// Packets that leave on a thread of their own, in the order they were queued, so that no
// reader ever waits for the network to take what it wants to send.
using Relogio = std::chrono::steady_clock;

// A packet goes from fila_ to the channel with the mutex released, and its buffer then goes to
// livres_ for reuse. The first failed send is final: the rest of the queue is dropped and later
// packets are refused. The channel and the counter are held by reference and must outlive this
// object.
class FilaEnvio {
  public:
    // confirmacao_us: where the time from a frame's arrival to its acknowledgement having
    // left is written.
    FilaEnvio(protocolo::Canal& canal, std::atomic<int64_t>& confirmacao_us)
        : canal_(canal), confirmacao_us_(confirmacao_us), thread_([this] { laco(); }) {}
    // Harmless after an explicit parar, since the thread is then no longer joinable.
    ~FilaEnvio() { parar(); }

    // chegada: for a frame acknowledgement, when the frame arrived.
    void colocar(std::vector<uint8_t> pacote, bool final = false,
                 std::optional<Relogio::time_point> chegada = std::nullopt) {
        // An empty packet is one that its builder could not make.
        if (pacote.empty())
            return;
        std::lock_guard trava(mutex_);
        // Dropped without telling the caller, who learns of a broken connection from the reader
        // instead.
        if (falhou_ || parar_)
            return;
        fila_.push_back({std::move(pacote), final, chegada});
        // The sender and esperar_vazia wait on the same condition, so waking a single thread could
        // wake the wrong one.
        condicao_.notify_all();
    }

    // An empty packet buffer, one already sent when there is one: a frame's acknowledgement
    // then costs no allocation once the session is under way.
    std::vector<uint8_t> buffer() {
        std::lock_guard trava(mutex_);
        if (livres_.empty())
            return {};
        // Comes back empty but with its old capacity, so filling it again to a similar size
        // allocates nothing.
        std::vector<uint8_t> b = std::move(livres_.back());
        livres_.pop_back();
        return b;
    }

    // Until everything queued so far left (or the channel failed); false on time-out.
    bool esperar_vazia(std::chrono::milliseconds limite) {
        std::unique_lock trava(mutex_);
        // laco takes a packet out of the queue before sending it, so an empty queue alone would
        // report success while the last packet is still on its way. That is what enviando_ covers.
        return condicao_.wait_for(trava, limite,
                                  [&] { return (fila_.empty() && !enviando_) || falhou_; });
    }

    // The connection must already be closed when a send may be blocked.
    void parar() {
        {
            // Stopping does not throw the queue away: laco first sends what is left, unless the
            // channel fails.
            std::lock_guard trava(mutex_);
            parar_ = true;
            condicao_.notify_all();
        }
        // Joined after the lock is released, because laco needs the mutex to finish.
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void laco() {
        std::unique_lock trava(mutex_);
        while (true) {
            condicao_.wait(trava, [&] { return parar_ || inicio_ < fila_.size(); });
            // The wait ended with nothing left to take, which happens only when parar_ is set: the
            // queue is drained and the thread may end.
            if (inicio_ == fila_.size())
                return;
            Item item = std::move(fila_[inicio_++]);
            // Emptied in place, so the queue's room is reused instead of given back.
            if (inicio_ == fila_.size()) {
                fila_.clear();
                inicio_ = 0;
            } else if (inicio_ >= 64 && inicio_ * 2 >= fila_.size()) {
                // Drops the packets already taken once they are at least 64 and at least half of
                // the vector. With 100 in the vector, taking the 64th removes 64 and moves the
                // remaining 36 to the front. No more items are moved than removed, so the cost per
                // packet stays small.
                fila_.erase(fila_.begin(), fila_.begin() + long(inicio_));
                inicio_ = 0;
            }
            enviando_ = true;
            // A send may block on the network, and colocar, which the reader calls, must not wait
            // for it.
            trava.unlock();
            // Taken as the acknowledgement is handed to the channel, so whoever receives it
            // already finds the figure.
            if (item.chegada) {
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(Relogio::now() -
                                                                                *item.chegada);
                confirmacao_us_.store(us.count(), std::memory_order_relaxed);
            }
            bool ok = canal_.enviar(item.pacote.data(), item.pacote.size(), item.final);
            trava.lock();
            enviando_ = false;
            // clear keeps the buffer's memory, and the limit keeps the spare list within the room
            // reserved for it.
            if (livres_.size() < LIVRES) {
                item.pacote.clear();
                livres_.push_back(std::move(item.pacote));
            }
            // Clearing the queue and setting falhou_ releases whoever is in esperar_vazia. The
            // thread then goes back to waiting, and since colocar now refuses packets, it takes
            // parar to end it.
            if (!ok) {
                falhou_ = true;
                fila_.clear();
                inicio_ = 0;
            }
            condicao_.notify_all();
            if (parar_ && falhou_)
                return;
        }
    }

    struct Item {
        std::vector<uint8_t> pacote;
        bool final = false;
        std::optional<Relogio::time_point> chegada;
    };

    protocolo::Canal& canal_;
    std::atomic<int64_t>& confirmacao_us_;
    std::mutex mutex_;
    std::condition_variable condicao_;
    static constexpr size_t LIVRES = 8;
    // A vector with a moving start rather than a deque, so that its memory is kept from one packet
    // to the next.
    std::vector<Item> fila_;  // from inicio_ on, in order
    size_t inicio_ = 0;
    std::vector<std::vector<uint8_t>> livres_ = [] {
        std::vector<std::vector<uint8_t>> v;
        v.reserve(LIVRES);
        return v;
    }();
    bool enviando_ = false;
    bool falhou_ = false;
    bool parar_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

// Everything executar and its helper threads work on. The connection, configuration and output are
// references, so they must outlive the SessaoVisitante that holds this.
struct SessaoVisitante::Estado {
    protocolo::Conexao& conexao;
    ConfigSessao& config;
    Saida& saida;
    protocolo::Canal canal;
    ContextoUnico contexto;

    // Under mutex: everything the threads share.
    std::mutex mutex;
    std::condition_variable condicao;
    Tela tela;
    // Counted from the start of the session, after the frame was applied and its acknowledgement
    // queued.
    uint64_t quadros = 0;
    uint64_t arquivos_recebidos = 0;
    // Set last by the reader. It ends the waits in esperar, in a pause and in the loop that takes
    // actions from agir.
    bool leitura_terminou = false;
    bool fim_local = false;  // "sair" or interromper: the stream end is expected
    bool interrompido = false;
    bool em_sessao = false;             // the session was accepted; from then on "sair" ends it
    std::optional<uint8_t> motivo_fim;  // PACOTE_ENCERRAR from the agent
    std::optional<uint8_t> motivo_recusa;
    // The stream ended without a reason from the agent or a request from this side, or the agent
    // sent something that could not be accepted.
    bool conexao_perdida = false;
    uint64_t bytes_quadros = 0;
    std::deque<Acao> acoes_pendentes;  // from agir, after the script
    std::optional<Desfecho> desfecho;  // once executar is over
    // Atomic because the sending thread writes it without the mutex; -1 until the first frame
    // acknowledgement is handed to the channel.
    std::atomic<int64_t> confirmacao_us{-1};

    // The transfers while the session runs, for other threads to list and cancel; never
    // taken under mutex.
    std::mutex mutex_transferencias;
    // Points at the manager that executar owns, and is null outside the session or when there is
    // no manager. It must be cleared before the manager is destroyed.
    Transferencias* transferencias_ativas = nullptr;
    std::vector<contrato::InfoTransferencia> ultima_lista;

    // Transfer packets for their own thread: tratar_pacote sends answers on the channel
    // and must not hold up the reader.
    std::deque<std::vector<uint8_t>> pacotes_transferencia;
    // Buffers of transfer packets already handled, for the reader to receive into again.
    std::vector<std::vector<uint8_t>> buffers_transferencia;
    // Kept apart from leitura_terminou, so that packets already queued when reading ends are still
    // handled.
    bool parar_transferencias = false;

    std::mutex mutex_relato;  // one report at a time; never taken under mutex
    // Finished transfers already reported, as (1 for sent or 0 for received, id). The direction is
    // part of the key, so sent transfer 3 and received transfer 3 count as two.
    std::set<std::pair<uint32_t, uint32_t>> relatadas;

    // Last position sent, already scaled to 0 to 65535. Mouse packets carry a position, so clicks
    // and wheel steps repeat this one. Only the thread that carries out actions uses it, so it
    // needs no lock.
    uint16_t ponteiro_x = 0;
    uint16_t ponteiro_y = 0;

    Estado(protocolo::Conexao& c, ConfigSessao& cfg, Saida& s)
        : conexao(c), config(cfg), saida(s), canal(c) {}

    void recusar(uint8_t motivo) {
        std::lock_guard trava(mutex);
        motivo_recusa = motivo;
    }
    Desfecho handshake();
    Desfecho pedir_sessao();
    void ler_pacotes(FilaEnvio& fila);
    void tratar_transferencias(Transferencias& transferencias);
    void relatar(Transferencias* transferencias);
    // False when the session ended or the action failed (the reason was written).
    bool executar_acao(const Acao& acao, size_t indice, FilaEnvio& fila,
                       Transferencias* transferencias);
    bool esperar(const Acao& acao, size_t indice, Transferencias* transferencias);
};

SessaoVisitante::SessaoVisitante(protocolo::Conexao& conexao, ConfigSessao& config, Saida& saida)
    : estado_(std::make_unique<Estado>(conexao, config, saida)) {}

SessaoVisitante::~SessaoVisitante() = default;

// During the session this just sets a flag and wakes the waits; executar then sends the final
// packet itself. Before that, executar may be blocked in a read that no condition variable can
// wake, which is why the connection is closed.
void SessaoVisitante::interromper() {
    std::lock_guard trava(estado_->mutex);
    estado_->interrompido = true;
    estado_->condicao.notify_all();
    // Before the session runs there is nothing to end politely: stop a pending read.
    if (!estado_->em_sessao)
        estado_->conexao.fechar();
}

// Proves the password to the agent and checks the agent in turn, through hello, answer,
// confirmation and conclusion. Desfecho::encerrada here means "succeeded, go on"; the other
// results stop executar.
Desfecho SessaoVisitante::Estado::handshake() {
    contexto.reset(codec::handshake_criar(codec::PapelHandshake::visitante));
    if (!contexto) {
        saida.mensagem("não foi possível iniciar a criptografia (libsodium)");
        return Desfecho::erro;
    }
    // Stays in force until pedir_sessao sets the limit for the user's answer.
    conexao.definir_timeout(config.limite_handshake.count());
    uint8_t envio[protocolo::MAXIMO_PACOTE_HANDSHAKE];
    size_t total = 0;
    codec::CodigoProtocolo codigo =
        config.senha_fixa
            ? handshake_visitante_ola_fixa(contexto.get(), envio, sizeof envio, &total)
            : handshake_visitante_ola(contexto.get(), envio, sizeof envio, &total);
    if (codigo != codec::PROTO_OK) {
        saida.mensagem(fmt::format("falha no início do handshake: {}",
                                   codec::protocolo_mensagem_erro(codigo)));
        return Desfecho::erro;
    }
    // A busy agent sends its refusal without reading the hello, so a failed send may still
    // leave that refusal to be read: the answer below tells.
    bool ola_enviado = canal.enviar_claro(envio, total);

    // The agent answers a step either with the next handshake packet or with a refusal.
    std::vector<uint8_t> resposta;
    // Returns a result only when the handshake must stop. Otherwise the packet is left in resposta
    // for the next step to read.
    auto receber = [&]() -> std::optional<Desfecho> {
        if (!canal.receber_claro(resposta, protocolo::MAXIMO_PACOTE_HANDSHAKE)) {
            saida.mensagem("o agente fechou a conexão durante o handshake");
            return Desfecho::erro;
        }
        uint8_t motivo = 0;
        if (codec::pacote_ler_encerrar(resposta.data(), resposta.size(), &motivo) ==
            codec::PROTO_OK) {
            recusar(motivo);
            saida.evento(fmt::format("RECUSADO motivo={}", motivo));
            saida.mensagem(fmt::format("recusado: {}", texto_motivo(motivo)));
            return Desfecho::recusada;
        }
        return std::nullopt;
    };
    if (auto fim = receber())
        return *fim;
    if (!ola_enviado) {
        saida.mensagem("a conexão caiu no início do handshake");
        return Desfecho::erro;
    }

    // The fixed password is not used directly: a key is derived from it and the salt in the
    // agent's answer. Each step runs only if the one before succeeded, so the single check of
    // codigo further down covers them all.
    if (config.senha_fixa) {
        uint8_t sal[codec::TAMANHO_SAL_SENHA];
        codigo = codec::handshake_ler_sal(resposta.data(), resposta.size(), sal);
        Chave chave;
        if (codigo == codec::PROTO_OK)
            codigo = codec::senha_fixa_derivar(config.senha.texto().c_str(), sal, chave.bytes);
        if (codigo == codec::PROTO_OK)
            codigo = codec::handshake_visitante_confirmar_chave(contexto.get(), resposta.data(),
                                                                resposta.size(), chave.bytes, envio,
                                                                sizeof envio, &total);
        sodium_memzero(sal, sizeof sal);
    } else {
        codigo = codec::handshake_visitante_confirmar(contexto.get(), resposta.data(),
                                                      resposta.size(), config.senha.texto().c_str(),
                                                      envio, sizeof envio, &total);
    }
    // Done before codigo is looked at, so a failed confirmation erases the password too. config
    // belongs to the caller, so another attempt needs the password supplied again.
    config.senha.apagar();
    if (codigo != codec::PROTO_OK) {
        saida.mensagem(fmt::format("resposta inválida do agente no handshake: {}",
                                   codec::protocolo_mensagem_erro(codigo)));
        return Desfecho::erro;
    }
    if (!canal.enviar_claro(envio, total)) {
        saida.mensagem("a conexão caiu durante o handshake");
        return Desfecho::erro;
    }
    if (auto fim = receber())
        return *fim;
    // This is where the agent is checked. On failure the function returns before the channel gets
    // the context, and no session request is sent.
    codigo = codec::handshake_visitante_concluir(contexto.get(), resposta.data(), resposta.size());
    if (codigo != codec::PROTO_OK) {
        saida.mensagem(
            fmt::format("o agente não se autenticou: {}", codec::protocolo_mensagem_erro(codigo)));
        return Desfecho::erro;
    }
    // The channel gets a plain pointer while contexto stays the owner, so the context must stay
    // alive for as long as packets are exchanged. From here on enviar and receber take the place
    // of the _claro calls.
    canal.definir_contexto(contexto.get());
    saida.evento("AUTENTICADO");
    return Desfecho::encerrada;
}

// Sends the request with this computer's name and waits for the agent's decision. As in handshake,
// Desfecho::encerrada means that the session may begin.
Desfecho SessaoVisitante::Estado::pedir_sessao() {
    std::vector<uint8_t> pacote(codec::TAMANHO_CAMPO_TEXTO_PEDIDO +
                                codec::TAMANHO_CAMPO_NOME_PEDIDO + 100);
    size_t total = 0;
    codec::CodigoProtocolo codigo = codec::pacote_montar_pedido_sessao(
        "kiv-visitante", config.nome_computador.c_str(), "", pacote.data(), pacote.size(), &total);
    if (codigo != codec::PROTO_OK) {
        saida.mensagem(
            fmt::format("nome do computador inválido: {}", codec::protocolo_mensagem_erro(codigo)));
        return Desfecho::erro;
    }
    if (!canal.enviar(pacote.data(), total, false)) {
        saida.mensagem("a conexão caiu ao pedir a sessão");
        return Desfecho::erro;
    }
    // A person may have to answer on the other side, so this wait has a limit of its own.
    conexao.definir_timeout(config.limite_resposta.count());
    bool final = false;
    if (!canal.receber(pacote, codec::TAMANHO_MAXIMO_PACOTE, final)) {
        saida.mensagem("o agente não respondeu ao pedido de sessão");
        return Desfecho::erro;
    }
    // That limit was for the answer alone: during the session a remote screen that stands still
    // may send nothing for longer.
    conexao.definir_timeout(0);
    uint8_t motivo = 0;
    // A refusal can come as an end packet or, further down, as an answer marked SESSAO_RECUSADA.
    // Both are recorded so that fim can give the reason.
    if (codec::pacote_ler_encerrar(pacote.data(), pacote.size(), &motivo) == codec::PROTO_OK) {
        recusar(motivo);
        saida.evento(fmt::format("RECUSADO motivo={}", motivo));
        saida.mensagem(fmt::format("recusado: {}", texto_motivo(motivo)));
        return Desfecho::recusada;
    }
    codec::RespostaSessao resposta{};
    codigo = codec::pacote_ler_resposta_sessao(pacote.data(), pacote.size(), &resposta);
    if (codigo != codec::PROTO_OK) {
        saida.mensagem(
            fmt::format("resposta de sessão inválida: {}", codec::protocolo_mensagem_erro(codigo)));
        return Desfecho::erro;
    }
    if (resposta.aceito == codec::SESSAO_RECUSADA) {
        recusar(resposta.motivo);
        saida.evento(fmt::format("RECUSADO motivo={}", resposta.motivo));
        saida.mensagem(fmt::format("recusado: {}", texto_motivo(resposta.motivo)));
        return Desfecho::recusada;
    }
    {
        std::lock_guard trava(mutex);
        // The size is set before the reader starts, so a first frame of the same size is not
        // reported as a resize.
        tela.redimensionar(resposta.largura, resposta.altura);
        // The observer is called with the mutex held. It must not call back into methods that take
        // it, such as com_tela or agir, or its thread would wait for itself.
        if (config.observador != nullptr)
            config.observador->quadro_aplicado(tela);
        // From the moment the screen size is announced, an interruption must end the
        // session politely (PACOTE_ENCERRAR) instead of cutting the connection.
        em_sessao = !final;
    }
    saida.evento(fmt::format("TELA {}x{}", resposta.largura, resposta.altura));
    if (final) {
        saida.mensagem("o agente encerrou o fluxo logo após aceitar a sessão");
        return Desfecho::erro;
    }
    return Desfecho::encerrada;
}

// Runs on its own thread until the stream ends, a packet cannot be accepted or the agent says
// goodbye. It sends nothing itself: acknowledgements go through the queue and transfer packets to
// their own thread, so it can go straight back to reading.
void SessaoVisitante::Estado::ler_pacotes(FilaEnvio& fila) {
    // Packets up to a file chunk's size arrive in `pequeno`, which a transfer packet takes
    // along to the transfer thread, and larger frames in `grande`, kept at their size.
    std::vector<uint8_t> pequeno, grande;
    while (true) {
        bool final = false;
        bool no_grande = false;
        bool recebido = canal.receber(pequeno, grande, protocolo::MAXIMO_PACOTE_VISITANTE,
                                      codec::TAMANHO_MAXIMO_PACOTE, final, no_grande);
        std::vector<uint8_t>& pacote = no_grande ? grande : pequeno;
        // Taken before the frame is applied, so the acknowledgement time includes the work of
        // applying it.
        const Relogio::time_point chegada = Relogio::now();
        if (!recebido) {
            std::lock_guard trava(mutex);
            // After a local end the agent is expected to close, so the end of the stream is then
            // no loss.
            conexao_perdida = !fim_local;
            break;
        }
        codec::InfoPacote info{};
        codec::CodigoProtocolo codigo = pacote_inspecionar(pacote.data(), pacote.size(), &info);
        std::optional<std::string> erro;
        // The packet that closes the stream is still handled like the others; the loop stops after
        // it.
        bool terminar = final;
        if (codigo != codec::PROTO_OK) {
            erro = fmt::format("pacote inválido do agente: {}",
                               codec::protocolo_mensagem_erro(codigo));
        } else if (info.tipo == codec::PACOTE_QUADRO) {
            codec::InfoQuadro quadro{};
            bool redimensionada = false;
            {
                // One lock covers applying the frame and telling the observer, so com_tela cannot
                // see a frame half applied.
                std::lock_guard trava(mutex);
                uint16_t largura = tela.largura(), altura = tela.altura();
                if (std::string falha;
                    !tela.aplicar_quadro(pacote.data(), pacote.size(), quadro, falha))
                    erro = std::move(falha);
                redimensionada = tela.largura() != largura || tela.altura() != altura;
                if (config.observador != nullptr && !tela.alterados().empty())
                    config.observador->quadro_aplicado(tela);
            }
            // Written once the mutex is free, so the output callback does not hold up threads that
            // wait for the screen.
            if (redimensionada)
                saida.evento(fmt::format("TELA {}x{}", quadro.largura, quadro.altura));
            if (!erro) {
                // Every frame packet is acknowledged, whatever else is going on: the agent
                // holds back new frames while two are unacknowledged.
                std::vector<uint8_t> ack = fila.buffer();
                ack.resize(16);
                size_t total = 0;
                codec::pacote_montar_quadro_recebido(quadro.numero, ack.data(), ack.size(), &total);
                ack.resize(total);
                // Queued before the frame is counted: an action waiting for it (and a "sair"
                // after) then goes out after the acknowledgement.
                fila.colocar(std::move(ack), false, chegada);
                std::lock_guard trava(mutex);
                ++quadros;
                bytes_quadros += pacote.size();
                condicao.notify_all();
            }
            if (!erro && config.mostrar_quadros)
                saida.evento(
                    fmt::format("QUADRO {} blocos={}", quadro.numero, quadro.quantidade_blocos));
        } else if (info.tipo == codec::PACOTE_ENCERRAR) {
            uint8_t motivo = 0;
            codigo = codec::pacote_ler_encerrar(pacote.data(), pacote.size(), &motivo);
            if (codigo != codec::PROTO_OK) {
                erro = fmt::format("fim de sessão inválido: {}",
                                   codec::protocolo_mensagem_erro(codigo));
            } else {
                std::lock_guard trava(mutex);
                motivo_fim = motivo;
                terminar = true;
            }
        } else if (info.tipo >= codec::PACOTE_ARQUIVO_OFERTA &&
                   info.tipo <= codec::PACOTE_ARQUIVO_RECEBIDO) {
            std::lock_guard trava(mutex);
            if (no_grande) {
                // Copied, because the large buffer stays with the reader for the next big frame.
                pacotes_transferencia.push_back(pacote);
            } else {
                // The buffer goes with the packet; the reader takes one already handled.
                pacotes_transferencia.push_back(std::move(pequeno));
                // A moved-from vector has no promised content, so it is emptied before being used
                // again. Without a spare buffer the next packet simply allocates one.
                pequeno.clear();
                if (!buffers_transferencia.empty()) {
                    pequeno = std::move(buffers_transferencia.back());
                    buffers_transferencia.pop_back();
                }
            }
            condicao.notify_all();
        } else {
            erro = fmt::format("pacote inesperado do agente (tipo {})", info.tipo);
        }
        // One bad packet ends the session, and it counts as a lost connection even if this side
        // was already leaving.
        if (erro) {
            saida.mensagem(*erro);
            std::lock_guard trava(mutex);
            conexao_perdida = true;
            break;
        }
        if (terminar) {
            std::lock_guard trava(mutex);
            // A stream that closes without an end packet, and without this side having asked, is
            // treated as broken.
            if (!motivo_fim && !fim_local)
                conexao_perdida = true;
            break;
        }
    }
    std::lock_guard trava(mutex);
    // Set after the flags that explain the end, so a thread woken by it already finds the cause.
    leitura_terminou = true;
    condicao.notify_all();
}

// Body of the transfer thread: takes packets in the order of arrival and hands them to the manager
// without holding the mutex, so frames go on being applied meanwhile.
void SessaoVisitante::Estado::tratar_transferencias(Transferencias& transferencias) {
    while (true) {
        std::vector<uint8_t> pacote;
        {
            std::unique_lock trava(mutex);
            condicao.wait(trava,
                          [&] { return parar_transferencias || !pacotes_transferencia.empty(); });
            // Woken with an empty queue, which means it was told to stop. Packets queued before
            // the stop are handled first.
            if (pacotes_transferencia.empty())
                return;
            pacote = std::move(pacotes_transferencia.front());
            pacotes_transferencia.pop_front();
        }
        transferencias.tratar_pacote(pacote);
        // A packet may have finished a transfer, so finished ones are reported right after it.
        relatar(&transferencias);
        // What comes back (a chunk's buffer stays with the digest, which gives back one it is
        // done with) serves the reader again; a few are enough for the packets in flight.
        if (pacote.capacity() > 0 && pacote.capacity() <= 2 * protocolo::MAXIMO_PACOTE_VISITANTE) {
            std::lock_guard trava(mutex);
            if (buffers_transferencia.size() < BUFFERS_TRANSFERENCIA_GUARDADOS)
                buffers_transferencia.push_back(std::move(pacote));
        }
    }
}

// Writes one line for each transfer that has ended since the last call. It is called from the
// transfer thread and from the thread of the actions, and mutex_relato together with relatadas
// keeps a transfer from being reported twice.
void SessaoVisitante::Estado::relatar(Transferencias* transferencias) {
    if (transferencias == nullptr)
        return;
    std::lock_guard relato(mutex_relato);
    uint64_t novos_recebidos = 0;
    for (const contrato::InfoTransferencia& t : transferencias->listar()) {
        const bool enviada = t.direcao == contrato::DirecaoTransferencia::saida;
        // The order of the two tests matters: a transfer still active is skipped before insert, so
        // it is not marked and can be reported once it ends. insert says false for one already
        // reported.
        if (contrato::transferencia_ativa(t.estado) ||
            !relatadas.insert({enviada ? 1u : 0u, t.id}).second)
            continue;
        if (t.estado == contrato::TRANSF_CONCLUIDA) {
            // Reads the whole file from disk, which may take a while. mutex is not held here, so
            // the screen keeps updating.
            std::string resumo = sha256_do_arquivo(t.caminho).value_or("?");
            saida.evento(fmt::format("{} {} {}", enviada ? "ARQUIVO_ENVIADO" : "ARQUIVO_RECEBIDO",
                                     t.nome, resumo));
            if (!enviada)
                ++novos_recebidos;
        } else {
            saida.evento(fmt::format("ARQUIVO_FALHOU {}: {}", t.nome, t.mensagem));
        }
    }
    // Counted after the lines are written, so an action waiting for the file continues with its
    // ARQUIVO_RECEBIDO line already out. The wake-up also makes esperar look at the transfers
    // again.
    std::lock_guard trava(mutex);
    arquivos_recebidos += novos_recebidos;
    condicao.notify_all();
}

// Blocks until the action's condition holds. It returns false when the session ends, is
// interrupted or the time runs out; only the time-out writes a message.
bool SessaoVisitante::Estado::esperar(const Acao& acao, size_t indice,
                                      Transferencias* transferencias) {
    auto limite = std::chrono::steady_clock::now() + config.limite_espera;
    auto pronto = [&](std::vector<contrato::InfoTransferencia>* lista) {
        switch (acao.tipo) {
            case TipoAcao::esperar_quadros:
                // The count runs from the start of the session, not of the action: with 5 frames
                // already in, waiting for 5 ends at once.
                return quadros >= static_cast<uint64_t>(acao.numeros[0]);
            case TipoAcao::esperar_arquivos:
                return arquivos_recebidos >= static_cast<uint64_t>(acao.numeros[0]);
            default:
                // Waits for no transfer to be active, whether they succeeded or not. No manager or
                // an empty list counts as done.
                return lista == nullptr ||
                       std::all_of(lista->begin(), lista->end(),
                                   [](const contrato::InfoTransferencia& t) {
                                       return !contrato::transferencia_ativa(t.estado);
                                   });
        }
    };
    while (true) {
        // A transfer can also end on the manager's own sending thread (a failed send),
        // which no packet announces: look at the list again now and then.
        std::vector<contrato::InfoTransferencia> lista;
        // Done before the mutex is taken: relatar locks it itself, and mutex_relato must not be
        // taken under it.
        if (transferencias != nullptr) {
            relatar(transferencias);
            lista = transferencias->listar();
        }
        std::unique_lock trava(mutex);
        // Tested before the end of the session, so a wait fulfilled by the very last packet still
        // succeeds.
        if (pronto(transferencias != nullptr ? &lista : nullptr))
            return true;
        if (leitura_terminou || interrompido)
            return false;
        auto agora = std::chrono::steady_clock::now();
        if (agora >= limite) {
            trava.unlock();
            saida.mensagem(fmt::format("ação {}: tempo esgotado esperando ({} ms)", indice + 1,
                                       config.limite_espera.count()));
            return false;
        }
        // Sleeps at most 250 ms, or less when the limit is nearer: with 100 ms left it sleeps 100
        // ms.
        condicao.wait_until(trava, std::min(limite, agora + std::chrono::milliseconds(250)));
    }
}

// Mouse, key and text actions only queue packets, so true does not mean that the agent has them.
// Waits and pauses block the calling thread, which is the one running executar.
bool SessaoVisitante::Estado::executar_acao(const Acao& acao, size_t indice, FilaEnvio& fila,
                                            Transferencias* transferencias) {
    // Actions are numbered from 1 in the messages, and the value returned lets a case report and
    // leave in one statement.
    auto falha = [&](const std::string& texto) {
        saida.mensagem(fmt::format("ação {}: {}", indice + 1, texto));
        return false;
    };
    auto mouse = [&](uint8_t tipo, uint8_t botao, int16_t delta) {
        fila.colocar(pacote_mouse(tipo, botao, delta, ponteiro_x, ponteiro_y));
    };
    auto tecla = [&](int64_t codigo, bool pressionada) {
        std::vector<uint8_t> p(16);
        size_t total = 0;
        if (codec::pacote_montar_tecla(static_cast<uint16_t>(codigo), pressionada ? 1 : 0, p.data(),
                                       p.size(), &total) == codec::PROTO_OK) {
            p.resize(total);
            fila.colocar(std::move(p));
        }
    };
    switch (acao.tipo) {
        case TipoAcao::mover: {
            uint16_t largura, altura;
            {
                std::lock_guard trava(mutex);
                largura = tela.largura();
                altura = tela.altura();
            }
            // Compared with the size the screen has now, since a frame can change it. On a screen
            // of 1920x1080 the last valid point is (1919, 1079).
            if (acao.numeros[0] >= largura || acao.numeros[1] >= altura)
                return falha(fmt::format("({}, {}) está fora da tela de {}x{}", acao.numeros[0],
                                         acao.numeros[1], largura, altura));
            ponteiro_x = escalar_coordenada(static_cast<uint32_t>(acao.numeros[0]), largura);
            ponteiro_y = escalar_coordenada(static_cast<uint32_t>(acao.numeros[1]), altura);
            mouse(codec::MOUSE_MOVER, 0, 0);
            return true;
        }
        case TipoAcao::clicar:
            mouse(codec::MOUSE_PRESSIONAR, static_cast<uint8_t>(acao.numeros[0]), 0);
            mouse(codec::MOUSE_SOLTAR, static_cast<uint8_t>(acao.numeros[0]), 0);
            return true;
        case TipoAcao::pressionar:
            mouse(codec::MOUSE_PRESSIONAR, static_cast<uint8_t>(acao.numeros[0]), 0);
            return true;
        case TipoAcao::soltar:
            mouse(codec::MOUSE_SOLTAR, static_cast<uint8_t>(acao.numeros[0]), 0);
            return true;
        case TipoAcao::rolar:
        case TipoAcao::rolar_horizontal:
            mouse(acao.tipo == TipoAcao::rolar ? codec::MOUSE_RODA_VERTICAL
                                               : codec::MOUSE_RODA_HORIZONTAL,
                  0, static_cast<int16_t>(acao.numeros[0] * codec::DELTA_RODA_PASSO));
            return true;
        case TipoAcao::tecla:
            // Pressed in the order given and released in reverse, so that for Ctrl, Shift, S the
            // modifiers are down before S and come up after it.
            for (int64_t codigo : acao.numeros)
                tecla(codigo, true);
            for (auto it = acao.numeros.rbegin(); it != acao.numeros.rend(); ++it)
                tecla(*it, false);
            return true;
        case TipoAcao::tecla_pressionar:
            tecla(acao.numeros[0], true);
            return true;
        case TipoAcao::tecla_soltar:
            tecla(acao.numeros[0], false);
            return true;
        case TipoAcao::texto:
            // Pieces are queued one by one, so those before a piece that fails are still sent.
            for (const std::string& parte : dividir_texto(acao.texto)) {
                std::vector<uint8_t> p(codec::TAMANHO_MAXIMO_TEXTO + codec::TAMANHO_CABECALHO);
                size_t total = 0;
                if (codec::pacote_montar_texto(parte.c_str(), p.data(), p.size(), &total) !=
                    codec::PROTO_OK)
                    return falha("texto inválido");
                p.resize(total);
                fila.colocar(std::move(p));
            }
            return true;
        case TipoAcao::esperar_quadros:
        case TipoAcao::esperar_arquivos:
        case TipoAcao::esperar_transferencias:
            return esperar(acao, indice, transferencias);
        case TipoAcao::enviar: {
            if (transferencias == nullptr)
                return falha("transferência de arquivos indisponível nesta sessão");
            std::string erro;
            // Success means that the transfer was started. A script that needs it finished has to
            // follow with esperar_transferencias.
            if (!transferencias->enviar_arquivo(acao.texto, erro))
                return falha(fmt::format("não foi possível enviar \"{}\": {}", acao.texto, erro));
            return true;
        }
        case TipoAcao::cancelar:
            if (transferencias == nullptr)
                return falha("transferência de arquivos indisponível nesta sessão");
            transferencias->cancelar(static_cast<uint32_t>(acao.numeros[0]));
            return true;
        case TipoAcao::salvar: {
            std::string erro;
            bool salvo = false;
            {
                // The lock keeps the reader from changing pixels while the picture is written; new
                // frames wait until it is done.
                std::lock_guard trava(mutex);
                salvo = tela.salvar_png(acao.texto, erro);
            }
            if (!salvo)
                return falha(erro);
            saida.evento(fmt::format("PNG {}", acao.texto));
            return true;
        }
        case TipoAcao::pausa: {
            std::unique_lock trava(mutex);
            // The end of the session or an interruption cuts the pause short. The result is then
            // false, but executar does not count that as a failed action.
            condicao.wait_for(trava, std::chrono::milliseconds(acao.numeros[0]),
                              [&] { return leitura_terminou || interrompido; });
            return !leitura_terminou && !interrompido;
        }
        // executar handles this action itself in both of its loops, before calling here.
        case TipoAcao::sair:
            return false;
    }
    return false;
}

// Blocks its caller from the handshake until the session is over. The final result is stored for
// fim as well as returned.
Desfecho SessaoVisitante::executar() {
    Estado& e = *estado_;
    Desfecho desfecho = e.handshake();
    if (desfecho == Desfecho::encerrada)
        desfecho = e.pedir_sessao();
    {
        std::lock_guard trava(e.mutex);
        if (e.interrompido && desfecho == Desfecho::encerrada && !e.em_sessao) {
            e.saida.mensagem("interrompido antes do início da sessão");
            desfecho = Desfecho::erro;
        }
        e.em_sessao = desfecho == Desfecho::encerrada;
    }
    if (desfecho != Desfecho::encerrada) {
        e.conexao.fechar();
        std::lock_guard trava(e.mutex);
        e.desfecho = desfecho;
        return desfecho;
    }

    std::unique_ptr<Transferencias> transferencias;
    // Created after the handshake because it works on the authenticated channel. Without a factory
    // there is no transfer thread, and enviar and cancelar fail.
    if (e.config.transferencias)
        transferencias = e.config.transferencias(e.canal);
    {
        std::lock_guard trava(e.mutex_transferencias);
        e.transferencias_ativas = transferencias.get();
    }
    bool acao_falhou = false;
    {
        // The reader uses this queue by reference, so it must be joined before this block ends.
        FilaEnvio fila(e.canal, e.confirmacao_us);
        std::thread leitor([&] { e.ler_pacotes(fila); });
        std::thread trabalhador;
        if (transferencias)
            trabalhador = std::thread([&] { e.tratar_transferencias(*transferencias); });

        bool sair = false;
        for (size_t i = 0; i < e.config.acoes.size() && !sair; ++i) {
            {
                std::lock_guard trava(e.mutex);
                if (e.leitura_terminou || e.interrompido)
                    break;
            }
            const Acao& acao = e.config.acoes[i];
            if (acao.tipo == TipoAcao::sair) {
                sair = true;
            } else if (!e.executar_acao(acao, i, fila, transferencias.get())) {
                std::lock_guard trava(e.mutex);
                // An action cut short by the end of the session or by an interruption has not
                // failed; only one that failed with the session still running turns the result
                // into an error.
                acao_falhou = !e.leitura_terminou && !e.interrompido;
                sair = true;
            }
        }
        // Then whatever agir queues, until "sair": without it the session stays a viewer
        // until the agent ends it.
        for (size_t i = e.config.acoes.size(); !sair; ++i) {
            std::unique_lock trava(e.mutex);
            e.condicao.wait(trava, [&] {
                return !e.acoes_pendentes.empty() || e.leitura_terminou || e.interrompido;
            });
            if (e.leitura_terminou || e.interrompido)
                break;
            Acao acao = std::move(e.acoes_pendentes.front());
            e.acoes_pendentes.pop_front();
            // Released because executar_acao takes the mutex itself.
            trava.unlock();
            if (acao.tipo == TipoAcao::sair)
                sair = true;
            else
                e.executar_acao(acao, i, fila, transferencias.get());
        }
        {
            std::unique_lock trava(e.mutex);
            // If the reader is still running, this side is the one ending the session. It must be
            // set before the final packet goes out, so that the reader takes the agent's closing
            // as expected.
            e.fim_local = !e.leitura_terminou;
        }
        if (e.fim_local) {
            fila.colocar(
                montar(codec::pacote_montar_encerrar, codec::MOTIVO_ENCERRADO_PELO_USUARIO), true);
            // The limit applies twice, once for emptying the queue and once for the agent to
            // close, so leaving can take up to twice limite_fim.
            fila.esperar_vazia(e.config.limite_fim);
            // The agent closes once it has read the final packet.
            std::unique_lock trava(e.mutex);
            e.condicao.wait_for(trava, e.config.limite_fim, [&] { return e.leitura_terminou; });
        }
        // Closing first frees a reader or sender blocked on the network; joining either before
        // that could wait forever.
        e.conexao.fechar();
        leitor.join();
        fila.parar();
        {
            std::lock_guard trava(e.mutex);
            // Set after the reader is joined, so no more packets can arrive and the transfer
            // thread ends once its queue is empty.
            e.parar_transferencias = true;
            e.condicao.notify_all();
        }
        if (trabalhador.joinable())
            trabalhador.join();
    }
    if (transferencias) {
        transferencias->encerrar();
        // Called again after encerrar, so transfers that end at this point also get their line.
        e.relatar(transferencias.get());
        std::lock_guard trava(e.mutex_transferencias);
        // The last list is stored and the pointer cleared under one lock, so transferencias()
        // passes from the live list to the stored one without a gap.
        e.ultima_lista = transferencias->listar();
        e.transferencias_ativas = nullptr;
    }

    // Held until the return, so the output callbacks used from here on must not call methods of
    // this session that take the mutex.
    std::lock_guard trava(e.mutex);
    // The agent's reason comes first: if the user ended the session while the technician was
    // leaving, the reason is what gets reported.
    if (e.motivo_fim) {
        e.saida.evento(fmt::format("ENCERRADO motivo={}", *e.motivo_fim));
        e.saida.mensagem(fmt::format("sessão encerrada: {}", texto_motivo(*e.motivo_fim)));
    } else if (e.fim_local && !e.conexao_perdida) {
        e.saida.evento("ENCERRADO local");
    } else {
        e.saida.evento("CONEXAO_PERDIDA");
    }
    e.saida.evento(fmt::format("QUADROS {}", e.quadros));
    bool png_falhou = false;
    if (e.config.png) {
        // Saves the screen as the last applied frame left it; the reader has already stopped.
        if (std::string erro; !e.tela.salvar_png(*e.config.png, erro)) {
            e.saida.mensagem(erro);
            png_falhou = true;
        } else {
            e.saida.evento(fmt::format("PNG {}", e.config.png->string()));
        }
    }
    // An end with a reason from the agent counts as a normal end. A connection lost without one, a
    // failed script action or a PNG that could not be saved makes it an error.
    e.desfecho = acao_falhou || png_falhou || (e.conexao_perdida && !e.motivo_fim)
                     ? Desfecho::erro
                     : Desfecho::encerrada;
    return *e.desfecho;
}

// Returns at once; the action runs on executar's thread after the configured ones. Actions queued
// before the session starts wait for it, and those still queued when it ends are not carried out.
void SessaoVisitante::agir(Acao acao) {
    std::lock_guard trava(estado_->mutex);
    estado_->acoes_pendentes.push_back(std::move(acao));
    estado_->condicao.notify_all();
}

// f runs with the mutex held, so it should be short, and it must not call agir, fim or another
// method that takes the same mutex. New frames wait until it returns.
void SessaoVisitante::com_tela(const std::function<void(const Tela&)>& f) {
    std::lock_guard trava(estado_->mutex);
    f(estado_->tela);
}

// The lock places the change of memory between two frames, not in the middle of one being applied.
bool SessaoVisitante::usar_memoria_da_tela(uint8_t* memoria, uint16_t largura, uint16_t altura) {
    std::lock_guard trava(estado_->mutex);
    return estado_->tela.usar_memoria(memoria, largura, altura);
}

void SessaoVisitante::usar_memoria_propria_da_tela(const uint8_t* memoria) {
    std::lock_guard trava(estado_->mutex);
    estado_->tela.usar_memoria_propria(memoria);
}

// The live list is read with the lock held, so executar cannot destroy the manager meanwhile.
// After the session the stored list is returned; before it, that list is empty.
std::vector<contrato::InfoTransferencia> SessaoVisitante::transferencias() {
    std::lock_guard trava(estado_->mutex_transferencias);
    if (estado_->transferencias_ativas != nullptr)
        return estado_->transferencias_ativas->listar();
    return estado_->ultima_lista;
}

// The acknowledgement time is read outside the mutex, so it may belong to a later or earlier frame
// than the counts. The byte count covers whole frame packets, headers included.
EstatisticasSessao SessaoVisitante::estatisticas() {
    EstatisticasSessao r;
    r.confirmacao_us = estado_->confirmacao_us.load(std::memory_order_relaxed);
    std::lock_guard trava(estado_->mutex);
    r.quadros = estado_->quadros;
    r.bytes_quadros = estado_->bytes_quadros;
    return r;
}

// Meaningful once executar has returned; until then desfecho reads as erro. A refusal takes
// precedence over an end reason, and frase_do_fim turns the result into a sentence.
FimSessao SessaoVisitante::fim() {
    std::lock_guard trava(estado_->mutex);
    FimSessao r;
    r.desfecho = estado_->desfecho.value_or(Desfecho::erro);
    r.motivo = estado_->motivo_recusa ? estado_->motivo_recusa : estado_->motivo_fim;
    r.local = estado_->fim_local && !estado_->conexao_perdida;
    r.conexao_perdida = estado_->conexao_perdida;
    return r;
}

}  // namespace kiv::visitante
