// File-transfer packets, used in both directions.
#include <cstring>
#include <limits>

#include "protocolo/codec/bytes.h"
#include "protocolo/codec/mensagens.h"
#include "protocolo/codec/validacao.h"

namespace kiv::codec {

namespace {

// Compares against the room left instead of adding, since the sum itself could wrap. With a
// tamanho of 16 the largest accepted deslocamento is 2^64 - 17, which puts the end at 2^64 - 1.
bool cabe_em_64_bits(uint64_t deslocamento, uint64_t tamanho) {
    return deslocamento <= std::numeric_limits<uint64_t>::max() - tamanho;
}

}  // namespace

// Body: id at 0, file size at 4, name length at 12, a zero u16 at 14, then the name from 16
// without its terminator. A 5-byte name makes a 21-byte body.
CodigoProtocolo pacote_montar_oferta(uint32_t id, uint64_t tamanho_arquivo, const char* nome,
                                     uint8_t* buffer, size_t capacidade, size_t* total) {
    if (nome == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    // Looks at one byte past the limit at most: a name that is too long gives the limit plus one
    // and is refused below, however far its terminator is.
    const size_t n = strnlen(nome, TAMANHO_MAXIMO_NOME_ARQUIVO + 1);
    if (n == 0 || n > TAMANHO_MAXIMO_NOME_ARQUIVO) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c = pacote_montar_cabecalho(
        PACOTE_ARQUIVO_OFERTA, static_cast<uint32_t>(16 + n), buffer, capacidade, total, &p);
    // p starts out null, so no field may be written before the header call has succeeded.
    if (c != PROTO_OK) {
        return c;
    }
    gravar_u32(p, id);
    gravar_u64(p + 4, tamanho_arquivo);
    gravar_u16(p + 12, static_cast<uint16_t>(n));
    gravar_u16(p + 14, 0);
    std::memcpy(p + 16, nome, n);
    return PROTO_OK;
}

CodigoProtocolo pacote_ler_oferta(const uint8_t* pacote, size_t tamanho, OfertaArquivo* saida) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c =
        detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_ARQUIVO_OFERTA, &p);
    if (c != PROTO_OK) {
        return c;
    }
    const uint16_t n = ler_u16(p + 12);
    // The name has to fill the rest of the body exactly: a length of 5 is accepted only with 21
    // body bytes. This must stay ahead of the memchr and the memcpy, which read n bytes from p +
    // 16.
    if (ler_u16(p + 14) != 0 || 16u + n != tamanho - TAMANHO_CABECALHO) {
        return PROTO_TAMANHO_INVALIDO;
    }
    // A zero inside the name would make the C string handed out shorter than the length that was
    // checked. The builder cannot produce one, because strnlen stops there.
    if (n == 0 || n > TAMANHO_MAXIMO_NOME_ARQUIVO || std::memchr(p + 16, 0, n) != nullptr) {
        return PROTO_MALFORMADO;
    }
    saida->id = ler_u32(p);
    saida->tamanho = ler_u64(p + 4);
    std::memcpy(saida->nome, p + 16, n);
    // The terminator does not travel, so it is added here; nome needs room for n + 1 bytes.
    saida->nome[n] = '\0';
    return PROTO_OK;
}

// Body: id at 0, a zero u32 at 4, the offset in the file at 8, the data from 16. The data length
// has no field of its own; pacote_ler_dados derives it from the packet size.
CodigoProtocolo pacote_montar_dados(uint32_t id, uint64_t deslocamento, const uint8_t* dados,
                                    uint32_t tamanho_dados, uint8_t* buffer, size_t capacidade,
                                    size_t* total) {
    // The offset check keeps the builder from producing a chunk its own parser refuses.
    if (dados == nullptr || tamanho_dados == 0 || tamanho_dados > TAMANHO_MAXIMO_BLOCO_ARQUIVO ||
        !cabe_em_64_bits(deslocamento, tamanho_dados)) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c = pacote_montar_cabecalho(PACOTE_ARQUIVO_DADOS, 16 + tamanho_dados,
                                                      buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    gravar_u32(p, id);
    gravar_u32(p + 4, 0);
    gravar_u64(p + 8, deslocamento);
    // memmove allows dados to lie inside buffer already, from p + 16 on. Source bytes before that
    // point would have been overwritten by the fields stored above.
    std::memmove(p + 16, dados, tamanho_dados);
    return PROTO_OK;
}

CodigoProtocolo pacote_ler_dados(const uint8_t* pacote, size_t tamanho, DadosArquivo* saida) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c =
        detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_ARQUIVO_DADOS, &p);
    if (c != PROTO_OK) {
        return c;
    }
    // Whatever follows the 16 fixed bytes is data: a 1016-byte body carries 1000. The subtraction
    // would wrap on a shorter body, so it has to come after abrir_leitura has accepted the packet.
    const auto n = static_cast<uint32_t>(tamanho - TAMANHO_CABECALHO - 16);
    const uint64_t deslocamento = ler_u64(p + 8);
    if (ler_u32(p + 4) != 0 || !cabe_em_64_bits(deslocamento, n)) {
        return PROTO_MALFORMADO;
    }
    saida->id = ler_u32(p);
    saida->deslocamento = deslocamento;
    saida->tamanho = n;
    // Points into the packet instead of copying, so the result is usable only while the packet's
    // buffer is neither released nor reused.
    saida->dados = p + 16;
    return PROTO_OK;
}

