// The local addresses and host name, read from real kernel state: a private network
// namespace with made-up interfaces, and a private host-name namespace. Both need root.
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocolo/conexao.h"
#include "testes/protocolo/rede_isolada.h"

namespace kiv::protocolo {
namespace {

using kiv::testes::em_thread_isolada;

// Each test shapes the isolated network with the inherited helpers, then compares what consultar()
// returns with the exact list expected, so order and duplicates count as well as content.
class EnderecosLocais : public kiv::testes::RedeIsolada {
  protected:
    std::vector<std::string> consultar() {
        std::vector<std::string> resultado;
        // The query has to run through dentro() to see the test's interfaces; the result comes out
        // through the captured reference.
        dentro([&] { resultado = enderecos_locais(); });
        return resultado;
    }
};

TEST_F(EnderecosLocais, SoOEnderecoDaInterfaceLigadaComum) {
    ip({"link", "set", "lo", "up"});
    criar_interface("kiveth0");
    ip({"addr", "add", "192.168.50.10/24", "dev", "kiveth0"});
    ip({"link", "set", "kiveth0", "up"});
    criar_interface("kivauto");
    ip({"addr", "add", "169.254.7.7/16", "dev", "kivauto"});
    ip({"link", "set", "kivauto", "up"});
    criar_interface("kivdesl");
    ip({"addr", "add", "10.9.9.9/24", "dev", "kivdesl"});
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(consultar(), std::vector<std::string>{"192.168.50.10"});
}

TEST_F(EnderecosLocais, OrdemDoSistemaSemRepetirNemIpv6NemLoopback) {
    // Loopback is told by its flag, not by 127.x: this address on lo is left out too.
    ip({"link", "set", "lo", "up"});
    ip({"addr", "add", "10.200.0.1/32", "dev", "lo"});
    criar_interface("kiva");
    ip({"addr", "add", "192.168.50.10/24", "dev", "kiva"});
    ip({"addr", "add", "192.168.51.10/24", "dev", "kiva"});
    // nodad skips duplicate address detection, so the address is usable at once and its absence
    // from the result can't be put down to a tentative state.
    ip({"addr", "add", "fd00::10/64", "dev", "kiva", "nodad"});
    ip({"link", "set", "kiva", "up"});
    criar_interface("kivb");
    ip({"addr", "add", "192.168.50.10/24", "dev", "kivb"});
    ip({"link", "set", "kivb", "up"});
    criar_interface("kivc");
    ip({"addr", "add", "172.16.0.5/16", "dev", "kivc"});
    ip({"link", "set", "kivc", "up"});
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(consultar(),
              (std::vector<std::string>{"192.168.50.10", "192.168.51.10", "172.16.0.5"}));
}

TEST_F(EnderecosLocais, SemInterfacesLigadasListaVazia) {
    criar_interface("kivdesl");
    ip({"addr", "add", "10.9.9.9/24", "dev", "kivdesl"});
    // A failed setup could also give an empty list, and the test would then pass for the wrong
    // reason.
    ASSERT_FALSE(HasFailure());

    EXPECT_TRUE(consultar().empty());
}

TEST(NomeDoComputador, NomeDoSistemaOuComputadorQuandoVazio) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "sem root: não dá para trocar o nome do computador num namespace UTS";
    }
    const std::string maximo(64, 'n');  // the kernel's longest host name
    struct Caso {
        std::string definido;
        std::string esperado;
    };
    // An empty name gives the fallback, an ordinary one comes back unchanged, and the 64-character
    // one must not be cut: with its terminating null it takes 65 bytes.
    for (const Caso& caso :
         {Caso{"", "computador"}, Caso{"estacao-07", "estacao-07"}, Caso{maximo, maximo}}) {
        SCOPED_TRACE(caso.definido);
        std::string obtido;
        auto erro = em_thread_isolada(
            [&] {
                // unshare moves only the calling thread, so the query must share it. The && order
                // matters: sethostname after a failed unshare would rename the real machine.
                return unshare(CLONE_NEWUTS) == 0 &&
                       sethostname(caso.definido.data(), caso.definido.size()) == 0;
            },
            [&] { obtido = nome_do_computador(); });
        ASSERT_FALSE(erro.has_value()) << *erro;
        EXPECT_EQ(obtido, caso.esperado);
    }
}

}  // namespace
}  // namespace kiv::protocolo
