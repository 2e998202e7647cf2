// One manager against a peer that the test drives packet by packet over a real encrypted
// channel: protocol violations, the window, cancellation in every state, the end of the
// session. Where a test shows that something was not answered, it sends a packet that is
// always answered right after: the next packet received must be that answer.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/codec/mensagens.h"
#include "testes/comum/processo.h"
#include "testes/transferencias/teste_gerenciador_enlace.h"

using namespace kiv::codec;
using namespace kiv::testes;
namespace fs = std::filesystem;

namespace {

using kiv::contrato::DirecaoTransferencia;
constexpr auto SAIDA = DirecaoTransferencia::saida;  // a file this side sends
constexpr auto ENTRADA = DirecaoTransferencia::entrada;

constexpr std::uint32_t BLOCO = 65536;

class ContraCru : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(enlace_.pronto());
        fs::create_directories(origem());
    }
    void TearDown() override {
        enlace_.fechar();
        lado_.reset();
    }
    // The manager on the agent's end for papel 0, on the technician's end otherwise; the
    // raw peer on the other end.
    void iniciar(std::int32_t papel = 0) {
        const bool agente = papel == 0;
        lado_ =
            std::make_unique<Lado>(agente ? enlace_.dadevi() : enlace_.visitante(),
                                   kiv::transferencias::ConfigTransferencias{
                                       papel, kiv::transferencias::LIMITE_ARQUIVO_PADRAO, pasta()},
                                   pasta_.caminho() / "auditoria");
        cru_ =
            std::make_unique<Cru>(agente ? enlace_.visitante() : enlace_.dadevi(),
                                  agente ? enlace_.conexao_visitante() : enlace_.conexao_dadevi());
    }
    kiv::transferencias::GerenciadorTransferencias& g() { return lado_->g(); }
    fs::path pasta() const { return pasta_.caminho() / "recebidos"; }
    fs::path origem() const { return pasta_.caminho() / "origem"; }
    std::vector<RegistroLido> registros() const {
        return registros_transferencia(pasta_.caminho() / "auditoria");
    }
    std::vector<std::string> na_pasta() const {
        std::vector<std::string> r;
        std::error_code e;
        for (const auto& x : fs::directory_iterator(pasta(), e)) {
            r.push_back(x.path().filename().string());
        }
        std::sort(r.begin(), r.end());
        return r;
    }
    fs::path arquivo(const std::string& nome, const Bytes& conteudo) {
        gravar(origem() / nome, conteudo);
        return origem() / nome;
    }
    std::uint32_t enviar(const fs::path& caminho) {
        std::string erro;
        EXPECT_TRUE(g().enviar_arquivo(caminho, erro)) << erro;
        return g().transferencias().back().id;
    }

    // The next packet must be of type `tipo`; empty otherwise.
    Bytes proximo(std::uint8_t tipo) {
        auto p = cru_->receber();
        if (!p) {
            ADD_FAILURE() << "nada recebido (esperado tipo " << int(tipo) << ")";
            return {};
        }
        if (p->empty() || (*p)[0] != tipo) {
            ADD_FAILURE() << "recebido tipo " << (p->empty() ? -1 : int((*p)[0])) << ", esperado "
                          << int(tipo);
            return {};
        }
        return *p;
    }
    void esperar_estado(std::uint8_t tipo, std::uint32_t id, std::uint8_t codigo) {
        const Bytes p = proximo(tipo);
        EstadoArquivo e{};
        ASSERT_EQ(pacote_ler_estado_arquivo(p.data(), p.size(), tipo, &e), PROTO_OK);
        EXPECT_EQ(e.id, id);
        EXPECT_EQ(int(e.codigo), int(codigo));
    }
    void esperar_recebido(std::uint32_t id, std::uint64_t bytes) {
        const Bytes p = proximo(PACOTE_ARQUIVO_RECEBIDO);
        RecebidoArquivo r{};
        ASSERT_EQ(pacote_ler_recebido(p.data(), p.size(), &r), PROTO_OK);
        EXPECT_EQ(r.id, id);
        EXPECT_EQ(r.bytes, bytes);
    }
    // Receives the data chunk at `deslocamento` of transfer `id` and checks it against `fonte`.
    void esperar_bloco(std::uint32_t id, std::uint64_t deslocamento, const Bytes& fonte) {
        const Bytes p = proximo(PACOTE_ARQUIVO_DADOS);
        DadosArquivo d{};
        ASSERT_EQ(pacote_ler_dados(p.data(), p.size(), &d), PROTO_OK);
        ASSERT_EQ(d.id, id);
        ASSERT_EQ(d.deslocamento, deslocamento);
        const std::size_t n = std::min<std::size_t>(BLOCO, fonte.size() - deslocamento);
        ASSERT_EQ(d.tamanho, n);
        EXPECT_TRUE(std::equal(d.dados, d.dados + n, fonte.begin() + deslocamento));
    }
    void esperar_oferta(std::uint32_t id, std::uint64_t tamanho, const std::string& nome) {
        const Bytes p = proximo(PACOTE_ARQUIVO_OFERTA);
        OfertaArquivo o{};
        ASSERT_EQ(pacote_ler_oferta(p.data(), p.size(), &o), PROTO_OK);
        EXPECT_EQ(o.id, id);
        EXPECT_EQ(o.tamanho, tamanho);
        EXPECT_EQ(std::string(o.nome), nome);
    }
    // An incoming transfer with its first bytes written.
    void iniciar_entrada(std::uint32_t id, const std::string& nome, std::uint64_t tamanho,
                         const Bytes& primeiros) {
        ASSERT_TRUE(cru_->enviar(pacote_oferta(id, tamanho, nome)));
        ASSERT_TRUE(cru_->enviar(pacote_dados(id, 0, primeiros)));
        esperar_recebido(id, primeiros.size());
    }
    // A packet that is always answered (an offer with the agent's own parity is refused),
    // so that the next packet received must be its answer.
    void sentinela(std::uint32_t id_par) {
        ASSERT_TRUE(cru_->enviar(pacote_oferta(id_par, 1, "sentinela")));
        esperar_estado(PACOTE_ARQUIVO_RESULTADO, id_par, kiv::transferencias::ARQ_ERRO_PROTOCOLO);
    }
    kiv::contrato::InfoTransferencia info(std::uint32_t id, DirecaoTransferencia direcao) {
        for (const auto& i : g().transferencias()) {
            if (i.id == id && i.direcao == direcao) {
                return i;
            }
        }
        ADD_FAILURE() << "transferência " << id << " ausente";
        return {};
    }
    bool esperar_info(std::uint32_t id, DirecaoTransferencia direcao,
                      kiv::contrato::EstadoTransferencia estado) {
        return lado_->esperar([&](const Lista& l) {
            return std::any_of(l.begin(), l.end(), [&](const auto& i) {
                return i.id == id && i.direcao == direcao && i.estado == estado;
            });
        });
    }

    PastaTemporaria pasta_;
    Enlace enlace_;
    std::unique_ptr<Lado> lado_;
    std::unique_ptr<Cru> cru_;
};

