// Text from the technician, through the real agent program, as a real application on the
// agent's screen receives it: a GTK entry in a process of its own. The technician admits
// itself with the fixed password (no dialog to answer) and confirms every frame, as a
// viewer does, so the session stays up for as long as the typing takes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/pacote.h"
#include "testes/apoio/programa/ambiente_do_agente.h"
#include "testes/apoio/programa/janela_do_programa.h"
#include "testes/apoio/tecnico/tecnico_teste.h"
#include "testes/apoio/x11/campo_texto.h"
#include "testes/comum/processo.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string SENHA_FIXA = "Senha fixa 2026";

// Reads the agent's packets and confirms each frame, until the stream ends.
class ConfirmadorQuadros {
  public:
    explicit ConfirmadorQuadros(TecnicoTeste& tecnico)
        : tecnico_(tecnico), linha_([this] { laco(); }) {}
    ~ConfirmadorQuadros() { linha_.join(); }
    int quadros() const { return quadros_; }

  private:
    void laco() {
        std::vector<std::uint8_t> pacote;
        for (bool final = false; !final && tecnico_.receber(pacote, final);) {
            codec::InfoPacote info{};
            if (codec::pacote_inspecionar(pacote.data(), pacote.size(), &info) != codec::PROTO_OK) {
                return;
            }
            codec::InfoQuadro quadro{};
            if (info.tipo == codec::PACOTE_QUADRO &&
                codec::pacote_ler_quadro(pacote.data(), pacote.size(), &quadro) ==
                    codec::PROTO_OK) {
                ++quadros_;
                tecnico_.enviar(pacote_quadro_recebido(quadro.numero));
            }
        }
    }

    TecnicoTeste& tecnico_;
    std::atomic<int> quadros_{0};
    std::thread linha_;
};

// The text split into one packet per character.
std::vector<std::string> um_por_pacote(const std::string& t) {
    std::vector<std::string> r;
    for (std::size_t i = 0; i < t.size();) {
        const auto c = static_cast<unsigned char>(t[i]);
        const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        r.push_back(t.substr(i, n));
        i += n;
    }
    return r;
}

class DigitacaoPrograma : public ::testing::Test, protected AmbienteDoAgente {
  protected:
    std::unique_ptr<Processo> agente;
    std::uint16_t porta = 0;

    void SetUp() override {
        ASSERT_EQ(definir_senha_fixa(SENHA_FIXA), 0);
        agente = iniciar_agente_com_senha(porta, pasta.caminho() / "agente-erros.txt");
        ASSERT_TRUE(agente) << "o agente não mostrou a senha";
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "dadevi.log:\n" << ler_texto(pasta_dados / "dadevi.log");
        }
    }
};

TEST_F(DigitacaoPrograma, TextoDoTecnicoChegaInteiroAUmCampoGtkDeOutroPrograma) {
    TecnicoTeste tecnico(porta);
    ASSERT_TRUE(tecnico.autenticar(codec::MODO_SENHA_FIXA, SENHA_FIXA).estabelecido);
    ASSERT_TRUE(tecnico.pedir_sessao("SUPORTE"));
    const std::optional<codec::RespostaSessao> resposta = tecnico.resposta_sessao();
    ASSERT_TRUE(resposta && resposta->aceito == 1);
    ConfirmadorQuadros confirmador(tecnico);
    // The session tab is up before the field opens, so the field keeps the focus.
    ASSERT_FALSE(ler_janela({"janela", "KIV Dazovo — Sessão remota ativa", "20"}).empty());
    CampoTexto campo(xvfb.display(), {"--gtk"});

    struct Caso {
        const char* nome;
        std::vector<std::string> pacotes;
        std::string esperado;
    };
    const std::string acentos = "Olá, Mundo! (ação) é ê õ ü ç Ç — 5 € #1";
    std::string longo;
    while (longo.size() + acentos.size() <= 240) {
        longo += acentos;
    }
    longo += std::string(240 - longo.size(), 'x');
    const std::vector<Caso> casos = {
        {"ASCII",
         {"Hello World! 123 ABC xyz ~@#$%^&*()_+{}|:\"<>?"},
         "Hello World! 123 ABC xyz ~@#$%^&*()_+{}|:\"<>?"},
        {"acentos", {acentos}, acentos},
        {"240 bytes", {longo}, longo},
        {"um por pacote", um_por_pacote(acentos), acentos},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        for (const std::string& p : c.pacotes) {
            ASSERT_TRUE(tecnico.enviar(pacote_texto(p)));
        }
        const std::optional<std::string> visto = campo.esperar(c.esperado, 20s);
        EXPECT_EQ(visto, std::nullopt) << "o campo ficou com \"" << visto.value_or("") << "\"";
        EXPECT_TRUE(campo.limpar().empty()) << "chegou texto além do enviado";
    }
    EXPECT_GT(confirmador.quadros(), 0);
    std::vector<std::uint8_t> encerrar(codec::TAMANHO_CABECALHO + 4);
    std::size_t total = 0;
    ASSERT_EQ(codec::pacote_montar_encerrar(codec::MOTIVO_ENCERRADO_PELO_USUARIO, encerrar.data(),
                                            encerrar.size(), &total),
              codec::PROTO_OK);
    encerrar.resize(total);
    ASSERT_TRUE(tecnico.enviar(encerrar, true));
}

}  // namespace
}  // namespace kiv::testes
