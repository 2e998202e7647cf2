// Two managers, the agent's (papel 0) and the technician's (papel 1), moving files both ways
// over a real encrypted channel on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testes/comum/processo.h"
#include "testes/transferencias/teste_gerenciador_enlace.h"

// (sem nomes de outros alvos)
using namespace kiv::testes;
namespace fs = std::filesystem;

namespace {

using kiv::contrato::DirecaoTransferencia;
constexpr auto SAIDA = DirecaoTransferencia::saida;  // a file this side sends
constexpr auto ENTRADA = DirecaoTransferencia::entrada;

// What SHA-256 gives for zero bytes of input, in the lowercase form hex() produces, so the audit
// records of an empty file can be compared with it as text.
constexpr char DIGESTO_VAZIO[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives a test a fresh folder, a connected link and one manager at each end of it. The
// technician's size limit comes from a virtual method, so a derived fixture can change it without
// repeating the setup.
class Gerenciadores : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(enlace_.pronto());
        fs::create_directories(origem());
        abrir(kiv::transferencias::LIMITE_ARQUIVO_PADRAO, limite_tecnico());
    }
    virtual std::int64_t limite_tecnico() const {
        return kiv::transferencias::LIMITE_ARQUIVO_PADRAO;
    }
    void TearDown() override {
        // The order matters: destroying a Lado joins its receive thread, which loops until receber
        // fails, so the connections are closed before either side is reset.
        enlace_.fechar();
        agente_.reset();
        tecnico_.reset();
    }
    void abrir(std::int64_t limite_agente, std::int64_t limite_tecnico) {
        agente_ =
            std::make_unique<Lado>(enlace_.dadevi(),
                                   kiv::transferencias::ConfigTransferencias{
                                       0, limite_agente, pasta_.caminho() / "recebidos-agente"},
                                   pasta_.caminho() / "auditoria-agente",
                                   kiv::base::ContextoAuditoria{"estacao-tecnico", "127.0.0.1"});
        tecnico_ =
            std::make_unique<Lado>(enlace_.visitante(),
                                   kiv::transferencias::ConfigTransferencias{
                                       1, limite_tecnico, pasta_.caminho() / "recebidos-tecnico"},
                                   pasta_.caminho() / "auditoria-tecnico");
    }
    fs::path origem() const { return pasta_.caminho() / "origem"; }
    // Identifies the side by address: whatever is not agente_ counts as the technician, so the
    // argument must be one of the fixture's own two objects.
    fs::path auditoria(const Lado& l) const {
        return pasta_.caminho() / (&l == agente_.get() ? "auditoria-agente" : "auditoria-tecnico");
    }
    fs::path recebidos(const Lado& l) const {
        return pasta_.caminho() / (&l == agente_.get() ? "recebidos-agente" : "recebidos-tecnico");
    }
    fs::path arquivo(const std::string& nome, const Bytes& conteudo) {
        const fs::path p = origem() / nome;
        gravar(p, conteudo);
        return p;
    }
    // Sends `caminho` from `de` to `para` and waits until both sides reach a final state.
    // Returns the sender's id.
    std::uint32_t enviar_e_esperar(Lado& de, Lado& para, const fs::path& caminho) {
        // The new id is read from the last list entry, which is right only while no other transfer
        // is added in between; the count check notices an extra entry.
        const std::size_t antes = de.g().transferencias().size();
        std::string erro;
        EXPECT_TRUE(de.g().enviar_arquivo(caminho, erro)) << erro;
        const auto lista = de.g().transferencias();
        EXPECT_EQ(lista.size(), antes + 1);
        // EXPECT_EQ records a failure but carries on, and the ASSERT macros cannot be used in a
        // function that returns a value. This return keeps back() from running on a list without
        // the new entry.
        if (lista.size() != antes + 1) {
            return 0;
        }
        const std::uint32_t id = lista.back().id;
        // The same id is outgoing on one side and incoming on the other. A transfer that ends in
        // failure also satisfies both waits, so callers check the state themselves.
        EXPECT_TRUE(de.esperar([&](const Lista& l) { return final(l, id, SAIDA); }));
        EXPECT_TRUE(para.esperar([&](const Lista& l) { return final(l, id, ENTRADA); }));
        return id;
    }
    // True for an entry that is no longer active, whether it succeeded or failed. An id not listed
    // yet counts as unfinished, which lets the receiver be polled before the offer reaches it.
    static bool final(const Lista& l, std::uint32_t id, DirecaoTransferencia direcao) {
        for (const auto& i : l) {
            if (i.id == id && i.direcao == direcao) {
                return !kiv::contrato::transferencia_ativa(i.estado);
            }
        }
        return false;
    }
    // Returns a copy because callers pass a temporary list, which is gone once the statement ends.
    // A missing entry records a test failure and yields an empty value.
    static kiv::contrato::InfoTransferencia de(const Lista& l, std::uint32_t id,
                                               DirecaoTransferencia direcao) {
        for (const auto& i : l) {
            if (i.id == id && i.direcao == direcao) {
                return i;
            }
        }
        ADD_FAILURE() << "transferência " << id << " ausente";
        return {};
    }
    // The error_code overload makes a missing folder come back as an empty vector instead of an
    // exception. directory_iterator gives no fixed order, so comparing the result with a literal
    // list works for one expected name.
    static std::vector<fs::path> conteudo(const fs::path& pasta) {
        std::vector<fs::path> r;
        std::error_code e;
        for (const auto& x : fs::directory_iterator(pasta, e)) {
            r.push_back(x.path().filename());
        }
        return r;
    }

