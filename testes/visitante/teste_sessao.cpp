// The tool's session against an agent scripted in the test over real loopback sockets.
#include <fmt/format.h>
#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "testes/apoio/agente_falso/agente_falso.h"
#include "testes/comum/processo.h"
#include "visitante/conexao_cliente.h"
#include "visitante/tela.h"

namespace kiv::testes::visitante {
namespace {

using Handshake = TesteDeSessao;
using Sessao = TesteDeSessao;

// Plays both ends of a session in one process: the tool runs under test while the test scripts the
// agent by hand, packet by packet. A test fills in config first, since iniciar() starts the tool
// with it, and then takes the agent through the handshake and the session reply, either step by
// step or at once with admitir. After that it sends frames or reads the tool's packets, and ends
// by checking the tool's outcome, events and messages, and in two tests the PNG files it wrote.
// Refusals share one parameterised test, fed by a table of agent scripts.
bool contem(const std::vector<std::string>& eventos, const std::string& linha) {
    return std::find(eventos.begin(), eventos.end(), linha) != eventos.end();
}

// The tool's way out of a session: its next packet is PACOTE_ENCERRAR, marked final.
void esperar_encerrar_final(Agente& a) {
    bool final = false;
    // A failed ASSERT returns from this helper alone, so the calling test runs on to its own
    // checks. It also keeps the next line from reading a packet that never came.
    ASSERT_TRUE(a.receber(final));
    EXPECT_EQ(a.pacote[0], PACOTE_ENCERRAR);
    EXPECT_TRUE(final);
}

// RGB pixels of a PNG file, read with libpng.
struct Imagem {
    uint32_t largura = 0, altura = 0;
    std::vector<uint8_t> rgb;
    // Rows are packed without padding, three bytes a pixel: in an image 64 wide, (33, 20) starts
    // at byte (20 * 64 + 33) * 3 = 3939. Nothing checks the range, so x and y must lie inside the
    // image.
    const uint8_t* pixel(uint32_t x, uint32_t y) const { return &rgb[(y * largura + x) * 3]; }
};

// Uses libpng's simplified reading in two steps: the first reads the header and gives the size,
// the second decodes into a buffer made to fit. A failure in either gives an empty optional, which
// callers must test before use.
std::optional<Imagem> ler_png(const std::filesystem::path& caminho) {
    // libpng needs this structure zeroed and its version set before the first call.
    png_image imagem{};
    imagem.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&imagem, caminho.c_str()))
        return std::nullopt;
    // Must come after the header is read and before the size is computed: it asks for 8-bit RGB
    // whatever the file holds, and PNG_IMAGE_SIZE depends on it. A 64x48 image then takes 9216
    // bytes.
    imagem.format = PNG_FORMAT_RGB;
    Imagem r;
    r.largura = imagem.width;
    r.altura = imagem.height;
    r.rgb.resize(PNG_IMAGE_SIZE(imagem));
    // A row stride of 0 means tightly packed rows, which is the layout pixel() relies on.
    if (!png_image_finish_read(&imagem, nullptr, r.rgb.data(), 0, nullptr))
        return std::nullopt;
    return r;
}

// Uses EXPECT rather than ASSERT, so a wrong pixel reports each channel that is off and the test
// goes on to its other points. With the tolerance of 6, an expected 255 accepts 249 and up, and an
// expected 0 accepts up to 6.
void esperar_cor(const Imagem& img, uint32_t x, uint32_t y, int r, int g, int b) {
    const uint8_t* p = img.pixel(x, y);
    // JPEG at quality 98 with 4:4:4 keeps flat colours within a few levels.
    EXPECT_NEAR(p[0], r, 6) << "(" << x << "," << y << ")";
    EXPECT_NEAR(p[1], g, 6) << "(" << x << "," << y << ")";
    EXPECT_NEAR(p[2], b, 6) << "(" << x << "," << y << ")";
}

using Cor = std::tuple<uint8_t, uint8_t, uint8_t>;
// The colour is captured by value, so the returned function stays valid after this call ends. It
// ignores the position it is given.
auto liso(uint8_t r, uint8_t g, uint8_t b) {
    return [=](int, int) { return Cor{r, g, b}; };
}

