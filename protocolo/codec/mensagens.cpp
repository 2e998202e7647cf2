// Handshake, session, input and end-of-session packets.
#include "protocolo/codec/mensagens.h"

#include <cstring>

#include "protocolo/codec/bytes.h"
#include "protocolo/codec/validacao.h"

namespace kiv::codec {

namespace {

constexpr const uint8_t* payload_de(const uint8_t* pacote) {
    return pacote + TAMANHO_CABECALHO;
}

// Copies a field that is known to hold a NUL within tamanho bytes, zero-filling the rest
// of the destination so no bytes past the terminator leak into the record.
void copiar_texto(char* destino, const uint8_t* origem, size_t tamanho) {
    // The length is bounded so that the scan cannot leave the field. For an 8-byte field holding
    // "PC1", a NUL and four stray bytes, n is 3: three bytes are copied and five zeroed.
    const size_t n = strnlen(reinterpret_cast<const char*>(origem), tamanho);
    std::memcpy(destino, origem, n);
    std::memset(destino + n, 0, tamanho - n);
}

// Callers use it before copiar_texto, because a field without a NUL would be copied whole and
// leave the destination unterminated.
bool tem_nul(const uint8_t* bytes, size_t tamanho) {
    return std::memchr(bytes, 0, tamanho) != nullptr;
}

}  // namespace

// ---- Handshake packets

CodigoProtocolo pacote_montar_ola_visitante(uint16_t modo, const uint8_t* chave_publica,
                                            uint8_t* buffer, size_t capacidade, size_t* total) {
    // Bad arguments return before the buffer or *total is written. The buffer and its capacity are
    // left to pacote_montar_cabecalho, which also hands back the payload position.
    if (chave_publica == nullptr || modo > MODO_OLA_SENHA_FIXA) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c = pacote_montar_cabecalho(
        PACOTE_OLA_VISITANTE, TAMANHO_PAYLOAD_OLA_VISITANTE, buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    // Payload layout: magic at 0, version at 4, mode at 6, key at 8, so 8 + 32 = 40 bytes. The
    // reader below uses the same offsets, and both must change together.
    std::memcpy(p, MAGICO_PROTOCOLO, 4);
    gravar_u16(p + 4, VERSAO_PROTOCOLO);
    gravar_u16(p + 6, modo);
    std::memcpy(p + 8, chave_publica, TAMANHO_CHAVE_PUBLICA);
    return PROTO_OK;
}

// Unpacks without judging the contents: a hello with another magic or version still returns
// PROTO_OK. The handshake checks those fields afterwards, so it can report a bad magic and an
// unsupported version with different codes.
CodigoProtocolo pacote_ler_ola_visitante(const uint8_t* pacote, size_t tamanho,
                                         OlaVisitante* saida) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c =
        detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_OLA_VISITANTE, &p);
    if (c != PROTO_OK) {
        return c;
    }
    std::memcpy(saida->magico, p, 4);
    saida->versao = ler_u16(p + 4);
    saida->modo = ler_u16(p + 6);
    std::memcpy(saida->chave_publica, p + 8, TAMANHO_CHAVE_PUBLICA);
    return PROTO_OK;
}

// The first 40 bytes follow the technician's hello, except that the 16-bit field after the version
// is reserved instead of a mode; the salt follows at 40.
CodigoProtocolo pacote_montar_ola_dadevi(const uint8_t* chave_publica, const uint8_t* sal,
                                         uint8_t* buffer, size_t capacidade, size_t* total) {
    if (chave_publica == nullptr || sal == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c = pacote_montar_cabecalho(PACOTE_OLA_DADEVI, TAMANHO_PAYLOAD_OLA_DADEVI,
                                                      buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    std::memcpy(p, MAGICO_PROTOCOLO, 4);
    gravar_u16(p + 4, VERSAO_PROTOCOLO);
    // Must be zero, since the handshake refuses an agent's hello with anything else here.
    gravar_u16(p + 6, 0);
    std::memcpy(p + 8, chave_publica, TAMANHO_CHAVE_PUBLICA);
    std::memcpy(p + 40, sal, TAMANHO_SAL);
    return PROTO_OK;
}

// As with the other hello, the reserved field is handed over as received and is checked by the
// caller.
CodigoProtocolo pacote_ler_ola_dadevi(const uint8_t* pacote, size_t tamanho, OlaDadevi* saida) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c = detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_OLA_DADEVI, &p);
    if (c != PROTO_OK) {
        return c;
    }
    std::memcpy(saida->magico, p, 4);
    saida->versao = ler_u16(p + 4);
    saida->reservado = ler_u16(p + 6);
    std::memcpy(saida->chave_publica, p + 8, TAMANHO_CHAVE_PUBLICA);
    std::memcpy(saida->sal, p + 40, TAMANHO_SAL);
    return PROTO_OK;
}

