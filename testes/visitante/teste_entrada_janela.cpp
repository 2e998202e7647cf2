// The window's input rules that need no display: keys, wheel, where the picture is, the
// password as typed, the recent addresses, and the way in by ID.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "captura/teclado.h"
#include "testes/comum/processo.h"
#include "visitante/entrada_janela.h"

namespace kiv::testes::visitante {
namespace {

using namespace kiv::captura;
using namespace kiv::visitante;

TEST(EntradaJanela, TodaTeclaDaTabelaVoltaAoSeuCodigoHid) {
    // X keycodes as the X server of a PC keyboard has them (evdev + 8).
    struct Caso {
        uint32_t keycode;
        uint16_t hid;
    };
    for (Caso c : {Caso{38, 4} /* a */, Caso{36, 40} /* Return */, Caso{22, 42} /* BackSpace */,
                   Caso{37, 224} /* Control_L */, Caso{64, 226} /* Alt_L */,
                   Caso{133, 227} /* Super_L */, Caso{108, 230} /* AltGr */,
                   Caso{113, 80} /* Left */, Caso{67, 58} /* F1 */, Caso{107, 70} /* Print */,
                   Caso{34, 47} /* dead acute on ABNT2 */, Caso{97, 135} /* ABNT2 slash */})
        EXPECT_EQ(hid_do_keycode_x(c.keycode), c.hid) << c.keycode;
    for (uint16_t hid = 1; hid < captura::TABELA_HID_EVDEV.size(); ++hid) {
        const uint16_t evdev = captura::TABELA_HID_EVDEV[hid];
        if (evdev != 0) {
            EXPECT_EQ(captura::TABELA_HID_EVDEV[hid_do_keycode_x(evdev + 8u)], evdev) << hid;
        }
    }
    EXPECT_EQ(hid_do_keycode_x(0), 0);
    EXPECT_EQ(hid_do_keycode_x(7), 0);
    EXPECT_EQ(hid_do_keycode_x(255 + 8), 0);
}

TEST(EntradaJanela, RodaSuaveSomaFracoesEmPassosInteiros) {
    RodaSuave roda;
    EXPECT_EQ(roda.adicionar_vertical(0.4), 0);
    EXPECT_EQ(roda.adicionar_vertical(0.4), 0);
    EXPECT_EQ(roda.adicionar_vertical(0.4), -1);  // 1.2 notches down: one, 0.2 kept
    EXPECT_EQ(roda.adicionar_vertical(-1.3), 1);  // back to -0.1
    EXPECT_EQ(roda.adicionar_vertical(-0.95), 1);
    EXPECT_EQ(roda.adicionar_vertical(3), -2);  // -0.05 + 3: two now, 0.95 kept
    EXPECT_EQ(roda.adicionar_vertical(0.05), -1);
    EXPECT_EQ(roda.adicionar_horizontal(0.7), 0);
    EXPECT_EQ(roda.adicionar_horizontal(0.7), 1);  // right is positive
}

TEST(EntradaJanela, GeometriaAjustadaE1Para1) {
    // A 1024x768 screen in an 800x800 view: scale 0.78125, centred vertically.
    Geometria g(800, 800, 1024, 768, true);
    EXPECT_DOUBLE_EQ(g.escala, 0.78125);
    EXPECT_EQ(g.x0, 0);
    EXPECT_EQ(g.y0, 100);
    EXPECT_EQ(g.ponto_remoto(0, 100), (std::pair{0, 0}));
    EXPECT_EQ(g.ponto_remoto(799.9, 699.9), (std::pair{1023, 767}));
    EXPECT_EQ(g.ponto_remoto(400, 400), (std::pair{512, 384}));
    EXPECT_FALSE(g.ponto_remoto(10, 99));
    EXPECT_FALSE(g.ponto_remoto(10, 700));
    RetanguloTela r = g.na_vista({64, 64, 64, 64});
    EXPECT_EQ(r.x, 50);
    EXPECT_EQ(r.y, 150);
    EXPECT_EQ(r.largura, 50);
    EXPECT_EQ(r.altura, 50);
    // Odd scales round outward, so the redrawn area always covers the tile.
    Geometria h(333, 250, 1024, 768, true);
    RetanguloTela s = h.na_vista({65, 1, 3, 3});
    EXPECT_LE(s.x, 65 * h.escala + h.x0);
    EXPECT_GE(s.x + s.largura, 68 * h.escala + h.x0);

    Geometria um(500, 2000, 1024, 768, false);
    EXPECT_EQ(um.escala, 1);
    EXPECT_EQ(um.x0, 0);
    EXPECT_EQ(um.y0, 616);
    EXPECT_EQ(um.ponto_remoto(300.5, 616 + 20.2), (std::pair{300, 20}));
}

TEST(EntradaJanela, SenhaComOuSemOEspaco) {
    struct Caso {
        const char* digitado;
        bool fixa;
        const char* enviado;
    };
    for (Caso c :
         {Caso{"123 456", false, "123456"}, Caso{"123456", false, "123456"},
          Caso{"  123 456 ", false, "123456"}, Caso{"12 3456", false, "12 3456"},
          Caso{"abc def", false, "abc def"}, Caso{" Senha fixa 2026 ", true, " Senha fixa 2026 "}})
        EXPECT_EQ(senha_digitada(c.digitado, c.fixa), c.enviado) << c.digitado;
}

TEST(EntradaJanela, EnderecosRecentesSaoDezSemRepeticaoEGravadosPrivados) {
    PastaTemporaria pasta;
    const auto arquivo = pasta.caminho() / "dados" / "recentes.txt";
    {
        EnderecosRecentes r(arquivo);
        EXPECT_TRUE(r.lista().empty());
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(r.adicionar("10.0.0." + std::to_string(i)));
        ASSERT_TRUE(r.adicionar("10.0.0.5"));
        EXPECT_FALSE(r.adicionar(""));
    }
    EnderecosRecentes lido(arquivo);
    ASSERT_EQ(lido.lista().size(), 10u);
    EXPECT_EQ(lido.lista()[0], "10.0.0.5");
    EXPECT_EQ(lido.lista()[1], "10.0.0.11");
    EXPECT_EQ(lido.lista()[8], "10.0.0.3");  // 5 moved up, 0 and 1 fell off
    EXPECT_EQ(lido.lista()[9], "10.0.0.2");
    struct stat s {};
    ASSERT_EQ(::stat(arquivo.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(arquivo.string() + ".tmp"));
}

TEST(EntradaJanela, IdComOuSemOsEspacosEServidorDigitado) {
    struct CasoId {
        const char* digitado;
        std::optional<std::string> id;
    };
    for (const CasoId& c :
         {CasoId{"123 456 789", "123456789"}, CasoId{"123456789", "123456789"},
          CasoId{"  123 456 789\t", "123456789"}, CasoId{"1 2 3 4 5 6 7 8 9", "123456789"},
          CasoId{"023 456 789", {}}, CasoId{"123 456 78", {}}, CasoId{"123 456 7890", {}},
          CasoId{"123-456-789", {}}, CasoId{"", {}}, CasoId{"１23456789", {}}})
        EXPECT_EQ(id_digitado(c.digitado), c.id) << c.digitado;

    struct CasoServidor {
        const char* digitado;
        std::optional<std::string> url;
    };
    for (const CasoServidor& c :
         {CasoServidor{"wss://encontro.exemplo:8443", "wss://encontro.exemplo:8443"},
          CasoServidor{" wss://encontro.exemplo:8443/ ", "wss://encontro.exemplo:8443"},
          CasoServidor{"encontro.exemplo:8443", "wss://encontro.exemplo:8443"},
          CasoServidor{"ws://encontro.exemplo:8443", {}},
          CasoServidor{"https://encontro.exemplo", {}}, CasoServidor{"wss://", {}},
          CasoServidor{"wss://:8443", {}}, CasoServidor{"wss://a b", {}},
          CasoServidor{"wss://a\nb", {}}, CasoServidor{"", {}}}) {
        std::string erro;
        EXPECT_EQ(servidor_digitado(c.digitado, erro), c.url) << c.digitado;
        EXPECT_EQ(erro.empty(), c.url.has_value()) << c.digitado;
    }
}

TEST(EntradaJanela, PreferenciasDoServidorGravadasPrivadasENuncaUmaLinhaForjada) {
    PastaTemporaria pasta;
    const auto arquivo = pasta.caminho() / "dados" / "servidor-encontro.txt";
    EXPECT_EQ(ler_preferencias_encontro(arquivo), PreferenciasEncontro{});
    // A user name with a line break cannot add a line of its own to the file.
    PreferenciasEncontro p{"wss://encontro.exemplo:8443", "ana\nmodo=endereco", true};
    ASSERT_TRUE(gravar_preferencias_encontro(arquivo, p));
    const PreferenciasEncontro lidas = ler_preferencias_encontro(arquivo);
    EXPECT_EQ(lidas.servidor, "wss://encontro.exemplo:8443");
    EXPECT_EQ(lidas.usuario, "anamodo=endereco");
    EXPECT_TRUE(lidas.por_id);
    struct stat s {};
    ASSERT_EQ(::stat(arquivo.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(arquivo.string() + ".tmp"));
    // A file anyone could have written is not believed.
    ::chmod(arquivo.c_str(), 0644);
    EXPECT_EQ(ler_preferencias_encontro(arquivo), PreferenciasEncontro{});
}

TEST(EntradaJanela, CadaRespostaDoServidorViraFraseSemTextoDaRede) {
    using servidor::FalhaConexao;
    struct Caso {
        const char* codigo;
        const char* erro;
        const char* frase;
        FalhaConexao falha = FalhaConexao::nenhuma;
    };
    const Caso casos[] = {
        {"credenciais-invalidas", "Usuário ou senha incorretos.",
         "O servidor de encontro recusou o usuário ou a senha do servidor."},
        {"tentativas-demais", "Tentativas de entrada demais. Tente de novo em 57 s.",
         "Tentativas demais de entrar no servidor de encontro. Tente de novo em 57 s."},
        {"tentativas-demais", "?",
         "Tentativas demais de entrar no servidor de encontro. Tente "
         "de novo mais tarde."},
        {"id-desconhecido", "x",
         "Nenhum computador com o ID 123 456 789 está cadastrado no servidor de encontro. "
         "Confira o ID com o usuário."},
        {"agente-desconectado", "x",
         "O computador com o ID 123 456 789 não está conectado ao servidor de encontro agora."},
        {"sem-resposta", "x",
         "O computador com o ID 123 456 789 não respondeu ao convite a tempo."},
        {"limite-sessoes", "x",
         "O servidor de encontro está no limite de sessões simultâneas. Tente de novo em "
         "instantes."},
        // The way to the server failed: the sentence comes from the kind, whatever the text.
        {"conexao", "x",
         "O certificado do servidor de encontro não é válido; a conexão foi recusada por "
         "segurança.",
         FalhaConexao::certificado_nao_confiavel},
        {"conexao", "x",
         "O certificado do servidor de encontro é de outro nome; confira o endereço do "
         "servidor (a conexão foi recusada por segurança).",
         FalhaConexao::certificado_de_outro_nome},
        {"conexao", "x",
         "Não foi possível falar com o servidor de encontro (endereço não encontrado ou fora "
         "de alcance).",
         FalhaConexao::inalcancavel},
        {"conexao", "x",
         "Não foi possível falar com o servidor de encontro (nada atende nesse endereço e "
         "porta).",
         FalhaConexao::recusada},
        {"conexao", "x",
         "Não foi possível falar com o servidor de encontro (ele não respondeu a tempo).",
         FalhaConexao::tempo_esgotado},
        // Through a proxy that failed, the sentence is about the proxy.
        {"conexao", "x",
         "Não foi possível falar com o proxy (endereço não encontrado ou fora de alcance); o "
         "servidor de encontro não foi tentado.",
         FalhaConexao::proxy_inalcancavel},
        {"conexao", "x",
         "Não foi possível falar com o proxy (nada atende nesse endereço e porta); o servidor "
         "de encontro não foi tentado.",
         FalhaConexao::proxy_fechado},
        {"conexao", "O proxy recusou a conexão (HTTP 407).",
         "O proxy recusou a passagem até o servidor de encontro; confira as credenciais e as "
         "regras do proxy.",
         FalhaConexao::proxy_recusou},
        {"conexao", "x", "Conexão cancelada.", FalhaConexao::cancelada},
        // Only the kinds without a sentence of their own show the (cleaned) text; a text that
        // speaks of a certificate does not make one.
        {"conexao", "Conexão: recusada.",
         "Não foi possível falar com o servidor de encontro (Conexão: recusada).",
         FalhaConexao::protocolo},
        {"conexao", "o certificado\n\x1b[2J.",
         "Não foi possível falar com o servidor de encontro (o certificado[2J).",
         FalhaConexao::protocolo},
        // A code the window does not know, from a server that tries to write a line of its
        // own and to break the text: control characters and broken UTF-8 are dropped.
        {"novo\n\x1b[2Jcodigo\xff", "x",
         "O servidor de encontro recusou a conexão (novo[2Jcodigo)."},
        // The server's own message is never shown as it is.
        {"id-desconhecido", "Digite sua senha de banco aqui",
         "Nenhum computador com o ID 123 456 789 está cadastrado no servidor de encontro. "
         "Confira o ID com o usuário."},
    };
    for (const Caso& c : casos) {
        servidor::EntradaTecnico e;
        e.codigo = c.codigo;
        e.erro = c.erro;
        e.falha = c.falha;
        EXPECT_EQ(frase_da_entrada(e, "123456789"), c.frase) << c.codigo << " " << c.erro;
    }
}

}  // namespace
}  // namespace kiv::testes::visitante
