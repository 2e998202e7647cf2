/*
 * Runs both ends of the password handshake as a state machine kept in one ContextoHandshake. The
 * paired public functions are wrappers that choose a variant (session password, fixed password or
 * ready key) and hand it to one shared step per role. Packets are parsed and built by the
 * functions of mensagens.h; the code here derives keys, compares confirmations and starts the
 * streams. Steps must follow the protocol's order because each consumes what the previous one
 * left: key pair, then salt and transcript, then K, then stream keys. In a step, a failure past
 * the argument and state checks goes through falhar, which closes the context for good.
 */
#include "protocolo/codec/handshake.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "protocolo/codec/mensagens.h"

namespace kiv::codec {

namespace {

// Hash results are written straight into context arrays of TAMANHO_CHAVE bytes and into
// confirmation values of TAMANHO_VALOR_CONFIRMACAO bytes, so the three sizes have to stay equal;
// raising this one alone would write past those arrays.
constexpr size_t TAMANHO_HASH = 32;

// The context's arrays go to libsodium as bare pointers with no length, so a size that differed
// from the library's would read or write out of bounds. These asserts turn that into a build
// error.
static_assert(TAMANHO_CHAVE == crypto_kx_PUBLICKEYBYTES);
static_assert(TAMANHO_CHAVE == crypto_kx_SECRETKEYBYTES);
static_assert(TAMANHO_CHAVE == crypto_kx_SESSIONKEYBYTES);
static_assert(TAMANHO_CHAVE == crypto_secretstream_xchacha20poly1305_KEYBYTES);
static_assert(TAMANHO_CABECALHO_FLUXO == crypto_secretstream_xchacha20poly1305_HEADERBYTES);
// The packet and password headers each name the salt's size; the steps copy between the two kinds
// of field with a single length, which is right only while both agree.
static_assert(TAMANHO_SAL_SENHA == TAMANHO_SAL);

// A 32-byte temporary that holds key material: wiped however the step leaves.
struct Segredo {
    // Left uninitialised by the defaulted constructor, so it must be filled by hash before
    // anything reads it.
    uint8_t b[TAMANHO_HASH];
    Segredo() = default;
    Segredo(const Segredo&) = delete;
    Segredo& operator=(const Segredo&) = delete;
    // sodium_memzero is used because a plain memset on an object about to die may be removed by
    // the optimiser.
    ~Segredo() { sodium_memzero(b, sizeof b); }
};

// The secrets a step may have left in the context. The transcript and the salt are not
// among them: both are made of values that travelled in the clear.
void limpar_segredos(ContextoHandshake* c) {
    sodium_memzero(c->chave_secreta, sizeof c->chave_secreta);
    sodium_memzero(c->chave_rx, sizeof c->chave_rx);
    sodium_memzero(c->chave_tx, sizeof c->chave_tx);
    // With K gone, neither confirmation values nor stream keys can be computed again, so this may
    // run only after the last valor_confirmacao or chave_fluxo call of the step.
    sodium_memzero(c->chave_senha, sizeof c->chave_senha);
    sodium_memzero(c->chave_recepcao_visitante, sizeof c->chave_recepcao_visitante);
}

// Every failure once the in packet is being read: the context is never usable again.
CodigoProtocolo falhar(ContextoHandshake* c, CodigoProtocolo codigo, size_t* total) {
    limpar_segredos(c);
    // A failing step may already have started a stream, and its state contains the stream key, so
    // both states are wiped along with the separate keys.
    sodium_memzero(&c->fluxo_envio, sizeof c->fluxo_envio);
    sodium_memzero(&c->fluxo_recepcao, sizeof c->fluxo_recepcao);
    // No step accepts ESTADO_FALHOU as its starting state, so a peer gets one attempt per context
    // and a new try needs a new handshake_criar.
    c->estado = ESTADO_FALHOU;
    // handshake_visitante_concluir sends no packet and passes null here.
    if (total != nullptr) {
        *total = 0;
    }
    return codigo;
}

// Writes the header of the step's out packet before anything else, so a caller with no
// room learns it before the context moves.
CodigoProtocolo preparar_saida(uint8_t tipo, uint32_t payload, uint8_t* saida, size_t capacidade,
                               size_t* total) {
    if (saida == nullptr || total == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    *total = 0;
    // The real *total stays 0 while the header is written early; the length goes to a throwaway
    // variable. The step's builder writes the header again and reports the length once the payload
    // is ready.
    size_t ignorado = 0;
    return pacote_montar_cabecalho(tipo, payload, saida, capacidade, &ignorado, nullptr);
}

// Borrows the bytes of one piece of hash input; nothing is copied, so the data must outlive the
// call to hash.
struct Trecho {
    const void* dados;
    size_t tamanho;
};

// BLAKE2b-256 of the concatenation, keyed with chave when given.
bool hash(const uint8_t* chave, std::initializer_list<Trecho> trechos,
          uint8_t saida[TAMANHO_HASH]) {
    crypto_generichash_state estado;
    // A null key with length 0 selects plain BLAKE2b, used for the transcript; with chave the same
    // function becomes the keyed H_K.
    bool ok = crypto_generichash_init(&estado, chave, chave != nullptr ? TAMANHO_CHAVE : 0,
                                      TAMANHO_HASH) == 0;
    // Pieces are joined without separators or lengths, so both ends must feed the same pieces in
    // the same order. A technician's confirmation hashes 7 + 32 + 24 = 63 bytes and an agent's 6 +
    // 32 + 24 = 62.
    for (const Trecho& t : trechos) {
        // Once a call fails, ok stays false and the remaining updates are skipped, yet the loop
        // still falls through to the wipe below.
        ok = ok && crypto_generichash_update(&estado, static_cast<const uint8_t*>(t.dados),
                                             t.tamanho) == 0;
    }
    ok = ok && crypto_generichash_final(&estado, saida, TAMANHO_HASH) == 0;
    // A keyed state still holds material derived from K.
    sodium_memzero(&estado, sizeof estado);
    return ok;
}

// The technician's key goes first on both sides, whoever is computing: the agent passes the
// received key and then its own, the technician its own and then the received one. Swapping them
// on one end would make every confirmation fail. A key or salt altered in transit has the same
// effect, since T then differs between the ends.
bool calcular_transcricao(const uint8_t* pk_visitante, const uint8_t* pk_dadevi, const uint8_t* sal,
                          uint8_t saida[TAMANHO_HASH]) {
    return hash(nullptr,
                {{ROTULO_HANDSHAKE, sizeof ROTULO_HANDSHAKE - 1},
                 {pk_visitante, TAMANHO_CHAVE},
                 {pk_dadevi, TAMANHO_CHAVE},
                 {sal, TAMANHO_SAL_SENHA}},
                saida);
}

// c = H_K(rotulo ‖ T ‖ stream header)
bool valor_confirmacao(const ContextoHandshake* c, const char* rotulo, size_t tamanho_rotulo,
                       const uint8_t* cabecalho_fluxo, uint8_t saida[TAMANHO_HASH]) {
    // The stream header is part of the input so that the peer can trust it before starting a
    // receive stream with it. The label differs per role, so a confirmation sent back to its
    // sender does not match the one expected.
    return hash(c->chave_senha,
                {{rotulo, tamanho_rotulo},
                 {c->transcricao, sizeof c->transcricao},
                 {cabecalho_fluxo, TAMANHO_CABECALHO_FLUXO}},
                saida);
}

// Stream key of one direction: H_K(kx key ‖ T).
bool chave_fluxo(const ContextoHandshake* c, const uint8_t* chave_kx, uint8_t saida[TAMANHO_HASH]) {
    // The kx client's tx key equals the server's rx key, so hashing each with the same K and T
    // gives both ends the same key for one direction. Mixing in K ties the streams to the password
    // as well as to the key exchange.
    return hash(c->chave_senha,
                {{chave_kx, TAMANHO_CHAVE}, {c->transcricao, sizeof c->transcricao}}, saida);
}

// The checks both hellos share, in the order their codes are reported: the magic (5), the
// version (6), then the 16-bit field after the version (5) — the technician's mode must name
// a password kind, the agent's reserved field must be zero.
CodigoProtocolo validar_ola(const uint8_t* magico, uint16_t versao, bool campo_valido) {
    // The magic is compared first because the version field means nothing in a packet of another
    // protocol.
    if (std::memcmp(magico, MAGICO_PROTOCOLO, sizeof MAGICO_PROTOCOLO) != 0) {
        return PROTO_MALFORMADO;
    }
    if (versao != VERSAO_PROTOCOLO) {
        return PROTO_VERSAO_INCOMPATIVEL;
    }
    return campo_valido ? PROTO_OK : PROTO_MALFORMADO;
}

// The fields of ola are read only when parsing succeeded, since the conditional evaluates
// validar_ola's arguments on that path alone. Mode 0 or 1 passes; mode 2 gives PROTO_MALFORMADO.
CodigoProtocolo ler_ola_visitante(const uint8_t* pacote, size_t tamanho, OlaVisitante* ola) {
    const CodigoProtocolo r = pacote_ler_ola_visitante(pacote, tamanho, ola);
    return r != PROTO_OK ? r : validar_ola(ola->magico, ola->versao, ola->modo <= MODO_SENHA_FIXA);
}

// Same order as for the technician's hello: length and type from the parser first, then the
// contents.
CodigoProtocolo ler_ola_dadevi(const uint8_t* pacote, size_t tamanho, OlaDadevi* ola) {
    const CodigoProtocolo r = pacote_ler_ola_dadevi(pacote, tamanho, ola);
    return r != PROTO_OK ? r : validar_ola(ola->magico, ola->versao, ola->reservado == 0);
}

// Shared by both hello forms; modo comes from the wrappers, so it is MODO_SENHA_SESSAO or
// MODO_SENHA_FIXA and fits the 16-bit field.
CodigoProtocolo visitante_ola(ContextoHandshake* c, uint32_t modo, uint8_t* saida,
                              size_t capacidade, size_t* total) {
    if (c == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    CodigoProtocolo r = preparar_saida(PACOTE_OLA_VISITANTE, TAMANHO_PAYLOAD_OLA_VISITANTE, saida,
                                       capacidade, total);
    if (r != PROTO_OK) {
        return r;
    }
    if (c->papel != PapelHandshake::visitante) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    if (c->estado != ESTADO_INICIAL) {
        return PROTO_FORA_DE_ORDEM;
    }
    // From here the context changes, so failures go through falhar instead of a plain return.
    if (crypto_kx_keypair(c->chave_publica, c->chave_secreta) != 0) {
        return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, total);
    }
    // Remembered because the confirmation step uses it to choose the password rule and the
    // derivation.
    c->modo = modo;
    r = pacote_montar_ola_visitante(static_cast<uint16_t>(modo), c->chave_publica, saida,
                                    capacidade, total);
    if (r != PROTO_OK) {
        return falhar(c, r, total);
    }
    // Set last, so a context in ESTADO_OLA has a key pair and a hello ready to send.
    c->estado = ESTADO_OLA;
    return PROTO_OK;
}

// sal_fixo is null for the session-password responder.
CodigoProtocolo dadevi_responder(ContextoHandshake* c, const uint8_t* pacote, size_t tamanho,
                                 bool fixa, const uint8_t* sal_fixo, uint8_t* saida,
                                 size_t capacidade, size_t* total) {
    if (c == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    CodigoProtocolo r =
        preparar_saida(PACOTE_OLA_DADEVI, TAMANHO_PAYLOAD_OLA_DADEVI, saida, capacidade, total);
    if (r != PROTO_OK) {
        return r;
    }
    if (c->papel != PapelHandshake::dadevi || pacote == nullptr || (fixa && sal_fixo == nullptr)) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    // Answering twice on one context would replace the key pair and salt that the first answer
    // already announced.
    if (c->estado != ESTADO_INICIAL) {
        return PROTO_FORA_DE_ORDEM;
    }

    OlaVisitante ola;
    r = ler_ola_visitante(pacote, tamanho, &ola);
    if (r != PROTO_OK) {
        return falhar(c, r, total);
    }
    // The parser has already refused modes above 1, so this catches mode 1 at the session-password
    // responder and the next test catches mode 0 at the fixed one. The codes differ: 5 here, 10
    // there.
    if (!fixa && ola.modo != MODO_SENHA_SESSAO) {
        return falhar(c, PROTO_MALFORMADO, total);
    }
    if (fixa && ola.modo == MODO_SENHA_SESSAO) {
        return falhar(c, PROTO_FORA_DE_ORDEM, total);
    }

    c->modo = fixa ? MODO_SENHA_FIXA : MODO_SENHA_SESSAO;
    // A fixed password needs its stored salt, because the K kept for it was derived with that
    // salt. A session password is derived afresh in dadevi_confirmar, so a new random salt works
    // for each connection.
    if (fixa) {
        std::memcpy(c->sal, sal_fixo, TAMANHO_SAL_SENHA);
    } else {
        randombytes_buf(c->sal, TAMANHO_SAL_SENHA);
    }
    // The agent plays the kx server and the technician the client; the roles must be opposite for
    // one side's rx to equal the other's tx. The call also fails for an unacceptable peer public
    // key.
    if (crypto_kx_keypair(c->chave_publica, c->chave_secreta) != 0 ||
        crypto_kx_server_session_keys(c->chave_rx, c->chave_tx, c->chave_publica, c->chave_secreta,
                                      ola.chave_publica) != 0) {
        return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, total);
    }
    // Both session keys exist now and no later step reads the secret key.
    sodium_memzero(c->chave_secreta, sizeof c->chave_secreta);
    if (!calcular_transcricao(ola.chave_publica, c->chave_publica, c->sal, c->transcricao)) {
        return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, total);
    }
    r = pacote_montar_ola_dadevi(c->chave_publica, c->sal, saida, capacidade, total);
    if (r != PROTO_OK) {
        return falhar(c, r, total);
    }
    c->estado = ESTADO_OLA;
    return PROTO_OK;
}

// Exactly one of senha and chave is used: chave when given.
CodigoProtocolo visitante_confirmar(ContextoHandshake* c, const uint8_t* pacote, size_t tamanho,
                                    const char* senha, const uint8_t* chave, uint8_t* saida,
                                    size_t capacidade, size_t* total) {
    if (c == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    CodigoProtocolo r =
        preparar_saida(PACOTE_CONFIRMACAO, TAMANHO_PAYLOAD_CONFIRMACAO, saida, capacidade, total);
    if (r != PROTO_OK) {
        return r;
    }
    if (c->papel != PapelHandshake::visitante || pacote == nullptr ||
        (senha == nullptr && chave == nullptr)) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    // A password of the wrong form returns before the context or the packet is touched, so the
    // caller may ask again and repeat the step. The test precedes the state check, so a bad
    // password gives 1 even out of order.
    if (chave == nullptr) {
        const bool valida =
            c->modo == MODO_SENHA_FIXA ? senha_fixa_valida(senha) : senha_sessao_valida(senha);
        if (!valida) {
            return PROTO_PARAMETRO_INVALIDO;
        }
    }
    // A ready key is accepted only after a fixed-password hello, since the agent will pick its own
    // K by the mode it was told.
    if (c->estado != ESTADO_OLA || (chave != nullptr && c->modo != MODO_SENHA_FIXA)) {
        return PROTO_FORA_DE_ORDEM;
    }

    OlaDadevi ola;
    r = ler_ola_dadevi(pacote, tamanho, &ola);
    if (r != PROTO_OK) {
        return falhar(c, r, total);
    }

    // Kept in the context because both the transcript and the derivation of K below read it from
    // there.
    std::memcpy(c->sal, ola.sal, TAMANHO_SAL_SENHA);
    if (crypto_kx_client_session_keys(c->chave_rx, c->chave_tx, c->chave_publica, c->chave_secreta,
                                      ola.chave_publica) != 0) {
        return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, total);
    }
    sodium_memzero(c->chave_secreta, sizeof c->chave_secreta);
    if (!calcular_transcricao(c->chave_publica, ola.chave_publica, c->sal, c->transcricao)) {
        return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, total);
    }
    // Either branch must leave the same K the agent will use; a wrong one is not noticed here but
    // at the agent, when it compares the confirmation.
    if (chave != nullptr) {
        std::memcpy(c->chave_senha, chave, TAMANHO_CHAVE);
    } else {
        if (!detalhe::senha_derivar(senha, std::strlen(senha), c->sal, c->modo, c->chave_senha)) {
            return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, total);
        }
    }