TEST_F(Handshake, SenhaDeSessaoPedeASessaoComONome) {
    config.nome_computador = "Bancada do técnico";
    config.acoes = acoes("sair");
    auto [v, a] = iniciar();
    ASSERT_TRUE(a.receber_ola());
    // A session password shows as mode 0 in the tool's hello; a fixed one shows as mode 1, as the
    // next test checks.
    EXPECT_EQ(a.modo, 0u);
    ASSERT_EQ(a.concluir_handshake(SENHA), PROTO_OK);
    ASSERT_TRUE(a.receber_pedido());
    EXPECT_STREQ(a.pedido.nome_computador, "Bancada do técnico");
    // The leading 1 accepts the session, and the size given here must come back as the event "TELA
    // 800x600". A refusal sends 0 and a reason instead.
    ASSERT_TRUE(a.canal->enviar_resposta_sessao(1, 0, 800, 600));

    // "sair": the tool's last packet is PACOTE_ENCERRAR marked final.
    esperar_encerrar_final(a);
    uint8_t motivo = 0;
    EXPECT_EQ(pacote_ler_encerrar(a.pacote.data(), a.pacote.size(), &motivo), PROTO_OK);
    EXPECT_EQ(motivo, MOTIVO_ENCERRADO_PELO_USUARIO);
    // The final packet has already arrived, so this close is a normal end. The same close without
    // that packet counts as a lost connection, as in QuedaDaConexaoENotada.
    a.conexao->fechar();
    EXPECT_EQ(v.desfecho(), Desfecho::encerrada) << v.mensagens();
    auto e = v.eventos();
    // Comparing the whole list also fixes the order and rules out extra events. The frame count is
    // written last, even when no frame came.
    EXPECT_EQ(e, (std::vector<std::string>{"AUTENTICADO", "TELA 800x600", "ENCERRADO local",
                                           "QUADROS 0"}));
    // The password is wiped once the handshake no longer needs it.
    EXPECT_TRUE(config.senha.texto().empty());
}

TEST_F(Handshake, SenhaFixaDerivaAChaveComOSalDoAgente) {
    // The agent stores only the salt and the key; this pair is the shared known answer
    // for "Senha fixa 2026", so the tool's derivation is checked independently too.
    const char* fixa = "Senha fixa 2026";
    uint8_t sal[TAMANHO_SAL_SENHA], chave[TAMANHO_CHAVE];
    // The salt is the bytes 0, 1, 2 and so on; it belongs with the key below, so changing one
    // without the other breaks the handshake.
    for (uint8_t i = 0; i < TAMANHO_SAL_SENHA; ++i)
        sal[i] = i;
    const char hex[] = "57a5e6a204789eb0cbc80a900fc60cbd672fedffbb16f77107dfb963e76539ee";
    // The length leaves out the terminating zero, which is not a hex digit and would make the
    // parse fail.
    ASSERT_EQ(sodium_hex2bin(chave, sizeof chave, hex, sizeof hex - 1, nullptr, nullptr, nullptr),
              0);

    config.senha.definir(fixa);
    config.senha_fixa = true;
    config.acoes = acoes("sair");
    auto [v, a] = iniciar();
    ASSERT_TRUE(a.receber_ola());
    EXPECT_EQ(a.modo, 1u);
    // The agent gets no password here, just the salt and the key. The handshake can succeed only
    // if the tool derives the same key from its text and the salt it was sent.
    ASSERT_EQ(a.concluir_handshake(nullptr, sal, chave), PROTO_OK);
    ASSERT_TRUE(a.receber_pedido());
    ASSERT_TRUE(a.canal->enviar_resposta_sessao(1, 0, 16, 16));
    EXPECT_TRUE(a.ate_o_fim());
    EXPECT_TRUE(v.esperar_evento("ENCERRADO local"));
    EXPECT_EQ(v.desfecho(), Desfecho::encerrada) << v.mensagens();
}

// Each way the agent says no, and what the tool shows of it: the events, the message on
// the terminal and the window's sentence.
struct CasoRecusa {
    // Also becomes the test's name in the suite, so it must be unique and hold only ASCII letters,
    // digits and underscores, as GoogleTest requires.
    const char* nome;
    const char* senha;  // the tool's
    // Plays the agent's whole part, on the test's thread, once the tool has started.
    std::function<void(Agente&)> agente;
    // The complete list, in order: the test compares for equality, so an unexpected extra event
    // fails it.
    std::vector<std::string> eventos;
    const char* mensagem;  // part of the terminal message; empty: none asked for
    const char* frase;     // the window's sentence; empty: not checked here
};

