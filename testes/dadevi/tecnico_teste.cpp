/*
 * Plays the technician's side of the protocol against an agent, one blocking step at a time. A
 * constructor opens or takes over a connection and prepares canal_ and contexto_; autenticar then
 * runs the handshake in clear packets and gives the context to the channel, which pedir_sessao,
 * resposta_sessao, enviar and receber use from then on. Without a connection canal_ stays empty
 * and those steps report failure. The free functions at the end build single packets for a test to
 * send.
 */
#include "testes/dadevi/tecnico_teste.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "protocolo/codec/pacote.h"

namespace kiv::testes {

using namespace kiv::dadevi;

TecnicoTeste::TecnicoTeste(std::uint16_t porta, const char* origem, int recepcao) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // Set before connect, because TCP settles its window scaling while connecting. Zero or less
    // keeps the system's default size.
    if (recepcao > 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recepcao, sizeof recepcao);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, origem, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return;
    }
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    endereco.sin_port = htons(porta);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) {
        ::close(fd);
        return;
    }
    descritor_ = fd;
    conexao_ = std::make_unique<ConexaoLinux>(fd, "agente");
    // In milliseconds: an agent that never answers fails the test after 20 s instead of hanging
    // it.
    conexao_->definir_timeout(20000);
    canal_ = std::make_unique<Canal>(*conexao_);
    contexto_ = handshake_criar(PAPEL_VISITANTE);
}