    // Only the send stream can start now. The receive stream needs the header from the agent's
    // confirmation, so its key waits in chave_recepcao_visitante until
    // handshake_visitante_concluir.
    Segredo envio;
    uint8_t cabecalho[TAMANHO_CABECALHO_FLUXO];
    uint8_t valor[TAMANHO_VALOR_CONFIRMACAO];
    // The order inside the condition matters: init_push produces the header that valor_confirmacao
    // then hashes, and a failure stops the chain before later calls use unfilled bytes.
    if (!chave_fluxo(c, c->chave_tx, envio.b) ||
        !chave_fluxo(c, c->chave_rx, c->chave_recepcao_visitante) ||
        crypto_secretstream_xchacha20poly1305_init_push(&c->fluxo_envio, cabecalho, envio.b) != 0 ||
        !valor_confirmacao(c, ROTULO_CONFIRMACAO_VISITANTE, sizeof ROTULO_CONFIRMACAO_VISITANTE - 1,
                           cabecalho, valor)) {
        return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, total);
    }
    r = pacote_montar_confirmacao(valor, cabecalho, saida, capacidade, total);
    if (r != PROTO_OK) {
        return falhar(c, r, total);
    }
    c->estado = ESTADO_CONFIRMADO;
    return PROTO_OK;
}

