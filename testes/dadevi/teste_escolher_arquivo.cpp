// The window tests' helper that picks a file in a GTK file chooser by typing its path, against
// a real chooser in another process on an Xvfb of its own: it answers true only once the
// chooser closed with the file taken, and false with the reason when it never showed or
// stayed open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testes/apoio/programa/janela_do_programa.h"
#include "testes/comum/processo.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EscolherArquivo, VerdadeSoQuandoOSeletorFechaComOArquivo) {
    Xvfb xvfb;
    PastaTemporaria pasta;
    VariavelAmbiente display("DISPLAY", xvfb.display());
    const fs::path escolhido = pasta.caminho() / "escolhido.txt";
    std::ofstream(escolhido) << "conteúdo\n";
    fs::create_directories(pasta.caminho() / "subpasta");
    const std::string titulo = "Seletor — escolher arquivo";
    struct Caso {
        const char* nome;
        bool com_seletor;
        fs::path arquivo;
        bool escolhe;
        std::string motivo;  // part of the reason when it does not
        std::chrono::milliseconds fechar = 20s;
        std::chrono::milliseconds aparecer = 20s;
    };
    const Caso casos[] = {
        {"arquivo que existe", true, escolhido, true, ""},
        // A folder typed is opened, not taken: the chooser stays open.
        {"pasta em vez de arquivo", true, pasta.caminho() / "subpasta", false, "não fechou", 3s},
        {"nenhum seletor aberto", false, escolhido, false, "não apareceu", 3s, 3s},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const fs::path saida = pasta.caminho() / "saida";
        fs::remove(saida);
        std::unique_ptr<Processo> seletor;
        if (c.com_seletor) {
            Processo::Opcoes o;
            o.argumentos = {(pasta_binarios() / "testes" / "kiv-seletor-teste").string(), titulo};
            o.ambiente =
                ambiente_do_programa(pasta.caminho() / "casa", xvfb.display(), std::nullopt);
            o.saida = saida;
            seletor = std::make_unique<Processo>(o);
        }
        std::string erro;
        EXPECT_EQ(escolher_arquivo(titulo, c.arquivo, erro, c.fechar, c.aparecer), c.escolhe)
            << erro;
        EXPECT_NE(erro.find(c.motivo), std::string::npos) << erro;
        if (c.escolhe) {
            EXPECT_EQ(seletor->esperar_codigo(10s), 0);
            EXPECT_EQ(ler_texto(saida), c.arquivo.string() + "\n");
        } else if (seletor) {
            EXPECT_TRUE(seletor->vivo()) << "o seletor fechou: " << ler_texto(saida);
        }
    }
}

}  // namespace
}  // namespace kiv::testes