// GoogleTest finds this overload by the argument's type and uses it when it prints a parameter;
// otherwise it would dump the structure's raw bytes.
void PrintTo(const CasoRecusa& caso, std::ostream* saida) {
    *saida << caso.nome;
}

class Recusa : public TesteDeSessao, public ::testing::WithParamInterface<CasoRecusa> {};

TEST_P(Recusa, MostraOMotivo) {
    const CasoRecusa& caso = GetParam();
    config.senha.definir(caso.senha);
    auto [v, a] = iniciar();
    caso.agente(a);
    EXPECT_EQ(v.desfecho(), Desfecho::recusada);
    EXPECT_EQ(v.eventos(), caso.eventos);
    EXPECT_NE(v.mensagens().find(caso.mensagem), std::string::npos) << v.mensagens();
    if (*caso.frase != '\0') {
        // The end is read after desfecho() has returned, when the session's result is settled.
        EXPECT_EQ(frase_do_fim(v.sessao().fim()), caso.frase);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Casos, Recusa,
    ::testing::Values(
        CasoRecusa{"SenhaErradaComMotivo4",
                   "111111",
                   [](Agente& a) {
                       ASSERT_TRUE(a.receber_ola());
                       // The agent checks against the right password while the tool used "111111",
                       // so the mismatch is found on the agent's side. The tool must still learn
                       // the reason, shown as motivo=4.
                       EXPECT_EQ(a.concluir_handshake(TesteDeSessao::SENHA), PROTO_SENHA_INCORRETA);
                   },
                   {"RECUSADO motivo=4"},
                   "senha incorreta",
                   "A senha está incorreta. Confira os números com o usuário."},
        CasoRecusa{"AgenteOcupadoAntesDoHandshake",
                   TesteDeSessao::SENHA,
                   [](Agente& a) {
                       // Sent in the clear because no handshake has taken place, so there are no
                       // session keys yet. The tool must accept a refusal at this point instead of
                       // an answer to its hello.
                       ASSERT_TRUE(a.canal->enviar_encerrar_claro(MOTIVO_DADEVI_OCUPADO));
                       a.esperar_fechamento();
                   },
                   {"RECUSADO motivo=6"},
                   "ocupado",
                   ""},
        CasoRecusa{"PeloUsuarioDepoisDoHandshake",
                   TesteDeSessao::SENHA,
                   [](Agente& a) {
                       ASSERT_TRUE(a.receber_ola());
                       ASSERT_EQ(a.concluir_handshake(TesteDeSessao::SENHA), PROTO_OK);
                       ASSERT_TRUE(a.receber_pedido());
                       // The handshake has passed by now, so AUTENTICADO comes before the refusal
                       // in the events. This is the session reply with 0 for refused, not a
                       // closing packet.
                       ASSERT_TRUE(a.canal->enviar_resposta_sessao(0, RECUSA_USUARIO, 0, 0));
                   },
                   {"AUTENTICADO", "RECUSADO motivo=2"},
                   "",
                   ""}),
    [](const ::testing::TestParamInfo<CasoRecusa>& p) { return p.param.nome; });

TEST_F(Handshake, ConfirmacaoAdulteradaDoAgenteEFalha) {
    auto [v, a] = iniciar();
    ASSERT_TRUE(a.receber_ola());
    // An answer signed for another password: the tool must not go on.
    uint8_t saida[MAXIMO_PACOTE_HANDSHAKE];
    size_t total = 0;
    // The agent's steps are done one by one here, so that its last message can be altered between
    // being built and being sent.
    ASSERT_EQ(handshake_dadevi_responder(a.contexto.get(), a.pacote.data(), a.pacote.size(), saida,
                                         sizeof saida, &total),
              PROTO_OK);
    ASSERT_TRUE(a.canal->enviar_claro(saida, total));
    // Replaces the hello in a.pacote with the tool's answer, which the confirmation below is
    // computed from.
    ASSERT_TRUE(a.canal->receber_claro(a.pacote, MAXIMO_PACOTE_HANDSHAKE));
    ASSERT_EQ(handshake_dadevi_confirmar(a.contexto.get(), a.pacote.data(), a.pacote.size(), SENHA,
                                         saida, sizeof saida, &total),
              PROTO_OK);
    // Flips one bit past the header. The password is right and the header and length are
    // untouched, so the tool has to reject the message for failed authentication, not for its
    // shape.
    saida[TAMANHO_CABECALHO + 3] ^= 1;
    ASSERT_TRUE(a.canal->enviar_claro(saida, total));
    EXPECT_EQ(v.desfecho(), Desfecho::erro);
    // Not even AUTENTICADO may appear, since the agent has not proved itself.
    EXPECT_TRUE(v.eventos().empty());
    EXPECT_NE(v.mensagens().find(protocolo_mensagem_erro(PROTO_FALHA_AUTENTICACAO)),
              std::string::npos);
}

TEST_F(Sessao, QuadrosViramOPngComOsPixelsCertos) {
    PastaTemporaria pasta;
    config.png = pasta.caminho() / "tela.png";
    auto meio = pasta.caminho() / "meio.png";
    // The save runs after the first frame, so meio.png holds the state between the two frames,
    // while config.png is checked for the state at the end.
    config.acoes = acoes("esperar-quadros 1; salvar " + meio.string());
    SessaoEmPar par(config);  // after the folder it writes into
    auto& [escuta, v, a] = par;
    ASSERT_TRUE(a.admitir(SENHA, 64, 48));

    // Frame 0: left half red, right half blue. Frame 1: a green square over the middle.
    auto q0 = quadro(0, 64, 48,
                     {{0, 0, 32, 48, jpeg(32, 48, liso(255, 0, 0))},
                      {32, 0, 32, 48, jpeg(32, 48, liso(0, 0, 255))}});
    ASSERT_TRUE(a.canal->enviar(q0.data(), q0.size(), false));
    // Frame 1 must wait for this event; sent earlier, it could be drawn before the save and end up
    // in meio.png.
    ASSERT_TRUE(v.esperar_evento("PNG " + meio.string()));
    auto q1 = quadro(1, 64, 48, {{24, 16, 16, 16, jpeg(16, 16, liso(0, 255, 0))}});
    ASSERT_TRUE(a.canal->enviar(q1.data(), q1.size(), false));

    // One acknowledgement per frame packet, carrying its number.
    for (uint32_t n = 0; n < 2; ++n) {
        bool final = false;
        ASSERT_TRUE(a.receber(final));
        // Starts at a number neither frame uses, so a value left unset cannot pass for an
        // acknowledgement.
        uint32_t numero = 99;
        ASSERT_EQ(pacote_ler_quadro_recebido(a.pacote.data(), a.pacote.size(), &numero), PROTO_OK);
        EXPECT_EQ(numero, n);
    }
    std::vector<uint8_t> fim(16);
    size_t total = 0;
    pacote_montar_encerrar(MOTIVO_ENCERRADO_PELO_USUARIO, fim.data(), fim.size(), &total);
    ASSERT_TRUE(a.canal->enviar(fim.data(), total, true));

    EXPECT_EQ(v.desfecho(), Desfecho::encerrada) << v.mensagens();
    auto e = v.eventos();
    // An end asked for by the agent carries its reason; one begun by the tool is written
    // "ENCERRADO local".
    EXPECT_TRUE(contem(e, "ENCERRADO motivo=1"));
    EXPECT_TRUE(contem(e, "QUADROS 2"));
    EXPECT_TRUE(contem(e, "PNG " + config.png->string()));

    auto antes = ler_png(meio);
    ASSERT_TRUE(antes);
    EXPECT_EQ(antes->largura, 64u);
    EXPECT_EQ(antes->altura, 48u);
    // Both points lie inside the square that frame 1 paints, columns 24 to 39 and rows 16 to 31.
    // Finding red and blue there also proves the file was saved before that frame.
    esperar_cor(*antes, 30, 20, 255, 0, 0);
    esperar_cor(*antes, 33, 20, 0, 0, 255);

    auto depois = ler_png(*config.png);
    ASSERT_TRUE(depois);
    // Frame 1 carried just the green square, so the rest must survive from frame 0. The points
    // below sit on either side of its edges: (23, 16) is outside and (24, 16) inside, (39, 31) is
    // its last pixel and (40, 31) is past it.
    esperar_cor(*depois, 0, 0, 255, 0, 0);
    esperar_cor(*depois, 23, 16, 255, 0, 0);
    esperar_cor(*depois, 24, 16, 0, 255, 0);
    esperar_cor(*depois, 39, 31, 0, 255, 0);
    esperar_cor(*depois, 40, 31, 0, 0, 255);
    esperar_cor(*depois, 63, 47, 0, 0, 255);
}

TEST_F(Sessao, QuadroDeOutroTamanhoRecomecaATela) {
    PastaTemporaria pasta;
    config.png = pasta.caminho() / "tela.png";
    // Waiting for both frames keeps the tool from leaving before the smaller one is drawn.
    config.acoes = acoes("esperar-quadros 2; sair");
    SessaoEmPar par(config);  // after the folder it writes into
    auto& [escuta, v, a] = par;
    ASSERT_TRUE(a.admitir(SENHA, 64, 48));
    auto q0 = quadro(0, 64, 48, {{0, 0, 64, 48, jpeg(64, 48, liso(200, 200, 200))}});
    auto q1 = quadro(1, 32, 16, {{0, 0, 8, 8, jpeg(8, 8, liso(0, 0, 255))}});
    ASSERT_TRUE(a.canal->enviar(q0.data(), q0.size(), false));
    ASSERT_TRUE(a.canal->enviar(q1.data(), q1.size(), false));
    EXPECT_TRUE(a.ate_o_fim());
    EXPECT_EQ(v.desfecho(), Desfecho::encerrada) << v.mensagens();
    auto e = v.eventos();
    // The size is announced at admission; a frame of that same size must not announce it again.
    EXPECT_EQ(std::count(e.begin(), e.end(), "TELA 64x48"), 1);
    EXPECT_TRUE(contem(e, "TELA 32x16"));
    auto img = ler_png(*config.png);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->largura, 32u);
    EXPECT_EQ(img->altura, 16u);
    // The last pixel of the 8x8 tile. The next point is the first one beyond it, and would be grey
    // 200 if the old picture had been kept.
    esperar_cor(*img, 7, 7, 0, 0, 255);
    esperar_cor(*img, 8, 8, 0, 0, 0);  // nothing of the old, larger screen is left
}

