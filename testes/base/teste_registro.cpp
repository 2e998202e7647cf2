#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/registro.h"
#include "base/tempo.h"
#include "testes/comum/processo.h"

namespace kiv::base {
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
        const DataHoraCivil d = data_hora_utc(s);
        const time_t t = static_cast<time_t>(s);
        tm p{};
        ASSERT_NE(gmtime_r(&t, &p), nullptr);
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
    const fs::path arquivo = pasta.caminho() / "a" / "b" / "dadevi.log";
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
    ASSERT_GE(l[0].size(), 19u);
    EXPECT_TRUE(possiveis.count(l[0].substr(0, 19))) << l[0];
    EXPECT_EQ(l[0].substr(19), " UTC  conexão de 192.0.2.7 \"aceita\"");
    EXPECT_TRUE(possiveis.count(l[1].substr(0, 19))) << l[1];
    EXPECT_EQ(l[1].substr(19), " UTC  ");
}

TEST(RegistroDadevi, AcrescentaSemApagarOAnterior) {
    PastaTemporaria pasta;
    const fs::path arquivo = pasta.caminho() / "dadevi.log";
    RegistroDadevi(arquivo).anotar("primeira");
    RegistroDadevi(arquivo).anotar("segunda");
    const auto l = linhas(arquivo);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].substr(19), " UTC  primeira");
    EXPECT_EQ(l[1].substr(19), " UTC  segunda");
}

TEST(RegistroDadevi, PadraoFicaNaPastaDeDados) {
    PastaTemporaria pasta;
    VariavelAmbiente dados("XDG_DATA_HOME", pasta.caminho().string());
    RegistroDadevi registro;
    registro.anotar("ok");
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
        return "fio " + std::to_string(f) + " n " + std::to_string(i) + " " +
               std::string(static_cast<std::size_t>(i * 37 % 700), static_cast<char>('a' + f));
    };
    {
        RegistroDadevi registro(arquivo);
        std::vector<std::thread> t;
        for (int f = 0; f < fios; ++f) {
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
        ASSERT_TRUE(esperados.count(l.substr(25))) << l.substr(0, 80);
        ASSERT_TRUE(vistos.insert(l.substr(25)).second);
    }
    EXPECT_EQ(vistos.size(), esperados.size());
}

// The text of each line, without its time.
std::vector<std::string> textos(const fs::path& arquivo) {
    std::vector<std::string> r;
    for (const std::string& l : linhas(arquivo)) {
        EXPECT_EQ(l.substr(19, 6), " UTC  ") << l;
        r.push_back(l.substr(25));
    }
    return r;
}

mode_t modo_de(const fs::path& p) {
    struct stat e {};
    EXPECT_EQ(lstat(p.c_str(), &e), 0) << p;
    return e.st_mode & 07777;
}

// A flood from one address writes one line and, once the minute is over, one count; other
// addresses and other lines are not held back by it.
TEST(RegistroDadevi, RepeticoesDeUmEnderecoNoMinutoViramUmaContagem) {
    PastaTemporaria pasta;
    const fs::path arquivo = pasta.caminho() / "dadevi.log";
    std::int64_t agora = 1797638400;  // 2026-12-19 00:00:00 UTC
    const std::string recusa = "Conexão de 192.0.2.7 recusada: agente ocupado";
    const std::string outra = "Conexão de 192.0.2.8 recusada: agente ocupado";
    {
        RegistroDadevi registro(arquivo, RegistroDadevi::LIMITE_PADRAO, [&] { return agora; });
        for (int i = 0; i < 1000; ++i) {
            registro.anotar_de("192.0.2.7", recusa);
        }
        registro.anotar_de("192.0.2.8", outra);
        registro.anotar_de("192.0.2.7", "Senha incorreta informada por 192.0.2.7");
        agora += 59;
        registro.anotar_de("192.0.2.7", recusa);  // still the same minute
        registro.anotar("Rede local ligada");
        agora += 1;  // the minute of the first line is over: the next line of anyone says so
        registro.anotar("Pedido de acesso de PC (PC, 192.0.2.9)");
        registro.anotar_de("192.0.2.7", recusa);  // a new minute starts with a line
        registro.anotar_de("192.0.2.7", recusa);
        agora -= 3600;  // a clock set back ends the minute too
        registro.anotar_de("192.0.2.8", outra);
        agora += 3600;
        registro.anotar_de("192.0.2.7", recusa);
        // Closing the log writes the counts still pending.
    }
    const std::vector<std::string> esperado = {
        recusa,
        outra,
        "Senha incorreta informada por 192.0.2.7",
        "Rede local ligada",
        recusa + " (repetida mais 1000 vezes no último minuto)",
        "Pedido de acesso de PC (PC, 192.0.2.9)",
        recusa,
        recusa + " (repetida mais 1 vez no último minuto)",
        outra,
        recusa,
    };
    EXPECT_EQ(textos(arquivo), esperado);
    EXPECT_EQ(linhas(arquivo)[4].substr(0, 19), "2026-12-19 00:01:00");
}

