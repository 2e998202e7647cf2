// Packing JPEG tiles into frame messages: one message per frame unless the next tile would
// pass the largest packet, every message numbered, each parsed back with the codec.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "codificacao/empacotamento.h"
#include "protocolo/codec/mensagens.h"
#include "testes/codificacao/imagens.h"
#include "testes/codificacao/jpeg_decodificar.h"

namespace {

using namespace kiv::codificacao;
using namespace kiv::codec;
using kiv::testes::Imagem;

struct Tile {
    kiv::codec::BlocoQuadro bloco;
    std::vector<std::uint8_t> jpeg;
};
struct Mensagem {
    kiv::codec::InfoQuadro info;
    std::size_t tamanho;
    std::vector<Tile> blocos;
};

// Collects every message the packer sends, parsed with the codec; `falhar_em` makes the
// n-th send (from 0) fail.
struct Receptor {
    std::vector<Mensagem> mensagens;
    int falhar_em = -1;
    bool erro_de_formato = false;

    bool operator()(const std::uint8_t* p, std::size_t n) {
        Mensagem m{};
        m.tamanho = n;
        if (kiv::codec::pacote_ler_quadro(p, n, &m.info) != kiv::codec::PROTO_OK) {
            erro_de_formato = true;
            return false;
        }
        std::size_t cursor = 0;
        Tile t{};
        while (kiv::codec::pacote_proximo_bloco(p, n, &cursor, &t.bloco) == kiv::codec::PROTO_OK) {
            t.jpeg.assign(p + t.bloco.deslocamento_dados,
                          p + t.bloco.deslocamento_dados + t.bloco.tamanho_dados);
            m.blocos.push_back(t);
        }
        EXPECT_EQ(m.blocos.size(), m.info.quantidade_blocos);
        const bool ok = static_cast<int>(mensagens.size()) != falhar_em;
        mensagens.push_back(std::move(m));
        return ok;
    }
};

std::vector<std::uint8_t> jpeg_de(CodificadorJpeg& c, const Imagem& img, const Retangulo& r) {
    std::vector<std::uint8_t> d(CodificadorJpeg::tamanho_maximo(r.largura, r.altura));
    std::size_t n = 0;
    EXPECT_EQ(c.codificar(img.px.data(), img.passo, r.x, r.y, r.largura, r.altura, d.data(),
                          d.size(), &n),
              JPEG_OK);
    d.resize(n);
    return d;
}

class Empacotamento : public testing::Test {
  protected:
    void SetUp() override {
        codificador = CodificadorJpeg::criar(70);
        empacotador = EmpacotadorQuadros::criar();
        ASSERT_NE(codificador, nullptr);
        ASSERT_NE(empacotador, nullptr);
    }
    ResultadoEmpacotamento empacotar(const Imagem& img, const std::vector<Retangulo>& r) {
        return empacotador->empacotar(img.quadro(), r, *codificador, receptor);
    }

    std::unique_ptr<CodificadorJpeg> codificador;
    std::unique_ptr<EmpacotadorQuadros> empacotador;
    Receptor receptor;
};

TEST_F(Empacotamento, UmaMensagemComTodosOsBlocosNaOrdem) {
    Imagem img(1000, 700, 8);
    img.suave();
    const std::vector<Retangulo> r = {{960, 0, 40, 64}, {0, 64, 128, 64}, {0, 640, 1000, 60}};
    ASSERT_EQ(empacotar(img, r), EMPACOTAMENTO_OK);
    ASSERT_FALSE(receptor.erro_de_formato);
    ASSERT_EQ(receptor.mensagens.size(), 1u);
    const Mensagem& m = receptor.mensagens[0];
    EXPECT_EQ(m.info.numero, 0u);
    EXPECT_EQ(m.info.largura, 1000);
    EXPECT_EQ(m.info.altura, 700);
    ASSERT_EQ(m.blocos.size(), 3u);
    for (std::size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        const Tile& t = m.blocos[i];
        EXPECT_EQ(t.bloco.x, r[i].x);
        EXPECT_EQ(t.bloco.y, r[i].y);
        EXPECT_EQ(t.bloco.largura, r[i].largura);
        EXPECT_EQ(t.bloco.altura, r[i].altura);
        EXPECT_EQ(t.bloco.codificacao, kiv::codec::CODIFICACAO_JPEG);
        EXPECT_EQ(t.jpeg, jpeg_de(*codificador, img, r[i]));
        const auto d = kiv::testes::decodificar(t.jpeg.data(), t.jpeg.size());
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.largura, static_cast<int>(r[i].largura));
        EXPECT_EQ(d.altura, static_cast<int>(r[i].altura));
        EXPECT_GE(kiv::testes::psnr(img, r[i].x, r[i].y, d), 30.0);
    }
    EXPECT_EQ(empacotador->proximo_numero(), 1u);

