/*
 * Tests the conversion of seconds since 1970 into a UTC date and time, and the log that stamps its
 * lines with it. The conversion is compared with a fixed table and with gmtime_r over three
 * centuries. The log tests write through RegistroDadevi and read the file back, relying on one
 * layout: 19 characters of date and time, then " UTC  ", then the text from position 25.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dadevi/base/registro.h"
#include "dadevi/base/tempo.h"
#include "testes/comum/processo.h"

namespace kiv::dadevi {
namespace {

namespace fs = std::filesystem;
using testes::PastaTemporaria;
using testes::VariavelAmbiente;

// The C library's own conversion, as an independent reference.
std::string utc_por_gmtime(std::int64_t s) {
    const time_t t = static_cast<time_t>(s);
    tm partes{};
    EXPECT_NE(gmtime_r(&t, &partes), nullptr);
    char texto[64];
    strftime(texto, sizeof texto, "%Y-%m-%d %H:%M:%S", &partes);
    return texto;
}

// getline strips the newline, so an empty log text still shows as a line with its prefix. A
// missing file gives no lines, which the size checks in the tests catch.
std::vector<std::string> linhas(const fs::path& arquivo) {
    std::ifstream entrada(arquivo, std::ios::binary);
    std::vector<std::string> r;
    for (std::string l; std::getline(entrada, l);) {
        r.push_back(l);
    }
    return r;
}

TEST(DataHoraUtc, ConfereComTabelaConhecida) {
    struct Caso {
        std::int64_t segundos;
        DataHoraCivil esperado;
    };
    // The negative values need division that rounds down: -1 is the last second of the day before
    // 1970, not a moment of day 0. 2000 has a February 29 and 2100 has none, so one second after
    // 2100-02-28 23:59:59 is March 1.
    const Caso casos[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59}},
        {-86400, {1969, 12, 31, 0, 0, 0}},
        {-86401, {1969, 12, 30, 23, 59, 59}},
        {951782400, {2000, 2, 29, 0, 0, 0}},
        {951868799, {2000, 2, 29, 23, 59, 59}},
        {951868800, {2000, 3, 1, 0, 0, 0}},
        {4107542399, {2100, 2, 28, 23, 59, 59}},
        {4107542400, {2100, 3, 1, 0, 0, 0}},
        {1797638400 + 12 * 3600 + 34 * 60 + 56, {2026, 12, 19, 12, 34, 56}},
        {253402300799, {9999, 12, 31, 23, 59, 59}},
        {-62135596800, {1, 1, 1, 0, 0, 0}},
    };
    for (const Caso& c : casos) {
        const DataHoraCivil d = data_hora_utc(c.segundos);
        // Compares the six fields at once; the seconds printed on failure identify the case.
        EXPECT_EQ(std::tie(d.ano, d.mes, d.dia, d.hora, d.minuto, d.segundo),
                  std::tie(c.esperado.ano, c.esperado.mes, c.esperado.dia, c.esperado.hora,
                           c.esperado.minuto, c.esperado.segundo))
            << c.segundos;
    }
}

TEST(DataHoraUtc, ConfereComGmtimeEmLargaFaixa) {
    // Every 7 hours and 13 seconds from 1900 to 2200: crosses every month, leap days and
    // the non-leap century years.
    for (std::int64_t s = -2208988800; s < 7258118400; s += 7 * 3600 + 13) {
        // The step is 25213 seconds, about 375,000 samples; the odd 13 seconds make the minute and
        // second vary too. The checks are ASSERT so that the first mismatch ends the test instead
        // of repeating itself thousands of times.
        const DataHoraCivil d = data_hora_utc(s);
        const time_t t = static_cast<time_t>(s);
        tm p{};
        ASSERT_NE(gmtime_r(&t, &p), nullptr);
        // tm_year counts from 1900 and tm_mon from 0, so March 2000 is 100 and 2 there.
        ASSERT_EQ(d.ano, p.tm_year + 1900) << s;
        ASSERT_EQ(d.mes, p.tm_mon + 1) << s;
        ASSERT_EQ(d.dia, p.tm_mday) << s;
        ASSERT_EQ(d.hora, p.tm_hour) << s;
        ASSERT_EQ(d.minuto, p.tm_min) << s;
        ASSERT_EQ(d.segundo, p.tm_sec) << s;
    }
}

TEST(RegistroDadevi, LinhaComHoraUtcSeparadorETexto) {
    PastaTemporaria pasta;
    // Neither "a" nor "b" exists yet, so the log has to create the missing parent folders.
    const fs::path arquivo = pasta.caminho() / "a" / "b" / "dadevi.log";
    // The test does not control the log's clock, so it reads the time before and after writing and
    // accepts any second in between, both ends included.
    const std::int64_t antes = segundos_agora();
    {
        RegistroDadevi registro(arquivo);
        EXPECT_TRUE(registro.aberto());
        registro.anotar("conexão de 192.0.2.7 \"aceita\"");
        registro.anotar("");
    }
    const std::int64_t depois = segundos_agora();
    const auto l = linhas(arquivo);
    ASSERT_EQ(l.size(), 2u);
    std::set<std::string> possiveis;
    for (std::int64_t s = antes; s <= depois; ++s) {
        possiveis.insert(utc_por_gmtime(s));
    }
    // substr(19) throws on a shorter string, so the length is checked first.
    ASSERT_GE(l[0].size(), 19u);
    EXPECT_TRUE(possiveis.count(l[0].substr(0, 19))) << l[0];
    EXPECT_EQ(l[0].substr(19), " UTC  conexão de 192.0.2.7 \"aceita\"");
    EXPECT_TRUE(possiveis.count(l[1].substr(0, 19))) << l[1];
    EXPECT_EQ(l[1].substr(19), " UTC  ");
}

TEST(RegistroDadevi, AcrescentaSemApagarOAnterior) {
    PastaTemporaria pasta;
    const fs::path arquivo = pasta.caminho() / "dadevi.log";
    // Each temporary is destroyed at the end of its statement, so the second one opens an existing
    // file; opening it with truncation would lose "primeira".
    RegistroDadevi(arquivo).anotar("primeira");
    RegistroDadevi(arquivo).anotar("segunda");
    const auto l = linhas(arquivo);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].substr(19), " UTC  primeira");
    EXPECT_EQ(l[1].substr(19), " UTC  segunda");
}

TEST(RegistroDadevi, PadraoFicaNaPastaDeDados) {
    PastaTemporaria pasta;
    // Must be set before the log is constructed, since the default path is derived from it.
    VariavelAmbiente dados("XDG_DATA_HOME", pasta.caminho().string());
    RegistroDadevi registro;
    registro.anotar("ok");
    // The log object is still alive here, so the line has to reach the file without waiting for
    // the destructor to flush it.
    const auto l = linhas(pasta.caminho() / "KivDazovo" / "dadevi.log");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].substr(19), " UTC  ok");
}

TEST(RegistroDadevi, ArquivoQueNaoAbreNaoEscreveNemFalha) {
    PastaTemporaria pasta;
    // A regular file where the folder should be: neither the folder nor the log can exist.
    const fs::path bloqueio = pasta.caminho() / "bloqueio";
    std::ofstream(bloqueio) << "x";
    RegistroDadevi registro(bloqueio / "dadevi.log");
    EXPECT_FALSE(registro.aberto());
    registro.anotar("perdida");
    // A long text as well, as a short one could sit in a buffer without any write being tried.
    registro.anotar(std::string(100000, 'y'));
    EXPECT_FALSE(fs::exists(bloqueio / "dadevi.log"));
    EXPECT_EQ(testes::ler_texto(bloqueio), "x");
}

TEST(RegistroDadevi, MuitosFiosNaoMisturamLinhas) {
    PastaTemporaria pasta;
    const fs::path arquivo = pasta.caminho() / "dadevi.log";
    constexpr int fios = 8;
    constexpr int por_fio = 2000;
    // Lines of many lengths below the stream's buffer size: unlocked writers would copy
    // into the same buffer at once.
    auto texto = [](int f, int i) {
        // The padding runs from 0 to 699 characters: i = 18 gives 666, i = 19 gives 703 % 700 = 3.
        // Each thread pads with its own letter, 'a' to 'h', and the two numbers make every text
        // unique.
        return "fio " + std::to_string(f) + " n " + std::to_string(i) + " " +
               std::string(static_cast<std::size_t>(i * 37 % 700), static_cast<char>('a' + f));
    };
    {
        RegistroDadevi registro(arquivo);
        std::vector<std::thread> t;
        for (int f = 0; f < fios; ++f) {
            // f is captured by value because the loop changes it while the threads run; the
            // captures by reference hold because the joins come before those objects go out of
            // scope.
            t.emplace_back([&, f] {
                for (int i = 0; i < por_fio; ++i) {
                    registro.anotar(texto(f, i));
                }
            });
        }
        for (auto& x : t) {
            x.join();
        }
    }
    std::set<std::string> esperados;
    for (int f = 0; f < fios; ++f) {
        for (int i = 0; i < por_fio; ++i) {
            esperados.insert(texto(f, i));
        }
    }
    std::set<std::string> vistos;
    for (const std::string& l : linhas(arquivo)) {
        ASSERT_GE(l.size(), 25u);
        ASSERT_EQ(l.substr(19, 6), " UTC  ");
        // A line mixed from two writers matches no expected text.
        ASSERT_TRUE(esperados.count(l.substr(25))) << l.substr(0, 80);
        // insert reports false for a text already seen, so a line written twice fails here.
        ASSERT_TRUE(vistos.insert(l.substr(25)).second);
    }
    // With every line known and none repeated, equal counts mean that none of the 16,000 was lost.
    EXPECT_EQ(vistos.size(), esperados.size());
}

}  // namespace
}  // namespace kiv::dadevi
