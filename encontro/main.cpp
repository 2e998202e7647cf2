// kiv-dazovo-servidor: the rendezvous server, and the management of technician accounts.
#include <malloc.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "encontro/cadastro.h"
#include "encontro/configuracao.h"
#include "encontro/diario.h"
#include "encontro/servidor.h"

namespace {

using namespace kiv::encontro;

constexpr const char* CONFIGURACAO_PADRAO = "/etc/kiv-dazovo-servidor/servidor.conf";

const char* const USO =
    "Uso: kiv-dazovo-servidor [--configuracao ARQUIVO]\n"
    "     kiv-dazovo-servidor usuario adicionar NOME [--configuracao ARQUIVO]\n"
    "     kiv-dazovo-servidor usuario remover NOME [--configuracao ARQUIVO]\n"
    "     kiv-dazovo-servidor usuario listar [--configuracao ARQUIVO]\n"
    "\n"
    "Servidor de encontro do KIV Dazovo: registra os agentes com seus IDs, autentica os\n"
    "técnicos e retransmite as sessões (sem decifrá-las). Registro de eventos na saída\n"
    "padrão, uma linha por evento; SIGHUP recarrega o certificado e a chave.\n"
    "\n"
    "  --configuracao ARQUIVO   linhas \"chave = valor\" (# comenta); padrão\n"
    "                           /etc/kiv-dazovo-servidor/servidor.conf. Chaves: escutar\n"
    "                           ([::]:8443), certificado, chave (PEM), pasta_dados,\n"
    "                           limite_agentes, limite_sessoes, tls (sim|nao), limite_silencio,\n"
    "                           limite_convite, tentativas_login, janela_tentativas,\n"
    "                           novos_ids_por_hora, linhas_execucao (0: uma por núcleo, até 4)\n"
    "  usuario adicionar NOME   cria ou troca a senha da conta de técnico NOME; a senha é\n"
    "                           lida da entrada padrão (primeira linha), nunca da linha de\n"
    "                           comando\n"
    "  usuario remover NOME     apaga a conta\n"
    "  usuario listar           mostra as contas, uma por linha\n"
    "  --ajuda, --help          mostra este texto\n"
    "  --version                mostra a versão\n"
    "\n"
    "Códigos de saída: 0 normal; 1 uso ou configuração incorreta; 2 falha ao iniciar.\n";

// The length is counted in bytes. The unsigned char matters: isalnum is undefined for the negative
// values a plain char could give.
bool nome_valido(const std::string& nome) {
    if (nome.empty() || nome.size() > 64)
        return false;
    for (unsigned char c : nome)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@'))
            return false;
    return true;
}

// The first line of standard input, without echo when it is a terminal.
bool ler_senha(std::string& senha) {
    // Echo is changed only on a terminal, so a password can also be piped in.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios antes{};
    if (terminal) {
        // The prompt goes to standard error, which leaves standard output to the results.
        std::fputs("Senha: ", stderr);
        ::tcgetattr(STDIN_FILENO, &antes);
        termios sem_eco = antes;
        sem_eco.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &sem_eco);
    }
    // Together with the cap of 1023 below, this keeps the string from growing into a new block, so
    // the password stays in one buffer that the caller can wipe.
    senha.reserve(1024);
    char c = 0;
    bool leu = false;
    // Reading byte by byte without stdio leaves no copy in a library buffer and nothing consumed
    // past the newline.
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        leu = true;
        if (c == '\n')
            break;
        // Characters beyond the cap are dropped, but the loop still runs to the end of the line.
        if (senha.size() < 1023)
            senha.push_back(c);
    }
    if (!senha.empty() && senha.back() == '\r')
        senha.pop_back();
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &antes);
        // The user's own Enter was not echoed, so the cursor is moved on here.
        std::fputc('\n', stderr);
    }
    // False only when the input ended before any byte; an empty line gives true with an empty
    // password.
    return leu;
}

