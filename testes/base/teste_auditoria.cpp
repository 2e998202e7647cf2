/*
 * Checks the audit log line by line: the exact JSON, the daily file it goes to, the escaping, and
 * the behaviour when folders vanish or many threads write. Tests write through an audit object and
 * then read the folder back as plain text, without a JSON parser, so field order and spelling are
 * part of what is fixed. Because the clock is real, the time-zone test notes the second before and
 * after writing and accepts any moment between them. Expected local times are computed from fixed
 * offsets, not from the time zone that the process has set.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/auditoria.h"
#include "base/tempo.h"
#include "testes/comum/processo.h"

namespace kiv::base {
namespace {

namespace fs = std::filesystem;
using testes::PastaTemporaria;
using testes::VariavelAmbiente;

// The time zone for one test: TZ set and tzset called, both undone after.
class FusoHorario {
  public:
    // tzset reads TZ when it is called, so it has to run after the variable is set.
    explicit FusoHorario(const std::string& tz) : tz_(std::in_place, "TZ", tz) { tzset(); }
    ~FusoHorario() {
        // Members are destroyed only after this body ends. The explicit reset puts the old TZ back
        // first, so that tzset picks up the restored value and later tests do not keep this zone.
        tz_.reset();
        tzset();
    }

  private:
    // Optional only so that the destructor can end the variable's life early.
    std::optional<VariavelAmbiente> tz_;
};

// One zone with its offset written in both forms, as seconds for the arithmetic and as the text
// expected in the log.
struct Fuso {
    const char* tz;
    long deslocamento;  // seconds east of UTC, fixed in these zones today
    const char* sufixo;
};

void PrintTo(const Fuso& f, std::ostream* s) {
    *s << f.tz;
}

// Covers zero, negative and positive offsets. The half hour of +05:30 (19800 seconds) would expose
// code that handles whole hours only.
const Fuso FUSOS[] = {
    {"UTC", 0, "+00:00"},
    {"America/Sao_Paulo", -3 * 3600, "-03:00"},
    {"Asia/Kolkata", 5 * 3600 + 1800, "+05:30"},
};

// Independent of the code under test: gmtime_r of the instant, and of the instant moved by
// the zone's known offset.
tm partes(std::int64_t s) {
    const time_t t = static_cast<time_t>(s);
    tm p{};
    EXPECT_NE(gmtime_r(&t, &p), nullptr);
    return p;
}

// tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 prints as 2024-01.
std::string data(const tm& p) {
    return fmt::format("{:04}-{:02}-{:02}", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday);
}

std::string hora(const tm& p) {
    return fmt::format("{:02}:{:02}:{:02}", p.tm_hour, p.tm_min, p.tm_sec);
}

// Builds the part of a line that depends on time. Instant 0 with the São Paulo offset gives
// 1970-01-01T00:00:00Z for UTC and 1969-12-31 21:00:00 -03:00 for local time, so the two dates can
// differ. The text ends without a comma, since the remainder of the line begins with one.
std::string inicio_esperado(std::int64_t s, const Fuso& f) {
    const tm u = partes(s);
    const tm l = partes(s + f.deslocamento);
    return "{\"dataHoraUtc\":\"" + data(u) + "T" + hora(u) + "Z\",\"dataHoraLocal\":\"" + data(l) +
           " " + hora(l) + " " + f.sufixo + "\"";
}

struct Arquivo {
    std::string nome;
    std::vector<std::string> linhas;
};

// Every file of the folder with its lines; also checks that each line ends in a line feed.
std::vector<Arquivo> arquivos(const fs::path& pasta) {
    std::vector<Arquivo> r;
    // Directory order is unspecified. The set sorts the paths, and as the names are dates, lines
    // written across midnight still come out in the order of writing.
    std::set<fs::path> nomes;
    for (const auto& e : fs::directory_iterator(pasta)) {
        nomes.insert(e.path());
    }
    for (const fs::path& p : nomes) {
        const std::string texto = testes::ler_texto(p);
        // An empty file fails too, so a file may exist only once it holds a complete line.
        EXPECT_TRUE(!texto.empty() && texto.back() == '\n') << p;
        Arquivo a{p.filename().string(), {}};
        std::size_t inicio = 0;
        // Each round takes the text up to the next line feed and moves past it: "a\nb\n" gives "a"
        // and "b". Text after the last line feed is not returned, but the expectation above has
        // already reported it.
        for (std::size_t fim; (fim = texto.find('\n', inicio)) != std::string::npos;
             inicio = fim + 1) {
            a.linhas.push_back(texto.substr(inicio, fim - inicio));
        }
        r.push_back(a);
    }
    return r;
}

class AuditoriaPorFuso : public ::testing::TestWithParam<Fuso> {};

TEST_P(AuditoriaPorFuso, LinhasExatasDeEventoETransferencia) {
    const Fuso& fuso = GetParam();
    // Set before the audit object exists and restored after it is gone.
    FusoHorario tz(fuso.tz);
    PastaTemporaria pasta;
    Auditoria auditoria(pasta.caminho() / "KivDazovo" / "auditoria");

    // Start of the window of acceptable seconds, closed again after the last write.
    const std::int64_t antes = segundos_agora();
    auditoria.registrar_evento({"PC-Técnico", "192.0.2.10:51234"}, EVENTO_SESSAO_INICIADA);
    // An empty contact must still produce both technician fields, with empty text.
    auditoria.registrar_evento({}, EVENTO_SENHA_FIXA_DEFINIDA);
    RegistroTransferencia t;
    t.direcao = std::string(DIRECAO_TECNICO_COMPUTADOR);
    t.arquivo = "relatório.pdf";
    // The largest unsigned 64-bit value, 2^64 - 1. It would come out as -1 through a signed type
    // and lose digits through a double.
    t.tamanho = 18446744073709551615u;
    t.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    t.resultado = "recebido";
    t.caminho = "/home/ana/Downloads/KIV Dazovo/Recebidos/relatório.pdf";
    auditoria.registrar_transferencia({"PC-Técnico", "192.0.2.10:51234"}, t);
    // Size, hash and path keep their defaults, which must be written as 0 and empty strings rather
    // than left out.
    RegistroTransferencia vazio;
    vazio.direcao = std::string(DIRECAO_COMPUTADOR_TECNICO);
    vazio.arquivo = "vazio.txt";
    vazio.resultado = "enviado";
    auditoria.registrar_transferencia({"", "198.51.100.1"}, vazio);
    const std::int64_t depois = segundos_agora();

    // What follows the two timestamps, in the order in which the four records were written.
    const std::string restos[] = {
        ",\"tipo\":\"sessao\",\"computadorTecnico\":\"PC-Técnico\","
        "\"enderecoTecnico\":\"192.0.2.10:51234\",\"evento\":\"sessao iniciada\"}",
        ",\"tipo\":\"sessao\",\"computadorTecnico\":\"\",\"enderecoTecnico\":\"\","
        "\"evento\":\"senha de acesso nao supervisionado definida\"}",
        ",\"tipo\":\"transferencia\",\"computadorTecnico\":\"PC-Técnico\","
        "\"enderecoTecnico\":\"192.0.2.10:51234\",\"direcao\":\"tecnico->computador\","
        "\"arquivo\":\"relatório.pdf\",\"tamanho\":18446744073709551615,"
        "\"sha256\":\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\","
        "\"resultado\":\"recebido\","
        "\"caminho\":\"/home/ana/Downloads/KIV Dazovo/Recebidos/relatório.pdf\"}",
        ",\"tipo\":\"transferencia\",\"computadorTecnico\":\"\","
        "\"enderecoTecnico\":\"198.51.100.1\",\"direcao\":\"computador->tecnico\","
        "\"arquivo\":\"vazio.txt\",\"tamanho\":0,\"sha256\":\"\",\"resultado\":\"enviado\","
        "\"caminho\":\"\"}",
    };

    // Files are named by the local date, not the UTC one: 20:00 UTC is already 01:30 of the next
    // day in Kolkata. Every second of the window adds its date, so a run across local midnight
    // allows two names.
    std::set<std::string> nomes_possiveis;
    for (std::int64_t s = antes; s <= depois; ++s) {
        nomes_possiveis.insert(data(partes(s + fuso.deslocamento)) + ".log");
    }
    std::vector<std::string> todas;
    for (const Arquivo& a : arquivos(auditoria.pasta())) {
        EXPECT_TRUE(nomes_possiveis.count(a.nome)) << a.nome;
        todas.insert(todas.end(), a.linhas.begin(), a.linhas.end());
    }
    // Stops the test here if the count is wrong, since the loop below indexes four entries.
    ASSERT_EQ(todas.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        bool igual = false;
        // The records may fall in different seconds, so each line is tried against the whole
        // window, both ends included.
        for (std::int64_t s = antes; s <= depois && !igual; ++s) {
            igual = todas[i] == inicio_esperado(s, fuso) + restos[i];
        }
        EXPECT_TRUE(igual) << "linha: " << todas[i] << "\nesperada (no início): "
                           << inicio_esperado(antes, fuso) + restos[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Fusos, AuditoriaPorFuso, ::testing::ValuesIn(FUSOS),
                         [](const ::testing::TestParamInfo<Fuso>& f) {
                             // Test names may not contain a slash, so "America/Sao_Paulo" becomes
                             // "America_Sao_Paulo".
                             std::string n = f.param.tz;
                             for (char& c : n) {
                                 c = (c == '/') ? '_' : c;
                             }
                             return n;
                         });

TEST(Auditoria, EscapaSoOQueQuebraOJson) {
    PastaTemporaria pasta;
    Auditoria auditoria(pasta.caminho());
    // The literal is split after \x1f because a hex escape takes every hex digit that follows, and
    // the "e" would become part of it. The null is appended as a string of length 1, as a null
    // inside the literal would end it.
    const std::string nome = std::string(
                                 "a\"b\\c\td\x1f"
                                 "e\n\r\x01\x7f") +
                             "\x08\x0c" + "ção\xff" + std::string(1, '\0') + "/fim";
    const std::string escapado =
        "a\\\"b\\\\c\\td\\u001fe\\n\\r\\u0001\x7f\\u0008\\u000c"
        "ção\xff\\u0000/fim";
    auditoria.registrar_evento({nome, "e\"n"}, "ev\\ento");
    RegistroTransferencia t;
    t.direcao = "d\t";
    t.arquivo = "x\"y.txt";
    t.sha256 = "s\n";
    t.resultado = "r\x02";
    t.caminho = "C:\\dir\\x\"y.txt";
    auditoria.registrar_transferencia({nome, ""}, t);

    const auto a = arquivos(pasta.caminho());
    ASSERT_EQ(a.size(), 1u);
    // The name contains a line feed; written raw, it would split a record and raise this count.
    ASSERT_EQ(a[0].linhas.size(), 2u);
    const std::string& ev = a[0].linhas[0];
    // Cuts off the timestamps, which vary from run to run, and compares the rest exactly.
    const std::size_t p = ev.find(",\"tipo\"");
    ASSERT_NE(p, std::string::npos);
    EXPECT_EQ(ev.substr(p), ",\"tipo\":\"sessao\",\"computadorTecnico\":\"" + escapado +
                                "\",\"enderecoTecnico\":\"e\\\"n\",\"evento\":\"ev\\\\ento\"}");
    const std::string& tr = a[0].linhas[1];
    const std::size_t q = tr.find(",\"tipo\"");
    ASSERT_NE(q, std::string::npos);
    EXPECT_EQ(tr.substr(q),
              ",\"tipo\":\"transferencia\",\"computadorTecnico\":\"" + escapado +
                  "\",\"enderecoTecnico\":\"\",\"direcao\":\"d\\t\","
                  "\"arquivo\":\"x\\\"y.txt\",\"tamanho\":0,\"sha256\":\"s\\n\","
                  "\"resultado\":\"r\\u0002\",\"caminho\":\"C:\\\\dir\\\\x\\\"y.txt\"}");
}

TEST(Auditoria, PastaApagadaERecriadaNoProximoRegistro) {
    PastaTemporaria pasta;
    const fs::path dir = pasta.caminho() / "dados" / "auditoria";
    Auditoria auditoria(dir);
    auditoria.registrar_evento({}, EVENTO_SENHA_FIXA_DEFINIDA);
    ASSERT_EQ(arquivos(dir).size(), 1u);
    // Removes the parent as well, so the next record has to rebuild both levels.
    fs::remove_all(pasta.caminho() / "dados");
    auditoria.registrar_evento({}, EVENTO_SENHA_FIXA_REMOVIDA);
    const auto a = arquivos(dir);
    ASSERT_EQ(a.size(), 1u);
    // A single line means the second record went to a new file at the path, not to the deleted one
    // through a handle kept open.
    ASSERT_EQ(a[0].linhas.size(), 1u);
    EXPECT_NE(a[0].linhas[0].find("\"evento\":\"senha de acesso nao supervisionado removida\"}"),
              std::string::npos);
}

TEST(Auditoria, PastaImpossivelPerdeORegistroEmSilencio) {
    PastaTemporaria pasta;
    // A regular file where a parent folder is needed makes the audit folder impossible to create.
    // Both calls must still return normally and leave that file alone.
    const fs::path bloqueio = pasta.caminho() / "bloqueio";
    std::ofstream(bloqueio) << "x";
    Auditoria auditoria(bloqueio / "auditoria");
    auditoria.registrar_evento({"pc", "end"}, EVENTO_SESSAO_INICIADA);
    auditoria.registrar_transferencia({}, RegistroTransferencia{});
    EXPECT_EQ(testes::ler_texto(bloqueio), "x");
}

TEST(Auditoria, PadraoFicaNaPastaDeDados) {
    PastaTemporaria pasta;
    // Set before the audit object is built, so its default folder falls inside the temporary one
    // and not in the data of whoever runs the tests.
    VariavelAmbiente dados("XDG_DATA_HOME", pasta.caminho().string());
    Auditoria auditoria;
    EXPECT_EQ(auditoria.pasta(), pasta.caminho() / "KivDazovo" / "auditoria");
    auditoria.registrar_evento({}, EVENTO_SESSAO_INICIADA);
    EXPECT_EQ(arquivos(auditoria.pasta()).size(), 1u);
}

TEST(Auditoria, MuitosFiosNaoMisturamLinhas) {
    PastaTemporaria pasta;
    Auditoria auditoria(pasta.caminho());
    constexpr int fios = 8;
    constexpr int por_fio = 300;
    // Builds a text that is unique per thread and round, followed by a run of that thread's own
    // letter. The run varies in length from 0 to under 5000: round 95 gives 5035 % 5000 = 35
    // letters. Mixed lines would therefore differ in both letter and length.
    auto marca = [](int f, int i) {
        return "fio" + std::to_string(f) + "-" + std::to_string(i) + "-" +
               std::string(static_cast<std::size_t>(i * 53 % 5000), static_cast<char>('a' + f));
    };
    std::vector<std::thread> t;
    for (int f = 0; f < fios; ++f) {
        t.emplace_back([&, f] {
            for (int i = 0; i < por_fio; ++i) {
                if (i % 2 == 0) {
                    auditoria.registrar_evento({marca(f, i), "end"}, EVENTO_SESSAO_INICIADA);
                } else {
                    RegistroTransferencia r;
                    r.arquivo = marca(f, i);
                    auditoria.registrar_transferencia({marca(f, i), "end"}, r);
                }
            }
        });
    }
    // All writers must have finished before the folder is read, or the last line could be
    // incomplete.
    for (auto& x : t) {
        x.join();
    }
    std::set<std::string> vistos;
    for (const Arquivo& a : arquivos(pasta.caminho())) {
        for (const std::string& l : a.linhas) {
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test.
            ASSERT_EQ(l.rfind("{\"dataHoraUtc\":\"", 0), 0u) << l.substr(0, 80);
            const std::string chave = "\"computadorTecnico\":\"";
            const std::size_t p = l.find(chave);
            ASSERT_NE(p, std::string::npos);
            // The mark holds no quote and nothing that gets escaped, so the next quote closes the
            // value.
            const std::size_t fim = l.find('"', p + chave.size());
            const std::string m = l.substr(p + chave.size(), fim - p - chave.size());
            const bool evento = l.find("\"tipo\":\"sessao\"") != std::string::npos;
            // Start and end of the line are checked separately, so a line cut short or run into
            // another is noticed at either side.
            const std::string cauda =
                evento ? "\"evento\":\"sessao iniciada\"}" : "\"caminho\":\"\"}";
            ASSERT_EQ(l.substr(l.size() - cauda.size()), cauda) << m.substr(0, 20);
            if (!evento) {
                // A transfer carries the same mark as computer and as file name; pieces from two
                // records would not agree.
                ASSERT_NE(l.find("\"arquivo\":\"" + m + "\""), std::string::npos);
            }
            // insert reports false for a mark already seen, so a record written twice fails here.
            // Together with the final count of 8 * 300 = 2400, every record is there exactly once.
            ASSERT_TRUE(vistos.insert(m).second);
        }
    }
    EXPECT_EQ(vistos.size(), static_cast<std::size_t>(fios * por_fio));
}

}  // namespace
}  // namespace kiv::base
