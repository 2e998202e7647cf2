// The seeds of the packet fuzzer (testes/fuzz/corpus/fuzz_pacote) are the sample packets
// of amostras.h. With KIV_GERAR_CORPUS=<folder> this test (re)writes them there; it always
// checks that the committed seeds are still valid packets, so a change of layout that
// leaves the corpus stale fails here rather than silently weakening the fuzzer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "testes/protocolo/codec/amostras.h"

// (sem nomes de outros alvos)
using kiv::testes::amostras;
using kiv::testes::analisar;
using kiv::testes::ler_como;

namespace fs = std::filesystem;

TEST(Corpus, SementesDoFuzzerSaoPacotesValidos) {
    const auto todas = amostras();
    if (const char* destino = std::getenv("KIV_GERAR_CORPUS")) {
        fs::create_directories(destino);
        for (const auto& a : todas) {
            std::ofstream f(fs::path(destino) / a.nome, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(a.pacote.data()),
                    static_cast<std::streamsize>(a.pacote.size()));
            ASSERT_TRUE(f.good()) << a.nome;
        }
    }

    const fs::path pasta = fs::path(KIV_RAIZ_FONTES) / "testes/fuzz/corpus/fuzz_pacote";
    ASSERT_TRUE(fs::is_directory(pasta)) << pasta;
    std::set<uint8_t> tipos;
    for (const auto& entrada : fs::directory_iterator(pasta)) {
        SCOPED_TRACE(entrada.path().filename().string());
        std::ifstream f(entrada.path(), std::ios::binary);
        const std::vector<uint8_t> p((std::istreambuf_iterator<char>(f)),
                                     std::istreambuf_iterator<char>());
        kiv::codec::InfoPacote info{};
        ASSERT_EQ(
            analisar(p, [&](const uint8_t* d,
                            size_t n) { return kiv::codec::pacote_inspecionar(d, n, &info); }),
            kiv::codec::PROTO_OK);
        EXPECT_EQ(
            analisar(p, [&](const uint8_t* d, size_t n) { return ler_como(info.tipo, d, n); }),
            kiv::codec::PROTO_OK);
        tipos.insert(info.tipo);
    }
    EXPECT_EQ(tipos.size(), 17u);  // every packet type has a seed
}
