#include "testes/apoio/programa/janela_do_programa.h"

#include <algorithm>
#include <cstdlib>

#include "testes/apoio/x11/janelas_x.h"

namespace kiv::testes {

bool escolher_arquivo(const std::string& titulo, const std::filesystem::path& arquivo,
                      std::string& erro, std::chrono::milliseconds fechar,
                      std::chrono::milliseconds aparecer) {
    auto prazo = std::chrono::steady_clock::now() + aparecer;
    auto resta = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            prazo - std::chrono::steady_clock::now()));
    };
    const char* display = std::getenv("DISPLAY");
    JanelasX janelas(display != nullptr ? display : "");
    if (!janelas.conectado()) {
        erro =
            "sem conexão com o display \"" + std::string(display != nullptr ? display : "") + "\"";
        return false;
    }
    // A GTK file chooser is a dialog on the X server.
    const Window seletor = janelas.esperar(titulo, true, resta());
    if (seletor == 0) {
        erro = "o seletor de arquivos \"" + titulo + "\" não apareceu";
        return false;
    }
    // A loaded machine may take long to show the chooser; that says nothing about whether
    // it takes the file, so closing gets a time of its own.
    prazo = std::chrono::steady_clock::now() + fechar;
    const std::string janela = std::to_string(seletor);
    if (rodar({"xdotool", "windowfocus", "--sync", janela}).codigo != 0) {
        erro = "xdotool não deu o foco ao seletor \"" + titulo + "\"";
        return false;
    }
    rodar({"xdotool", "key", "ctrl+l"});
    rodar({"xdotool", "type", "--delay", "5", arquivo.string()});
    while (resta().count() > 0) {
        rodar({"xdotool", "key", "Return"});
        if (janelas.esperar_sumir(seletor, std::min(resta(), std::chrono::milliseconds(1000))))
            return true;
    }
    erro = "o seletor de arquivos \"" + titulo + "\" não fechou com " + arquivo.string() +
           " digitado (o arquivo não foi aceito)";
    return false;
}

}  // namespace kiv::testes
