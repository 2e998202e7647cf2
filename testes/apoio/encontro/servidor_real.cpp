/*
 * Runs the server binary as a child process for tests and plays the peers that talk to it.
 * Constructing a ServidorReal writes its configuration, starts the process and blocks until the
 * server announces its port, which later configurations, url() and the metrics requests then use.
 * Accounts and metrics go through child commands, while AgenteFalso and tecnico connect over the
 * WebSocket client code. The receive helpers share Limite, a watchdog thread that closes the
 * channel when time runs out, so a silent server ends a wait instead of hanging the test.
 */
#include "testes/apoio/encontro/servidor_real.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kiv::testes {

namespace fs = std::filesystem;

fs::path binario_servidor() {
    return pasta_binarios() / "encontro" / "kiv-dazovo-servidor";
}

// conf_ and dados_ are built from pasta_, so pasta_ must stay declared before them. The
// certificate is issued for localhost, the host name that url() and metricas() use. The folder has
// to exist before iniciar() writes the configuration into it.
ServidorReal::ServidorReal(const fs::path& pasta, AutoridadeTeste& ca, std::string extras)
    : pasta_(pasta / "servidor"),
      conf_(pasta_ / "servidor.conf"),
      dados_(pasta_ / "dados"),
      par_(ca.emitir("localhost", "servidor-encontro")),
      ca_(ca.certificado()),
      extras_(std::move(extras)) {
    fs::create_directories(pasta_);
    iniciar();
}

// A test may already have stopped the server; parar() dereferences processo_, so it runs only
// while a process is held. The default SIGTERM means the clean-exit check also applies at
// teardown.
ServidorReal::~ServidorReal() {
    if (processo_)
        parar();
}

// The temporary stream closes at the end of the statement, so the file is complete before the
// process that reads it is launched.
void ServidorReal::escrever_configuracao() {
    std::ofstream(conf_) << "# servidor dos testes\n"
                         << "escutar = 127.0.0.1:" << porta_ << "\n"
                         << "certificado = " << par_.certificado.string() << "\n"
                         << "chave = " << par_.chave.string() << "\n"
                         << "pasta_dados = " << dados_.string() << "\n"
                         << extras_ << "\n";
}

void ServidorReal::iniciar() {
    // Port 0 the first time; the same port again after a restart, as agents expect.
    escrever_configuracao();
    // A fresh reader for each start keeps the ready line of an earlier run from satisfying the
    // wait below, and limits tudo() to the current run.
    saida_ = std::make_unique<LeitorLinhas>();
    Processo::Opcoes o;
    o.argumentos = {binario_servidor().string(), "--configuracao", conf_.string()};
    o.saida = saida_->caminho_escrita();
    o.erros = saida_->caminho_escrita();
    // Not the readiness socket of whatever manager runs the tests.
    o.ambiente["NOTIFY_SOCKET"] = std::nullopt;
    processo_.emplace(o);
    saida_->iniciar();
    const auto linha = saida_->esperar("escutando ", 20s);
    if (!linha)
        throw std::runtime_error("o servidor não ficou pronto: " + saida_->tudo());
    const size_t p = linha->find("porta=");
    // Skips the six characters of "porta="; stoi stops at the first non-digit, so "porta=40123 x"
    // gives 40123.
    porta_ = static_cast<uint16_t>(std::stoi(linha->substr(p + 6)));
}

// Needs a running process. Resetting processo_ lets iniciar() be called again and makes the
// destructor skip its own stop.
void ServidorReal::parar(int sinal) {
    processo_->sinalizar(sinal);
    const auto status = processo_->esperar(20s);
    processo_.reset();
    // A clean stop ends with status 0; anything else (a crash, a sanitizer's report in the
    // server process) fails the test that ran it, with what the server wrote.
    if (sinal == SIGTERM && (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 ||
                             saida_->tudo().find("Sanitizer") != std::string::npos))
        ADD_FAILURE() << "o servidor não terminou limpo ("
                      << (!status                ? std::string("não terminou")
                          : WIFSIGNALED(*status) ? "sinal " + std::to_string(WTERMSIG(*status))
                                                 : "código " + std::to_string(WEXITSTATUS(*status)))
                      << "):\n"
                      << saida_->tudo();
}

void ServidorReal::adicionar_usuario(const std::string& nome, const std::string& senha) {
    const fs::path arquivo = pasta_ / ("senha-" + nome);
    std::ofstream(arquivo) << senha << "\n";
    // The shell is there only for the input redirection. Values arrive as positional parameters,
    // so spaces or quotes in them are not interpreted, and exec makes the exit code that of the
    // server program.
    const auto r =
        rodar({"sh", "-c", "exec \"$0\" usuario adicionar \"$1\" --configuracao \"$2\" < \"$3\"",
               binario_servidor().string(), nome, conf_.string(), arquivo.string()});
    if (r.codigo != 0)
        throw std::runtime_error("usuario adicionar falhou: " + r.saida);
}