// The agent's last step: it verifies the technician before revealing its own confirmation, then
// opens both streams at once, since it already has the technician's header.
CodigoProtocolo dadevi_confirmar(ContextoHandshake* c, const uint8_t* pacote, size_t tamanho,
                                 const char* senha, const uint8_t* chave, uint8_t* saida,
                                 size_t capacidade, size_t* total) {
    if (c == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    CodigoProtocolo r =
        preparar_saida(PACOTE_CONFIRMACAO, TAMANHO_PAYLOAD_CONFIRMACAO, saida, capacidade, total);
    if (r != PROTO_OK) {
        return r;
    }
    if (c->papel != PapelHandshake::dadevi || pacote == nullptr ||
        (senha == nullptr && chave == nullptr)) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    if (chave == nullptr && !senha_sessao_valida(senha)) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    // Which argument was given decides the mode, and it must match the one the responder stored.
    // Calling the password form after handshake_dadevi_responder_fixa gives 10 and leaves the
    // context as it was.
    const uint32_t modo = chave != nullptr ? MODO_SENHA_FIXA : MODO_SENHA_SESSAO;
    if (c->estado != ESTADO_OLA || c->modo != modo) {
        return PROTO_FORA_DE_ORDEM;
    }

    Confirmacao conf;
    r = pacote_ler_confirmacao(pacote, tamanho, &conf);
    if (r != PROTO_OK) {
        return falhar(c, r, total);
    }
    // K has to be in the context before the expected confirmation can be computed. The length is
    // fixed because senha_sessao_valida has already accepted the digits, and it must equal the
    // technician's strlen for both to derive the same K.
    if (chave != nullptr) {
        std::memcpy(c->chave_senha, chave, TAMANHO_CHAVE);
    } else if (!detalhe::senha_derivar(senha, TAMANHO_SENHA_SESSAO - 1, c->sal, MODO_SENHA_SESSAO,
                                       c->chave_senha)) {
        return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, total);
    }

    Segredo esperado;
    if (!valor_confirmacao(c, ROTULO_CONFIRMACAO_VISITANTE, sizeof ROTULO_CONFIRMACAO_VISITANTE - 1,
                           conf.cabecalho_fluxo, esperado.b)) {
        return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, total);
    }
    // Compared in constant time, so the duration does not show how many leading bytes matched. A
    // mismatch wipes K and fails the context, which limits a connection to one password guess.
    if (sodium_memcmp(esperado.b, conf.valor, TAMANHO_VALOR_CONFIRMACAO) != 0) {
        return falhar(c, PROTO_SENHA_INCORRETA, total);
    }

    Segredo recepcao;
    Segredo envio;
    uint8_t cabecalho[TAMANHO_CABECALHO_FLUXO];
    uint8_t valor[TAMANHO_VALOR_CONFIRMACAO];
    // The pull stream uses the header just authenticated above; starting it before the comparison
    // would act on unverified input. The agent's own header must exist before its confirmation is
    // hashed.
    if (!chave_fluxo(c, c->chave_rx, recepcao.b) ||
        crypto_secretstream_xchacha20poly1305_init_pull(&c->fluxo_recepcao, conf.cabecalho_fluxo,
                                                        recepcao.b) != 0 ||
        !chave_fluxo(c, c->chave_tx, envio.b) ||
        crypto_secretstream_xchacha20poly1305_init_push(&c->fluxo_envio, cabecalho, envio.b) != 0 ||
        !valor_confirmacao(c, ROTULO_CONFIRMACAO_DADEVI, sizeof ROTULO_CONFIRMACAO_DADEVI - 1,
                           cabecalho, valor)) {
        return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, total);
    }
    r = pacote_montar_confirmacao(valor, cabecalho, saida, capacidade, total);
    if (r != PROTO_OK) {
        return falhar(c, r, total);
    }
    // The stream states now carry everything the session needs, so K and the kx keys go before the
    // context is marked established.
    limpar_segredos(c);
    c->estado = ESTADO_ESTABELECIDO;
    return PROTO_OK;
}

}  // namespace