    // Members are destroyed in reverse order: the sides go before the link whose channels they
    // use, and the folder goes last.
    PastaTemporaria pasta_;
    Enlace enlace_;
    std::unique_ptr<Lado> agente_;
    std::unique_ptr<Lado> tecnico_;
};

// Both directions at once, so the two sending threads and the acknowledgements of each side
// share the one channel.
TEST_F(Gerenciadores, ArquivosDeVariosMiBNosDoisSentidosChegamIntactos) {
    // 5243657 bytes, 777 past a multiple of 65536, against 3211264, which is exactly 49 times
    // 65536. One file ends off a 64 KiB boundary and the other on it.
    const Bytes a = bytes_aleatorios(5 * 1048576 + 777);
    const Bytes b = bytes_aleatorios(3 * 1048576 + 65536);
    std::string erro_envio;
    ASSERT_TRUE(agente_->g().enviar_arquivo(arquivo("para-tecnico.bin", a), erro_envio))
        << erro_envio;
    ASSERT_TRUE(tecnico_->g().enviar_arquivo(arquivo("para-agente.bin", b), erro_envio))
        << erro_envio;
    // The agent numbers its offers 2, 4, …; the technician 1, 3, ….
    EXPECT_EQ(de(agente_->g().transferencias(), 2, SAIDA).nome, "para-tecnico.bin");
    EXPECT_EQ(de(tecnico_->g().transferencias(), 1, SAIDA).nome, "para-agente.bin");
    // An id names the same transfer on both sides with opposite directions: 2 is outgoing for the
    // agent and incoming for the technician, 1 the reverse. Each side therefore waits for two
    // entries.
    ASSERT_TRUE(agente_->esperar(
        [&](const Lista& l) { return final(l, 2, SAIDA) && final(l, 1, ENTRADA); }));
    ASSERT_TRUE(tecnico_->esperar(
        [&](const Lista& l) { return final(l, 1, SAIDA) && final(l, 2, ENTRADA); }));

    struct Caso {
        Lado* remetente;
        Lado* destinatario;
        std::uint32_t id;
        const Bytes* dados;
        const char* nome;
        const char* direcao;
    };
    for (const Caso& c :
         {Caso{agente_.get(), tecnico_.get(), 2, &a, "para-tecnico.bin", "computador->tecnico"},
          Caso{tecnico_.get(), agente_.get(), 1, &b, "para-agente.bin", "tecnico->computador"}}) {
        SCOPED_TRACE(c.nome);
        const auto enviado = de(c.remetente->g().transferencias(), c.id, SAIDA);
        EXPECT_EQ(enviado.estado, kiv::contrato::TRANSF_CONCLUIDA);
        EXPECT_EQ(enviado.mensagem, "Entregue e verificado (SHA-256)");
        EXPECT_EQ(enviado.transferido, static_cast<std::int64_t>(c.dados->size()));
        EXPECT_EQ(enviado.restante_s, -1);
        EXPECT_EQ(enviado.caminho, origem() / c.nome);

        const auto recebido = de(c.destinatario->g().transferencias(), c.id, ENTRADA);
        EXPECT_EQ(recebido.estado, kiv::contrato::TRANSF_CONCLUIDA);
        EXPECT_EQ(recebido.mensagem, "Recebido e verificado (SHA-256)");
        EXPECT_EQ(recebido.nome, c.nome);
        EXPECT_EQ(recebido.tamanho, static_cast<std::int64_t>(c.dados->size()));
        EXPECT_EQ(recebido.caminho, recebidos(*c.destinatario) / c.nome);
        EXPECT_EQ(hex(sha256(ler(recebido.caminho))), hex(sha256(*c.dados)));
        struct stat st {};
        ASSERT_EQ(::stat(recebido.caminho.c_str(), &st), 0);
        // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray
        // special bit fails the check as well as a wrong permission.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // The folder must hold the delivered file alone; a leftover partial or temporary file
        // would appear here.
        EXPECT_EQ(conteudo(recebidos(*c.destinatario)), std::vector<fs::path>{c.nome});

        // Each side writes one record per transfer, and both name the same direction.
        for (Lado* l : {c.remetente, c.destinatario}) {
            std::vector<RegistroLido> r;
            for (const auto& x : registros_transferencia(auditoria(*l))) {
                if (x.arquivo == c.nome) {
                    r.push_back(x);
                }
            }
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].direcao, c.direcao);
            EXPECT_EQ(r[0].resultado, "concluido");
            EXPECT_EQ(r[0].sha256, hex(sha256(*c.dados)));
            EXPECT_EQ(r[0].tamanho, c.dados->size());
        }
    }
    EXPECT_EQ(registros_transferencia(auditoria(*agente_)).size(), 2u);
    EXPECT_EQ(registros_transferencia(auditoria(*tecnico_)).size(), 2u);
}

