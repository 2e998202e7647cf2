// The session runner's small pure pieces; Dadevi::executar_sessao itself is in sessao.cpp.
//
// A session runs on two threads: the handling thread (set-up, the frame loop, the end) and
// the input thread (every packet from the technician: input, frame acknowledgements,
// transfer packets). The frame loop captures at most fps times a second, sends only the
// changed rectangles, and captures again only while at most one frame message is still
// unacknowledged, so on a slow link frames are dropped rather than queued.
#pragma once

#include <cstdint>

#include "captura/interfaces.h"
#include "protocolo/codec/mensagens.h"

namespace kiv::dadevi {

// 1000 / fps, integer division (33 at 30, 16 at 60); 1000 for anything below 1.
std::int32_t periodo_quadro_ms(std::int32_t fps);

// The injector's event for a technician's PACOTE_MOUSE: kinds 2 to 5 (press, release,
// vertical and horizontal wheel) become kind - 1 and every other kind a plain move; the
// button is kept when it is 1 to 3, else 0.
captura::EventoPonteiro evento_do_mouse(const codec::MensagemMouse& mouse);

}  // namespace kiv::dadevi