TEST_F(ContraCru, AgenteRecusaIdPar) {
    iniciar();
    ASSERT_TRUE(cru_->enviar(pacote_oferta(2, 10, "a.txt")));
    esperar_estado(PACOTE_ARQUIVO_RESULTADO, 2, kiv::transferencias::ARQ_ERRO_PROTOCOLO);
    const auto i = info(2, ENTRADA);
    EXPECT_EQ(i.estado, kiv::contrato::TRANSF_FALHOU);
    EXPECT_EQ(i.mensagem, "Erro de protocolo na transferência");
    EXPECT_EQ(i.nome, "a.txt");
    ASSERT_EQ(registros().size(), 1u);
    EXPECT_EQ(registros()[0].resultado, "recusado: Erro de protocolo na transferência");
    EXPECT_TRUE(na_pasta().empty());
}

// An offered name that cannot be used is still shown in the list and written to the audit
// log: cleaned like every name from the other side, so it cannot reorder or add lines.
TEST_F(ContraCru, NomeInutilizavelApareceLimpoNaListaENaAuditoria) {
    iniciar();
    const std::string nome =
        "Endere\xC3\xA7o\xE2\x80\xA8"
        "falso\xE2\x80\xAE\n/";
    const std::string limpo =
        "Endere\xC3\xA7o?falso?"
        "?/";  // split: "??/" is a trigraph
    ASSERT_TRUE(cru_->enviar(pacote_oferta(1, 10, nome)));
    esperar_estado(PACOTE_ARQUIVO_RESULTADO, 1, kiv::transferencias::ARQ_NOME_INVALIDO);
    EXPECT_EQ(info(1, ENTRADA).nome, limpo);
    // An even id is the agent's own: refused as a protocol error, under the same name.
    ASSERT_TRUE(cru_->enviar(pacote_oferta(2, 10, nome)));
    esperar_estado(PACOTE_ARQUIVO_RESULTADO, 2, kiv::transferencias::ARQ_ERRO_PROTOCOLO);
    EXPECT_EQ(info(2, ENTRADA).nome, limpo);
    const auto r = registros();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].arquivo, limpo);
    EXPECT_EQ(r[1].arquivo, limpo);
    EXPECT_TRUE(na_pasta().empty());
}

