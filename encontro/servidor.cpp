#include "encontro/servidor.h"

#include <openssl/ssl.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "encontro/cadastro.h"
#include "encontro/diario.h"
#include "encontro/prontidao.h"
#include "encontro/tentativas.h"

namespace kiv::encontro {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto como_tupla = net::as_tuple(net::use_awaitable);
constexpr size_t MAXIMO_MENSAGEM_CONTROLE = 16384;
constexpr auto LIMITE_PEDIDO = 10s;        // TLS handshake and HTTP request
constexpr auto LIMITE_REGISTRO = 10s;      // the agent's "registrar"
constexpr auto LIMITE_ENTRADA = 10s;       // the technician's "entrar"
constexpr auto LIMITE_PEDIDO_ID = 60s;     // the technician's "conectar"
constexpr auto LIMITE_RESULTADO = 3s;      // the agent's outcome after its tunnel closed
constexpr size_t FILA_MAXIMA_AGENTE = 16;  // text messages waiting to reach one agent
// Threads by default: one per core up to this. Handshakes and session starts spread over
// them; a session's relay runs on one of them (its tunnel joins its technician's loop).
constexpr unsigned LINHAS_PADRAO = 4;

int64_t agora_unix() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::string formatar_id(const std::string& id) {
    return id.size() == 9 ? id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6) : id;
}