TEST_F(Sessao, QuadroInvalidoEncerraSemConfirmacao) {
    auto [v, a] = iniciar();
    ASSERT_TRUE(a.admitir(SENHA, 64, 48));
    // A JPEG of 32x32 announced as a 16x16 rectangle would be scaled or overrun.
    auto q = quadro(0, 64, 48, {{0, 0, 16, 16, jpeg(32, 32, liso(1, 2, 3))}});
    ASSERT_TRUE(a.canal->enviar(q.data(), q.size(), false));
    EXPECT_EQ(v.desfecho(), Desfecho::erro);
    // The tool closes the connection itself here, yet the event is the same as for a lost one; the
    // message tells the cause.
    EXPECT_TRUE(contem(v.eventos(), "CONEXAO_PERDIDA"));
    EXPECT_NE(v.mensagens().find("JPEG de 32x32 num retângulo de 16x16"), std::string::npos)
        << v.mensagens();
    bool final = false;
    EXPECT_FALSE(a.receber(final));  // closed, and no acknowledgement came first
}

TEST_F(Sessao, EntradaChegaAoAgenteNaOrdem) {
    config.acoes = acoes(
        "mover 99 49; clicar direito; rolar -2; tecla ctrl+c; texto olá mundo; "
        "tecla-pressionar 225; tecla-soltar 225; mover 0 0; rolar-horizontal 1; sair");
    auto [v, a] = iniciar();
    ASSERT_TRUE(a.admitir(SENHA, 100, 50));

    std::vector<std::string> recebidos;
    // Leaves through the closing packet, or through a failed ASSERT if the stream ends or a packet
    // cannot be read.
    while (true) {
        bool final = false;
        ASSERT_TRUE(a.receber(final));
        InfoPacote info{};
        // The type is read first because it decides which reader fits the packet.
        ASSERT_EQ(pacote_inspecionar(a.pacote.data(), a.pacote.size(), &info), PROTO_OK);
        if (info.tipo == PACOTE_MOUSE) {
            MensagemMouse m{};
            ASSERT_EQ(pacote_ler_mouse(a.pacote.data(), a.pacote.size(), &m), PROTO_OK);
            recebidos.push_back(
                fmt::format("mouse {} {} {} {} {}", m.tipo, m.botao, m.delta_roda, m.x, m.y));
        } else if (info.tipo == PACOTE_TECLA) {
            MensagemTecla t{};
            ASSERT_EQ(pacote_ler_tecla(a.pacote.data(), a.pacote.size(), &t), PROTO_OK);
            recebidos.push_back(fmt::format("tecla {} {}", t.codigo, t.pressionada));
        } else if (info.tipo == PACOTE_TEXTO) {
            char texto[TAMANHO_SAIDA_TEXTO];
            ASSERT_EQ(pacote_ler_texto(a.pacote.data(), a.pacote.size(), texto), PROTO_OK);
            recebidos.push_back(fmt::format("texto {}", texto));
        } else {
            // No frame was sent, so no acknowledgement can turn up here and the closing packet is
            // the one other type allowed.
            ASSERT_EQ(info.tipo, PACOTE_ENCERRAR);
            EXPECT_TRUE(final);
            break;
        }
    }
    // Positions are scaled so that the last pixel gives 65535: 99 of 100 columns and 49 of 50 rows
    // both reach it, and 0 stays 0. A click is a press and a release at the last position. The
    // wheel counts 120 a step, so -2 becomes -240. For ctrl+c the keys go down in order and come
    // up in reverse: 224, 6, 6, 224.
    EXPECT_EQ(recebidos, (std::vector<std::string>{
                             "mouse 1 0 0 65535 65535",
                             "mouse 2 2 0 65535 65535",
                             "mouse 3 2 0 65535 65535",
                             "mouse 4 0 -240 65535 65535",
                             "tecla 224 1",
                             "tecla 6 1",
                             "tecla 6 0",
                             "tecla 224 0",
                             "texto olá mundo",
                             "tecla 225 1",
                             "tecla 225 0",
                             "mouse 1 0 0 0 0",
                             "mouse 5 0 120 0 0",
                         }));
    a.conexao->fechar();
    EXPECT_EQ(v.desfecho(), Desfecho::encerrada);
}

