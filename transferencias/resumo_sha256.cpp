/*
 * Computes SHA-256 step by step with OpenSSL, in the calling thread or on a second thread that
 * also does the file I/O. In ResumoSha256Paralelo, atualizar and entregar queue pieces in a ring,
 * and its thread writes them to the partial file, if one is set, and hashes them in order.
 * LeituraComResumo works the other way: its thread reads a file ahead into a byte ring and hashes
 * it while ler copies the bytes out. Ring counters change under a mutex, but the bytes are hashed
 * unlocked because each region belongs to one side until it is counted over. If the ring or thread
 * cannot be had, the same work runs in the caller.
 */
#include "transferencias/resumo_sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "transferencias/armazenamento.h"

namespace kiv::transferencias {

namespace {

// Fetched once: looking the algorithm up by name at every start would cost more than
// hashing a small file.
const EVP_MD* algoritmo() {
    // Static initialisation runs once even with several threads calling; a failed fetch stays
    // null, and reiniciar then leaves every digest invalid.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

ResumoSha256::ResumoSha256() : contexto_(EVP_MD_CTX_new()) {
    reiniciar();
}

ResumoSha256::ResumoSha256(const ResumoSha256& outro) : contexto_(EVP_MD_CTX_new()) {
    *this = outro;
}

ResumoSha256& ResumoSha256::operator=(const ResumoSha256& outro) {
    if (this != &outro) {
        // A copy is valid only if its source was and OpenSSL copied the state, so a failure
        // travels with the copy.
        valido_ = contexto_ != nullptr && outro.valido_ &&
                  EVP_MD_CTX_copy_ex(contexto_, outro.contexto_) == 1;
    }
    return *this;
}

ResumoSha256::~ResumoSha256() {
    EVP_MD_CTX_free(contexto_);
}

void ResumoSha256::reiniciar() {
    // Also the way back from a failed update: valido_ is worked out afresh here.
    valido_ = contexto_ != nullptr && algoritmo() != nullptr &&
              EVP_DigestInit_ex(contexto_, algoritmo(), nullptr) == 1;
}

void ResumoSha256::atualizar(const std::uint8_t* dados, std::size_t tamanho) {
    if (!valido_ || tamanho == 0 || dados == nullptr) {
        return;
    }
    // A failure sticks: later updates are skipped, so a digest with a gap in it is never produced.
    valido_ = EVP_DigestUpdate(contexto_, dados, tamanho) == 1;
}

void ResumoSha256::digesto(std::uint8_t* saida) const {
    if (saida == nullptr) {
        return;
    }
    // Zeros first, so an invalid state gives a defined output.
    std::memset(saida, 0, TAMANHO_RESUMO_SHA256);
    if (!valido_) {
        return;
    }
    // Finalising ends a context, so a copy is finalised and more bytes can still be added to the
    // original afterwards.
    EVP_MD_CTX* copia = EVP_MD_CTX_new();
    unsigned int n = 0;
    if (copia != nullptr && EVP_MD_CTX_copy_ex(copia, contexto_) == 1 &&
        EVP_DigestFinal_ex(copia, saida, &n) == 1 && n == TAMANHO_RESUMO_SHA256) {
        EVP_MD_CTX_free(copia);
        return;
    }
    EVP_MD_CTX_free(copia);
    std::memset(saida, 0, TAMANHO_RESUMO_SHA256);
}

ResumoSha256Paralelo::~ResumoSha256Paralelo() {
    concluir();
}

// Starts the thread on first use and again after concluir. False means the caller must process the
// bytes itself; the next call tries again.
bool ResumoSha256Paralelo::iniciar_thread() {
    if (thread_.joinable()) {
        return true;
    }
    if (!pedacos_) {
        pedacos_.reset(new (std::nothrow) Pedaco[PEDACOS]);
        if (!pedacos_) {
            return false;
        }
    }
    primeiro_ = 0;
    ocupados_ = 0;
    esperando_ = 0;
    encerrar_ = false;
    consumidor_dormindo_ = false;
    produtor_esperando_ = false;
    drenar_ = false;
    try {
        thread_ = std::thread([this] { laco(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ResumoSha256Paralelo::consumir(const std::uint8_t* dados, std::size_t tamanho) {
    // After one failed write nothing more is written, but hashing goes on, so the digest still
    // covers all the bytes.
    if (arquivo_ != nullptr && !falha_gravacao_.load(std::memory_order_relaxed) &&
        !arquivo_->gravar(dados, tamanho)) {
        falha_gravacao_.store(true, std::memory_order_release);
    }
    resumo_.atualizar(dados, tamanho);
}

void ResumoSha256Paralelo::laco() {
    std::unique_lock trava(mutex_);
    for (;;) {
        // Several pieces per wake-up instead of one per chunk: fewer wake-ups for the
        // producer to pay for.
        while (esperando_ < LIMIAR_DESPERTAR &&
               !(esperando_ > 0 && (drenar_ || produtor_esperando_)) && !encerrar_) {
            consumidor_dormindo_ = true;
            cond_dados_.wait(trava);
            consumidor_dormindo_ = false;
        }
        // Without encerrar_ the wait above ends only with bytes waiting, so an empty ring here
        // means the end was asked for.
        if (ocupados_ == 0) {
            return;  // ending, and everything hashed
        }
        // The pieces given so far are this thread's until it counts them hashed; the
        // producer only fills those after them.
        const std::size_t k = ocupados_;
        const std::size_t primeiro = primeiro_;
        esperando_ = 0;
        trava.unlock();
        for (std::size_t i = 0; i < k; ++i) {
            const Pedaco& p = pedacos_[(primeiro + i) % PEDACOS];
            consumir(p.buffer.data() + p.inicio, p.tamanho);
        }
        trava.lock();
        primeiro_ = (primeiro + k) % PEDACOS;
        ocupados_ -= k;
        if (produtor_esperando_) {
            cond_espaco_.notify_one();
        }
    }
}

// consumir reads arquivo_ without the mutex, so set it while no piece is waiting or being
// processed. The file is not owned and must stay valid until the queued pieces are done.
void ResumoSha256Paralelo::definir_gravacao(ArquivoParcial* arquivo) {
    std::lock_guard trava(mutex_);
    arquivo_ = arquivo;
}

std::size_t ResumoSha256Paralelo::reservar(std::unique_lock<std::mutex>& trava) {
    if (ocupados_ == PEDACOS) {
        // Makes the consumer take what is waiting even below LIMIAR_DESPERTAR; otherwise both
        // threads could sleep with the ring full.
        produtor_esperando_ = true;
        if (consumidor_dormindo_) {
            cond_dados_.notify_one();
        }
        cond_espaco_.wait(trava, [this] { return ocupados_ < PEDACOS; });
        produtor_esperando_ = false;
    }
    // First slot after the occupied ones, wrapping round: with primeiro_ = PEDACOS - 1 and
    // ocupados_ = 1 it is slot 0. It is not counted until dar, so there may be only one producer
    // at a time.
    return (primeiro_ + ocupados_) % PEDACOS;
}

void ResumoSha256Paralelo::dar(std::unique_lock<std::mutex>& trava, std::size_t tamanho) {
    ++ocupados_;
    esperando_ += tamanho;
    // Decided under the lock. A consumer that is awake needs no signal, since it checks esperando_
    // again before sleeping.
    const bool acordar = consumidor_dormindo_ && esperando_ >= LIMIAR_DESPERTAR;
    trava.unlock();
    if (acordar) {
        cond_dados_.notify_one();
    }
}

void ResumoSha256Paralelo::atualizar(const std::uint8_t* dados, std::size_t tamanho) {
    if (dados == nullptr || tamanho == 0) {
        return;
    }
    if (!iniciar_thread()) {
        consumir(dados, tamanho);
        return;
    }
    while (tamanho > 0) {
        std::unique_lock trava(mutex_);
        Pedaco& p = pedacos_[reservar(trava)];
        trava.unlock();
        // A piece not yet given is this thread's alone.
        const std::size_t n = std::min(tamanho, TAMANHO_PEDACO);
        // Buffers are allocated on first use and then reused; one swapped in by entregar may be
        // too small and is grown here.
        if (p.buffer.size() < n) {
            try {
                p.buffer.resize(TAMANHO_PEDACO);
            } catch (const std::bad_alloc&) {
                // In order after every byte still waiting.
                esvaziar();
                consumir(dados, tamanho);
                return;
            }
        }
        std::memcpy(p.buffer.data(), dados, n);
        p.inicio = 0;
        p.tamanho = n;
        trava.lock();
        dar(trava, n);
        dados += n;
        tamanho -= n;
    }
}

void ResumoSha256Paralelo::entregar(std::vector<std::uint8_t>& bloco, std::size_t inicio,
                                    std::size_t tamanho) {
    // Subtracting avoids overflow in inicio + tamanho: with 100 bytes and inicio 90, a tamanho of
    // 20 exceeds the 10 left and the call does nothing.
    if (tamanho == 0 || inicio > bloco.size() || tamanho > bloco.size() - inicio) {
        return;
    }
    if (!iniciar_thread()) {
        consumir(bloco.data() + inicio, tamanho);
        return;
    }
    std::unique_lock trava(mutex_);
    Pedaco& p = pedacos_[reservar(trava)];
    // The piece's old buffer was hashed already (or never used): the caller's from now on.
    p.buffer.swap(bloco);
    p.inicio = inicio;
    p.tamanho = tamanho;
    dar(trava, tamanho);
}

// Blocks until every piece given has been written and hashed. Only then may the producer's thread
// call consumir itself or read the digest.
void ResumoSha256Paralelo::esvaziar() {
    if (!thread_.joinable()) {
        return;
    }
    std::unique_lock trava(mutex_);
    if (ocupados_ == 0) {
        return;
    }
    drenar_ = true;
    // The consumer signals cond_espaco_ only while this is set.
    produtor_esperando_ = true;
    if (consumidor_dormindo_) {
        cond_dados_.notify_one();
    }
    cond_espaco_.wait(trava, [this] { return ocupados_ == 0; });
    drenar_ = false;
    produtor_esperando_ = false;
}

void ResumoSha256Paralelo::concluir() {
    if (thread_.joinable()) {
        {
            std::lock_guard trava(mutex_);
            encerrar_ = true;
        }
        cond_dados_.notify_one();
        thread_.join();  // it hashes what is left first
    }
    // Freed only after the join, because laco reads the pieces until it returns.
    pedacos_.reset();
}

void ResumoSha256Paralelo::reiniciar() {
    // First of all: the join lets queued pieces reach the old file and the old digest before both
    // are reset.
    concluir();
    resumo_.reiniciar();
    arquivo_ = nullptr;
    falha_gravacao_.store(false);
}

void ResumoSha256Paralelo::digesto(std::uint8_t* saida) {
    esvaziar();
    // Drained: the thread waits for bytes and touches the state no more until new ones come.
    std::lock_guard trava(mutex_);
    resumo_.digesto(saida);
}

LeituraComResumo::~LeituraComResumo() {
    parar();
}

// Meant for one call per object: parar_, fim_ and erro_ are not cleared here, and assigning over a
// running thread would terminate the process. The descriptor is not closed here and must stay open
// until the reading ends.
void LeituraComResumo::iniciar(int descritor, std::int64_t tamanho) {
    descritor_ = descritor;
    restante_ = std::max<std::int64_t>(tamanho, 0);
    resumo_.reiniciar();
    anel_.reset(new (std::nothrow) std::uint8_t[CAPACIDADE_ANEL]);
    if (anel_) {
        try {
            thread_ = std::thread([this] { laco(); });
            return;
        } catch (const std::system_error&) {
            anel_.reset();
        }
    }
    sem_thread_ = true;
}

namespace {

// Reads up to n bytes, stopping early only at the end of the file; -1 on error.
std::int64_t ler_arquivo(int descritor, std::uint8_t* destino, std::size_t n) {
    std::size_t lido = 0;
    while (lido < n) {
        // read may return less than asked, say 60 of 100 bytes, so the loop asks for the other 40.
        // laco relies on this: a short count means the end of the file.
        const ssize_t r = ::read(descritor, destino + lido, n - lido);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        lido += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(lido);
}

}  // namespace

void LeituraComResumo::laco() {
    std::unique_lock trava(mutex_);
    while (!parar_ && restante_ > 0) {
        // Waits for a worthwhile amount of room rather than waking for each small chunk taken.
        while (!parar_ && CAPACIDADE_ANEL - usados_ < LIMIAR_DESPERTAR) {
            leitor_dormindo_ = true;
            cond_espaco_.wait(trava);
            leitor_dormindo_ = false;
        }
        if (parar_) {
            break;
        }
        // The free room from the end of the waiting bytes is this thread's until it counts
        // what it read there in usados_.
        const std::size_t fim = (inicio_ + usados_) % CAPACIDADE_ANEL;
        // At most a quarter of the ring at a time, so the first chunk is there soon.
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(
            restante_, static_cast<std::int64_t>(std::min(
                           {CAPACIDADE_ANEL - usados_, CAPACIDADE_ANEL - fim, LIMIAR_DESPERTAR}))));
        std::uint8_t* destino = anel_.get() + fim;
        trava.unlock();
        const std::int64_t r = ler_arquivo(descritor_, destino, n);
        if (r > 0) {
            resumo_.atualizar(destino, static_cast<std::size_t>(r));
        }
        trava.lock();
        if (r < 0) {
            erro_ = true;
            break;
        }
        usados_ += static_cast<std::size_t>(r);
        restante_ -= r;
        if (r < static_cast<std::int64_t>(n)) {
            break;  // the file is shorter than it was
        }
        if (tomador_esperando_) {
            cond_dados_.notify_one();
        }
    }
    // Set on every way out, error and stop included, so that a waiting ler wakes and does not
    // sleep again.
    fim_ = true;
    cond_dados_.notify_all();
}

// Blocks until n bytes are copied; fewer means the end of the file, and -1 an error or a stop.
std::int64_t LeituraComResumo::ler(std::uint8_t* destino, std::size_t n) {
    std::unique_lock trava(mutex_);
    if (sem_thread_) {
        if (erro_) {
            return -1;
        }
        const std::size_t pedir = static_cast<std::size_t>(
            std::min<std::int64_t>(restante_, static_cast<std::int64_t>(n)));
        const std::int64_t r = ler_arquivo(descritor_, destino, pedir);
        if (r < 0) {
            erro_ = true;
            return -1;
        }
        resumo_.atualizar(destino, static_cast<std::size_t>(r));
        restante_ -= r;
        return r;
    }
    std::size_t tomados = 0;
    while (tomados < n) {
        while (usados_ == 0 && !fim_ && !erro_) {
            tomador_esperando_ = true;
            cond_dados_.wait(trava);
            tomador_esperando_ = false;
        }
        // Checked before the ring, so after an error or a stop the bytes still waiting are not
        // handed out.
        if (erro_) {
            return -1;
        }
        if (usados_ == 0) {
            break;  // fim_: nothing more will come
        }
        // Copied under the lock: parar may come from another thread at any time.
        const std::size_t k = std::min({n - tomados, usados_, CAPACIDADE_ANEL - inicio_});
        std::memcpy(destino + tomados, anel_.get() + inicio_, k);
        inicio_ = (inicio_ + k) % CAPACIDADE_ANEL;
        usados_ -= k;
        tomados += k;
        if (leitor_dormindo_ && CAPACIDADE_ANEL - usados_ >= LIMIAR_DESPERTAR) {
            cond_espaco_.notify_one();
        }
    }
    return static_cast<std::int64_t>(tomados);
}

void LeituraComResumo::pedir_parada() {
    {
        std::lock_guard trava(mutex_);
        parar_ = true;
        // Makes ler return -1 after a stop, instead of a short count that would look like the end
        // of the file.
        erro_ = true;
    }
    cond_espaco_.notify_all();
    cond_dados_.notify_all();
}

void LeituraComResumo::parar() {
    pedir_parada();
    // Serialises joins from several threads. mutex_ cannot serve for this, as the reader needs it
    // to finish.
    std::lock_guard juntar(juntar_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Take the whole file with ler first, or stop the reading: the reader needs room in the ring to
// finish, and the join waits for it. Without a thread, the digest covers just the bytes ler has
// returned.
void LeituraComResumo::digesto(std::uint8_t* saida) {
    {
        std::lock_guard juntar(juntar_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::lock_guard trava(mutex_);
    resumo_.digesto(saida);
}

}  // namespace kiv::transferencias
