#include "transferencias/gerenciador.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/descritor.h"
#include "base/texto_rede.h"
#include "protocolo/canal.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/pacote.h"
#include "transferencias/armazenamento.h"
#include "transferencias/resumo_sha256.h"

namespace kiv::transferencias {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t TAMANHO_PACOTE_DADOS =
    codec::TAMANHO_CABECALHO + 16 + TAMANHO_BLOCO_TRANSFERENCIA;
constexpr std::size_t TAMANHO_PACOTE_PEQUENO = 320;  // any transfer packet but data
constexpr std::int64_t INTERVALO_AMOSTRA_NS = 500'000'000;

constexpr const char* MENSAGEM_VERIFICANDO = "Aguardando verificação no destino";
constexpr const char* MENSAGEM_SESSAO_ENCERRADA = "Sessão encerrada antes do fim";

std::int64_t agora_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::string s(2 * n + 1, '\0');
    sodium_bin2hex(s.data(), s.size(), bytes, n);
    s.pop_back();
    return s;
}

using contrato::TRANSF_ANDAMENTO;
using contrato::TRANSF_CANCELADA;
using contrato::TRANSF_CONCLUIDA;
using contrato::TRANSF_FALHOU;
using contrato::TRANSF_NA_FILA;
using contrato::TRANSF_VERIFICANDO;
constexpr auto SAIDA = DirecaoTransferencia::saida;
constexpr auto ENTRADA = DirecaoTransferencia::entrada;

bool ativo(EstadoTransferencia estado) {
    return contrato::transferencia_ativa(estado);
}

}  // namespace

const char* texto_resultado(int codigo) {
    switch (codigo) {
        case ARQ_CONCLUIDO:
            return "Concluído";
        case ARQ_HASH_DIVERGENTE:
            return "Verificação SHA-256 falhou: arquivo descartado";
        case ARQ_CANCELADO:
            return "Cancelado";
        case ARQ_GRANDE_DEMAIS:
            return "Arquivo maior que o limite permitido";
        case ARQ_ERRO_GRAVACAO:
            return "Erro ao gravar o arquivo";
        case ARQ_NOME_INVALIDO:
            return "Nome de arquivo inválido";
        case ARQ_SEM_ESPACO:
            return "Sem espaço em disco";
        case ARQ_ERRO_PROTOCOLO:
            return "Erro de protocolo na transferência";
        case ARQ_SESSAO_ENCERRADA:
            return MENSAGEM_SESSAO_ENCERRADA;
        default:
            return "Falha desconhecida";
    }
}

struct GerenciadorTransferencias::Transferencia {
    std::uint32_t id = 0;
    DirecaoTransferencia direcao = ENTRADA;
    std::string nome;
    std::int64_t tamanho = 0;
    std::int64_t transferido = 0;
    double velocidade = 0;
    std::int32_t restante_s = -1;
    EstadoTransferencia estado = TRANSF_NA_FILA;
    std::string mensagem;
    fs::path caminho;
    ResumoSha256Paralelo hash;
    fs::path caminho_parcial;
    std::unique_ptr<ArquivoParcial> arquivo_recebido;  // incoming: the file being written
    base::Descritor arquivo_enviado;                   // outgoing: the file being read
    // Outgoing: reads arquivo_enviado ahead and hashes it, on a thread of its own, from
    // the moment the offer went out.
    LeituraComResumo leitura;
    std::uint64_t confirmado = 0;
    bool oferta_enviada = false;
    // Incoming: the bytes written do not hash to the digest the sender announced.
    bool digesto_divergente = false;
    std::int64_t amostra_tempo = 0;
    std::int64_t amostra_bytes = 0;
    // Outgoing: the highest count the receiver reported, limited to one chunk beyond what
    // this side had counted as sent. The acknowledgement of a chunk can be handled before
    // the sending thread adds that chunk to `transferido`; `confirmado` never exceeds
    // `transferido`, so the report is kept here and applied when the chunk is counted, and
    // the window never runs a chunk short.
    std::uint64_t relatado = 0;
    // Outgoing: the offer is on its way out right now, and a local cancellation that
    // happened meanwhile is still to be sent after it.
    bool enviando_oferta = false;
    bool cancelamento_pendente = false;

    // The digest's thread writes to arquivo_recebido: it ends before the file is released.
    ~Transferencia() {
        hash.concluir();
        leitura.parar();
    }

    // The reading thread ends before the file it reads is closed.
    void fechar_envio() {
        leitura.parar();
        arquivo_enviado.fechar();
    }
};