// Carries the 32-byte confirmation value and, right behind it, the header the peer needs to start
// its receive stream.
CodigoProtocolo pacote_montar_confirmacao(const uint8_t* valor, const uint8_t* cabecalho_fluxo,
                                          uint8_t* buffer, size_t capacidade, size_t* total) {
    if (valor == nullptr || cabecalho_fluxo == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c = pacote_montar_cabecalho(
        PACOTE_CONFIRMACAO, TAMANHO_PAYLOAD_CONFIRMACAO, buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    std::memcpy(p, valor, TAMANHO_VALOR_CONFIRMACAO);
    std::memcpy(p + 32, cabecalho_fluxo, TAMANHO_CABECALHO_FLUXO);
    return PROTO_OK;
}

// Succeeds for any content of the right type and length. The stream header must not be used until
// the caller has compared the value that covers it.
CodigoProtocolo pacote_ler_confirmacao(const uint8_t* pacote, size_t tamanho, Confirmacao* saida) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c =
        detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_CONFIRMACAO, &p);
    if (c != PROTO_OK) {
        return c;
    }
    std::memcpy(saida->valor, p, TAMANHO_VALOR_CONFIRMACAO);
    std::memcpy(saida->cabecalho_fluxo, p + 32, TAMANHO_CABECALHO_FLUXO);
    return PROTO_OK;
}

// ---- Session request and answer

CodigoProtocolo pacote_montar_pedido_sessao(const char* texto_inicial, const char* nome_computador,
                                            const char* texto_final, uint8_t* buffer,
                                            size_t capacidade, size_t* total) {
    // All pointers are tested here, buffer included, because the strings are measured before
    // pacote_montar_cabecalho is called.
    if (texto_inicial == nullptr || nome_computador == nullptr || texto_final == nullptr ||
        buffer == nullptr || total == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    // Each scan stops at a bound, so an overlong string is detected without walking to its end; a
    // result one above the limit already means too long.
    const size_t n = strnlen(texto_final, TAMANHO_MAXIMO_TEXTO_FINAL_PEDIDO + 1);
    const size_t n_inicial = strnlen(texto_inicial, TAMANHO_CAMPO_TEXTO_PEDIDO);
    const size_t n_nome = strnlen(nome_computador, TAMANHO_CAMPO_NOME_PEDIDO);
    // A result equal to the field size means no NUL was found within it, so the text would leave
    // no room for the terminator the reader insists on. Too long is an error; nothing is cut.
    if (n > TAMANHO_MAXIMO_TEXTO_FINAL_PEDIDO || n_inicial == TAMANHO_CAMPO_TEXTO_PEDIDO ||
        n_nome == TAMANHO_CAMPO_NOME_PEDIDO) {
        return PROTO_TAMANHO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c = pacote_montar_cabecalho(
        PACOTE_PEDIDO_SESSAO, static_cast<uint32_t>(92 + n), buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    // Clears both fixed text fields, bytes 0 to 87, so that the gaps after the strings are NULs
    // and old buffer contents are not sent.
    std::memset(p, 0, 88);
    std::memcpy(p, texto_inicial, n_inicial);
    std::memcpy(p + 24, nome_computador, n_nome);
    // The last text travels without a terminator, described only by this count. With 10 bytes of
    // it the payload is 92 + 10 = 102.
    gravar_u16(p + 88, static_cast<uint16_t>(n));
    gravar_u16(p + 90, 0);
    std::memcpy(p + 92, texto_final, n);
    return PROTO_OK;
}

// Checks the sizes first and the text second, and copies only after both, giving
// PROTO_TAMANHO_INVALIDO or PROTO_MALFORMADO accordingly.
CodigoProtocolo pacote_ler_pedido_sessao(const uint8_t* pacote, size_t tamanho,
                                         PedidoSessao* saida) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c =
        detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_PEDIDO_SESSAO, &p);
    if (c != PROTO_OK) {
        return c;
    }
    const size_t payload = tamanho - TAMANHO_CABECALHO;
    // Offsets 88 and 90 are read before the full length is compared, so this relies on
    // abrir_leitura refusing payloads shorter than the fixed part.
    const uint16_t n = ler_u16(p + 88);
    // The count must account for the payload exactly: with n = 10, a payload of 101 or 103 bytes
    // is refused. The count is 16 bits wide, so the unsigned sum cannot wrap.
    if (ler_u16(p + 90) != 0 || n > TAMANHO_MAXIMO_TEXTO_FINAL_PEDIDO || 92u + n != payload) {
        return PROTO_TAMANHO_INVALIDO;
    }
    // The fixed fields must contain a NUL, while the counted text must not, as one would make the
    // C string shorter than its count. An empty last text is accepted.
    if (!tem_nul(p, TAMANHO_CAMPO_TEXTO_PEDIDO) || !tem_nul(p + 24, TAMANHO_CAMPO_NOME_PEDIDO) ||
        tem_nul(p + 92, n)) {
        return PROTO_MALFORMADO;
    }
    copiar_texto(saida->texto_inicial, p, TAMANHO_CAMPO_TEXTO_PEDIDO);
    copiar_texto(saida->nome_computador, p + 24, TAMANHO_CAMPO_NOME_PEDIDO);
    std::memcpy(saida->texto_final, p + 92, n);
    // The index can reach the maximum text length, so the array needs one byte beyond it.
    saida->texto_final[n] = '\0';
    return PROTO_OK;
}

CodigoProtocolo pacote_montar_resposta_sessao(uint8_t aceito, uint8_t motivo, uint16_t largura,
                                              uint16_t altura, uint8_t* buffer, size_t capacidade,
                                              size_t* total) {
    // Only the flag is checked. A caller that accepts must also pass a width and height from 1 to
    // DIMENSAO_MAXIMA_TELA, because pacote_ler_resposta_sessao refuses anything else.
    if (aceito > 1) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c =
        pacote_montar_cabecalho(PACOTE_RESPOSTA_SESSAO, 8, buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    p[0] = aceito;
    p[1] = motivo;
    gravar_u16(p + 2, largura);
    gravar_u16(p + 4, altura);
    gravar_u16(p + 6, 0);
    return PROTO_OK;
}

CodigoProtocolo pacote_ler_resposta_sessao(const uint8_t* pacote, size_t tamanho,
                                           RespostaSessao* saida) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c =
        detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_RESPOSTA_SESSAO, &p);
    if (c != PROTO_OK) {
        return c;
    }
    const uint16_t largura = ler_u16(p + 2);
    const uint16_t altura = ler_u16(p + 4);
    // The flag must be exactly 0 or 1 and the trailing 16 bits zero, matching what the builder
    // writes.
    if (p[0] > 1 || ler_u16(p + 6) != 0) {
        return PROTO_MALFORMADO;
    }
    // The dimensions matter only when the session was accepted; a refusal may carry 0 by 0.
    if (p[0] == 1 && (largura == 0 || largura > DIMENSAO_MAXIMA_TELA || altura == 0 ||
                      altura > DIMENSAO_MAXIMA_TELA)) {
        return PROTO_MALFORMADO;
    }
    saida->aceito = p[0];
    saida->motivo = p[1];
    saida->largura = largura;
    saida->altura = altura;
    return PROTO_OK;
}

