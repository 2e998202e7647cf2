// An agent written in the test on the shared protocol library, and the tool's session run
// in the background, so each test scripts the agent's side packet by packet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/canal.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/tcp_linux.h"
#include "visitante/conexao_cliente.h"
#include "visitante/sessao.h"

namespace kiv::testes::visitante {

using namespace kiv::protocolo;
using namespace kiv::codec;
using namespace kiv::visitante;
using namespace kiv::protocolo;
using namespace kiv::codec;
using namespace kiv::visitante;

inline constexpr auto LIMITE = std::chrono::seconds(30);

struct Liberar {
    void operator()(ContextoHandshake* c) const { handshake_liberar(c); }
};

// A loopback listener on an ephemeral port; `buffer_recepcao` > 0 shrinks the receive
// buffer of accepted sockets, so a peer's sends block soon when the agent stops reading.
class Escuta {
  public:
    explicit Escuta(int buffer_recepcao = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (buffer_recepcao > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_recepcao, sizeof buffer_recepcao);
        sockaddr_in e{};
        e.sin_family = AF_INET;
        e.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t t = sizeof e;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&e), sizeof e) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&e), &t) != 0)
            ADD_FAILURE() << "escuta: " << std::strerror(errno);
        porta_ = ntohs(e.sin_port);
    }
    ~Escuta() { ::close(fd_); }
    uint16_t porta() const { return porta_; }

    // Null when nobody connects within LIMITE.
    std::unique_ptr<Conexao> aceitar() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(LIMITE).count())) != 1) {
            ADD_FAILURE() << "ninguém se conectou";
            return nullptr;
        }
        int d = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (d < 0)
            return nullptr;
        auto c = std::make_unique<ConexaoLinux>(d, "127.0.0.1");
        // A fault that loses a packet fails the test instead of hanging it.
        c->definir_timeout(30000);
        return c;
    }

    // The tool's end, connected by hand; `buffer_envio` > 0 shrinks its send buffer.
    std::unique_ptr<Conexao> conectar(int buffer_envio = 0) {
        int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (buffer_envio > 0)
            ::setsockopt(d, SOL_SOCKET, SO_SNDBUF, &buffer_envio, sizeof buffer_envio);
        sockaddr_in e{};
        e.sin_family = AF_INET;
        e.sin_port = htons(porta_);
        e.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(d, reinterpret_cast<sockaddr*>(&e), sizeof e) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
            ::close(d);
            return nullptr;
        }
        return std::make_unique<ConexaoLinux>(d, "127.0.0.1");
    }

  private:
    int fd_ = -1;
    uint16_t porta_ = 0;
};

// The agent's end of one connection.
struct Agente {
    std::unique_ptr<Conexao> conexao;
    std::unique_ptr<Canal> canal;
    std::unique_ptr<ContextoHandshake, Liberar> contexto{handshake_criar(PapelHandshake::dadevi)};
    std::vector<uint8_t> pacote;
    uint32_t modo = 0;
    PedidoSessao pedido{};

    // A null connection (nobody connected) makes every step below fail.
    explicit Agente(std::unique_ptr<Conexao> c) : conexao(std::move(c)) {
        if (conexao)
            canal = std::make_unique<Canal>(*conexao);
    }

    bool receber_ola() {
        if (!canal || !canal->receber_claro(pacote, MAXIMO_PACOTE_HANDSHAKE))
            return false;
        modo = handshake_modo_do_ola(pacote.data(), pacote.size());
        return true;
    }