// A null connection leaves the object unconnected, as a failed connect does in the other
// constructor.
TecnicoTeste::TecnicoTeste(std::unique_ptr<ConexaoTcp> conexao) {
    if (!conexao) {
        return;
    }
    conexao_ = std::move(conexao);
    conexao_->definir_timeout(20000);
    canal_ = std::make_unique<Canal>(*conexao_);
    contexto_ = handshake_criar(PAPEL_VISITANTE);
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

bool TecnicoTeste::enviar_claro(const std::vector<std::uint8_t>& pacote) {
    return canal_ && canal_->enviar_claro(pacote.data(), pacote.size());
}

// Returned rather than sent, so that a test can change bytes of the hello first. Any mode other
// than MODO_SENHA_FIXA builds the session password hello; a failure gives an empty vector.
std::vector<std::uint8_t> TecnicoTeste::ola(std::uint32_t modo) {
    std::vector<std::uint8_t> pacote(MAXIMO_PACOTE_HANDSHAKE);
    std::size_t total = 0;
    const CodigoProtocolo c =
        modo == MODO_SENHA_FIXA
            ? handshake_visitante_ola_fixa(contexto_, pacote.data(), pacote.size(), &total)
            : handshake_visitante_ola(contexto_, pacote.data(), pacote.size(), &total);
    pacote.resize(c == PROTO_OK ? total : 0);
    return pacote;
}

namespace {

// Empty when the packet is not a closing one, which autenticar takes as leave to go on with the
// handshake.
std::optional<std::uint8_t> motivo_de(const std::vector<std::uint8_t>& pacote) {
    std::uint8_t motivo = 0;
    if (pacote_ler_encerrar(pacote.data(), pacote.size(), &motivo) != PROTO_OK) {
        return std::nullopt;
    }
    return motivo;
}

}  // namespace

// estabelecido becomes true only at the last step. On failure, motivo tells a refusal by the agent
// from a lost connection or a packet that could not be built or read, which leave it empty.
FimHandshake TecnicoTeste::autenticar(std::uint32_t modo, const std::string& senha,
                                      const std::optional<std::vector<std::uint8_t>>& chave_fixa) {
    FimHandshake fim;
    if (!canal_ || !enviar_claro(ola(modo))) {
        return fim;
    }
    std::vector<std::uint8_t> resposta;
    if (!canal_->receber_claro(resposta, MAXIMO_PACOTE_HANDSHAKE)) {
        return fim;
    }
    // Assigns and tests at once. The test is for presence, not value, so a reason of 0 would still
    // end the handshake. Refusals given at the hello show up here, such as the lockout (10).
    if ((fim.motivo = motivo_de(resposta))) {
        return fim;
    }
    std::uint8_t saida[MAXIMO_PACOTE_HANDSHAKE];
    std::size_t total = 0;
    CodigoProtocolo c = PROTO_OK;
    if (modo == MODO_SENHA_FIXA) {
        // Kept in a member so that the next attempt can pass the key back as chave_fixa. A refusal
        // at the hello returns before this line and leaves the previous key in place.
        chave_fixa_.assign(TAMANHO_CHAVE, 0);
        // A key of the right size replaces the derivation and senha is then ignored, so it must
        // have been derived with the salt the agent still uses. Any other size falls back to the
        // password.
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
    // The order matters: resposta is reused for the agent's last message, so the confirmation must
    // have been built from its old content by now.
    if (c != PROTO_OK || !canal_->enviar_claro(saida, total) ||
        !canal_->receber_claro(resposta, MAXIMO_PACOTE_HANDSHAKE)) {
        return fim;
    }
    // A wrong password is only known here, after the agent has checked the confirmation: reason 4,
    // against 10 at the hello once locked.
    if ((fim.motivo = motivo_de(resposta))) {
        return fim;
    }
    if (handshake_visitante_concluir(contexto_, resposta.data(), resposta.size()) != PROTO_OK) {
        return fim;
    }
    // Only now, as the packets up to here travel through the clear calls; pedir_sessao and what
    // follows need the context in place.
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

std::optional<RespostaSessao> TecnicoTeste::resposta_sessao() {
    std::vector<std::uint8_t> pacote;
    bool final = false;
    RespostaSessao resposta{};
    // Also empty when the agent sends a closing packet instead of an answer; a test that wants
    // that reason calls receber and reads the packet itself.
    if (!receber(pacote, final) ||
        pacote_ler_resposta_sessao(pacote.data(), pacote.size(), &resposta) != PROTO_OK) {
        return std::nullopt;
    }
    return resposta;
}

bool TecnicoTeste::enviar(const std::vector<std::uint8_t>& pacote, bool final) {
    return canal_ && canal_->enviar(pacote.data(), pacote.size(), final);
}

// For tests that send the hello by hand. Empty both when nothing arrives and when the packet is of
// another kind.
std::optional<std::uint8_t> TecnicoTeste::encerrar_claro() {
    std::vector<std::uint8_t> pacote;
    if (!canal_ || !canal_->receber_claro(pacote, MAXIMO_PACOTE_HANDSHAKE)) {
        return std::nullopt;
    }
    return motivo_de(pacote);
}

int TecnicoTeste::fim_da_conexao() {
    std::uint8_t byte = 0;
    // Reads the socket beneath the channel, so expected packets must be received first: a leftover
    // byte is consumed and gives -1. A clean end gives 0, a reset gives ECONNRESET.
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
    std::vector<std::uint8_t> pacote(512);
    std::size_t total = 0;
    const CodigoProtocolo c = montar(pacote.data(), pacote.size(), &total);
    pacote.resize(c == PROTO_OK ? total : 0);
    return pacote;
}

}  // namespace

std::vector<std::uint8_t> pacote_mouse(std::uint8_t tipo, std::uint8_t botao, std::int16_t delta,
                                       std::uint16_t x, std::uint16_t y) {
    // Filled by position, so it depends on the order of the fields in MensagemMouse.
    const MensagemMouse mouse{tipo, botao, delta, x, y};
    // Capturing by reference holds because montado calls the lambda before it returns.
    return montado([&](std::uint8_t* b, std::size_t n, std::size_t* t) {
        return pacote_montar_mouse(&mouse, b, n, t);
    });
}

std::vector<std::uint8_t> pacote_tecla(std::uint16_t codigo, bool pressionada) {
    return montado([&](std::uint8_t* b, std::size_t n, std::size_t* t) {
        return pacote_montar_tecla(codigo, pressionada ? 1 : 0, b, n, t);
    });
}

std::vector<std::uint8_t> pacote_texto(const std::string& texto) {
    return montado([&](std::uint8_t* b, std::size_t n, std::size_t* t) {
        // Passed as a C string, so the text ends at its first null character.
        return pacote_montar_texto(texto.c_str(), b, n, t);
    });
}

std::vector<std::uint8_t> pacote_quadro_recebido(std::uint32_t numero) {
    return montado([&](std::uint8_t* b, std::size_t n, std::size_t* t) {
        return pacote_montar_quadro_recebido(numero, b, n, t);
    });
}

}  // namespace kiv::testes