// ---- Input

namespace {

// Shared by the builder and the reader, so both sides accept the same messages. The button matters
// only for press and release and the wheel amount only for the two wheel types; the other types
// may carry any value there. The position is not limited here.
bool mouse_valido(uint8_t tipo, uint8_t botao, int16_t delta) {
    // Treats the types as one contiguous range, so a new type outside these two ends would be
    // refused.
    if (tipo < MOUSE_MOVER || tipo > MOUSE_RODA_HORIZONTAL) {
        return false;
    }
    if ((tipo == MOUSE_PRESSIONAR || tipo == MOUSE_SOLTAR) &&
        (botao < BOTAO_ESQUERDO || botao > BOTAO_MEIO)) {
        return false;
    }
    // A wheel event without movement would do nothing, so it is refused.
    if ((tipo == MOUSE_RODA_VERTICAL || tipo == MOUSE_RODA_HORIZONTAL) && delta == 0) {
        return false;
    }
    return true;
}

}  // namespace

CodigoProtocolo pacote_montar_mouse(const MensagemMouse* mouse, uint8_t* buffer, size_t capacidade,
                                    size_t* total) {
    if (mouse == nullptr || !mouse_valido(mouse->tipo, mouse->botao, mouse->delta_roda)) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c =
        pacote_montar_cabecalho(PACOTE_MOUSE, 8, buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    p[0] = mouse->tipo;
    p[1] = mouse->botao;
    // The signed amount is sent as its 16-bit two's complement pattern: -120 is written as 65,416
    // and the reader's cast turns it back into -120.
    gravar_u16(p + 2, static_cast<uint16_t>(mouse->delta_roda));
    gravar_u16(p + 4, mouse->x);
    gravar_u16(p + 6, mouse->y);
    return PROTO_OK;
}

CodigoProtocolo pacote_ler_mouse(const uint8_t* pacote, size_t tamanho, MensagemMouse* saida) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c = detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_MOUSE, &p);
    if (c != PROTO_OK) {
        return c;
    }
    // Converted before validation, because mouse_valido expects the signed amount.
    const auto delta = static_cast<int16_t>(ler_u16(p + 2));
    if (!mouse_valido(p[0], p[1], delta)) {
        // The same rule that gives PROTO_PARAMETRO_INVALIDO in the builder is reported here as a
        // malformed packet, since the bad values came from the peer.
        return PROTO_MALFORMADO;
    }
    saida->tipo = p[0];
    saida->botao = p[1];
    saida->delta_roda = delta;
    saida->x = ler_u16(p + 4);
    saida->y = ler_u16(p + 6);
    return PROTO_OK;
}