CodigoProtocolo pacote_montar_fim(uint32_t id, const uint8_t* sha256, uint8_t* buffer,
                                  size_t capacidade, size_t* total) {
    if (sha256 == nullptr) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    // 36 is the 4-byte id plus the 32 bytes of the digest. No length comes with sha256, so the
    // caller must supply all TAMANHO_SHA256 bytes.
    const CodigoProtocolo c =
        pacote_montar_cabecalho(PACOTE_ARQUIVO_FIM, 36, buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    gravar_u32(p, id);
    std::memcpy(p + 4, sha256, TAMANHO_SHA256);
    return PROTO_OK;
}

CodigoProtocolo pacote_ler_fim(const uint8_t* pacote, size_t tamanho, FimArquivo* saida) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c =
        detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_ARQUIVO_FIM, &p);
    if (c != PROTO_OK) {
        return c;
    }
    saida->id = ler_u32(p);
    // Copied out, unlike the data of a chunk, so the digest outlives the packet. Comparing it with
    // the received file is left to the caller.
    std::memcpy(saida->sha256, p + 4, TAMANHO_SHA256);
    return PROTO_OK;
}

namespace {

// Both types share one 8-byte body, so one builder and one reader serve them; this check keeps
// that layout from being used for another type.
bool tipo_estado(uint8_t tipo) {
    return tipo == PACOTE_ARQUIVO_RESULTADO || tipo == PACOTE_ARQUIVO_CANCELAR;
}

}  // namespace

CodigoProtocolo pacote_montar_estado_arquivo(uint8_t tipo, uint32_t id, uint8_t codigo,
                                             uint8_t* buffer, size_t capacidade, size_t* total) {
    if (!tipo_estado(tipo) || codigo > CODIGO_ARQUIVO_MAXIMO) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    uint8_t* p = nullptr;
    const CodigoProtocolo c = pacote_montar_cabecalho(tipo, 8, buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    gravar_u32(p, id);
    p[4] = codigo;
    // Padding up to 8 bytes; pacote_ler_estado_arquivo refuses the packet unless all three are
    // zero.
    p[5] = p[6] = p[7] = 0;
    return PROTO_OK;
}

CodigoProtocolo pacote_ler_estado_arquivo(const uint8_t* pacote, size_t tamanho,
                                          uint8_t tipo_esperado, EstadoArquivo* saida) {
    // An unsupported tipo_esperado is the caller's mistake, so it is reported as a bad parameter
    // before the packet is looked at.
    if (!tipo_estado(tipo_esperado)) {
        return PROTO_PARAMETRO_INVALIDO;
    }
    const uint8_t* p = nullptr;
    const CodigoProtocolo c = detalhe::abrir_leitura(pacote, tamanho, saida, tipo_esperado, &p);
    if (c != PROTO_OK) {
        return c;
    }
    if (p[4] > CODIGO_ARQUIVO_MAXIMO || p[5] != 0 || p[6] != 0 || p[7] != 0) {
        return PROTO_MALFORMADO;
    }
    saida->id = ler_u32(p);
    saida->codigo = p[4];
    return PROTO_OK;
}

CodigoProtocolo pacote_montar_recebido(uint32_t id, uint64_t bytes, uint8_t* buffer,
                                       size_t capacidade, size_t* total) {
    uint8_t* p = nullptr;
    // 12 is the u32 id plus the u64 count, which therefore sits unaligned at offset 4.
    const CodigoProtocolo c =
        pacote_montar_cabecalho(PACOTE_ARQUIVO_RECEBIDO, 12, buffer, capacidade, total, &p);
    if (c != PROTO_OK) {
        return c;
    }
    gravar_u32(p, id);
    gravar_u64(p + 4, bytes);
    return PROTO_OK;
}

CodigoProtocolo pacote_ler_recebido(const uint8_t* pacote, size_t tamanho, RecebidoArquivo* saida) {
    const uint8_t* p = nullptr;
    const CodigoProtocolo c =
        detalhe::abrir_leitura(pacote, tamanho, saida, PACOTE_ARQUIVO_RECEBIDO, &p);
    if (c != PROTO_OK) {
        return c;
    }
    saida->id = ler_u32(p);
    // Taken as it came: a caller that needs the count to agree with what it sent has to compare
    // them.
    saida->bytes = ler_u64(p + 4);
    return PROTO_OK;
}

}  // namespace kiv::codec
