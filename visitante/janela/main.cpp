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
    "\n"
    "Abre a janela do técnico do KIV Dazovo: digite o endereço do computador (porta padrão\n"
    "7450) e a senha que o usuário lê na janela dele, e espere que ele aceite. Durante a\n"
    "sessão a tela remota aparece ao vivo, o mouse e o teclado comandam o computador e os\n"
    "arquivos vão e vêm (os recebidos ficam em \"KIV Dazovo/Recebidos\" na pasta de\n"
    "downloads).\n"
    "\n"
    "  ENDEREÇO[:PORTA]  já preenchido na janela de conexão\n"
    "  --help            mostra esta ajuda\n"
    "  --version         mostra a versão\n";

}  // namespace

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
    gdk_set_allowed_backends("x11,wayland");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("kiv-dazovo-visitante: não foi possível abrir a tela (DISPLAY)\n", stderr);
        return 2;
    }
    return kiv::visitante::executar_aplicativo(opcoes);
}