    // The numbers go on across frames; an empty change sends nothing and uses no number.
    ASSERT_EQ(empacotar(img, {}), EMPACOTAMENTO_OK);
    ASSERT_EQ(receptor.mensagens.size(), 1u);
    ASSERT_EQ(empacotar(img, {{0, 0, 1000, 700}}), EMPACOTAMENTO_OK);
    ASSERT_EQ(receptor.mensagens.size(), 2u);
    EXPECT_EQ(receptor.mensagens[1].info.numero, 1u);
    EXPECT_EQ(empacotador->proximo_numero(), 2u);
}

// Noise at quality 100 gives about 4 bytes of JPEG per pixel, so eight 2048 x 256 tiles
// make about 17 MiB: more than one packet holds. The split must fall exactly where the next
// tile would pass 16,777,224 bytes, and each part is a complete numbered message.
TEST_F(Empacotamento, DivideSoQuandoPassariaDoMaiorPacote) {
    codificador = CodificadorJpeg::criar(100);
    ASSERT_NE(codificador, nullptr);
    Imagem img(2048, 2048);
    img.ruido(11);
    std::vector<Retangulo> r;
    for (std::uint32_t k = 0; k < 8; ++k) {
        r.push_back({0, 256 * k, 2048, 256});
    }
    // Where the split must fall, from the size of each tile alone.
    std::vector<std::size_t> esperado;  // tiles per message
    std::size_t total = kiv::codec::TAMANHO_QUADRO_VAZIO, nesta = 0, soma = 0;
    for (const Retangulo& x : r) {
        const std::size_t n = jpeg_de(*codificador, img, x).size();
        soma += n;
        if (total + kiv::codec::TAMANHO_CABECALHO_BLOCO + n > kiv::codec::TAMANHO_MAXIMO_PACOTE) {
            esperado.push_back(nesta);
            total = kiv::codec::TAMANHO_QUADRO_VAZIO;
            nesta = 0;
        }
        total += kiv::codec::TAMANHO_CABECALHO_BLOCO + n;
        ++nesta;
    }
    esperado.push_back(nesta);
    ASSERT_GT(soma, kiv::codec::TAMANHO_MAXIMO_PACOTE) << "the picture no longer fills two packets";
    ASSERT_GE(esperado.size(), 2u);

    ASSERT_EQ(empacotador->empacotar(img.quadro(), r, *codificador, receptor), EMPACOTAMENTO_OK);
    ASSERT_FALSE(receptor.erro_de_formato);
    ASSERT_EQ(receptor.mensagens.size(), esperado.size());
    std::size_t proximo = 0;
    for (std::size_t i = 0; i < receptor.mensagens.size(); ++i) {
        SCOPED_TRACE(i);
        const Mensagem& m = receptor.mensagens[i];
        EXPECT_EQ(m.info.numero, i);
        EXPECT_EQ(m.info.largura, 2048);
        EXPECT_EQ(m.info.altura, 2048);
        EXPECT_LE(m.tamanho, kiv::codec::TAMANHO_MAXIMO_PACOTE);
        ASSERT_EQ(m.blocos.size(), esperado[i]);
        for (const Tile& t : m.blocos) {
            EXPECT_EQ(t.bloco.y, r[proximo].y);
            ++proximo;
        }
    }
    EXPECT_EQ(proximo, r.size());
    EXPECT_EQ(empacotador->proximo_numero(), esperado.size());
    // No message was sent early: the first tile of the next one would not have fitted.
    for (std::size_t i = 0; i + 1 < receptor.mensagens.size(); ++i) {
        EXPECT_GT(receptor.mensagens[i].tamanho + kiv::codec::TAMANHO_CABECALHO_BLOCO +
                      receptor.mensagens[i + 1].blocos.front().jpeg.size(),
                  kiv::codec::TAMANHO_MAXIMO_PACOTE);
    }
}

