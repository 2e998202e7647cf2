// Internal to the codec: the generic checks shared by pacote_inspecionar, pacote_abrir and
// every per-type parser. Callers of the first two have already refused null pointers.
#pragma once

#include "protocolo/codec/pacote.h"

namespace kiv::codec::detalhe {

// Steps 2-5 of the generic validation (size, reserved bytes, type, payload length).
CodigoProtocolo validar_generico(const uint8_t* pacote, size_t tamanho, InfoPacote* info);

// validar_generico using the type found in the header, then 4 if it is not tipo_esperado:
// a malformed packet of another type reports its own size or reserved-byte fault, and only
// a well-formed one reports the wrong type.
CodigoProtocolo abrir_tipo(const uint8_t* pacote, size_t tamanho, uint8_t tipo_esperado);

// The opening every per-type reader shares: a null packet or output (1), then abrir_tipo;
// on PROTO_OK *payload points at the payload, inside the caller's packet.
CodigoProtocolo abrir_leitura(const uint8_t* pacote, size_t tamanho, const void* saida,
                              uint8_t tipo_esperado, const uint8_t** payload);

}  // namespace kiv::codec::detalhe
