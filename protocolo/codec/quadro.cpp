// Screen frame packets: built in place, one tile at a time, and read back tile by tile.
#include <cstring>

#include "protocolo/codec/bytes.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/validacao.h"

namespace kiv::codec {

namespace {

// Offsets inside the packet (header included).
constexpr size_t OFS_NUMERO = 8;
constexpr size_t OFS_LARGURA = 12;
constexpr size_t OFS_ALTURA = 14;
constexpr size_t OFS_QUANTIDADE = 16;
constexpr size_t OFS_RESERVADO = 18;

// Zero is refused as well as anything above the limit, so an accepted frame has at least one pixel
// for a tile to cover.
bool dimensao_valida(uint16_t d) {
    return d >= 1 && d <= DIMENSAO_MAXIMA_TELA;
}

// Reads the tile at cursor of a packet that passed the generic checks as a frame packet.
CodigoProtocolo ler_bloco(const uint8_t* pacote, size_t tamanho, size_t cursor,
                          BlocoQuadro* bloco) {
    // Both callers pass a cursor no greater than tamanho, so this subtraction cannot wrap below
    // zero.
    if (tamanho - cursor < TAMANHO_CABECALHO_BLOCO) {
        return PROTO_TAMANHO_INVALIDO;
    }
    const uint8_t* b = pacote + cursor;
    const uint16_t x = ler_u16(b);
    const uint16_t y = ler_u16(b + 2);
    const uint16_t largura = ler_u16(b + 4);
    const uint16_t altura = ler_u16(b + 6);
    const uint32_t dados = ler_u32(b + 12);
    if (b[8] != CODIFICACAO_JPEG || b[9] != 0 || ler_u16(b + 10) != 0) {
        return PROTO_MALFORMADO;
    }
    const uint32_t largura_quadro = ler_u16(pacote + OFS_LARGURA);
    const uint32_t altura_quadro = ler_u16(pacote + OFS_ALTURA);
    // The sums are taken in 32 bits, so a large x cannot wrap round to a small right edge. In a
    // frame 100 wide, x 90 with largura 10 ends at 100 and fits; largura 11 ends at 101 and is
    // refused.
    if (largura == 0 || altura == 0 || uint32_t{x} + largura > largura_quadro ||
        uint32_t{y} + altura > altura_quadro) {
        return PROTO_MALFORMADO;
    }
    const size_t inicio_dados = cursor + TAMANHO_CABECALHO_BLOCO;
    // dados comes from the packet and may be close to 4 GiB. Comparing it with the bytes left,
    // instead of adding it to inicio_dados, keeps the test right where size_t has 32 bits.
    if (dados == 0 || dados > tamanho - inicio_dados) {
        return PROTO_TAMANHO_INVALIDO;
    }
    // The output is filled only after the last check, so a refused tile leaves *bloco as it was.
    // The offset is counted from the start of the packet and fits 32 bits because the generic
    // checks cap the packet length.
    bloco->x = x;
    bloco->y = y;
    bloco->largura = largura;
    bloco->altura = altura;
    bloco->codificacao = b[8];
    bloco->tamanho_dados = dados;
    bloco->deslocamento_dados = static_cast<uint32_t>(inicio_dados);
    return PROTO_OK;
}

}  // namespace

// Starts a frame with no tiles, which is already a complete packet. pacote_adicionar_bloco then
// extends it in the same buffer, using the *total set here. Null buffer or total is caught by
// pacote_montar_cabecalho.
CodigoProtocolo pacote_montar_quadro(uint32_t numero, uint16_t largura, uint16_t altura,
                                     uint8_t* buffer, size_t capacidade, size_t* total) {
    if (!dimensao_valida(largura) || !dimensao_valida(altura)) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c = pacote_montar_cabecalho(PACOTE_QUADRO, TAMANHO_CABECALHO_QUADRO,
                                                      buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    gravar_u32(buffer + OFS_NUMERO, numero);
    gravar_u16(buffer + OFS_LARGURA, largura);
    gravar_u16(buffer + OFS_ALTURA, altura);
    gravar_u16(buffer + OFS_QUANTIDADE, 0);
    gravar_u16(buffer + OFS_RESERVADO, 0);
    return PROTO_OK;
}

// Appends one tile at *total, which is both the current packet length and the place to write.
// Every refusal comes before the first write, so after a failure the packet and *total still
// describe the earlier tiles and can be sent or extended.
CodigoProtocolo pacote_adicionar_bloco(uint8_t* buffer, size_t capacidade, size_t* total,
                                       const BlocoQuadro* bloco, const uint8_t* dados) {
    if (buffer == nullptr || total == nullptr || bloco == nullptr || dados == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    const size_t atual = *total;
    // The packet must be one we started: anything else means the caller lost track of its
    // buffer, which is an ordering fault rather than bad input.
    if (atual < TAMANHO_QUADRO_VAZIO || atual > capacidade || atual > TAMANHO_MAXIMO_PACOTE ||
        buffer[0] != PACOTE_QUADRO || buffer[1] != 0 || ler_u16(buffer + 2) != 0 ||
        ler_u32(buffer + 4) != atual - TAMANHO_CABECALHO) {
        return PROTO_FORA_DE_ORDEM;
    }
    const uint16_t quantidade = ler_u16(buffer + OFS_QUANTIDADE);
    const uint32_t largura_quadro = ler_u16(buffer + OFS_LARGURA);
    const uint32_t altura_quadro = ler_u16(buffer + OFS_ALTURA);
    // quantidade is the count before this tile, hence >=: one tile past the maximum would make
    // pacote_ler_quadro refuse the whole frame. The edges are checked against the size stored in
    // the packet, as the reader does.
    if (bloco->codificacao != CODIFICACAO_JPEG || quantidade >= MAXIMO_BLOCOS_QUADRO ||
        bloco->tamanho_dados == 0 || bloco->largura == 0 || bloco->altura == 0 ||
        uint32_t{bloco->x} + bloco->largura > largura_quadro ||
        uint32_t{bloco->y} + bloco->altura > altura_quadro) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    // Summed in 64 bits because tamanho_dados may be any 32-bit value. The protocol limit is
    // tested before the capacity, so PROTO_BUFFER_PEQUENO means that a larger buffer would do,
    // while PROTO_TAMANHO_INVALIDO means that none would.
    const uint64_t novo =
        uint64_t{atual} + TAMANHO_CABECALHO_BLOCO + uint64_t{bloco->tamanho_dados};
    if (novo > TAMANHO_MAXIMO_PACOTE) {
        return PROTO_TAMANHO_INVALIDO;
    }
    if (capacidade < novo) {
        return PROTO_BUFFER_PEQUENO;
    }
    uint8_t* b = buffer + atual;
    gravar_u16(b, bloco->x);
    gravar_u16(b + 2, bloco->y);
    gravar_u16(b + 4, bloco->largura);
    gravar_u16(b + 6, bloco->altura);
    b[8] = CODIFICACAO_JPEG;
    b[9] = 0;
    gravar_u16(b + 10, 0);
    gravar_u32(b + 12, bloco->tamanho_dados);
    // memmove lets dados overlap its destination, for instance an image already lying further on
    // in this buffer. The tile header has been written by now, so dados must not cover those
    // header bytes.
    std::memmove(b + TAMANHO_CABECALHO_BLOCO, dados, bloco->tamanho_dados);
    // The header length, the tile count and *total have to advance together, since the next call
    // compares the stored length with *total. Adding 100 data bytes to an empty 20-byte frame,
    // with a 16-byte tile header, gives a total of 136, a stored length of 128 and a count of 1.
    gravar_u32(buffer + 4, static_cast<uint32_t>(novo - TAMANHO_CABECALHO));
    gravar_u16(buffer + OFS_QUANTIDADE, static_cast<uint16_t>(quantidade + 1));
    *total = static_cast<size_t>(novo);
    return PROTO_OK;
}

// Checks the frame header and walks the whole chain of tiles before reporting anything, so a frame
// with one bad tile is refused as a whole and saida stays untouched.
CodigoProtocolo pacote_ler_quadro(const uint8_t* pacote, size_t tamanho, InfoQuadro* saida) {
    if (pacote == nullptr || saida == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    const CodigoProtocolo c = detalhe::abrir_tipo(pacote, tamanho, PACOTE_QUADRO);
    if (c != PROTO_OK) {
        return c;
    }
    const uint16_t largura = ler_u16(pacote + OFS_LARGURA);
    const uint16_t altura = ler_u16(pacote + OFS_ALTURA);
    const uint16_t quantidade = ler_u16(pacote + OFS_QUANTIDADE);
    if (ler_u16(pacote + OFS_RESERVADO) != 0 || !dimensao_valida(largura) ||
        !dimensao_valida(altura) || quantidade > MAXIMO_BLOCOS_QUADRO) {
        return PROTO_MALFORMADO;
    }
    size_t cursor = TAMANHO_QUADRO_VAZIO;
    // Each tile starts where the data of the previous one ends. ler_bloco has checked that this
    // end is within tamanho, which is what the next call needs of its cursor.
    for (uint16_t i = 0; i < quantidade; ++i) {
        BlocoQuadro bloco{};
        const CodigoProtocolo cb = ler_bloco(pacote, tamanho, cursor, &bloco);
        if (cb != PROTO_OK) {
            return cb;
        }
        cursor = size_t{bloco.deslocamento_dados} + bloco.tamanho_dados;
    }
    // With no tiles this is the "exactly 20 bytes" rule; otherwise the last tile must end
    // the packet.
    if (cursor != tamanho) {
        return PROTO_TAMANHO_INVALIDO;
    }
    saida->numero = ler_u32(pacote + OFS_NUMERO);
    saida->largura = largura;
    saida->altura = altura;
    saida->quantidade_blocos = quantidade;
    return PROTO_OK;
}

// Reads one tile per call and keeps its place only in *cursor. Start with 0 and hand back the
// value left by the previous call; a failed call does not move it. The tile count is not consulted
// here, so the caller's loop is bounded by quantidade_blocos from pacote_ler_quadro.
CodigoProtocolo pacote_proximo_bloco(const uint8_t* pacote, size_t tamanho, size_t* cursor,
                                     BlocoQuadro* bloco) {
    if (pacote == nullptr || cursor == nullptr || bloco == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    // The generic checks make the frame header readable and bound every offset below.
    const CodigoProtocolo c = detalhe::abrir_tipo(pacote, tamanho, PACOTE_QUADRO);
    if (c != PROTO_OK) {
        return c;
    }
    // Zero can stand for "first tile" because no tile starts inside the header; 1 to 19 are
    // refused. A value in the middle of a tile passes this test, and the bytes there would be read
    // as a tile header.
    const size_t inicio = *cursor == 0 ? TAMANHO_QUADRO_VAZIO : *cursor;
    if (inicio < TAMANHO_QUADRO_VAZIO || inicio > tamanho) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    // After the last tile the cursor equals tamanho, so one more call ends here with
    // PROTO_TAMANHO_INVALIDO.
    const CodigoProtocolo cb = ler_bloco(pacote, tamanho, inicio, bloco);
    if (cb != PROTO_OK) {
        return cb;
    }
    *cursor = size_t{bloco->deslocamento_dados} + bloco->tamanho_dados;
    return PROTO_OK;
}

// The payload is just the frame number, making a 12-byte packet; a smaller capacidade is refused
// by pacote_montar_cabecalho, which also handles null pointers.
CodigoProtocolo pacote_montar_quadro_recebido(uint32_t numero, uint8_t* buffer, size_t capacidade,
                                              size_t* total) {
    uint8_t* p = nullptr;
    const CodigoProtocolo c =
        pacote_montar_cabecalho(PACOTE_QUADRO_RECEBIDO, 4, buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    gravar_u32(p, numero);
    return PROTO_OK;
}

// The payload bounds checked by abrir_tipo for this type are what make the four bytes after the
// header readable.
CodigoProtocolo pacote_ler_quadro_recebido(const uint8_t* pacote, size_t tamanho,
                                           uint32_t* numero) {
    if (pacote == nullptr || numero == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    const CodigoProtocolo c = detalhe::abrir_tipo(pacote, tamanho, PACOTE_QUADRO_RECEBIDO);
    if (c != PROTO_OK) {
        return c;
    }
    *numero = ler_u32(pacote + TAMANHO_CABECALHO);
    return PROTO_OK;
}

}  // namespace kiv::codec
