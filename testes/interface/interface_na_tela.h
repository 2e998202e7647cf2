// The fixture of the tests that drive InterfaceLinux's windows on the executable's Xvfb: a
// fresh InterfaceLinux per test, and what the test left open closed before it goes, since
// the windows' handlers point at its state.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "interface/interface_linux.h"
#include "testes/interface/ambiente_gtk.h"

namespace kiv::testes::telas {

class InterfaceNaTela : public ::testing::Test {
  public:
    void SetUp() override {
        // The executable's environment opened GTK on its own Xvfb before the first test.
        ASSERT_NE(gdk_display_get_default(), nullptr);
        interface_ = std::make_unique<kiv::interface::InterfaceLinux>();
    }
    void TearDown() override {
        if (interface_ == nullptr) {
            return;
        }
        fechar_o_que_ficou();
        interface_.reset();
        processar_pendentes();
    }

    kiv::interface::InterfaceLinux::Estado& estado() { return *interface_->estado(); }

  protected:
    // What this fixture's windows need closed before the state goes.
    virtual void fechar_o_que_ficou() {}

    std::unique_ptr<kiv::interface::InterfaceLinux> interface_;
};

}  // namespace kiv::testes::telas