// A technician whose socket takes a few KiB at a time: the chunks, which leave a few per
// write, go out in short pieces that cut chunks and prefixes anywhere, and the file still
// arrives whole, with the digest sha256sum gives it, chunk by chunk acknowledged.
TEST(GerenciadoresLentos, VariosBlocosComLeitorLentoChegamIntactos) {
    PastaTemporaria pasta;
    Enlace enlace(8192);
    ASSERT_TRUE(enlace.pronto());
    Lado agente(enlace.dadevi(),
                kiv::transferencias::ConfigTransferencias{
                    0, kiv::transferencias::LIMITE_ARQUIVO_PADRAO, pasta.caminho() / "rec-agente"},
                pasta.caminho() / "aud-agente");
    Lado tecnico(
        enlace.visitante(),
        kiv::transferencias::ConfigTransferencias{1, kiv::transferencias::LIMITE_ARQUIVO_PADRAO,
                                                  pasta.caminho() / "rec-tecnico"},
        pasta.caminho() / "aud-tecnico");
    const Bytes dados = bytes_aleatorios(3 * 1048576 + 123);
    const fs::path origem = pasta.caminho() / "lento.bin";
    gravar(origem, dados);
    std::string erro;
    ASSERT_TRUE(agente.g().enviar_arquivo(origem, erro)) << erro;
    const auto concluida = [](const Lista& l, std::uint32_t id, DirecaoTransferencia d) {
        for (const auto& i : l) {
            if (i.id == id && i.direcao == d) {
                return !kiv::contrato::transferencia_ativa(i.estado);
            }
        }
        return false;
    };
    ASSERT_TRUE(agente.esperar([&](const Lista& l) { return concluida(l, 2, SAIDA); }));
    ASSERT_TRUE(tecnico.esperar([&](const Lista& l) { return concluida(l, 2, ENTRADA); }));
    // achar returns a pointer into the list it is given, so both lists are kept in variables; a
    // temporary would leave the pointer dangling.
    const Lista lista_tecnico = tecnico.g().transferencias();
    const Lista lista_agente = agente.g().transferencias();
    ASSERT_NE(achar(lista_tecnico, 2), nullptr);
    ASSERT_NE(achar(lista_agente, 2), nullptr);
    const auto recebido = *achar(lista_tecnico, 2);
    ASSERT_EQ(recebido.estado, kiv::contrato::TRANSF_CONCLUIDA) << recebido.mensagem;
    EXPECT_EQ(achar(lista_agente, 2)->estado, kiv::contrato::TRANSF_CONCLUIDA);
    EXPECT_TRUE(ler(recebido.caminho) == dados);
    // An external tool checks the digest as well, since sha256() relies on libsodium. The output
    // starts with 64 hex digits, followed by the file name, hence the cut.
    const ResultadoComando r = rodar({"sha256sum", "-b", recebido.caminho.string()});
    ASSERT_EQ(r.codigo, 0);
    EXPECT_EQ(r.saida.substr(0, 64), hex(sha256(dados)));
    // parar_recepcao joins a thread that runs until receber fails, so the link has to be closed
    // first.
    enlace.fechar();
    agente.parar_recepcao();
    tecnico.parar_recepcao();
}