    // The rest of the handshake after receber_ola; returns the confirmation step's code
    // (7 means the technician's password was wrong and reason 4 was sent).
    int concluir_handshake(const char* senha, const uint8_t* sal_fixo = nullptr,
                           const uint8_t* chave_fixa = nullptr) {
        uint8_t saida[MAXIMO_PACOTE_HANDSHAKE];
        size_t total = 0;
        int c = sal_fixo
                    ? handshake_dadevi_responder_fixa(contexto.get(), pacote.data(), pacote.size(),
                                                      sal_fixo, saida, sizeof saida, &total)
                    : handshake_dadevi_responder(contexto.get(), pacote.data(), pacote.size(),
                                                 saida, sizeof saida, &total);
        if (c != PROTO_OK)
            return c;
        if (!canal->enviar_claro(saida, total) ||
            !canal->receber_claro(pacote, MAXIMO_PACOTE_HANDSHAKE))
            return -1;
        c = chave_fixa
                ? handshake_dadevi_confirmar_chave(contexto.get(), pacote.data(), pacote.size(),
                                                   chave_fixa, saida, sizeof saida, &total)
                : handshake_dadevi_confirmar(contexto.get(), pacote.data(), pacote.size(), senha,
                                             saida, sizeof saida, &total);
        if (c == PROTO_SENHA_INCORRETA)
            canal->enviar_encerrar_claro(MOTIVO_SENHA_INCORRETA);
        if (c != PROTO_OK)
            return c;
        if (!canal->enviar_claro(saida, total))
            return -1;
        canal->definir_contexto(contexto.get());
        return PROTO_OK;
    }

    bool receber_pedido() {
        bool final = false;
        return canal && canal->receber(pacote, MAXIMO_PACOTE_VISITANTE, final) &&
               pacote_ler_pedido_sessao(pacote.data(), pacote.size(), &pedido) == PROTO_OK;
    }

    // Handshake (mode 0) and session request, then the session accepted with that size.
    bool admitir(const char* senha, uint16_t largura, uint16_t altura) {
        return receber_ola() && concluir_handshake(senha) == PROTO_OK && receber_pedido() &&
               canal->enviar_resposta_sessao(1, 0, largura, altura);
    }

    // Next encrypted packet from the tool; false when the stream ended or broke.
    bool receber(bool& final) {
        return canal && canal->receber(pacote, MAXIMO_PACOTE_VISITANTE, final);
    }

    // Reads until the tool's final packet, then closes as the agent does; true when that
    // packet was PACOTE_ENCERRAR.
    bool ate_o_fim() {
        bool final = false;
        while (!final && receber(final)) {
        }
        bool encerrar = final && !pacote.empty() && pacote[0] == PACOTE_ENCERRAR;
        if (conexao)
            conexao->fechar();
        return encerrar;
    }

    // Reads until the peer closes (what a refusing agent does before closing, so its
    // refusal is not lost to a reset).
    void esperar_fechamento() {
        uint8_t b;
        while (conexao && conexao->ler(&b, 1)) {
        }
    }

    ~Agente() {
        if (conexao)
            conexao->fechar();
    }
};

