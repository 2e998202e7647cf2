// The real kiv-dazovo-servidor started as a service manager starts a unit of Type=notify:
// NOTIFY_SOCKET names a datagram socket the test owns, and the test reads what the server
// says there against what a client meets on the port at that moment.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testes/apoio/encontro/servidor_real.h"
#include "testes/apoio/ws/fixtures_ws.h"
#include "testes/comum/processo.h"

namespace kiv::testes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The manager's end: a datagram socket bound to a path of the test's folder.
class SoqueteAvisos {
  public:
    explicit SoqueteAvisos(const fs::path& caminho) : caminho_(caminho) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, caminho_.c_str(), sizeof a.sun_path - 1);
        if (fd_ < 0 || caminho_.string().size() >= sizeof a.sun_path ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "soquete de avisos em " << caminho_ << ": " << std::strerror(errno);
    }
    ~SoqueteAvisos() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    const fs::path& caminho() const { return caminho_; }

    // The next datagram, or null when none comes within the limit.
    std::optional<std::string> proximo(std::chrono::milliseconds limite = 20s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limite.count())) != 1)
            return std::nullopt;
        char dados[4096];
        const ssize_t n = ::recv(fd_, dados, sizeof dados, 0);
        if (n < 0)
            return std::nullopt;
        return std::string(dados, static_cast<size_t>(n));
    }

  private:
    fs::path caminho_;
    int fd_ = -1;
};

bool tem_linha(const std::string& aviso, const std::string& linha) {
    return ("\n" + aviso + "\n").find("\n" + linha + "\n") != std::string::npos;
}

// The port named in the status line that comes with READY=1 ("… porta N"); 0 when none.
uint16_t porta_do_status(const std::string& aviso) {
    const size_t p = aviso.find(" porta ");
    if (p == std::string::npos)
        return 0;
    return static_cast<uint16_t>(std::stoi(aviso.substr(p + 7)));
}

// A plain TCP connection to the loopback port, there and then: refused or accepted.
bool porta_aceita(uint16_t porta) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool aceitou = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return aceitou;
}

TEST(AvisoAoGerenciador, ProntoSoComAPortaAceitandoRecarregandoEmVoltaDoSighupEParando) {
    PastaTemporaria pasta;
    AutoridadeTeste ca(pasta.caminho());
    const AutoridadeTeste::Par par = ca.emitir("localhost", "servidor");
    const fs::path conf = pasta.caminho() / "servidor.conf";
    std::ofstream(conf) << "escutar = 127.0.0.1:0\n"
                        << "certificado = " << par.certificado.string() << "\n"
                        << "chave = " << par.chave.string() << "\n"
                        << "pasta_dados = " << (pasta.caminho() / "dados").string() << "\n";
    SoqueteAvisos avisos(pasta.caminho() / "notificar");

    LeitorLinhas saida;
    Processo::Opcoes o;
    o.argumentos = {binario_servidor().string(), "--configuracao", conf.string()};
    o.ambiente["NOTIFY_SOCKET"] = avisos.caminho().string();
    o.saida = saida.caminho_escrita();
    o.erros = saida.caminho_escrita();
    Processo servidor(o);
    saida.iniciar();

    // The first thing said is READY=1, and by then a client is already accepted on the port
    // it names: nothing ordered after the unit meets a refused connection.
    const auto pronto = avisos.proximo();
    ASSERT_TRUE(pronto) << "nenhum aviso; saída:\n" << saida.tudo();
    ASSERT_TRUE(tem_linha(*pronto, "READY=1")) << *pronto;
    const uint16_t porta = porta_do_status(*pronto);
    ASSERT_NE(porta, 0) << *pronto;
    EXPECT_TRUE(porta_aceita(porta));
    const auto escutando = saida.esperar("escutando ");
    ASSERT_TRUE(escutando) << saida.tudo();
    EXPECT_NE(escutando->find("porta=" + std::to_string(porta)), std::string::npos) << *escutando;

    // The reload is announced before the certificate is read again, and the server is
    // ready again once it was read (kept or renewed alike).
    for (const char* esperado : {"certificado-recarregado", "certificado-mantido"}) {
        if (std::string(esperado) == "certificado-mantido")
            std::ofstream(par.certificado) << "não é um certificado\n";
        ::kill(servidor.pid(), SIGHUP);
        const auto recarregando = avisos.proximo();
        ASSERT_TRUE(recarregando) << saida.tudo();
        EXPECT_TRUE(tem_linha(*recarregando, "RELOADING=1")) << *recarregando;
        EXPECT_NE(recarregando->find("\nMONOTONIC_USEC="), std::string::npos) << *recarregando;
        const auto de_novo = avisos.proximo();
        ASSERT_TRUE(de_novo) << saida.tudo();
        EXPECT_TRUE(tem_linha(*de_novo, "READY=1")) << *de_novo;
        EXPECT_TRUE(saida.esperar(esperado)) << saida.tudo();
        EXPECT_TRUE(porta_aceita(porta));
    }

    servidor.sinalizar(SIGTERM);
    const auto parando = avisos.proximo();
    ASSERT_TRUE(parando) << saida.tudo();
    EXPECT_TRUE(tem_linha(*parando, "STOPPING=1")) << *parando;
    const auto status = servidor.esperar(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << saida.tudo();
}

}  // namespace
}  // namespace kiv::testes
