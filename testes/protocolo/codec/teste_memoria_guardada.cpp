// The guard page is what makes an over-read in the other tests fail loudly; check that it
// really faults, for an odd size and for a size that fills whole pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include "testes/apoio/codec/memoria_guardada.h"

using kiv::testes::MemoriaGuardada;

TEST(MemoriaGuardadaDeathTest, LerUmByteAlemFalha) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t pagina = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t n : {size_t{1}, size_t{13}, pagina, 2 * pagina}) {
        MemoriaGuardada m(std::vector<uint8_t>(n, 0x5A));
        EXPECT_EQ(m.dados()[n - 1], 0x5A);
        EXPECT_EQ(m.copia(), std::vector<uint8_t>(n, 0x5A));
        volatile const uint8_t* p = m.dados();
        EXPECT_DEATH((void)p[n], "") << n;
    }
}
