/*
 * Keeps this computer registered with the server and passes on the invitations that arrive.
 * iniciar starts a thread running laco, which connects, registers, then receives until the channel
 * closes, and starts over after a wait. Other threads reach the live channel through canal_atual_,
 * which like identidade_ is guarded by trava_; parar uses it to break a blocked receive before
 * joining the thread. An accepted invitation goes to the callback, and abrir_sessao can then open
 * a separate channel for that session.
 */
#include "servidor/cliente_servidor.h"

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/segredo.h"
#include "base/texto_rede.h"
#include "servidor/analise/mensagem_servidor.h"
#include "servidor/conexao_websocket.h"
#include "servidor/websocket_detalhes.h"

namespace kiv::servidor {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Passed to receber_mensagem as the limit for a whole message; in the TCP channel a longer one
// closes the connection.
constexpr size_t MAXIMO_MENSAGEM_SERVIDOR = 8192;
// First wait after a failed attempt. It doubles up to ESPERA_MAXIMA: 2, 4, 8, 16, 32, 60, 60
// seconds.
constexpr std::chrono::seconds ESPERA_INICIAL = 2s;
constexpr std::chrono::seconds ESPERA_MAXIMA = 60s;
// Used when a registered connection drops, where a quick return is worth trying before the longer
// waits.
constexpr std::chrono::seconds ESPERA_APOS_QUEDA = 1s;
constexpr char ID_VAZIO[] = "--- --- ---";

// Compact, members in key order (json objects are sorted maps), UTF-8 as it is. A host
// name that is not UTF-8 would make the strict writer throw: its bad bytes are replaced.
std::string escrever_json(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string id_exibido(const std::string& id) {
    return id.empty() ? std::string(ID_VAZIO) : formatar_id(id);
}

}  // namespace

// Groups nine characters by three, "123456789" to "123 456 789"; any other length comes back as it
// is, so the substr calls stay in range.
std::string formatar_id(std::string_view id) {
    if (id.size() != 9) {
        return std::string(id);
    }
    return fmt::format("{} {} {}", id.substr(0, 3), id.substr(3, 3), id.substr(6, 3));
}

// Exactly 64 lowercase hex digits. abrir_sessao joins the token to the URL without escaping, and
// none of these characters has a meaning of its own there.
bool sessao_valida(std::string_view sessao) {
    return sessao.size() == 64 && std::all_of(sessao.begin(), sessao.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The identity is read through the member caminho_identidade_, since the parameter of the same
// purpose has been moved from by then. That member therefore has to be declared before identidade_
// in the class.
ClienteServidor::ClienteServidor(std::string servidor, std::filesystem::path caminho_identidade,
                                 std::string versao, contrato::InterfaceDadevi* interface,
                                 base::RegistroDadevi* registro,
                                 std::function<void(Convite)> ao_receber_convite,
                                 DuracaoEspera duracao_espera)
    : servidor_([&] {
          // Trailing slashes go, so that adding "/ws/dadevi" does not make a double slash.
          std::string s = std::move(servidor);
          while (!s.empty() && s.back() == '/') {
              s.pop_back();
          }
          return s;
      }()),
      caminho_identidade_(std::move(caminho_identidade)),
      versao_(std::move(versao)),
      interface_(interface),
      registro_(registro),
      ao_receber_convite_(std::move(ao_receber_convite)),
      duracao_espera_(std::move(duracao_espera)),
      identidade_(ler_identidade(caminho_identidade_)) {}

// The thread uses the members through `this`, so it has to be joined before they are destroyed.
ClienteServidor::~ClienteServidor() {
    parar();
}

// Stops and joins an earlier thread first, so two loops do not share canal_atual_; the new thread
// gets a fresh stop token.
void ClienteServidor::iniciar() {
    parar();
    linha_ = std::jthread([this](std::stop_token parada) { laco(std::move(parada)); });
}

// Must not run on the laco thread, and so not from ao_receber_convite_: a thread cannot join
// itself. Calling it before iniciar or twice is harmless, as there is then nothing to join.
void ClienteServidor::parar() {
    // The stop comes before the look at canal_atual_. Either the channel is already published and
    // gets closed here, or laco publishes it later and then sees the stop; in the other order a
    // new channel could slip through and block the join.
    linha_.request_stop();
    {
        std::lock_guard trava(trava_);
        if (canal_atual_ != nullptr) {
            canal_atual_->fechar();
        }
    }
    sinal_.notify_all();
    linha_.request_stop();
    if (linha_.joinable()) {
        linha_.join();
    }
}

std::string ClienteServidor::obter_id() {
    std::lock_guard trava(trava_);
    return identidade_.id;
}

// The session channel is not stored in canal_atual_, so parar does not close it; the connection
// attempt is governed by the token the caller passes.
std::unique_ptr<protocolo::Conexao> ClienteServidor::abrir_sessao(const Convite& convite,
                                                                  std::string& erro,
                                                                  std::stop_token parada) {
    auto canal = conectar_websocket(servidor_ + "/ws/sessao?token=" + convite.sessao, erro,
                                    std::move(parada));
    if (!canal) {
        return nullptr;
    }
    return std::make_unique<ConexaoWebSocket>(std::move(canal), convite.ip + " (pela internet)");
}

// The lock is held through the send so that laco cannot destroy the channel meanwhile. Without a
// live channel the result is dropped, not queued.
void ClienteServidor::enviar_resultado(const std::string& sessao, const std::string& resultado) {
    const std::string texto =
        escrever_json({{"tipo", "resultado"}, {"sessao", sessao}, {"resultado", resultado}});
    std::lock_guard trava(trava_);
    if (canal_atual_ != nullptr) {
        canal_atual_->enviar_texto(texto);
    }
}

void ClienteServidor::anotar(std::string_view texto) {
    if (registro_ != nullptr) {
        registro_->anotar(texto);
    }
}

void ClienteServidor::atualizar(const std::string& id, bool conectado,
                                const std::string& situacao) {
    if (interface_ != nullptr) {
        interface_->atualizar_servidor(id, conectado, situacao);
    }
}

// The predicate is constantly false, so a notify or a spurious wake does not shorten the wait: it
// ends with the time or with a stop request. trava_ is released while sleeping. duracao_espera_,
// when given, replaces the real length.
void ClienteServidor::esperar(std::stop_token parada, std::chrono::seconds duracao) {
    const std::chrono::milliseconds real =
        duracao_espera_ ? duracao_espera_(duracao)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(duracao);
    std::unique_lock trava(trava_);
    sinal_.wait_for(trava, parada, real, [] { return false; });
}

// One round is one connection attempt. The wait grows only while attempts fail to reach a
// registered state.
void ClienteServidor::laco(std::stop_token parada) {
    std::chrono::seconds espera = ESPERA_INICIAL;
    const std::string url = servidor_ + "/ws/dadevi";
    while (!parada.stop_requested()) {
        std::string erro;
        std::unique_ptr<CanalWebSocket> canal = conectar_websocket(url, erro, parada);
        if (canal) {
            {
                // Published before registering, so parar can also break off a registration that
                // waits for the server's reply. The stop test has to follow this step.
                std::lock_guard trava(trava_);
                canal_atual_ = canal.get();
            }
            if (!parada.stop_requested() && registrar(*canal, erro)) {
                const std::string id = id_exibido(obter_id());
                anotar("Conectado ao servidor " + servidor_ + " com o ID " + id);
                atualizar(id, true, "Conectado ao servidor do KIV Dazovo.");
                std::vector<uint8_t> mensagem;
                while (!parada.stop_requested()) {
                    const ResultadoMensagem r =
                        canal->receber_mensagem(mensagem, MAXIMO_MENSAGEM_SERVIDOR);
                    if (r == MENSAGEM_FECHADO) {
                        break;
                    }
                    // Binary messages are ignored without ending the connection.
                    if (r == MENSAGEM_TEXTO) {
                        tratar_mensagem(std::string_view(
                            reinterpret_cast<const char*>(mensagem.data()), mensagem.size()));
                    }
                }
                {
                    // The pointer is cleared under the lock before the channel is destroyed, so
                    // other threads find either a live channel or null.
                    std::lock_guard trava(trava_);
                    canal_atual_ = nullptr;
                }
                canal->fechar();
                if (parada.stop_requested()) {
                    return;
                }
                anotar("Conexão com o servidor perdida; reconectando");
                atualizar(id_exibido(obter_id()), false,
                          "Conexão com o servidor perdida. Reconectando...");
                esperar(parada, ESPERA_APOS_QUEDA);
                canal.reset();
                // A registration that worked proves the server was reachable, so the next failure
                // starts again at 2 seconds.
                espera = ESPERA_INICIAL;
                continue;
            }
            std::lock_guard trava(trava_);
            canal_atual_ = nullptr;
            canal->fechar();
        }
        // A stop also makes connecting or registering fail; leaving here keeps it from being shown
        // as an unavailable server.
        if (parada.stop_requested()) {
            return;
        }
        anotar("Servidor indisponível (" + servidor_ + "): " + erro);
        // The status names the wait about to begin, so the doubling comes after it: the first
        // failure announces 2 s, the second 4 s.
        atualizar(id_exibido(obter_id()), false,
                  fmt::format("Sem conexão com o servidor ({}). Nova tentativa em {} s.", erro,
                              espera.count()));
        esperar(parada, espera);
        espera = std::min(espera * 2, ESPERA_MAXIMA);
        canal.reset();
    }
}

// Sends the secret with the known id and takes over the id from the reply. False leaves the reason
// in `erro` and makes laco close the channel and try again later.
bool ClienteServidor::registrar(CanalWebSocket& canal, std::string& erro) {
    Identidade copia;
    {
        std::lock_guard trava(trava_);
        // Works on a copy so that trava_ is free during the network exchange; parar needs it to
        // close the channel.
        copia = identidade_;
    }
    json pedido = {{"tipo", "registrar"},
                   {"segredo", ws::base64(copia.segredo.data(), copia.segredo.size())},
                   {"nome", protocolo::nome_do_computador()},
                   {"versao", versao_}};
    // Left out while no id is held, in which case the server's reply supplies the first one.
    if (!copia.id.empty()) {
        pedido["id"] = copia.id;
    }
    std::string texto = escrever_json(pedido);
    // The secret now exists in the JSON object and in the text. Both are wiped, the text after
    // sending and before the result is tested, so a failed send leaves neither behind.
    base::apagar(pedido["segredo"].get_ref<std::string&>());
    const bool enviado = canal.enviar_texto(texto);
    base::apagar(texto);
    if (!enviado) {
        erro = "conexão perdida no registro";
        return false;
    }

    std::vector<uint8_t> mensagem;
    // The reply has to be the first message and a text one; a binary message fails the
    // registration just as a closed channel does.
    if (canal.receber_mensagem(mensagem, MAXIMO_MENSAGEM_SERVIDOR) != MENSAGEM_TEXTO) {
        erro = "o servidor fechou a conexão no registro";
        return false;
    }
    servidor::analise::MensagemServidor resposta;
    if (servidor::analise::ler_mensagem_servidor(
            std::string_view(reinterpret_cast<const char*>(mensagem.data()), mensagem.size()),
            &resposta) != servidor::analise::JSON_SERVIDOR_OK) {
        erro = "resposta inválida do servidor";
        return false;
    }
    if (resposta.tipo == "erro") {
        if (resposta.codigo == "segredo-invalido") {
            anotar(
                "O servidor não reconheceu o segredo deste computador; um ID novo será "
                "criado.");
            std::lock_guard trava(trava_);
            // Replaced only in memory: this attempt still fails, and the next round of laco
            // registers with the new secret. The file is written once the server has confirmed an
            // id that differs from the one held.
            identidade_ = nova_identidade();
        }
        // The server's own words go into the status line and the log.
        erro = base::texto_exibivel(resposta.mensagem);
        return false;
    }
    const std::string& id = resposta.id;
    if (resposta.tipo == "registrado" && id_valido(id)) {
        std::lock_guard trava(trava_);
        // The usual reconnection brings back the same id and does not touch the file.
        if (id != identidade_.id) {
            identidade_.id = id;
            // A failed save is only logged: the id stays valid in memory and the registration
            // stands.
            if (!gravar_identidade(identidade_, caminho_identidade_)) {
                anotar("Não foi possível gravar a identidade em " + caminho_identidade_.string());
            }
        }
        return true;
    }
    erro = "resposta inesperada do servidor";
    return false;
}

// Unreadable messages and types other than "convite" are passed over silently, so they do not cost
// the connection.
void ClienteServidor::tratar_mensagem(std::string_view texto) {
    servidor::analise::MensagemServidor mensagem;
    if (servidor::analise::ler_mensagem_servidor(texto, &mensagem) !=
            servidor::analise::JSON_SERVIDOR_OK ||
        mensagem.tipo != "convite") {
        return;
    }
    Convite convite;
    // The visitor's address takes precedence; ip_tecnico fills in when it is empty.
    convite.ip = mensagem.ip_visitante.empty() ? std::move(mensagem.ip_tecnico)
                                               : std::move(mensagem.ip_visitante);
    convite.sessao = std::move(mensagem.sessao);
    if (!sessao_valida(convite.sessao)) {
        anotar("Convite inválido recebido do servidor: ignorado");
        return;
    }
    // Runs on the receiving thread without trava_, so the callback may use obter_id or
    // enviar_resultado. Until it returns, laco receives nothing further, so it should be brief.
    if (ao_receber_convite_) {
        ao_receber_convite_(std::move(convite));
    }
}

}  // namespace kiv::servidor