ContextoHandshake* handshake_criar(PapelHandshake papel) {
    // An enum class can still hold any 32-bit value, hence the explicit role test. sodium_init
    // returns 1 when it was already initialised, so only a negative result counts as failure.
    if ((papel != PapelHandshake::visitante && papel != PapelHandshake::dadevi) ||
        sodium_init() < 0) {
        return nullptr;
    }
    // A plain record: calloc gives the zero fill the initial state relies on.
    auto* c = static_cast<ContextoHandshake*>(std::calloc(1, sizeof(ContextoHandshake)));
    if (c != nullptr) {
        c->papel = papel;
        c->estado = ESTADO_INICIAL;
    }
    return c;
}

// No thread may still be sending or receiving with this context, since the stream states are wiped
// and freed together.
void handshake_liberar(ContextoHandshake* contexto) {
    if (contexto == nullptr) {
        return;
    }
    // Done before free, while the memory is still owned.
    sodium_memzero(contexto, sizeof *contexto);
    std::free(contexto);
}

bool handshake_estabelecido(const ContextoHandshake* contexto) {
    return contexto != nullptr && contexto->estado == ESTADO_ESTABELECIDO;
}

CodigoProtocolo handshake_visitante_ola(ContextoHandshake* contexto, uint8_t* saida,
                                        size_t capacidade, size_t* total) {
    return visitante_ola(contexto, MODO_SENHA_SESSAO, saida, capacidade, total);
}