TEST_F(ContraCru, IdRepetidoDeUmaEntradaAtivaERecusado) {
    iniciar();
    iniciar_entrada(1, "a.txt", 10, {1, 2, 3});
    ASSERT_TRUE(cru_->enviar(pacote_oferta(1, 10, "b.txt")));
    esperar_estado(PACOTE_ARQUIVO_RESULTADO, 1, kiv::transferencias::ARQ_ERRO_PROTOCOLO);
    const auto l = g().transferencias();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].estado, kiv::contrato::TRANSF_ANDAMENTO);  // the first one goes on
    EXPECT_EQ(l[1].estado, kiv::contrato::TRANSF_FALHOU);
    EXPECT_EQ(l[1].nome, "b.txt");
    EXPECT_EQ(na_pasta(), std::vector<std::string>{"a.txt.kivparcial"});
}

TEST_F(ContraCru, TecnicoRecusaIdImpar) {
    iniciar(1);
    ASSERT_TRUE(cru_->enviar(pacote_oferta(3, 10, "a.txt")));
    esperar_estado(PACOTE_ARQUIVO_RESULTADO, 3, kiv::transferencias::ARQ_ERRO_PROTOCOLO);
    // An even id is the agent's: accepted without an answer.
    ASSERT_TRUE(cru_->enviar(pacote_oferta(4, 10, "a.txt")));
    ASSERT_TRUE(esperar_info(4, ENTRADA, kiv::contrato::TRANSF_ANDAMENTO));
    ASSERT_TRUE(cru_->enviar(pacote_oferta(5, 1, "sentinela")));
    esperar_estado(PACOTE_ARQUIVO_RESULTADO, 5, kiv::transferencias::ARQ_ERRO_PROTOCOLO);
}

// Eight incoming transfers fill the slots; the end of the session then fails everything
// still active, deletes the partial files and turns away whatever comes later.
TEST_F(ContraCru, NonaOfertaERecusadaEOFimDaSessaoApagaOsParciais) {
    iniciar();
    for (std::uint32_t id = 1; id <= 15; id += 2) {
        iniciar_entrada(id, "parte.bin", 100, {9, 9, 9});
    }
    EXPECT_EQ(na_pasta().size(), 8u);
    EXPECT_EQ(na_pasta().front(), "parte (1).bin.kivparcial");
    ASSERT_TRUE(cru_->enviar(pacote_oferta(17, 100, "nona.bin")));
    esperar_estado(PACOTE_ARQUIVO_RESULTADO, 17, kiv::transferencias::ARQ_ERRO_PROTOCOLO);
    EXPECT_EQ(info(17, ENTRADA).estado, kiv::contrato::TRANSF_FALHOU);
    EXPECT_EQ(na_pasta().size(), 8u);

    // An outgoing transfer held by the window and one still queued end the same way.
    const Bytes grande = bytes_aleatorios(2 * 1048576);
    const std::uint32_t segurado = enviar(arquivo("grande.bin", grande));
    const std::uint32_t na_fila = enviar(arquivo("fila.bin", {1}));
    esperar_oferta(segurado, grande.size(), "grande.bin");
    for (std::uint32_t i = 0; i < 16; ++i) {
        esperar_bloco(segurado, std::uint64_t{i} * BLOCO, grande);
    }

    g().encerrar();
    EXPECT_TRUE(na_pasta().empty());
    for (const auto& i : g().transferencias()) {
        if (i.id == 17) {
            continue;
        }
        EXPECT_EQ(i.estado, kiv::contrato::TRANSF_FALHOU) << i.id;
        EXPECT_EQ(i.mensagem, "Sessão encerrada antes do fim") << i.id;
    }
    auto r = registros();
    ASSERT_EQ(r.size(), 11u);
    int interrompidos = 0;
    for (const auto& x : r) {
        interrompidos += x.resultado == "interrompido (sessao encerrada)";
    }
    EXPECT_EQ(interrompidos, 10);
    EXPECT_EQ(r.back().direcao, "computador->tecnico");
    EXPECT_EQ(r.front().direcao, "tecnico->computador");
    (void)na_fila;

    std::string erro;
    EXPECT_FALSE(g().enviar_arquivo(arquivo("depois.bin", {1}), erro));
    EXPECT_EQ(erro, "A sessão foi encerrada.");
    const std::uint64_t n = lado_->pacotes();
    ASSERT_TRUE(cru_->enviar(pacote_oferta(19, 1, "tarde.bin")));
    ASSERT_TRUE(lado_->esperar_pacotes(n + 1));
    EXPECT_EQ(g().transferencias().size(), 11u);
    EXPECT_TRUE(na_pasta().empty());
    g().encerrar();
    EXPECT_EQ(registros().size(), 11u);
}

