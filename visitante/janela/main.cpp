// kiv-dazovo-visitante: the technician's window.
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "visitante/janela/aplicativo.h"

namespace {

constexpr char USO[] =
    "Uso: kiv-dazovo-visitante [ENDEREÇO[:PORTA]]\n"
    "     kiv-dazovo-visitante --servidor wss://SERVIDOR:PORTA [--id ID]\n"
    "\n"
    "Abre a janela do técnico do KIV Dazovo: digite o endereço do computador (porta padrão\n"
    "7450), ou o ID que ele mostra com o servidor de encontro e a sua conta nesse servidor,\n"
    "e a senha que o usuário lê na janela dele, e espere que ele aceite. Durante a\n"
    "sessão a tela remota aparece ao vivo, o mouse e o teclado comandam o computador e os\n"
    "arquivos vão e vêm (os recebidos ficam em \"KIV Dazovo/Recebidos\" na pasta de\n"
    "downloads).\n"
    "\n"
    "  ENDEREÇO[:PORTA]  já preenchido na janela de conexão\n"
    "  --servidor URL    o servidor de encontro, já preenchido (conectar pelo ID)\n"
    "  --id ID           o ID do computador, já preenchido (conectar pelo ID)\n"
    "  --help            mostra esta ajuda\n"
    "  --version         mostra a versão\n";

}  // namespace

// Arguments are parsed before GTK is touched, so --help and --version answer on a machine without
// a display. The exit code is 1 for wrong use, 2 when the display does not open, and otherwise
// whatever executar_aplicativo returns.
int main(int argc, char** argv) {
    // A connection that breaks must end a send with an error, not the program.
    signal(SIGPIPE, SIG_IGN);
    kiv::visitante::OpcoesJanela opcoes;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h" || a == "--ajuda") {
            std::fputs(USO, stdout);
            return 0;
        }
        if (a == "--version" || a == "--versao") {
            std::printf("kiv-dazovo-visitante %s\n", KIV_VERSAO);
            return 0;
        }
        // The next argument is taken as the value whatever it looks like: "--id --help" stores
        // "--help" as the ID. Given twice, the last value wins.
        if (a == "--servidor" || a == "--id") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kiv-dazovo-visitante: %s precisa de um valor\n", a.c_str());
                return 1;
            }
            (a == "--servidor" ? opcoes.servidor : opcoes.id) = argv[++i];
            continue;
        }
        // Tested after the known options, so what still starts with "-" is a mistake. An empty
        // argument goes on and leaves the address empty, as if it had not been given.
        if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr,
                         "kiv-dazovo-visitante: opção desconhecida \"%s\"\nUse --help para ver "
                         "as opções.\n",
                         a.c_str());
            return 1;
        }
        if (!opcoes.endereco.empty()) {
            std::fputs("kiv-dazovo-visitante: só um endereço pode ser dado\n", stderr);
            return 1;
        }
        opcoes.endereco = a;
    }
    // Checked after the loop, so the order of the arguments does not matter.
    if (!opcoes.endereco.empty() && (!opcoes.servidor.empty() || !opcoes.id.empty())) {
        std::fputs("kiv-dazovo-visitante: dê o endereço ou o servidor e o ID, não os dois\n",
                   stderr);
        return 1;
    }
    // Has to come before GTK opens the display. X11 is tried first, and Wayland when that fails.
    gdk_set_allowed_backends("x11,wayland");
    // Unlike gtk_init, this returns on failure, which leaves room for the message and the exit
    // code.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("kiv-dazovo-visitante: não foi possível abrir a tela (DISPLAY)\n", stderr);
        return 2;
    }
    return kiv::visitante::executar_aplicativo(opcoes);
}