bool id_valido(const std::string& id) {
    return id.size() == 9 && id[0] >= '1' && id[0] <= '9' &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool token_valido(std::string_view t) {
    return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string novo_token() {
    uint8_t bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return std::string(hex, 64);
}

// A member of a JSON object as text; anything else reads as empty.
std::string membro(const json& j, const char* nome) {
    if (!j.is_object())
        return {};
    auto it = j.find(nome);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string compacto(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string mensagem_erro(std::string_view codigo, std::string_view texto) {
    return compacto(json{{"tipo", "erro"}, {"codigo", codigo}, {"mensagem", texto}});
}

// The WebSocket stream reads each frame first into a small buffer of its own, where the
// payload is unmasked in place and stays after it was handed on, until later frames happen
// to overwrite it. The stream offers no way to clear it, so its private state is reached
// through an explicit instantiation (where access checks do not apply) and every byte not
// waiting to be read is zeroed; bytes of a frame that arrived behind the message are kept.
using WsTcp = websocket::stream<beast::tcp_stream>;
using WsTls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
void apagar_leitura_interna(WsTcp& ws);
void apagar_leitura_interna(WsTls& ws);

template <class Ws, auto Impl>
struct AcessoLeitura {
    friend void apagar_leitura_interna(Ws& ws) {
        auto& impl = ws.*Impl;
        if (!impl)
            return;
        auto& b = impl->rd_buf;
        for (auto m : beast::buffers_range(b.prepare(b.capacity() - b.size())))
            sodium_memzero(m.data(), m.size());
    }
};
template struct AcessoLeitura<WsTcp, &WsTcp::impl_>;
template struct AcessoLeitura<WsTls, &WsTls::impl_>;

// The TLS stream keeps two 17 KiB buffers for ciphertext on their way to and from the
// socket, filled with zeros up front, so all of it is resident from the start. An agent's
// connection carries small JSON messages and then sits idle for hours: with thousands of
// them those buffers would be most of the server's memory. The stream has no setting for
// their size, so its private state is reached as above, and they are replaced by small ones
// while nothing is in flight (any ciphertext already read and not yet decrypted is kept).
using TlsBeast = beast::ssl_stream<beast::tcp_stream>;
using TlsAsio = net::ssl::stream<beast::tcp_stream>;
net::ssl::detail::stream_core& nucleo_tls(TlsBeast& s);

template <auto Pilha, auto Nucleo>
struct AcessoTls {
    friend net::ssl::detail::stream_core& nucleo_tls(TlsBeast& s) {
        return (*(s.*Pilha)).next_layer().*Nucleo;
    }
};
template struct AcessoTls<&TlsBeast::p_, &TlsAsio::core_>;

// Between OpenSSL and those buffers sits a pair of memory BIOs made with the default size:
// 17 KiB each way, allocated by the handshake and kept for the connection's life. Reached
// the same way, and replaced by a small pair once nothing waits in either.
BIO*& bio_externo(net::ssl::detail::engine& e);

template <auto Bio>
struct AcessoBio {
    friend BIO*& bio_externo(net::ssl::detail::engine& e) { return e.*Bio; }
};
template struct AcessoBio<&net::ssl::detail::engine::ext_bio_>;

// A session's tunnel is moved to its technician's loop once its token is known (see
// `atender_tunel`): that means a TLS stream of its own on the other loop around the same
// OpenSSL session. The stream offers no way to build it from an existing session, while the
// layer inside it does: reached the same way, and replaced.
using PilhaTls = beast::flat_stream<TlsAsio>;
std::unique_ptr<PilhaTls>& pilha_tls(TlsBeast& s);

template <auto Pilha>
struct AcessoPilha {
    friend std::unique_ptr<PilhaTls>& pilha_tls(TlsBeast& s) { return s.*Pilha; }
};
template struct AcessoPilha<&TlsBeast::p_>;

constexpr size_t BUFFER_TLS_AGENTE = 2048;

bool trocar_bios(net::ssl::detail::engine& motor, size_t entrada, size_t saida) {
    BIO*& externo = bio_externo(motor);
    if (BIO_ctrl_pending(externo) != 0 || BIO_ctrl_wpending(externo) != 0)
        return false;
    BIO* novo_interno = nullptr;
    BIO* novo_externo = nullptr;
    if (BIO_new_bio_pair(&novo_interno, saida, &novo_externo, entrada) != 1)
        return false;
    // The session owns its side of the pair (this frees the old one); the stream owns the
    // other.
    SSL_set_bio(motor.native_handle(), novo_interno, novo_interno);
    BIO_free(externo);
    externo = novo_externo;
    return true;
}

void trocar_buffers_tls(TlsBeast& s, size_t tamanho, size_t saida) {
    auto& n = nucleo_tls(s);
    trocar_bios(n.engine_, tamanho, saida);
    const size_t pendente = n.input_.size();
    if (pendente > tamanho)
        return;
    std::vector<unsigned char> entrada(tamanho);
    if (pendente)
        std::memcpy(entrada.data(), n.input_.data(), pendente);
    n.input_buffer_space_.swap(entrada);
    n.input_buffer_ = net::buffer(n.input_buffer_space_);
    n.input_ = net::buffer(n.input_buffer_space_.data(), pendente);
    std::vector<unsigned char>(saida).swap(n.output_buffer_space_);
    n.output_buffer_ = net::buffer(n.output_buffer_space_);
}

void encolher_buffers_tls(TlsBeast& s) {
    trocar_buffers_tls(s, BUFFER_TLS_AGENTE, BUFFER_TLS_AGENTE);
}

// A relayed message is written 64 KiB at a time (asio's limit for one write of a composed
// write). With the stream's defaults each of those writes seals one 16 KiB record and sends
// it on its own, and each read takes one record: four times the system calls and loopback
// packets per MiB, which cost more than the cipher itself. So a relay's two ends get room
// for four records each way, and OpenSSL seals the whole write before the stream sends it.
// Only on streams with nothing in flight (the buffers are replaced, not grown).
constexpr size_t BUFFER_TLS_RETRANSMISSAO = 72 * 1024;

void preparar_retransmissao_tls(TlsBeast& s) {
    trocar_buffers_tls(s, BUFFER_TLS_RETRANSMISSAO, BUFFER_TLS_RETRANSMISSAO);
    SSL_clear_mode(s.native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE);
}

// Whether bytes the peer sent after what was read so far already sit in the TLS stream:
// ciphertext read from the socket and not yet decrypted, or decrypted and not yet handed on.
// A stream rebuilt around the same session would start without them.
bool bytes_retidos_tls(TlsBeast& s) {
    auto& n = nucleo_tls(s);
    BIO* externo = bio_externo(n.engine_);
    return n.input_.size() != 0 || BIO_ctrl_pending(externo) != 0 ||
           BIO_ctrl_wpending(externo) != 0 || SSL_has_pending(n.engine_.native_handle()) != 0;
}

// The socket of a connection taken from its loop's reactor and given to the reactor of
// `destino`. Released rather than duplicated: the old reactor must drop the descriptor from
// its epoll set, which a second descriptor on the same socket would keep it in. Null, with
// the connection closed, when the other reactor cannot take it.
std::optional<tcp::socket> socket_em(tcp::socket& socket, const net::any_io_executor& destino) {
    boost::system::error_code ec;
    const auto protocolo = socket.local_endpoint(ec).protocol();
    if (ec)
        return std::nullopt;
    const int descritor = socket.release(ec);
    if (ec)
        return std::nullopt;
    tcp::socket novo(destino);
    novo.assign(protocolo, descritor, ec);
    if (ec) {
        ::close(descritor);
        return std::nullopt;
    }
    return novo;
}

// The same connection served from `destino`: the socket moves to that loop's reactor, and a
// TLS stream there takes over the OpenSSL session with all it negotiated. The stream's own
// buffers start empty, so the caller first makes sure nothing waits in the old ones
// (`bytes_retidos_tls`). None, with the connection closed, when the socket could not move.
std::optional<TlsBeast> mudar_de_linha(TlsBeast& fluxo, const net::any_io_executor& destino,
                                       ssl::context& contexto) {
    // The old stream frees its session when it goes: it keeps a reference of its own, and
    // the new stream owns the one it is handed.
    SSL* sessao = fluxo.native_handle();
    if (SSL_up_ref(sessao) != 1)
        return std::nullopt;
    std::unique_ptr<SSL, decltype(&SSL_free)> dona(sessao, &SSL_free);
    auto novo = socket_em(beast::get_lowest_layer(fluxo).socket(), destino);
    if (!novo)
        return std::nullopt;
    // Made with a fresh session from the context, replaced at once by the one around the
    // connection (which then gets a new memory BIO pair: the old pair was empty). The old
    // stream, when it goes, frees its BIO and drops its reference.
    std::optional<TlsBeast> outro(std::in_place, beast::tcp_stream(std::move(*novo)), contexto);
    auto& pilha = pilha_tls(*outro);
    auto camada = std::move(pilha->next_layer().next_layer());
    pilha = std::make_unique<PilhaTls>(std::move(camada), dona.release());
    return outro;
}

std::optional<beast::tcp_stream> mudar_de_linha(beast::tcp_stream& fluxo,
                                                const net::any_io_executor& destino) {
    auto novo = socket_em(fluxo.socket(), destino);
    if (!novo)
        return std::nullopt;
    return std::optional<beast::tcp_stream>(std::in_place, std::move(*novo));
}

// The server's order of TLS 1.3 suites, not the client's: a relay costs the server one
// decryption and one encryption of every byte, and the clients all offer the three.
// ChaCha20-Poly1305 first: with the OpenSSL this server is built on, on the machines it was
// measured on, it seals 1.3-1.5 times faster than AES-256-GCM (the clients' first choice),
// and the server spends about 7 % less CPU per relayed MiB; the same family as the sessions'
// own cipher. AES-128-GCM next, for a client without it.
bool preferir_suites(SSL_CTX* ctx) {
    if (SSL_CTX_set_ciphersuites(ctx,
                                 "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
                                 "TLS_AES_256_GCM_SHA384") != 1)
        return false;
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    return true;
}

std::shared_ptr<ssl::context> carregar_tls(const Configuracao& c, std::string& erro) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (!preferir_suites(ctx->native_handle())) {
        erro = "as cifras TLS 1.3 não foram aceitas pelo OpenSSL";
        return nullptr;
    }
    // Idle connections give their record buffers back: thousands of agents sit idle.
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // No client resumes a session (agents and technicians make a full handshake each time):
    // no session kept per connection in the cache, and no tickets written after each
    // handshake.
    SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx->native_handle(), 0);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(c.certificado.string(), ec);
    if (ec) {
        erro = fmt::format("não foi possível carregar o certificado {} ({})",
                           c.certificado.string(), ec.message());
        return nullptr;
    }
    ctx->use_private_key_file(c.chave.string(), ssl::context::pem, ec);
    if (ec) {
        erro = fmt::format("não foi possível carregar a chave {} ({})", c.chave.string(),
                           ec.message());
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
        erro = fmt::format("a chave {} não corresponde ao certificado {}", c.chave.string(),
                           c.certificado.string());
        return nullptr;
    }
    return ctx;
}

// Closes a connection's socket when a deadline passes before `cancelar` (a step that must
// finish in time: registration, login).
class Vigia {
  public:
    template <class Fechar>
    Vigia(net::any_io_executor ex, std::chrono::steady_clock::duration limite, Fechar fechar)
        : timer_(ex, limite) {
        timer_.async_wait([fechar](boost::system::error_code ec) {
            if (!ec)
                fechar();
        });
    }
    ~Vigia() { timer_.cancel(); }
    void cancelar() { timer_.cancel(); }

  private:
    net::steady_timer timer_;
};

struct Metricas {
    uint64_t sessoes_total = 0;
    uint64_t registros_total = 0;
    uint64_t tuneis_mudados = 0;        // tunnels moved to their technician's loop
    uint64_t sessoes_entre_linhas = 0;  // sessions whose two ends were served on two loops
    std::map<std::string, uint64_t> recusas;
};

// Runs `f` on the executor (a connection's loop) that owns what it touches.
template <class F>
void na_linha(const net::any_io_executor& ex, F&& f) {
    net::post(ex, std::forward<F>(f));
}

template <bool TLS>
class Nucleo final : public Servidor {
    using Fluxo = std::conditional_t<TLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

    // One accepted WebSocket. The TLS context it was made with lives as long as it does.
    // Its stream's executor is one thread's event loop: every operation on it, and every
    // coroutine that serves it, runs there, one at a time. Other connections reach it only
    // by posting to that loop.
    struct Conexao {
        std::shared_ptr<ssl::context> contexto;
        websocket::stream<Fluxo> ws;
        std::string endereco;
        Conexao(std::shared_ptr<ssl::context> c, Fluxo&& f, std::string e)
            : contexto(std::move(c)), ws(std::move(f)), endereco(std::move(e)) {}
        net::any_io_executor linha() { return ws.get_executor(); }
        // On the connection's own loop.
        void derrubar() {
            boost::system::error_code ec;
            beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(ws).close();
        }
    };
    using ConexaoPtr = std::shared_ptr<Conexao>;
    // From any loop.
    static void derrubar_de_fora(const ConexaoPtr& c) {
        na_linha(c->linha(), [c] { c->derrubar(); });
    }

    struct Agente {
        ConexaoPtr conexao;
        std::string id;
        std::atomic<bool> ativo{true};  // read by technicians and tunnels on other loops
        // The agent's loop only.
        std::deque<std::string> fila;
        bool escrevendo = false;
    };
    using AgentePtr = std::shared_ptr<Agente>;

    // One technician's request for an ID, from the invitation to the end of the relay.
    // `token`, `id`, `agente` and `prazo` are fixed before it is published; the rest belongs
    // to the technician's loop (the executor of `aviso`) and is changed only there.
    struct Encontro {
        std::string token;
        std::string id;
        AgentePtr agente;
        std::chrono::steady_clock::time_point prazo;
        // Cancelled at each change below; the waiting side looks at them again.
        net::steady_timer aviso;
        ConexaoPtr tunel;
        bool sem_tunel = false;  // the token was taken, but no tunnel came of it
        bool desistiu = false;   // the technician stopped waiting for the tunnel
        std::optional<std::string> resultado;
        explicit Encontro(net::any_io_executor ex) : aviso(ex) {}
    };
    using EncontroPtr = std::shared_ptr<Encontro>;

    // Shared by the two directions of a relay. `fim` and `tecnico_saiu` belong to the
    // technician's loop.
    struct Retransmissao {
        net::steady_timer fim;
        std::atomic<int> faltam{2};
        bool tecnico_saiu = false;
        explicit Retransmissao(net::any_io_executor ex)
            : fim(ex, net::steady_timer::time_point::max()) {}
    };

  public:
    Nucleo(Configuracao c, Diario& d, std::unique_ptr<Cadastro> cadastro,
           std::shared_ptr<ssl::context> contexto)
        : config_(std::move(c)),
          linhas_(config_.linhas_execucao > 0
                      ? static_cast<unsigned>(config_.linhas_execucao)
                      : std::clamp(std::thread::hardware_concurrency(), 1u, LINHAS_PADRAO)),
          contextos_(criar_contextos(linhas_)),
          diario_(d),
          cadastro_(std::move(cadastro)),
          aceitador_(io_),
          sinais_(io_, SIGHUP, SIGTERM, SIGINT),
          verificadores_(2),
          banco_(1),
          contexto_(std::move(contexto)),
          falhas_endereco_(config_.tentativas_login,
                           std::chrono::seconds(config_.janela_tentativas)),
          falhas_conta_(config_.tentativas_login, std::chrono::seconds(config_.janela_tentativas)) {
        // The same work for an unknown account as for a known one: timing tells nothing.
        char hash[crypto_pwhash_STRBYTES];
        const char senha[] = "sem conta";
        if (crypto_pwhash_str(hash, senha, sizeof senha - 1, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE) == 0)
            hash_ficticio_ = hash;
    }

    bool escutar(std::string& erro) {
        boost::system::error_code ec;
        auto endereco = net::ip::make_address(config_.endereco, ec);
        if (ec) {
            erro = fmt::format("endereço de escuta inválido \"{}\"", config_.endereco);
            return false;
        }
        tcp::endpoint ponto(endereco, config_.porta);
        aceitador_.open(ponto.protocol(), ec);
        if (!ec && endereco.is_v6())
            aceitador_.set_option(net::ip::v6_only(false), ec);
        if (!ec)
            aceitador_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            aceitador_.bind(ponto, ec);
        if (!ec)
            aceitador_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            erro =
                fmt::format("não foi possível escutar em {}: {}", config_.endereco, ec.message());
            return false;
        }
        porta_ = aceitador_.local_endpoint().port();
        return true;
    }

    uint16_t porta() const override { return porta_; }

    void executar() override {
        esperar_sinal();
        net::co_spawn(io_, aceitar(), net::detached);
        diario_.evento("escutando", {{"endereco", config_.endereco},
                                     {"porta", std::to_string(porta_)},
                                     {"tls", TLS ? "sim" : "nao"}});
        // The connections' loops have nothing to do until connections come: kept running.
        std::vector<net::executor_work_guard<net::io_context::executor_type>> guardas;
        std::vector<std::thread> outras;
        for (size_t i = 0; i < contextos_.size(); ++i) {
            guardas.push_back(net::make_work_guard(*contextos_[i]));
            outras.emplace_back([c = contextos_[i].get()] { c->run(); });
        }
        avisar_pronto(config_.endereco, porta_);
        io_.run();
        parar_todos();
        for (auto& t : outras)
            t.join();
        verificadores_.join();
        // Whatever was handed to the registry (the last-seen times of agents that left) is
        // written before the server ends.
        banco_.join();
        diario_.evento("encerrado");
    }

    void parar() override {
        net::post(io_, [this] { parar_todos(); });
    }

    ~Nucleo() override {
        // A connection's objects may be held by work queued on another thread's loop: every
        // loop drops its queued work first, while all of them still exist, before any is
        // destroyed. The listener's first: its pending accept holds a socket made for one of
        // the connections' loops.
        io_.encerrar();
        for (auto& c : contextos_)
            c->encerrar();
    }

  private:
    // One event loop per thread, each run by its thread alone: a connection lives on one
    // of them and never pays for handing its work between threads; what connections share
    // is under `trava_`, and one connection reaches another by posting to its loop.
    struct Contexto : net::io_context {
        Contexto() : net::io_context(1) {}
        void encerrar() { shutdown(); }
    };
    static std::vector<std::unique_ptr<Contexto>> criar_contextos(unsigned n) {
        std::vector<std::unique_ptr<Contexto>> v;
        for (unsigned i = 0; i < n; ++i)
            v.push_back(std::make_unique<Contexto>());
        return v;
    }
    void parar_todos() {
        io_.stop();
        for (auto& c : contextos_)
            c->stop();
    }
    // The loop for the next connection, in turn.
    net::any_io_executor proximo_contexto() {
        const size_t i = proxima_linha_++ % contextos_.size();
        return contextos_[i]->get_executor();
    }

    void esperar_sinal() {
        sinais_.async_wait([this](boost::system::error_code ec, int sinal) {
            if (ec)
                return;
            if (sinal == SIGHUP) {
                avisar_recarregando();
                recarregar();
                avisar_pronto(config_.endereco, porta_);
                esperar_sinal();
                return;
            }
            diario_.evento("parando", {{"sinal", sinal == SIGTERM ? "TERM" : "INT"}});
            avisar_parando();
            parar_todos();
        });
    }

    void recarregar() {
        if constexpr (TLS) {
            std::string erro;
            auto novo = carregar_tls(config_, erro);
            if (!novo) {
                diario_.evento("certificado-mantido", {{"motivo", erro}});
                return;
            }
            // Open connections keep the context they were made with.
            {
                std::lock_guard t(trava_);
                contexto_.swap(novo);
            }
            diario_.evento("certificado-recarregado",
                           {{"certificado", config_.certificado.string()}});
        } else {
            diario_.evento("certificado-ignorado", {{"motivo", "tls = nao"}});
        }
    }

    void recusar(const std::string& motivo) {
        std::lock_guard t(trava_);
        ++metricas_.recusas[motivo];
    }

    size_t limite_conexoes() const {
        return static_cast<size_t>(config_.limite_agentes + 2 * config_.limite_sessoes + 256);
    }

    awaitable<void> aceitar() {
        for (;;) {
            // Each connection on the next thread's loop.
            auto [ec, socket] = co_await aceitador_.async_accept(proximo_contexto(), como_tupla);
            if (ec) {
                if (ec == net::error::operation_aborted)
                    co_return;
                continue;  // a peer that vanished during accept, too many files: go on
            }
            if (conexoes_ >= limite_conexoes()) {
                recusar("conexoes-demais");
                boost::system::error_code ignorado;
                socket.close(ignorado);
                continue;
            }
            auto linha = socket.get_executor();
            net::co_spawn(linha, atender(std::move(socket)), net::detached);
        }
    }

    awaitable<void> atender(tcp::socket socket) {
        ++conexoes_;
        struct Contagem {
            std::atomic<size_t>& n;
            ~Contagem() { --n; }
        } contagem{conexoes_};
        boost::system::error_code ec;
        const auto remoto = socket.remote_endpoint(ec);
        if (ec)
            co_return;
        socket.set_option(tcp::no_delay(true), ec);
        std::string endereco =
            remoto.address().is_v6() && remoto.address().to_v6().is_v4_mapped()
                ? net::ip::make_address_v4(net::ip::v4_mapped, remoto.address().to_v6()).to_string()
                : remoto.address().to_string();
        const bool local =
            remoto.address().is_loopback() ||
            (remoto.address().is_v6() && remoto.address().to_v6().is_v4_mapped() &&
             net::ip::make_address_v4(net::ip::v4_mapped, remoto.address().to_v6()).is_loopback());
        std::shared_ptr<ssl::context> contexto;
        {
            std::lock_guard t(trava_);
            contexto = contexto_;
        }
        auto fluxo = [&] {
            if constexpr (TLS)
                return Fluxo(beast::tcp_stream(std::move(socket)), *contexto);
            else
                return Fluxo(std::move(socket));
        }();
        // The whole TLS handshake and request head within one limit: a trickling peer is cut.
        beast::get_lowest_layer(fluxo).expires_after(LIMITE_PEDIDO);
        if constexpr (TLS) {
            auto [e] = co_await fluxo.async_handshake(ssl::stream_base::server, como_tupla);
            if (e) {
                recusar("tls");
                co_return;
            }
        }
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> leitor;
        leitor.header_limit(8192);
        {
            auto [e, n] = co_await http::async_read(fluxo, buffer, leitor, como_tupla);
            if (e) {
                recusar("pedido-http");
                co_return;
            }
        }
        beast::get_lowest_layer(fluxo).expires_never();
        auto pedido = leitor.release();
        const std::string alvo(pedido.target());
        const std::string caminho = alvo.substr(0, alvo.find('?'));

        if (!websocket::is_upgrade(pedido)) {
            // The counts tell nothing secret, but they are the operator's: local peers only
            // (a collector on the machine, or a tunnel to it).
            if (caminho == "/metricas" && pedido.method() == http::verb::get && local) {
                auto operacao = responder(fluxo, pedido, http::status::ok, metricas(),
                                          "text/plain; version=0.0.4; charset=utf-8");
                co_await std::move(operacao);
            } else {
                auto operacao =
                    responder(fluxo, pedido, http::status::not_found, "não encontrado\n");
                co_await std::move(operacao);
            }
            co_return;
        }
        if (caminho == "/ws/sessao") {
            co_await atender_tunel(std::move(fluxo), std::move(pedido), alvo, contexto, endereco,
                                   buffer.size() != 0);
            co_return;
        }
        if (caminho != "/ws/dadevi" && caminho != "/ws/visitante") {
            recusar("caminho");
            {
                auto operacao =
                    responder(fluxo, pedido, http::status::not_found, "não encontrado\n");
                co_await std::move(operacao);
            }
            co_return;
        }
        if constexpr (TLS) {
            if (caminho == "/ws/dadevi")
                encolher_buffers_tls(fluxo);
        }
        auto conexao = std::make_shared<Conexao>(contexto, std::move(fluxo), endereco);
        if (!co_await aceitar_ws(*conexao, pedido, MAXIMO_MENSAGEM_CONTROLE))
            co_return;
        if (caminho == "/ws/dadevi")
            co_await atender_agente(conexao);
        else
            co_await atender_visitante(conexao);
    }

    awaitable<void> responder(Fluxo& fluxo, const http::request<http::empty_body>& pedido,
                              http::status status, std::string corpo,
                              const char* tipo = "text/plain; charset=utf-8") {
        http::response<http::string_body> r{status, pedido.version()};
        r.set(http::field::server, "kiv-dazovo-servidor");
        r.set(http::field::content_type, tipo);
        r.keep_alive(false);
        r.body() = std::move(corpo);
        r.prepare_payload();
        beast::get_lowest_layer(fluxo).expires_after(LIMITE_PEDIDO);
        co_await http::async_write(fluxo, r, como_tupla);
        if constexpr (TLS)
            co_await fluxo.async_shutdown(como_tupla);
        else {
            boost::system::error_code ec;
            fluxo.socket().shutdown(tcp::socket::shutdown_send, ec);
        }
    }

    awaitable<bool> aceitar_ws(Conexao& c, const http::request<http::empty_body>& pedido,
                               size_t maximo) {
        c.ws.read_message_max(maximo);
        c.ws.auto_fragment(false);
        websocket::stream_base::timeout t{};
        t.handshake_timeout = LIMITE_PEDIDO;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        c.ws.set_option(t);
        c.ws.set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
            r.set(http::field::server, "kiv-dazovo-servidor");
        }));
        auto [ec] = co_await c.ws.async_accept(pedido, como_tupla);
        if (ec) {
            recusar("websocket");
            co_return false;
        }
        co_return true;
    }

    // Queues a text for one agent; a single writer drains the queue, so the agent's
    // connection never has two writes at once. A full queue drops the message: an agent
    // that does not read cannot make the server hold more. From any loop: the queue is
    // the agent's, touched only on its loop.
    void enviar_agente(const AgentePtr& a, std::string texto) {
        na_linha(a->conexao->linha(), [this, a, texto = std::move(texto)]() mutable {
            if (!a->ativo || a->fila.size() >= FILA_MAXIMA_AGENTE)
                return;
            a->fila.push_back(std::move(texto));
            if (!a->escrevendo) {
                a->escrevendo = true;
                net::co_spawn(a->conexao->linha(), escrever_agente(a), net::detached);
            }
        });
    }

    awaitable<void> escrever_agente(AgentePtr a) {
        while (!a->fila.empty() && a->ativo) {
            std::string t = std::move(a->fila.front());
            a->fila.pop_front();
            a->conexao->ws.text(true);
            auto [ec, n] = co_await a->conexao->ws.async_write(net::buffer(t), como_tupla);
            if (ec)
                break;
        }
        a->fila.clear();
        a->escrevendo = false;
    }

    awaitable<void> enviar_texto(Conexao& c, std::string texto) {
        c.ws.text(true);
        co_await c.ws.async_write(net::buffer(texto), como_tupla);
    }

    awaitable<void> fechar(Conexao& c,
                           websocket::close_code codigo = websocket::close_code::normal) {
        co_await c.ws.async_close(codigo, como_tupla);
    }

    // ---- agents ---------------------------------------------------------------------------

    // Checked once before the registration is read further and again when the agent is
    // entered, since another thread may have filled the last place in between.
    awaitable<void> recusar_agente_lotado(Conexao& c) {
        recusar("limite-agentes");
        diario_.evento("agente-recusado", {{"motivo", "limite-agentes"}, {"endereco", c.endereco}});
        {
            auto operacao = enviar_texto(
                c, mensagem_erro("servidor-lotado", "O servidor está lotado. Tente mais tarde."));
            co_await std::move(operacao);
        }
        co_await fechar(c, websocket::close_code::try_again_later);
    }

    awaitable<void> atender_agente(ConexaoPtr c) {
        Vigia vigia(c->linha(), LIMITE_REGISTRO, [c] { c->derrubar(); });
        beast::flat_buffer buffer;
        auto [ec, n] = co_await c->ws.async_read(buffer, como_tupla);
        if (ec || !c->ws.got_text()) {
            recusar("registro-invalido");
            co_return;
        }
        const json pedido = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        buffer.consume(buffer.size());
        auto agente = co_await registrar(c, pedido);
        if (!agente)
            co_return;
        vigia.cancelar();

        websocket::stream_base::timeout t{};
        t.handshake_timeout = LIMITE_PEDIDO;
        t.idle_timeout = std::chrono::seconds(config_.limite_silencio);
        t.keep_alive_pings = true;
        c->ws.set_option(t);
        for (;;) {
            auto [e, m] = co_await c->ws.async_read(buffer, como_tupla);
            if (e)
                break;
            if (c->ws.got_text()) {
                const json j = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
                if (membro(j, "tipo") == "resultado")
                    tratar_resultado(agente, membro(j, "sessao"), membro(j, "resultado"));
            }
            buffer.consume(buffer.size());
        }
        sair_agente(agente, "conexao-encerrada");
    }

    // Answers the registration; the registered agent, or null after the refusal was sent.
    awaitable<AgentePtr> registrar(const ConexaoPtr& c, const json& pedido) {
        const std::string segredo64 = membro(pedido, "segredo");
        uint8_t segredo[64];
        size_t tamanho = 0;
        const bool segredo_ok =
            membro(pedido, "tipo") == "registrar" &&
            sodium_base642bin(segredo, sizeof segredo, segredo64.data(), segredo64.size(), nullptr,
                              &tamanho, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
            tamanho == 32;
        const HashSegredo hash = hash_segredo(segredo, tamanho);
        sodium_memzero(segredo, sizeof segredo);
        if (!segredo_ok) {
            recusar("registro-invalido");
            {
                auto operacao = enviar_texto(
                    *c, mensagem_erro("pedido-invalido", "Pedido de registro inválido."));
                co_await std::move(operacao);
            }
            co_await fechar(*c, websocket::close_code::policy_error);
            co_return nullptr;
        }
        DadosAgente dados{membro(pedido, "id"), texto_limpo(membro(pedido, "nome"), 255),
                          texto_limpo(membro(pedido, "versao"), 64), c->endereco, agora_unix()};
        if (lotado(dados.id)) {
            co_await recusar_agente_lotado(*c);
            co_return nullptr;
        }
        if (dados.id.empty()) {
            // Checked and counted at once: registrations from one address on several
            // threads cannot all pass the same check.
            int64_t espera = 0;
            {
                std::lock_guard t(trava_);
                espera = novos_ids_.bloqueio(c->endereco);
                if (espera == 0)
                    novos_ids_.falhou(c->endereco);  // counts creations, not failures
            }
            if (espera > 0) {
                recusar("registros-demais");
                diario_.evento("agente-recusado",
                               {{"motivo", "registros-demais"}, {"endereco", c->endereco}});
                {
                    auto operacao = enviar_texto(
                        *c, mensagem_erro(
                                "registros-demais",
                                "Registros demais a partir deste endereço. Tente mais tarde."));
                    co_await std::move(operacao);
                }
                co_await fechar(*c, websocket::close_code::try_again_later);
                co_return nullptr;
            }
            auto consulta = no_cadastro([&] { return cadastro_->novo_agente(hash, dados); });
            auto id = co_await std::move(consulta);
            if (!id) {
                recusar("banco-de-dados");
                {
                    auto operacao = enviar_texto(
                        *c, mensagem_erro("erro-interno",
                                          "O servidor não pôde registrar este computador."));
                    co_await std::move(operacao);
                }
                co_await fechar(*c, websocket::close_code::internal_error);
                co_return nullptr;
            }
            dados.id = *id;
            diario_.evento("agente-novo", {{"id", dados.id}, {"endereco", c->endereco}});
        } else {
            Verificacao v = Verificacao::desconhecido;
            if (id_valido(dados.id)) {
                auto consulta =
                    no_cadastro([&] { return cadastro_->verificar_agente(dados.id, hash); });
                v = co_await std::move(consulta);
            }
            if (v != Verificacao::aceito) {
                recusar("segredo-invalido");
                diario_.evento(
                    "agente-recusado",
                    {{"motivo", "segredo-invalido"}, {"id", dados.id}, {"endereco", c->endereco}});
                {
                    auto operacao = enviar_texto(
                        *c,
                        mensagem_erro("segredo-invalido",
                                      "Este computador não foi reconhecido pelo servidor; um novo "
                                      "ID será criado."));
                    co_await std::move(operacao);
                }
                co_await fechar(*c, websocket::close_code::policy_error);
                co_return nullptr;
            }
            auto gravacao = no_cadastro([&] { return cadastro_->atualizar_agente(dados); });
            co_await std::move(gravacao);
        }
        auto agente = std::make_shared<Agente>();
        agente->conexao = c;
        agente->id = dados.id;
        AgentePtr velho;
        bool cheio = false;
        {
            // The limit again, now together with the entry: another thread may have taken
            // the last place since the first look.
            std::lock_guard t(trava_);
            auto anterior = online_.find(dados.id);
            if (anterior == online_.end() &&
                static_cast<int64_t>(online_.size()) >= config_.limite_agentes) {
                cheio = true;
            } else {
                // One live connection per ID: the newer one, which proved the secret, wins.
                if (anterior != online_.end())
                    velho = std::move(anterior->second);
                online_[dados.id] = agente;
                ++metricas_.registros_total;
            }
        }
        if (cheio) {
            co_await recusar_agente_lotado(*c);
            co_return nullptr;
        }
        if (velho) {
            sair_agente(velho, "substituido");
            derrubar_de_fora(velho->conexao);
        }
        {
            auto operacao =
                enviar_texto(*c, compacto(json{{"id", dados.id}, {"tipo", "registrado"}}));
            co_await std::move(operacao);
        }
        diario_.evento("agente-conectado", {{"id", dados.id},
                                            {"nome", dados.nome},
                                            {"versao", dados.versao},
                                            {"endereco", c->endereco}});
        co_return agente;
    }

    // Whether a registration for `id` (empty: a new one) would pass the agent limit.
    bool lotado(const std::string& id) {
        std::lock_guard t(trava_);
        const bool ja_conectado = !id.empty() && online_.contains(id);
        return !ja_conectado && static_cast<int64_t>(online_.size()) >= config_.limite_agentes;
    }

    // From any loop; the first call for an agent does the work.
    void sair_agente(const AgentePtr& a, const char* motivo) {
        if (!a->ativo.exchange(false))
            return;
        std::vector<EncontroPtr> anulados;
        {
            std::lock_guard t(trava_);
            if (auto it = online_.find(a->id); it != online_.end() && it->second == a)
                online_.erase(it);
            // Invitations bound to this connection are void: no tunnel may use them any more.
            for (auto it = pendentes_.begin(); it != pendentes_.end();) {
                if (it->second->agente == a) {
                    anulados.push_back(it->second);
                    it = pendentes_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& e : anulados)
            na_linha(e->aviso.get_executor(), [e] { e->aviso.cancel(); });
        // Nobody waits for this one: it is queued to the registry's thread, in order.
        net::post(banco_,
                  [this, id = a->id, visto = agora_unix()] { cadastro_->marcar_visto(id, visto); });
        diario_.evento("agente-desconectado", {{"id", a->id}, {"motivo", motivo}});
    }

    void tratar_resultado(const AgentePtr& a, const std::string& token, const std::string& r) {
        EncontroPtr e;
        {
            std::lock_guard t(trava_);
            auto it = em_sessao_.find(token);
            if (it == em_sessao_.end() || it->second->id != a->id)
                return;
            e = it->second;
        }
        na_linha(e->aviso.get_executor(), [this, e, r = texto_limpo(r, 40)]() mutable {
            if (e->resultado)
                return;
            e->resultado = std::move(r);
            e->aviso.cancel();
            diario_.evento("resultado", {{"id", e->id}, {"resultado", *e->resultado}});
        });
    }

    // ---- tunnels --------------------------------------------------------------------------

    // `adiantados`: bytes beyond the request head were read with it.
    awaitable<void> atender_tunel(Fluxo fluxo, http::request<http::empty_body> pedido,
                                  const std::string& alvo, std::shared_ptr<ssl::context> contexto,
                                  std::string endereco, bool adiantados) {
        std::string token;
        if (const size_t q = alvo.find('?'); q != std::string::npos) {
            std::string_view consulta(alvo);
            consulta.remove_prefix(q + 1);
            while (!consulta.empty()) {
                const size_t e = consulta.find('&');
                const std::string_view par = consulta.substr(0, e);
                if (par.starts_with("token="))
                    token = par.substr(6);
                consulta.remove_prefix(e == std::string_view::npos ? consulta.size() : e + 1);
            }
        }
        EncontroPtr encontro;
        if (token_valido(token)) {
            // Single use: taken out, under the lock, before anything else can look at it.
            std::lock_guard t(trava_);
            if (auto it = pendentes_.find(token); it != pendentes_.end()) {
                encontro = std::move(it->second);
                pendentes_.erase(it);
            }
        }
        if (!encontro || !encontro->agente->ativo ||
            std::chrono::steady_clock::now() >= encontro->prazo) {
            recusar("tunel-sem-convite");
            diario_.evento("tunel-recusado", {{"endereco", endereco}});
            {
                auto operacao =
                    responder(fluxo, pedido, http::status::forbidden, "token inválido\n");
                co_await std::move(operacao);
            }
            if (encontro)
                sem_tunel(encontro);
            co_return;
        }
        // A WebSocket client sends nothing after its upgrade request before the answer. Bytes
        // that came anyway sit in buffers the WebSocket stream would not start from (the
        // request's, the TLS stream's once moved): refused rather than silently dropped.
        if constexpr (TLS)
            adiantados = adiantados || bytes_retidos_tls(fluxo);
        if (adiantados) {
            recusar("tunel-adiantado");
            diario_.evento("tunel-recusado",
                           {{"motivo", "bytes-antes-da-resposta"}, {"endereco", endereco}});
            // The technician is told first: the answer waits for the peer's TLS close.
            sem_tunel(encontro);
            auto operacao = responder(fluxo, pedido, http::status::bad_request,
                                      "dados antes da resposta ao pedido\n");
            co_await std::move(operacao);
            co_return;
        }
        // Both ends of a session on one loop: the technician's. Each relayed message then
        // goes from one socket to the other on one thread, with no hand-over between threads
        // (one per message and direction, with one message in flight). The tunnel's loop was
        // chosen at accept, before its token could be read; it moves now, while the agent
        // waits for the answer and nothing is in flight.
        const auto destino = encontro->aviso.get_executor();
        if (destino != fluxo.get_executor()) {
            std::optional<Fluxo> mudado = [&] {
                if constexpr (TLS)
                    return mudar_de_linha(fluxo, destino, *contexto);
                else
                    return mudar_de_linha(fluxo, destino);
            }();
            if (!mudado) {
                recusar("tunel-perdido");
                diario_.evento("tunel-recusado",
                               {{"motivo", "troca-de-linha"}, {"endereco", endereco}});
                sem_tunel(encontro);
                co_return;
            }
            {
                // The old stream goes here, before the other loop uses the session it held a
                // reference to: it frees its own BIO and drops that reference on this loop.
                Fluxo velho(std::move(fluxo));
            }
            {
                std::lock_guard t(trava_);
                ++metricas_.tuneis_mudados;
            }
            auto operacao = net::co_spawn(destino,
                                          abrir_tunel(std::move(*mudado), std::move(pedido),
                                                      encontro, contexto, std::move(endereco)),
                                          net::use_awaitable);
            co_await std::move(operacao);
            co_return;
        }
        co_await abrir_tunel(std::move(fluxo), std::move(pedido), encontro, contexto,
                             std::move(endereco));
    }

    // From any loop: the token was taken, but no tunnel came of it.
    void sem_tunel(const EncontroPtr& encontro) {
        na_linha(encontro->aviso.get_executor(), [encontro] {
            encontro->sem_tunel = true;
            encontro->aviso.cancel();
        });
    }

    // On the technician's loop, where the tunnel now is.
    awaitable<void> abrir_tunel(Fluxo fluxo, http::request<http::empty_body> pedido,
                                EncontroPtr encontro, std::shared_ptr<ssl::context> contexto,
                                std::string endereco) {
        auto conexao = std::make_shared<Conexao>(contexto, std::move(fluxo), endereco);
        const bool aberto = co_await aceitar_ws(*conexao, pedido, MAXIMO_MENSAGEM_TUNEL);
        if (aberto) {
            // The agent may report its outcome as soon as its tunnel is open (a busy refusal
            // waits for no word from the technician), before the technician's side has
            // resumed: the session must be known to the outcome from here on.
            std::lock_guard t(trava_);
            em_sessao_[encontro->token] = encontro;
        }
        na_linha(encontro->aviso.get_executor(), [this, encontro, conexao, aberto] {
            if (encontro->desistiu) {
                // The technician's wait ran out while this tunnel was being opened.
                if (aberto) {
                    std::lock_guard t(trava_);
                    em_sessao_.erase(encontro->token);
                }
                derrubar_de_fora(conexao);
                return;
            }
            if (aberto)
                encontro->tunel = conexao;
            else
                encontro->sem_tunel = true;
            encontro->aviso.cancel();
        });
    }

    // ---- technicians ----------------------------------------------------------------------

    awaitable<void> atender_visitante(ConexaoPtr c) {
        std::string usuario;
        {
            Vigia vigia(c->linha(), LIMITE_ENTRADA, [c] { c->derrubar(); });
            if (!co_await entrar(*c, usuario))
                co_return;
        }
        Vigia vigia(c->linha(), LIMITE_PEDIDO_ID, [c] { c->derrubar(); });
        beast::flat_buffer buffer;
        auto [ec, n] = co_await c->ws.async_read(buffer, como_tupla);
        if (ec)
            co_return;
        const json pedido =
            c->ws.got_text() ? json::parse(beast::buffers_to_string(buffer.data()), nullptr, false)
                             : json();
        const std::string id = membro(pedido, "id");
        if (membro(pedido, "tipo") != "conectar" || !id_valido(id)) {
            {
                auto operacao = falhar(*c, usuario, id, "id-invalido",
                                       "ID inválido: são nove dígitos, como \"123 456 789\".");
                co_await std::move(operacao);
            }
            co_return;
        }
        // The limit, the agent's presence and the new invitation under one lock: sessions
        // asked for on several threads at once cannot pass the limit together.
        enum { convidado, cheio, fora } situacao = fora;
        auto e = std::make_shared<Encontro>(c->linha());
        {
            std::lock_guard t(trava_);
            auto online = online_.find(id);
            if (static_cast<int64_t>(sessoes_ativas_ + pendentes_.size()) >=
                config_.limite_sessoes) {
                situacao = cheio;
            } else if (online != online_.end()) {
                situacao = convidado;
                e->token = novo_token();
                e->id = id;
                e->agente = online->second;
                e->prazo =
                    std::chrono::steady_clock::now() + std::chrono::seconds(config_.limite_convite);
                pendentes_[e->token] = e;
            }
        }
        if (situacao == cheio) {
            {
                auto operacao = falhar(*c, usuario, id, "limite-sessoes",
                                       "O servidor atingiu o limite de sessões simultâneas. "
                                       "Tente de novo em instantes.");
                co_await std::move(operacao);
            }
            co_return;
        }
        if (situacao == fora) {
            auto consulta = no_cadastro([&] { return cadastro_->agente(id).has_value(); });
            if (co_await std::move(consulta)) {
                auto operacao =
                    falhar(*c, usuario, id, "agente-desconectado",
                           fmt::format("O computador {} não está conectado ao servidor agora.",
                                       formatar_id(id)));
                co_await std::move(operacao);
            } else {
                auto operacao =
                    falhar(*c, usuario, id, "id-desconhecido",
                           fmt::format("Nenhum computador com o ID {} está cadastrado neste "
                                       "servidor.",
                                       formatar_id(id)));
                co_await std::move(operacao);
            }
            co_return;
        }
        vigia.cancelar();

        enviar_agente(e->agente, compacto(json{{"ipTecnico", c->endereco},
                                               {"ipVisitante", c->endereco},
                                               {"sessao", e->token},
                                               {"tipo", "convite"}}));
        diario_.evento("convite", {{"id", id}, {"usuario", usuario}, {"endereco", c->endereco}});
        {
            auto operacao = enviar_texto(*c, compacto(json{{"tipo", "convidado"}}));
            co_await std::move(operacao);
        }

        // Woken by the tunnel, by a token taken without a tunnel, by the agent leaving, or by
        // the deadline; an outcome reported meanwhile also wakes it, and it waits on.
        e->aviso.expires_at(e->prazo);
        while (!e->tunel && !e->sem_tunel && e->agente->ativo) {
            auto [cancelado] = co_await e->aviso.async_wait(como_tupla);
            if (!cancelado)
                break;  // the deadline
        }
        {
            std::lock_guard t(trava_);
            pendentes_.erase(e->token);
        }
        if (!e->tunel) {
            e->desistiu = true;
            if (!e->agente->ativo) {
                auto operacao =
                    falhar(*c, usuario, id, "agente-desconectado",
                           fmt::format("O computador {} saiu do servidor antes de aceitar o "
                                       "convite.",
                                       formatar_id(id)));
                co_await std::move(operacao);
            } else {
                auto operacao =
                    falhar(*c, usuario, id, "sem-resposta",
                           fmt::format("O computador {} não respondeu ao convite em {} s.",
                                       formatar_id(id), config_.limite_convite));
                co_await std::move(operacao);
            }
            co_return;
        }
        co_await retransmitir(c, e, usuario);
    }

    // Runs `f`, a call into the registry, on the registry's thread, and resumes on the
    // caller's loop with its answer. SQLite waits up to 5 s for a lock another process holds
    // (an administrator's `usuario adicionar`, a backup, a VACUUM), and every other caller
    // waits behind it for the registry's own lock: on a loop, that wait would stall every
    // connection and relay of the loop. `f` may refer to the caller's locals: the caller
    // stays suspended until it returns, and the server joins this thread before its loops
    // and their coroutines go.
    template <class F>
    static awaitable<std::invoke_result_t<F&>> chamar(F f) {
        co_return f();
    }
    template <class F>
    awaitable<std::invoke_result_t<F&>> no_cadastro(F f) {
        auto operacao = net::co_spawn(banco_, chamar(std::move(f)), net::use_awaitable);
        co_return co_await std::move(operacao);
    }

    // Runs on the password pool; the copy of the password is wiped there.
    static awaitable<bool> verificar_senha(std::string hash, std::string senha) {
        const bool ok = crypto_pwhash_str_verify(hash.c_str(), senha.data(), senha.size()) == 0;
        sodium_memzero(senha.data(), senha.size());
        co_return ok;
    }

    awaitable<void> falhar(Conexao& c, const std::string& usuario, const std::string& id,
                           const char* codigo, std::string texto) {
        recusar(codigo);
        diario_.evento(
            "visitante-recusado",
            {{"motivo", codigo}, {"usuario", usuario}, {"id", id}, {"endereco", c.endereco}});
        co_await enviar_texto(c, mensagem_erro(codigo, texto));
        co_await fechar(c);
    }

    awaitable<bool> negar(Conexao& c, const std::string& usuario, std::string& senha,
                          const char* codigo, std::string texto) {
        sodium_memzero(senha.data(), senha.size());
        recusar(codigo);
        diario_.evento("entrada-recusada",
                       {{"motivo", codigo}, {"usuario", usuario}, {"endereco", c.endereco}});
        co_await enviar_texto(c, mensagem_erro(codigo, texto));
        co_await fechar(c);
        co_return false;
    }

    // Reads {"tipo":"entrar",...} and checks the account. True when accepted (the answer is
    // sent); false after the refusal was sent.
    awaitable<bool> entrar(Conexao& c, std::string& usuario) {
        // OpenSSL keeps the last record's plaintext until the next one overwrites it; while
        // the password passes, each record is wiped once handed on.
        if constexpr (TLS)
            SSL_set_options(c.ws.next_layer().native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
        beast::flat_buffer buffer;
        auto [ec, n] = co_await c.ws.async_read(buffer, como_tupla);
        if constexpr (TLS)
            SSL_clear_options(c.ws.next_layer().native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
        if (ec) {
            apagar_leitura_interna(c.ws);
            co_return false;
        }
        json pedido;
        if (c.ws.got_text()) {
            const auto bytes = buffer.data();
            const char* inicio = static_cast<const char*>(bytes.data());
            pedido = json::parse(inicio, inicio + bytes.size(), nullptr, false);
        }
        // The received bytes held the password: wipe them, here and in the stream's own
        // read buffer.
        {
            auto bytes = buffer.data();
            sodium_memzero(bytes.data(), bytes.size());
        }
        apagar_leitura_interna(c.ws);
        auto texto = [&pedido](const char* nome) -> std::string* {
            if (!pedido.is_object())
                return nullptr;
            auto it = pedido.find(nome);
            return it != pedido.end() && it->is_string() ? &it->template get_ref<std::string&>()
                                                         : nullptr;
        };
        const std::string* tipo = texto("tipo");
        if (const std::string* u = texto("usuario"))
            usuario.assign(u->data(), u->size());
        std::string senha;
        senha.reserve(1024);  // no reallocation leaves a copy behind
        if (std::string* s = texto("senha")) {
            if (s->size() <= 1024)
                senha.assign(s->data(), s->size());
            else
                senha.assign(1025, '\0');  // too long: refused below
            sodium_memzero(s->data(), s->size());
        }
        const bool e_entrar = tipo && *tipo == "entrar";
        if (!e_entrar || usuario.empty() || usuario.size() > 64 || senha.size() > 1024) {
            auto operacao =
                negar(c, usuario, senha, "pedido-invalido", "Pedido de entrada inválido.");
            co_return co_await std::move(operacao);
        }
        const std::string chave_endereco = "endereco " + c.endereco;
        const std::string chave_conta = "conta " + usuario;
        int64_t espera = 0;
        {
            std::lock_guard t(trava_);
            espera = std::max(falhas_endereco_.bloqueio(chave_endereco),
                              falhas_conta_.bloqueio(chave_conta));
        }
        if (espera > 0) {
            auto operacao =
                negar(c, usuario, senha, "tentativas-demais",
                      fmt::format("Tentativas de entrada demais. Tente de novo em {} s.", espera));
            co_return co_await std::move(operacao);
        }
        auto consulta = no_cadastro([&] { return cadastro_->hash_usuario(usuario); });
        const std::optional<std::string> achado = co_await std::move(consulta);
        const std::string hash = achado.value_or(hash_ficticio_);
        const bool conta_existe = hash != hash_ficticio_;
        // Argon2id takes tens of milliseconds: off the event thread.
        std::string copia = senha;
        sodium_memzero(senha.data(), senha.size());
        const bool ok = co_await net::co_spawn(
            verificadores_, verificar_senha(hash, std::move(copia)), net::use_awaitable);
        if (!ok || !conta_existe) {
            {
                std::lock_guard t(trava_);
                falhas_endereco_.falhou(chave_endereco);
                falhas_conta_.falhou(chave_conta);
            }
            {
                auto operacao = negar(c, usuario, senha, "credenciais-invalidas",
                                      "Usuário ou senha incorretos.");
                co_return co_await std::move(operacao);
            }
        }
        sodium_memzero(senha.data(), senha.size());
        diario_.evento("entrada", {{"usuario", usuario}, {"endereco", c.endereco}});
        {
            auto operacao = enviar_texto(c, compacto(json{{"tipo", "entrada-aceita"}}));
            co_await std::move(operacao);
        }
        co_return true;
    }

    // On the technician's loop, which is also the tunnel's. Each direction reads on its
    // sender's loop and writes on its receiver's (both that one), one coroutine each, so one
    // direction waiting for its reader never holds up the other.
    awaitable<void> retransmitir(ConexaoPtr tecnico, EncontroPtr e, std::string usuario) {
        {
            std::lock_guard t(trava_);
            ++sessoes_ativas_;
            ++metricas_.sessoes_total;
            if (e->tunel->linha() != tecnico->linha())
                ++metricas_.sessoes_entre_linhas;
            em_sessao_[e->token] = e;
        }
        diario_.evento("sessao-iniciada", {{"id", e->id}, {"usuario", usuario}});
        {
            auto operacao = enviar_texto(*tecnico, compacto(json{{"tipo", "conectado"}}));
            co_await std::move(operacao);
        }
        if constexpr (TLS) {
            // Nothing is in flight on either stream here: the technician's last answer was
            // written, the tunnel was only accepted, and neither has pings of its own.
            if (e->tunel->linha() == tecnico->linha()) {
                preparar_retransmissao_tls(e->tunel->ws.next_layer());
                preparar_retransmissao_tls(tecnico->ws.next_layer());
            }
        }
        // Both directions at once; this coroutine resumes when both have ended.
        auto estado = std::make_shared<Retransmissao>(tecnico->linha());
        auto terminou = [estado](std::exception_ptr) {
            if (--estado->faltam == 0)
                na_linha(estado->fim.get_executor(), [estado] { estado->fim.cancel(); });
        };
        net::co_spawn(e->tunel->linha(), copiar_do_agente(e->tunel, tecnico, e, estado), terminou);
        net::co_spawn(tecnico->linha(), copiar_do_tecnico(tecnico, e->tunel, estado), terminou);
        while (estado->faltam > 0)
            co_await estado->fim.async_wait(como_tupla);
        {
            std::lock_guard t(trava_);
            em_sessao_.erase(e->token);
            --sessoes_ativas_;
        }
        diario_.evento(
            "sessao-encerrada",
            {{"id", e->id}, {"usuario", usuario}, {"resultado", e->resultado.value_or("")}});
    }

    // A closing handshake that waits for the peer's answer only briefly.
    static void encurtar_fechamento(Conexao& c) {
        websocket::stream_base::timeout t{};
        t.handshake_timeout = LIMITE_RESULTADO;
        t.idle_timeout = websocket::stream_base::none();
        c.ws.set_option(t);
    }

    // On the receiver's loop.
    static awaitable<boost::system::error_code> escrever_binario(Conexao& para,
                                                                 net::const_buffer dados) {
        para.ws.binary(true);
        auto [ec, n] = co_await para.ws.async_write(dados, como_tupla);
        co_return ec;
    }

    // One direction, one message in flight: the next message is read only once the previous
    // one was handed to the other side, so a peer that stops reading stops the sender too.
    // On the sender's loop.
    awaitable<bool> copiar(Conexao& de, Conexao& para, std::atomic<uint64_t>& contador) {
        // The limit is kept here rather than by the stream, whose own refusal is reported
        // as whatever the closing handshake met: a too large message must be told apart.
        de.ws.read_message_max(0);
        beast::flat_buffer buffer;
        for (;;) {
            do {
                auto [ec, n] = co_await de.ws.async_read_some(buffer, 1 << 20, como_tupla);
                if (ec)
                    co_return false;
                if (buffer.size() > MAXIMO_MENSAGEM_TUNEL) {
                    encurtar_fechamento(de);
                    co_await de.ws.async_close(websocket::close_code::too_big, como_tupla);
                    co_return true;
                }
            } while (!de.ws.is_message_done());
            if (de.ws.got_binary()) {
                // (Named first: this compiler mishandles temporaries that live across a
                // suspension, as at the other co_await sites.)
                boost::system::error_code e2;
                if (para.linha() == de.linha()) {
                    // The two ends on one loop (as a session's always are): written from here.
                    auto escrita = escrever_binario(para, buffer.data());
                    e2 = co_await std::move(escrita);
                } else {
                    auto escrita = net::co_spawn(
                        para.linha(), escrever_binario(para, buffer.data()), net::use_awaitable);
                    e2 = co_await std::move(escrita);
                }
                if (e2)
                    co_return false;
                contador += buffer.size();
            }
            buffer.consume(buffer.size());
        }
    }

    // On the tunnel's loop.
    awaitable<void> copiar_do_agente(ConexaoPtr agente, ConexaoPtr tecnico, EncontroPtr e,
                                     std::shared_ptr<Retransmissao> estado) {
        if (co_await copiar(*agente, *tecnico, bytes_agente_visitante_))
            recusar("mensagem-grande");
        agente->derrubar();
        auto fim = net::co_spawn(tecnico->linha(), encerrar_tecnico(tecnico, e, estado),
                                 net::use_awaitable);
        co_await std::move(fim);
    }

    // On the technician's loop, once the agent's side of the relay has ended.
    awaitable<void> encerrar_tecnico(ConexaoPtr tecnico, EncontroPtr e,
                                     std::shared_ptr<Retransmissao> estado) {
        const bool& tecnico_saiu = estado->tecnico_saiu;
        if (tecnico_saiu)
            co_return;
        // The agent reports its outcome on its own connection, just after the tunnel ends.
        if (!e->resultado) {
            e->aviso.expires_after(LIMITE_RESULTADO);
            co_await e->aviso.async_wait(como_tupla);
        }
        if (e->resultado && !tecnico_saiu) {
            auto operacao = enviar_texto(
                *tecnico, compacto(json{{"resultado", *e->resultado}, {"tipo", "resultado"}}));
            co_await std::move(operacao);
        }
        if (!tecnico_saiu) {
            // The technician's tool may already have stopped reading.
            encurtar_fechamento(*tecnico);
            co_await fechar(*tecnico);
        }
        // A technician that never answers the close is not waited for.
        tecnico->derrubar();
    }

    // On the technician's loop.
    awaitable<void> copiar_do_tecnico(ConexaoPtr tecnico, ConexaoPtr agente,
                                      std::shared_ptr<Retransmissao> estado) {
        bool& tecnico_saiu = estado->tecnico_saiu;
        if (co_await copiar(*tecnico, *agente, bytes_visitante_agente_))
            recusar("mensagem-grande");
        tecnico_saiu = true;
        derrubar_de_fora(agente);
    }

    std::string metricas() {
        std::lock_guard t(trava_);
        std::string m;
        auto linha = [&m](const char* nome, const char* tipo, const char* ajuda) {
            m += fmt::format("# HELP {} {}\n# TYPE {} {}\n", nome, ajuda, nome, tipo);
        };
        linha("kiv_encontro_agentes_conectados", "gauge", "Agentes registrados e conectados.");
        m += fmt::format("kiv_encontro_agentes_conectados {}\n", online_.size());
        linha("kiv_encontro_sessoes_ativas", "gauge", "Sessões retransmitidas agora.");
        m += fmt::format("kiv_encontro_sessoes_ativas {}\n", sessoes_ativas_);
        linha("kiv_encontro_convites_pendentes", "gauge", "Convites à espera do túnel do agente.");
        m += fmt::format("kiv_encontro_convites_pendentes {}\n", pendentes_.size());
        linha("kiv_encontro_sessoes_total", "counter", "Sessões iniciadas.");
        m += fmt::format("kiv_encontro_sessoes_total {}\n", metricas_.sessoes_total);
        linha("kiv_encontro_registros_total", "counter", "Registros de agentes aceitos.");
        m += fmt::format("kiv_encontro_registros_total {}\n", metricas_.registros_total);
        linha("kiv_encontro_tuneis_mudados_total", "counter",
              "Túneis passados à linha de execução do técnico da sessão.");
        m += fmt::format("kiv_encontro_tuneis_mudados_total {}\n", metricas_.tuneis_mudados);
        linha("kiv_encontro_sessoes_entre_linhas_total", "counter",
              "Sessões cujas duas pontas ficaram em linhas de execução diferentes.");
        m += fmt::format("kiv_encontro_sessoes_entre_linhas_total {}\n",
                         metricas_.sessoes_entre_linhas);
        linha("kiv_encontro_bytes_retransmitidos_total", "counter",
              "Bytes de sessão retransmitidos, por sentido.");
        m += fmt::format(
            "kiv_encontro_bytes_retransmitidos_total{{sentido=\"visitante-agente\"}} {}\n"
            "kiv_encontro_bytes_retransmitidos_total{{sentido=\"agente-visitante\"}} {}\n",
            bytes_visitante_agente_.load(), bytes_agente_visitante_.load());
        linha("kiv_encontro_recusas_total", "counter", "Conexões e pedidos recusados, por motivo.");
        for (const auto& [motivo, n] : metricas_.recusas)
            m += fmt::format("kiv_encontro_recusas_total{{motivo=\"{}\"}} {}\n", motivo, n);
        linha("kiv_encontro_conexoes_abertas", "gauge", "Conexões TCP abertas.");
        m += fmt::format("kiv_encontro_conexoes_abertas {}\n", conexoes_.load());
        return m;
    }

    Configuracao config_;
    const unsigned linhas_;
    std::vector<std::unique_ptr<Contexto>> contextos_;
    // The listener and the signals only, on a thread of their own: a connection is taken from
    // the kernel's queue as soon as it comes, never behind the handshakes and relays of a
    // loop. When 100 technicians and then their agents connected at once, the agents' tunnels
    // waited 40-110 ms in that queue while the listener's loop served its share of them.
    Contexto io_;
    size_t proxima_linha_ = 0;            // the listener's only
    Diario& diario_;                      // takes its own lock
    std::unique_ptr<Cadastro> cadastro_;  // takes its own lock; called on `banco_` only
    tcp::acceptor aceitador_;
    net::signal_set sinais_;
    net::thread_pool verificadores_;
    // The registry's thread (see `no_cadastro`). Declared after `cadastro_`: destroyed, and
    // so joined, first.
    net::thread_pool banco_;
    uint16_t porta_ = 0;
    std::string hash_ficticio_;

    std::atomic<size_t> conexoes_{0};
    std::atomic<uint64_t> bytes_visitante_agente_{0};
    std::atomic<uint64_t> bytes_agente_visitante_{0};

    // Under `trava_`: what connections on different loops share. Never held across a
    // suspension.
    std::mutex trava_;
    std::shared_ptr<ssl::context> contexto_;
    size_t sessoes_ativas_ = 0;
    std::unordered_map<std::string, AgentePtr> online_;
    std::unordered_map<std::string, EncontroPtr> pendentes_;
    std::unordered_map<std::string, EncontroPtr> em_sessao_;
    Tentativas falhas_endereco_;
    Tentativas falhas_conta_;
    Tentativas novos_ids_{config_.novos_ids_por_hora, std::chrono::hours(1)};
    Metricas metricas_;
};

}  // namespace

std::unique_ptr<Servidor> Servidor::criar(const Configuracao& configuracao, Diario& diario,
                                          std::string& erro) {
    if (sodium_init() < 0) {
        erro = "libsodium indisponível";
        return nullptr;
    }
    auto cadastro = Cadastro::abrir(configuracao.pasta_dados, erro);
    if (!cadastro)
        return nullptr;
    if (configuracao.tls) {
        auto contexto = carregar_tls(configuracao, erro);
        if (!contexto)
            return nullptr;
        auto s = std::make_unique<Nucleo<true>>(configuracao, diario, std::move(cadastro),
                                                std::move(contexto));
        if (!s->escutar(erro))
            return nullptr;
        return s;
    }
    auto s = std::make_unique<Nucleo<false>>(configuracao, diario, std::move(cadastro), nullptr);
    if (!s->escutar(erro))
        return nullptr;
    return s;
}

}  // namespace kiv::encontro
