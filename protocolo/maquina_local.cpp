// Facts about this computer: the addresses shown in the agent window and the name sent to
// the rendezvous server.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "protocolo/conexao.h"

namespace kiv::protocolo {

std::vector<std::string> enderecos_locais() {
    std::vector<std::string> enderecos;
    ifaddrs* lista = nullptr;
    if (::getifaddrs(&lista) != 0) {
        return enderecos;
    }
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> dono(lista, &::freeifaddrs);
    for (const ifaddrs* item = lista; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((item->ifa_flags & IFF_UP) == 0 || (item->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
        char texto[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &ipv4->sin_addr, texto, sizeof texto) == nullptr) {
            continue;
        }
        std::string endereco = texto;
        // Self-assigned when no DHCP server answered: not an address to give a technician.
        if (endereco.compare(0, 8, "169.254.") == 0) {
            continue;
        }
        if (std::find(enderecos.begin(), enderecos.end(), endereco) == enderecos.end()) {
            enderecos.push_back(std::move(endereco));
        }
    }
    return enderecos;
}

std::string nome_do_computador() {
    char nome[256] = {};
    // One byte short of the buffer, so the name stays terminated even when truncated.
    if (::gethostname(nome, sizeof nome - 1) != 0 || nome[0] == '\0') {
        return "computador";
    }
    return nome;
}

}  // namespace kiv::protocolo