std::string ServidorReal::metricas() {
    return rodar({"curl", "-sS", "--max-time", "10", "--noproxy", "*", "--cacert", ca_.string(),
                  "https://localhost:" + std::to_string(porta_) + "/metricas"})
        .saida;
}

double ServidorReal::metrica(const std::string& amostra) {
    std::istringstream linhas(metricas());
    for (std::string l; std::getline(linhas, l);)
        if (l.rfind(amostra + " ", 0) == 0)
            return std::stod(l.substr(amostra.size() + 1));
    return -1;
}

std::array<uint8_t, 32> segredo_aleatorio() {
    std::array<uint8_t, 32> s{};
    randombytes_buf(s.data(), s.size());
    return s;
}

namespace {

// Closes the channel if the limit passes first.
class Limite {
  public:
    Limite(servidor::CanalWebSocket& c, std::chrono::milliseconds limite)
        : linha_([&c, limite, this] {
              std::unique_lock t(m_);
              // The predicate is checked before sleeping, so a destructor that sets pronto_ before
              // this thread gets here still ends it at once, without closing the channel.
              if (!cv_.wait_for(t, limite, [this] { return pronto_; }))
                  c.fechar();
          }) {}
    ~Limite() {
        {
            std::lock_guard t(m_);
            pronto_ = true;
        }
        cv_.notify_all();
        linha_.join();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool pronto_ = false;
    // Declared last because the thread starts during construction and uses the mutex, condition
    // variable and flag above.
    std::thread linha_;
};

}  // namespace

std::optional<std::string> receber_texto(servidor::CanalWebSocket& canal,
                                         std::chrono::milliseconds limite) {
    // One watchdog spans the whole loop, so skipped messages do not extend the limit.
    Limite l(canal, limite);
    std::vector<uint8_t> m;
    for (;;) {
        const auto r = canal.receber_mensagem(m, 1 << 20);
        if (r == servidor::MENSAGEM_FECHADO)
            return std::nullopt;
        if (r == servidor::MENSAGEM_TEXTO)
            return std::string(m.begin(), m.end());
    }
}

std::optional<std::vector<uint8_t>> receber_binario(servidor::CanalWebSocket& canal,
                                                    std::chrono::milliseconds limite) {
    Limite l(canal, limite);
    std::vector<uint8_t> m;
    for (;;) {
        const auto r = canal.receber_mensagem(m, 8 << 20);
        if (r == servidor::MENSAGEM_FECHADO)
            return std::nullopt;
        if (r == servidor::MENSAGEM_BINARIA)
            return m;
    }
}

std::string campo(const std::string& texto, const std::string& nome) {
    // With exceptions off, invalid JSON yields a discarded value that is not an object. Malformed
    // text, a missing member and a non-string such as {"id": 7} therefore all give "".
    const auto j = nlohmann::json::parse(texto, nullptr, false);
    if (!j.is_object() || !j.contains(nome) || !j[nome].is_string())
        return {};
    return j[nome].get<std::string>();
}

AgenteFalso AgenteFalso::registrar(const std::string& url, const std::string& id,
                                   const std::array<uint8_t, 32>& segredo) {
    AgenteFalso a;
    a.segredo = segredo;
    std::string erro;
    a.canal = servidor::conectar_websocket(url + "/ws/dadevi", erro);
    if (!a.canal) {
        a.resposta = "sem conexão: " + erro;
        return a;
    }
    // 32 bytes become 44 base64 characters plus the terminator, 45 in all.
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, segredo.data(), segredo.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    nlohmann::json j = {{"tipo", "registrar"},
                        {"segredo", b64},
                        {"nome", "pc-teste"},
                        {"versao", "5.2026.10.20.37.56.19"}};
    if (!id.empty())
        j["id"] = id;
    if (!a.canal->enviar_texto(j.dump()))
        return a;
    // A close or time-out leaves resposta empty. The id stays empty unless the answer is
    // "registrado", even when the caller supplied one.
    a.resposta = receber_texto(*a.canal).value_or("");
    if (campo(a.resposta, "tipo") == "registrado")
        a.id = campo(a.resposta, "id");
    return a;
}

AgenteFalso AgenteFalso::novo(const std::string& url) {
    return registrar(url, "", segredo_aleatorio());
}

servidor::EntradaTecnico tecnico(const std::string& url, const std::string& id,
                                 const std::string& usuario, const std::string& senha) {
    servidor::CredenciaisTecnico c;
    c.usuario = usuario;
    c.senha = senha;
    return servidor::conectar_por_id(url, id, c, 30s);
}

}  // namespace kiv::testes
