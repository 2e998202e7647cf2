// Little-endian loads and stores over unaligned packet bytes. Every field of a packet is
// read and written through these, byte by byte, so no code ever casts packet bytes to a
// struct (fields are unaligned and the host order must not leak onto the wire).
#pragma once

#include <cstdint>

namespace kiv::codec {

inline void gravar_u16(uint8_t* destino, uint16_t valor) {
    destino[0] = static_cast<uint8_t>(valor);
    destino[1] = static_cast<uint8_t>(valor >> 8);
}

inline void gravar_u32(uint8_t* destino, uint32_t valor) {
    destino[0] = static_cast<uint8_t>(valor);
    destino[1] = static_cast<uint8_t>(valor >> 8);
    destino[2] = static_cast<uint8_t>(valor >> 16);
    destino[3] = static_cast<uint8_t>(valor >> 24);
}

inline uint16_t ler_u16(const uint8_t* origem) {
    return static_cast<uint16_t>(origem[0] | (origem[1] << 8));
}

inline uint32_t ler_u32(const uint8_t* origem) {
    return static_cast<uint32_t>(origem[0]) | (static_cast<uint32_t>(origem[1]) << 8) |
           (static_cast<uint32_t>(origem[2]) << 16) | (static_cast<uint32_t>(origem[3]) << 24);
}

// 64-bit fields travel as two 32-bit halves, low half first: the same bytes as a
// little-endian u64.
inline void gravar_u64(uint8_t* destino, uint64_t valor) {
    gravar_u32(destino, static_cast<uint32_t>(valor));
    gravar_u32(destino + 4, static_cast<uint32_t>(valor >> 32));
}

inline uint64_t ler_u64(const uint8_t* origem) {
    return static_cast<uint64_t>(ler_u32(origem)) |
           (static_cast<uint64_t>(ler_u32(origem + 4)) << 32);
}

}  // namespace kiv::codec
