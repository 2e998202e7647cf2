#include "servidor/entrada_tecnico.h"

#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>
#include <vector>

#include "servidor/cliente_servidor.h"
#include "servidor/conexao_websocket.h"

namespace kiv::servidor {

namespace {

using json = nlohmann::json;

constexpr size_t MAXIMO_RESPOSTA = 8192;

std::string membro(const json& j, const char* nome) {
    if (!j.is_object())
        return {};
    auto it = j.find(nome);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Text from the server, safe to print on one line.
std::string limpo(const std::string& t) {
    std::string s;
    for (unsigned char c : t.substr(0, 300))
        s.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    return s;
}

// Closes the channel when `limite` passes before `soltar`, so a silent server cannot hold a
// receive forever.
class Prazo {
  public:
    Prazo(CanalWebSocket& canal, std::chrono::milliseconds limite)
        : linha_([&canal, limite, this](std::stop_token parada) {
              std::unique_lock t(trava_);
              if (!aviso_.wait_for(t, parada, limite, [] { return false; }))
                  if (!parada.stop_requested())
                      canal.fechar();
          }) {}
    ~Prazo() {
        linha_.request_stop();
        linha_.join();
    }

  private:
    std::mutex trava_;
    std::condition_variable_any aviso_;
    std::jthread linha_;
};

}  // namespace

CredenciaisTecnico::~CredenciaisTecnico() {
    sodium_memzero(senha.data(), senha.size());
}

namespace {

// A file that holds an account's password is only believed when nobody else could have read
// or changed it: a regular file of this user, closed to group and others. Checked on the
// open descriptor, so the file read is the file checked. The contents are never quoted.
bool credenciais_protegidas(int fd, const std::string& caminho, std::string& erro) {
    struct stat s {};
    if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
        erro = "o arquivo de credenciais " + caminho +
               " não é um arquivo comum; ponha \"usuario:senha\" num arquivo seu, fechado com "
               "chmod 600";
        return false;
    }
    if (s.st_uid != ::geteuid()) {
        erro = "o arquivo de credenciais " + caminho +
               " é de outro usuário; crie um arquivo seu e feche-o com chmod 600 " + caminho;
        return false;
    }
    if ((s.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        erro = "o arquivo de credenciais " + caminho +
               " está aberto a outros usuários; feche-o com chmod 600 " + caminho;
        return false;
    }
    return true;
}

}  // namespace

bool ler_credenciais(const std::string& caminho, CredenciaisTecnico& c, std::string& erro) {
    // O_NONBLOCK: a FIFO in its place must not hold the open; it is refused below.
    const int fd = caminho == "-"
                       ? STDIN_FILENO
                       : ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 && fd != STDIN_FILENO && !credenciais_protegidas(fd, caminho, erro)) {
        ::close(fd);
        return false;
    }
    if (fd < 0) {
        // "usuario:senha" given in place of the file's name: other users would see it, and
        // it must not be echoed back in the message either.
        if (errno == ENOENT && caminho.find(':') != std::string::npos)
            erro =
                "as credenciais não são aceitas na linha de comando (outros usuários as "
                "veriam); use --credenciais ARQUIVO";
        else
            erro = "não foi possível abrir o arquivo de credenciais " + caminho;
        return false;
    }
    char buffer[1100];
    size_t lidos = 0;
    while (lidos < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + lidos, sizeof buffer - lidos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A folder, or a file the system cannot read: not a "wrong format".
            if (fd != STDIN_FILENO)
                ::close(fd);
            sodium_memzero(buffer, sizeof buffer);
            erro = "não foi possível ler o arquivo de credenciais " + caminho;
            return false;
        }
        if (n == 0)
            break;
        lidos += static_cast<size_t>(n);
        if (std::find(buffer, buffer + lidos, '\n') != buffer + lidos)
            break;
    }
    if (fd != STDIN_FILENO)
        ::close(fd);
    size_t fim = 0;
    while (fim < lidos && buffer[fim] != '\n' && buffer[fim] != '\r')
        ++fim;
    const std::string_view linha(buffer, fim);
    const size_t dois = linha.find(':');
    const bool ok = dois != std::string_view::npos && dois > 0 && dois + 1 < linha.size();
    if (ok) {
        c.usuario.assign(linha.substr(0, dois));
        c.senha.assign(linha.substr(dois + 1));
    }
    sodium_memzero(buffer, sizeof buffer);
    if (!ok)
        erro = "o arquivo de credenciais deve ter na primeira linha \"usuario:senha\"";
    return ok;
}

