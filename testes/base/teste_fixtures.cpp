// The shared fixtures themselves: a broken fixture would make every other test lie.
#include <gtest/gtest.h>

#include "testes/comum/processo.h"

using namespace kiv::testes;

TEST(Fixtures, XvfbAnunciaDisplayEResponde) {
    Xvfb x(640, 480);
    ASSERT_FALSE(x.display().empty());
    auto r = rodar({"xdpyinfo", "-display", x.display()});
    EXPECT_EQ(r.codigo, 0);
    EXPECT_NE(r.saida.find("640x480"), std::string::npos);
}

TEST(Fixtures, BarramentoPrivadoTemEndereco) {
    BarramentoPrivado b;
    EXPECT_NE(b.endereco().find("unix:"), std::string::npos);
}