GerenciadorTransferencias::GerenciadorTransferencias(protocolo::Canal& canal,
                                                     ConfigTransferencias config,
                                                     base::Auditoria& auditoria,
                                                     base::ContextoAuditoria contexto)
    : canal_(canal),
      papel_(config.papel),
      limite_bytes_(config.limite_bytes),
      pasta_(std::move(config.pasta)),
      auditoria_(auditoria),
      contexto_(std::move(contexto)),
      proximo_id_(config.papel == 0 ? 2 : 1),
      trabalhador_([this](std::stop_token parada) { laco_envio(std::move(parada)); }) {}

GerenciadorTransferencias::~GerenciadorTransferencias() {
    encerrar();
}

// ---- Local operations.

bool GerenciadorTransferencias::enviar_arquivo(const fs::path& caminho, std::string& erro) {
    struct stat st {};
    if (::stat(caminho.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // A name that cannot be looked at is not a file that can be sent either.
        erro = "Selecione um arquivo (pastas não são enviadas).";
        return false;
    }
    const std::int64_t tamanho = st.st_size;
    if (tamanho < 0) {
        erro = "Não foi possível ler o arquivo.";
        return false;
    }
    if (tamanho > limite_bytes_) {
        erro = fmt::format("Arquivo maior que o limite de {} MB.", limite_bytes_ / 1048576);
        return false;
    }
    auto t = std::make_unique<Transferencia>();
    // Non-blocking: should the name be swapped for a pipe after the check above, neither
    // this open nor the reading thread (which a cancellation waits for) can hang on it; a
    // regular file reads the same either way.
    t->arquivo_enviado =
        base::Descritor(::open(caminho.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!t->arquivo_enviado.valido()) {
        erro = "Não foi possível abrir o arquivo (está em uso?).";
        return false;
    }
    t->direcao = SAIDA;
    t->nome = caminho.filename().string();
    t->tamanho = tamanho;
    t->caminho = caminho;
    t->estado = TRANSF_NA_FILA;
    t->hash.reiniciar();
    {
        std::lock_guard trava(mutex_);
        if (encerrado_) {
            erro = "A sessão foi encerrada.";
            return false;
        }
        t->id = proximo_id_;
        proximo_id_ += 2;
        lista_.push_back(std::move(t));
        podar();
    }
    condicao_.notify_all();
    return true;
}

void GerenciadorTransferencias::cancelar(std::uint32_t id) {
    {
        std::lock_guard trava(mutex_);
        Transferencia* t = ativa(id, ENTRADA);
        if (t == nullptr) {
            t = ativa(id, SAIDA);
        }
        if (t == nullptr) {
            return;
        }
        finalizar(*t, TRANSF_CANCELADA, "Cancelado", "cancelado neste computador",
                  t->direcao == ENTRADA);
        if (t->direcao == SAIDA && t->enviando_oferta) {
            // Sent now, the cancellation could overtake the offer and reach a peer that
            // does not know the id yet; the sending thread sends it right after the offer.
            t->cancelamento_pendente = true;
        } else if (t->direcao == ENTRADA || t->oferta_enviada) {
            // Sent by the sending thread: the caller is the window, which must not wait for
            // a channel that a peer who stopped reading may hold for a long time.
            cancelamentos_.push_back(id);
        }
    }
    condicao_.notify_all();
}

std::vector<contrato::InfoTransferencia> GerenciadorTransferencias::transferencias() {
    std::lock_guard trava(mutex_);
    const std::int64_t agora = agora_ns();
    std::vector<contrato::InfoTransferencia> r;
    r.reserve(lista_.size());
    for (auto& p : lista_) {
        Transferencia& t = *p;
        if (ativo(t.estado)) {
            const std::int64_t passado = agora - t.amostra_tempo;
            if (passado >= INTERVALO_AMOSTRA_NS) {
                const double taxa = static_cast<double>(t.transferido - t.amostra_bytes) /
                                    (static_cast<double>(passado) / 1e9);
                t.velocidade = t.velocidade > 0 ? 0.4 * t.velocidade + 0.6 * taxa : taxa;
                t.amostra_bytes = t.transferido;
                t.amostra_tempo = agora;
            }
            if (t.velocidade > 1) {
                const double s = static_cast<double>(t.tamanho - t.transferido) / t.velocidade;
                t.restante_s = s < static_cast<double>(std::numeric_limits<std::int32_t>::max())
                                   ? static_cast<std::int32_t>(s)
                                   : std::numeric_limits<std::int32_t>::max();
            } else {
                t.restante_s = -1;
            }
        }
        contrato::InfoTransferencia i;
        i.id = t.id;
        i.direcao = t.direcao;
        i.nome = t.nome;
        i.tamanho = t.tamanho;
        i.transferido = t.transferido;
        i.velocidade = t.velocidade;
        i.restante_s = t.restante_s;
        i.estado = t.estado;
        i.mensagem = t.mensagem;
        i.caminho = t.caminho;
        r.push_back(std::move(i));
    }
    return r;
}

void GerenciadorTransferencias::encerrar() {
    trabalhador_.request_stop();
    condicao_.notify_all();
    if (trabalhador_.joinable()) {
        trabalhador_.join();
    }
    std::lock_guard trava(mutex_);
    if (encerrado_) {
        return;
    }
    encerrado_ = true;
    atual_ = nullptr;
    for (auto& p : lista_) {
        if (ativo(p->estado)) {
            finalizar(*p, TRANSF_FALHOU, MENSAGEM_SESSAO_ENCERRADA,
                      "interrompido (sessao encerrada)", p->direcao == ENTRADA);
        }
        p->fechar_envio();
    }
}

// ---- Shared steps, called with the mutex held.

void GerenciadorTransferencias::finalizar(Transferencia& t, EstadoTransferencia estado,
                                          const std::string& mensagem, const std::string& resultado,
                                          bool apagar_parcial) {
    if (!ativo(t.estado)) {
        return;  // a final state is never left, and audited once
    }
    t.estado = estado;
    t.mensagem = mensagem;
    t.restante_s = -1;
    t.hash.concluir();  // no more bytes: its thread ends, the digest stays
    if (t.arquivo_recebido) {
        t.arquivo_recebido->fechar();
        t.arquivo_recebido.reset();
    }
    if (&t != atual_) {
        t.fechar_envio();
    } else {
        // The sending thread may be waiting for a chunk: it gets -1 and closes the file.
        t.leitura.pedir_parada();
    }
    if (apagar_parcial && !t.caminho_parcial.empty()) {
        apagar_arquivo_parcial(t.caminho_parcial);
    }
    base::RegistroTransferencia r;
    const bool computador_envia = (papel_ == 0) == (t.direcao == SAIDA);
    r.direcao = std::string(computador_envia ? base::DIRECAO_COMPUTADOR_TECNICO
                                             : base::DIRECAO_TECNICO_COMPUTADOR);
    r.arquivo = t.nome;
    r.tamanho = static_cast<std::uint64_t>(t.tamanho);
    // The digest goes on record when it proves something: the file arrived whole, or it
    // arrived different from what the sender hashed.
    if (estado == TRANSF_CONCLUIDA || t.digesto_divergente) {
        std::uint8_t digesto[codec::TAMANHO_SHA256];
        if (t.direcao == SAIDA) {
            t.leitura.digesto(digesto);
        } else {
            t.hash.digesto(digesto);
        }
        r.sha256 = hex(digesto, sizeof digesto);
    }
    r.resultado = resultado;
    r.caminho = t.caminho.string();
    auditoria_.registrar_transferencia(contexto_, r);
    condicao_.notify_all();
}

void GerenciadorTransferencias::podar() {
    while (lista_.size() > MAXIMO_TRANSFERENCIAS_LISTADAS) {
        auto it = std::find_if(lista_.begin(), lista_.end(), [this](const auto& p) {
            return !ativo(p->estado) && p.get() != atual_;
        });
        if (it == lista_.end()) {
            return;
        }
        lista_.erase(it);
    }
}

GerenciadorTransferencias::Transferencia* GerenciadorTransferencias::ativa(
    std::uint32_t id, DirecaoTransferencia direcao) {
    for (auto& p : lista_) {
        if (p->id == id && p->direcao == direcao && ativo(p->estado)) {
            return p.get();
        }
    }
    return nullptr;
}

// Failures of a send are ignored: a broken channel ends the session, and with it every
// transfer, elsewhere.
void GerenciadorTransferencias::enviar_estado(std::uint8_t tipo, std::uint32_t id,
                                              std::uint8_t codigo) {
    std::uint8_t pacote[16];
    std::size_t total = 0;
    if (codec::pacote_montar_estado_arquivo(tipo, id, codigo, pacote, sizeof pacote, &total) ==
        codec::PROTO_OK) {
        (void)canal_.enviar(pacote, total, false);
    }
}

// ---- The sending thread.

GerenciadorTransferencias::Transferencia* GerenciadorTransferencias::escolher_proxima() {
    for (auto& p : lista_) {
        if (p->direcao == SAIDA && p->estado == TRANSF_ANDAMENTO) {
            if (p->transferido - static_cast<std::int64_t>(p->confirmado) > JANELA_TRANSFERENCIA) {
                return nullptr;  // the window is full; later transfers wait as well
            }
            return p.get();
        }
    }
    for (auto& p : lista_) {
        if (p->direcao == SAIDA && p->estado == TRANSF_NA_FILA) {
            return p.get();
        }
    }
    return nullptr;
}

void GerenciadorTransferencias::falha_envio(Transferencia* t) {
    std::lock_guard trava(mutex_);
    finalizar(*t, TRANSF_FALHOU, "Falha ao ler o arquivo ou conexão perdida", "falha no envio",
              false);
    t->fechar_envio();
}

void GerenciadorTransferencias::laco_envio(std::stop_token parada) {
    // A few chunks go out per channel call: one system call for all of them instead of two
    // per chunk, which on a fast link cost about as much as encrypting them. Few enough that
    // the session's frames, which share the channel, wait behind a batch no longer than a
    // fraction of a millisecond.
    constexpr std::size_t LOTE = 4;
    static_assert(LOTE <= protocolo::Canal::MAXIMO_LOTE);
    std::vector<std::uint8_t> pacotes(LOTE * TAMANHO_PACOTE_DADOS);
    std::uint8_t* const pacote_0 = pacotes.data();
    // Chunks are read straight to their place in the data packet, which the packet builder
    // accepts (it moves, not copies), so no chunk is copied on its way out.
    const auto leitura_de = [&](std::size_t i) {
        return pacotes.data() + i * TAMANHO_PACOTE_DADOS + codec::TAMANHO_CABECALHO + 16;
    };
    while (!parada.stop_requested()) {
        std::size_t blocos = 1;  // chunks the window lets go out now
        Transferencia* t = nullptr;
        bool oferecer = false;
        std::int64_t transferido = 0;
        std::uint32_t id = 0;
        std::int64_t tamanho = 0;
        char nome[codec::TAMANHO_MAXIMO_NOME_ARQUIVO + 1] = {};
        std::vector<std::uint32_t> cancelamentos;
        {
            std::unique_lock trava(mutex_);
            atual_ = nullptr;
            if (!condicao_.wait(trava, parada, [&] {
                    return !cancelamentos_.empty() || (t = escolher_proxima()) != nullptr;
                })) {
                break;
            }
            cancelamentos.swap(cancelamentos_);
            if (cancelamentos.empty()) {
                atual_ = t;
                id = t->id;
                tamanho = t->tamanho;
                if (t->estado == TRANSF_NA_FILA) {
                    t->estado = TRANSF_ANDAMENTO;
                    t->oferta_enviada = true;
                    t->enviando_oferta = true;
                    t->amostra_tempo = agora_ns();
                    std::memcpy(nome, t->nome.data(),
                                std::min(t->nome.size(), codec::TAMANHO_MAXIMO_NOME_ARQUIVO));
                    oferecer = true;
                    // Reading starts now, overlapping the offer.
                    t->leitura.iniciar(t->arquivo_enviado.get(), t->tamanho);
                }
                transferido = t->transferido;
                // The window is checked for each chunk of the batch as if it were read on
                // its own: none goes out that one-by-one sending would have held back.
                while (blocos < LOTE &&
                       transferido +
                               static_cast<std::int64_t>(blocos * TAMANHO_BLOCO_TRANSFERENCIA) -
                               static_cast<std::int64_t>(t->confirmado) <=
                           JANELA_TRANSFERENCIA) {
                    ++blocos;
                }
            }
        }
        if (!cancelamentos.empty()) {
            for (const std::uint32_t cancelado : cancelamentos) {
                enviar_estado(codec::PACOTE_ARQUIVO_CANCELAR, cancelado, ARQ_CANCELADO);
            }
            continue;  // states may have changed meanwhile: choose again
        }
        if (oferecer) {
            std::size_t total = 0;
            const bool enviada =
                codec::pacote_montar_oferta(id, static_cast<std::uint64_t>(tamanho), nome, pacote_0,
                                            TAMANHO_PACOTE_DADOS, &total) == codec::PROTO_OK &&
                canal_.enviar(pacote_0, total, false);
            bool cancelar_agora = false;
            bool segue = false;
            {
                std::lock_guard trava(mutex_);
                t->enviando_oferta = false;
                cancelar_agora = std::exchange(t->cancelamento_pendente, false);
                // Cancelled or refused while the offer was going out.
                segue = t->estado == TRANSF_ANDAMENTO;
                if (enviada && !segue) {
                    t->fechar_envio();
                }
            }
            if (cancelar_agora && enviada) {
                enviar_estado(codec::PACOTE_ARQUIVO_CANCELAR, id, ARQ_CANCELADO);
            }
            if (!enviada) {
                falha_envio(t);
                continue;
            }
            if (!segue) {
                continue;
            }
        }
        std::size_t lido = 0;
        if (transferido < tamanho) {
            protocolo::Canal::PacoteLote lote[LOTE];
            std::size_t n = 0;
            bool falhou = false;
            for (; n < blocos && transferido + static_cast<std::int64_t>(lido) < tamanho; ++n) {
                const std::int64_t deslocamento = transferido + static_cast<std::int64_t>(lido);
                const std::size_t pedir = static_cast<std::size_t>(
                    std::min<std::int64_t>(tamanho - deslocamento, TAMANHO_BLOCO_TRANSFERENCIA));
                std::uint8_t* const leitura = leitura_de(n);
                const std::int64_t r = t->leitura.ler(leitura, pedir);
                std::size_t total = 0;
                if (r <= 0 ||
                    codec::pacote_montar_dados(id, static_cast<std::uint64_t>(deslocamento),
                                               leitura, static_cast<std::uint32_t>(r),
                                               pacote_0 + n * TAMANHO_PACOTE_DADOS,
                                               TAMANHO_PACOTE_DADOS, &total) != codec::PROTO_OK) {
                    // The chunks before this one still go; the next round meets the
                    // failure again on its first chunk.
                    falhou = n == 0;
                    break;
                }
                lote[n] = {pacote_0 + n * TAMANHO_PACOTE_DADOS, total};
                lido += static_cast<std::size_t>(r);
            }
            if (falhou || !canal_.enviar_lote(lote, n)) {
                falha_envio(t);
                continue;
            }
        }
        std::uint8_t digesto[codec::TAMANHO_SHA256];
        bool ultimo = false;
        {
            std::lock_guard trava(mutex_);
            if (t->estado != TRANSF_ANDAMENTO) {
                t->fechar_envio();
                continue;
            }
            // The reading thread hashed the chunk when it read it.
            t->transferido += static_cast<std::int64_t>(lido);
            t->confirmado = std::max(
                t->confirmado, std::min(t->relatado, static_cast<std::uint64_t>(t->transferido)));
            ultimo = t->transferido == t->tamanho;
            if (ultimo) {
                t->leitura.digesto(digesto);  // it has read everything and ends
                t->fechar_envio();
                t->estado = TRANSF_VERIFICANDO;
                t->mensagem = MENSAGEM_VERIFICANDO;
            }
        }
        if (!ultimo) {
            std::this_thread::yield();
            continue;
        }
        std::size_t total = 0;
        if (codec::pacote_montar_fim(id, digesto, pacote_0, TAMANHO_PACOTE_DADOS, &total) !=
                codec::PROTO_OK ||
            !canal_.enviar(pacote_0, total, false)) {
            std::lock_guard trava(mutex_);
            finalizar(*t, TRANSF_FALHOU, "Conexão perdida", "falha no envio", false);
        }
    }
    std::lock_guard trava(mutex_);
    atual_ = nullptr;
}

// ---- Received packets.

void GerenciadorTransferencias::tratar_pacote(const std::uint8_t* pacote, std::size_t tamanho) {
    if (pacote == nullptr || tamanho == 0) {
        return;
    }
    switch (pacote[0]) {
        case codec::PACOTE_ARQUIVO_OFERTA:
            receber_oferta(pacote, tamanho);
            break;
        case codec::PACOTE_ARQUIVO_DADOS:
            receber_dados(pacote, tamanho, nullptr);
            break;
        case codec::PACOTE_ARQUIVO_FIM:
            receber_fim(pacote, tamanho);
            break;
        case codec::PACOTE_ARQUIVO_RESULTADO:
            receber_resultado(pacote, tamanho);
            break;
        case codec::PACOTE_ARQUIVO_CANCELAR:
            receber_cancelamento(pacote, tamanho);
            break;
        case codec::PACOTE_ARQUIVO_RECEBIDO:
            receber_confirmacao(pacote, tamanho);
            break;
        default:
            break;
    }
}

void GerenciadorTransferencias::tratar_pacote(std::vector<std::uint8_t>& pacote) {
    if (!pacote.empty() && pacote[0] == codec::PACOTE_ARQUIVO_DADOS) {
        receber_dados(pacote.data(), pacote.size(), &pacote);
    } else {
        tratar_pacote(pacote.data(), pacote.size());
    }
}

void GerenciadorTransferencias::receber_oferta(const std::uint8_t* pacote, std::size_t tamanho) {
    codec::OfertaArquivo oferta;
    if (codec::pacote_ler_oferta(pacote, tamanho, &oferta) != codec::PROTO_OK) {
        return;
    }
    char seguro[CAPACIDADE_NOME_SEGURO];
    if (nome_arquivo_seguro(oferta.nome, seguro, sizeof seguro) != NOME_SEGURO_OK) {
        seguro[0] = '\0';
    }
    const std::string nome_seguro(seguro);
    // A refused offer is listed (and audited) under its safe name or, when there is none,
    // under the offered one cleaned for display.
    const std::string nome_listado =
        nome_seguro.empty() ? base::texto_exibivel(oferta.nome) : nome_seguro;

    std::optional<std::uint8_t> recusa;
    {
        std::lock_guard trava(mutex_);
        recusa = decidir_oferta(oferta, nome_seguro, nome_listado);
    }
    if (recusa) {
        enviar_estado(codec::PACOTE_ARQUIVO_RESULTADO, oferta.id, *recusa);
    }
}

std::optional<std::uint8_t> GerenciadorTransferencias::decidir_oferta(
    const codec::OfertaArquivo& oferta, const std::string& nome_seguro,
    const std::string& nome_listado) {
    if (encerrado_) {
        return std::nullopt;
    }
    const std::uint32_t paridade_outro_lado = papel_ == 0 ? 1 : 0;
    if (oferta.id % 2 != paridade_outro_lado || ativa(oferta.id, ENTRADA) != nullptr) {
        return recusar_oferta(oferta.id, oferta.tamanho, nome_listado, ARQ_ERRO_PROTOCOLO);
    }
    if (nome_seguro.empty()) {
        return recusar_oferta(oferta.id, oferta.tamanho, nome_listado, ARQ_NOME_INVALIDO);
    }
    if (limite_bytes_ < 0 || oferta.tamanho > static_cast<std::uint64_t>(limite_bytes_)) {
        return recusar_oferta(oferta.id, oferta.tamanho, nome_seguro, ARQ_GRANDE_DEMAIS);
    }
    const auto recebendo = std::count_if(lista_.begin(), lista_.end(), [](const auto& p) {
        return p->direcao == ENTRADA && ativo(p->estado);
    });
    if (recebendo >= MAXIMO_RECEBIMENTOS_ATIVOS) {
        return recusar_oferta(oferta.id, oferta.tamanho, nome_seguro, ARQ_ERRO_PROTOCOLO);
    }
    const auto tamanho_arquivo = static_cast<std::int64_t>(oferta.tamanho);
    (void)criar_pasta_recebidos(pasta_);
    if (falta_espaco(pasta_, tamanho_arquivo)) {
        return recusar_oferta(oferta.id, oferta.tamanho, nome_seguro, ARQ_SEM_ESPACO);
    }
    std::unique_ptr<ArquivoParcial> parcial;
    try {
        parcial = ArquivoParcial::criar(pasta_, nome_seguro);
    } catch (...) {
        parcial.reset();  // only path building can throw; the offer is refused below
    }
    if (!parcial) {
        return recusar_oferta(oferta.id, oferta.tamanho, nome_seguro, ARQ_ERRO_GRAVACAO);
    }
    auto t = std::make_unique<Transferencia>();
    t->id = oferta.id;
    t->direcao = ENTRADA;
    t->nome = nome_seguro;
    t->tamanho = tamanho_arquivo;
    t->estado = TRANSF_ANDAMENTO;
    t->caminho = parcial->caminho();
    t->caminho_parcial = parcial->caminho();
    t->arquivo_recebido = std::move(parcial);
    t->hash.reiniciar();
    // Written by the digest's thread, each piece before it is hashed: the receiving thread
    // only decrypts and copies, and the file is written in large pieces.
    t->hash.definir_gravacao(t->arquivo_recebido.get());
    t->amostra_tempo = agora_ns();
    lista_.push_back(std::move(t));
    podar();
    return std::nullopt;
}

std::uint8_t GerenciadorTransferencias::recusar_oferta(std::uint32_t id, std::uint64_t tamanho,
                                                       const std::string& nome,
                                                       std::uint8_t codigo) {
    auto t = std::make_unique<Transferencia>();
    t->id = id;
    t->direcao = ENTRADA;
    t->nome = nome;
    t->tamanho = static_cast<std::int64_t>(
        std::min<std::uint64_t>(tamanho, std::numeric_limits<std::int64_t>::max()));
    t->estado = TRANSF_ANDAMENTO;
    t->hash.reiniciar();
    const std::string texto = texto_resultado(codigo);
    finalizar(*t, TRANSF_FALHOU, texto, "recusado: " + texto, false);
    lista_.push_back(std::move(t));
    podar();
    return codigo;
}

void GerenciadorTransferencias::receber_dados(const std::uint8_t* pacote, std::size_t tamanho,
                                              std::vector<std::uint8_t>* dono) {
    codec::DadosArquivo dados;
    if (codec::pacote_ler_dados(pacote, tamanho, &dados) != codec::PROTO_OK) {
        return;
    }
    std::uint8_t resposta[TAMANHO_PACOTE_PEQUENO];
    std::size_t total = 0;
    bool confirmacao = false;
    {
        std::lock_guard trava(mutex_);
        Transferencia* t = ativa(dados.id, ENTRADA);
        if (t == nullptr || t->estado != TRANSF_ANDAMENTO) {
            return;
        }
        const auto ja = static_cast<std::uint64_t>(t->transferido);
        if (dados.deslocamento != ja ||
            static_cast<std::uint64_t>(t->tamanho) < dados.deslocamento + dados.tamanho) {
            finalizar(*t, TRANSF_FALHOU, texto_resultado(ARQ_ERRO_PROTOCOLO), "erro de protocolo",
                      true);
            (void)codec::pacote_montar_estado_arquivo(codec::PACOTE_ARQUIVO_RESULTADO, dados.id,
                                                      ARQ_ERRO_PROTOCOLO, resposta, sizeof resposta,
                                                      &total);
        } else if (!t->arquivo_recebido || t->hash.gravacao_falhou()) {
            // A write of an earlier chunk failed on the digest's thread.
            finalizar(*t, TRANSF_FALHOU, texto_resultado(ARQ_ERRO_GRAVACAO), "erro de gravacao",
                      true);
            (void)codec::pacote_montar_estado_arquivo(codec::PACOTE_ARQUIVO_RESULTADO, dados.id,
                                                      ARQ_ERRO_GRAVACAO, resposta, sizeof resposta,
                                                      &total);
        } else {
            // Written to the partial file, then hashed, by the digest's thread; a buffer
            // the manager may keep goes there whole instead of being copied.
            if (dono != nullptr) {
                t->hash.entregar(*dono, static_cast<std::size_t>(dados.dados - dono->data()),
                                 dados.tamanho);
            } else {
                t->hash.atualizar(dados.dados, dados.tamanho);
            }
            t->transferido += dados.tamanho;
            (void)codec::pacote_montar_recebido(dados.id,
                                                static_cast<std::uint64_t>(t->transferido),
                                                resposta, sizeof resposta, &total);
            confirmacao = true;
        }
    }
    if (confirmacao) {
        // While the next chunks are already here the acknowledgements leave together; the
        // channel sends them before this thread waits for more.
        (void)canal_.enviar_adiavel(resposta, total);
    } else if (total > 0) {
        (void)canal_.enviar(resposta, total, false);
    }
}

void GerenciadorTransferencias::receber_fim(const std::uint8_t* pacote, std::size_t tamanho) {
    codec::FimArquivo fim;
    if (codec::pacote_ler_fim(pacote, tamanho, &fim) != codec::PROTO_OK) {
        return;
    }
    std::optional<std::uint8_t> resultado;
    {
        std::lock_guard trava(mutex_);
        resultado = concluir_recebimento(fim);
    }
    if (resultado) {
        enviar_estado(codec::PACOTE_ARQUIVO_RESULTADO, fim.id, *resultado);
    }
}

std::optional<std::uint8_t> GerenciadorTransferencias::concluir_recebimento(
    const codec::FimArquivo& fim) {
    Transferencia* t = ativa(fim.id, ENTRADA);
    if (t == nullptr || t->estado != TRANSF_ANDAMENTO) {
        return std::nullopt;
    }
    if (t->transferido != t->tamanho) {
        finalizar(*t, TRANSF_FALHOU, texto_resultado(ARQ_ERRO_PROTOCOLO),
                  "erro de protocolo (tamanho)", true);
        return ARQ_ERRO_PROTOCOLO;
    }
    std::uint8_t digesto[codec::TAMANHO_SHA256];
    t->hash.digesto(digesto);  // every byte is written (or its write failed) by now
    if (t->hash.gravacao_falhou()) {
        finalizar(*t, TRANSF_FALHOU, texto_resultado(ARQ_ERRO_GRAVACAO), "erro de gravacao", true);
        return ARQ_ERRO_GRAVACAO;
    }
    if (sodium_memcmp(digesto, fim.sha256, codec::TAMANHO_SHA256) != 0) {
        t->digesto_divergente = true;
        finalizar(*t, TRANSF_FALHOU, texto_resultado(ARQ_HASH_DIVERGENTE),
                  "hash divergente (esperado " + hex(fim.sha256, codec::TAMANHO_SHA256) + ")",
                  true);
        return ARQ_HASH_DIVERGENTE;
    }
    // Closes the stream (a deferred write error shows here), labels the file and moves it
    // to a free final name without replacing anything.
    std::optional<fs::path> final;
    t->hash.concluir();  // its thread, which wrote the file, is done with it
    if (t->arquivo_recebido) {
        final = t->arquivo_recebido->concluir();
        t->arquivo_recebido.reset();
    }
    if (final) {
        t->caminho_parcial.clear();
        t->caminho = *final;
        finalizar(*t, TRANSF_CONCLUIDA, "Recebido e verificado (SHA-256)", "concluido", false);
        return ARQ_CONCLUIDO;
    } else {
        finalizar(*t, TRANSF_FALHOU, texto_resultado(ARQ_ERRO_GRAVACAO), "erro de gravacao", true);
        return ARQ_ERRO_GRAVACAO;
    }
}

void GerenciadorTransferencias::receber_resultado(const std::uint8_t* pacote, std::size_t tamanho) {
    codec::EstadoArquivo e;
    if (codec::pacote_ler_estado_arquivo(pacote, tamanho, codec::PACOTE_ARQUIVO_RESULTADO, &e) !=
        codec::PROTO_OK) {
        return;
    }
    std::lock_guard trava(mutex_);
    Transferencia* t = ativa(e.id, SAIDA);
    if (t == nullptr) {
        return;
    }
    if (e.codigo == ARQ_CONCLUIDO) {
        finalizar(*t, TRANSF_CONCLUIDA, "Entregue e verificado (SHA-256)", "concluido", false);
    } else {
        const std::string texto = texto_resultado(e.codigo);
        finalizar(*t, TRANSF_FALHOU, texto, "recusado pelo destino: " + texto, false);
    }
}

void GerenciadorTransferencias::receber_cancelamento(const std::uint8_t* pacote,
                                                     std::size_t tamanho) {
    codec::EstadoArquivo e;
    if (codec::pacote_ler_estado_arquivo(pacote, tamanho, codec::PACOTE_ARQUIVO_CANCELAR, &e) !=
        codec::PROTO_OK) {
        return;
    }
    // The id's parity says who offered the file: the other side's parity means incoming.
    const bool nosso = (e.id % 2 == 0) == (papel_ == 0);
    std::lock_guard trava(mutex_);
    Transferencia* t = ativa(e.id, nosso ? SAIDA : ENTRADA);
    if (t != nullptr) {
        finalizar(*t, TRANSF_CANCELADA, "Cancelado pelo outro lado", "cancelado pelo outro lado",
                  !nosso);
    }
}

void GerenciadorTransferencias::receber_confirmacao(const std::uint8_t* pacote,
                                                    std::size_t tamanho) {
    codec::RecebidoArquivo r;
    if (codec::pacote_ler_recebido(pacote, tamanho, &r) != codec::PROTO_OK) {
        return;
    }
    {
        std::lock_guard trava(mutex_);
        Transferencia* t = ativa(r.id, SAIDA);
        if (t == nullptr) {
            return;
        }
        // At most the chunk being sent can be uncounted yet, so a report is kept for later
        // only up to one chunk beyond what is counted.
        const auto contado = static_cast<std::uint64_t>(t->transferido);
        t->relatado =
            std::max(t->relatado, std::min(r.bytes, contado + TAMANHO_BLOCO_TRANSFERENCIA));
        t->confirmado =
            std::max(t->confirmado, std::min(r.bytes, static_cast<std::uint64_t>(t->transferido)));
    }
    condicao_.notify_all();
}

}  // namespace kiv::transferencias
