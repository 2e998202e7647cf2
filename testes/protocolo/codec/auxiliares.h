// Small helpers shared by the codec tests: building packets into vectors and handing
// inputs to the code under test from guarded memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocolo/codec/bytes.h"
#include "protocolo/codec/pacote.h"
#include "testes/apoio/codec/memoria_guardada.h"

namespace kiv::testes {

// Runs a builder (buffer, capacity, out total) into an output of exactly `capacidade`
// bytes that ends at a guard page; returns the code and, on success, the packet.
template <class Montador>
codec::CodigoProtocolo montar_em(size_t capacidade, Montador montador,
                                 std::vector<uint8_t>* pacote = nullptr) {
    MemoriaGuardada saida(capacidade);
    size_t total = 0;
    const codec::CodigoProtocolo c = montador(saida.dados(), saida.tamanho(), &total);
    if (c == codec::PROTO_OK && pacote != nullptr) {
        EXPECT_LE(total, capacidade);
        pacote->assign(saida.dados(), saida.dados() + total);
    }
    return c;
}

// Builds a packet that must succeed, with a generous output buffer.
template <class Montador>
std::vector<uint8_t> montar(Montador montador) {
    std::vector<uint8_t> pacote;
    EXPECT_EQ(montar_em(70000, montador, &pacote), codec::PROTO_OK);
    return pacote;
}

// A header followed by the given payload, written by hand (for inputs no builder makes).
inline std::vector<uint8_t> pacote_cru(uint8_t tipo, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> p(8 + payload.size());
    p[0] = tipo;
    codec::gravar_u32(p.data() + 4, static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), p.begin() + 8);
    return p;
}

// Hands a copy of the packet, ending at a guard page, to parser(pointer, length).
template <class Analisador>
codec::CodigoProtocolo analisar(const std::vector<uint8_t>& pacote, Analisador analisador) {
    MemoriaGuardada entrada(pacote);
    return analisador(static_cast<const uint8_t*>(entrada.dados()), entrada.tamanho());
}

}  // namespace kiv::testes
