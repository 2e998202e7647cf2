// The technician's way to an agent through the rendezvous server, by the agent's ID: log in
// on the server's technician endpoint with an account, ask for the ID, and use the relayed
// session as a Conexao. The messages are those of encontro/PROTOCOLO.md.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "protocolo/conexao.h"
#include "servidor/canal_websocket.h"

namespace kiv::servidor {

// A technician account; the password is wiped by the destructor.
struct CredenciaisTecnico {
    std::string usuario;
    std::string senha;
    CredenciaisTecnico() { senha.reserve(1024); }
    ~CredenciaisTecnico();
    CredenciaisTecnico(const CredenciaisTecnico&) = delete;
    CredenciaisTecnico& operator=(const CredenciaisTecnico&) = delete;
};

// The first line of the file, "usuario:senha" (split at the first ":"); "-" reads standard
// input. False with a Portuguese message for an unreadable file or a line without both.
bool ler_credenciais(const std::string& caminho, CredenciaisTecnico& credenciais,
                     std::string& erro);
// Asks on the terminal (the password without echo). False when there is no terminal.
bool pedir_credenciais(CredenciaisTecnico& credenciais, std::string& erro);

// A relayed session. Reads and writes as ConexaoWebSocket does (one binary message per
// write, bytes served whatever the message boundaries); the server's closing report of the
// agent's outcome ends the stream and is kept for `esperar_resultado`.
//
// `fechar` while no read is blocked only ends this stream for its user: the server's last
// message can still be read by `esperar_resultado` afterwards. Threads: as Conexao.
class ConexaoEncontro final : public protocolo::Conexao {
  public:
    ConexaoEncontro(std::unique_ptr<CanalWebSocket> canal, std::string endereco);
    ~ConexaoEncontro() override;

    bool escrever(const uint8_t* dados, size_t tamanho) override;
    bool ler(uint8_t* buffer, size_t tamanho) override;
    void definir_timeout(int64_t milissegundos) override;
    void fechar() override;
    std::string endereco_dazovo() const override;

    // The agent's outcome as the server reported it ("concluida", "recusada", ...), waiting
    // for it at most `limite` once the session is over; empty when none came. Call after
    // every reader and writer is done.
    std::string esperar_resultado(std::chrono::milliseconds limite);

  private:
    struct Estado;
    std::shared_ptr<Estado> estado_;
    std::unique_ptr<protocolo::Conexao> tunel_;
};

struct EntradaTecnico {
    std::unique_ptr<ConexaoEncontro> conexao;  // null on failure
    // On failure: the server's code ("credenciais-invalidas", "tentativas-demais",
    // "id-desconhecido", "agente-desconectado", "sem-resposta", "limite-sessoes",
    // "id-invalido", ...), or "conexao" when the server could not be reached or talked to.
    std::string codigo;
    std::string erro;  // Portuguese, cleaned of control characters
    // With "conexao": why the server could not be reached (protocolo also when it broke off
    // or answered outside the technician's messages after connecting).
    FalhaConexao falha = FalhaConexao::nenhuma;
};

// Connects to `servidor` ("wss://host:porta", trailing "/" ignored) + "/ws/visitante", logs
// in, asks for `id` and waits until the agent's tunnel is paired (the server's own limit,
// and at most `limite` for each answer). A stop request on `parada` ends any of these waits
// at once, with no connection (the server then drops the invitation).
EntradaTecnico conectar_por_id(std::string_view servidor, std::string_view id,
                               const CredenciaisTecnico& credenciais,
                               std::chrono::milliseconds limite = std::chrono::seconds(60),
                               std::stop_token parada = {});

}  // namespace kiv::servidor