TEST_F(ContraCru, DadosForaDeOrdemOuTamanhoErradoFalhamComErroDeProtocolo) {
    struct Caso {
        const char* nome;
        Bytes violacao;
        const char* resultado;
    };
    const Caso casos[] = {
        {"deslocamento repetido", pacote_dados(0, 0, {1, 2, 3}), "erro de protocolo"},
        {"deslocamento adiante", pacote_dados(0, 5, {1}), "erro de protocolo"},
        {"além do tamanho", pacote_dados(0, 3, Bytes(8, 7)), "erro de protocolo"},
        {"fim antes do tamanho", pacote_fim(0, Bytes(32, 0)), "erro de protocolo (tamanho)"},
    };
    iniciar();
    std::uint32_t id = 1;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        iniciar_entrada(id, "a.txt", 10, {1, 2, 3});
        Bytes violacao = c.violacao;
        violacao[8] = static_cast<std::uint8_t>(id);  // the id is the payload's first field
        ASSERT_TRUE(cru_->enviar(violacao));
        esperar_estado(PACOTE_ARQUIVO_RESULTADO, id, kiv::transferencias::ARQ_ERRO_PROTOCOLO);
        EXPECT_TRUE(na_pasta().empty());
        const auto i = info(id, ENTRADA);
        EXPECT_EQ(i.estado, kiv::contrato::TRANSF_FALHOU);
        EXPECT_EQ(i.mensagem, "Erro de protocolo na transferência");
        EXPECT_EQ(registros().back().resultado, c.resultado);
        EXPECT_EQ(registros().back().sha256, "");
        // Data for the failed transfer is ignored from now on.
        ASSERT_TRUE(cru_->enviar(pacote_dados(id, 3, {4})));
        sentinela(1000 + id * 2);
        id += 2;
    }
    EXPECT_EQ(registros().size(), 8u);  // four failures and four refused sentinels
}

TEST_F(ContraCru, DigestoErradoNaoDeixaArquivoEORegistroTrazOsDois) {
    iniciar();
    const Bytes dados = bytes_aleatorios(100000);
    const Bytes errado = sha256(Bytes{1, 2, 3});
    ASSERT_TRUE(cru_->enviar(pacote_oferta(1, dados.size(), "relatorio.pdf")));
    ASSERT_TRUE(cru_->enviar(pacote_dados(1, 0, Bytes(dados.begin(), dados.begin() + BLOCO))));
    esperar_recebido(1, BLOCO);
    ASSERT_TRUE(cru_->enviar(pacote_dados(1, BLOCO, Bytes(dados.begin() + BLOCO, dados.end()))));
    esperar_recebido(1, dados.size());
    ASSERT_TRUE(cru_->enviar(pacote_fim(1, errado)));
    esperar_estado(PACOTE_ARQUIVO_RESULTADO, 1, kiv::transferencias::ARQ_HASH_DIVERGENTE);
    EXPECT_TRUE(na_pasta().empty());
    const auto i = info(1, ENTRADA);
    EXPECT_EQ(i.estado, kiv::contrato::TRANSF_FALHOU);
    EXPECT_EQ(i.mensagem, "Verificação SHA-256 falhou: arquivo descartado");
    const auto r = registros();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sha256, hex(sha256(dados)));
    EXPECT_EQ(r[0].resultado, "hash divergente (esperado " + hex(errado) + ")");
    EXPECT_EQ(r[0].direcao, "tecnico->computador");

    // The right digest, under a name that tries to leave the folder.
    ASSERT_TRUE(cru_->enviar(pacote_oferta(3, dados.size(), "../../etc/nota.txt")));
    ASSERT_TRUE(cru_->enviar(pacote_dados(3, 0, Bytes(dados.begin(), dados.begin() + BLOCO))));
    ASSERT_TRUE(cru_->enviar(pacote_dados(3, BLOCO, Bytes(dados.begin() + BLOCO, dados.end()))));
    esperar_recebido(3, BLOCO);
    esperar_recebido(3, dados.size());
    ASSERT_TRUE(cru_->enviar(pacote_fim(3, sha256(dados))));
    esperar_estado(PACOTE_ARQUIVO_RESULTADO, 3, kiv::transferencias::ARQ_CONCLUIDO);
    EXPECT_EQ(na_pasta(), std::vector<std::string>{"nota.txt"});
    EXPECT_EQ(ler(pasta() / "nota.txt"), dados);
    EXPECT_EQ(info(3, ENTRADA).caminho, pasta() / "nota.txt");
}

