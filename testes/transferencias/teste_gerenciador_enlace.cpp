/*
 * Joins two endpoints inside one process and gives tests the means to drive and inspect them.
 * Enlace opens a loopback TCP connection, runs the handshake in the clear and then hands its
 * context to each channel. A Lado puts a transfer manager on one channel, with a thread that feeds
 * it the packets received and counts them; waiting methods sleep on that count. Cru uses a channel
 * without a manager, for packets built by hand with the pacote_ functions. The link must outlive
 * the sides and be closed before they are destroyed, because their threads end when receiving
 * fails.
 */
#include "testes/transferencias/teste_gerenciador_enlace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "protocolo/codec/mensagens.h"
#include "protocolo/tcp_linux.h"

namespace kiv::testes {

namespace fs = std::filesystem;
using namespace kiv::codec;
using namespace kiv::protocolo;

namespace {

constexpr char SENHA[] = "482913";
// Used both as the receive limit of Lado and as the buffer size in pacote_dados, so a packet built
// there fits what the loop accepts.
constexpr std::size_t MAXIMO_RECEPCAO = 65560;

int conectar(std::uint16_t porta, int recepcao) {
    const int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d < 0) {
        return -1;
    }
    // Set before connect, since TCP settles its window scaling while the connection is being made.
    // Zero or less leaves the system's default size.
    if (recepcao > 0) {
        (void)::setsockopt(d, SOL_SOCKET, SO_RCVBUF, &recepcao, sizeof recepcao);
    }
    sockaddr_in e{};
    e.sin_family = AF_INET;
    e.sin_port = htons(porta);
    e.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(d, reinterpret_cast<sockaddr*>(&e), sizeof e) != 0) {
        ::close(d);
        return -1;
    }
    return d;
}

bool trocar(Canal& de, Canal& para, const std::uint8_t* pacote, std::size_t n, Bytes& recebido) {
    return de.enviar_claro(pacote, n) && para.receber_claro(recebido, 256);
}

}  // namespace

// An early return leaves the object partly built and pronto_ unset, so callers must check pronto()
// before using the channels. The destructor copes with the partial state.
Enlace::Enlace(int recepcao_visitante) {
    std::string erro;
    auto servidor = criar_servidor(0, erro);
    if (!servidor) {
        return;
    }
    const std::uint16_t porta = servidor->porta();
    // Connecting before aceitar works on one thread because the kernel completes the connection
    // while it waits in the listening queue.
    const int d = conectar(porta, recepcao_visitante);
    if (d < 0) {
        return;
    }
    descritor_visitante_ = d;
    conexao_visitante_ = std::make_unique<ConexaoLinux>(d, "127.0.0.1");
    conexao_dadevi_ = servidor->aceitar();
    if (!conexao_dadevi_) {
        return;
    }
    canal_dadevi_ = std::make_unique<Canal>(*conexao_dadevi_);
    canal_visitante_ = std::make_unique<Canal>(*conexao_visitante_);
    contexto_dadevi_ = handshake_criar(PapelHandshake::dadevi);
    contexto_visitante_ = handshake_criar(PapelHandshake::visitante);
    if (contexto_dadevi_ == nullptr || contexto_visitante_ == nullptr) {
        return;
    }
    std::uint8_t saida[256];
    std::size_t total = 0;
    Bytes recebido;
    // Five handshake steps exchange four messages, alternating from the visitor. The buffers are
    // reused, so each message has to cross before the next step overwrites it, and the || chain
    // stops at the first failure.
    if (handshake_visitante_ola(contexto_visitante_, saida, sizeof saida, &total) != PROTO_OK ||
        !trocar(*canal_visitante_, *canal_dadevi_, saida, total, recebido) ||
        handshake_dadevi_responder(contexto_dadevi_, recebido.data(), recebido.size(), saida,
                                   sizeof saida, &total) != PROTO_OK ||
        !trocar(*canal_dadevi_, *canal_visitante_, saida, total, recebido) ||
        handshake_visitante_confirmar(contexto_visitante_, recebido.data(), recebido.size(), SENHA,
                                      saida, sizeof saida, &total) != PROTO_OK ||
        !trocar(*canal_visitante_, *canal_dadevi_, saida, total, recebido) ||
        handshake_dadevi_confirmar(contexto_dadevi_, recebido.data(), recebido.size(), SENHA, saida,
                                   sizeof saida, &total) != PROTO_OK ||
        !trocar(*canal_dadevi_, *canal_visitante_, saida, total, recebido) ||
        handshake_visitante_concluir(contexto_visitante_, recebido.data(), recebido.size()) !=
            PROTO_OK) {
        return;
    }
    // Installed only now because the handshake messages themselves travel through enviar_claro and
    // receber_claro.
    canal_dadevi_->definir_contexto(contexto_dadevi_);
    canal_visitante_->definir_contexto(contexto_visitante_);
    pronto_ = true;
}

