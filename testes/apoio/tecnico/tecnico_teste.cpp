/*
 * Plays the technician's end of one connection to the agent, from the TCP connect to the farewell.
 * A constructor opens or adopts the connection and creates the handshake context. autenticar then
 * exchanges plain packets in a fixed order and hands that context to the channel, so pedir_sessao,
 * resposta_sessao, enviar, receber and sair belong after it. Failures come back as false, an empty
 * packet, nullopt or an unestablished FimHandshake, so a test can check each step. The free
 * functions at the end build packets for enviar, which refuses the empty ones.
 */
#include "testes/apoio/tecnico/tecnico_teste.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "protocolo/codec/pacote.h"

namespace kiv::testes {

using namespace kiv::codec;

using Relogio = std::chrono::steady_clock;

// Starts the connect without blocking and lets poll bound the wait; the descriptor is made
// blocking again only once connected. Each failure after the socket exists closes it, so -1 leaves
// nothing for the caller to release.
int conectar_de(const std::string& origem, std::uint16_t porta, std::chrono::milliseconds limite,
                int recepcao) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (recepcao > 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recepcao, sizeof recepcao);
    }
    // The local port stays 0, so the system picks one and several technicians can share the same
    // origin address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in destino{};
    destino.sin_family = AF_INET;
    destino.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    destino.sin_port = htons(porta);
    if (::inet_pton(AF_INET, origem.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    // Non-blocking, so a full accept queue (its SYN dropped and retried) cannot hold the
    // caller past its limit.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&destino), sizeof destino) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        // poll returning 1 means only that the attempt finished, not that it worked. A refused
        // port also wakes it, and SO_ERROR then holds ECONNREFUSED; a passed limit returns 0.
        pollfd p{fd, POLLOUT, 0};
        int erro = 0;
        socklen_t tamanho = sizeof erro;
        if (::poll(&p, 1, static_cast<int>(limite.count())) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &tamanho) != 0 || erro != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Desfecho desfecho_da_conexao(int descritor, std::chrono::milliseconds limite) {
    // The deadline is fixed once, so an agent that keeps sending cannot stretch the wait. With a
    // limit of 5000 ms and 1200 ms spent, the next poll gets 3800.
    const Relogio::time_point prazo = Relogio::now() + limite;
    std::uint8_t lixo[4096];
    for (;;) {
        const auto resta =
            std::chrono::duration_cast<std::chrono::milliseconds>(prazo - Relogio::now()).count();
        // The cast drops fractions, so less than 1 ms left counts as 0 and ends the wait as
        // aberta.
        if (resta <= 0) {
            return Desfecho::aberta;
        }
        pollfd p{descritor, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(resta));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return Desfecho::aberta;
        }
        // The socket is a blocking one; MSG_DONTWAIT keeps a wakeup without data from holding the
        // call past the deadline. EAGAIN then just returns to poll.
        const ssize_t n = ::recv(descritor, lixo, sizeof lixo, MSG_DONTWAIT);
        if (n == 0) {
            return Desfecho::fechada;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return Desfecho::reiniciada;
        }
    }
}

const char* nome_desfecho(Desfecho d) {
    switch (d) {
        case Desfecho::fechada:
            return "fechada";
        case Desfecho::reiniciada:
            return "reiniciada";
        case Desfecho::aberta:
            // Leaves the switch for the final return, so a value outside the enum still yields a
            // valid string.
            break;
    }
    return "aberta";
}

// When the connect fails, connection, channel and context all stay null and conectado() is false.
// The other methods then report failure, but canal() dereferences the channel and needs
// conectado() checked first.
TecnicoTeste::TecnicoTeste(std::uint16_t porta, const std::string& origem,
                           std::chrono::milliseconds limite, int recepcao) {
    const int fd = conectar_de(origem, porta, limite, recepcao);
    if (fd < 0) {
        return;
    }
    descritor_ = fd;
    conexao_ = std::make_unique<protocolo::ConexaoLinux>(fd, "agente");
    conexao_->definir_timeout(limite.count());
    canal_ = std::make_unique<protocolo::Canal>(*conexao_);
    contexto_ = handshake_criar(PapelHandshake::visitante);
}

TecnicoTeste::TecnicoTeste(std::unique_ptr<protocolo::Conexao> conexao) {
    if (!conexao) {
        return;
    }
    conexao_ = std::move(conexao);
    conexao_->definir_timeout(20000);
    canal_ = std::make_unique<protocolo::Canal>(*conexao_);
    contexto_ = handshake_criar(codec::PapelHandshake::visitante);
}

TecnicoTeste::~TecnicoTeste() {
    if (conexao_) {
        conexao_->fechar();
    }
    // The channel was built on *conexao_ and may have been given contexto_, so it goes before
    // both.
    canal_.reset();
    conexao_.reset();
    handshake_liberar(contexto_);
}

void TecnicoTeste::definir_timeout(std::chrono::milliseconds limite) {
    if (conexao_) {
        conexao_->definir_timeout(limite.count());
    }
}

bool TecnicoTeste::enviar_claro(const std::vector<std::uint8_t>& pacote) {
    return canal_ && canal_->enviar_claro(pacote.data(), pacote.size());
}

// Any mode other than MODO_SENHA_FIXA gets the six-digit hello. The call also advances contexto_,
// which the later handshake steps use, so a hello built here belongs to this object's handshake.
std::vector<std::uint8_t> TecnicoTeste::ola(std::uint32_t modo) {
    if (contexto_ == nullptr) {
        return {};
    }
    std::vector<std::uint8_t> pacote(protocolo::MAXIMO_PACOTE_HANDSHAKE);
    std::size_t total = 0;
    const CodigoProtocolo c =
        modo == MODO_SENHA_FIXA
            ? handshake_visitante_ola_fixa(contexto_, pacote.data(), pacote.size(), &total)
            : handshake_visitante_ola(contexto_, pacote.data(), pacote.size(), &total);
    pacote.resize(c == PROTO_OK ? total : 0);
    return pacote;
}

namespace {

// nullopt means the packet is not a readable PACOTE_ENCERRAR, which lets autenticar go on and
// parse it as a handshake answer.
std::optional<std::uint8_t> motivo_de(const std::vector<std::uint8_t>& pacote) {
    std::uint8_t motivo = 0;
    if (pacote_ler_encerrar(pacote.data(), pacote.size(), &motivo) != PROTO_OK) {
        return std::nullopt;
    }
    return motivo;
}

}  // namespace

FimHandshake TecnicoTeste::autenticar(std::uint32_t modo, const std::string& senha,
                                      const std::optional<std::vector<std::uint8_t>>& chave_fixa) {
    FimHandshake fim;
    if (!canal_ || contexto_ == nullptr) {
        return fim;
    }
    const std::vector<std::uint8_t> primeiro = ola(modo);
    if (primeiro.empty() || !enviar_claro(primeiro)) {
        return fim;
    }
    std::vector<std::uint8_t> resposta;
    if (!canal_->receber_claro(resposta, protocolo::MAXIMO_PACOTE_HANDSHAKE)) {
        return fim;
    }
    // The agent may answer with a plain refusal instead of its handshake packet, so that is looked
    // for first. The test is whether a reason is present, so a reason of 0 also stops here.
    if ((fim.motivo = motivo_de(resposta))) {
        return fim;
    }
    std::uint8_t saida[protocolo::MAXIMO_PACOTE_HANDSHAKE];
    std::size_t total = 0;
    CodigoProtocolo c = PROTO_OK;
    if (modo == MODO_SENHA_FIXA) {
        // Sized before use because senha_fixa_derivar writes through data(). Passing
        // ultima_chave_fixa() back in is fine: the optional parameter holds its own copy, which
        // this assign does not touch.
        chave_fixa_.assign(TAMANHO_CHAVE, 0);
        // A supplied key of the wrong length is ignored and the key is derived from the password
        // and the salt in the agent's answer.
        if (chave_fixa && chave_fixa->size() == TAMANHO_CHAVE) {
            chave_fixa_ = *chave_fixa;
        } else {
            std::uint8_t sal[TAMANHO_SAL_SENHA];
            if (handshake_ler_sal(resposta.data(), resposta.size(), sal) != PROTO_OK ||
                senha_fixa_derivar(senha.c_str(), sal, chave_fixa_.data()) != PROTO_OK) {
                return fim;
            }
        }
        c = handshake_visitante_confirmar_chave(contexto_, resposta.data(), resposta.size(),
                                                chave_fixa_.data(), saida, sizeof saida, &total);
    } else {
        c = handshake_visitante_confirmar(contexto_, resposta.data(), resposta.size(),
                                          senha.c_str(), saida, sizeof saida, &total);
    }
    if (c != PROTO_OK || !canal_->enviar_claro(saida, total) ||
        !canal_->receber_claro(resposta, protocolo::MAXIMO_PACOTE_HANDSHAKE)) {
        return fim;
    }
    if ((fim.motivo = motivo_de(resposta))) {
        return fim;
    }
    if (handshake_visitante_concluir(contexto_, resposta.data(), resposta.size()) != PROTO_OK) {
        return fim;
    }
    // Only after the agent's last answer is verified does the channel get the context; every
    // packet before this went through the plain calls.
    canal_->definir_contexto(contexto_);
    fim.estabelecido = true;
    return fim;
}

bool TecnicoTeste::pedir_sessao(const std::string& computador) {
    std::vector<std::uint8_t> pacote(256);
    std::size_t total = 0;
    if (pacote_montar_pedido_sessao("", computador.c_str(), "", pacote.data(), pacote.size(),
                                    &total) != PROTO_OK) {
        return false;
    }
    pacote.resize(total);
    return enviar(pacote);
}

bool TecnicoTeste::receber(std::vector<std::uint8_t>& pacote, bool& final) {
    return canal_ && canal_->receber(pacote, TAMANHO_MAXIMO_PACOTE, final);
}

// Consumes one packet whatever its type: if another message arrives first, it is lost and the
// result is nullopt.
std::optional<RespostaSessao> TecnicoTeste::resposta_sessao() {
    std::vector<std::uint8_t> pacote;
    bool final = false;
    RespostaSessao resposta{};
    if (!receber(pacote, final) ||
        pacote_ler_resposta_sessao(pacote.data(), pacote.size(), &resposta) != PROTO_OK) {
        return std::nullopt;
    }
    return resposta;
}

bool TecnicoTeste::enviar(const std::vector<std::uint8_t>& pacote, bool final) {
    return canal_ && !pacote.empty() && canal_->enviar(pacote.data(), pacote.size(), final);
}

void TecnicoTeste::sair() {
    std::uint8_t pacote[16];
    std::size_t total = 0;
    if (canal_ && pacote_montar_encerrar(MOTIVO_ENCERRADO_PELO_USUARIO, pacote, sizeof pacote,
                                         &total) == PROTO_OK) {
        canal_->enviar(pacote, total, true);
    }
    if (conexao_) {
        conexao_->encerrar_envio();
        // Reads away what the agent still sends before closing, since closing a TCP socket with
        // unread data resets the connection and could cost the agent the farewell packet.
        desfecho_da_conexao(descritor_, std::chrono::seconds(5));
        conexao_->fechar();
    }
}

std::optional<std::uint8_t> TecnicoTeste::encerrar_claro() {
    std::vector<std::uint8_t> pacote;
    if (!canal_ || !canal_->receber_claro(pacote, protocolo::MAXIMO_PACOTE_HANDSHAKE)) {
        return std::nullopt;
    }
    return motivo_de(pacote);
}

// Reads straight from the socket, past the channel, and a pending byte is consumed, so this
// belongs at the very end. The -1 cannot be mistaken for an errno, as those are positive.
int TecnicoTeste::fim_da_conexao() {
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(descritor_, &byte, 1, 0);
    if (n == 0) {
        return 0;
    }
    return n > 0 ? -1 : errno;
}

namespace {

// Builds into a fresh buffer with `montar`; empty when the builder refuses.
template <class F>
std::vector<std::uint8_t> montado(F montar) {
    // 512 bytes is the capacity each builder is told; the vector is then cut to the length it
    // reports.
    std::vector<std::uint8_t> pacote(512);
    std::size_t total = 0;
    const CodigoProtocolo c = montar(pacote.data(), pacote.size(), &total);
    pacote.resize(c == PROTO_OK ? total : 0);
    return pacote;
}

}  // namespace

std::vector<std::uint8_t> pacote_mouse(std::uint8_t tipo, std::uint8_t botao, std::int16_t delta,
                                       std::uint16_t x, std::uint16_t y) {
    // Filled by position, so the order here must follow the field order of MensagemMouse.
    const MensagemMouse mouse{tipo, botao, delta, x, y};
    return montado([&](std::uint8_t* b, std::size_t n, std::size_t* t) {
        return pacote_montar_mouse(&mouse, b, n, t);
    });
}

std::vector<std::uint8_t> pacote_tecla(std::uint16_t codigo, bool pressionada) {
    return montado([&](std::uint8_t* b, std::size_t n, std::size_t* t) {
        return pacote_montar_tecla(codigo, pressionada ? 1 : 0, b, n, t);
    });
}

// The text is passed as a C string, so it ends at the first NUL inside it.
std::vector<std::uint8_t> pacote_texto(const std::string& texto) {
    return montado([&](std::uint8_t* b, std::size_t n, std::size_t* t) {
        return pacote_montar_texto(texto.c_str(), b, n, t);
    });
}

std::vector<std::uint8_t> pacote_quadro_recebido(std::uint32_t numero) {
    return montado([&](std::uint8_t* b, std::size_t n, std::size_t* t) {
        return pacote_montar_quadro_recebido(numero, b, n, t);
    });
}

}  // namespace kiv::testes
