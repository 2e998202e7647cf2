/*
 * Turns the command line into a checked OpcoesVisitante, or into a Portuguese message in erro. It
 * works in two passes: the arguments are first read in order, some stored straight in the options
 * and the rest kept raw in Lidos, and then one function each settles the destination, the
 * password, the computer name and the action script. Rules that involve several options belong to
 * the second pass, so the order of the arguments does not matter to them. A request for help or
 * the version ends the first pass and skips the second. The usage and version texts are also
 * supplied here.
 */
#include "visitante/cli/opcoes.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/versao.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"

namespace kiv::visitante {

namespace {

// In MiB, so the largest limit is 1048576 * 1048576 = 2^40 bytes, which fits easily in the int64_t
// used for the multiplication.
constexpr int64_t LIMITE_ARQUIVO_MB_MAXIMO = 1 << 20;

// Plain text, not built from the code: option names, ranges, defaults and exit codes are repeated
// here by hand and must be changed together with the parser, the action script and main.
const char* const USO =
    "Uso: kiv-visitante [opções] COMPUTADOR[:PORTA]\n"
    "     kiv-visitante [opções] --via-servidor SERVIDOR:PORTA --token TOKEN\n"
    "     kiv-visitante [opções] --servidor wss://HOST:PORTA --id ID [--credenciais ARQ]\n"
    "\n"
    "Conecta-se a um agente KIV Dazovo Dadevi como Visitante: autentica com a senha,\n"
    "pede a sessão, recebe a tela, executa as ações pedidas e troca arquivos. Cada\n"
    "acontecimento é escrito numa linha da saída padrão (AUTENTICADO, RECUSADO motivo=N,\n"
    "TELA LxA, ARQUIVO_RECEBIDO nome sha256, ENCERRADO motivo=N, QUADROS n, ...).\n"
    "\n"
    "Senha (uma das formas):\n"
    "  --senha SENHA              senha de sessão de 6 dígitos mostrada no agente (os\n"
    "                             espaços não contam: \"209 308\")\n"
    "  --senha-arquivo ARQ        lê a senha de sessão da primeira linha de ARQ (\"-\": entrada\n"
    "                             padrão)\n"
    "  --senha-fixa-arquivo ARQ   acesso não supervisionado: lê a senha fixa de ARQ (\"-\":\n"
    "                             entrada padrão); ela nunca é aceita na linha de comando\n"
    "\n"
    "Opções:\n"
    "  --porta PORTA              porta do agente (padrão 7450)\n"
    "  --via-servidor SERV:PORTA  chega ao agente pela porta de técnico de um servidor de\n"
    "                             encontro de teste: envia o token numa linha e depois fala\n"
    "                             a sessão normalmente (sem COMPUTADOR)\n"
    "  --token TOKEN              o token da sessão convidada (com --via-servidor)\n"
    "  --servidor URL --id ID     chega ao agente pelo servidor de encontro, pelo ID mostrado\n"
    "                             na janela do agente (sem COMPUTADOR)\n"
    "  --credenciais ARQ          conta de técnico no servidor: \"usuario:senha\" na primeira\n"
    "                             linha de ARQ (\"-\": entrada padrão), um arquivo seu que só\n"
    "                             você lê e grava (chmod 600 ARQ); sem ela, perguntada no\n"
    "                             terminal\n"
    "  --nome NOME                nome deste computador mostrado ao usuário (padrão: o nome\n"
    "                             da máquina; até 63 bytes)\n"
    "  --acoes ROTEIRO            ações separadas por \";\", por exemplo\n"
    "                             \"mover 10 10; clicar; texto olá; esperar-quadros 3; sair\"\n"
    "  --acoes-arquivo ARQ        ações lidas de um arquivo (uma por linha, # comenta)\n"
    "  --interativo               depois do roteiro, lê ações da entrada padrão, uma por\n"
    "                             linha, enquanto a sessão corre (fim da entrada: sair)\n"
    "  --png ARQ                  ao final, grava a última tela recebida em ARQ (PNG)\n"
    "  --pasta-recebidos PASTA    onde gravar os arquivos recebidos (padrão: pasta atual)\n"
    "  --pasta-auditoria PASTA    registro das transferências (padrão:\n"
    "                             ~/.local/share/KivDazovo/auditoria-visitante)\n"
    "  --limite-arquivo-mb N      maior arquivo enviado ou aceito, em MiB (padrão 2048)\n"
    "  --limite-espera S          segundos máximos de cada ação esperar-* (padrão 60)\n"
    "  --mostrar-quadros          uma linha \"QUADRO n blocos=k\" por pacote de quadro\n"
    "  --ajuda, --help            mostra este texto\n"
    "  --version                  mostra a versão\n"
    "\n"
    "Ações:\n"
    "  mover X Y | clicar [esquerdo|direito|meio] | pressionar B | soltar B\n"
    "  rolar N | rolar-horizontal N | tecla T[+T...] | tecla-pressionar T | tecla-soltar T\n"
    "  texto TEXTO | enviar CAMINHO | salvar CAMINHO.png | pausa MS\n"
    "  esperar-quadros N | esperar-arquivos N | esperar-transferencias | sair\n"
    "  (T: código HID de 1 a 231 ou nome: a..z, enter, esc, tab, espaco, backspace,\n"
    "  delete, insert, home, end, pageup, pagedown, cima, baixo, esquerda, direita,\n"
    "  f1..f12, ctrl, shift, alt, super; \"\\;\" é um \";\" literal)\n"
    "\n"
    "Sem \"sair\", a sessão continua até o agente encerrá-la (ou Ctrl+C).\n"
    "\n"
    "Códigos de saída: 0 sessão encerrada; 1 uso incorreto; 2 sem conexão;\n"
    "3 recusado pelo agente (inclui senha incorreta); 4 falha durante a sessão.\n";

// Takes the whole text or nothing. from_chars skips no blanks and accepts no '+', so " 5" and "+5"
// fail at once; "12x" is refused because fim stops before the 'x'; a number too big for int64_t
// comes back as an error in e. Both bounds are included.
std::optional<int64_t> inteiro(const std::string& s, int64_t minimo, int64_t maximo) {
    int64_t valor = 0;
    auto [fim, e] = std::from_chars(s.data(), s.data() + s.size(), valor);
    if (e != std::errc() || fim != s.data() + s.size() || valor < minimo || valor > maximo)
        return std::nullopt;
    return valor;
}

// Reads the first line of a password file straight into the secret, through a fixed
// buffer that is wiped, so no other copy stays in memory.
bool ler_senha(const std::string& caminho, Segredo& senha, std::string& erro) {
    // "-" reads standard input, which is left open further down because the interactive mode may
    // still read its actions from it.
    int fd = caminho == "-" ? STDIN_FILENO : ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        erro = fmt::format("não foi possível abrir o arquivo de senha {}: {}", caminho,
                           std::strerror(errno));
        return false;
    }
    char buffer[256];
    size_t lidos = 0;
    bool fim_linha = false;
    // A pipe or terminal may deliver the line in pieces, so reading goes on until a newline, the
    // end of the input or a full buffer. A line longer than the 256 bytes is cut there.
    while (lidos < sizeof buffer && !fim_linha) {
        ssize_t n = ::read(fd, buffer + lidos, sizeof buffer - lidos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Scans just the bytes that have arrived, before lidos moves past them.
        for (ssize_t i = 0; i < n && !fim_linha; ++i)
            fim_linha = buffer[lidos + static_cast<size_t>(i)] == '\n';
        lidos += static_cast<size_t>(n);
    }
    if (fd != STDIN_FILENO)
        ::close(fd);
    // Stops at '\r' as well, so a file saved with CRLF line ends gives "123456" and not
    // "123456\r". An empty first line gives an empty password, which is not refused here but left
    // to conferir_senha.
    size_t tamanho = 0;
    while (tamanho < lidos && buffer[tamanho] != '\n' && buffer[tamanho] != '\r')
        ++tamanho;
    senha.definir(std::string_view(buffer, tamanho));
    // sodium_memzero rather than memset, because a compiler may drop a memset on a buffer that is
    // not read again.
    sodium_memzero(buffer, sizeof buffer);
    return true;
}

// Nothing means the file could not be opened. An empty file gives an empty string, so the caller
// can tell the two apart.
std::optional<std::string> ler_arquivo(const std::string& caminho) {
    std::ifstream arquivo(caminho, std::ios::binary);
    if (!arquivo)
        return std::nullopt;
    std::ostringstream texto;
    texto << arquivo.rdbuf();
    return texto.str();
}

// The host name cut to the 63 bytes the request has room for, never inside a character.
std::string nome_cabivel(std::string nome) {
    // One byte of the field stays free. A byte of the form 10xxxxxx at the cut means that the cut
    // falls inside a character, so it moves back to that character's first byte. With 62 ASCII
    // bytes and then a two-byte "é", fim starts at 63, on the second byte, and moves to 62, which
    // drops the whole "é". A name that already fits skips the loop.
    size_t fim = std::min(nome.size(), codec::TAMANHO_CAMPO_NOME_PEDIDO - 1);
    while (fim < nome.size() && fim > 0 && (static_cast<uint8_t>(nome[fim]) & 0xC0) == 0x80)
        --fim;
    nome.resize(fim);
    return nome;
}

}  // namespace

const char* texto_uso() {
    return USO;
}

std::string texto_versao() {
    return fmt::format("KIV Dazovo Dadevi {}\n", base::VERSAO_DADEVI);
}

namespace {

// What the command line said before it is checked as a whole.
struct Lidos {
    // Optional, so that an option given with an empty value differs from one not given: "--porta="
    // and "--nome=" reach their checks and are refused instead of falling back to the default.
    // When one of these options is repeated the last value wins, except for destino, where a
    // second one is an error.
    std::optional<std::string> destino, porta, nome, roteiro, arquivo_roteiro, via_servidor, token;
    // Counts each password option met, a repeated one too, so that conferir_senha can refuse more
    // than one.
    int formas_senha = 0;
    // Set once the password was actually taken, from the line or from its file.
    bool tem_senha = false;
};

// How reading the arguments ended.
enum class Leitura { seguir, concluida, erro };

// One argument, its "--opcao=valor" value split off (the copy of the value in `arg` wiped).
struct Argumento {
    std::string nome;
    // Absent for "--png", which then takes the next argument, but present and empty for "--png=",
    // which does not.
    std::optional<std::string> valor;
};

// "--porta=7450" becomes "--porta" and "7450". The first '=' splits, so "--token=a=b" keeps "a=b"
// as its value. An argument that does not begin with "--" stays whole, even with an '=' in it.
Argumento separar(std::string arg) {
    Argumento a;
    if (arg.rfind("--", 0) == 0) {
        size_t igual = arg.find('=');
        if (igual != std::string::npos) {
            a.valor = arg.substr(igual + 1);
            // Zeroed before the resize, which would shorten the string but leave the old bytes in
            // its storage.
            std::fill(arg.begin() + static_cast<std::ptrdiff_t>(igual), arg.end(), '\0');
            arg.resize(igual);
        }
    }
    a.nome = std::move(arg);
    return a;
}

// Decides which names reach guardar_valor. A name added here also needs a branch there, since its
// last branch takes whatever is left to be --limite-espera.
bool leva_valor(const std::string& arg) {
    static const char* const com_valor[] = {"--porta",
                                            "--nome",
                                            "--acoes",
                                            "--acoes-arquivo",
                                            "--png",
                                            "--pasta-recebidos",
                                            "--pasta-auditoria",
                                            "--limite-arquivo-mb",
                                            "--limite-espera",
                                            "--via-servidor",
                                            "--token",
                                            "--servidor",
                                            "--id",
                                            "--credenciais"};
    return std::any_of(std::begin(com_valor), std::end(com_valor),
                       [&](const char* o) { return arg == o; });
}

// The options that take a plain value (not the password): stored as read, or converted.
bool guardar_valor(const std::string& arg, const std::string& v, OpcoesVisitante& opcoes,
                   Lidos& lidos, std::string& erro) {
    if (arg == "--servidor" || arg == "--id" || arg == "--credenciais") {
        (arg == "--servidor" ? opcoes.servidor
         : arg == "--id"     ? opcoes.id
                             : opcoes.credenciais) = v;
    } else if (arg == "--porta") {
        // Kept as text: whether a port is allowed at all depends on the route, which is known
        // after all arguments were read.
        lidos.porta = v;
    } else if (arg == "--via-servidor") {
        lidos.via_servidor = v;
    } else if (arg == "--token") {
        lidos.token = v;
    } else if (arg == "--nome") {
        lidos.nome = v;
    } else if (arg == "--acoes") {
        lidos.roteiro = v;
    } else if (arg == "--acoes-arquivo") {
        lidos.arquivo_roteiro = v;
    } else if (arg == "--png") {
        opcoes.sessao.png = v;
    } else if (arg == "--pasta-recebidos") {
        opcoes.pasta_recebidos = v;
    } else if (arg == "--pasta-auditoria") {
        opcoes.pasta_auditoria = v;
    } else if (arg == "--limite-arquivo-mb") {
        // At least 1, so a limit of zero or below cannot be given.
        auto n = inteiro(v, 1, LIMITE_ARQUIVO_MB_MAXIMO);
        if (!n) {
            erro = fmt::format("--limite-arquivo-mb espera um inteiro de 1 a {}",
                               LIMITE_ARQUIVO_MB_MAXIMO);
            return false;
        }
        // From MiB to bytes: 2048 becomes 2147483648, which already needs more than 32 bits.
        opcoes.limite_bytes = *n * 1048576;
    } else {
        // By elimination this is --limite-espera, because leva_valor let the name through and the
        // other names were handled above.
        auto n = inteiro(v, 1, 86400);
        if (!n) {
            erro = "--limite-espera espera um inteiro de 1 a 86400 (segundos)";
            return false;
        }
        opcoes.sessao.limite_espera = std::chrono::seconds(*n);
    }
    return true;
}

// The password, given on the line or read from a file; every copy of it on the line wiped.
bool guardar_senha(const std::string& arg, std::string& v, std::optional<std::string>& valor,
                   OpcoesVisitante& opcoes, Lidos& lidos, std::string& erro) {
    ++lidos.formas_senha;
    // True for the fixed password and false for both session forms; conferir_senha chooses its
    // rules by it. A second password option would overwrite it, but then the count above leads to
    // a refusal.
    opcoes.sessao.senha_fixa = arg == "--senha-fixa-arquivo";
    if (arg == "--senha") {
        // v is the copy that pegar returned, and valor holds another one when the password was
        // written as "--senha=...". In the file forms v is just a path, so it is not wiped.
        opcoes.sessao.senha.definir(v);
        std::fill(v.begin(), v.end(), '\0');
        if (valor)
            std::fill(valor->begin(), valor->end(), '\0');
    } else if (!ler_senha(v, opcoes.sessao.senha, erro)) {
        return false;
    }
    lidos.tem_senha = true;
    return true;
}

// Every argument in turn; stops at --ajuda or --version (concluida) or at the first error.
Leitura ler_argumentos(const std::vector<std::string>& argumentos, OpcoesVisitante& opcoes,
                       Lidos& lidos, std::string& erro) {
    // Starts at 1 to skip the program's name. The index also moves inside the loop, when pegar
    // takes the following argument.
    for (size_t i = 1; i < argumentos.size(); ++i) {
        Argumento separado = separar(argumentos[i]);
        const std::string& arg = separado.nome;
        std::optional<std::string>& valor = separado.valor;
        // The value after '=' comes first, otherwise the next argument is used up: in "--porta
        // 7451 host" i moves onto "7451" and the loop goes on with "host". The next argument is
        // taken even if it begins with '-', which is what lets "--senha-arquivo -" mean standard
        // input.
        auto pegar = [&]() -> std::optional<std::string> {
            if (valor)
                return valor;
            if (i + 1 < argumentos.size())
                return argumentos[++i];
            erro = fmt::format("a opção {} precisa de um valor", arg);
            return std::nullopt;
        };
        // For options that are switches: "--interativo=1" is an error rather than a value silently
        // dropped.
        auto sem_valor = [&] {
            if (valor)
                erro = fmt::format("a opção {} não leva valor", arg);
            return !valor;
        };
        // What follows on the line is not read, but an error in an earlier argument has already
        // ended the loop, so "--xyz --ajuda" reports the unknown option.
        if (arg == "--ajuda" || arg == "--help" || arg == "-h" || arg == "--version") {
            if (!sem_valor())
                return Leitura::erro;
            (arg == "--version" ? opcoes.versao : opcoes.ajuda) = true;
            return Leitura::concluida;
        } else if (arg == "--mostrar-quadros" || arg == "--interativo") {
            if (!sem_valor())
                return Leitura::erro;
            (arg == "--interativo" ? opcoes.interativo : opcoes.sessao.mostrar_quadros) = true;
        } else if (arg == "--senha" || arg == "--senha-arquivo" || arg == "--senha-fixa-arquivo") {
            auto v = pegar();
            if (!v || !guardar_senha(arg, *v, valor, opcoes, lidos, erro))
                return Leitura::erro;
        } else if (arg == "--senha-fixa") {
            // Has its own branch so that the person learns which option to use, instead of hearing
            // that this one is unknown. As the name was split off, "--senha-fixa=..." also lands
            // here, and the message does not repeat the value.
            erro =
                "a senha fixa não é aceita na linha de comando (outros usuários a veriam); "
                "use --senha-fixa-arquivo";
            return Leitura::erro;
        } else if (leva_valor(arg)) {
            auto v = pegar();
            if (!v || !guardar_valor(arg, *v, opcoes, lidos, erro))
                return Leitura::erro;
        } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
            // Shows the name without its value, so a password behind a mistyped "--option=" is not
            // printed. A lone "-" is not an option and goes on as a destination.
            erro = fmt::format("opção desconhecida: {}", arg);
            return Leitura::erro;
        } else if (lidos.destino) {
            erro = fmt::format("mais de um computador indicado (\"{}\" e \"{}\")", *lidos.destino,
                               arg);
            return Leitura::erro;
        } else {
            lidos.destino = arg;
        }
    }
    return Leitura::seguir;
}

// --via-servidor SERVIDOR:PORTA with its token: the server is where the connection goes.
bool resolver_via_servidor(const Lidos& lidos, OpcoesVisitante& opcoes, std::string& erro) {
    // Both would name a second place to connect to, while here the port is part of the server's
    // own value.
    if (lidos.destino || lidos.porta) {
        erro = "com --via-servidor, o agente é indicado pelo token (sem COMPUTADOR nem --porta)";
        return false;
    }
    if (!lidos.token) {
        erro = "--via-servidor precisa de --token";
        return false;
    }
    // Accepts the bytes 33 to 126. Bytes above 127 are refused whether char is signed, where they
    // are negative and fail the first comparison, or unsigned, where they fail the second.
    const std::string& token = *lidos.token;
    // One line of the server's protocol: a blank or control byte would end or split it.
    if (token.empty() ||
        !std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 127; })) {
        erro = "token inválido (texto ASCII sem espaços)";
        return false;
    }
    auto d = interpretar_destino(*lidos.via_servidor, erro);
    if (!d)
        return false;
    // Compares the text itself with the parsed port: "srv:9000" ends in ":9000" and passes, while
    // a bare "srv" does not end in a port and is refused, whatever port the parser gave it.
    if (!lidos.via_servidor->ends_with(":" + std::to_string(d->porta))) {
        erro = "indique a porta do servidor (SERVIDOR:PORTA)";
        return false;
    }
    // Stored twice on purpose: destino is where main connects, and via_servidor being set is what
    // makes main send the token first.
    opcoes.via_servidor = *d;
    opcoes.destino = *d;
    opcoes.token = token;
    return true;
}

