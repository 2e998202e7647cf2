// The holding back of addresses that keep giving wrong passwords and the places for
// handshakes running at once, on a clock the test moves by hand.
#include "dadevi/contencao.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testes {
namespace {

using namespace std::chrono_literals;
using dadevi::ContencaoEnderecos;
using dadevi::VagasHandshake;
using std::chrono::milliseconds;

struct RelogioManual {
    std::chrono::steady_clock::time_point agora{std::chrono::hours(1000)};
    dadevi::RelogioContencao funcao() {
        return [this] { return agora; };
    }
};

class Contencao : public ::testing::Test {
  protected:
    RelogioManual relogio;
    ContencaoEnderecos contencao{dadevi::RegrasContencao{}, relogio.funcao()};
};

// Each row: a wrong password from the address, `depois` later than the one before; then
// the wait of the next connection opened at that very moment.
TEST_F(Contencao, EsperasDobramAte30s) {
    struct Linha {
        milliseconds depois;
        milliseconds espera;
    };
    const std::vector<Linha> tabela = {
        {0ms, 0ms},         {1000ms, 0ms},      {1000ms, 1000ms},  // the third within 60 s
        {1000ms, 2000ms},   {2000ms, 4000ms},   {4000ms, 8000ms},   {8000ms, 16000ms},
        {16000ms, 30000ms}, {30000ms, 30000ms}, {59000ms, 30000ms},  // still within 60 s
    };
    const std::string a = "192.0.2.1";
    int linha = 0;
    for (const Linha& l : tabela) {
        ++linha;
        relogio.agora += l.depois;
        contencao.registrar_falha(a);
        EXPECT_EQ(contencao.passo(a), l.espera) << "linha " << linha;
        EXPECT_EQ(contencao.reservar(a).espera, l.espera) << "linha " << linha;
    }
    // Other addresses are never held back.
    EXPECT_EQ(contencao.reservar("192.0.2.2").espera, 0ms);
    // A whole quiet minute after the last wrong password ends it.
    relogio.agora += 60s;
    EXPECT_EQ(contencao.reservar(a).espera, 0ms);
    EXPECT_EQ(contencao.passo(a), 0ms);
}

TEST_F(Contencao, TresFalhasEspalhadasPorMaisDeUmMinutoNaoContem) {
    const std::string a = "192.0.2.1";
    for (int i = 0; i < 10; ++i) {
        contencao.registrar_falha(a);
        EXPECT_EQ(contencao.reservar(a).espera, 0ms) << i;
        relogio.agora += 31s;  // the third is always more than 60 s after the first
    }
}

// Connections opened side by side each take the next turn, one step apart, and the wait
// counts from each one's arrival.
TEST_F(Contencao, ConexoesLadoALadoTomamVezesSeguidas) {
    const std::string a = "192.0.2.1";
    for (int i = 0; i < 4; ++i) {
        contencao.registrar_falha(a);  // step 2 s
    }
    EXPECT_EQ(contencao.reservar(a).espera, 2000ms);
    EXPECT_EQ(contencao.reservar(a).espera, 4000ms);
    relogio.agora += 1s;
    EXPECT_EQ(contencao.reservar(a).espera, 5000ms);
    relogio.agora += 10s;  // every turn taken has passed
    EXPECT_EQ(contencao.reservar(a).espera, 0ms);
    EXPECT_EQ(contencao.reservar(a).espera, 2000ms);
}

TEST_F(Contencao, SenhaCertaEsqueceOEndereco) {
    const std::string a = "192.0.2.1";
    for (int i = 0; i < 5; ++i) {
        contencao.registrar_falha(a);
    }
    ASSERT_GT(contencao.reservar(a).espera, 0ms);
    contencao.registrar_sucesso(a);
    EXPECT_EQ(contencao.reservar(a).espera, 0ms);
    contencao.registrar_falha(a);
    contencao.registrar_falha(a);
    EXPECT_EQ(contencao.reservar(a).espera, 0ms) << "a contagem recomeça do zero";
}

// One log line per held-back address and minute, however many connections it opens.
TEST_F(Contencao, UmAvisoPorEnderecoEMinuto) {
    const std::string a = "192.0.2.1";
    const std::string b = "192.0.2.2";
    for (int i = 0; i < 3; ++i) {
        contencao.registrar_falha(a);
        contencao.registrar_falha(b);
    }
    EXPECT_TRUE(contencao.reservar(a).avisar);
    EXPECT_TRUE(contencao.reservar(b).avisar);
    int avisos = 0;
    for (int i = 0; i < 59; ++i) {
        relogio.agora += 1s;
        contencao.registrar_falha(a);
        avisos += contencao.reservar(a).avisar ? 1 : 0;
    }
    EXPECT_EQ(avisos, 0);
    relogio.agora += 1s;
    contencao.registrar_falha(a);
    EXPECT_TRUE(contencao.reservar(a).avisar);
    EXPECT_FALSE(contencao.reservar(a).avisar);
    EXPECT_FALSE(contencao.reservar("192.0.2.3").avisar) << "endereço não contido";
}

// A flood from ever new addresses cannot grow the table without end, and the address
// being held back is not the one forgotten while the others are older.
TEST_F(Contencao, TabelaLimitadaEsqueceOsMaisAntigos) {
    const std::string contido = "198.51.100.1";
    for (std::size_t i = 0; i < ContencaoEnderecos::MAXIMO_ENDERECOS + 100; ++i) {
        if (i == ContencaoEnderecos::MAXIMO_ENDERECOS / 2) {
            for (int f = 0; f < 3; ++f) {
                contencao.registrar_falha(contido);
            }
        }
        relogio.agora += 1ms;
        contencao.registrar_falha("10.0." + std::to_string(i / 256) + "." +
                                  std::to_string(i % 256));
    }
    EXPECT_GT(contencao.passo(contido), 0ms);
    EXPECT_EQ(contencao.passo("10.0.0.0"), 0ms);  // the oldest, forgotten
}

TEST(AvisosPorEndereco, UmPorIntervalo) {
    RelogioManual relogio;
    dadevi::AvisosPorEndereco avisos(60s, relogio.funcao());
    EXPECT_TRUE(avisos.pode_avisar("a"));
    EXPECT_FALSE(avisos.pode_avisar("a"));
    EXPECT_TRUE(avisos.pode_avisar("b"));
    relogio.agora += 59s;
    EXPECT_FALSE(avisos.pode_avisar("a"));
    relogio.agora += 1s;
    EXPECT_TRUE(avisos.pode_avisar("a"));
}

TEST(VagasHandshake, QuatroAoTodoDuasPorEndereco) {
    VagasHandshake vagas;
    std::optional<VagasHandshake::Vaga> a1 = vagas.reservar("a");
    std::optional<VagasHandshake::Vaga> a2 = vagas.reservar("a");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(vagas.reservar("a")) << "o endereço já tem a sua parte";
    std::optional<VagasHandshake::Vaga> b1 = vagas.reservar("b");
    std::optional<VagasHandshake::Vaga> c1 = vagas.reservar("c");
    ASSERT_TRUE(b1 && c1);
    EXPECT_FALSE(vagas.reservar("d")) << "todas as vagas tomadas";
    EXPECT_EQ(vagas.ocupadas(), 4u);

    a1->liberar();
    a1->liberar();  // once only
    EXPECT_EQ(vagas.ocupadas(), 3u);
    std::optional<VagasHandshake::Vaga> d1 = vagas.reservar("d");
    ASSERT_TRUE(d1);
    {
        VagasHandshake::Vaga movida = std::move(*b1);  // the moved-from one holds nothing
        b1.reset();
        EXPECT_EQ(vagas.ocupadas(), 4u);
    }
    EXPECT_EQ(vagas.ocupadas(), 3u);
    EXPECT_TRUE(vagas.reservar("a")) << "a vaga devolvida serve ao mesmo endereço";
}

// Silent connections from two addresses take every place; a connection from a third address
// gets the oldest place that may be given away and is old enough, and its holder is woken.
TEST(VagasHandshake, LugarDeQuemNaoFalaVaiParaOutroEndereco) {
    using Relogio = VagasHandshake::Relogio;
    const Relogio::time_point t0{};
    VagasHandshake vagas;
    std::vector<std::string> acordadas;
    std::vector<std::optional<VagasHandshake::Vaga>> mudas;
    const std::vector<std::string> donos = {"a", "a", "b", "b"};
    for (std::size_t i = 0; i < donos.size(); ++i) {
        mudas.push_back(vagas.reservar(donos[i], t0 + std::chrono::milliseconds(100 * i)));
        ASSERT_TRUE(mudas.back());
        const std::string nome = donos[i] + std::to_string(i);
        ASSERT_TRUE(
            mudas.back()->permitir_despejo([&acordadas, nome] { acordadas.push_back(nome); }));
    }
    // Too young to be given away: the newcomer is refused and nobody is woken.
    std::string despejado;
    EXPECT_FALSE(vagas.reservar("c", t0 + 900ms, &despejado));
    EXPECT_TRUE(acordadas.empty());
    EXPECT_TRUE(despejado.empty());

    // The first place is old enough; once it has its hello, it is kept for good.
    ASSERT_TRUE(mudas[0]->proibir_despejo());
    std::optional<VagasHandshake::Vaga> c = vagas.reservar("c", t0 + 1500ms, &despejado);
    ASSERT_TRUE(c);
    EXPECT_EQ(acordadas, std::vector<std::string>{"a1"});
    EXPECT_EQ(despejado, "a");
    EXPECT_EQ(vagas.ocupadas(), 4u);
    EXPECT_FALSE(mudas[1]->proibir_despejo()) << "a vaga dada a outro não volta";
    mudas[1].reset();  // its holder ends: nothing given back twice
    EXPECT_EQ(vagas.ocupadas(), 4u);

    // An address that already holds a place waits like everyone else.
    EXPECT_FALSE(vagas.reservar("c", t0 + 5s));
    EXPECT_FALSE(vagas.reservar("b", t0 + 5s));
    EXPECT_EQ(acordadas.size(), 1u);
    // A third-party newcomer takes the next one, b's oldest.
    ASSERT_TRUE(vagas.reservar("d", t0 + 5s, &despejado));
    EXPECT_EQ(acordadas, (std::vector<std::string>{"a1", "b2"}));
    EXPECT_EQ(despejado, "b");
}

}  // namespace
}  // namespace kiv::testes