// One JPEG of a rectangle filled by `cor` (x, y) -> RGB, 4:4:4 at high quality.
template <typename Cor>
std::vector<uint8_t> jpeg(int largura, int altura, Cor cor) {
    std::vector<uint8_t> rgb(size_t(largura) * altura * 3);
    for (int y = 0; y < altura; ++y)
        for (int x = 0; x < largura; ++x) {
            auto [r, g, b] = cor(x, y);
            uint8_t* p = &rgb[(size_t(y) * largura + x) * 3];
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
    tjhandle h = tjInitCompress();
    unsigned char* saida = nullptr;
    unsigned long tamanho = 0;
    int r = tjCompress2(h, rgb.data(), largura, 0, altura, TJPF_RGB, &saida, &tamanho, TJSAMP_444,
                        98, 0);
    std::vector<uint8_t> dados;
    if (r == 0)
        dados.assign(saida, saida + tamanho);
    else
        ADD_FAILURE() << "tjCompress2: " << tjGetErrorStr2(h);
    tjFree(saida);
    tjDestroy(h);
    return dados;
}

struct Bloco {
    uint16_t x, y, largura, altura;
    std::vector<uint8_t> jpeg;
};

inline std::vector<uint8_t> quadro(uint32_t numero, uint16_t largura, uint16_t altura,
                                   const std::vector<Bloco>& blocos) {
    size_t capacidade = TAMANHO_QUADRO_VAZIO;
    for (const auto& b : blocos)
        capacidade += TAMANHO_CABECALHO_BLOCO + b.jpeg.size();
    std::vector<uint8_t> p(capacidade);
    size_t total = 0;
    EXPECT_EQ(pacote_montar_quadro(numero, largura, altura, p.data(), p.size(), &total), PROTO_OK);
    for (const auto& b : blocos) {
        BlocoQuadro d{
            b.x, b.y, b.largura, b.altura, CODIFICACAO_JPEG, static_cast<uint32_t>(b.jpeg.size()),
            0};
        EXPECT_EQ(pacote_adicionar_bloco(p.data(), p.size(), &total, &d, b.jpeg.data()), PROTO_OK);
    }
    p.resize(total);
    return p;
}

// The tool's session on a thread of its own, with its event lines collected.
class Visitante {
  public:
    Visitante(std::unique_ptr<Conexao> conexao, ConfigSessao& config)
        : conexao_(std::move(conexao)),
          saida_([this](const std::string& l) { guardar(l, true); },
                 [this](const std::string& l) { guardar(l, false); }),
          sessao_(*conexao_, config, saida_) {
        thread_ = std::thread([this] {
            Desfecho d = sessao_.executar();
            std::lock_guard t(mutex_);
            desfecho_ = d;
            condicao_.notify_all();
        });
    }
    ~Visitante() {
        conexao_->fechar();
        thread_.join();
    }

    // Waits for the end of the session.
    std::optional<Desfecho> desfecho() {
        std::unique_lock t(mutex_);
        condicao_.wait_for(t, LIMITE, [&] { return desfecho_.has_value(); });
        return desfecho_;
    }
    // Waits for an event line equal to `linha`.
    bool esperar_evento(const std::string& linha) {
        std::unique_lock t(mutex_);
        return condicao_.wait_for(t, LIMITE, [&] {
            return std::find(eventos_.begin(), eventos_.end(), linha) != eventos_.end();
        });
    }
    std::vector<std::string> eventos() {
        std::lock_guard t(mutex_);
        return eventos_;
    }
    std::string mensagens() {
        std::lock_guard t(mutex_);
        std::string s;
        for (const auto& m : mensagens_)
            s += m + "\n";
        return s;
    }
    void interromper() { sessao_.interromper(); }
    SessaoVisitante& sessao() { return sessao_; }

  private:
    void guardar(const std::string& linha, bool evento) {
        std::lock_guard t(mutex_);
        (evento ? eventos_ : mensagens_).push_back(linha);
        condicao_.notify_all();
    }

    std::unique_ptr<Conexao> conexao_;
    std::mutex mutex_;
    std::condition_variable condicao_;
    std::vector<std::string> eventos_;
    std::vector<std::string> mensagens_;
    std::optional<Desfecho> desfecho_;
    Saida saida_;
    SessaoVisitante sessao_;
    std::thread thread_;  // last
};

inline std::vector<Acao> acoes(const std::string& roteiro) {
    std::string erro;
    auto a = interpretar_acoes(roteiro, erro);
    EXPECT_TRUE(a) << erro;
    return a.value_or(std::vector<Acao>{});
}

// The tool's own connection to the listener, as the tool makes it (5 s to connect).
inline std::unique_ptr<Conexao> ligar(Escuta& escuta) {
    std::string erro;
    auto c = conectar(Destino{"127.0.0.1", escuta.porta()}, std::chrono::seconds(5), erro);
    EXPECT_TRUE(c) << erro;
    return c;
}

// The tool's session on `config` connected to a fresh listener, and the agent's end of
// that connection; `config` must outlive it. buffer > 0 shrinks the agent's receive and the
// tool's send buffers to that size, so both ends' sends block soon.
struct SessaoEmPar {
    explicit SessaoEmPar(ConfigSessao& config, int buffer = 0)
        : escuta(buffer),
          v(buffer > 0 ? escuta.conectar(buffer) : ligar(escuta), config),
          a(escuta.aceitar()) {}
    Escuta escuta;
    Visitante v;
    Agente a;
};

// One session per test: `config` holds the session password and the computer name "t";
// the test sets the rest, then `auto [v, a] = iniciar();` starts the tool and accepts it.
class TesteDeSessao : public ::testing::Test {
  public:
    static constexpr char SENHA[] = "042042";

  protected:
    TesteDeSessao() {
        config.senha.definir(SENHA);
        config.nome_computador = "t";
    }

    struct Lados {
        Visitante& v;
        Agente& a;
    };
    Lados iniciar(int buffer = 0) {
        par_.emplace(config, buffer);
        return {par_->v, par_->a};
    }

    ConfigSessao config;

  private:
    std::optional<SessaoEmPar> par_;  // after config, which it uses until it ends
};

}  // namespace kiv::testes::visitante
