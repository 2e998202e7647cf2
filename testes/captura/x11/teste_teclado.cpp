// The key table and the text decoder shared by every injector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captura/teclado.h"

using kiv::captura::evdev_da_tecla_hid;
using kiv::captura::keysyms_do_texto;
using kiv::captura::TABELA_HID_EVDEV;

// Pairs written out by hand check the table without relying on it. Both ends of the digit run are
// listed: 0x1E gives 2, and 0x27, nine usages later, gives 11.
TEST(TabelaHidEvdev, ChavesConhecidasDoKernel) {
    struct Caso {
        std::uint16_t hid, evdev;
    } casos[] = {
        {0x04, 30},   // a
        {0x1D, 44},   // z
        {0x1E, 2},    // 1
        {0x27, 11},   // 0
        {0x28, 28},   // Enter
        {0x29, 1},    // Esc
        {0x2B, 15},   // Tab
        {0x2C, 57},   // space
        {0x32, 43},   // non-US # shares the backslash code
        {0x3A, 59},   // F1
        {0x45, 88},   // F12
        {0x4F, 106},  // right
        {0x64, 86},   // 102nd
        {0x68, 183},  // F13
        {0x73, 194},  // F24
        {0x7F, 113},  // mute
        {0x87, 89},   // RO
        {0x8B, 94},   // muhenkan
        {0xE0, 29},   // left Control
        {0xE1, 42},   // left Shift
        {0xE3, 125},  // left logo
        {0xE7, 126},  // right logo
    };
    for (const auto& c : casos)
        EXPECT_EQ(evdev_da_tecla_hid(c.hid), c.evdev) << std::hex << c.hid;
}

TEST(TabelaHidEvdev, UsosSemEntradaOuForaDaTabelaDaoZero) {
    // 232 is the first index past the table and 0xFFFF the largest argument, so both must give 0
    // without an out-of-range read.
    std::vector<std::uint16_t> zeros = {0, 1, 2, 3, 0x66, 0x82, 0x83, 0x84, 0x86, 232, 0xFFFF};
    for (unsigned u = 0x74; u <= 0x7E; ++u)
        zeros.push_back(static_cast<std::uint16_t>(u));
    for (unsigned u = 0x8C; u <= 0xDF; ++u)
        zeros.push_back(static_cast<std::uint16_t>(u));
    for (auto u : zeros)
        EXPECT_EQ(evdev_da_tecla_hid(u), 0) << std::hex << u;
    // The last index is 0xE7, the right logo key.
    EXPECT_EQ(TABELA_HID_EVDEV.size(), 232u);
    // The loops above proved 104 entries zero. Counting 128 non-zero ones accounts for all 232, so
    // a mapping lost anywhere else fails here.
    int mapeados = 0;
    for (auto e : TABELA_HID_EVDEV)
        mapeados += e != 0;
    // 0x04-0x65, 0x67-0x73, 0x7F-0x81, 0x85, 0x87-0x8B and the eight modifiers.
    EXPECT_EQ(mapeados, 98 + 13 + 3 + 1 + 5 + 8);
}

// Malformed input never fails: bad bytes are skipped and decoding goes on. Continuation bytes are
// not checked, only their low six bits count, so C3 29 gives 0xE9 just as C3 A9 does.
TEST(TextoParaKeysyms, DecodificacaoLeniente) {
    struct Caso {
        const char* nome;
        // Some literals are split because a \x escape takes in every hex digit after it, so a
        // following a, b or c would join the byte.
        std::string bytes;
        // Code points up to 0xFF stand for themselves; higher ones get 0x1000000 added, so C4 80
        // (0x100) becomes 0x1000100.
        std::vector<std::uint32_t> keysyms;
    } casos[] = {
        {"ascii", "abc", {'a', 'b', 'c'}},
        {"tab descartado", "a\tb", {'a', 'b'}},
        {"controles e DEL", std::string("\x01\n\x1f\x7f ~", 6), {' ', '~'}},
        {"e agudo latin-1", "\xC3\xA9", {0xE9}},
        {"nbsp no limite latin-1", "\xC3\xBF\xC4\x80", {0xFF, 0x1000100}},
        {"euro unicode", "\xE2\x82\xAC", {0x1000000 + 0x20AC}},
        {"quatro bytes", "\xF0\x9F\x98\x80", {0x1000000 + 0x1F600}},
        {"2 bytes truncado para", "a\xC3", {'a'}},
        {"3 bytes truncado pula o lider", "\xE2\x82", {}},
        {"3 bytes truncado, o resto um a um", "\xE2x", {'x'}},
        {"4 bytes truncado, o resto um a um", "\xF0\x9F\x98", {}},
        {"4 bytes truncado com ascii", "\xF0zy", {'z', 'y'}},
        {"continuacao solta",
         "\x80\xBF"
         "a",
         {'a'}},
        {"11111xxx pulado",
         "\xF8\xFF"
         "b",
         {'b'}},
        {"continuacao sem prefixo aceita", "\xC3\x29", {0xE9}},
        {"controle codificado em 2 bytes descartado",
         "\xC0\x89"
         "c",
         {'c'}},
        {"vazio", "", {}},
    };
    for (const auto& c : casos)
        EXPECT_EQ(keysyms_do_texto(c.bytes), c.keysyms) << c.nome;
}
