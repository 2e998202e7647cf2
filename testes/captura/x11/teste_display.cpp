// The process-wide registry of X connections and its error handler.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "captura/x11/display_x11.h"
#include "captura/x11/x11.h"
#include "testes/comum/processo.h"

using namespace kiv::captura;
using kiv::testes::VariavelAmbiente;
using kiv::testes::Xvfb;

namespace {

// Counts the errors that get past the registry to the handler installed before it. The tests read
// it to tell errors the registry kept for itself from errors it passed on.
int erros_no_tratador_anterior = 0;
// Xlib's default handler ends the process, so this one returns and lets the test go on after a
// deliberate error.
int tratador_anterior(Display*, XErrorEvent*) {
    ++erros_no_tratador_anterior;
    return 0;
}

// A request that always fails: freeing a pixmap that does not exist.
void provocar_erro(Display* d) {
    // The request is only queued here. Its error comes back once the caller syncs or closes the
    // connection.
    XFreePixmap(d, 0x3FFFFFF);
}

class RegistroDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset comes first because it puts an earlier handler back, which would undo the line
        // after it. The registry then finds tratador_anterior in place when the first connection
        // opens.
        teste::reiniciar_registro_display();
        XSetErrorHandler(tratador_anterior);
        erros_no_tratador_anterior = 0;
    }
    void TearDown() override {
        teste::reiniciar_registro_display();
        XSetErrorHandler(nullptr);
    }
    // Declared before the variable, whose initial value is read from this server.
    Xvfb x{320, 240};
    VariavelAmbiente display{"DISPLAY", x.display()};
};

}  // namespace

TEST_F(RegistroDisplay, ContaErrosDasConexoesRegistradasEPassaAsOutrasAdiante) {
    DisplayX nosso(abrir_display());
    ASSERT_TRUE(nosso);
    EXPECT_EQ(teste::displays_registrados(), 1u);
    EXPECT_EQ(tomar_erros_x(nosso.get()), 0u);

    provocar_erro(nosso.get());
    provocar_erro(nosso.get());
    // The round trip guarantees that both errors have reached the handler before the count is
    // read.
    XSync(nosso.get(), False);
    EXPECT_EQ(tomar_erros_x(nosso.get()), 2u);
    EXPECT_EQ(tomar_erros_x(nosso.get()), 0u) << "a leitura zera a contagem";
    EXPECT_EQ(erros_no_tratador_anterior, 0);

    Display* alheio = XOpenDisplay(x.display().c_str());
    ASSERT_NE(alheio, nullptr);
    provocar_erro(alheio);
    XSync(alheio, False);
    // The same error on a connection opened directly with Xlib goes to the earlier handler and
    // leaves no count behind.
    EXPECT_EQ(erros_no_tratador_anterior, 1) << "conexão não registrada vai ao tratador anterior";
    EXPECT_EQ(tomar_erros_x(alheio), 0u);
    XCloseDisplay(alheio);
}

TEST_F(RegistroDisplay, FecharEngoleErrosAindaPendentesEDesregistra) {
    Display* d = abrir_display();
    ASSERT_NE(d, nullptr);
    Display* outro = abrir_display();
    ASSERT_NE(outro, nullptr);
    EXPECT_EQ(teste::displays_registrados(), 2u);
    // Sent but not yet answered: the error arrives while closing.
    provocar_erro(d);
    XFlush(d);
    fechar_display(d);
    EXPECT_EQ(erros_no_tratador_anterior, 0);
    EXPECT_EQ(teste::displays_registrados(), 1u);
    fechar_display(outro);
    // Closing null is accepted and does not disturb the count.
    fechar_display(nullptr);
    EXPECT_EQ(teste::displays_registrados(), 0u);
}

TEST_F(RegistroDisplay, ReiniciarDevolveOTratadorAnterior) {
    Display* d = abrir_display();
    ASSERT_NE(d, nullptr);
    fechar_display(d);
    teste::reiniciar_registro_display();
    // XSetErrorHandler returns the handler it replaces, so setting the same one again reads the
    // current handler without changing it.
    EXPECT_EQ(XSetErrorHandler(tratador_anterior), &tratador_anterior);
    // Installed afresh on the next opening.
    DisplayX de_novo(abrir_display());
    ASSERT_TRUE(de_novo);
    auto atual = XSetErrorHandler(tratador_anterior);
    EXPECT_NE(atual, &tratador_anterior);
    // Puts the registry's handler back before de_novo closes its connection.
    XSetErrorHandler(atual);
}

TEST(SemDisplay, NadaAbreENadaFicaRegistrado) {
    VariavelAmbiente display{"DISPLAY", ":65000"};
    EXPECT_EQ(abrir_display(), nullptr);
    EXPECT_EQ(criar_capturador_x11(true), nullptr);
    EXPECT_EQ(criar_capturador_x11(false), nullptr);
    EXPECT_EQ(criar_injetor_x11(), nullptr);
    EXPECT_EQ(teste::displays_registrados(), 0u);
}
