// The local addresses and host name, read from real kernel state: a private network
// namespace with made-up interfaces, and a private host-name namespace. Both need root.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocolo/conexao_tcp.h"
#include "testes/comum/processo.h"

namespace kiv::dadevi {
namespace {

using kiv::testes::rodar;

// Runs `tarefa` on a thread of its own that first enters the namespace(s) given; the rest
// of the process keeps its own. Returns the error text when entering failed.
std::optional<std::string> em_thread_isolada(const std::function<bool()>& entrar,
                                             const std::function<void()>& tarefa) {
    std::optional<std::string> erro;
    std::thread t([&] {
        if (!entrar()) {
            erro = std::strerror(errno);
            return;
        }
        tarefa();
    });
    t.join();
    return erro;
}

// A network namespace of its own for each test, removed at the end.
class RedeIsolada : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "sem root: não dá para criar um namespace de rede (ip netns add)";
        }
        static std::atomic<int> contador{0};
        nome_ = "kivtcp-" + std::to_string(getpid()) + "-" + std::to_string(contador++);
        ASSERT_EQ(rodar({"ip", "netns", "add", nome_}).codigo, 0);
        criado_ = true;
    }
    void TearDown() override {
        if (criado_) {
            rodar({"ip", "netns", "del", nome_});
        }
    }

    void ip(std::vector<std::string> argumentos) {
        argumentos.insert(argumentos.begin(), {"ip", "-n", nome_});
        std::string linha;
        for (const auto& a : argumentos) {
            linha += a + " ";
        }
        ASSERT_EQ(rodar(argumentos).codigo, 0) << linha;
    }

    // A virtual interface with no hardware behind it. "dummy" is the natural kind; kernels
    // built without it still have bridges or ifb, which behave the same for addresses.
    void criar_interface(const std::string& interface) {
        for (const char* tipo : {"dummy", "bridge", "ifb"}) {
            if (rodar({"ip", "-n", nome_, "link", "add", interface, "type", tipo}).codigo == 0) {
                return;
            }
        }
        FAIL() << "nenhum tipo de interface virtual disponível para " << interface;
    }

    std::vector<std::string> consultar() {
        std::vector<std::string> resultado;
        const std::string caminho = "/run/netns/" + nome_;
        auto erro = em_thread_isolada(
            [&] {
                int d = open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
                if (d < 0) {
                    return false;
                }
                bool ok = setns(d, CLONE_NEWNET) == 0;
                close(d);
                return ok;
            },
            [&] { resultado = enderecos_locais(); });
        EXPECT_FALSE(erro.has_value()) << "setns: " << erro.value_or("");
        return resultado;
    }

  private:
    std::string nome_;
    bool criado_ = false;
};

TEST_F(RedeIsolada, SoOEnderecoDaInterfaceLigadaComum) {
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

TEST_F(RedeIsolada, OrdemDoSistemaSemRepetirNemIpv6NemLoopback) {
    // Loopback is told by its flag, not by 127.x: this address on lo is left out too.
    ip({"link", "set", "lo", "up"});
    ip({"addr", "add", "10.200.0.1/32", "dev", "lo"});
    criar_interface("kiva");
    ip({"addr", "add", "192.168.50.10/24", "dev", "kiva"});
    ip({"addr", "add", "192.168.51.10/24", "dev", "kiva"});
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

TEST_F(RedeIsolada, SemInterfacesLigadasListaVazia) {
    criar_interface("kivdesl");
    ip({"addr", "add", "10.9.9.9/24", "dev", "kivdesl"});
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
    for (const Caso& caso :
         {Caso{"", "computador"}, Caso{"estacao-07", "estacao-07"}, Caso{maximo, maximo}}) {
        SCOPED_TRACE(caso.definido);
        std::string obtido;
        auto erro = em_thread_isolada(
            [&] {
                return unshare(CLONE_NEWUTS) == 0 &&
                       sethostname(caso.definido.data(), caso.definido.size()) == 0;
            },
            [&] { obtido = nome_do_computador(); });
        ASSERT_FALSE(erro.has_value()) << *erro;
        EXPECT_EQ(obtido, caso.esperado);
    }
}

}  // namespace
}  // namespace kiv::dadevi
