#include "visitante/entrada_janela.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>

#include "base/arquivo_privado.h"
#include "base/pastas.h"
#include "captura/teclado.h"

namespace kiv::visitante {

namespace {

// evdev code -> HID usage, the inverse of the injectors' table; where two usages share a
// code (the two backslash keys) the first is kept.
constexpr std::array<uint16_t, 256> TABELA_EVDEV_HID = [] {
    std::array<uint16_t, 256> t{};
    for (size_t hid = 0; hid < captura::TABELA_HID_EVDEV.size(); ++hid) {
        const uint16_t evdev = captura::TABELA_HID_EVDEV[hid];
        if (evdev != 0 && evdev < t.size() && t[evdev] == 0)
            t[evdev] = static_cast<uint16_t>(hid);
    }
    return t;
}();

bool digito(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

uint16_t hid_do_keycode_x(uint32_t keycode_x) {
    if (keycode_x < 8 || keycode_x - 8 >= TABELA_EVDEV_HID.size())
        return 0;
    return TABELA_EVDEV_HID[keycode_x - 8];
}

int RodaSuave::passos(double& acumulado, double delta) {
    acumulado += delta;
    const double inteiros = std::trunc(acumulado);
    acumulado -= inteiros;
    // GDK's "down" is the protocol's negative (the wheel turned towards the user).
    return -static_cast<int>(inteiros);
}

int RodaSuave::adicionar_vertical(double delta) {
    return passos(vertical_, delta);
}

int RodaSuave::adicionar_horizontal(double delta) {
    // Right is positive on both sides.
    return -passos(horizontal_, delta);
}

Geometria::Geometria(int largura_vista, int altura_vista, int largura_tela, int altura_tela,
                     bool ajustar)
    : largura(largura_tela), altura(altura_tela) {
    if (largura <= 0 || altura <= 0 || largura_vista <= 0 || altura_vista <= 0)
        return;
    if (ajustar)
        escala = std::min(double(largura_vista) / largura, double(altura_vista) / altura);
    x0 = std::max(0.0, std::floor((largura_vista - largura * escala) / 2));
    y0 = std::max(0.0, std::floor((altura_vista - altura * escala) / 2));
}

std::optional<std::pair<int, int>> Geometria::ponto_remoto(double x, double y) const {
    if (largura <= 0 || altura <= 0)
        return std::nullopt;
    const double rx = std::floor((x - x0) / escala);
    const double ry = std::floor((y - y0) / escala);
    if (rx < 0 || ry < 0 || rx >= largura || ry >= altura)
        return std::nullopt;
    return std::pair{int(rx), int(ry)};
}

RetanguloTela Geometria::na_vista(const RetanguloTela& r) const {
    const double x1 = std::floor(x0 + r.x * escala), y1 = std::floor(y0 + r.y * escala);
    const double x2 = std::ceil(x0 + (r.x + r.largura) * escala);
    const double y2 = std::ceil(y0 + (r.y + r.altura) * escala);
    auto limitar = [](double v) { return static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0)); };
    return {limitar(x1), limitar(y1), limitar(x2 - x1), limitar(y2 - y1)};
}

std::string senha_digitada(std::string_view texto, bool senha_fixa) {
    if (senha_fixa)
        return std::string(texto);
    std::string s(texto);
    // Spaces around and the one between the two groups the agent's window shows.
    auto fora = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && fora(s.front()))
        s.erase(s.begin());
    while (!s.empty() && fora(s.back()))
        s.pop_back();
    if (s.size() == 7 && fora(s[3]) && std::all_of(s.begin(), s.begin() + 3, digito) &&
        std::all_of(s.begin() + 4, s.end(), digito))
        s.erase(3, 1);
    return s;
}

EnderecosRecentes::EnderecosRecentes(std::filesystem::path arquivo) : arquivo_(std::move(arquivo)) {
    std::optional<std::vector<uint8_t>> dados = base::ler_arquivo_privado(arquivo_);
    if (!dados)
        return;
    std::string linha;
    for (uint8_t b : *dados) {
        if (b == '\n') {
            if (!linha.empty() && lista_.size() < MAXIMO &&
                std::find(lista_.begin(), lista_.end(), linha) == lista_.end())
                lista_.push_back(linha);
            linha.clear();
        } else if (b >= 0x20 && b != 0x7F) {
            linha.push_back(static_cast<char>(b));
        }
    }
}

bool EnderecosRecentes::adicionar(std::string_view endereco) {
    std::string e(endereco);
    std::erase_if(e, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (e.empty())
        return false;
    std::erase(lista_, e);
    lista_.insert(lista_.begin(), e);
    if (lista_.size() > MAXIMO)
        lista_.resize(MAXIMO);
    std::string texto;
    for (const std::string& l : lista_)
        texto += l + "\n";
    return base::gravar_arquivo_atomico(arquivo_, reinterpret_cast<const uint8_t*>(texto.data()),
                                        texto.size());
}

std::filesystem::path arquivo_enderecos_recentes() {
    return base::pasta_dados() / "visitante" / "enderecos-recentes.txt";
}

}  // namespace kiv::visitante
