// The committed seeds of the two fuzzers still say what their names say, so a change of
// the parsers that leaves them stale fails here rather than silently weakening the fuzzing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "servidor/analise/mensagem_servidor.h"
#include "servidor/analise/quadro_websocket.h"

using namespace kiv::servidor::analise;
namespace fs = std::filesystem;

namespace {

// Reads each seed whole, keyed by its file name. A folder that does not exist makes
// directory_iterator throw, which fails the test.
std::map<std::string, std::string> sementes(const char* alvo) {
    std::map<std::string, std::string> todas;
    for (const auto& e :
         fs::directory_iterator(fs::path(KIV_RAIZ_FONTES) / "testes/fuzz/corpus" / alvo)) {
        std::ifstream f(e.path(), std::ios::binary);
        // Stream buffer iterators skip no whitespace, and the file is opened as binary, so the
        // parser gets the exact bytes.
        todas[e.path().filename().string()] = {std::istreambuf_iterator<char>(f), {}};
    }
    return todas;
}

TEST(Sementes, QuadrosWebSocket) {
    // Lists just the exceptions: a seed whose name is not here must parse as QUADRO_OK. A new seed
    // for a rejected or cut header therefore needs an entry.
    const std::map<std::string, CodigoQuadro> esperado = {
        {"reservado", QUADRO_RESERVADO},
        {"controle_fragmentado", QUADRO_CONTROLE_INVALIDO},
        {"cortado", QUADRO_INCOMPLETO},
    };
    const auto todas = sementes("fuzz_quadro_websocket");
    // An empty folder would let the loop below pass without checking anything.
    ASSERT_FALSE(todas.empty());
    for (const auto& [nome, bytes] : todas) {
        CabecalhoQuadro q{};
        const auto r =
            quadro_ler_cabecalho(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &q);
        const auto it = esperado.find(nome);
        EXPECT_EQ(r, it == esperado.end() ? QUADRO_OK : it->second) << nome;
    }
}

TEST(Sementes, MensagensDoServidor) {
    const auto todas = sementes("fuzz_mensagem_servidor");
    ASSERT_FALSE(todas.empty());
    for (const auto& [nome, texto] : todas) {
        MensagemServidor m;
        // There is no table of exceptions here: each seed of this fuzzer has to be well-formed
        // JSON.
        EXPECT_EQ(ler_mensagem_servidor(texto, &m), JSON_SERVIDOR_OK) << nome;
    }
}

}  // namespace