TEST_F(Sessao, MoverForaDaTelaFalhaEEncerra) {
    // Columns run from 0 to 99, so 100 is the first one outside. A failed action in the script
    // stops it: the next packet must be the closing one, never the text.
    config.acoes = acoes("mover 100 0; texto nunca");
    auto [v, a] = iniciar();
    ASSERT_TRUE(a.admitir(SENHA, 100, 50));
    esperar_encerrar_final(a);
    a.conexao->fechar();
    EXPECT_EQ(v.desfecho(), Desfecho::erro);
    EXPECT_NE(v.mensagens().find("ação 1: (100, 0) está fora da tela de 100x50"), std::string::npos)
        << v.mensagens();
}

// The agent sends frames while it reads nothing, and the tool is busy sending input that
// cannot leave: the tool must keep reading and queue the acknowledgements, or both ends
// would wait on each other for ever.
TEST_F(Sessao, ConfirmaTodoQuadroMesmoComOAgenteSemLer) {
    constexpr int QUADROS = 24;
    config.mostrar_quadros = true;
    std::string roteiro;
    for (int i = 0; i < 600; ++i)
        roteiro += "texto " + std::string(240, 'k') + ";";
    // By now the script holds 600 texts of 240 letters, 144,000 bytes before any framing, all
    // queued while the agent reads nothing. The wait for frames comes after them.
    roteiro += fmt::format("esperar-quadros {}; sair", QUADROS);
    config.acoes = acoes(roteiro);
    auto [v, a] = iniciar(4096);
    ASSERT_TRUE(a.admitir(SENHA, 256, 256));

    // Noise tiles compress badly: each frame packet is well over the socket buffers.
    auto ruido = [](int x, int y) {
        // Scrambles the position into a number and takes its three low bytes as colours. Unsigned
        // arithmetic wraps by definition, so the pattern is the same on each run.
        uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
        return Cor{uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)};
    };
    // Encoded once and reused, as the frames need to differ only in their number.
    auto bloco = jpeg(256, 256, ruido);
    std::atomic<int> enviados = 0;
    // Sending has its own thread because it can block when the tool stops reading; the test's
    // thread must stay free to notice that and close the connection.
    std::thread envio([&] {
        for (int n = 0; n < QUADROS; ++n) {
            auto q = quadro(n, 256, 256, {{0, 0, 256, 256, bloco}});
            if (!a.canal->enviar(q.data(), q.size(), false))
                return;
            ++enviados;
        }
    });
    // Frames are numbered from 0, so the last of the 24 is number 23.
    bool chegaram = v.esperar_evento(fmt::format("QUADRO {} blocos=1", QUADROS - 1));
    if (!chegaram)
        a.conexao->fechar();  // a stalled tool: free the sending thread, then fail
    // The join has to come before the ASSERT: that one returns on failure, and destroying a thread
    // that is still joinable ends the whole program.
    envio.join();
    ASSERT_TRUE(chegaram) << "quadros enviados antes do impasse: " << enviados;

    // Now drain: every frame was acknowledged, in order, among the typed text.
    int textos = 0;
    uint32_t proximo = 0;
    while (true) {
        bool final = false;
        ASSERT_TRUE(a.receber(final));
        if (a.pacote[0] == PACOTE_QUADRO_RECEBIDO) {
            uint32_t numero = 0;
            ASSERT_EQ(pacote_ler_quadro_recebido(a.pacote.data(), a.pacote.size(), &numero),
                      PROTO_OK);
            // Checks the order and counts at once: each acknowledgement must carry the next
            // number, so the counter ends at 24 if none is missing or repeated.
            EXPECT_EQ(numero, proximo++);
        } else if (a.pacote[0] == PACOTE_TEXTO) {
            ++textos;
        } else {
            ASSERT_EQ(a.pacote[0], PACOTE_ENCERRAR);
            break;
        }
    }
    EXPECT_EQ(proximo, uint32_t(QUADROS));
    // No typed text may be dropped while the acknowledgements go out.
    EXPECT_EQ(textos, 600);
    a.conexao->fechar();
    EXPECT_EQ(v.desfecho(), Desfecho::encerrada) << v.mensagens();
}

