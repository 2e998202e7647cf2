// The test acting as a window manager would: it sees the program's top-level windows on an
// X display and asks one of them to close (WM_DELETE_WINDOW), as a click on its close
// button does. Modal dialogs end this way without any input device.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <string>

namespace kiv::testes {

class JanelasX {
  public:
    explicit JanelasX(const std::string& display);
    ~JanelasX();
    JanelasX(const JanelasX&) = delete;
    JanelasX& operator=(const JanelasX&) = delete;

    bool conectado() const { return d_ != nullptr; }

    // A mapped top-level window with that title (_NET_WM_NAME) whose type is a dialog, or
    // not a dialog; waits for windows to be mapped until the limit. 0 when none came.
    Window esperar(const std::string& titulo, bool dialogo, std::chrono::milliseconds limite);

    void pedir_fechamento(Window janela);

    // Waits until the window is no longer shown (unmapped or destroyed); false at the limit.
    bool esperar_sumir(Window janela, std::chrono::milliseconds limite);

  private:
    Window procurar(const std::string& titulo, bool dialogo);

    Display* d_ = nullptr;
};

}  // namespace kiv::testes