// 16 chunks of 64 KiB are 1,048,576 unacknowledged bytes, one more than the window: the
// sender holds there, and each acknowledgement lets exactly as much through as it frees.
TEST_F(ContraCru, JanelaSeguraOEnvioDepoisDe16BlocosAteUmaConfirmacao) {
    iniciar();
    const Bytes dados = bytes_aleatorios(2 * 1048576 + 10);
    const std::uint32_t id = enviar(arquivo("janela.bin", dados));
    esperar_oferta(id, dados.size(), "janela.bin");
    for (std::uint32_t i = 0; i < 16; ++i) {
        esperar_bloco(id, std::uint64_t{i} * BLOCO, dados);
    }
    ASSERT_TRUE(cru_->enviar(pacote_recebido(id, BLOCO)));
    esperar_bloco(id, 16ull * BLOCO, dados);
    // Cancelled while held: the next packet is the cancellation, not a chunk.
    g().cancelar(id);
    esperar_estado(PACOTE_ARQUIVO_CANCELAR, id, kiv::transferencias::ARQ_CANCELADO);
    const auto i = info(id, SAIDA);
    EXPECT_EQ(i.estado, kiv::contrato::TRANSF_CANCELADA);
    EXPECT_EQ(i.mensagem, "Cancelado");
    EXPECT_GE(i.transferido, 16 * BLOCO);  // the 17th may have been dropped uncounted
    EXPECT_LE(i.transferido, 17 * BLOCO);
    ASSERT_EQ(registros().size(), 1u);
    EXPECT_EQ(registros()[0].resultado, "cancelado neste computador");
    EXPECT_EQ(registros()[0].direcao, "computador->tecnico");
}

// An acknowledgement handled before the sending thread has counted the chunk it covers
// must still count once the chunk is counted. Here it comes before the transfer is even
// offered (the sender is held by another transfer), the extreme form of that race.
TEST_F(ContraCru, ConfirmacaoAntesDaContagemDoBlocoNaoEncolheAJanela) {
    iniciar();
    const Bytes a = bytes_aleatorios(2 * 1048576);
    const std::uint32_t id_a = enviar(arquivo("a.bin", a));
    const std::uint32_t id_b = enviar(arquivo("b.bin", a));
    const std::uint32_t id_c = enviar(arquivo("c.bin", a));
    esperar_oferta(id_a, a.size(), "a.bin");
    for (std::uint32_t i = 0; i < 16; ++i) {
        esperar_bloco(id_a, std::uint64_t{i} * BLOCO, a);
    }
    ASSERT_TRUE(cru_->enviar(pacote_recebido(id_b, BLOCO)));
    // A report far beyond anything sent moves the window by one chunk only.
    ASSERT_TRUE(cru_->enviar(pacote_recebido(id_c, 1u << 30)));
    ASSERT_TRUE(cru_->enviar(
        pacote_estado(PACOTE_ARQUIVO_CANCELAR, id_a, kiv::transferencias::ARQ_CANCELADO)));
    for (const std::uint32_t id : {id_b, id_c}) {
        SCOPED_TRACE(id);
        esperar_oferta(id, a.size(), id == id_b ? "b.bin" : "c.bin");
        for (std::uint32_t i = 0; i < 17; ++i) {
            esperar_bloco(id, std::uint64_t{i} * BLOCO, a);
        }
        // Held now: what comes next is the next offer, or the local cancellation.
        if (id == id_b) {
            ASSERT_TRUE(cru_->enviar(
                pacote_estado(PACOTE_ARQUIVO_CANCELAR, id, kiv::transferencias::ARQ_CANCELADO)));
        } else {
            g().cancelar(id);
            esperar_estado(PACOTE_ARQUIVO_CANCELAR, id, kiv::transferencias::ARQ_CANCELADO);
        }
    }
}