Enlace::~Enlace() {
    fechar();
    // The channels were given the contexts, so they are destroyed before the contexts are freed.
    canal_dadevi_.reset();
    canal_visitante_.reset();
    handshake_liberar(contexto_dadevi_);
    handshake_liberar(contexto_visitante_);
}

// Closes the connections but keeps the objects, so a thread still inside receber has a valid
// channel. The null checks cover a link that was only partly built.
void Enlace::fechar() {
    if (conexao_dadevi_) {
        conexao_dadevi_->fechar();
    }
    if (conexao_visitante_) {
        conexao_visitante_->fechar();
    }
}

Lado::Lado(Canal& canal, transferencias::ConfigTransferencias config,
           const fs::path& pasta_auditoria, base::ContextoAuditoria contexto)
    : canal_(canal), auditoria_(pasta_auditoria) {
    // Created before the thread starts, because the loop uses it from the first packet on.
    gerenciador_ = std::make_unique<transferencias::GerenciadorTransferencias>(
        canal_, std::move(config), auditoria_, std::move(contexto));
    recepcao_ = std::thread([this] {
        Bytes pacote;
        bool final = false;
        while (canal_.receber(pacote, MAXIMO_RECEPCAO, final)) {
            gerenciador_->tratar_pacote(pacote);
            {
                std::lock_guard trava(mutex_);
                // Counted after tratar_pacote returns, so a waiter woken by the new count sees the
                // effects of that packet.
                ++tratados_;
            }
            condicao_.notify_all();
        }
        condicao_.notify_all();
    });
}

Lado::~Lado() {
    // The thread calls the manager, so it must have ended before the manager is destroyed.
    parar_recepcao();
    gerenciador_.reset();
}

void Lado::parar_recepcao() {
    if (recepcao_.joinable()) {
        recepcao_.join();
    }
}

bool Lado::esperar(const std::function<bool(const Lista&)>& condicao,
                   std::chrono::milliseconds limite) {
    const auto prazo = std::chrono::steady_clock::now() + limite;
    std::unique_lock trava(mutex_);
    while (true) {
        // The count is noted before the condition runs without the lock. If it is 7 here and an
        // eighth packet is handled meanwhile, the wait below sees 8 and returns at once, so no
        // wake-up is lost.
        const std::uint64_t visto = tratados_;
        trava.unlock();
        if (condicao(gerenciador_->transferencias())) {
            return true;
        }
        trava.lock();
        // Changes made without a packet being handled do not wake this wait, so the condition gets
        // one last look at the deadline.
        if (!condicao_.wait_until(trava, prazo, [&] { return tratados_ != visto; })) {
            trava.unlock();
            return condicao(gerenciador_->transferencias());
        }
    }
}

// n is a total since this side was created, not a number of further packets; a total already
// reached returns at once.
bool Lado::esperar_pacotes(std::uint64_t n, std::chrono::milliseconds limite) {
    std::unique_lock trava(mutex_);
    return condicao_.wait_for(trava, limite, [&] { return tratados_ >= n; });
}

std::uint64_t Lado::pacotes() {
    std::lock_guard trava(mutex_);
    return tratados_;
}

// conexao should be the one beneath canal: its timeout keeps a test from blocking forever on a
// packet that does not come.
Cru::Cru(Canal& canal, Conexao& conexao) : canal_(canal) {
    conexao.definir_timeout(std::chrono::milliseconds(LIMITE_ESPERA).count());
}

bool Cru::enviar(const Bytes& pacote) {
    return canal_.enviar(pacote.data(), pacote.size(), false);
}

std::optional<Bytes> Cru::receber(std::size_t maximo) {
    Bytes pacote;
    bool final = false;
    if (!canal_.receber(pacote, maximo, final)) {
        return std::nullopt;
    }
    return pacote;
}

