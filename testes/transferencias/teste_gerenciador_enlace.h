// Fixtures of the transfer-manager tests: two packet channels joined by a real loopback TCP
// connection after a real handshake, a side that runs a manager with its own receiving
// thread, and a side that speaks raw packets for the protocol violations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/auditoria.h"
#include "protocolo/canal.h"
#include "protocolo/codec/handshake.h"
#include "protocolo/conexao.h"
#include "transferencias/gerenciador.h"

namespace kiv::testes {

using Bytes = std::vector<std::uint8_t>;
using Lista = std::vector<contrato::InfoTransferencia>;

inline constexpr std::chrono::seconds LIMITE_ESPERA{30};

// The agent's end (PapelHandshake::dadevi) and the technician's end (PapelHandshake::visitante) of
// one connection, both with established encrypted streams. Check `pronto()` before use.
class Enlace {
  public:
    // recepcao_visitante > 0 fixes the technician's socket receive buffer to that size, so
    // that a large packet the technician does not read holds the agent's sender.
    explicit Enlace(int recepcao_visitante = 0);
    ~Enlace();
    Enlace(const Enlace&) = delete;
    Enlace& operator=(const Enlace&) = delete;

    bool pronto() const { return pronto_; }
    protocolo::Canal& dadevi() { return *canal_dadevi_; }
    protocolo::Canal& visitante() { return *canal_visitante_; }
    protocolo::Conexao& conexao_dadevi() { return *conexao_dadevi_; }
    protocolo::Conexao& conexao_visitante() { return *conexao_visitante_; }
    // The technician's socket, to wait for it to become readable.
    int descritor_visitante() const { return descritor_visitante_; }
    // Closes both ends: every blocked read or write returns false.
    void fechar();

  private:
    std::unique_ptr<protocolo::Conexao> conexao_dadevi_;
    std::unique_ptr<protocolo::Conexao> conexao_visitante_;
    std::unique_ptr<protocolo::Canal> canal_dadevi_;
    std::unique_ptr<protocolo::Canal> canal_visitante_;
    codec::ContextoHandshake* contexto_dadevi_ = nullptr;
    codec::ContextoHandshake* contexto_visitante_ = nullptr;
    int descritor_visitante_ = -1;
    bool pronto_ = false;
};

// One end running a manager: its receiving thread hands every packet to tratar_pacote and
// then wakes whoever waits in `esperar`.
class Lado {
  public:
    Lado(protocolo::Canal& canal, transferencias::ConfigTransferencias config,
         const std::filesystem::path& pasta_auditoria, base::ContextoAuditoria contexto = {});
    ~Lado();
    Lado(const Lado&) = delete;
    Lado& operator=(const Lado&) = delete;

    transferencias::GerenciadorTransferencias& g() { return *gerenciador_; }
    // Waits until `condicao` holds for the list, checking again after every packet handled.
    bool esperar(const std::function<bool(const Lista&)>& condicao,
                 std::chrono::milliseconds limite = LIMITE_ESPERA);
    // Waits until at least `n` packets have been handled in all.
    bool esperar_pacotes(std::uint64_t n, std::chrono::milliseconds limite = LIMITE_ESPERA);
    std::uint64_t pacotes();
    // Joins the receiving thread; the connection must have been closed first.
    void parar_recepcao();

  private:
    protocolo::Canal& canal_;
    std::unique_ptr<transferencias::GerenciadorTransferencias> gerenciador_;
    base::Auditoria auditoria_;
    std::mutex mutex_;
    std::condition_variable condicao_;
    std::uint64_t tratados_ = 0;
    std::thread recepcao_;
};

// One end driven by the test itself, packet by packet.
class Cru {
  public:
    Cru(protocolo::Canal& canal, protocolo::Conexao& conexao);
    bool enviar(const Bytes& pacote);
    // The next packet, or nothing after the read limit (a failing test, not a wait).
    std::optional<Bytes> receber(std::size_t maximo = 65560);

  private:
    protocolo::Canal& canal_;
};

// Builders of raw packets.
Bytes pacote_oferta(std::uint32_t id, std::uint64_t tamanho, const std::string& nome);
Bytes pacote_dados(std::uint32_t id, std::uint64_t deslocamento, const Bytes& dados);
Bytes pacote_fim(std::uint32_t id, const Bytes& sha256);
Bytes pacote_estado(std::uint8_t tipo, std::uint32_t id, std::uint8_t codigo);
Bytes pacote_recebido(std::uint32_t id, std::uint64_t bytes);

Bytes sha256(const Bytes& dados);
std::string hex(const Bytes& dados);
Bytes bytes_aleatorios(std::size_t n);
void gravar(const std::filesystem::path& caminho, const Bytes& dados);
Bytes ler(const std::filesystem::path& caminho);

// The transfer records of an audit folder, in writing order, as (member → value) maps with
// every value as text.
struct RegistroLido {
    std::string direcao, arquivo, sha256, resultado, caminho;
    std::uint64_t tamanho = 0;
};
std::vector<RegistroLido> registros_transferencia(const std::filesystem::path& pasta);

// The entry of `id` in a list, or null.
const contrato::InfoTransferencia* achar(const Lista& lista, std::uint32_t id);

}  // namespace kiv::testes