// Where to connect: the agent directly, the rendezvous server by ID, or the server's
// technician port with a token; exactly one of them.
bool resolver_destino(const Lidos& lidos, OpcoesVisitante& opcoes, std::string& erro) {
    // One of the three options is enough to choose this route, so "--id" alone gets the message
    // about what is missing here rather than the general one about COMPUTADOR.
    if (!opcoes.servidor.empty() || !opcoes.id.empty() || !opcoes.credenciais.empty()) {
        std::string sem_espacos;
        // "123 456 789" is stored back as "123456789", the form that the digit check below and the
        // connection use. An ID of nothing but spaces becomes empty and is refused next.
        std::copy_if(opcoes.id.begin(), opcoes.id.end(), std::back_inserter(sem_espacos),
                     [](char c) { return c != ' '; });
        opcoes.id = sem_espacos;
        if (opcoes.servidor.empty() || opcoes.id.empty() || lidos.destino || lidos.porta ||
            lidos.via_servidor) {
            erro = "pelo servidor, indique --servidor e --id (sem COMPUTADOR nem --porta)";
            return false;
        }
        // Checked here, before any credentials are read or sent: the account's password only
        // travels over TLS, and an ID the server cannot have is refused without asking it.
        if (!opcoes.servidor.starts_with("wss://") || opcoes.servidor.size() == 6) {
            erro =
                "o servidor é indicado como wss://HOST:PORTA (a conta do técnico só trafega "
                "com TLS)";
            return false;
        }
        // After the spaces are gone: nine characters, digits throughout, and no leading zero, so
        // "012345678" is refused.
        if (opcoes.id.size() != 9 || opcoes.id[0] == '0' ||
            !std::all_of(opcoes.id.begin(), opcoes.id.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            erro = "ID inválido: são nove dígitos, como \"123 456 789\"";
            return false;
        }
    } else if (lidos.via_servidor) {
        if (!resolver_via_servidor(lidos, opcoes, erro))
            return false;
    } else if (lidos.token) {
        // Reached when neither the ID route nor --via-servidor was chosen, so there is no server
        // to give the token to.
        erro = "--token só vale com --via-servidor";
        return false;
    } else if (!lidos.destino && opcoes.id.empty()) {
        erro = "indique o computador do agente (COMPUTADOR[:PORTA])";
        return false;
    }
    if (!lidos.via_servidor && opcoes.id.empty()) {
        // The direct route. The chain above has already refused a missing destination, so
        // dereferencing it here is valid.
        auto d = interpretar_destino(*lidos.destino, erro);
        if (!d)
            return false;
        opcoes.destino = *d;
    }
    if (lidos.porta) {
        // Both server routes refused --porta, so this concerns a direct address and replaces the
        // port written there: "host:7000" with "--porta 8000" connects to 8000. The range also
        // makes the cast to uint16_t exact.
        auto p = inteiro(*lidos.porta, 1, 65535);
        if (!p) {
            erro = fmt::format("porta inválida \"{}\" (de 1 a 65535)", *lidos.porta);
            return false;
        }
        opcoes.destino.porta = static_cast<uint16_t>(*p);
    }
    return true;
}

// One password, of the kind it claims to be; a session password typed with the spaces
// of the agent's window loses them.
bool conferir_senha(const Lidos& lidos, OpcoesVisitante& opcoes, std::string& erro) {
    // Tested first, because with several options the stored password and senha_fixa come from the
    // last one.
    if (lidos.formas_senha > 1) {
        erro = "indique a senha uma só vez (--senha, --senha-arquivo ou --senha-fixa-arquivo)";
        return false;
    }
    if (!lidos.tem_senha) {
        erro = "indique a senha (--senha, --senha-arquivo ou --senha-fixa-arquivo)";
        return false;
    }
    // A fixed password is checked exactly as read, spaces included; the removal of spaces below is
    // for the session password.
    if (opcoes.sessao.senha_fixa) {
        if (!codec::senha_fixa_valida(opcoes.sessao.senha.texto().c_str())) {
            erro = "a senha fixa deve ter de 8 a 64 caracteres, com ao menos uma letra e um dígito";
            return false;
        }
        return true;
    }
    // Typed as the agent's window shows it: "209 308".
    std::string sem_espacos;
    // Room for the full length at once, so that push_back does not reallocate and leave part of
    // the password behind in freed memory. For "209 308" 7 bytes are reserved and 6 used.
    sem_espacos.reserve(opcoes.sessao.senha.texto().size());
    for (char c : opcoes.sessao.senha.texto())
        if (c != ' ')
            sem_espacos.push_back(c);
    // Replaces the stored password before the check, so what is validated is what the session will
    // use. The local copy is wiped right after, ahead of both returns.
    opcoes.sessao.senha.definir(sem_espacos);
    sodium_memzero(sem_espacos.data(), sem_espacos.size());
    if (!codec::senha_sessao_valida(opcoes.sessao.senha.texto().c_str())) {
        erro = "a senha de sessão deve ter exatamente 6 dígitos";
        return false;
    }
    return true;
}

// The computer name sent in the session request: the given one, checked, or this host's.
bool resolver_nome(const Lidos& lidos, OpcoesVisitante& opcoes, std::string& erro) {
    if (!lidos.nome) {
        // This host's own name is shortened if too long, while a name given with --nome is
        // refused, so the person who typed it notices.
        opcoes.sessao.nome_computador = nome_cabivel(protocolo::nome_do_computador());
        return true;
    }
    const std::string& nome = *lidos.nome;
    // The comparison with >= leaves one byte of the field free, the same limit that nome_cabivel
    // keeps: 63 bytes pass and 64 do not.
    if (nome.empty() || nome.size() >= codec::TAMANHO_CAMPO_NOME_PEDIDO ||
        !codec::texto_utf8_valido(reinterpret_cast<const uint8_t*>(nome.data()), nome.size())) {
        erro = "o nome deve ter de 1 a 63 bytes de texto UTF-8, sem caracteres de controle";
        return false;
    }
    opcoes.sessao.nome_computador = nome;
    return true;
}

// The script of actions, from the line or from a file, parsed.
bool resolver_roteiro(Lidos& lidos, OpcoesVisitante& opcoes, std::string& erro) {
    if (lidos.roteiro && lidos.arquivo_roteiro) {
        erro = "use --acoes ou --acoes-arquivo, não os dois";
        return false;
    }
    if (lidos.arquivo_roteiro) {
        // The file's text takes the place of --acoes, so both sources go through the same parser
        // below. This is why lidos is not const here, unlike in the other checks.
        lidos.roteiro = ler_arquivo(*lidos.arquivo_roteiro);
        if (!lidos.roteiro) {
            erro =
                fmt::format("não foi possível ler o arquivo de ações {}", *lidos.arquivo_roteiro);
            return false;
        }
    }
    if (lidos.roteiro) {
        // Parsed before any connection is made, so a mistake in the script ends the program as a
        // usage error instead of halfway through a session. Without a script, acoes is left
        // untouched.
        auto acoes = interpretar_acoes(*lidos.roteiro, erro);
        if (!acoes)
            return false;
        opcoes.sessao.acoes = std::move(*acoes);
    }
    return true;
}

}  // namespace

// On false, opcoes may be partly filled and must not be used; erro holds the reason. On true, the
// caller looks at ajuda and versao first.
bool interpretar_opcoes(const std::vector<std::string>& argumentos, OpcoesVisitante& opcoes,
                        std::string& erro) {
    Lidos lidos;
    switch (ler_argumentos(argumentos, opcoes, lidos, erro)) {
        // The checks are skipped, so "--ajuda" works without a destination or a password.
        case Leitura::concluida:
            return true;
        case Leitura::erro:
            return false;
        case Leitura::seguir:
            break;
    }
    // Stops at the first check that fails, so erro holds that one's message.
    if (!resolver_destino(lidos, opcoes, erro) || !conferir_senha(lidos, opcoes, erro) ||
        !resolver_nome(lidos, opcoes, erro) || !resolver_roteiro(lidos, opcoes, erro))
        return false;
    // Also covers "--pasta-recebidos=" with nothing after the '='.
    if (opcoes.pasta_recebidos.empty())
        opcoes.pasta_recebidos = ".";
    return true;
}

}  // namespace kiv::visitante