TEST_F(ContraCru, CancelarUmaSaidaEmCadaEstadoDeCadaLado) {
    iniciar();
    const Bytes grande = bytes_aleatorios(2 * 1048576);
    const std::uint32_t segurada = enviar(arquivo("segurada.bin", grande));
    const std::uint32_t na_fila = enviar(arquivo("fila.bin", {1, 2}));
    const std::uint32_t vazia = enviar(arquivo("vazia.bin", {}));
    esperar_oferta(segurada, grande.size(), "segurada.bin");
    for (std::uint32_t i = 0; i < 16; ++i) {
        esperar_bloco(segurada, std::uint64_t{i} * BLOCO, grande);
    }

    // Queued, here: nothing is sent, since the other side never heard of it.
    g().cancelar(na_fila);
    EXPECT_EQ(info(na_fila, SAIDA).estado, kiv::contrato::TRANSF_CANCELADA);
    // Sending, from the other side: the sender goes on with the next file, and the first
    // packet after that is its offer, not a cancellation of the queued one.
    ASSERT_TRUE(cru_->enviar(
        pacote_estado(PACOTE_ARQUIVO_CANCELAR, segurada, kiv::transferencias::ARQ_CANCELADO)));
    esperar_oferta(vazia, 0, "vazia.bin");
    proximo(PACOTE_ARQUIVO_FIM);
    EXPECT_EQ(info(segurada, SAIDA).mensagem, "Cancelado pelo outro lado");
    // Waiting for verification, here.
    EXPECT_EQ(info(vazia, SAIDA).estado, kiv::contrato::TRANSF_VERIFICANDO);
    EXPECT_EQ(info(vazia, SAIDA).mensagem, "Aguardando verificação no destino");
    g().cancelar(vazia);
    esperar_estado(PACOTE_ARQUIVO_CANCELAR, vazia, kiv::transferencias::ARQ_CANCELADO);
    // Waiting for verification, from the other side.
    const std::uint32_t ultima = enviar(arquivo("ultima.bin", {}));
    esperar_oferta(ultima, 0, "ultima.bin");
    proximo(PACOTE_ARQUIVO_FIM);
    ASSERT_TRUE(cru_->enviar(
        pacote_estado(PACOTE_ARQUIVO_CANCELAR, ultima, kiv::transferencias::ARQ_CANCELADO)));
    ASSERT_TRUE(esperar_info(ultima, SAIDA, kiv::contrato::TRANSF_CANCELADA));
    // A result arriving afterwards changes nothing.
    const std::uint64_t n = lado_->pacotes();
    ASSERT_TRUE(cru_->enviar(
        pacote_estado(PACOTE_ARQUIVO_RESULTADO, ultima, kiv::transferencias::ARQ_CONCLUIDO)));
    ASSERT_TRUE(lado_->esperar_pacotes(n + 1));

    struct Esperado {
        std::uint32_t id;
        const char* mensagem;
        const char* resultado;
    };
    const Esperado esperados[] = {
        {segurada, "Cancelado pelo outro lado", "cancelado pelo outro lado"},
        {na_fila, "Cancelado", "cancelado neste computador"},
        {vazia, "Cancelado", "cancelado neste computador"},
        {ultima, "Cancelado pelo outro lado", "cancelado pelo outro lado"},
    };
    const auto r = registros();
    ASSERT_EQ(r.size(), 4u);
    for (const auto& e : esperados) {
        const auto i = info(e.id, SAIDA);
        EXPECT_EQ(i.estado, kiv::contrato::TRANSF_CANCELADA) << e.id;
        EXPECT_EQ(i.mensagem, e.mensagem) << e.id;
        EXPECT_TRUE(std::any_of(r.begin(), r.end(), [&](const RegistroLido& x) {
            return x.arquivo == i.nome && x.resultado == e.resultado;
        })) << e.id;
    }
}

TEST_F(ContraCru, CancelarUmaEntradaDeCadaLadoApagaOParcial) {
    iniciar();
    iniciar_entrada(1, "aqui.bin", 100, {1, 2, 3});
    iniciar_entrada(3, "la.bin", 100, {1, 2, 3});
    EXPECT_EQ(na_pasta().size(), 2u);

    g().cancelar(1);
    esperar_estado(PACOTE_ARQUIVO_CANCELAR, 1, kiv::transferencias::ARQ_CANCELADO);
    EXPECT_EQ(na_pasta(), std::vector<std::string>{"la.bin.kivparcial"});
    EXPECT_EQ(info(1, ENTRADA).mensagem, "Cancelado");

    ASSERT_TRUE(cru_->enviar(
        pacote_estado(PACOTE_ARQUIVO_CANCELAR, 3, kiv::transferencias::ARQ_CANCELADO)));
    ASSERT_TRUE(esperar_info(3, ENTRADA, kiv::contrato::TRANSF_CANCELADA));
    EXPECT_TRUE(na_pasta().empty());
    EXPECT_EQ(info(3, ENTRADA).mensagem, "Cancelado pelo outro lado");
    // No answer to a cancellation, and data for a cancelled transfer is ignored.
    ASSERT_TRUE(cru_->enviar(pacote_dados(3, 3, {4})));
    sentinela(100);

    const auto r = registros();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].resultado, "cancelado neste computador");
    EXPECT_EQ(r[1].resultado, "cancelado pelo outro lado");
}

