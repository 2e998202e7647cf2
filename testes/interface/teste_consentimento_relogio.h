// A timer for the window's countdowns that the test steps by hand.
#pragma once

#include <gtest/gtest.h>

#include "interface/dialogo_consentimento.h"

namespace kiv::testes {

class RelogioManual {
  public:
    dadevi::Temporizador temporizador() {
        dadevi::Temporizador t;
        t.iniciar = [this](GSourceFunc passo, gpointer dados) {
            EXPECT_EQ(ativo_, 0u) << "um segundo temporizador sem parar o primeiro";
            passo_ = passo;
            dados_ = dados;
            ativo_ = ++ultimo_;
            return ativo_;
        };
        t.remover = [this](guint fonte) {
            EXPECT_EQ(fonte, ativo_) << "removido um temporizador que não está ativo";
            ativo_ = 0;
        };
        return t;
    }
    bool ativo() const { return ativo_ != 0; }
    // One tick, as the main loop would deliver it. False when no timer is armed.
    bool tique() {
        if (ativo_ == 0) {
            return false;
        }
        const guint este = ativo_;
        if (passo_(dados_) == G_SOURCE_REMOVE && ativo_ == este) {
            ativo_ = 0;
        }
        return true;
    }

  private:
    GSourceFunc passo_ = nullptr;
    gpointer dados_ = nullptr;
    guint ativo_ = 0;
    guint ultimo_ = 100;
};

}  // namespace kiv::testes
