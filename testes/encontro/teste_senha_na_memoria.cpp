// The technician's password does not outlive its check in the server: once the login was
// answered, no writable page of the real kiv-dazovo-servidor process holds it — neither the
// TLS layer's record, nor the WebSocket stream's own read buffer, nor the message buffer,
// nor the parser's copies. The pages are read through /proc, as a memory dump would be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testes/apoio/encontro/servidor_real.h"

namespace kiv::testes {
namespace {

using namespace std::chrono_literals;

// Every place in the process's writable mappings where `agulha` occurs ("inicio-fim nome").
std::vector<std::string> achar_na_memoria(pid_t pid, const std::string& agulha) {
    std::vector<std::string> achados;
    std::ifstream mapas("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0 || !mapas)
        return {"sem acesso à memória do processo"};
    std::vector<char> bloco(1 << 20);
    for (std::string linha; std::getline(mapas, linha);) {
        std::istringstream campos(linha);
        std::string faixa, permissoes, deslocamento, dispositivo, inode, nome;
        campos >> faixa >> permissoes >> deslocamento >> dispositivo >> inode >> nome;
        if (permissoes.size() < 2 || permissoes[0] != 'r' || permissoes[1] != 'w' ||
            nome == "[vvar]" || nome == "[vsyscall]")
            continue;
        const size_t traco = faixa.find('-');
        const uint64_t inicio = std::stoull(faixa.substr(0, traco), nullptr, 16);
        const uint64_t fim = std::stoull(faixa.substr(traco + 1), nullptr, 16);
        // A sanitizer's shadow memory and reservations span terabytes of zero pages; the
        // server's own heap and stacks are far smaller.
        if (fim - inicio > (uint64_t{1} << 30))
            continue;
        // Blocks overlap by the needle's length, so one across a border is found too.
        for (uint64_t p = inicio; p < fim;) {
            const size_t quer = static_cast<size_t>(std::min<uint64_t>(bloco.size(), fim - p));
            const ssize_t n = ::pread(mem, bloco.data(), quer, static_cast<off_t>(p));
            if (n <= 0)
                break;
            if (memmem(bloco.data(), static_cast<size_t>(n), agulha.data(), agulha.size()))
                achados.push_back(faixa + " " + nome);
            if (static_cast<size_t>(n) < quer || p + static_cast<uint64_t>(n) >= fim)
                break;
            p += static_cast<uint64_t>(n) - agulha.size();
        }
    }
    ::close(mem);
    return achados;
}

TEST(SenhaNaMemoria, DepoisDaEntradaNenhumaPaginaDoServidorGuardaASenha) {
    PastaTemporaria pasta;
    AutoridadeTeste ca{pasta.caminho()};
    AmbienteWs ambiente{ca.certificado().string(), std::nullopt};
    ServidorReal servidor(pasta.caminho(), ca);
    // Long enough that an allocator's bookkeeping written over the start of a freed block
    // cannot hide it: the search looks for its last 40 characters.
    const std::string senha = "inicio-que-o-malloc-pode-sobrescrever/" + std::string(8, 'x') +
                              "-Q7v#cauda-unica-da-senha-do-tecnico-3141592";
    const std::string cauda = senha.substr(senha.size() - 40);
    servidor.adicionar_usuario("bia", senha);

    std::string erro;
    auto canal = servidor::conectar_websocket(servidor.url() + "/ws/visitante", erro);
    ASSERT_NE(canal, nullptr) << erro;
    ASSERT_TRUE(canal->enviar_texto(
        nlohmann::json{{"tipo", "entrar"}, {"usuario", "bia"}, {"senha", senha}}.dump()));
    const std::optional<std::string> resposta = receber_texto(*canal);
    ASSERT_EQ(resposta, "{\"tipo\":\"entrada-aceita\"}");

    // The search itself works: the configuration's path, which the server keeps, is found.
    EXPECT_FALSE(achar_na_memoria(servidor.pid(), servidor.configuracao().string()).empty());
    // The technician is still connected (the server waits for the ID): nothing to wait for.
    const std::vector<std::string> achados = achar_na_memoria(servidor.pid(), cauda);
    EXPECT_TRUE(achados.empty()) << ::testing::PrintToString(achados);
}

}  // namespace
}  // namespace kiv::testes
