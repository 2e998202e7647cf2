// What the viewer window needs that has nothing to do with GTK: keys from the hardware
// keycode, the wheel, where the remote screen is drawn in the window, the password as
// typed, and the recent addresses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "visitante/tela.h"

namespace kiv::visitante {

// The HID usage of an X keycode (evdev code + 8), 0 for a key the protocol cannot carry.
uint16_t hid_do_keycode_x(uint32_t keycode_x);

// Smooth scrolling (fractions of a notch, as GDK reports them) summed into whole notches
// of the wheel, so slow touchpad scrolling still turns the remote wheel, and a fast one
// never more than it should.
class RodaSuave {
  public:
    // Adds delta notches (positive down or right, as GDK has it) and returns the whole
    // notches to send now, positive up or right (as the protocol's wheel).
    int adicionar_vertical(double delta);
    int adicionar_horizontal(double delta);

  private:
    static int passos(double& acumulado, double delta);
    double vertical_ = 0;
    double horizontal_ = 0;
};

// Where a remote screen of largura × altura is drawn in a view of largura_vista ×
// altura_vista: scaled to fit keeping the aspect ratio (ajustar), or 1:1 from the top left.
// Either way, a picture smaller than the view is centred.
struct Geometria {
    Geometria(int largura_vista, int altura_vista, int largura, int altura, bool ajustar);

    double escala = 1;
    double x0 = 0;
    double y0 = 0;
    int largura = 0;
    int altura = 0;

    // The remote pixel under a point of the view; nothing outside the picture.
    std::optional<std::pair<int, int>> ponto_remoto(double x, double y) const;
    // The view's pixels that show a remote rectangle (rounded outward).
    RetanguloTela na_vista(const RetanguloTela& r) const;
};

// The session password as the technician typed it: the six digits, with or without the
// blank the agent shows between the groups; the fixed password is taken as it is.
std::string senha_digitada(std::string_view texto, bool senha_fixa);

// The last addresses connected to, newest first, at most ten, kept one a line in a private
// file replaced atomically.
class EnderecosRecentes {
  public:
    static constexpr size_t MAXIMO = 10;
    explicit EnderecosRecentes(std::filesystem::path arquivo);
    const std::vector<std::string>& lista() const { return lista_; }
    // Puts the address first (once) and writes the file; false when it could not be written.
    bool adicionar(std::string_view endereco);

  private:
    std::filesystem::path arquivo_;
    std::vector<std::string> lista_;
};

// Where the viewer keeps its recent addresses.
std::filesystem::path arquivo_enderecos_recentes();

}  // namespace kiv::visitante
