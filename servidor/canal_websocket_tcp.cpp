#include "servidor/canal_websocket_tcp.h"

#include <linux/sockios.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "servidor/analise/quadro_websocket.h"

namespace kiv::servidor {

namespace {

// OpenSSL is asked for at most this much per call.
constexpr size_t LIMITE_TLS = 1048576;
// Small reads (frame headers) fetch up to this much ahead into the leftover buffer.
constexpr size_t LEITURA_ANTECIPADA = 16384;

// How long a close frame that reports a protocol error may take to leave: the peer broke
// the rules, so it gets no patience.
constexpr std::chrono::milliseconds PRAZO_FECHAMENTO_PROTOCOLO{1000};

}  // namespace

TransporteWeb::TransporteWeb(base::Descritor socket, base::Descritor despertar)
    : socket_(std::move(socket)), despertar_(std::move(despertar)) {}

TransporteWeb::~TransporteWeb() {
    fechar();
}

// Shuts the socket down but leaves the descriptor open, so a thread still inside poll, send or
// recv keeps a valid number. The exchange lets one caller through even when several threads close
// at once.
void TransporteWeb::fechar() {
    if (fechado_.exchange(true)) {
        return;
    }
    const uint64_t um = 1;
    // Nothing in this class reads the counter back, so the descriptor stays readable and wakes the
    // waits under way as well as later ones.
    [[maybe_unused]] ssize_t n = write(despertar_.get(), &um, sizeof um);
    shutdown(socket_.get(), SHUT_RDWR);
}

bool TransporteWeb::esperar(short eventos, Prazo prazo) {
    for (;;) {
        if (fechado_.load()) {
            return false;
        }
        int espera = -1;
        if (prazo) {
            // Rounded up: with 0.3 ms left the wait is 1 ms, where truncation would give 0 and
            // report the deadline too early.
            const auto resta =
                std::chrono::ceil<std::chrono::milliseconds>(*prazo - ws::Relogio::now());
            if (resta.count() <= 0) {
                return false;
            }
            // poll takes an int. The cap of 1073741824 ms is about 12 days; a longer wait simply
            // goes round the loop and computes the rest again.
            espera = static_cast<int>(std::min<int64_t>(resta.count(), 1 << 30));
        }
        pollfd p[2] = {{socket_.get(), eventos, 0}, {despertar_.get(), POLLIN, 0}};
        const int r = poll(p, 2, espera);
        if (r < 0) {
            // A signal is not a reason to give up: the next round recomputes the remaining time,
            // so repeated signals do not stretch the deadline.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Looked at before the socket, so closing wins even when data is ready too.
        if (p[1].revents != 0) {
            return false;
        }
        // poll also sets POLLERR and POLLHUP without being asked. They count as ready here, so
        // that the caller's next read or write meets the error itself.
        if (p[0].revents != 0) {
            return true;
        }
    }
}

// Waits in short slices and samples the send queue between them. `progresso` belongs to escrever
// and outlives one call, so the limit covers the silence across several waits of the same write.
bool TransporteWeb::esperar_envio(short eventos, Prazo prazo, int64_t sem_progresso_ms,
                                  ws::Relogio::time_point& progresso) {
    const auto limite = std::chrono::milliseconds(sem_progresso_ms);
    // Looked at this often: room for a write shows only once a good part of the buffer has
    // drained, which on a slow link can take longer than the limit while the peer does
    // read; the send queue shrinking is what tells the peer is taking bytes.
    const auto passo =
        std::chrono::milliseconds(std::clamp<int64_t>(sem_progresso_ms / 8, 10, 1000));
    // No sample yet: the first reading only sets the base, since a single queue length says
    // nothing about movement.
    int fila = -1;
    for (;;) {
        const ws::Relogio::time_point agora = ws::Relogio::now();
        int atual = 0;
        // SIOCOUTQ gives the bytes the peer has not acknowledged yet. From 50000 to 48000 counts
        // as progress; an equal or larger value does not. If the call fails, the last sample stays
        // and only successful writes move the clock.
        if (ioctl(socket_.get(), SIOCOUTQ, &atual) == 0) {
            if (fila >= 0 && atual < fila) {
                progresso = agora;
            }
            fila = atual;
        }
        // Tested before the deadline, so when both have passed the failure is still marked as a
        // stalled peer.
        if (agora >= progresso + limite) {
            esgotado_.store(true);
            return false;
        }
        if (prazo && agora >= *prazo) {
            return false;
        }
        // The slice is an eighth of the limit, kept between 10 and 1000 ms: a limit of 4000 gives
        // 500, 40 gives 10 and 20000 gives 1000. It is cut short when the limit or the deadline
        // comes sooner.
        ws::Relogio::time_point ate = std::min(progresso + limite, agora + passo);
        if (prazo && *prazo < ate) {
            ate = *prazo;
        }
        if (esperar(eventos, ate)) {
            return true;
        }
        // A false from esperar may just be the end of a slice, so the loop goes on unless the
        // transport was closed.
        if (fechado_.load()) {
            return false;
        }
    }
}

// Drives SSL_connect step by step, waiting outside the lock for whichever direction OpenSSL asks
// for, all against one deadline.
bool TransporteWeb::iniciar_tls(SSL_CTX* contexto, const std::string& host,
                                ws::Relogio::time_point prazo, std::string& erro,
                                FalhaConexao& falha) {
    SslPtr ssl(SSL_new(contexto));
    // The host name goes in twice before the handshake: once for the server to pick its
    // certificate (SNI), once for OpenSSL to compare with the certificate it gets.
    if (!ssl || SSL_set_fd(ssl.get(), socket_.get()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), host.c_str()) != 1) {
        // Without the host-name check the certificate would prove nothing: no connection.
        ERR_clear_error();
        falha = FalhaConexao::outra;
        erro = "TLS indisponível.";
        return false;
    }
    // Kept from here on even if the handshake fails: escrever and ler take the TLS path as soon as
    // ssl_ is set and do not fall back to plain text.
    ssl_ = std::move(ssl);
    for (;;) {
        int erro_ssl;
        {
            std::lock_guard trava(mutex_ssl_);
            // SSL_get_error also looks at the thread's error queue, so an old entry would turn a
            // harmless "want read" into a failure. The call and its SSL_get_error stay under one
            // lock, as another call on the object in between would change the answer.
            ERR_clear_error();
            const int r = SSL_connect(ssl_.get());
            if (r == 1) {
                return true;
            }
            erro_ssl = SSL_get_error(ssl_.get(), r);
        }
        bool pronto = false;
        if (erro_ssl == SSL_ERROR_WANT_READ) {
            pronto = esperar(POLLIN, prazo);
        } else if (erro_ssl == SSL_ERROR_WANT_WRITE) {
            pronto = esperar(POLLOUT, prazo);
        }
        // Reached for a fatal TLS error as well as for a deadline or a close; the verification
        // result below sorts out the certificate cases.
        if (!pronto) {
            break;
        }
    }
    long verificacao;
    {
        std::lock_guard trava(mutex_ssl_);
        verificacao = SSL_get_verify_result(ssl_.get());
        ERR_clear_error();
    }
    // An address given as an IP literal is checked as an address (OpenSSL 3), with its own
    // code for a certificate that does not name it.
    const bool outro_nome = verificacao == X509_V_ERR_HOSTNAME_MISMATCH ||
                            verificacao == X509_V_ERR_IP_ADDRESS_MISMATCH;
    falha = verificacao == X509_V_OK ? FalhaConexao::protocolo
            : outro_nome             ? FalhaConexao::certificado_de_outro_nome
                                     : FalhaConexao::certificado_nao_confiavel;
    erro = verificacao != X509_V_OK ? "Conexão com o servidor: certificado do servidor inválido "
                                      "(conexão recusada por segurança)."
                                    : "Conexão com o servidor: falha na conexão segura (TLS).";
    return false;
}

// Loops over partial writes. A false result can come after some bytes have left, so the stream
// cannot be used for another frame afterwards.
bool TransporteWeb::escrever(const uint8_t* dados, size_t tamanho, Prazo prazo,
                             int64_t sem_progresso_ms) {
    // The no-progress clock starts with each call; idle time between two sends does not count
    // against the peer.
    ws::Relogio::time_point progresso = ws::Relogio::now();
    while (tamanho > 0) {
        if (fechado_.load()) {
            return false;
        }
        short espera;
        if (ssl_) {
            // SSL_write takes an int length, which the cap keeps in range: 3000000 bytes go as
            // 1048576, 1048576 and 902848. After a "want" result neither `dados` nor `tamanho` has
            // moved, so the retry repeats the same arguments, as OpenSSL requires by default.
            const int parte = static_cast<int>(std::min(tamanho, LIMITE_TLS));
            int r;
            int erro_ssl = SSL_ERROR_NONE;
            {
                std::lock_guard trava(mutex_ssl_);
                ERR_clear_error();
                r = SSL_write(ssl_.get(), dados, parte);
                if (r <= 0) {
                    erro_ssl = SSL_get_error(ssl_.get(), r);
                }
            }
            if (r > 0) {
                dados += r;
                tamanho -= static_cast<size_t>(r);
                progresso = ws::Relogio::now();
                continue;
            }
            // TLS may need to read before it can write, so the direction to wait for comes from
            // OpenSSL and not from the kind of call.
            if (erro_ssl == SSL_ERROR_WANT_READ) {
                espera = POLLIN;
            } else if (erro_ssl == SSL_ERROR_WANT_WRITE) {
                espera = POLLOUT;
            } else {
                return false;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error;
            // otherwise SIGPIPE would by default end the process.
            const ssize_t r = send(socket_.get(), dados, tamanho, MSG_NOSIGNAL);
            if (r > 0) {
                dados += r;
                tamanho -= static_cast<size_t>(r);
                progresso = ws::Relogio::now();
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                espera = POLLOUT;
            } else {
                return false;
            }
        }
        if (!(sem_progresso_ms > 0 ? esperar_envio(espera, prazo, sem_progresso_ms, progresso)
                                   : esperar(espera, prazo))) {
            return false;
        }
    }
    // A close during the last write still counts as failure, even though all bytes were handed
    // over.
    return !fechado_.load();
}

size_t TransporteWeb::ler(uint8_t* destino, size_t maximo, Prazo prazo) {
    // A zero-length read would give 0, which callers take as the end of the stream, so it is
    // settled before touching the socket.
    if (maximo == 0) {
        return 0;
    }
    for (;;) {
        if (fechado_.load()) {
            return 0;
        }
        short espera;
        // Reading comes before waiting: OpenSSL may already hold decrypted bytes that poll cannot
        // see on the socket, and waiting first could block with data at hand.
        if (ssl_) {
            const int parte = static_cast<int>(std::min(maximo, LIMITE_TLS));
            int r;
            int erro_ssl = SSL_ERROR_NONE;
            {
                std::lock_guard trava(mutex_ssl_);
                ERR_clear_error();
                r = SSL_read(ssl_.get(), destino, parte);
                if (r <= 0) {
                    erro_ssl = SSL_get_error(ssl_.get(), r);
                }
            }
            if (r > 0) {
                return static_cast<size_t>(r);
            }
            if (erro_ssl == SSL_ERROR_WANT_READ) {
                espera = POLLIN;
            } else if (erro_ssl == SSL_ERROR_WANT_WRITE) {
                espera = POLLOUT;
            } else {
                return 0;
            }
        } else {
            const ssize_t r = recv(socket_.get(), destino, maximo, 0);
            if (r > 0) {
                return static_cast<size_t>(r);
            }
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                espera = POLLIN;
            } else {
                // Both an orderly end (recv gives 0) and a real error end here; callers do not
                // learn which.
                return 0;
            }
        }
        if (!esperar(espera, prazo)) {
            return 0;
        }
    }
}

CanalWebSocketTcp::CanalWebSocketTcp(std::unique_ptr<TransporteWeb> transporte,
                                     std::vector<uint8_t> sobra)
    : transporte_(std::move(transporte)), sobra_(std::move(sobra)) {}

CanalWebSocketTcp::~CanalWebSocketTcp() {
    transporte_->fechar();
}

// Takes no mutex_envio_, so it can break off a send that is blocked while holding that mutex.
void CanalWebSocketTcp::fechar() {
    transporte_->fechar();
}

// Zero or a negative value turns the limit off. The value is read once for each frame, so a change
// takes effect with the next one.
void CanalWebSocketTcp::definir_limite_envio(int64_t milissegundos) {
    limite_envio_ms_.store(milissegundos > 0 ? milissegundos : 0);
}

bool CanalWebSocketTcp::envio_esgotado() const {
    return transporte_->envio_esgotado();
}

bool CanalWebSocketTcp::enviar_texto(std::string_view texto) {
    return enviar_quadro(servidor::analise::OPCODE_TEXTO,
                         reinterpret_cast<const uint8_t*>(texto.data()), texto.size());
}

bool CanalWebSocketTcp::enviar_binario(const uint8_t* dados, size_t tamanho) {
    return enviar_quadro(servidor::analise::OPCODE_BINARIO, dados, tamanho);
}

// One lock for the whole frame keeps a pong from the receiving thread from landing inside a frame
// another thread is writing. A failed write may have left half a frame behind, after which the
// peer could not find the next header; hence the close.
bool CanalWebSocketTcp::enviar_quadro(uint8_t opcode, const uint8_t* dados, size_t tamanho) {
    std::lock_guard trava(mutex_envio_);
    if (!escrever_quadro(opcode, dados, tamanho, std::nullopt)) {
        transporte_->fechar();
        return false;
    }
    return true;
}

bool CanalWebSocketTcp::escrever_quadro(uint8_t opcode, const uint8_t* dados, size_t tamanho,
                                        TransporteWeb::Prazo prazo) {
    uint8_t mascara[4];
    // A predictable mask defeats its purpose (RFC 6455, section 10.3): rather no frame.
    if (!ws::preencher_aleatorio(mascara, sizeof mascara)) {
        return false;
    }
    // The mask is part of the header. By RFC 6455 a masked payload of 200 bytes needs 2 + 2 + 4 =
    // 8 header bytes, 208 in total.
    const size_t cabecalho = ws::tamanho_cabecalho_quadro(tamanho);
    const size_t total = cabecalho + tamanho;
    // The buffer grows and does not shrink. It is not zeroed, because header and payload overwrite
    // all of the bytes that are sent.
    if (total > capacidade_quadro_) {
        quadro_ = std::make_unique_for_overwrite<uint8_t[]>(total);
        capacidade_quadro_ = total;
    }
    ws::escrever_cabecalho_quadro(quadro_.get(), opcode, tamanho, mascara);
    // Masks into the frame buffer, leaving the caller's data untouched and letting header and
    // payload leave in a single write.
    ws::aplicar_mascara(quadro_.get() + cabecalho, dados, tamanho, mascara);
    // A frame with its own deadline ignores the no-progress limit, so a late close frame does not
    // set envio_esgotado.
    return transporte_->escrever(quadro_.get(), total, prazo, prazo ? 0 : limite_envio_ms_.load());
}

// Serves leftover bytes first, then the transport. With 40 left over and 300 wanted, 40 are copied
// and 260 are read straight into the destination; if such a read leaves fewer than 64 missing, the
// rest comes through the read-ahead.
bool CanalWebSocketTcp::ler_exato(uint8_t* destino, size_t tamanho) {
    while (tamanho > 0) {
        if (transporte_->fechado()) {
            return false;
        }
        if (pos_sobra_ < sobra_.size()) {
            const size_t n = std::min(tamanho, sobra_.size() - pos_sobra_);
            std::memcpy(destino, sobra_.data() + pos_sobra_, n);
            pos_sobra_ += n;
            destino += n;
            tamanho -= n;
            continue;
        }
        if (tamanho < 64) {
            // Headers and small control payloads: one read serves the next frames too.
            sobra_.resize(LEITURA_ANTECIPADA);
            const size_t n = transporte_->ler(sobra_.data(), sobra_.size(), std::nullopt);
            // Cut to what really arrived, since ler_exato takes the vector's size as the end of
            // valid data. The old content was used up before this read, so nothing is lost.
            sobra_.resize(n);
            pos_sobra_ = 0;
            if (n == 0) {
                return false;
            }
            continue;
        }
        const size_t n = transporte_->ler(destino, tamanho, std::nullopt);
        if (n == 0) {
            return false;
        }
        destino += n;
        tamanho -= n;
    }
    return true;
}

// Clears the output so that a half-assembled message does not reach the caller.
ResultadoMensagem CanalWebSocketTcp::falhar(std::vector<uint8_t>& saida) {
    transporte_->fechar();
    saida.clear();
    return MENSAGEM_FECHADO;
}

ResultadoMensagem CanalWebSocketTcp::falhar_protocolo(std::vector<uint8_t>& saida) {
    // The server learns why (close code 1002) when the frame can go at once: a send under
    // way owns the stream, and a slow reader is not waited for.
    std::unique_lock trava(mutex_envio_, std::try_to_lock);
    if (trava.owns_lock()) {
        // The code travels high byte first: 1002 is 0x03EA, sent as 0x03 and 0xEA.
        const uint8_t codigo[2] = {
            static_cast<uint8_t>(servidor::analise::FECHAMENTO_ERRO_PROTOCOLO >> 8),
            static_cast<uint8_t>(servidor::analise::FECHAMENTO_ERRO_PROTOCOLO & 0xFF)};
        // Calls escrever_quadro directly, because enviar_quadro would lock the mutex this thread
        // already holds. The result does not matter, as the transport is closed next either way.
        escrever_quadro(servidor::analise::OPCODE_FECHAR, codigo, sizeof codigo,
                        ws::Relogio::now() + PRAZO_FECHAMENTO_PROTOCOLO);
    }
    return falhar(saida);
}

// Reads two bytes, then as many more as the parser asks for. An unmasked frame with a 16-bit
// length takes two rounds: 2 bytes, then 2 more to reach 4. Nothing of the payload is consumed.
bool CanalWebSocketTcp::ler_cabecalho(servidor::analise::CabecalhoQuadro& cabecalho, bool& valido) {
    uint8_t bruto[servidor::analise::TAMANHO_MAXIMO_CABECALHO_QUADRO];
    size_t lidos = 0;
    size_t necessario = 2;
    for (;;) {
        if (!ler_exato(bruto + lidos, necessario - lidos)) {
            return false;
        }
        lidos = necessario;
        const servidor::analise::CodigoQuadro c = quadro_ler_cabecalho(bruto, lidos, &cabecalho);
        if (c != servidor::analise::QUADRO_INCOMPLETO) {
            valido = c == servidor::analise::QUADRO_OK;
            return true;
        }
        // The wanted length has to grow and fit in `bruto`; otherwise the loop would stand still,
        // the subtraction would wrap or the read would overrun the array.
        if (cabecalho.tamanho <= lidos || cabecalho.tamanho > sizeof bruto) {
            valido = false;
            return true;
        }
        necessario = cabecalho.tamanho;
    }
}

// Joins fragments into one message and answers control frames on the way. A text frame of 3 bytes
// without the final flag, a ping, then a final continuation of 2 bytes gives one pong and a 5-byte
// MENSAGEM_TEXTO. Pings are answered only while a thread is in this call.
ResultadoMensagem CanalWebSocketTcp::receber_mensagem(std::vector<uint8_t>& saida, size_t maximo) {
    saida.clear();
    int opcode_mensagem = -1;  // none under way
    for (;;) {
        servidor::analise::CabecalhoQuadro q{};
        bool valido = false;
        if (!ler_cabecalho(q, valido)) {
            return falhar(saida);
        }
        if (!valido) {
            return falhar_protocolo(saida);
        }

        // Control frames may come between the fragments of a message, so they go to their own
        // buffer and leave `saida` and `opcode_mensagem` alone.
        if (servidor::analise::opcode_controle(q.opcode)) {
            uint8_t controle[servidor::analise::TAMANHO_MAXIMO_CONTROLE];
            const auto n = static_cast<size_t>(q.carga);  // at most 125, checked by the parser
            if (!ler_exato(controle, n)) {
                return falhar(saida);
            }
            if (q.mascarado) {
                ws::aplicar_mascara(controle, controle, n, q.mascara);
            }
            if (q.opcode == servidor::analise::OPCODE_PING) {
                if (!enviar_quadro(servidor::analise::OPCODE_PONG, controle, n)) {
                    return falhar(saida);
                }
                continue;
            }
            if (q.opcode == servidor::analise::OPCODE_PONG) {
                continue;
            }
            // Answers the close with the peer's own two-byte code and drops any reason text; a
            // close without a code gets an empty one back.
            enviar_quadro(servidor::analise::OPCODE_FECHAR, controle, std::min<size_t>(n, 2));
            return falhar(saida);
        }

        if (q.opcode == servidor::analise::OPCODE_TEXTO ||
            q.opcode == servidor::analise::OPCODE_BINARIO) {
            // A new text or binary frame before the final fragment of the last message breaks the
            // framing.
            if (opcode_mensagem != -1) {
                return falhar_protocolo(saida);
            }
            opcode_mensagem = q.opcode;
        } else if (opcode_mensagem == -1) {
            return falhar_protocolo(saida);  // a continuation with no message under way
        }
        // The limit covers the whole message, and `saida` stays within it, so the subtraction
        // cannot wrap as adding a huge length could. With 8192 allowed and 8000 held, a frame of
        // 193 is refused because 192 are left. The test precedes the resize, so an announced
        // length alone cannot force a large allocation.
        if (q.carga > maximo - saida.size()) {
            return falhar(saida);
        }
        const size_t antes = saida.size();
        const auto n = static_cast<size_t>(q.carga);
        saida.resize(antes + n);
        if (!ler_exato(saida.data() + antes, n)) {
            return falhar(saida);
        }
        if (q.mascarado) {
            ws::aplicar_mascara(saida.data() + antes, saida.data() + antes, n, q.mascara);
        }
        // The type comes from the first frame, as continuation frames carry an opcode of their
        // own.
        if (q.final) {
            return opcode_mensagem == servidor::analise::OPCODE_TEXTO ? MENSAGEM_TEXTO
                                                                      : MENSAGEM_BINARIA;
        }
    }
}

}  // namespace kiv::servidor
