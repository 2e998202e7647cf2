// How the rest of the agent sees the desktop: a screen capturer and an input injector.
// Each session creates one of each (through the back-end selection), uses them from the
// threads named below and destroys them when the session ends; no back-end object
// outlives its session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv::captura {

// One captured frame. Pixels are 4 bytes each, in memory order blue, green, red and a
// fourth byte that means nothing (the JPEG encoder reads them as TJPF_BGRA). The buffer
// belongs to the capturer: it stays valid and unchanged through the next `capturar` on the
// same capturer, until the one after it or the capturer's destruction, so that the frame
// loop can compare a new frame with the previous one in place. Consumers never write to it.
struct QuadroTela {
    const std::uint8_t* dados = nullptr;  // first pixel of the top row
    std::int32_t largura = 0;             // pixels
    std::int32_t altura = 0;              // pixels
    std::int64_t passo = 0;               // bytes from one row to the next, >= 4 * largura
};

// Result of `CapturadorTela::capturar`.
enum ResultadoCaptura : std::int32_t {
    CAPTURA_NOVO_QUADRO = 0,  // a frame was delivered into `saida`
    CAPTURA_SEM_MUDANCA = 1,  // nothing new within the time limit; `saida` untouched
    CAPTURA_FALHA = 2,        // the source failed or ended; the session stops capturing
};

// Screen capturer of one monitor.
//
// Thread: `capturar` and `descricao` are called only from the session's frame-loop thread;
// the destructor from the session thread once that loop has ended. The interface needs no
// locking; back-ends lock what they share with threads of their own.
class CapturadorTela {
  public:
    virtual ~CapturadorTela() = default;

    // Blocks at most `timeout_ms` milliseconds for a frame taken after the back-end
    // noticed a change since the previous delivery. The first call on a fresh capturer
    // delivers as soon as any frame is available, even if nothing on screen changed.
    // Never throws: a broken source is reported as CAPTURA_FALHA.
    virtual ResultadoCaptura capturar(int timeout_ms, QuadroTela& saida) = 0;

    // Short constant text naming the back-end, for the session's log line; valid for the
    // capturer's whole life.
    virtual std::string_view descricao() const = 0;

  protected:
    CapturadorTela() = default;
    CapturadorTela(const CapturadorTela&) = delete;
    CapturadorTela& operator=(const CapturadorTela&) = delete;
};

// `EventoPonteiro::tipo`.
enum TipoPonteiro : std::int32_t {
    PONTEIRO_MOVER = 0,
    PONTEIRO_PRESSIONAR = 1,
    PONTEIRO_SOLTAR = 2,
    PONTEIRO_RODA_VERTICAL = 3,
    PONTEIRO_RODA_HORIZONTAL = 4,
};

// One pointer event. Every kind first moves the pointer to (x, y); the press, release or
// wheel action follows at that position.
struct EventoPonteiro {
    std::int32_t tipo = PONTEIRO_MOVER;  // TipoPonteiro; anything else only moves
    std::int32_t botao = 0;              // 1 left, 2 right, 3 middle, 0 none (kinds 1 and 2 only)
    std::int32_t delta = 0;  // wheel, 120 per notch, > 0 up / right (kinds 3 and 4 only)
    std::uint16_t x = 0;     // 0 = left edge, 65535 = right edge of the captured area
    std::uint16_t y = 0;     // 0 = top edge, 65535 = bottom edge
};

// Input injector acting on the desktop that the session's capturer shows.
//
// Thread: `ponteiro`, `tecla` and `texto` are called only from the session's input
// thread; `soltar_tudo` and the destructor only from the session thread after the input
// thread has ended. The calls block only for the round trips to the desktop they need.
// Failure: operations return nothing and never fail visibly; an event that cannot be
// mapped (a key without a table entry, a button outside 1 to 3, an unknown kind) is
// dropped, and a desktop that stopped answering swallows what follows.
class InjetorEntrada {
  public:
    // Releases every key and button this injector still holds pressed, then frees its
    // resources.
    virtual ~InjetorEntrada() = default;

    virtual void ponteiro(const EventoPonteiro& evento) = 0;

    // `codigo` is a USB HID keyboard usage ID, translated through TABELA_HID_EVDEV
    // (captura/teclado.h); `pressionada` true for a press, false for a release.
    virtual void tecla(std::uint16_t codigo, bool pressionada) = 0;

    // Types UTF-8 text (bytes with their length, not NUL-terminated), decoded leniently
    // by keysyms_do_texto (captura/teclado.h); every character is pressed and released.
    virtual void texto(std::string_view utf8) = 0;

    // Releases every key and button that this injector pressed and has not released,
    // and forgets them.
    virtual void soltar_tudo() = 0;

  protected:
    InjetorEntrada() = default;
    InjetorEntrada(const InjetorEntrada&) = delete;
    InjetorEntrada& operator=(const InjetorEntrada&) = delete;
};

}  // namespace kiv::captura
