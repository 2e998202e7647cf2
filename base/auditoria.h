// The audit log: the permanent local record of who accessed this computer and what crossed
// it, one JSON object per line in one file per local calendar day (auditoria/AAAA-MM-DD.log).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace kiv::base {

// The complete list of event texts (ASCII, no accents: the log is read by tools).
inline constexpr std::string_view EVENTO_SESSAO_INICIADA = "sessao iniciada";
inline constexpr std::string_view EVENTO_SESSAO_INICIADA_NAO_SUPERVISIONADA =
    "sessao iniciada (acesso nao supervisionado, senha fixa)";
inline constexpr std::string_view EVENTO_SESSAO_ENCERRADA_USUARIO =
    "sessao encerrada pelo usuario deste computador";
inline constexpr std::string_view EVENTO_SESSAO_ENCERRADA_TECNICO =
    "sessao encerrada pelo tecnico ou queda da conexao";
inline constexpr std::string_view EVENTO_SENHA_FIXA_DEFINIDA =
    "senha de acesso nao supervisionado definida";
inline constexpr std::string_view EVENTO_SENHA_FIXA_REMOVIDA =
    "senha de acesso nao supervisionado removida";
inline constexpr std::string_view EVENTO_SENHA_FIXA_INCORRETA =
    "senha de acesso nao supervisionado incorreta";

inline constexpr std::string_view DIRECAO_TECNICO_COMPUTADOR = "tecnico->computador";
inline constexpr std::string_view DIRECAO_COMPUTADOR_TECNICO = "computador->tecnico";

// Who and where. Empty for changes made on this computer.
struct ContextoAuditoria {
    std::string computadorTecnico;  // from the session request
    std::string enderecoTecnico;    // as shown for the connection
};

// One finished transfer.
struct RegistroTransferencia {
    std::string direcao;  // DIRECAO_TECNICO_COMPUTADOR or DIRECAO_COMPUTADOR_TECNICO
    std::string arquivo;  // file name
    std::uint64_t tamanho = 0;
    std::string sha256;  // lowercase hex, or empty
    std::string resultado;
    std::string caminho;  // local path
};

// Best effort and silent: a record that cannot be written is lost without any sign, and
// the registrar_* calls never throw. Callable from any thread; one writer at a time
// appends, so lines never interleave. The folder is recreated before every write, and the
// file is named after the local date at the moment of writing. Folder and files are private
// (0700 and 0600), and a path that is not a regular file is refused without blocking.
class Auditoria {
  public:
    // pasta_auditoria().
    Auditoria();
    explicit Auditoria(std::filesystem::path pasta);
    Auditoria(const Auditoria&) = delete;
    Auditoria& operator=(const Auditoria&) = delete;

    void registrar_evento(const ContextoAuditoria& contexto, std::string_view evento) noexcept;
    void registrar_transferencia(const ContextoAuditoria& contexto,
                                 const RegistroTransferencia& transferencia) noexcept;

    const std::filesystem::path& pasta() const { return pasta_; }

  private:
    void acrescentar(const std::string& registro) noexcept;

    std::filesystem::path pasta_;
    std::mutex mutex_;
};

}  // namespace kiv::base
