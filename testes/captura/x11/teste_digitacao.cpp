// Text typed through the X11 injector as real applications see it: a GTK entry and plain
// Xlib windows in processes of their own, each translating key events with its own copy
// of the keyboard map when it reads them, one of them reading slowly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "captura/x11/display_x11.h"
#include "captura/x11/x11.h"
#include "testes/apoio/x11/campo_texto.h"
#include "testes/comum/processo.h"

using namespace kiv::captura;
using namespace kiv::captura;
using kiv::testes::CampoTexto;
using kiv::testes::pasta_binarios;
using kiv::testes::PastaTemporaria;
using kiv::testes::Processo;
using kiv::testes::VariavelAmbiente;
using kiv::testes::Xvfb;

namespace {

using Relogio = std::chrono::steady_clock;
constexpr std::uint16_t HID_A = 0x04, HID_SHIFT = 0xE1, HID_CAPS_LOCK = 0x39;

// One packet from the technician: a text, or a key press or release.
struct Pacote {
    std::string texto;
    std::uint16_t hid = 0;
    bool pressionada = false;
};
Pacote texto(std::string t) {
    return {std::move(t), 0, false};
}
Pacote tecla(std::uint16_t hid, bool pressionada) {
    return {"", hid, pressionada};
}
// The text split into one packet per character.
std::vector<Pacote> um_por_pacote(const std::string& t) {
    std::vector<Pacote> r;
    for (std::size_t i = 0; i < t.size();) {
        std::size_t n = 1;
        const auto c = static_cast<unsigned char>(t[i]);
        if (c >= 0xF0)
            n = 4;
        else if (c >= 0xE0)
            n = 3;
        else if (c >= 0xC0)
            n = 2;
        r.push_back(texto(t.substr(i, n)));
        i += n;
    }
    return r;
}

// Exactly 240 bytes: capitals, accents, the euro sign and punctuation, more distinct
// characters outside the US keyboard map than fit in a handful of keycodes.
std::string pacote_240() {
    const std::string trecho = "Olá, ação! É só ênfase: über 5€ (ç/Ç) ";
    std::string t;
    while (t.size() + trecho.size() <= 240)
        t += trecho;
    t += std::string(240 - t.size(), 'z');
    return t;
}

struct Caso {
    std::string nome;
    std::vector<Pacote> pacotes;
    std::string esperado;
    bool para_o_lento = true;  // short enough for a client that takes 50 ms per event
};

std::vector<Caso> casos() {
    const std::string portugues = "olá ação é ê õ ü ç Ç";
    return {
        {"ascii",
         {texto("Hello, World! The QUICK brown fox; 1+2=3? [a] {b} (c) <d> \"e\" 'f' "
                "~`@#$%^&*_-|\\/.")},
         "Hello, World! The QUICK brown fox; 1+2=3? [a] {b} (c) <d> \"e\" 'f' ~`@#$%^&*_-|\\/.",
         false},
        {"portugues", {texto(portugues)}, portugues},
        {"euro", {texto("€")}, "€"},
        {"terceiro_nivel", {texto("a¦b|")}, "a¦b|"},
        {"pacote_de_240_bytes", {texto(pacote_240())}, pacote_240(), false},
        {"um_caractere_por_pacote", um_por_pacote("Olá, ação € Ç!"), "Olá, ação € Ç!"},
        // More distinct characters than spare keycodes: keycodes are lent again in turn.
        {"mais_caracteres_que_teclas_livres",
         {texto("αβγδεζηθικλμνξοπρστυφχψω ΑΒΓΔ ǅ")},
         "αβγδεζηθικλμνξοπρστυφχψω ΑΒΓΔ ǅ",
         false},
        {"entremeado_com_teclas_e_shift_segurado",
         {tecla(HID_SHIFT, true), texto("a é"), tecla(HID_A, true), tecla(HID_A, false),
          texto("Ç!x"), tecla(HID_SHIFT, false), tecla(HID_A, true), tecla(HID_A, false),
          texto("b€")},
         "a éAÇ!xab€"},
        {"com_caps_lock_ligado",
         {tecla(HID_CAPS_LOCK, true), tecla(HID_CAPS_LOCK, false), texto("aB é Ç αΩ"),
          tecla(HID_A, true), tecla(HID_A, false), tecla(HID_CAPS_LOCK, true),
          tecla(HID_CAPS_LOCK, false), texto("c")},
         "aB é Ç αΩAc"},
    };
}

void enviar(InjetorEntrada& injetor, const std::vector<Pacote>& pacotes) {
    for (const auto& p : pacotes) {
        if (p.hid != 0)
            injetor.tecla(p.hid, p.pressionada);
        else
            injetor.texto(p.texto);
    }
}

class Digitacao : public ::testing::Test {
  protected:
    void SetUp() override {
        injetor = criar_injetor_x11();
        ASSERT_TRUE(injetor);
    }
    void TearDown() override { injetor.reset(); }

    // Types every case into `campo` and checks that the whole text, and nothing else,
    // arrived in order.
    void digitar_casos(CampoTexto& campo, bool lento, std::chrono::milliseconds limite) {
        for (const auto& c : casos()) {
            if (lento && !c.para_o_lento)
                continue;
            enviar(*injetor, c.pacotes);
            const auto visto = campo.esperar(c.esperado, limite);
            EXPECT_FALSE(visto.has_value())
                << c.nome << ": esperado \"" << c.esperado << "\", chegou \"" << visto.value_or("")
                << "\" " << campo.erros();
            const auto extras = campo.limpar();
            EXPECT_TRUE(extras.empty()) << c.nome << ": chegou mais depois: " << extras.back();
        }
        injetor->soltar_tudo();
    }

    Xvfb xvfb{640, 480};
    VariavelAmbiente display{"DISPLAY", xvfb.display()};
    std::unique_ptr<InjetorEntrada> injetor;
};

}  // namespace

TEST_F(Digitacao, CampoGtkRecebeOTextoInteiroEmOrdem) {
    CampoTexto campo(xvfb.display(), {"--gtk"});
    digitar_casos(campo, false, std::chrono::seconds(10));
}

TEST_F(Digitacao, ClienteXlibRecebeOTextoInteiroEmOrdem) {
    CampoTexto campo(xvfb.display(), {"--xlib"});
    digitar_casos(campo, false, std::chrono::seconds(10));
}

TEST_F(Digitacao, ClienteXlibQueLeDevagarRecebeOTextoInteiroEmOrdem) {
    CampoTexto campo(xvfb.display(), {"--xlib", "--atraso-ms", "50"});
    digitar_casos(campo, true, std::chrono::seconds(30));
}