bool pedir_credenciais(CredenciaisTecnico& c, std::string& erro) {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        erro = "sem terminal para pedir as credenciais; use --credenciais ARQUIVO";
        return false;
    }
    auto escrever = [fd](std::string_view t) { (void)!::write(fd, t.data(), t.size()); };
    auto ler_linha = [fd](std::string& destino) {
        char ch = 0;
        while (::read(fd, &ch, 1) == 1 && ch != '\n')
            if (destino.size() < 1023)
                destino.push_back(ch);
    };
    escrever("Usuário do servidor: ");
    ler_linha(c.usuario);
    termios antes{};
    ::tcgetattr(fd, &antes);
    termios sem_eco = antes;
    sem_eco.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &sem_eco);
    escrever("Senha: ");
    ler_linha(c.senha);
    ::tcsetattr(fd, TCSAFLUSH, &antes);
    escrever("\n");
    ::close(fd);
    if (c.usuario.empty() || c.senha.empty()) {
        erro = "usuário e senha são necessários";
        return false;
    }
    return true;
}

// The channel as the tunnel sees it: the server's final text ends the stream and is kept,
// and a close while no receive is blocked leaves the real channel open for that text.
struct ConexaoEncontro::Estado final : CanalWebSocket {
    std::unique_ptr<CanalWebSocket> canal;
    std::mutex trava;
    bool fechado = false;
    bool recebendo = false;
    bool terminou = false;  // the server's last text, or its close, was seen
    std::string resultado;

    void guardar(const std::vector<uint8_t>& texto) {
        const json j = json::parse(texto.begin(), texto.end(), nullptr, false);
        std::lock_guard t(trava);
        if (membro(j, "tipo") == "resultado")
            resultado = limpo(membro(j, "resultado"));
        terminou = true;
    }

    bool enviar_texto(std::string_view texto) override {
        return !aberto_fechado() && canal->enviar_texto(texto);
    }
    bool enviar_binario(const uint8_t* dados, size_t tamanho) override {
        return !aberto_fechado() && canal->enviar_binario(dados, tamanho);
    }
    ResultadoMensagem receber_mensagem(std::vector<uint8_t>& saida, size_t maximo) override {
        {
            std::lock_guard t(trava);
            if (fechado || terminou) {
                saida.clear();
                return MENSAGEM_FECHADO;
            }
            recebendo = true;
        }
        ResultadoMensagem r = canal->receber_mensagem(saida, maximo);
        if (r == MENSAGEM_TEXTO) {
            guardar(saida);
            saida.clear();
            r = MENSAGEM_FECHADO;
        } else if (r == MENSAGEM_FECHADO) {
            std::lock_guard t(trava);
            terminou = true;
        }
        std::lock_guard t(trava);
        recebendo = false;
        return r;
    }
    void fechar() override {
        std::lock_guard t(trava);
        fechado = true;
        if (recebendo)
            canal->fechar();
    }
    bool aberto_fechado() {
        std::lock_guard t(trava);
        return fechado;
    }
};

namespace {

// The tunnel owns a channel object: a thin forwarder to the shared state.
struct Repasse final : CanalWebSocket {
    std::shared_ptr<CanalWebSocket> alvo;
    explicit Repasse(std::shared_ptr<CanalWebSocket> a) : alvo(std::move(a)) {}
    bool enviar_texto(std::string_view t) override { return alvo->enviar_texto(t); }
    bool enviar_binario(const uint8_t* d, size_t n) override { return alvo->enviar_binario(d, n); }
    ResultadoMensagem receber_mensagem(std::vector<uint8_t>& s, size_t m) override {
        return alvo->receber_mensagem(s, m);
    }
    void fechar() override { alvo->fechar(); }
};

}  // namespace

ConexaoEncontro::ConexaoEncontro(std::unique_ptr<CanalWebSocket> canal, std::string endereco)
    : estado_(std::make_shared<Estado>()) {
    estado_->canal = std::move(canal);
    tunel_ =
        std::make_unique<ConexaoWebSocket>(std::make_unique<Repasse>(estado_), std::move(endereco));
}

ConexaoEncontro::~ConexaoEncontro() {
    estado_->canal->fechar();
    tunel_.reset();
}

