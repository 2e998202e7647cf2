// The packet channel over real loopback connections.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/canal.h"
#include "protocolo/codec/bytes.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/codec/mensagens.h"
#include "testes/apoio/codec/par_handshake.h"
#include "testes/protocolo/teste_canal_auxiliares.h"

using namespace kiv::protocolo;
using namespace kiv::codec;
using kiv::testes::Bytes;
using kiv::testes::ConexaoEspiada;
using kiv::testes::Contexto;
using kiv::testes::criar_contexto;
using kiv::testes::Ligacao;
using kiv::testes::ligar;
using kiv::testes::Par;
using kiv::testes::par_estabelecido;

using namespace std::chrono_literals;

namespace {

// Two channels over one loopback connection, each end behind a spy, with an established
// pair of contexts (set on the channels only when `cifrado`).
struct Canais {
    Ligacao ligacao = ligar();
    ConexaoEspiada espia_dadevi{*ligacao.dadevi};
    ConexaoEspiada espia_visitante{*ligacao.visitante};
    Canal dadevi{espia_dadevi};
    Canal visitante{espia_visitante};
    Par par = par_estabelecido();

    explicit Canais(bool cifrado = true) {
        if (cifrado) {
            dadevi.definir_contexto(par.dadevi.get());
            visitante.definir_contexto(par.visitante.get());
        }
    }
    // Raw bytes straight onto the technician's end of the wire.
    void escrever_cru(const Bytes& b) {
        ASSERT_TRUE(ligacao.visitante->escrever(b.data(), b.size()));
    }
};

Bytes prefixo(uint32_t valor) {
    Bytes p(4);
    gravar_u32(p.data(), valor);
    return p;
}

Bytes aleatorio(size_t n) {
    Bytes b(n);
    randombytes_buf(b.data(), b.size());
    return b;
}

}  // namespace