// Past the limit the file moves to dadevi.log.1, replacing the one before, and a new one
// starts; no line is split or lost between the two that are kept.
TEST(RegistroDadevi, GiraAoPassarDoLimiteGuardandoUmAnterior) {
    PastaTemporaria pasta;
    const fs::path arquivo = pasta.caminho() / "dadevi.log";
    const fs::path anterior = pasta.caminho() / "dadevi.log.1";
    constexpr std::uint64_t limite = 1000;
    auto texto = [](int i) { return "linha " + std::to_string(1000 + i) + std::string(64, '.'); };
    const std::size_t tamanho_linha = 25 + texto(0).size() + 1;  // 100 bytes
    std::ofstream(anterior) << "de uma vida passada\n";
    {
        RegistroDadevi registro(arquivo, limite);
        for (int i = 0; i < 25; ++i) {
            registro.anotar(texto(i));
            ASSERT_LE(fs::file_size(arquivo), limite);
        }
    }
    // 25 lines of 100 bytes in files of at most 10: 0-9 went, 10-19 in .1, 20-24 current.
    std::vector<std::string> velhas;
    std::vector<std::string> novas;
    for (int i = 10; i < 20; ++i) {
        velhas.push_back(texto(i));
    }
    for (int i = 20; i < 25; ++i) {
        novas.push_back(texto(i));
    }
    EXPECT_EQ(tamanho_linha, 100u);
    EXPECT_EQ(textos(anterior), velhas);
    EXPECT_EQ(textos(arquivo), novas);
    EXPECT_EQ(modo_de(anterior), 0600u);

    // A log reopened near its limit counts what it already holds.
    {
        RegistroDadevi registro(arquivo, 600);
        registro.anotar(texto(25));
        registro.anotar(texto(26));
    }
    EXPECT_EQ(textos(anterior), (std::vector<std::string>{texto(20), texto(21), texto(22),
                                                          texto(23), texto(24), texto(25)}));
    EXPECT_EQ(textos(arquivo), std::vector<std::string>{texto(26)});

    // A line longer than the limit still gets written, alone in its file.
    {
        RegistroDadevi registro(arquivo, 50);
        registro.anotar(texto(27));
        registro.anotar(texto(28));
    }
    EXPECT_EQ(textos(anterior), std::vector<std::string>{texto(27)});
    EXPECT_EQ(textos(arquivo), std::vector<std::string>{texto(28)});
}

// The log names addresses and computers: only the user may read it, whatever the umask,
// and a log left readable by an older version is closed up when opened.
TEST(RegistroDadevi, ArquivoEPastaPrivados) {
    struct Umask {
        mode_t anterior = umask(022);
        ~Umask() { umask(anterior); }
    } u;
    PastaTemporaria pasta;
    const fs::path dados = pasta.caminho() / "share" / "KivDazovo";
    RegistroDadevi(dados / "dadevi.log").anotar("x");
    EXPECT_EQ(modo_de(dados / "dadevi.log"), 0600u);
    EXPECT_EQ(modo_de(dados), 0700u);
    EXPECT_EQ(modo_de(pasta.caminho() / "share"), 0700u);

    const fs::path velho = pasta.caminho() / "velho.log";
    std::ofstream(velho) << "antes\n";
    ASSERT_EQ(chmod(velho.c_str(), 0644), 0);
    RegistroDadevi(velho).anotar("depois");
    EXPECT_EQ(modo_de(velho), 0600u);
    EXPECT_EQ(linhas(velho).back().substr(19), " UTC  depois");
}

}  // namespace
}  // namespace kiv::base
