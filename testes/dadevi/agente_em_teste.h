// The fixture of the intake and session tests: a Dadevi in this process (AgenteIsolado),
// listening on a free loopback port for direct connections only, capturing through X11
// when the test gives it a display.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/pastas.h"
#include "dadevi/dadevi.h"
#include "dadevi/opcoes.h"
#include "testes/apoio/tecnico/tecnico_teste.h"
#include "testes/comum/processo.h"
#include "testes/dadevi/agente_isolado.h"

namespace kiv::testes {

class AgenteEmTeste : public AgenteIsolado {
  protected:
    VariavelAmbiente x11{"KIV_CAPTURA", "x11"};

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

    // Every audit line written so far.
    std::string auditoria_lida() const {
        std::string tudo;
        std::error_code erro;
        for (const auto& e : std::filesystem::directory_iterator(base::pasta_auditoria(), erro)) {
            tudo += ler_texto(e.path());
        }
        return tudo;
    }
    // `tecnico` logged in with the session password and asked for a session as `nome`,
    // which now waits in the consent dialog: the agent is busy until it is answered.
    void ate_o_consentimento(TecnicoTeste& tecnico, const std::string& nome) {
        ASSERT_TRUE(tecnico.autenticar(codec::MODO_SENHA_SESSAO, senha()).estabelecido);
        ASSERT_TRUE(tecnico.pedir_sessao(nome));
        ASSERT_TRUE(janela.esperar("consentimento: " + nome + " " + nome + " 127.0.0.1"));
    }
    // The status line the agent shows once a connection is done with.
    bool esperar_situacao(const std::string& texto, int vezes = 1) {
        return janela.esperar("situacao: " + texto, vezes);
    }
};

}  // namespace kiv::testes
