// The world of a test where the real agent program registers at the real rendezvous server:
// a private home, the test authority trusted, the server with one technician account, an X
// display and a session bus, and the programs started in that environment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testes/apoio/encontro/servidor_real.h"
#include "testes/apoio/programa/ambiente_do_agente.h"
#include "testes/apoio/programa/janela_do_programa.h"
#include "testes/comum/processo.h"

namespace kiv::testes {

// The agent's world (home, display, bus) is AmbienteDoAgente's; the window reader and
// xdotool run from here on the agent's display and bus.
class AgenteComServidor : public ::testing::Test, protected AmbienteDoAgente {
  protected:
    AutoridadeTeste ca{pasta.caminho()};
    // Also what the children inherit: the test authority trusted, no proxies.
    AmbienteWs ambiente_ws{ca.certificado().string(), std::nullopt};
    ServidorReal servidor{pasta.caminho(), ca};
    std::filesystem::path credenciais = pasta.caminho() / "credenciais.txt";
    // Changes to the children's environment for one test, applied over ambiente_filho().
    std::map<std::string, std::optional<std::string>> extras_agente;

    void SetUp() override {
        servidor.adicionar_usuario("ana", "senha-da-ana-2026");
        std::ofstream(credenciais) << "ana:senha-da-ana-2026\n";
        // kiv-visitante believes only a file closed to other users.
        std::filesystem::permissions(
            credenciais, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "dadevi.log:\n"
                      << ler_texto(pasta_dados / "dadevi.log") << saida("agente") << "\nservidor:\n"
                      << servidor.saida().tudo() << "\nvisitante:\n"
                      << saida("visitante");
        }
    }

    std::map<std::string, std::optional<std::string>> ambiente_filho() const {
        std::map<std::string, std::optional<std::string>> a = ambiente();
        for (const auto& [k, v] : extras_agente) {
            a[k] = v;
        }
        return a;
    }
    // A program in that environment; its output is kept under `nome`.
    std::unique_ptr<Processo> iniciar(const std::filesystem::path& programa,
                                      std::vector<std::string> args,
                                      const std::string& nome) const {
        Processo::Opcoes o;
        o.argumentos = {programa.string()};
        o.argumentos.insert(o.argumentos.end(), args.begin(), args.end());
        o.ambiente = ambiente_filho();
        o.saida = pasta.caminho() / (nome + ".saida");
        o.erros = pasta.caminho() / (nome + ".erros");
        return std::make_unique<Processo>(o);
    }
    std::string saida(const std::string& nome) const {
        return ler_texto(pasta.caminho() / (nome + ".saida")) +
               ler_texto(pasta.caminho() / (nome + ".erros"));
    }
};

}  // namespace kiv::testes
