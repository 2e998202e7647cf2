/*
 * Starts and stops the agent and looks after its session password and fixed password. iniciar
 * brings up the listener, the first password, the watcher of the password file and the server
 * invitations; parar ends the session, then the sources of connections, then the connections still
 * open. executar_sessao registers the running session under mutex_sessao_ so that parar can reach
 * it. The last known salt tells a fixed password changed by another process from one changed here.
 */
#include "dadevi/dadevi.h"

#include <fmt/format.h>
#include <sodium.h>

#include <chrono>
#include <utility>

#include "base/pastas.h"
#include "base/segredo.h"
#include "dadevi/sessao.h"
#include "protocolo/codec/handshake.h"

namespace kiv::dadevi {

namespace {

// Limits each of the two waits in parar, which together can therefore take up to 4 s.
constexpr auto ESPERA_FIM_SESSAO = std::chrono::seconds(2);

}  // namespace

// "123456" becomes "123 456". The length is counted in bytes.
std::string senha_para_exibir(std::string_view senha) {
    if (senha.size() != 6) {
        return std::string(senha);
    }
    std::string exibida;
    exibida.reserve(7);
    exibida.append(senha.substr(0, 3)).append(" ").append(senha.substr(3));
    return exibida;
}

Dadevi::Dadevi(contrato::InterfaceDadevi& interface, base::RegistroDadevi& registro, Opcoes opcoes,
               PrazosDadevi prazos)
    : interface_(interface),
      registro_(registro),
      auditoria_(base::pasta_auditoria()),
      opcoes_(std::move(opcoes)),
      prazos_(prazos),
      senha_fixa_(base::pasta_dados() / NOME_ARQUIVO_SENHA_FIXA),
      contencao_(prazos.contencao) {}

Dadevi::~Dadevi() {
    // The threads must have ended before the wipe, or one of them could still draw a new password
    // after it.
    parar();
    std::lock_guard trava(mutex_senha_);
    base::apagar(senha_sessao_);
}

bool Dadevi::iniciar(std::string& erro) {
    // The only step that can make iniciar fail comes first, so a false return leaves nothing to
    // undo.
    if (opcoes_.rede_local && !iniciar_escuta(erro)) {
        return false;
    }
    nova_senha();
    interface_.atualizar_situacao(std::string(TEXTO_AGUARDANDO_CONEXAO));
    {
        std::lock_guard trava(mutex_sal_conhecido_);
        // The starting point for conferir_senha_fixa, set before the watcher exists; otherwise a
        // password that was already there would be announced as newly defined.
        sal_conhecido_ = sal_senha_fixa();
    }
    if (senha_fixa_.existe()) {
        registro_.anotar("Acesso não supervisionado LIGADO (senha fixa definida)");
        interface_.atualizar_nao_supervisionado(true);
    }
    vigia_senha_fixa_ =
        std::make_unique<VigiaArquivo>(senha_fixa_.arquivo(), [this] { conferir_senha_fixa(); });
    if (!opcoes_.servidor.empty()) {
        iniciar_convites();
    }
    return true;
}

void Dadevi::parar() {
    // With the watcher gone, conferir_senha_fixa has no caller left during the rest of the
    // shutdown.
    vigia_senha_fixa_.reset();
    {
        std::unique_lock trava(mutex_sessao_);
        // The flags and the look at sessao_atual_ share one lock with the registration in
        // executar_sessao. A session is thus either found here and asked to end, or registers
        // later and finds pedido_encerrar_ set.
        parando_ = true;
        pedido_encerrar_ = true;
        if (sessao_atual_ != nullptr) {
            sessao_atual_->pedir_fim();
        }
        cond_sessao_.notify_all();
        cond_sessao_.wait_for(trava, ESPERA_FIM_SESSAO,
                              [this] { return sessao_atual_ == nullptr; });
    }
    // Both sources of connections are stopped before the open connections are closed, so no new
    // one slips in behind the closing.
    parar_convites();
    parar_escuta();
    {
        std::unique_lock trava(mutex_sessao_);
        pedido_encerrar_ = true;
        cond_sessao_.notify_all();
        // The consent dialog answers by itself when the window closes, just before this;
        // the refusal that answer leads to must go out before the connection is closed.
        cond_sessao_.wait_for(trava, ESPERA_FIM_SESSAO, [this] { return !em_consentimento_; });
        if (conexao_atual_ != nullptr) {
            // Ends a handshake or session blocked in a read.
            conexao_atual_->fechar();
        }
    }
    // Handshakes still running end at once; one that reaches its session request now finds
    // parando_ set.
    vigia_.fechar_todas();
    atendimentos_.parar();
    vigia_.parar();
    // Last: the handling threads may have handed over more refused connections.
    despedida_.parar();
    servidor_tcp_.reset();
}

void Dadevi::nova_senha() {
    char gerada[codec::TAMANHO_SENHA_SESSAO] = {};
    codec::senha_sessao_gerar(gerada);
    std::string senha(gerada);
    // Each temporary copy of the password is cleared as well; sodium_memzero is used because a
    // plain memset on a buffer no longer read may be optimized away.
    sodium_memzero(gerada, sizeof gerada);
    std::string exibida = senha_para_exibir(senha);
    {
        // Showing under the lock keeps the window in step with the stored password when
        // two threads draw at once (the interface only posts, so this does not block).
        std::lock_guard trava(mutex_senha_);
        // Cleared before the assignment, which could otherwise release the old buffer with the
        // digits still in it.
        base::apagar(senha_sessao_);
        senha_sessao_ = std::move(senha);
        interface_.atualizar_senha(exibida);
    }
    base::apagar(exibida);
}

std::string Dadevi::senha_atual() const {
    std::lock_guard trava(mutex_senha_);
    return senha_sessao_;
}

bool Dadevi::validar_senha_fixa(const std::string& senha, std::string& erro) {
    return SenhaFixa::validar_senha_fixa(senha, erro);
}

bool Dadevi::definir_senha_fixa(const std::string& senha, std::string& erro) {
    if (!senha_fixa_.definir(senha, erro)) {
        return false;
    }
    {
        std::lock_guard trava(mutex_sal_conhecido_);
        // Recording the new salt here lets conferir_senha_fixa recognise this process's own write
        // and not log and audit it a second time.
        sal_conhecido_ = sal_senha_fixa();
    }
    registro_.anotar("Senha de acesso não supervisionado definida neste computador");
    auditoria_.registrar_evento({}, base::EVENTO_SENHA_FIXA_DEFINIDA);
    interface_.atualizar_nao_supervisionado(true);
    return true;
}

void Dadevi::remover_senha_fixa() {
    senha_fixa_.remover();
    {
        std::lock_guard trava(mutex_sal_conhecido_);
        sal_conhecido_ = sal_senha_fixa();
    }
    registro_.anotar("Senha de acesso não supervisionado removida");
    auditoria_.registrar_evento({}, base::EVENTO_SENHA_FIXA_REMOVIDA);
    // Asks the file instead of assuming success: if it is still there, the window goes on showing
    // unattended access as on.
    interface_.atualizar_nao_supervisionado(senha_fixa_.existe());
}

void Dadevi::executar_sessao(protocolo::Conexao& conexao, protocolo::Canal& canal,
                             const base::ContextoAuditoria& contexto, bool nao_supervisionado) {
    Sessao sessao({interface_, registro_, auditoria_, opcoes_, prazos_.confirmacao_quadros,
                   prazos_.envio_sem_progresso},
                  conexao, canal, contexto, nao_supervisionado);
    // Reachable by parar from its creation until it has ended; gone before it is destroyed.
    struct Inscricao {
        Dadevi& d;
        Inscricao(Dadevi& dadevi, Sessao& sessao) : d(dadevi) {
            std::lock_guard trava(d.mutex_sessao_);
            d.sessao_atual_ = &sessao;
            // Covers a stop requested before this session was registered, when parar had no
            // session to call.
            if (d.pedido_encerrar_) {
                sessao.pedir_fim();
            }
        }
        // `inscricao` is declared after `sessao` and so destroyed before it, also when an
        // exception leaves the function. The notify wakes the wait in parar.
        ~Inscricao() {
            std::lock_guard trava(d.mutex_sessao_);
            d.sessao_atual_ = nullptr;
            d.cond_sessao_.notify_all();
        }
    } inscricao{*this, sessao};
    if (sessao.iniciar()) {
        sessao.executar();
    }
}

std::optional<std::array<std::uint8_t, TAMANHO_SAL_SENHA_FIXA>> Dadevi::sal_senha_fixa() const {
    const std::optional<ChaveSenhaFixa> chave = senha_fixa_.carregar();
    if (!chave) {
        return std::nullopt;
    }
    return chave->sal;
}

// Compares salts, not passwords. None to a salt, or one salt to another, is reported as defined; a
// salt to none as removed; equal values, including none and none, end the call without a report.
void Dadevi::conferir_senha_fixa() {
    const auto sal = sal_senha_fixa();
    {
        std::lock_guard trava(mutex_sal_conhecido_);
        if (sal == sal_conhecido_) {
            return;
        }
        // Stored before the lock is released, so another check that reads the same salt returns
        // early and the change is reported once.
        sal_conhecido_ = sal;
    }
    // The other process cleared only its own lockout counters.
    senha_fixa_.zerar();
    if (sal) {
        registro_.anotar("Senha de acesso não supervisionado definida neste computador");
        auditoria_.registrar_evento({}, base::EVENTO_SENHA_FIXA_DEFINIDA);
    } else {
        registro_.anotar("Senha de acesso não supervisionado removida");
        auditoria_.registrar_evento({}, base::EVENTO_SENHA_FIXA_REMOVIDA);
    }
    interface_.atualizar_nao_supervisionado(sal.has_value());
}

}  // namespace kiv::dadevi