bool ConexaoEncontro::escrever(const uint8_t* dados, size_t tamanho) {
    return tunel_->escrever(dados, tamanho);
}
bool ConexaoEncontro::ler(uint8_t* buffer, size_t tamanho) {
    return tunel_->ler(buffer, tamanho);
}
void ConexaoEncontro::definir_timeout(int64_t milissegundos) {
    tunel_->definir_timeout(milissegundos);
}
void ConexaoEncontro::fechar() {
    tunel_->fechar();
}
std::string ConexaoEncontro::endereco_dazovo() const {
    return tunel_->endereco_dazovo();
}

std::string ConexaoEncontro::esperar_resultado(std::chrono::milliseconds limite) {
    Estado& e = *estado_;
    {
        std::lock_guard t(e.trava);
        if (!e.resultado.empty() || e.terminou)
            return e.resultado;
    }
    // Whatever relayed bytes are still on their way are skipped up to the server's text.
    Prazo prazo(*e.canal, limite);
    std::vector<uint8_t> m;
    for (;;) {
        const ResultadoMensagem r = e.canal->receber_mensagem(m, MAXIMO_MENSAGEM_TUNEL);
        if (r == MENSAGEM_TEXTO) {
            e.guardar(m);
            break;
        }
        if (r == MENSAGEM_FECHADO)
            break;
    }
    std::lock_guard t(e.trava);
    return e.resultado;
}

EntradaTecnico conectar_por_id(std::string_view servidor, std::string_view id,
                               const CredenciaisTecnico& credenciais,
                               std::chrono::milliseconds limite, std::stop_token parada) {
    EntradaTecnico r;
    std::string base(servidor);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    auto canal = conectar_websocket(base + "/ws/visitante", r.erro, r.falha, parada);
    if (!canal) {
        r.codigo = "conexao";
        return r;
    }
    // From here on a failure of the conversation itself.
    r.falha = FalhaConexao::protocolo;
    // A stop closes the channel, which ends the receive under way; the channel itself lives
    // on (in the result, once paired) past this callback, which ends with the call.
    std::stop_callback ao_parar(parada, [c = canal.get()] { c->fechar(); });
    // One answer, as JSON; any failure fills the result.
    auto resposta = [&](json& j) {
        std::vector<uint8_t> m;
        ResultadoMensagem tipo;
        {
            Prazo prazo(*canal, limite);
            tipo = canal->receber_mensagem(m, MAXIMO_RESPOSTA);
        }
        if (tipo != MENSAGEM_TEXTO) {
            r.codigo = "conexao";
            r.erro = "o servidor fechou a conexão";
            if (parada.stop_requested())
                r.falha = FalhaConexao::cancelada;
            return false;
        }
        j = json::parse(m.begin(), m.end(), nullptr, false);
        if (membro(j, "tipo") == "erro") {
            r.falha = FalhaConexao::nenhuma;  // the server's own answer, told by its code
            r.codigo = limpo(membro(j, "codigo"));
            r.erro = limpo(membro(j, "mensagem"));
            return false;
        }
        return true;
    };
    {
        json entrar = {
            {"tipo", "entrar"}, {"usuario", credenciais.usuario}, {"senha", credenciais.senha}};
        std::string texto = entrar.dump();
        auto& s = entrar["senha"].get_ref<std::string&>();
        sodium_memzero(s.data(), s.size());
        const bool enviado = canal->enviar_texto(texto);
        sodium_memzero(texto.data(), texto.size());
        if (!enviado) {
            r.codigo = "conexao";
            r.erro = "conexão com o servidor perdida";
            return r;
        }
    }
    json j;
    if (!resposta(j))
        return r;
    if (membro(j, "tipo") != "entrada-aceita") {
        r.codigo = "conexao";
        r.erro = "resposta inesperada do servidor";
        return r;
    }
    if (!canal->enviar_texto(json{{"tipo", "conectar"}, {"id", std::string(id)}}.dump())) {
        r.codigo = "conexao";
        r.erro = "conexão com o servidor perdida";
        return r;
    }
    for (;;) {
        if (!resposta(j))
            return r;
        const std::string tipo = membro(j, "tipo");
        if (tipo == "conectado")
            break;
        if (tipo != "convidado") {
            r.codigo = "conexao";
            r.erro = "resposta inesperada do servidor";
            return r;
        }
    }
    r.conexao =
        std::make_unique<ConexaoEncontro>(std::move(canal), formatar_id(id) + " (pelo servidor)");
    return r;
}

}  // namespace kiv::servidor