TEST_F(ContraCru, ListaGuardaAs50MaisRecentes) {
    iniciar();
    for (std::uint32_t id = 2; id <= 120; id += 2) {
        ASSERT_TRUE(cru_->enviar(pacote_oferta(id, 1, "x")));
    }
    for (std::uint32_t id = 2; id <= 120; id += 2) {
        esperar_estado(PACOTE_ARQUIVO_RESULTADO, id, kiv::transferencias::ARQ_ERRO_PROTOCOLO);
    }
    const auto l = g().transferencias();
    ASSERT_EQ(l.size(), 50u);
    EXPECT_EQ(l.front().id, 22u);
    EXPECT_EQ(l.back().id, 120u);
    EXPECT_EQ(registros().size(), 60u);
}

// A local cancellation that comes while the offer is still on its way out must not overtake
// it: the peer would drop a cancellation for an id it does not know yet, then accept the
// offer and keep a partial file for the rest of the session. The offer is held here behind
// a packet larger than both socket buffers, which the technician does not read yet.
TEST(CancelamentoDuranteAOferta, SaiDepoisDaOferta) {
    PastaTemporaria pasta;
    Enlace enlace(65536);
    ASSERT_TRUE(enlace.pronto());
    Lado lado(enlace.dadevi(),
              kiv::transferencias::ConfigTransferencias{
                  0, kiv::transferencias::LIMITE_ARQUIVO_PADRAO, pasta.caminho() / "r"},
              pasta.caminho() / "auditoria");
    Cru cru(enlace.visitante(), enlace.conexao_visitante());

    const Bytes enchimento(TAMANHO_MAXIMO_PACOTE, 0x33);
    std::future<void> cancelado;
    std::thread enchedor(
        [&] { (void)enlace.dadevi().enviar(enchimento.data(), enchimento.size(), false); });
    // Whatever fails below, closing the link releases every blocked write first.
    struct Soltar {
        Enlace& enlace;
        std::thread& enchedor;
        ~Soltar() {
            enlace.fechar();
            enchedor.join();
        }
    } soltar{enlace, enchedor};
    pollfd p{enlace.descritor_visitante(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);  // the filler holds the channel now

    gravar(pasta.caminho() / "b.bin", {1, 2, 3});
    std::string erro_envio;
    ASSERT_TRUE(lado.g().enviar_arquivo(pasta.caminho() / "b.bin", erro_envio)) << erro_envio;
    const std::uint32_t id = lado.g().transferencias().at(0).id;
    // The sending thread marks the transfer as flowing right before it sends the offer.
    const auto prazo = std::chrono::steady_clock::now() + LIMITE_ESPERA;
    while (lado.g().transferencias().at(0).estado != kiv::contrato::TRANSF_ANDAMENTO &&
           std::chrono::steady_clock::now() < prazo) {
        std::this_thread::yield();
    }
    ASSERT_EQ(lado.g().transferencias().at(0).estado, kiv::contrato::TRANSF_ANDAMENTO);

    cancelado = std::async(std::launch::async, [&] { lado.g().cancelar(id); });
    // With the offer still out, the cancellation is left to the sending thread, so the
    // call does not wait for the channel.
    EXPECT_EQ(cancelado.wait_for(LIMITE_ESPERA), std::future_status::ready);

    const auto primeiro = cru.receber(TAMANHO_MAXIMO_PACOTE);
    ASSERT_TRUE(primeiro.has_value());
    EXPECT_EQ(primeiro->size(), enchimento.size());
    const auto oferta = cru.receber();
    ASSERT_TRUE(oferta.has_value());
    EXPECT_EQ((*oferta)[0], PACOTE_ARQUIVO_OFERTA);
    const auto cancelamento = cru.receber();
    ASSERT_TRUE(cancelamento.has_value());
    EstadoArquivo e{};
    ASSERT_EQ(pacote_ler_estado_arquivo(cancelamento->data(), cancelamento->size(),
                                        PACOTE_ARQUIVO_CANCELAR, &e),
              PROTO_OK);
    EXPECT_EQ(e.id, id);
    cancelado.wait();
    EXPECT_EQ(lado.g().transferencias().at(0).estado, kiv::contrato::TRANSF_CANCELADA);
    EXPECT_EQ(registros_transferencia(pasta.caminho() / "auditoria").size(), 1u);
}

}  // namespace

namespace {

// A window call run on a thread of its own: how long the call itself took, or nothing
// when it had not returned after 2 s (it is then kept in `presas` until the link closes).
template <class Chamada>
std::optional<std::chrono::nanoseconds> cronometrar(std::vector<std::future<void>>& presas,
                                                    Chamada chamada) {
    auto duracao = std::make_shared<std::atomic<std::int64_t>>(-1);
    auto futuro = std::async(std::launch::async, [duracao, chamada = std::move(chamada)] {
        const auto inicio = std::chrono::steady_clock::now();
        chamada();
        duracao->store((std::chrono::steady_clock::now() - inicio).count());
    });
    if (futuro.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        presas.push_back(std::move(futuro));
        return std::nullopt;
    }
    return std::chrono::nanoseconds(duracao->load());
}

}  // namespace

