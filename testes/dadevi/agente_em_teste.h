// The fixture of the intake and session tests: a Dadevi in this process, listening on a
// free loopback port, in a private home, with a JanelaTeste as its window and no display
// unless the test gives one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "base/pastas.h"
#include "base/registro.h"
#include "dadevi/dadevi.h"
#include "dadevi/opcoes.h"
#include "testes/apoio/tecnico/tecnico_teste.h"
#include "testes/comum/processo.h"
#include "testes/dadevi/janela_teste.h"

namespace kiv::testes {

class AgenteEmTeste : public ::testing::Test {
  protected:
    PastaTemporaria pasta;
    VariavelAmbiente casa{"HOME", pasta.caminho().string()};
    VariavelAmbiente dados{"XDG_DATA_HOME", (pasta.caminho() / "dados").string()};
    VariavelAmbiente configuracao{"XDG_CONFIG_HOME", (pasta.caminho() / "config").string()};
    VariavelAmbiente sem_tela{"DISPLAY", std::nullopt};
    VariavelAmbiente sem_wayland{"WAYLAND_DISPLAY", std::nullopt};
    VariavelAmbiente x11{"KIV_CAPTURA", "x11"};
    std::filesystem::path arquivo_registro = pasta.caminho() / "dadevi.log";
    base::RegistroDadevi registro{arquivo_registro};
    JanelaTeste janela;
    std::optional<dadevi::Dadevi> dadevi;
    std::uint16_t porta = 0;

    void iniciar(dadevi::PrazosDadevi prazos = {}, dadevi::Opcoes opcoes = {}) {
        opcoes.rede_local = true;
        opcoes.porta = 0;
        opcoes.servidor.clear();  // no rendezvous server here: only direct connections
        dadevi.emplace(janela, registro, opcoes, prazos);
        std::string erro;
        ASSERT_TRUE(dadevi->iniciar(erro)) << erro;
        porta = dadevi->porta_escuta();
        ASSERT_NE(porta, 0);
    }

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
    // Every audit line written so far.
    std::string auditoria_lida() const {
        std::string tudo;
        std::error_code erro;
        for (const auto& e : std::filesystem::directory_iterator(base::pasta_auditoria(), erro)) {
            tudo += ler_texto(e.path());
        }
        return tudo;
    }
    // The status line the agent shows once a connection is done with.
    bool esperar_situacao(const std::string& texto, int vezes = 1) {
        return janela.esperar("situacao: " + texto, vezes);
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
