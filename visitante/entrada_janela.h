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

#include "servidor/entrada_tecnico.h"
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
// Where it keeps the IDs last connected to (an EnderecosRecentes of IDs as "123 456 789").
std::filesystem::path arquivo_ids_recentes();

// The agent's ID as the technician typed it: the nine digits, with or without the blanks
// the agent shows between the groups; nothing when it is not a valid ID.
std::optional<std::string> id_digitado(std::string_view texto);

// The rendezvous server as typed: "wss://host:porta" (a trailing "/" dropped), or just
// "host:porta", taken as wss://. Nothing, with a Portuguese message in erro, for anything
// else (another scheme, no host, blanks or control characters).
std::optional<std::string> servidor_digitado(std::string_view texto, std::string& erro);

// What the connect window remembers of the way in by ID between runs; never a password.
struct PreferenciasEncontro {
    std::string servidor;  // wss:// URL
    std::string usuario;   // the technician's account on the server
    bool por_id = false;   // the last connection was by ID
    bool operator==(const PreferenciasEncontro&) const = default;
};
// Reads them (defaults when the file is missing or not private); one "chave=valor" a line.
PreferenciasEncontro ler_preferencias_encontro(const std::filesystem::path& arquivo);
// Replaces the file atomically; false when it could not be written.
bool gravar_preferencias_encontro(const std::filesystem::path& arquivo,
                                  const PreferenciasEncontro& preferencias);
// Beside the recent addresses.
std::filesystem::path arquivo_preferencias_encontro();

// The sentence the window shows when conectar_por_id did not reach the agent, from the
// server's code (the server's own text is not shown as such: it is only mined for the
// seconds left of a throttle, so nothing the server sends can pose as the window's text).
std::string frase_da_entrada(const servidor::EntradaTecnico& entrada, std::string_view id);

}  // namespace kiv::visitante