// The channel is held by a send the technician never reads, as when a technician stops
// reading in a session. Whatever the manager then has to answer (a refused offer, the
// result of a finished file, a cancellation asked for in the window) waits for the
// channel, but never with the manager's lock: the window's calls all return at once.
TEST(CanalPreso, ChamadasDaJanelaNaoEsperamOEnvio) {
    struct Caso {
        const char* nome;
        std::function<void(Cru&)> provocar;
        std::uint32_t id;
        kiv::contrato::EstadoTransferencia
            estado;     // the transfer's state once the manager had its say
        bool cancelar;  // the window cancels it then
    };
    const std::vector<Caso> casos = {
        {"oferta recusada",
         [](Cru& cru) { ASSERT_TRUE(cru.enviar(pacote_oferta(2, 10, "par.bin"))); }, 2,
         kiv::contrato::TRANSF_FALHOU, false},
        {"fim de um recebimento",
         [](Cru& cru) {
             ASSERT_TRUE(cru.enviar(pacote_oferta(1, 0, "vazio.bin")));
             ASSERT_TRUE(cru.enviar(pacote_fim(1, sha256({}))));
         },
         1, kiv::contrato::TRANSF_CONCLUIDA, false},
        {"cancelamento de um recebimento pela janela",
         [](Cru& cru) { ASSERT_TRUE(cru.enviar(pacote_oferta(1, 100, "longo.bin"))); }, 1,
         kiv::contrato::TRANSF_ANDAMENTO, true},
    };
    constexpr auto RAPIDO = std::chrono::milliseconds(100);
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        PastaTemporaria pasta;
        Enlace enlace(65536);
        ASSERT_TRUE(enlace.pronto());
        Lado lado(enlace.dadevi(),
                  kiv::transferencias::ConfigTransferencias{
                      0, kiv::transferencias::LIMITE_ARQUIVO_PADRAO, pasta.caminho() / "r"},
                  pasta.caminho() / "auditoria");
        Cru cru(enlace.visitante(), enlace.conexao_visitante());
        std::vector<std::future<void>> presas;
        const Bytes enchimento(TAMANHO_MAXIMO_PACOTE, 0x33);
        std::thread enchedor(
            [&] { (void)enlace.dadevi().enviar(enchimento.data(), enchimento.size(), false); });
        struct Soltar {
            Enlace& enlace;
            std::thread& enchedor;
            ~Soltar() {
                enlace.fechar();
                enchedor.join();
            }
        } soltar{enlace, enchedor};
        pollfd p{enlace.descritor_visitante(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);  // the filler holds the channel now

        c.provocar(cru);
        Lista lista;
        const auto prazo = std::chrono::steady_clock::now() + LIMITE_ESPERA;
        for (;;) {
            const auto d = cronometrar(presas, [&] { lista = lado.g().transferencias(); });
            ASSERT_TRUE(d.has_value()) << "transferencias() esperou o envio";
            EXPECT_LT(*d, RAPIDO);
            const kiv::contrato::InfoTransferencia* t = achar(lista, c.id);
            if (t != nullptr && t->estado == c.estado) {
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), prazo);
            std::this_thread::yield();
        }
        if (c.cancelar) {
            const auto d = cronometrar(presas, [&] { lado.g().cancelar(c.id); });
            ASSERT_TRUE(d.has_value()) << "cancelar() esperou o envio";
            EXPECT_LT(*d, RAPIDO);
        }
        // Whatever is still to be sent, the window's calls do not wait for it.
        gravar(pasta.caminho() / "envio.bin", {1, 2, 3});
        const auto d_envio = cronometrar(presas, [&] {
            std::string erro;
            (void)lado.g().enviar_arquivo(pasta.caminho() / "envio.bin", erro);
        });
        ASSERT_TRUE(d_envio.has_value()) << "enviar_arquivo() esperou o envio";
        EXPECT_LT(*d_envio, RAPIDO);
        const auto d_lista = cronometrar(presas, [&] { lista = lado.g().transferencias(); });
        ASSERT_TRUE(d_lista.has_value()) << "transferencias() esperou o envio";
        EXPECT_LT(*d_lista, RAPIDO);
        if (c.cancelar) {
            const kiv::contrato::InfoTransferencia* t = achar(lista, c.id);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->estado, kiv::contrato::TRANSF_CANCELADA);
        }
    }
}