// Runs the account commands and returns the exit code. All arguments are checked before the
// database is opened, so a mistyped command creates no folder or file. Wrong use gives 1; a
// database that cannot be opened or written when adding an account gives 2.
int usuario(const std::vector<std::string>& resto, const Configuracao& config) {
    if (resto.empty()) {
        std::fprintf(stderr, "kiv-dazovo-servidor: usuario adicionar|remover|listar\n");
        return 1;
    }
    const std::string& acao = resto[0];
    if ((acao == "adicionar" || acao == "remover") &&
        (resto.size() != 2 || !nome_valido(resto[1]))) {
        std::fprintf(stderr,
                     "kiv-dazovo-servidor: indique um NOME de 1 a 64 caracteres (letras, dígitos, "
                     "\".\", \"_\", \"-\", \"@\")\n");
        return 1;
    }
    if (acao == "listar" && resto.size() != 1) {
        std::fprintf(stderr, "kiv-dazovo-servidor: \"usuario listar\" não leva argumentos\n");
        return 1;
    }
    if (acao != "adicionar" && acao != "remover" && acao != "listar") {
        std::fprintf(stderr, "kiv-dazovo-servidor: ação desconhecida \"%s\"\n", acao.c_str());
        return 1;
    }
    std::string erro;
    auto cadastro = Cadastro::abrir(config.pasta_dados, erro);
    if (!cadastro) {
        std::fprintf(stderr, "kiv-dazovo-servidor: %s\n", erro.c_str());
        return 2;
    }
    if (acao == "listar") {
        for (const auto& n : cadastro->usuarios())
            std::printf("%s\n", n.c_str());
        return 0;
    }
    if (acao == "remover") {
        if (!cadastro->remover_usuario(resto[1])) {
            std::fprintf(stderr, "kiv-dazovo-servidor: a conta \"%s\" não existe\n",
                         resto[1].c_str());
            return 1;
        }
        std::printf("Conta \"%s\" removida.\n", resto[1].c_str());
        return 0;
    }
    std::string senha;
    const bool leu = ler_senha(senha);
    // The minimum is in bytes, so an accented letter in UTF-8 counts as two.
    if (!leu || senha.size() < 8) {
        // The refused password is wiped as well.
        sodium_memzero(senha.data(), senha.size());
        std::fprintf(
            stderr,
            "kiv-dazovo-servidor: a senha (primeira linha da entrada padrão) precisa de ao "
            "menos 8 caracteres\n");
        return 1;
    }
    char hash[crypto_pwhash_STRBYTES];
    // The result is text that carries its own salt and parameters and ends in a null, so it can be
    // stored as a string. It fails mainly when the memory it needs cannot be had.
    const int r =
        crypto_pwhash_str(hash, senha.data(), senha.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE);
    // Wiped before the result is looked at, so success and failure both pass through here.
    sodium_memzero(senha.data(), senha.size());
    // A failed hash stops the test before the write, so the old account stays untouched.
    if (r != 0 || !cadastro->gravar_usuario(resto[1], hash)) {
        std::fprintf(stderr, "kiv-dazovo-servidor: não foi possível gravar a conta\n");
        return 2;
    }
    std::printf("Conta \"%s\" gravada.\n", resto[1].c_str());
    return 0;
}

}  // namespace

// Every block the server's C++ code gives back is zeroed first. The technician's password
// passes through buffers of the libraries (the JSON parser's scratch token, a buffer that
// grew) that are freed without being cleared, and the allocator keeps recently freed blocks
// as they were; zeroing on release leaves no copy behind. (OpenSSL's own buffers are
// cleansed by OpenSSL, see the server's TLS options.)
// (Allocation through malloc as well, so the pair matches under the sanitizers too.)
void* operator new(std::size_t n) {
    // malloc(0) may return null, which would look like exhausted memory; asking for one byte
    // avoids that.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// The array and sized forms all lead to the same pair, so every block is wiped in one place.
void* operator new[](std::size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    if (p) {
        // The usable size can exceed what was asked for, so the slack at the end is cleared too.
        // sodium_memzero is used because a plain memset just before free may be optimised away.
        sodium_memzero(p, malloc_usable_size(p));
        std::free(p);
    }
}
// The size given is ignored, since the allocator's own figure covers at least as much.
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}

// Reads the options, then either runs an account command or starts the server. Arguments are taken
// from left to right: help or version ends the program at once, but an error before it wins.
// Options and command words may be mixed, and the last --configuracao counts.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string arquivo = CONFIGURACAO_PADRAO;
    std::vector<std::string> resto;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--ajuda" || a == "--help" || a == "-h") {
            std::fputs(USO, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("kiv-dazovo-servidor %s\n", KIV_VERSAO_ENCONTRO);
            return 0;
        }
        if (a == "--configuracao" || a.rfind("--configuracao=", 0) == 0) {
            if (a == "--configuracao") {
                if (i + 1 >= args.size()) {
                    std::fprintf(stderr,
                                 "kiv-dazovo-servidor: --configuracao precisa de um "
                                 "arquivo\n");
                    return 1;
                }
                // The increment consumes the file name, so the loop does not take it for a command
                // word.
                arquivo = args[++i];
            } else {
                arquivo = a.substr(std::strlen("--configuracao="));
            }
        } else if (a.rfind("-", 0) == 0) {
            std::fprintf(stderr, "kiv-dazovo-servidor: opção desconhecida: %s\nUse --ajuda.\n",
                         a.c_str());
            return 1;
        } else {
            resto.push_back(a);
        }
    }
    // Must come before the random IDs and the password hashing. It returns 1 when already
    // initialised, so only a negative result is a failure.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "kiv-dazovo-servidor: libsodium indisponível\n");
        return 2;
    }
    std::string erro;
    // The account commands need pasta_dados from here, so they too stop at an invalid
    // configuration, including TLS without its two files.
    auto config = ler_configuracao(arquivo, erro);
    if (!config) {
        std::fprintf(stderr, "kiv-dazovo-servidor: %s\n", erro.c_str());
        return 1;
    }
    if (!resto.empty()) {
        if (resto[0] != "usuario") {
            std::fprintf(stderr, "kiv-dazovo-servidor: comando desconhecido \"%s\"\nUse --ajuda.\n",
                         resto[0].c_str());
            return 1;
        }
        // Passes on what follows "usuario": for "usuario remover ana" that is "remover" and "ana".
        return usuario({resto.begin() + 1, resto.end()}, *config);
    }
    // A peer that vanished must not end the process while a write is under way.
    std::signal(SIGPIPE, SIG_IGN);
    // Declared before servidor, so it is destroyed after it and the server can log until its end.
    Diario diario;
    auto servidor = Servidor::criar(*config, diario, erro);
    if (!servidor) {
        std::fprintf(stderr, "kiv-dazovo-servidor: %s\n", erro.c_str());
        // The reason goes to the log as well as to standard error, as an event with a field.
        diario.evento("falha-ao-iniciar", {{"motivo", erro}});
        return 2;
    }
    servidor->executar();
    return 0;
}