CodigoProtocolo handshake_visitante_ola_fixa(ContextoHandshake* contexto, uint8_t* saida,
                                             size_t capacidade, size_t* total) {
    return visitante_ola(contexto, MODO_SENHA_FIXA, saida, capacidade, total);
}

CodigoProtocolo handshake_visitante_confirmar(ContextoHandshake* contexto, const uint8_t* pacote,
                                              size_t tamanho, const char* senha, uint8_t* saida,
                                              size_t capacidade, size_t* total) {
    // The null key selects the password path; handshake_visitante_confirmar_chave passes a null
    // password instead.
    return visitante_confirmar(contexto, pacote, tamanho, senha, nullptr, saida, capacidade, total);
}

CodigoProtocolo handshake_visitante_confirmar_chave(ContextoHandshake* contexto,
                                                    const uint8_t* pacote, size_t tamanho,
                                                    const uint8_t chave[TAMANHO_CHAVE],
                                                    uint8_t* saida, size_t capacidade,
                                                    size_t* total) {
    return visitante_confirmar(contexto, pacote, tamanho, nullptr, chave, saida, capacidade, total);
}

CodigoProtocolo handshake_visitante_concluir(ContextoHandshake* contexto, const uint8_t* pacote,
                                             size_t tamanho) {
    // Mirrors the agent's check in the other direction, using the agent's label and the K left by
    // visitante_confirmar.
    ContextoHandshake* c = contexto;
    if (c == nullptr || pacote == nullptr || c->papel != PapelHandshake::visitante) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    if (c->estado != ESTADO_CONFIRMADO) {
        return PROTO_FORA_DE_ORDEM;
    }
    Confirmacao conf;
    const CodigoProtocolo r = pacote_ler_confirmacao(pacote, tamanho, &conf);
    if (r != PROTO_OK) {
        return falhar(c, r, nullptr);
    }
    Segredo esperado;
    if (!valor_confirmacao(c, ROTULO_CONFIRMACAO_DADEVI, sizeof ROTULO_CONFIRMACAO_DADEVI - 1,
                           conf.cabecalho_fluxo, esperado.b)) {
        return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, nullptr);
    }
    // A mismatch means that the peer did not prove it knows K for this transcript, so the receive
    // stream is never started.
    if (sodium_memcmp(esperado.b, conf.valor, TAMANHO_VALOR_CONFIRMACAO) != 0) {
        return falhar(c, PROTO_FALHA_AUTENTICACAO, nullptr);
    }
    if (crypto_secretstream_xchacha20poly1305_init_pull(&c->fluxo_recepcao, conf.cabecalho_fluxo,
                                                        c->chave_recepcao_visitante) != 0) {
        return falhar(c, PROTO_FALHA_CRIPTOGRAFICA, nullptr);
    }
    limpar_segredos(c);
    // Both streams exist only at this point on the technician's side, which is why
    // handshake_estabelecido stays false after the confirmation is sent.
    c->estado = ESTADO_ESTABELECIDO;
    return PROTO_OK;
}