CodigoProtocolo pacote_montar_tecla(uint16_t codigo, uint8_t pressionada, uint8_t* buffer,
                                    size_t capacidade, size_t* total) {
    // Code 0 is refused on both sides, and the pressed flag must be 0 or 1.
    if (codigo == 0 || codigo > TECLA_CODIGO_MAXIMO || pressionada > 1) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c =
        pacote_montar_cabecalho(PACOTE_TECLA, 4, buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    gravar_u16(p, codigo);
    p[2] = pressionada;
    // Padding that the reader requires to be zero.
    p[3] = 0;
    return PROTO_OK;
}

CodigoProtocolo pacote_ler_tecla(const uint8_t* pacote, size_t tamanho, MensagemTecla* saida) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c = detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_TECLA, &p);
    if (c != PROTO_OK) {
        return c;
    }
    // Read as signed so that codes from 32,768 up fail the same test as 0.
    const auto codigo = static_cast<int16_t>(ler_u16(p));
    // For example, 40,000 is read as -25,536 and fails the first comparison, so the cast back to
    // unsigned below sees only codes from 1 to TECLA_CODIGO_MAXIMO.
    if (codigo <= 0 || codigo > static_cast<int16_t>(TECLA_CODIGO_MAXIMO) || p[2] > 1 ||
        p[3] != 0) {
        return PROTO_MALFORMADO;
    }
    saida->codigo = static_cast<uint16_t>(codigo);
    saida->pressionada = p[2];
    return PROTO_OK;
}

CodigoProtocolo pacote_montar_texto(const char* texto, uint8_t* buffer, size_t capacidade,
                                    size_t* total) {
    if (texto == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    // Looking one byte past the limit tells a text of exactly the maximum, which is allowed, from
    // a longer one, without scanning all of it.
    const size_t n = strnlen(texto, TAMANHO_MAXIMO_TEXTO + 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(texto);
    // Empty, overlong and invalid UTF-8 texts all return the same code, before anything is written
    // to the buffer.
    if (n == 0 || n > TAMANHO_MAXIMO_TEXTO || !texto_utf8_valido(bytes, n)) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c = pacote_montar_cabecalho(PACOTE_TEXTO, static_cast<uint32_t>(n),
                                                      buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    // The terminator is not sent; the reader takes the text's length from the packet length.
    std::memcpy(p, bytes, n);
    return PROTO_OK;
}

// There is no capacity argument, so the caller's buffer must hold the longest text the packet may
// carry plus a terminator.
CodigoProtocolo pacote_ler_texto(const uint8_t* pacote, size_t tamanho, char* saida) {
    // Done before any check, so a caller that ignores the result finds an empty string rather than
    // old contents.
    if (saida != nullptr) {
        saida[0] = '\0';
    }
    const uint8_t* p = nullptr;
    const CodigoProtocolo c = detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_TEXTO, &p);
    if (c != PROTO_OK) {
        return c;
    }
    const size_t n = tamanho - TAMANHO_CABECALHO;
    // Validated in place before copying, so malformed bytes never reach saida.
    if (!texto_utf8_valido(p, n)) {
        return PROTO_MALFORMADO;
    }
    std::memcpy(saida, p, n);
    saida[n] = '\0';
    return PROTO_OK;
}

// ---- End of the session

CodigoProtocolo pacote_montar_encerrar(uint8_t motivo, uint8_t* buffer, size_t capacidade,
                                       size_t* total) {
    uint8_t* p = nullptr;
    const CodigoProtocolo c =
        pacote_montar_cabecalho(PACOTE_ENCERRAR, 4, buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    // Passed through unchecked, and the reader likewise returns any value, so giving it a meaning
    // is up to the two ends.
    p[0] = motivo;
    p[1] = p[2] = p[3] = 0;
    return PROTO_OK;
}

CodigoProtocolo pacote_ler_encerrar(const uint8_t* pacote, size_t tamanho, uint8_t* motivo) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c = detalhe::abrir_leitura(pacote, tamanho, motivo, PACOTE_ENCERRAR, &p);
    if (c != PROTO_OK) {
        return c;
    }
    // The three padding bytes must be zero, as the builder writes them; *motivo is set only after
    // this check.
    if (p[1] != 0 || p[2] != 0 || p[3] != 0) {
        return PROTO_MALFORMADO;
    }
    *motivo = p[0];
    return PROTO_OK;
}

}  // namespace kiv::codec