// The whole road: the plain handshake in mode 0 over the wire, the session answer and a
// packet each way encrypted, then the agent's final packet.
TEST(Canal, HandshakePelaRedeEConversaCifrada) {
    Canais c(false);
    Contexto agente = criar_contexto(PapelHandshake::dadevi);
    Contexto tecnico = criar_contexto(PapelHandshake::visitante);
    std::thread lado_dadevi([&] {
        Bytes ola;
        ASSERT_TRUE(c.dadevi.receber_claro(ola, MAXIMO_PACOTE_HANDSHAKE));
        ASSERT_EQ(handshake_modo_do_ola(ola.data(), ola.size()), MODO_SENHA_SESSAO);
        uint8_t saida[64];
        size_t total = 0;
        ASSERT_EQ(
            handshake_dadevi_responder(agente.get(), ola.data(), ola.size(), saida, 64, &total),
            PROTO_OK);
        ASSERT_TRUE(c.dadevi.enviar_claro(saida, total));
        Bytes conf;
        ASSERT_TRUE(c.dadevi.receber_claro(conf, MAXIMO_PACOTE_HANDSHAKE));
        ASSERT_EQ(handshake_dadevi_confirmar(agente.get(), conf.data(), conf.size(), "270318",
                                             saida, 64, &total),
                  PROTO_OK);
        ASSERT_TRUE(c.dadevi.enviar_claro(saida, total));
        c.dadevi.definir_contexto(agente.get());

        Bytes pedido;
        bool final = true;
        ASSERT_TRUE(c.dadevi.receber(pedido, MAXIMO_PACOTE_VISITANTE, final));
        EXPECT_FALSE(final);
        PedidoSessao p;
        ASSERT_EQ(pacote_ler_pedido_sessao(pedido.data(), pedido.size(), &p), PROTO_OK);
        EXPECT_STREQ(p.nome_computador, "bancada-3");
        ASSERT_TRUE(c.dadevi.enviar_resposta_sessao(1, 0, 1920, 1080));
        uint8_t enc[16];
        ASSERT_EQ(pacote_montar_encerrar(MOTIVO_ENCERRADO_PELO_USUARIO, enc, sizeof enc, &total),
                  PROTO_OK);
        ASSERT_TRUE(c.dadevi.enviar(enc, total, true));
        EXPECT_FALSE(c.dadevi.enviar(enc, total, false));
    });

    uint8_t saida[64];
    size_t total = 0;
    ASSERT_EQ(handshake_visitante_ola(tecnico.get(), saida, 64, &total), PROTO_OK);
    ASSERT_TRUE(c.visitante.enviar_claro(saida, total));
    Bytes ola_a;
    ASSERT_TRUE(c.visitante.receber_claro(ola_a, MAXIMO_PACOTE_HANDSHAKE));
    ASSERT_EQ(handshake_visitante_confirmar(tecnico.get(), ola_a.data(), ola_a.size(), "270318",
                                            saida, 64, &total),
              PROTO_OK);
    ASSERT_TRUE(c.visitante.enviar_claro(saida, total));
    Bytes conf_a;
    ASSERT_TRUE(c.visitante.receber_claro(conf_a, MAXIMO_PACOTE_HANDSHAKE));
    ASSERT_EQ(handshake_visitante_concluir(tecnico.get(), conf_a.data(), conf_a.size()), PROTO_OK);
    c.visitante.definir_contexto(tecnico.get());

    Bytes pedido(200);
    ASSERT_EQ(
        pacote_montar_pedido_sessao("", "bancada-3", "", pedido.data(), pedido.size(), &total),
        PROTO_OK);
    ASSERT_TRUE(c.visitante.enviar(pedido.data(), total, false));
    Bytes resposta;
    bool final = true;
    ASSERT_TRUE(c.visitante.receber(resposta, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_FALSE(final);
    RespostaSessao r;
    ASSERT_EQ(pacote_ler_resposta_sessao(resposta.data(), resposta.size(), &r), PROTO_OK);
    EXPECT_EQ(r.aceito, 1);
    EXPECT_EQ(r.largura, 1920);
    EXPECT_EQ(r.altura, 1080);
    Bytes ultimo;
    ASSERT_TRUE(c.visitante.receber(ultimo, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_TRUE(final);
    uint8_t motivo = 0;
    ASSERT_EQ(pacote_ler_encerrar(ultimo.data(), ultimo.size(), &motivo), PROTO_OK);
    EXPECT_EQ(motivo, MOTIVO_ENCERRADO_PELO_USUARIO);
    lado_dadevi.join();

    // Nothing follows a final packet: both refusals are immediate.
    const size_t lidos = c.espia_visitante.lidos();
    EXPECT_FALSE(c.visitante.receber(ultimo, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_EQ(c.espia_visitante.lidos(), lidos);
}

TEST(Canal, EncerrarClaro) {
    Canais c(false);
    ASSERT_TRUE(c.dadevi.enviar_encerrar_claro(MOTIVO_DADEVI_OCUPADO));
    Bytes p;
    ASSERT_TRUE(c.visitante.receber_claro(p, MAXIMO_PACOTE_HANDSHAKE));
    uint8_t motivo = 0;
    ASSERT_EQ(pacote_ler_encerrar(p.data(), p.size(), &motivo), PROTO_OK);
    EXPECT_EQ(motivo, MOTIVO_DADEVI_OCUPADO);
    EXPECT_EQ(c.espia_dadevi.escritos(), 4u + 12u);
}

// Two senders at once with large packets: every packet arrives whole, each sender's in
// its own order, and all of them in the order the senders got through the lock (which
// the spy sees as the order of the body writes).
TEST(Canal, DoisRemetentesAoMesmoTempo) {
    Canais c;
    constexpr int POR_REMETENTE = 8;
    std::mutex m;
    std::map<std::pair<int, int>, Bytes> resumos;  // (sender, seq) -> BLAKE2b of the packet
    std::map<std::thread::id, int> remetente_da_thread;

    auto remetente = [&](int id) {
        {
            std::lock_guard<std::mutex> t(m);
            remetente_da_thread[std::this_thread::get_id()] = id;
        }
        for (int seq = 0; seq < POR_REMETENTE; ++seq) {
            Bytes p = aleatorio((1u << 20) + static_cast<size_t>(seq) * 131071 + id);
            p[0] = static_cast<uint8_t>(id);
            gravar_u32(p.data() + 1, static_cast<uint32_t>(seq));
            {
                std::lock_guard<std::mutex> t(m);
                resumos[{id, seq}] = kiv::testes::blake2b(nullptr, {p});
            }
            EXPECT_TRUE(c.dadevi.enviar(p.data(), p.size(), false));
        }
    };

    std::vector<int> chegada;
    std::vector<std::pair<int, Bytes>> recebidos;
    std::thread receptor([&] {
        // If this thread stops early, closing lets the blocked senders out.
        struct Fechar {
            Canais& c;
            ~Fechar() { c.ligacao.dadevi->fechar(); }
        } fechar{c};
        Bytes p;
        bool final = false;
        int proximo[2] = {0, 0};
        for (int i = 0; i < 2 * POR_REMETENTE; ++i) {
            ASSERT_TRUE(c.visitante.receber(p, TAMANHO_MAXIMO_PACOTE, final)) << i;
            const int id = p[0];
            ASSERT_TRUE(id == 0 || id == 1);
            EXPECT_EQ(ler_u32(p.data() + 1), static_cast<uint32_t>(proximo[id]));
            recebidos.push_back({id * 1000 + proximo[id]++, kiv::testes::blake2b(nullptr, {p})});
            chegada.push_back(id);
        }
    });
    std::thread a(remetente, 0), b(remetente, 1);
    a.join();
    b.join();
    receptor.join();

    ASSERT_EQ(recebidos.size(), 2u * POR_REMETENTE);
    for (const auto& [chave, resumo] : recebidos) {
        EXPECT_EQ(resumo, (resumos[{chave / 1000, chave % 1000}])) << chave;
    }
    std::vector<int> ordem_do_lock;
    for (const ConexaoEspiada::Escrita& e : c.espia_dadevi.escritas()) {
        if (e.tamanho > 4) {
            ordem_do_lock.push_back(remetente_da_thread.at(e.thread));
        }
    }
    EXPECT_EQ(chegada, ordem_do_lock);
}

// A batch goes out as that many enviar calls would: the same packets in order, each its
// own message, every prefix and body written apart (a transport that frames each write
// keeps them so), between packets sent one by one. A batch that cannot go whole writes
// nothing and leaves the stream as it was.
TEST(Canal, LoteSaiComoEnviosSeguidos) {
    Canais c;
    const std::vector<Bytes> lote = {Bytes{}, aleatorio(1), aleatorio(300),
                                     aleatorio(MAXIMO_PACOTE_VISITANTE), aleatorio(1u << 20)};
    const Bytes antes = aleatorio(40), depois = aleatorio(50);
    std::vector<Canal::PacoteLote> pacotes;
    const uint8_t vazio = 0;
    for (const Bytes& p : lote) {
        pacotes.push_back({p.empty() ? &vazio : p.data(), p.size()});
    }
    ASSERT_TRUE(c.dadevi.enviar(antes.data(), antes.size(), false));
    const size_t escritas_antes = c.espia_dadevi.escritas().size();
    ASSERT_TRUE(c.dadevi.enviar_lote(pacotes.data(), pacotes.size()));
    const auto escritas = c.espia_dadevi.escritas();
    ASSERT_EQ(escritas.size() - escritas_antes, 2 * lote.size());
    for (size_t i = 0; i < lote.size(); ++i) {
        EXPECT_EQ(escritas[escritas_antes + 2 * i].tamanho, 4u) << i;
        EXPECT_EQ(escritas[escritas_antes + 2 * i + 1].tamanho, lote[i].size() + 17) << i;
    }

    // Refused whole, writing nothing: empty, too many, one packet too large, a null one.
    const size_t escritos = c.espia_dadevi.escritos();
    EXPECT_FALSE(c.dadevi.enviar_lote(pacotes.data(), 0));
    std::vector<Canal::PacoteLote> demais(Canal::MAXIMO_LOTE + 1, pacotes[1]);
    EXPECT_FALSE(c.dadevi.enviar_lote(demais.data(), demais.size()));
    std::vector<Canal::PacoteLote> grande = {pacotes[1],
                                             {pacotes[1].dados, TAMANHO_MAXIMO_PACOTE + 1}};
    EXPECT_FALSE(c.dadevi.enviar_lote(grande.data(), grande.size()));
    std::vector<Canal::PacoteLote> nulo = {pacotes[1], {nullptr, 3}};
    EXPECT_FALSE(c.dadevi.enviar_lote(nulo.data(), nulo.size()));
    EXPECT_FALSE(c.dadevi.enviar_lote(nullptr, 1));
    EXPECT_EQ(c.espia_dadevi.escritos(), escritos);

    ASSERT_TRUE(c.dadevi.enviar(depois.data(), depois.size(), false));
    Bytes r;
    bool final = true;
    ASSERT_TRUE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_EQ(r, antes);
    for (size_t i = 0; i < lote.size(); ++i) {
        ASSERT_TRUE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final)) << i;
        EXPECT_EQ(r, lote[i]) << i;
        EXPECT_FALSE(final);
    }
    ASSERT_TRUE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_EQ(r, depois);

    // Interrupted, or past the final packet, a batch fails like any packet that is not final.
    c.dadevi.interromper_envio();
    EXPECT_FALSE(c.dadevi.enviar_lote(pacotes.data(), 2));
    EXPECT_TRUE(c.dadevi.enviar(antes.data(), antes.size(), true));
    EXPECT_FALSE(c.dadevi.enviar_lote(pacotes.data(), 2));
    ASSERT_TRUE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_EQ(r, antes);
    EXPECT_TRUE(final);

    Canais sem_contexto(false);
    EXPECT_FALSE(sem_contexto.dadevi.enviar_lote(pacotes.data(), 2));
    EXPECT_EQ(sem_contexto.espia_dadevi.escritos(), 0u);
}

// One packet that is not final. Each call its own buffer and flag, so two threads may
// receive at once.
Bytes recebe(Canal& canal) {
    Bytes pacote;
    bool fim = false;
    EXPECT_TRUE(canal.receber(pacote, TAMANHO_MAXIMO_PACOTE, fim));
    EXPECT_FALSE(fim);
    return pacote;
}

// Small answers held while more of the peer's packets wait: they leave together, in order
// and ahead of anything sent after them, when the last place is taken, and before the
// receiver would wait for the peer; an interruption drops them.
TEST(Canal, RespostasAdiadasSaemJuntasAntesDeOReceptorEsperar) {
    Canais c;
    Bytes r;
    bool final = false;
    // The peer's packets, each its own number, and the time for them to show on the socket.
    uint8_t numero = 0;
    const auto peer_envia = [&](size_t n) {
        const size_t antes = c.ligacao.dadevi->bytes_a_ler();
        for (size_t i = 0; i < n; ++i) {
            const Bytes p(100, ++numero);
            ASSERT_TRUE(c.visitante.enviar(p.data(), p.size(), false));
        }
        const auto limite = std::chrono::steady_clock::now() + 5s;
        while (c.ligacao.dadevi->bytes_a_ler() < antes + n * (4 + 100 + 17) &&
               std::chrono::steady_clock::now() < limite) {
            std::this_thread::yield();
        }
    };
    const auto resposta = [](uint8_t n) { return Bytes(12, n); };
    const auto responde = [&](uint8_t n) {
        const Bytes a = resposta(n);
        return c.dadevi.enviar_adiavel(a.data(), a.size());
    };

    // Held while the next packets wait; a later send takes them along, ahead of it.
    peer_envia(3);
    size_t escritos = c.espia_dadevi.escritos();
    EXPECT_EQ(recebe(c.dadevi), Bytes(100, 1));
    ASSERT_TRUE(responde(1));
    EXPECT_EQ(recebe(c.dadevi), Bytes(100, 2));
    ASSERT_TRUE(responde(2));
    EXPECT_EQ(c.espia_dadevi.escritos(), escritos) << "an answer left while packets waited";
    const Bytes outro = aleatorio(5000);
    ASSERT_TRUE(c.dadevi.enviar(outro.data(), outro.size(), false));
    EXPECT_EQ(recebe(c.visitante), resposta(1));
    EXPECT_EQ(recebe(c.visitante), resposta(2));
    EXPECT_EQ(recebe(c.visitante), outro);
    // With nothing waiting an answer leaves at once.
    EXPECT_EQ(recebe(c.dadevi), Bytes(100, 3));
    ASSERT_TRUE(responde(3));
    EXPECT_EQ(recebe(c.visitante), resposta(3));

    // Held, then every waiting packet read: the next receive sends it before it waits, so
    // a peer that waits for the answer before it sends more is answered.
    peer_envia(2);
    EXPECT_EQ(recebe(c.dadevi), Bytes(100, 4));
    ASSERT_TRUE(responde(4));
    EXPECT_EQ(recebe(c.dadevi), Bytes(100, 5));
    auto espera = std::async(std::launch::async, [&] { return recebe(c.dadevi); });
    EXPECT_EQ(recebe(c.visitante), resposta(4));
    const Bytes depois(100, 99);
    ASSERT_TRUE(c.visitante.enviar(depois.data(), depois.size(), false));
    EXPECT_EQ(espera.get(), depois);

    // The last place taken sends them all, though a packet still waits.
    peer_envia(Canal::MAXIMO_ADIADOS + 1);
    escritos = c.espia_dadevi.escritos();
    const uint8_t primeiro = numero - Canal::MAXIMO_ADIADOS;
    for (uint8_t i = 0; i < Canal::MAXIMO_ADIADOS; ++i) {
        EXPECT_EQ(recebe(c.dadevi), Bytes(100, primeiro + i));
        ASSERT_TRUE(responde(primeiro + i));
    }
    EXPECT_GT(c.espia_dadevi.escritos(), escritos);
    for (uint8_t i = 0; i < Canal::MAXIMO_ADIADOS; ++i) {
        EXPECT_EQ(recebe(c.visitante), resposta(primeiro + i)) << int(i);
    }
    EXPECT_EQ(recebe(c.dadevi), Bytes(100, numero));

    // Refused: too large, or without a context; nothing written.
    escritos = c.espia_dadevi.escritos();
    const Bytes grande(Canal::MAXIMO_ADIAVEL + 1, 7);
    EXPECT_FALSE(c.dadevi.enviar_adiavel(grande.data(), grande.size()));
    Canais sem_contexto(false);
    EXPECT_FALSE(sem_contexto.dadevi.enviar_adiavel(grande.data(), 10));
    EXPECT_EQ(sem_contexto.espia_dadevi.escritos(), 0u);

    // Interrupted while one is held: it is dropped, later ones are refused, and the final
    // packet still goes.
    peer_envia(2);
    EXPECT_EQ(recebe(c.dadevi), Bytes(100, numero - 1));
    ASSERT_TRUE(responde(50));
    EXPECT_EQ(c.espia_dadevi.escritos(), escritos);
    c.dadevi.interromper_envio();
    EXPECT_FALSE(responde(51));
    const Bytes ultimo = aleatorio(30);
    ASSERT_TRUE(c.dadevi.enviar(ultimo.data(), ultimo.size(), true));
    ASSERT_TRUE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_EQ(r, ultimo);
    EXPECT_TRUE(final);
}

// An answer held while another sender is stuck on a peer that reads nothing: the reader
// does not wait for that send (the peer may be waiting for what the reader reads), and the
// stuck sender takes the held answer along once the peer reads again. Without spies, which
// would tie reads to the stuck write.
TEST(Canal, RespostaAdiadaNaoPrendeOLeitorAtrasDeUmEnvioPreso) {
    Ligacao l = ligar();
    Par par = par_estabelecido();
    Canal dadevi(*l.dadevi), visitante(*l.visitante);
    dadevi.definir_contexto(par.dadevi.get());
    visitante.definir_contexto(par.visitante.get());
    const Bytes p1(100, 1), p2(100, 2), seguinte(100, 3), resposta(12, 9);
    ASSERT_TRUE(visitante.enviar(p1.data(), p1.size(), false));
    ASSERT_TRUE(visitante.enviar(p2.data(), p2.size(), false));
    const auto limite = std::chrono::steady_clock::now() + 10s;
    while (l.dadevi->bytes_a_ler() < 2 * (4 + 100 + 17) &&
           std::chrono::steady_clock::now() < limite) {
        std::this_thread::yield();
    }
    // More than the socket buffers take while the peer reads nothing (a few MiB).
    const Bytes enorme = aleatorio(TAMANHO_MAXIMO_PACOTE);
    auto preso = std::async(std::launch::async,
                            [&] { return dadevi.enviar(enorme.data(), enorme.size(), false); });
    // Its first bytes reached the peer: it holds the send lock until the peer reads the rest.
    while (l.visitante->bytes_a_ler() == 0 && std::chrono::steady_clock::now() < limite) {
        std::this_thread::yield();
    }
    ASSERT_NE(preso.wait_for(0s), std::future_status::ready) << "the large send was not held";
    EXPECT_EQ(recebe(dadevi), p1);
    ASSERT_TRUE(dadevi.enviar_adiavel(resposta.data(), resposta.size()));  // p2 waits
    EXPECT_EQ(recebe(dadevi), p2);
    // The reader's next receive must get as far as reading the socket, with nothing there
    // yet: seen in the system call its thread is blocked in.
    std::atomic<pid_t> tid{0};
    Bytes lido;
    std::thread leitor([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        lido = recebe(dadevi);
    });
    bool lendo = false;
    const auto limite_leitor = std::chrono::steady_clock::now() + 10s;
    while (!lendo && std::chrono::steady_clock::now() < limite_leitor) {
        std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
        long numero = -1;
        lendo = tid.load() != 0 && (f >> numero) && numero == SYS_recvfrom;
        std::this_thread::yield();
    }
    EXPECT_TRUE(lendo) << "the reader waited for the stuck sender";
    ASSERT_TRUE(visitante.enviar(seguinte.data(), seguinte.size(), false));
    EXPECT_EQ(recebe(visitante), enorme);
    EXPECT_EQ(recebe(visitante), resposta);
    EXPECT_TRUE(preso.get());
    leitor.join();
    EXPECT_EQ(lido, seguinte);
}

// With two buffers, a packet up to the limit lands in the small one and a larger one in the
// large one, the other keeping its buffer and bytes.
TEST(Canal, DoisBuffersSeparamPacotesPeloTamanho) {
    Canais c;
    constexpr size_t LIMITE = 1000;
    Bytes pequeno(3, 0x11), grande(5, 0x22);
    for (const size_t n : {size_t{0}, size_t{1}, LIMITE, LIMITE + 1, size_t{300000}, size_t{20}}) {
        SCOPED_TRACE(n);
        const Bytes p = n == 0 ? Bytes{} : aleatorio(n);
        const uint8_t vazio = 0;
        ASSERT_TRUE(c.visitante.enviar(p.empty() ? &vazio : p.data(), p.size(), false));
        const Bytes antes_pequeno = pequeno, antes_grande = grande;
        bool final = true, no_grande = n <= LIMITE;
        ASSERT_TRUE(
            c.dadevi.receber(pequeno, grande, LIMITE, TAMANHO_MAXIMO_PACOTE, final, no_grande));
        EXPECT_FALSE(final);
        EXPECT_EQ(no_grande, n > LIMITE);
        EXPECT_EQ(no_grande ? grande : pequeno, p);
        EXPECT_EQ(no_grande ? pequeno : grande, no_grande ? antes_pequeno : antes_grande);
    }
}

// One flipped ciphertext byte fails that packet and every later one, genuine or not.
TEST(Canal, ByteAdulteradoEncerraARecepcao) {
    Canais c;
    const Bytes p1 = aleatorio(5000), p2 = aleatorio(5000), p3 = aleatorio(5000);
    // Second message: after the first (4 + 5017 bytes) and its own prefix.
    c.espia_dadevi.adulterar_byte(4 + 5017 + 4 + 2500);
    ASSERT_TRUE(c.dadevi.enviar(p1.data(), p1.size(), false));
    ASSERT_TRUE(c.dadevi.enviar(p2.data(), p2.size(), false));
    ASSERT_TRUE(c.dadevi.enviar(p3.data(), p3.size(), false));
    Bytes r;
    bool final = false;
    ASSERT_TRUE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_EQ(r, p1);
    EXPECT_FALSE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_FALSE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_FALSE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
}

TEST(Canal, FinalImpedeNovosEnvios) {
    Canais c;
    const Bytes p = aleatorio(100);
    ASSERT_TRUE(c.visitante.enviar(p.data(), p.size(), true));
    const size_t escritos = c.espia_visitante.escritos();
    EXPECT_FALSE(c.visitante.enviar(p.data(), p.size(), false));
    EXPECT_FALSE(c.visitante.enviar(p.data(), p.size(), true));
    EXPECT_EQ(c.espia_visitante.escritos(), escritos);
    Bytes r;
    bool final = false;
    ASSERT_TRUE(c.dadevi.receber(r, MAXIMO_PACOTE_VISITANTE, final));
    EXPECT_TRUE(final);
    EXPECT_EQ(r, p);
    // The other direction is still open.
    ASSERT_TRUE(c.dadevi.enviar(p.data(), p.size(), false));
    ASSERT_TRUE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_FALSE(final);
}

// The end asked for while a send may be stuck: with none under way nothing is cut, and
// the final packet still goes out whole while every other send fails at once; a send the
// peer is taking is let finish, so the final packet still follows it; a send blocked on a
// peer that does not read is let out after the wait.
TEST(Canal, InterromperEnvio) {
    const Bytes p = aleatorio(100);
    {
        Canais c;
        c.dadevi.interromper_envio();
        const size_t escritos = c.espia_dadevi.escritos();
        EXPECT_FALSE(c.dadevi.enviar(p.data(), p.size(), false));
        EXPECT_EQ(c.espia_dadevi.escritos(), escritos);
        ASSERT_TRUE(c.dadevi.enviar(p.data(), p.size(), true));
        Bytes r;
        bool final = false;
        ASSERT_TRUE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
        EXPECT_TRUE(final);
        EXPECT_EQ(r, p);
    }
    {
        Canais c;
        // Far more than both socket buffers hold: it waits for a reader that never comes.
        const Bytes grande(TAMANHO_MAXIMO_PACOTE, 0x44);
        auto envio = std::async(std::launch::async, [&] {
            for (int i = 0; i < 4; ++i) {
                if (!c.dadevi.enviar(grande.data(), grande.size(), false)) {
                    return false;
                }
            }
            return true;
        });
        struct Soltar {
            Canais& c;
            ~Soltar() { c.ligacao.dadevi->fechar(); }
        } soltar{c};
        // The first bytes arriving show the send holds the channel.
        Bytes inicio(4);
        ASSERT_TRUE(c.ligacao.visitante->ler(inicio.data(), inicio.size()));
        c.dadevi.interromper_envio();
        ASSERT_EQ(envio.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(envio.get());
        // Its sending side is over, even for a final packet.
        EXPECT_FALSE(c.dadevi.enviar(p.data(), p.size(), true));
    }
    {
        Canais c;
        const Bytes grande(TAMANHO_MAXIMO_PACOTE, 0x55);
        std::promise<void> corpo_saindo;
        bool avisou = false;
        c.espia_dadevi.ao_escrever = [&](size_t tamanho) {
            if (tamanho > p.size() && !avisou) {
                avisou = true;
                corpo_saindo.set_value();
            }
        };
        auto envio = std::async(std::launch::async, [&] {
            return c.dadevi.enviar(grande.data(), grande.size(), false);
        });
        struct Soltar {
            Canais& c;
            ~Soltar() { c.ligacao.dadevi->fechar(); }
        } soltar{c};
        ASSERT_EQ(corpo_saindo.get_future().wait_for(5s), std::future_status::ready);
        Bytes r;
        bool final = false;
        auto leitura = std::async(std::launch::async, [&] {
            return c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final);
        });
        // More than the socket buffers hold: the send is still under way here, and ends only
        // as the technician's side reads.
        c.dadevi.interromper_envio(10s);
        EXPECT_TRUE(envio.get());
        ASSERT_TRUE(leitura.get());
        EXPECT_EQ(r, grande);
        ASSERT_TRUE(c.dadevi.enviar(p.data(), p.size(), true));
        ASSERT_TRUE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
        EXPECT_TRUE(final);
        EXPECT_EQ(r, p);
    }
}

TEST(Canal, SemContextoNadaEEscritoNemLido) {
    Canais c(false);
    const Bytes p = aleatorio(64);
    EXPECT_FALSE(c.dadevi.enviar(p.data(), p.size(), false));
    EXPECT_FALSE(c.dadevi.enviar(p.data(), p.size(), true));
    EXPECT_FALSE(c.dadevi.enviar_resposta_sessao(1, 0, 800, 600));
    EXPECT_EQ(c.espia_dadevi.escritos(), 0u);
    c.escrever_cru(prefixo(40));
    Bytes r;
    bool final = false;
    EXPECT_FALSE(c.dadevi.receber(r, MAXIMO_PACOTE_VISITANTE, final));
    EXPECT_EQ(c.espia_dadevi.lidos(), 0u);
}

// A prefix outside the limits fails at once: only its 4 bytes are taken from the wire
// and what follows is still there.
TEST(Canal, PrefixoForaDosLimites) {
    struct Caso {
        const char* nome;
        uint32_t prefixo;
        bool cifrado;
        size_t maximo;
    };
    const std::vector<Caso> casos = {
        {"7 claro", 7, false, MAXIMO_PACOTE_HANDSHAKE},
        {"7 cifrado", 7, true, TAMANHO_MAXIMO_PACOTE},
        {"16.777.242 claro", 16777242, false, TAMANHO_MAXIMO_CORPO},
        {"16.777.242 cifrado", 16777242, true, TAMANHO_MAXIMO_PACOTE},
        {"300 no handshake", 300, false, MAXIMO_PACOTE_HANDSHAKE},
        {"acima do máximo + 17", MAXIMO_PACOTE_VISITANTE + 18, true, MAXIMO_PACOTE_VISITANTE},
    };
    const Bytes resto = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        Canais c(caso.cifrado);
        Bytes envio = prefixo(caso.prefixo);
        envio.insert(envio.end(), resto.begin(), resto.end());
        c.escrever_cru(envio);
        Bytes r;
        bool final = false;
        EXPECT_FALSE(caso.cifrado ? c.dadevi.receber(r, caso.maximo, final)
                                  : c.dadevi.receber_claro(r, caso.maximo));
        EXPECT_EQ(c.espia_dadevi.lidos(), 4u);
        Bytes depois(resto.size());
        ASSERT_TRUE(c.ligacao.dadevi->ler(depois.data(), depois.size()));
        EXPECT_EQ(depois, resto);
    }
}

// The smallest bodies: 17 bytes is an empty packet (its parser refuses it later), 16
// bytes cannot be a message at all.
TEST(Canal, CorposMinimos) {
    Canais c;
    const uint8_t nada = 0;
    ASSERT_TRUE(c.dadevi.enviar(&nada, 0, false));
    EXPECT_EQ(c.espia_dadevi.escritos(), 4u + 17u);
    Bytes r(5, 5);
    bool final = true;
    ASSERT_TRUE(c.visitante.receber(r, TAMANHO_MAXIMO_PACOTE, final));
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(final);

    Bytes dezesseis = prefixo(16);
    dezesseis.resize(4 + 16, 0x42);
    c.escrever_cru(dezesseis);
    EXPECT_FALSE(c.dadevi.receber(r, MAXIMO_PACOTE_VISITANTE, final));
    EXPECT_EQ(c.espia_dadevi.lidos(), 4u + 16u);
}

// The limits are inclusive: a packet of exactly the maximum passes both ways.
TEST(Canal, MaximosInclusivos) {
    Canais c;
    const Bytes grande = aleatorio(MAXIMO_PACOTE_VISITANTE);
    ASSERT_TRUE(c.visitante.enviar(grande.data(), grande.size(), false));
    Bytes r;
    bool final = false;
    ASSERT_TRUE(c.dadevi.receber(r, MAXIMO_PACOTE_VISITANTE, final));
    EXPECT_EQ(r, grande);

    const Bytes ola = aleatorio(MAXIMO_PACOTE_HANDSHAKE);
    Canais claro(false);
    ASSERT_TRUE(claro.visitante.enviar_claro(ola.data(), ola.size()));
    ASSERT_TRUE(claro.dadevi.receber_claro(r, MAXIMO_PACOTE_HANDSHAKE));
    EXPECT_EQ(r, ola);
}

TEST(Canal, ConexaoFechadaFalha) {
    Canais c;
    c.ligacao.visitante->fechar();
    const Bytes p = aleatorio(10);
    EXPECT_FALSE(c.visitante.enviar(p.data(), p.size(), false));
    Bytes r;
    bool final = false;
    EXPECT_FALSE(c.dadevi.receber(r, MAXIMO_PACOTE_VISITANTE, final));
    EXPECT_FALSE(c.visitante.receber_claro(r, MAXIMO_PACOTE_HANDSHAKE));
}

namespace {

// Keeps every byte written to it: the wire bytes of packets made without a peer.
class ConexaoGravadora final : public Conexao {
  public:
    bool escrever(const uint8_t* dados, size_t tamanho) override {
        bytes.insert(bytes.end(), dados, dados + tamanho);
        return true;
    }
    bool ler(uint8_t*, size_t) override { return false; }
    void definir_timeout(int64_t) override {}
    void fechar() override {}
    std::string endereco_dazovo() const override { return "gravadora"; }
    Bytes bytes;
};

}  // namespace

// A peer that sends a stream of packets one byte per write, or stops in the middle of one
// (in its prefix, right after it, in its body, one byte short) and closes: the receiver gets
// every whole packet as sent and then a failure, never a packet made of what did come.
TEST(Canal, FluxoAosPoucosOuCortadoEntregaSoPacotesInteiros) {
    struct Caso {
        const char* nome;
        std::vector<size_t> tamanhos;
        size_t corte_no_terceiro;  // bytes of the third packet sent; SIZE_MAX: all of it
        bool byte_a_byte;
    };
    constexpr size_t TUDO = SIZE_MAX;
    const std::vector<Caso> casos = {
        {"um byte por escrita", {0, 1, 40, 3000}, TUDO, true},
        {"cortado no prefixo", {0, 1, 40, 3000}, 2, false},
        {"cortado no prefixo, byte a byte", {0, 1, 40, 3000}, 3, true},
        {"cortado logo após o prefixo", {0, 1, 40, 3000}, 4, false},
        {"cortado no corpo", {0, 1, 40, 3000}, 4 + 20, false},
        {"cortado no corpo, byte a byte", {0, 1, 40, 3000}, 4 + 20, true},
        {"falta o último byte", {100, 5000, 300000}, 4 + 300000 + 17 - 1, false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        Par par = par_estabelecido();
        ConexaoGravadora gravadora;
        Canal origem(gravadora);
        origem.definir_contexto(par.dadevi.get());
        std::vector<Bytes> pacotes;
        size_t antes_do_terceiro = 0;
        for (size_t i = 0; i < caso.tamanhos.size(); ++i) {
            if (i == 2) {
                antes_do_terceiro = gravadora.bytes.size();
            }
            pacotes.push_back(caso.tamanhos[i] == 0 ? Bytes{} : aleatorio(caso.tamanhos[i]));
            const uint8_t vazio = 0;
            const Bytes& p = pacotes.back();
            ASSERT_TRUE(origem.enviar(p.empty() ? &vazio : p.data(), p.size(), false));
        }
        const size_t enviar = caso.corte_no_terceiro == TUDO
                                  ? gravadora.bytes.size()
                                  : antes_do_terceiro + caso.corte_no_terceiro;
        const size_t inteiros = caso.corte_no_terceiro == TUDO ? pacotes.size() : 2;

        Ligacao l = ligar();
        Canal destino(*l.dadevi);
        destino.definir_contexto(par.visitante.get());
        std::thread par_hostil([&] {
            const uint8_t* b = gravadora.bytes.data();
            bool escrito = true;
            if (caso.byte_a_byte) {
                for (size_t i = 0; i < enviar && escrito; ++i) {
                    escrito = l.visitante->escrever(b + i, 1);
                }
            } else {
                escrito = l.visitante->escrever(b, enviar);
            }
            EXPECT_TRUE(escrito);
            l.visitante->encerrar_envio();
        });
        // The writer is joined however the receiving ends: closing this end releases it.
        [&] {
            Bytes r;
            bool final = false;
            for (size_t i = 0; i < inteiros; ++i) {
                ASSERT_TRUE(destino.receber(r, TAMANHO_MAXIMO_PACOTE, final)) << "pacote " << i;
                EXPECT_EQ(r, pacotes[i]) << "pacote " << i;
            }
            if (inteiros < pacotes.size()) {
                r.assign(7, 7);
                EXPECT_FALSE(destino.receber(r, TAMANHO_MAXIMO_PACOTE, final));
            }
        }();
        l.dadevi->fechar();
        par_hostil.join();
    }
}
