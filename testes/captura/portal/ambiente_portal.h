// A private session bus with the test portal (testes/substitutos/portal-teste) on it, and what
// the tests need to read back: the calls the portal received and the lines capture wrote.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "captura/anotacoes.h"
#include "captura/portal/sessao_portal.h"
#include "testes/comum/processo.h"

namespace kiv::testes {

struct ChamadaPortal {
    std::string nome;     // "org.freedesktop.portal.RemoteDesktop.CreateSession"
    std::string caminho;  // object path the call was made on
    captura::Variante parametros;
    std::string assinatura() const { return g_variant_get_type_string(parametros.get()); }
    std::string membro() const { return nome.substr(nome.rfind('.') + 1); }
};

// Receives every line capture and input write while alive, as the agent's log would.
class RegistroCaptura {
  public:
    RegistroCaptura();
    std::vector<std::string> avisos;
    std::vector<std::string> mensagens;

  private:
    captura::AnotadorLigado ligado_;
};

class AmbientePortal {
  public:
    // `opcoes` go to kiv-portal-teste as they are.
    explicit AmbientePortal(std::vector<std::string> opcoes = {});
    ~AmbientePortal();

    // Calls received so far, in order. Asked on the same bus connection the portal
    // back-end uses (GIO shares one per process), so every notification the back-end
    // sent before is already among them.
    std::vector<ChamadaPortal> chamadas();
    // Only the calls whose member is `membro`.
    std::vector<ChamadaPortal> chamadas(const std::string& membro);
    // The portal emits "Closed" for the session; returns once the signal is in our
    // connection's queue.
    void fechar_sessao();

    GDBusConnection* conexao() const { return conexao_; }

  private:
    BarramentoPrivado barramento_;
    std::optional<VariavelAmbiente> endereco_;
    std::optional<Processo> portal_;
    GDBusConnection* conexao_ = nullptr;
};

// Reads one line from `fd` within `limite_ms`; empty on time-out or end.
std::string ler_linha_com_limite(int fd, int limite_ms);

// The options dictionary (second child, or first for CreateSession) of a request.
captura::Variante opcoes_do_pedido(const ChamadaPortal& c);

// "Membro (assinatura) a3 a4 ..." for an input notification: the arguments after the
// session path and the options, printed by GLib; "!" marks a notification whose session
// path is not `sessao` or whose options are not empty.
std::string descrever_notificacao(const ChamadaPortal& c, const std::string& sessao);

}  // namespace kiv::testes