Bytes pacote_oferta(std::uint32_t id, std::uint64_t tamanho, const std::string& nome) {
    Bytes p(300);
    std::size_t total = 0;
    if (pacote_montar_oferta(id, tamanho, nome.c_str(), p.data(), p.size(), &total) != PROTO_OK) {
        return {};
    }
    p.resize(total);
    return p;
}

Bytes pacote_dados(std::uint32_t id, std::uint64_t deslocamento, const Bytes& dados) {
    Bytes p(MAXIMO_RECEPCAO);
    std::size_t total = 0;
    if (pacote_montar_dados(id, deslocamento, dados.data(),
                            static_cast<std::uint32_t>(dados.size()), p.data(), p.size(),
                            &total) != PROTO_OK) {
        return {};
    }
    p.resize(total);
    return p;
}

Bytes pacote_fim(std::uint32_t id, const Bytes& digesto) {
    Bytes p(64);
    std::size_t total = 0;
    // The builder gets a bare pointer, so the length is checked first; a shorter digest would be
    // read past its end.
    if (digesto.size() != TAMANHO_SHA256 ||
        pacote_montar_fim(id, digesto.data(), p.data(), p.size(), &total) != PROTO_OK) {
        return {};
    }
    p.resize(total);
    return p;
}

Bytes pacote_estado(std::uint8_t tipo, std::uint32_t id, std::uint8_t codigo) {
    Bytes p(16);
    std::size_t total = 0;
    if (pacote_montar_estado_arquivo(tipo, id, codigo, p.data(), p.size(), &total) != PROTO_OK) {
        return {};
    }
    p.resize(total);
    return p;
}

Bytes pacote_recebido(std::uint32_t id, std::uint64_t bytes) {
    Bytes p(32);
    std::size_t total = 0;
    if (pacote_montar_recebido(id, bytes, p.data(), p.size(), &total) != PROTO_OK) {
        return {};
    }
    p.resize(total);
    return p;
}

Bytes sha256(const Bytes& dados) {
    Bytes d(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(d.data(), dados.data(), dados.size());
    return d;
}

std::string hex(const Bytes& dados) {
    // sodium_bin2hex also writes a terminating zero: 32 bytes need 65 characters, and pop_back
    // leaves 64.
    std::string s(2 * dados.size() + 1, '\0');
    sodium_bin2hex(s.data(), s.size(), dados.data(), dados.size());
    s.pop_back();
    return s;
}

Bytes bytes_aleatorios(std::size_t n) {
    Bytes b(n);
    randombytes_buf(b.data(), b.size());
    return b;
}

void gravar(const fs::path& caminho, const Bytes& dados) {
    std::ofstream f(caminho, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(dados.data()),
            static_cast<std::streamsize>(dados.size()));
}

Bytes ler(const fs::path& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Files are read in name order and lines in file order, which is what lets tests index the
// records. A missing folder gives an empty result, and lines that are not valid JSON or have
// another type are skipped.
std::vector<RegistroLido> registros_transferencia(const fs::path& pasta) {
    std::vector<RegistroLido> r;
    std::error_code erro;
    std::vector<fs::path> arquivos;
    for (const auto& e : fs::directory_iterator(pasta, erro)) {
        arquivos.push_back(e.path());
    }
    std::sort(arquivos.begin(), arquivos.end());
    for (const auto& a : arquivos) {
        std::ifstream f(a);
        std::string linha;
        while (std::getline(f, linha)) {
            const auto j = nlohmann::json::parse(linha, nullptr, false);
            if (j.is_discarded() || j.value("tipo", "") != "transferencia") {
                continue;
            }
            RegistroLido l;
            l.direcao = j.value("direcao", "");
            l.arquivo = j.value("arquivo", "");
            // The 64-bit default also sets the type the value is read as; a plain 0 would read it
            // as int.
            l.tamanho = j.value("tamanho", std::uint64_t{0});
            l.sha256 = j.value("sha256", "");
            l.resultado = j.value("resultado", "");
            l.caminho = j.value("caminho", "");
            r.push_back(std::move(l));
        }
    }
    return r;
}

// Matches by id alone, whatever the direction. The pointer refers into the caller's list and is
// valid only as long as that list is.
const contrato::InfoTransferencia* achar(const Lista& lista, std::uint32_t id) {
    for (const auto& i : lista) {
        if (i.id == id) {
            return &i;
        }
    }
    return nullptr;
}

}  // namespace kiv::testes
