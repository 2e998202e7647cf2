// What every fixture with a Dadevi in this process shares: a private home (so no test
// reads or writes the user's files or another test's), no display unless the test gives
// one, the agent's log in that home, a JanelaTeste as its window, and the agent itself,
// stopped before the fixture's other parts go and its log shown when a test fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "base/registro.h"
#include "dadevi/dadevi.h"
#include "testes/comum/processo.h"
#include "testes/dadevi/janela_teste.h"

namespace kiv::testes {

class AgenteIsolado : public ::testing::Test {
  protected:
    PastaTemporaria pasta;
    VariavelAmbiente casa{"HOME", pasta.caminho().string()};
    VariavelAmbiente dados{"XDG_DATA_HOME", (pasta.caminho() / "dados").string()};
    VariavelAmbiente configuracao{"XDG_CONFIG_HOME", (pasta.caminho() / "config").string()};
    VariavelAmbiente sem_tela{"DISPLAY", std::nullopt};
    VariavelAmbiente sem_wayland{"WAYLAND_DISPLAY", std::nullopt};
    std::filesystem::path arquivo_registro = pasta.caminho() / "dadevi.log";
    std::filesystem::path arquivo_identidade =
        pasta.caminho() / "dados" / "KivDazovo" / "identidade.dat";
    base::RegistroDadevi registro{arquivo_registro};
    JanelaTeste janela;
    std::optional<dadevi::Dadevi> dadevi;
    std::uint16_t porta = 0;

    // A fixture that overrides this calls it first, then adds its own report of a failure.
    void TearDown() override {
        janela.responder(contrato::RespostaConsentimento::sem_resposta);
        dadevi.reset();
        if (HasFailure()) {
            std::cerr << "dadevi.log:\n" << registro_lido();
        }
    }

    std::string registro_lido() const { return ler_texto(arquivo_registro); }
    bool registrou(const std::string& linha) const {
        return registro_lido().find("UTC  " + linha + "\n") != std::string::npos;
    }
    std::string senha() const { return dadevi->senha_atual(); }
    // A valid session password that is not the current one.
    std::string outra_senha() const {
        std::string s = senha();
        s[0] = s[0] == '0' ? '1' : '0';
        return s;
    }
};

}  // namespace kiv::testes