TEST_F(Gerenciadores, ArquivoVazioEOfertadoEVerificadoNosDoisSentidos) {
    const fs::path vazio = arquivo("vazio.txt", {});
    // A binding called de would hide the fixture method used in the loop body, hence de_lado. The
    // same file can go both ways because each side receives into its own folder.
    for (auto [de_lado, para] :
         {std::pair{agente_.get(), tecnico_.get()}, std::pair{tecnico_.get(), agente_.get()}}) {
        const std::uint32_t id = enviar_e_esperar(*de_lado, *para, vazio);
        EXPECT_EQ(de(de_lado->g().transferencias(), id, SAIDA).estado,
                  kiv::contrato::TRANSF_CONCLUIDA);
        const auto r = de(para->g().transferencias(), id, ENTRADA);
        EXPECT_EQ(r.estado, kiv::contrato::TRANSF_CONCLUIDA);
        EXPECT_TRUE(fs::is_regular_file(r.caminho));
        EXPECT_EQ(fs::file_size(r.caminho), 0u);
        const auto registros = registros_transferencia(auditoria(*para));
        ASSERT_FALSE(registros.empty());
        // On the second pass the agent's log already starts with the record of its own sending;
        // back() picks the later one, written for the file just received.
        EXPECT_EQ(registros.back().resultado, "concluido");
        EXPECT_EQ(registros.back().sha256, DIGESTO_VAZIO);
        EXPECT_EQ(registros.back().tamanho, 0u);
    }
    EXPECT_EQ(registros_transferencia(auditoria(*agente_)).size(), 2u);
    EXPECT_EQ(registros_transferencia(auditoria(*tecnico_)).size(), 2u);
}

constexpr std::int64_t LIMITE_PEQUENO = 300000;

class GerenciadoresComLimite : public Gerenciadores {
  protected:
    // Lowers the technician's limit alone. The agent keeps the default, so it offers a file of
    // 300001 bytes and the refusal has to come from the receiver.
    std::int64_t limite_tecnico() const override { return LIMITE_PEQUENO; }
};

