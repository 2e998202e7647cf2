// The key-code convention and the text-typing rule shared by every injector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kiv::captura {

// USB HID keyboard usage ID (0 to 231) -> Linux input-event (evdev) key code; 0 = not
// mapped. The entries follow the kernel's HID keyboard table for the usages a viewer
// sends; every other usage (Power 0x66, the 0x74-0x7E and 0x8C-0xDF ranges...) is 0 on
// purpose, so such keys are ignored. The X11 injector adds 8 to get the X keycode.
inline constexpr std::array<std::uint16_t, 232> TABELA_HID_EVDEV = [] {
    std::array<std::uint16_t, 232> t{};
    constexpr std::uint16_t ate_0x8f[0x90] = {
        0,   0,   0,   0,   30, 48,  46, 32,  18,  33,  34,  35,  23,  36,  37,  38,   // 0x00
        50,  49,  24,  25,  16, 19,  31, 20,  22,  47,  17,  45,  21,  44,  2,   3,    // 0x10
        4,   5,   6,   7,   8,  9,   10, 11,  28,  1,   14,  15,  57,  12,  13,  26,   // 0x20
        27,  43,  43,  39,  40, 41,  51, 52,  53,  58,  59,  60,  61,  62,  63,  64,   // 0x30
        65,  66,  67,  68,  87, 88,  99, 70,  119, 110, 102, 104, 111, 107, 109, 106,  // 0x40
        105, 108, 103, 69,  98, 55,  74, 78,  96,  79,  80,  81,  75,  76,  77,  71,   // 0x50
        72,  73,  82,  83,  86, 127, 0,  117, 183, 184, 185, 186, 187, 188, 189, 190,  // 0x60
        191, 192, 193, 194, 0,  0,   0,  0,   0,   0,   0,   0,   0,   0,   0,   113,  // 0x70
        115, 114, 0,   0,   0,  121, 0,  89,  93,  124, 92,  94,  0,   0,   0,   0,    // 0x80
    };
    constexpr std::uint16_t modificadores[8] = {29, 42, 56, 125, 97, 54, 100, 126};  // 0xE0
    for (std::size_t i = 0; i < 0x90; ++i)
        t[i] = ate_0x8f[i];
    for (std::size_t i = 0; i < 8; ++i)
        t[0xE0 + i] = modificadores[i];
    return t;
}();

// The evdev code for a HID usage ID, 0 when the usage is above 231 or not mapped (the
// injector then drops the event).
constexpr std::uint16_t evdev_da_tecla_hid(std::uint16_t codigo) {
    return codigo < TABELA_HID_EVDEV.size() ? TABELA_HID_EVDEV[codigo] : 0;
}

// The X keysyms that typing `utf8` presses, in order. Decoding is lenient, from the
// start: a 2-byte lead as the last byte ends the text; a 3- or 4-byte lead whose sequence
// would run past the end is skipped alone; stray continuation bytes and 11111xxx are
// skipped; continuation bytes inside a sequence are taken without checking their prefix.
// Code points below 32 and 127 are dropped; up to 255 they are Latin-1 keysyms, above
// they become 0x1000000 + code point.
std::vector<std::uint32_t> keysyms_do_texto(std::string_view utf8);

}  // namespace kiv::captura
