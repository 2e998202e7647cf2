#include "medicoes/comum/enlace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocolo/tcp_linux.h"

namespace kiv::medicoes {

using namespace kiv::dadevi;

Ligacao ligar() {
    std::string erro;
    auto servidor = criar_servidor(0, erro);
    if (!servidor) {
        std::fprintf(stderr, "criar_servidor: %s\n", erro.c_str());
        std::exit(1);
    }
    const uint16_t porta = static_cast<ServidorLinux&>(*servidor).porta();
    const int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in e = {};
    e.sin_family = AF_INET;
    e.sin_port = htons(porta);
    e.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (d < 0 || ::connect(d, reinterpret_cast<sockaddr*>(&e), sizeof e) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int um = 1;
    ::setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    Ligacao l;
    l.visitante = std::make_unique<ConexaoLinux>(d, "127.0.0.1");
    l.dadevi = servidor->aceitar();
    return l;
}

void estabelecer(ContextoHandshake* visitante, ContextoHandshake* dadevi) {
    uint8_t sal[16] = {1}, chave[32] = {2};
    uint8_t ola[64], resposta[64], conf_v[64], conf_a[64];
    size_t n1 = 0, n2 = 0, n3 = 0, n4 = 0;
    if (handshake_visitante_ola_fixa(visitante, ola, 64, &n1) != PROTO_OK ||
        handshake_dadevi_responder_fixa(dadevi, ola, n1, sal, resposta, 64, &n2) != PROTO_OK ||
        handshake_visitante_confirmar_chave(visitante, resposta, n2, chave, conf_v, 64, &n3) !=
            PROTO_OK ||
        handshake_dadevi_confirmar_chave(dadevi, conf_v, n3, chave, conf_a, 64, &n4) != PROTO_OK ||
        handshake_visitante_concluir(visitante, conf_a, n4) != PROTO_OK) {
        std::fprintf(stderr, "handshake falhou\n");
        std::exit(1);
    }
}

}  // namespace kiv::medicoes
