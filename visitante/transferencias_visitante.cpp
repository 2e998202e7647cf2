/*
 * Adapts the shared transfer manager to the interface that a session calls. The factory keeps a
 * copy of the configuration and, for each channel it is given, builds a separate adapter owning
 * its own manager; the adapter then forwards every call unchanged.
 */
#include "visitante/transferencias_visitante.h"

#include "base/pastas.h"
#include "transferencias/gerenciador.h"

namespace kiv::visitante {

namespace {

// Any papel other than 0 numbers the offers 1, 3, 5, … as the technician's side must.
constexpr int32_t PAPEL_VISITANTE_TRANSFERENCIAS = 1;

class TransferenciasGerenciador final : public Transferencias {
  public:
    // Dereferences `config.auditoria`, so it must not be null; the factory function below checks
    // this before any adapter can be built.
    TransferenciasGerenciador(protocolo::Canal& canal, const ConfigTransferenciasVisitante& config)
        : gerenciador_(
              canal,
              transferencias::ConfigTransferencias{PAPEL_VISITANTE_TRANSFERENCIAS,
                                                   config.limite_bytes, config.pasta_recebidos},
              *config.auditoria,
              base::ContextoAuditoria{config.nome_computador, config.endereco_agente}) {}

    void tratar_pacote(const uint8_t* pacote, size_t tamanho) override {
        gerenciador_.tratar_pacote(pacote, tamanho);
    }
    // The buffer is passed on as non-const, so callers should not count on its contents
    // afterwards.
    void tratar_pacote(std::vector<uint8_t>& pacote) override {
        gerenciador_.tratar_pacote(pacote);
    }
    bool enviar_arquivo(const std::filesystem::path& caminho, std::string& erro) override {
        return gerenciador_.enviar_arquivo(caminho, erro);
    }
    std::vector<contrato::InfoTransferencia> listar() override {
        return gerenciador_.transferencias();
    }
    void cancelar(uint32_t id) override { gerenciador_.cancelar(id); }
    void encerrar() override { gerenciador_.encerrar(); }

  private:
    transferencias::GerenciadorTransferencias gerenciador_;
};

}  // namespace

std::filesystem::path pasta_auditoria_visitante() {
    return base::pasta_dados() / "auditoria-visitante";
}

visitante::FabricaTransferencias fabrica_transferencias(ConfigTransferenciasVisitante config) {
    // Without an audit log the result is a default-constructed factory, so no transfer can run
    // unaudited.
    if (config.auditoria == nullptr)
        return {};
    // Captured by value because the factory outlives this call; only the `auditoria` pointer is
    // copied, not the log.
    return [config](protocolo::Canal& canal) -> std::unique_ptr<Transferencias> {
        return std::make_unique<TransferenciasGerenciador>(canal, config);
    };
}

}  // namespace kiv::visitante
