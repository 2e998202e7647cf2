// The SHA-256 of transferred files: the running digest alone, fed the way the transfers
// feed it, and the digest two managers agree on over a real channel, both checked against
// the system's own sha256sum program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/descritor.h"
#include "testes/comum/processo.h"
#include "testes/transferencias/teste_gerenciador_enlace.h"
#include "transferencias/armazenamento.h"
#include "transferencias/resumo_sha256.h"

using namespace kiv::transferencias;
using namespace kiv::testes;
namespace fs = std::filesystem;

namespace {

using kiv::contrato::DirecaoTransferencia;
constexpr auto SAIDA = DirecaoTransferencia::saida;  // a file this side sends
constexpr auto ENTRADA = DirecaoTransferencia::entrada;

struct Arquivo {
    const char* nome;
    std::size_t tamanho;
};
const std::vector<Arquivo> ARQUIVOS = {
    {"vazio.bin", 0},
    {"um-byte.bin", 1},
    {"um-mib-menos-um.bin", 1048576 - 1},
    {"tres-mib-e-123.bin", 3 * 1048576 + 123},
};

// The 64 hex digits sha256sum prints for the file.
std::string sha256sum(const fs::path& caminho) {
    const ResultadoComando r = rodar({"sha256sum", "-b", caminho.string()});
    EXPECT_EQ(r.codigo, 0) << r.saida;
    return r.saida.substr(0, std::min<std::size_t>(64, r.saida.size()));
}

// Random bytes; none for an empty file (the shared helper wants at least one).
Bytes aleatorios(std::size_t n) {
    return n == 0 ? Bytes{} : bytes_aleatorios(n);
}

struct ArquivoGravado {
    Bytes dados;
    fs::path caminho;
    std::string esperado;  // what sha256sum says of it
};
// The table's file, written into `pasta` with random bytes.
ArquivoGravado gravar_arquivo(const PastaTemporaria& pasta, const Arquivo& a) {
    ArquivoGravado g{aleatorios(a.tamanho), pasta.caminho() / a.nome, {}};
    gravar(g.caminho, g.dados);
    g.esperado = sha256sum(g.caminho);
    return g;
}

std::string hex_de(const ResumoSha256& h) {
    Bytes d(TAMANHO_RESUMO_SHA256);
    h.digesto(d.data());
    return hex(d);
}

TEST(ResumoSha256, ArquivosEmPedacosDaTransferenciaBatemComSha256sum) {
    PastaTemporaria pasta;
    for (const Arquivo& a : ARQUIVOS) {
        SCOPED_TRACE(a.nome);
        const auto [dados, p, esperado] = gravar_arquivo(pasta, a);
        ASSERT_EQ(esperado.size(), 64u);

        // In the transfers' chunks, and in uneven pieces that cut OpenSSL's 64-byte blocks.
        for (const std::size_t pedaco : {std::size_t{TAMANHO_BLOCO_TRANSFERENCIA}, std::size_t{1},
                                         std::size_t{63}, std::size_t{100003}}) {
            if (pedaco == 1 && a.tamanho > 65536) {
                continue;  // byte by byte is shown on the small files
            }
            SCOPED_TRACE(pedaco);
            ResumoSha256 h;
            for (std::size_t i = 0; i < dados.size(); i += pedaco) {
                h.atualizar(dados.data() + i, std::min(pedaco, dados.size() - i));
            }
            EXPECT_EQ(hex_de(h), esperado);
            EXPECT_EQ(hex_de(h), esperado) << "reading the digest changed the state";
        }
    }
}

// The digest on its own thread, fed as the transfers feed it: chunks copied into its ring
// (files larger than the ring wrap around it many times), a digest read in the middle
// without stopping, a thread ended and started again, a restart.
TEST(ResumoSha256Paralelo, ArquivosBatemComSha256sumComODigestoNoMeio) {
    PastaTemporaria pasta;
    for (const Arquivo& a : ARQUIVOS) {
        SCOPED_TRACE(a.nome);
        const auto [dados, p, esperado] = gravar_arquivo(pasta, a);
        for (const std::size_t pedaco :
             {std::size_t{TAMANHO_BLOCO_TRANSFERENCIA}, std::size_t{1000003},
              ResumoSha256Paralelo::CAPACIDADE_ANEL + 1}) {
            SCOPED_TRACE(pedaco);
            ResumoSha256Paralelo h;
            ResumoSha256 meio;
            for (std::size_t i = 0; i < dados.size(); i += pedaco) {
                const std::size_t n = std::min(pedaco, dados.size() - i);
                h.atualizar(dados.data() + i, n);
                if (i == 0) {
                    meio.atualizar(dados.data(), n);
                    Bytes d(TAMANHO_RESUMO_SHA256);
                    h.digesto(d.data());
                    EXPECT_EQ(hex(d), hex_de(meio));
                }
                if (i == pedaco) {
                    h.concluir();  // the thread ends; the next chunk starts another
                }
            }
            Bytes d(TAMANHO_RESUMO_SHA256);
            h.digesto(d.data());
            EXPECT_EQ(hex(d), esperado);
            h.concluir();
            h.digesto(d.data());
            EXPECT_EQ(hex(d), esperado);
        }
    }
    ResumoSha256Paralelo h;
    const Bytes x = bytes_aleatorios(3 * 65536);
    h.atualizar(x.data(), x.size());
    h.reiniciar();
    h.atualizar(nullptr, 5);
    Bytes d(TAMANHO_RESUMO_SHA256);
    h.digesto(d.data());
    EXPECT_EQ(hex(d), hex(sha256({})));
}

// Chunks handed over in their packet buffers, as the receiving thread hands them: the
// buffer the caller gets back is at once filled with other bytes, as the next packet is
// received into it, so a buffer given back while its bytes still waited would change the
// digest and the file. Files larger than every piece together, chunks at an offset inside
// their buffer, a digest in the middle, copies mixed in, a thread ended and started again.
TEST(ResumoSha256Paralelo, BlocosEntreguesSemCopiaBatemComSha256sum) {
    PastaTemporaria pasta;
    constexpr std::size_t CABECALHO = 17;  // a data packet's bytes before the chunk
    for (const Arquivo& a : ARQUIVOS) {
        SCOPED_TRACE(a.nome);
        const auto [dados, p, esperado] = gravar_arquivo(pasta, a);
        for (const std::size_t pedaco :
             {std::size_t{TAMANHO_BLOCO_TRANSFERENCIA}, std::size_t{777}}) {
            SCOPED_TRACE(pedaco);
            auto parcial = ArquivoParcial::criar(pasta.caminho(), "recebido.bin");
            ASSERT_TRUE(parcial);
            ResumoSha256Paralelo h;
            h.definir_gravacao(parcial.get());
            ResumoSha256 meio;
            Bytes pacote;
            std::size_t vez = 0;
            for (std::size_t i = 0; i < dados.size(); i += pedaco, ++vez) {
                const std::size_t n = std::min(pedaco, dados.size() - i);
                if (vez % 5 == 3) {
                    h.atualizar(dados.data() + i, n);
                } else {
                    pacote.resize(CABECALHO + n);
                    std::fill_n(pacote.begin(), CABECALHO, std::uint8_t{0xEE});
                    std::copy_n(dados.begin() + static_cast<std::ptrdiff_t>(i), n,
                                pacote.begin() + CABECALHO);
                    h.entregar(pacote, CABECALHO, n);
                    // What a receive into the buffer given back does.
                    std::fill(pacote.begin(), pacote.end(), std::uint8_t{0xA5});
                }
                if (vez == 1) {
                    meio.atualizar(dados.data(), i + n);
                    Bytes d(TAMANHO_RESUMO_SHA256);
                    h.digesto(d.data());
                    EXPECT_EQ(hex(d), hex_de(meio));
                }
                if (vez == 2) {
                    h.concluir();  // the thread ends; the next chunk starts another
                }
            }
            Bytes d(TAMANHO_RESUMO_SHA256);
            h.digesto(d.data());
            EXPECT_FALSE(h.gravacao_falhou());
            EXPECT_EQ(hex(d), esperado);
            h.concluir();
            const auto final = parcial->concluir();
            ASSERT_TRUE(final);
            EXPECT_EQ(sha256sum(*final), esperado);
            fs::remove(*final);
        }
    }
    // Out of range, or empty: nothing is taken and the buffer stays the caller's.
    ResumoSha256Paralelo h;
    Bytes b(10, 1);
    const std::uint8_t* const antes = b.data();
    h.entregar(b, 4, 7);
    h.entregar(b, 11, 0);
    h.entregar(b, 3, 0);
    EXPECT_EQ(b.data(), antes);
    Bytes d(TAMANHO_RESUMO_SHA256);
    h.digesto(d.data());
    EXPECT_EQ(hex(d), hex(sha256({})));
}

// Destroyed while bytes still wait in the ring: the thread hashes them and ends.
TEST(ResumoSha256Paralelo, DestruidoComBytesNoAnel) {
    const Bytes x = bytes_aleatorios(4 * ResumoSha256Paralelo::CAPACIDADE_ANEL);
    for (int vez = 0; vez < 5; ++vez) {
        ResumoSha256Paralelo h;
        h.atualizar(x.data(), x.size());
    }
}

// The outgoing file read ahead on its own thread: taken in the transfer's chunks, in odd
// pieces that wrap the ring at uneven places, and slowly (the taker yields between pieces,
// so the reader fills the ring and sleeps), the bytes are the file's and the digest is
// sha256sum's.
TEST(LeituraComResumo, BytesEDigestoBatemComOArquivoESha256sum) {
    PastaTemporaria pasta;
    for (const Arquivo& a : ARQUIVOS) {
        SCOPED_TRACE(a.nome);
        const auto [dados, p, esperado] = gravar_arquivo(pasta, a);
        for (const std::size_t pedaco :
             {std::size_t{TAMANHO_BLOCO_TRANSFERENCIA}, std::size_t{100003}, std::size_t{7}}) {
            if (pedaco == 7 && a.tamanho > 65536 * 16) {
                continue;
            }
            for (const bool devagar : {false, true}) {
                SCOPED_TRACE(std::to_string(pedaco) + (devagar ? " devagar" : ""));
                kiv::base::Descritor d(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_TRUE(d.valido());
                LeituraComResumo l;
                l.iniciar(d.get(), static_cast<std::int64_t>(a.tamanho));
                Bytes lidos;
                Bytes bloco(pedaco);
                for (;;) {
                    const std::int64_t r = l.ler(bloco.data(), bloco.size());
                    ASSERT_GE(r, 0);
                    if (r == 0) {
                        break;
                    }
                    lidos.insert(lidos.end(), bloco.begin(), bloco.begin() + r);
                    if (devagar) {
                        std::this_thread::yield();
                    }
                }
                EXPECT_TRUE(lidos == dados);
                Bytes digesto(TAMANHO_RESUMO_SHA256);
                l.digesto(digesto.data());
                EXPECT_EQ(hex(digesto), esperado);
            }
        }
    }
}

// Told more than the file holds (it shrank after it was measured), the reader stops at its
// end: the taker gets what there was, then 0. Told less, it reads no further than told.
TEST(LeituraComResumo, FimDoArquivoLimiteEParada) {
    PastaTemporaria pasta;
    const Bytes dados = bytes_aleatorios(3 * 65536 + 5);
    const fs::path p = pasta.caminho() / "a.bin";
    gravar(p, dados);
    {
        kiv::base::Descritor d(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        LeituraComResumo l;
        l.iniciar(d.get(), static_cast<std::int64_t>(dados.size()) + 1000);
        Bytes b(dados.size() + 1000);
        EXPECT_EQ(l.ler(b.data(), b.size()), static_cast<std::int64_t>(dados.size()));
        EXPECT_EQ(l.ler(b.data(), b.size()), 0);
        Bytes digesto(TAMANHO_RESUMO_SHA256);
        l.digesto(digesto.data());
        EXPECT_EQ(hex(digesto), hex(sha256(dados)));
    }
    {
        kiv::base::Descritor d(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        LeituraComResumo l;
        l.iniciar(d.get(), 65536);
        Bytes b(dados.size());
        EXPECT_EQ(l.ler(b.data(), b.size()), 65536);
        Bytes digesto(TAMANHO_RESUMO_SHA256);
        l.digesto(digesto.data());
        EXPECT_EQ(hex(digesto), hex(sha256(Bytes(dados.begin(), dados.begin() + 65536))));
    }
    {
        // Stopped with bytes still to read and the ring full: later takes fail, and the
        // digest does not wait for bytes that will never be read.
        kiv::base::Descritor d(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        LeituraComResumo l;
        l.iniciar(d.get(), static_cast<std::int64_t>(dados.size()));
        Bytes b(65536);
        EXPECT_EQ(l.ler(b.data(), b.size()), 65536);
        l.pedir_parada();
        EXPECT_EQ(l.ler(b.data(), b.size()), -1);
        l.parar();
        Bytes digesto(TAMANHO_RESUMO_SHA256);
        l.digesto(digesto.data());
    }
    {
        // A read the system refuses (nothing to read yet on a non-blocking pipe) is an error
        // for the taker, also one already waiting for bytes.
        int tubo[2];
        ASSERT_EQ(::pipe2(tubo, O_CLOEXEC | O_NONBLOCK), 0);
        kiv::base::Descritor leitura(tubo[0]), escrita(tubo[1]);
        LeituraComResumo l;
        l.iniciar(leitura.get(), 1000);
        std::uint8_t c[10];
        EXPECT_EQ(l.ler(c, sizeof c), -1);
    }
}

// Incoming: the digest's thread writes the partial file before it hashes. Written whole, the
// file holds the bytes; a write the system refuses (the file size limit) shows in
// gravacao_falhou once the digest has been read, and the file refuses later writes.
TEST(ResumoSha256Paralelo, GravaOArquivoParcialEContaAFalha) {
    PastaTemporaria pasta;
    const Bytes dados = bytes_aleatorios(3 * 1048576 + 123);
    {
        auto parcial = ArquivoParcial::criar(pasta.caminho(), "inteiro.bin");
        ASSERT_TRUE(parcial);
        ResumoSha256Paralelo h;
        h.definir_gravacao(parcial.get());
        for (std::size_t i = 0; i < dados.size(); i += TAMANHO_BLOCO_TRANSFERENCIA) {
            h.atualizar(dados.data() + i, std::min(TAMANHO_BLOCO_TRANSFERENCIA, dados.size() - i));
        }
        Bytes digesto(TAMANHO_RESUMO_SHA256);
        h.digesto(digesto.data());
        EXPECT_FALSE(h.gravacao_falhou());
        EXPECT_EQ(hex(digesto), hex(sha256(dados)));
        const auto final = parcial->concluir();
        ASSERT_TRUE(final);
        EXPECT_EQ(sha256sum(*final), hex(sha256(dados)));
    }
    {
        auto parcial = ArquivoParcial::criar(pasta.caminho(), "cortado.bin");
        ASSERT_TRUE(parcial);
        // Beyond the limit a write fails with EFBIG instead of raising the signal.
        const auto anterior = std::signal(SIGXFSZ, SIG_IGN);
        rlimit antes{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &antes), 0);
        rlimit limite = antes;
        limite.rlim_cur = 1048576 + 1000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limite), 0);
        ResumoSha256Paralelo h;
        h.definir_gravacao(parcial.get());
        for (std::size_t i = 0; i < dados.size(); i += TAMANHO_BLOCO_TRANSFERENCIA) {
            h.atualizar(dados.data() + i, std::min(TAMANHO_BLOCO_TRANSFERENCIA, dados.size() - i));
        }
        Bytes digesto(TAMANHO_RESUMO_SHA256);
        h.digesto(digesto.data());
        EXPECT_TRUE(h.gravacao_falhou());
        EXPECT_EQ(hex(digesto), hex(sha256(dados)));
        h.concluir();
        ::setrlimit(RLIMIT_FSIZE, &antes);
        std::signal(SIGXFSZ, anterior);
        EXPECT_TRUE(parcial->falhou());
        EXPECT_FALSE(parcial->concluir());
        apagar_arquivo_parcial(parcial->caminho());
    }
}

// The transfers copy a running state out of their lock and back; a copy goes on from
// where the original was, without touching it, and a restart forgets everything.
TEST(ResumoSha256, CopiaSegueSozinhaEReinicioEsquece) {
    const Bytes a = bytes_aleatorios(70000), b = bytes_aleatorios(5000);
    ResumoSha256 h;
    h.atualizar(a.data(), a.size());
    ResumoSha256 copia = h;
    copia.atualizar(b.data(), b.size());
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(hex_de(h), hex(sha256(a)));
    EXPECT_EQ(hex_de(copia), hex(sha256(ab)));
    h = copia;
    EXPECT_EQ(hex_de(h), hex(sha256(ab)));
    h.reiniciar();
    EXPECT_EQ(hex_de(h), hex(sha256({})));
    h.atualizar(nullptr, 10);  // ignored
    EXPECT_EQ(hex_de(h), hex(sha256({})));
}

// Each file both ways between two real managers: the receiver verified the sender's
// digest, and both audit records carry what sha256sum computes.
TEST(ResumoSha256, TransferenciasVerificadasComODigestoDoSha256sum) {
    PastaTemporaria pasta;
    Enlace enlace;
    ASSERT_TRUE(enlace.pronto());
    fs::create_directories(pasta.caminho() / "origem");
    auto agente = std::make_unique<Lado>(
        enlace.dadevi(),
        ConfigTransferencias{0, LIMITE_ARQUIVO_PADRAO, pasta.caminho() / "recebidos-agente"},
        pasta.caminho() / "auditoria-agente");
    auto tecnico = std::make_unique<Lado>(
        enlace.visitante(),
        ConfigTransferencias{1, LIMITE_ARQUIVO_PADRAO, pasta.caminho() / "recebidos-tecnico"},
        pasta.caminho() / "auditoria-tecnico");

    const auto final = [](const Lista& l, std::uint32_t id, DirecaoTransferencia direcao) {
        const auto it =
            std::find_if(l.begin(), l.end(), [&](const kiv::contrato::InfoTransferencia& i) {
                return i.id == id && i.direcao == direcao;
            });
        return it != l.end() && !kiv::contrato::transferencia_ativa(it->estado);
    };
    for (const Arquivo& a : ARQUIVOS) {
        const fs::path p = pasta.caminho() / "origem" / a.nome;
        gravar(p, aleatorios(a.tamanho));
        const std::string esperado = sha256sum(p);
        struct Sentido {
            Lado* de;
            Lado* para;
            const char* auditoria_de;
            const char* auditoria_para;
        };
        for (const Sentido& s :
             {Sentido{agente.get(), tecnico.get(), "auditoria-agente", "auditoria-tecnico"},
              Sentido{tecnico.get(), agente.get(), "auditoria-tecnico", "auditoria-agente"}}) {
            SCOPED_TRACE(std::string(a.nome) + " de " + s.auditoria_de);
            std::string erro_envio;
            ASSERT_TRUE(s.de->g().enviar_arquivo(p, erro_envio)) << erro_envio;
            const std::uint32_t id = s.de->g().transferencias().back().id;
            ASSERT_TRUE(s.de->esperar([&](const Lista& l) { return final(l, id, SAIDA); }));
            ASSERT_TRUE(s.para->esperar([&](const Lista& l) { return final(l, id, ENTRADA); }));
            const auto recebidos = s.para->g().transferencias();
            const auto it =
                std::find_if(recebidos.begin(), recebidos.end(),
                             [&](const kiv::contrato::InfoTransferencia& i) { return i.id == id; });
            ASSERT_NE(it, recebidos.end());
            EXPECT_EQ(it->estado, kiv::contrato::TRANSF_CONCLUIDA) << it->mensagem;
            EXPECT_EQ(sha256sum(it->caminho), esperado);
            for (const char* aud : {s.auditoria_de, s.auditoria_para}) {
                const auto r = registros_transferencia(pasta.caminho() / aud);
                ASSERT_FALSE(r.empty());
                EXPECT_EQ(r.back().resultado, "concluido");
                EXPECT_EQ(r.back().sha256, esperado) << aud;
                EXPECT_EQ(r.back().tamanho, a.tamanho);
            }
        }
    }
    enlace.fechar();
    agente.reset();
    tecnico.reset();
}

}  // namespace