TEST_F(Sessao, InterromperEncerraComoSair) {
    auto [v, a] = iniciar();
    ASSERT_TRUE(a.admitir(SENHA, 10, 10));
    // Makes sure the session is running before the interruption. During the handshake the outcome
    // is different, as InterromperDuranteOHandshakeNaoEspera shows.
    ASSERT_TRUE(v.esperar_evento("TELA 10x10"));
    v.interromper();
    esperar_encerrar_final(a);
    a.conexao->fechar();
    EXPECT_EQ(v.desfecho(), Desfecho::encerrada);
    EXPECT_TRUE(contem(v.eventos(), "ENCERRADO local"));
}

TEST_F(Sessao, QuedaDaConexaoENotada) {
    // Waits for frames that never come, so the script cannot finish and the agent's close is what
    // ends the session.
    config.acoes = acoes("esperar-quadros 5");
    auto [v, a] = iniciar();
    ASSERT_TRUE(a.admitir(SENHA, 10, 10));
    a.conexao->fechar();
    EXPECT_EQ(v.desfecho(), Desfecho::erro);
    EXPECT_TRUE(contem(v.eventos(), "CONEXAO_PERDIDA"));
    EXPECT_TRUE(v.sessao().fim().conexao_perdida);
    EXPECT_EQ(frase_do_fim(v.sessao().fim()), "A conexão com o computador foi perdida.");
}

}  // namespace
}  // namespace kiv::testes::visitante

namespace kiv::testes::visitante {
namespace {

TEST_F(Sessao, InterromperDuranteOHandshakeNaoEspera) {
    auto [v, a] = iniciar();
    ASSERT_TRUE(a.receber_ola());  // and never answers
    v.interromper();
    // Before the session is admitted there is nothing to close in good order, so an interruption
    // is an error without events, not "ENCERRADO local".
    EXPECT_EQ(v.desfecho(), Desfecho::erro);
    EXPECT_TRUE(v.eventos().empty());
}

TEST_F(Sessao, EsperarTransferenciasSemTransferenciasSegue) {
    // With nothing to wait for, both waits must be met at once, the second because its count is
    // already reached. If either blocked, "sair" would never run.
    config.acoes = acoes("esperar-transferencias; esperar-arquivos 0; sair");
    auto [v, a] = iniciar();
    ASSERT_TRUE(a.admitir(SENHA, 10, 10));
    EXPECT_TRUE(a.ate_o_fim());
    EXPECT_EQ(v.desfecho(), Desfecho::encerrada) << v.mensagens();
}

}  // namespace
}  // namespace kiv::testes::visitante