TEST_F(GerenciadoresComLimite, LimiteAceitaOTamanhoExatoERecusaUmByteAMais) {
    constexpr std::int64_t limite = LIMITE_PEQUENO;

    // 300000 bytes meets the limit exactly and must pass, which fixes the comparison as inclusive;
    // the next file, at 300001, is the smallest that must fail.
    const std::uint32_t exato =
        enviar_e_esperar(*agente_, *tecnico_, arquivo("exato.bin", bytes_aleatorios(limite)));
    EXPECT_EQ(de(agente_->g().transferencias(), exato, SAIDA).estado,
              kiv::contrato::TRANSF_CONCLUIDA);
    EXPECT_EQ(de(tecnico_->g().transferencias(), exato, ENTRADA).estado,
              kiv::contrato::TRANSF_CONCLUIDA);

    const std::uint32_t acima =
        enviar_e_esperar(*agente_, *tecnico_, arquivo("acima.bin", bytes_aleatorios(limite + 1)));
    const auto enviado = de(agente_->g().transferencias(), acima, SAIDA);
    EXPECT_EQ(enviado.estado, kiv::contrato::TRANSF_FALHOU);
    EXPECT_EQ(enviado.mensagem, "Arquivo maior que o limite permitido");
    const auto recusado = de(tecnico_->g().transferencias(), acima, ENTRADA);
    EXPECT_EQ(recusado.estado, kiv::contrato::TRANSF_FALHOU);
    EXPECT_EQ(recusado.mensagem, "Arquivo maior que o limite permitido");
    EXPECT_EQ(recusado.nome, "acima.bin");
    EXPECT_EQ(conteudo(recebidos(*tecnico_)), std::vector<fs::path>{"exato.bin"});

    const auto r_agente = registros_transferencia(auditoria(*agente_));
    ASSERT_EQ(r_agente.size(), 2u);
    // Index 1 is the second transfer. The two sides word the outcome differently: the sender notes
    // that the destination refused, the receiver that it refused.
    EXPECT_EQ(r_agente[1].resultado, "recusado pelo destino: Arquivo maior que o limite permitido");
    EXPECT_EQ(r_agente[1].sha256, "");
    const auto r_tecnico = registros_transferencia(auditoria(*tecnico_));
    ASSERT_EQ(r_tecnico.size(), 2u);
    EXPECT_EQ(r_tecnico[1].resultado, "recusado: Arquivo maior que o limite permitido");

    // The sender's own limit is checked before anything is queued.
    std::string erro;
    EXPECT_FALSE(
        tecnico_->g().enviar_arquivo(arquivo("grande.bin", bytes_aleatorios(limite + 1)), erro));
    // 300000 bytes is less than one MB, so the whole number shown in the message is 0.
    EXPECT_EQ(erro, "Arquivo maior que o limite de 0 MB.");
    EXPECT_TRUE(tecnico_->g().transferencias().size() == 2u);
}

TEST_F(Gerenciadores, ArquivoQueNaoPodeSerEnviadoNaoCriaTransferencia) {
    struct Caso {
        fs::path caminho;
        const char* erro;
    };
    const Caso casos[] = {
        {origem(), "Selecione um arquivo (pastas não são enviadas)."},
        {origem() / "inexistente", "Selecione um arquivo (pastas não são enviadas)."},
    };
    for (const auto& c : casos) {
        std::string erro;
        EXPECT_FALSE(agente_->g().enviar_arquivo(c.caminho, erro));
        EXPECT_EQ(erro, c.erro);
    }
    // Rejection happens before a transfer exists, so neither the list nor the audit log shows a
    // trace of it.
    EXPECT_TRUE(agente_->g().transferencias().empty());
    EXPECT_TRUE(registros_transferencia(auditoria(*agente_)).empty());
}

}  // namespace
