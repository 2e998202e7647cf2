// kiv-visitante: the technician's command-line tool (see texto_uso).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "servidor/entrada_tecnico.h"
#include "visitante/cli/opcoes.h"
#include "visitante/conexao_cliente.h"
#include "visitante/sessao.h"
#include "visitante/transferencias_visitante.h"

namespace {

using namespace kiv::visitante;
using namespace kiv::servidor;

// The process's exit status, which the usage text also spells out, so the two change together. Bad
// options and unusable credentials give 1, a connection not made or lost while sending the token
// gives 2, and 0, 3 and 4 follow the session's Desfecho.
enum CodigoSaida {
    SAIDA_OK = 0,
    SAIDA_USO = 1,
    SAIDA_CONEXAO = 2,
    SAIDA_RECUSA = 3,
    SAIDA_FALHA = 4
};

// Flushes after each line because stdio buffers whole blocks when the output is a pipe; a program
// reading the events would otherwise get them late.
void escrever(std::FILE* f, const std::string& linha) {
    std::fputs(linha.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

// " (HTTP 407)" from the connection's own text for a proxy's refusal; empty without one.
std::string status_do_proxy(const std::string& erro) {
    // Without "(HTTP " the first search gives npos, and the search for ')' from there fails too.
    // In "x (HTTP 407) y" inicio is 2 and fim is 11, so 10 characters are taken.
    const size_t inicio = erro.find("(HTTP ");
    const size_t fim = erro.find(')', inicio);
    return inicio == std::string::npos || fim == std::string::npos
               ? std::string()
               : " " + erro.substr(inicio, fim - inicio + 1);
}

// Why the way in by ID did not reach the agent: the server's refusal with its code, or, when
// the server itself was not reached, what a person can do about it.
std::string mensagem_da_entrada(const EntradaTecnico& e, const std::string& servidor) {
    // A code other than "conexao" comes with a text of its own, passed on with the code in
    // parentheses if there is one. Past this test e.falha picks the advice.
    if (e.codigo != "conexao")
        return e.erro + (e.codigo.empty() ? "" : " (" + e.codigo + ")");
    switch (e.falha) {
        case FalhaConexao::certificado_nao_confiavel:
            return "o certificado de " + servidor +
                   " não vem de uma autoridade em que este computador confia (conexão recusada "
                   "por segurança); instale a autoridade do servidor ou indique-a em "
                   "SSL_CERT_FILE";
        case FalhaConexao::certificado_de_outro_nome:
            return "o certificado de " + servidor +
                   " é de outro nome (conexão recusada por segurança); use em --servidor o "
                   "nome que está no certificado";
        case FalhaConexao::inalcancavel:
            return servidor + " não foi encontrado ou está fora de alcance; confira --servidor";
        case FalhaConexao::recusada:
            return "nada atende em " + servidor + "; confira o endereço e a porta de --servidor";
        case FalhaConexao::tempo_esgotado:
            return servidor + " não respondeu a tempo";
        // The proxy of the environment failed: the server behind it was never reached.
        case FalhaConexao::proxy_inalcancavel:
            return "o proxy " + proxy_para(servidor) +
                   " não foi encontrado ou está fora de alcance; confira o proxy do ambiente "
                   "(https_proxy)";
        case FalhaConexao::proxy_fechado:
            return "nada atende no proxy " + proxy_para(servidor) +
                   "; confira o endereço e a porta do proxy do ambiente (https_proxy)";
        case FalhaConexao::proxy_recusou:
            return "o proxy " + proxy_para(servidor) + " recusou a passagem até " + servidor +
                   status_do_proxy(e.erro) + "; confira as credenciais e as regras do proxy";
        default:
            return e.erro + " (conexao)";
    }
}

// Ctrl+C and SIGTERM, taken by one thread with sigwait (so no handler runs inside the
// session's code), stop `parada`: the connection while it is being made, the session once
// it runs. The destructor ends the thread.
class EsperaSinais {
  public:
    // The caller must block the signals of `sinais` first: sigwait needs them blocked, and the new
    // thread inherits the mask. The set is captured by value because the thread can outlive the
    // argument. One signal ends the thread, and SIGUSR1 does so without requesting a stop.
    explicit EsperaSinais(const sigset_t& sinais)
        : linha_([this, sinais] {
              int recebido = 0;
              sigwait(&sinais, &recebido);
              if (recebido != SIGUSR1)
                  parada_.request_stop();
          }) {}
    ~EsperaSinais() {
        // Wakes sigwait when no Ctrl+C came; without it the join would wait for a signal that may
        // not arrive.
        pthread_kill(linha_.native_handle(), SIGUSR1);
        linha_.join();
    }
    EsperaSinais(const EsperaSinais&) = delete;
    EsperaSinais& operator=(const EsperaSinais&) = delete;
    std::stop_token parada() const { return parada_.get_token(); }

  private:
    // Declared before linha_ so that it exists when the thread starts and is destroyed after it.
    std::stop_source parada_;
    std::thread linha_;
};

// The interactive mode: actions read from standard input, a line at a time, handed to the
// running session. A bad line is explained and skipped; the end of the input ends the
// session. Stops when `parar` becomes readable.
void ler_acoes(SessaoVisitante& sessao, Saida& saida, int parar) {
    // The bytes after the last newline, kept until the rest of their line arrives.
    std::string pendente;
    size_t linha = 0;
    auto tratar = [&](const std::string& texto) {
        // Blank and faulty lines count too, so the number in a message matches the input.
        ++linha;
        std::string erro;
        auto acoes = interpretar_acoes(texto, erro);
        if (!acoes) {
            saida.mensagem("linha " + std::to_string(linha) + ": " + erro);
            return;
        }
        // A line may hold several actions separated by ';'. They come all or not at all, so a line
        // with one faulty action runs none of them.
        for (Acao& a : *acoes)
            sessao.agir(std::move(a));
    };
    while (true) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {parar, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the input, so the end of the session wins over lines still waiting. If
        // this is quiet, poll returned because of standard input.
        if (fds[1].revents != 0)
            return;
        char bloco[4096];
        const ssize_t n = ::read(STDIN_FILENO, bloco, sizeof bloco);
        if (n < 0 && errno == EINTR)
            continue;
        // End of input, or a read error: a last line without its newline is still handled, and
        // "sair" is handed over after it.
        if (n <= 0) {
            if (!pendente.empty())
                tratar(pendente);
            Acao sair;
            sair.tipo = TipoAcao::sair;
            sessao.agir(sair);
            return;
        }
        pendente.append(bloco, static_cast<size_t>(n));
        size_t fim;
        // One read can bring several lines or part of one: "clicar\nmov" handles "clicar" and
        // keeps "mov" for the next read.
        while ((fim = pendente.find('\n')) != std::string::npos) {
            tratar(pendente.substr(0, fim));
            pendente.erase(0, fim + 1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Copied before the loop below overwrites argv, since the parser needs the real values.
    std::vector<std::string> argumentos(argv, argv + argc);
    // The session password should not stay readable in /proc/<pid>/cmdline.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--senha") == 0)
            std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
        else if (std::strncmp(argv[i], "--senha=", 8) == 0)
            std::memset(argv[i] + 8, 'x', std::strlen(argv[i] + 8));
    }
    // The loop above stops one short so that argv[i + 1] exists. With three arguments it visits
    // just index 1, and a "--senha=..." at index 2 is covered here.
    if (argc > 0 && std::strncmp(argv[argc - 1], "--senha=", 8) == 0)
        std::memset(argv[argc - 1] + 8, 'x', std::strlen(argv[argc - 1] + 8));

    OpcoesVisitante opcoes;
    std::string erro;
    bool ok = interpretar_opcoes(argumentos, opcoes, erro);
    // Done before the result is looked at, so the error, help and version exits are covered as
    // well.
    for (auto& a : argumentos)
        std::fill(a.begin(), a.end(), '\0');
    if (!ok) {
        std::fprintf(stderr, "kiv-visitante: %s\nUse --ajuda para ver as opções.\n", erro.c_str());
        return SAIDA_USO;
    }
    // Help and version must be tested before the other options are used: for them the parser
    // returns true without having checked a destination or a password.
    if (opcoes.ajuda) {
        std::fputs(texto_uso(), stdout);
        return SAIDA_OK;
    }
    if (opcoes.versao) {
        std::fputs(texto_versao().c_str(), stdout);
        return SAIDA_OK;
    }

    // Ctrl+C cancels the connection being made, or ends the session cleanly (the final
    // screen is still written).
    sigset_t sinais;
    // Blocked before this function starts a thread, because threads inherit the mask. In a thread
    // that did not block it, SIGINT would take its default action and kill the process.
    sigemptyset(&sinais);
    sigaddset(&sinais, SIGINT);
    sigaddset(&sinais, SIGTERM);
    sigaddset(&sinais, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
    EsperaSinais sinal(sinais);

    std::unique_ptr<kiv::protocolo::Conexao> conexao;
    kiv::servidor::ConexaoEncontro* pelo_servidor = nullptr;
    if (!opcoes.id.empty()) {
        kiv::servidor::CredenciaisTecnico credenciais;
        if (!(opcoes.credenciais.empty()
                  ? kiv::servidor::pedir_credenciais(credenciais, erro)
                  : kiv::servidor::ler_credenciais(opcoes.credenciais, credenciais, erro))) {
            std::fprintf(stderr, "kiv-visitante: %s\n", erro.c_str());
            return SAIDA_USO;
        }
        auto entrada = kiv::servidor::conectar_por_id(opcoes.servidor, opcoes.id, credenciais,
                                                      std::chrono::seconds(60), sinal.parada());
        // A borrowed pointer: the next line moves ownership to conexao. It stays null on the other
        // two routes, which is how the end of main knows whether to wait for a result.
        pelo_servidor = entrada.conexao.get();
        conexao = std::move(entrada.conexao);
        // Built even when the connection succeeded, but printed only if conexao is null.
        erro = mensagem_da_entrada(entrada, opcoes.servidor);
        // This route has no host and port, so the URL and ID stand in as the name shown in
        // CONECTADO and given to the transfers.
        opcoes.destino = {opcoes.servidor + " " + opcoes.id, 0};
    } else {
        conexao = conectar(opcoes.destino, std::chrono::seconds(10), erro, sinal.parada());
    }
    if (!conexao) {
        std::fprintf(stderr, "kiv-visitante: %s\n", erro.c_str());
        return SAIDA_CONEXAO;
    }

    if (opcoes.via_servidor) {
        // The token line has to go out before the session writes anything. The option parser
        // refused blanks and control bytes in it, so this newline is the only one.
        const std::string linha = opcoes.token + "\n";
        if (!conexao->escrever(reinterpret_cast<const uint8_t*>(linha.data()), linha.size())) {
            std::fprintf(stderr, "kiv-visitante: o servidor fechou a conexão antes do token\n");
            return SAIDA_CONEXAO;
        }
    }

    Saida saida([](const std::string& l) { escrever(stdout, l); },
                [](const std::string& l) { escrever(stderr, "kiv-visitante: " + l); });
    saida.evento("CONECTADO " + opcoes.destino.host + ":" + std::to_string(opcoes.destino.porta));

    // Declared before the session so that it outlives it, as the transfer settings hold its
    // address. The factory must also be in opcoes.sessao before the session is built from it.
    kiv::base::Auditoria auditoria(opcoes.pasta_auditoria.value_or(pasta_auditoria_visitante()));
    ConfigTransferenciasVisitante config_transf{opcoes.limite_bytes, opcoes.pasta_recebidos,
                                                &auditoria, opcoes.sessao.nome_computador,
                                                opcoes.destino.host};
    opcoes.sessao.transferencias = fabrica_transferencias(config_transf);

    SessaoVisitante sessao(*conexao, opcoes.sessao, saida);
    // A signal that came after the connection, before this point, still ends the session.
    std::stop_callback interromper(sinal.parada(), [&sessao] { sessao.interromper(); });
    // The reader waits in poll without a time limit; a byte written to this pipe is what gets it
    // out.
    int parar_leitura[2] = {-1, -1};
    std::thread leitor;
    if (opcoes.interativo && ::pipe2(parar_leitura, O_CLOEXEC) == 0)
        leitor = std::thread([&] { ler_acoes(sessao, saida, parar_leitura[0]); });
    Desfecho desfecho = sessao.executar();
    // The reader holds references to sessao and saida, so it is joined before they go away. If it
    // already left at the end of the input, the byte just stays unread.
    if (leitor.joinable()) {
        const char um = 1;
        (void)!::write(parar_leitura[1], &um, 1);
        leitor.join();
        ::close(parar_leitura[0]);
        ::close(parar_leitura[1]);
    }
    if (pelo_servidor != nullptr) {
        const std::string resultado = pelo_servidor->esperar_resultado(std::chrono::seconds(5));
        if (!resultado.empty())
            saida.evento("RESULTADO " + resultado);
    }

    switch (desfecho) {
        case Desfecho::encerrada:
            return SAIDA_OK;
        case Desfecho::recusada:
            return SAIDA_RECUSA;
        case Desfecho::erro:
            return SAIDA_FALHA;
    }
    return SAIDA_FALHA;
}
