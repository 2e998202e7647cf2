// Which rectangle of the root window the session shows: the primary monitor when the X
// server can tell. The capturer and the injector ask separately and get the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

typedef struct _XDisplay Display;

namespace kiv::captura {

// In root-window pixels.
struct AreaMonitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t largura = 0;
    std::int32_t altura = 0;
    friend bool operator==(const AreaMonitor&, const AreaMonitor&) = default;
};
std::ostream& operator<<(std::ostream& o, const AreaMonitor& a);

// What RandR said about one CRTC.
struct GeometriaCrtc {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t largura = 0;
    std::uint32_t altura = 0;
};

// RandR's answers, gathered from the server before choosing.
struct RespostaRandr {
    std::optional<GeometriaCrtc> primario;  // CRTC of the primary output, when it has one
    std::vector<GeometriaCrtc> crtcs;       // every CRTC, in the screen resources' order
};

// The choice itself, apart from the server: the primary output's CRTC when it is lit,
// else the first lit CRTC at (0, 0), else the first lit CRTC, else the whole screen
// (also when RandR gave no answer).
AreaMonitor escolher_monitor(const std::optional<RespostaRandr>& randr, std::int32_t largura_tela,
                             std::int32_t altura_tela);

// The monitor of the default screen of `display`.
AreaMonitor retangulo_monitor(Display* display);

}  // namespace kiv::captura
