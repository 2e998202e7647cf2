// A private network namespace for one test (root only), with helpers to add virtual
// interfaces and to run code inside it on a thread of its own.
#pragma once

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

#include "testes/comum/processo.h"

namespace kiv::testes {

// Runs `tarefa` on a new thread that first calls `entrar` (which enters namespaces, so only
// that thread changes). Returns the system's error text when `entrar` failed.
inline std::optional<std::string> em_thread_isolada(const std::function<bool()>& entrar,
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

    // `ip -n <namespace> argumentos...`, which must succeed.
    void ip(std::vector<std::string> argumentos) {
        argumentos.insert(argumentos.begin(), {"ip", "-n", nome_});
        std::string linha;
        for (const auto& a : argumentos) {
            linha += a + " ";
        }
        ASSERT_EQ(rodar(argumentos).codigo, 0) << linha;
    }

    // A virtual interface with no hardware behind it, left down. "dummy" is the natural
    // kind; kernels built without it still have bridges or ifb, alike for addresses.
    void criar_interface(const std::string& interface) {
        for (const char* tipo : {"dummy", "bridge", "ifb"}) {
            if (rodar({"ip", "-n", nome_, "link", "add", interface, "type", tipo}).codigo == 0) {
                return;
            }
        }
        FAIL() << "nenhum tipo de interface virtual disponível para " << interface;
    }

    // Runs `tarefa` on a thread inside the namespace; a failure to enter fails the test.
    void dentro(const std::function<void()>& tarefa) {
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
            tarefa);
        EXPECT_FALSE(erro.has_value()) << "setns: " << erro.value_or("");
    }

  private:
    std::string nome_;
    bool criado_ = false;
};

}  // namespace kiv::testes