CodigoProtocolo handshake_ler_sal(const uint8_t* pacote, size_t tamanho,
                                  uint8_t sal[TAMANHO_SAL_SENHA]) {
    if (pacote == nullptr || sal == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    // Needs no context and changes none, so the same packet can be passed on to
    // handshake_visitante_confirmar_chave once the key is derived. On failure sal is not written.
    OlaDadevi ola;
    const CodigoProtocolo r = ler_ola_dadevi(pacote, tamanho, &ola);
    if (r != PROTO_OK) {
        return r;
    }
    std::memcpy(sal, ola.sal, TAMANHO_SAL_SENHA);
    return PROTO_OK;
}

uint32_t handshake_modo_do_ola(const uint8_t* pacote, size_t tamanho) {
    OlaVisitante ola;
    // A hello with mode 2 fails validation and returns 0; the mode-0 responder then parses it
    // again and reports 5.
    if (pacote == nullptr || ler_ola_visitante(pacote, tamanho, &ola) != PROTO_OK) {
        return MODO_SENHA_SESSAO;
    }
    return ola.modo;
}

CodigoProtocolo handshake_dadevi_responder(ContextoHandshake* contexto, const uint8_t* pacote,
                                           size_t tamanho, uint8_t* saida, size_t capacidade,
                                           size_t* total) {
    return dadevi_responder(contexto, pacote, tamanho, false, nullptr, saida, capacidade, total);
}

CodigoProtocolo handshake_dadevi_responder_fixa(ContextoHandshake* contexto, const uint8_t* pacote,
                                                size_t tamanho,
                                                const uint8_t sal[TAMANHO_SAL_SENHA],
                                                uint8_t* saida, size_t capacidade, size_t* total) {
    return dadevi_responder(contexto, pacote, tamanho, true, sal, saida, capacidade, total);
}

CodigoProtocolo handshake_dadevi_confirmar(ContextoHandshake* contexto, const uint8_t* pacote,
                                           size_t tamanho, const char* senha, uint8_t* saida,
                                           size_t capacidade, size_t* total) {
    return dadevi_confirmar(contexto, pacote, tamanho, senha, nullptr, saida, capacidade, total);
}

CodigoProtocolo handshake_dadevi_confirmar_chave(ContextoHandshake* contexto, const uint8_t* pacote,
                                                 size_t tamanho, const uint8_t chave[TAMANHO_CHAVE],
                                                 uint8_t* saida, size_t capacidade, size_t* total) {
    return dadevi_confirmar(contexto, pacote, tamanho, nullptr, chave, saida, capacidade, total);
}

}  // namespace kiv::codec