// A JPEG larger than any packet (noise at quality 100 over 2048 x 2048, about 17 MiB) goes
// out cut into bands of rows, each its own tile, instead of ending the session.
TEST_F(Empacotamento, BlocoMaiorQueUmPacoteVaiEmFaixas) {
    codificador = CodificadorJpeg::criar(100);
    ASSERT_NE(codificador, nullptr);
    Imagem img(2048, 2100);
    img.ruido(5);
    ASSERT_GT(jpeg_de(*codificador, img, {0, 0, 2048, 2048}).size(),
              kiv::codec::TAMANHO_MAXIMO_PACOTE);

    const auto confere = [&](std::size_t i, std::uint32_t numero, std::vector<Retangulo> r) {
        SCOPED_TRACE(i);
        ASSERT_LT(i, receptor.mensagens.size());
        const Mensagem& m = receptor.mensagens[i];
        EXPECT_EQ(m.info.numero, numero);
        EXPECT_LE(m.tamanho, kiv::codec::TAMANHO_MAXIMO_PACOTE);
        ASSERT_EQ(m.blocos.size(), r.size());
        for (std::size_t k = 0; k < r.size(); ++k) {
            const kiv::codec::BlocoQuadro& b = m.blocos[k].bloco;
            EXPECT_EQ((Retangulo{b.x, b.y, b.largura, b.altura}), r[k]);
            EXPECT_EQ(m.blocos[k].jpeg, jpeg_de(*codificador, img, r[k]));
        }
    };
    // Alone: the two halves cannot share a packet either, so two messages.
    ASSERT_EQ(empacotar(img, {{0, 0, 2048, 2048}}), EMPACOTAMENTO_OK);
    ASSERT_FALSE(receptor.erro_de_formato);
    ASSERT_EQ(receptor.mensagens.size(), 2u);
    confere(0, 0, {{0, 0, 2048, 1024}});
    confere(1, 1, {{0, 1024, 2048, 1024}});

    // After a small tile: the small one goes out first, as the big tile does not fit with it.
    receptor.mensagens.clear();
    ASSERT_EQ(empacotar(img, {{0, 2048, 64, 52}, {0, 0, 2048, 2048}}), EMPACOTAMENTO_OK);
    ASSERT_EQ(receptor.mensagens.size(), 3u);
    confere(0, 2, {{0, 2048, 64, 52}});
    confere(1, 3, {{0, 0, 2048, 1024}});
    confere(2, 4, {{0, 1024, 2048, 1024}});
    EXPECT_EQ(empacotador->proximo_numero(), 5u);
}

TEST_F(Empacotamento, EnvioQueFalhaEncerra) {
    Imagem img(256, 256);
    img.suave();
    receptor.falhar_em = 0;
    EXPECT_EQ(empacotar(img, {{0, 0, 64, 64}}), EMPACOTAMENTO_FALHA_ENVIO);
    EXPECT_EQ(receptor.mensagens.size(), 1u);
    EXPECT_EQ(empacotador->proximo_numero(), 1u);
}

// Rows farther apart than TurboJPEG can address: the encoder refuses, nothing is sent.
TEST_F(Empacotamento, CodificacaoQueFalhaEncerra) {
    Imagem img(16, 1);
    const kiv::captura::QuadroTela q{img.px.data(), 16, 1, std::int64_t{INT_MAX} + 1};
    EXPECT_EQ(
        empacotador->empacotar(q, std::vector<Retangulo>{{0, 0, 16, 1}}, *codificador, receptor),
        EMPACOTAMENTO_FALHA_CODIFICACAO);
    EXPECT_TRUE(receptor.mensagens.empty());
}

TEST_F(Empacotamento, TelaOuRetanguloInvalidoNaoEnviaNada) {
    Imagem img(200, 100);
    struct Caso {
        const char* nome;
        kiv::captura::QuadroTela quadro;
        std::vector<Retangulo> r;
    };
    const std::vector<Caso> casos = {
        {"largura acima de 16384", {img.px.data(), 16385, 1, 4 * 16385}, {{0, 0, 1, 1}}},
        {"sem pixels", {nullptr, 200, 100, 800}, {{0, 0, 1, 1}}},
        {"retângulo vazio", img.quadro(), {{0, 0, 0, 10}}},
        {"passa a direita", img.quadro(), {{190, 0, 11, 10}}},
        {"passa embaixo", img.quadro(), {{0, 99, 10, 2}}},
        {"x enorme", img.quadro(), {{0xFFFFFFF0u, 0, 32, 10}}},
        {"segundo inválido", img.quadro(), {{0, 0, 10, 10}, {0, 100, 10, 1}}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        EXPECT_EQ(empacotador->empacotar(c.quadro, c.r, *codificador, receptor),
                  EMPACOTAMENTO_INVALIDO);
    }
    EXPECT_TRUE(receptor.mensagens.empty());
    EXPECT_EQ(empacotador->proximo_numero(), 0u);
}

}  // namespace
