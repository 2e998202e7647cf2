#include "ferramentas/visitante/transferencias_visitante.h"

#include "dadevi/base/pastas.h"

namespace kiv::dadevi::visitante {

std::filesystem::path pasta_auditoria_visitante() {
    return pasta_dados() / "auditoria-visitante";
}

FabricaTransferencias fabrica_transferencias(ConfigTransferenciasVisitante) {
    // The transfer manager is not in this tree yet: sessions run without transfers.
    return {};
}

}  // namespace kiv::dadevi::visitante
