// Arbitrary bytes against every packet parser and the tile iterator. Besides memory
// safety (ASan, UBSan) it checks that the parsers agree with pacote_inspecionar and that
// whatever a parser accepts is rebuilt byte for byte by the matching builder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocolo/codec/mensagens.h"

using namespace kiv::codec;

namespace {

// Traps in every build, whereas assert disappears under NDEBUG, so libFuzzer records a broken rule
// as a crash and keeps the input that caused it.
void exigir(bool condicao) {
    if (!condicao) {
        __builtin_trap();
    }
}

// One fuzzer input together with the verdict of the generic checks. LLVMFuzzerTestOneInput fills
// it once and each group of parsers below reads it without changing it. The bytes are borrowed
// from the fuzzer and stay valid only for the current call.
struct Entrada {
    const uint8_t* dados;
    size_t tamanho;
    CodigoProtocolo geral;  // pacote_inspecionar
    // Consulted only when geral is PROTO_OK.
    InfoPacote info;
};

// A parser's result must follow from the generic checks: their failure code when they
// fail, 4 for a sound packet of another type, and success only for its own type.
void conferir_codigo(const Entrada& e, uint8_t tipo, CodigoProtocolo c) {
    // The generic failure is tested first because info.tipo counts only for a sound packet. For
    // example, a sound PACOTE_MOUSE packet given to the text reader must yield
    // PROTO_TIPO_INESPERADO, while a packet that fails inspection must yield that same failure
    // from every reader.
    if (e.geral != PROTO_OK) {
        exigir(c == e.geral);
    } else if (e.info.tipo != tipo) {
        exigir(c == PROTO_TIPO_INESPERADO);
    } else {
        // A packet of the right type may still be refused for its contents, so only the two codes
        // that cannot apply here are ruled out.
        exigir(c != PROTO_PARAMETRO_INVALIDO && c != PROTO_TIPO_INESPERADO);
    }
}

// Runs a builder into a fresh buffer and requires the input's exact bytes.
template <class Montador>
void exigir_igual(const Entrada& e, Montador montador) {
    // The 16 spare bytes let a builder that writes too much show up as a wrong total instead of a
    // plain lack of room.
    std::vector<uint8_t> buffer(e.tamanho + 16);
    size_t total = 0;
    exigir(montador(buffer.data(), buffer.size(), &total) == PROTO_OK);
    // The length is compared first, so memcmp never reads beyond the input.
    exigir(total == e.tamanho && std::memcmp(buffer.data(), e.dados, total) == 0);
}

void handshake(const Entrada& e) {
    OlaVisitante v{};
    CodigoProtocolo c = pacote_ler_ola_visitante(e.dados, e.tamanho, &v);
    conferir_codigo(e, PACOTE_OLA_VISITANTE, c);
    // The builder takes no magic or version argument, so an exact rebuild can be demanded only of
    // packets that already carry the protocol's own values. The comparison is also limited to
    // modes 0 and 1.
    if (c == PROTO_OK && std::memcmp(v.magico, MAGICO_PROTOCOLO, 4) == 0 &&
        v.versao == VERSAO_PROTOCOLO && v.modo <= 1) {
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_ola_visitante(v.modo, v.chave_publica, b, n, t);
        });
    }
    OlaDadevi d{};
    c = pacote_ler_ola_dadevi(e.dados, e.tamanho, &d);
    conferir_codigo(e, PACOTE_OLA_DADEVI, c);
    // The reserved field, like the magic and the version, is no argument of the builder, so a
    // packet with a nonzero value there is read but not rebuilt.
    if (c == PROTO_OK && std::memcmp(d.magico, MAGICO_PROTOCOLO, 4) == 0 &&
        d.versao == VERSAO_PROTOCOLO && d.reservado == 0) {
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_ola_dadevi(d.chave_publica, d.sal, b, n, t);
        });
    }
    Confirmacao k{};
    c = pacote_ler_confirmacao(e.dados, e.tamanho, &k);
    conferir_codigo(e, PACOTE_CONFIRMACAO, c);
    if (c == PROTO_OK) {
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_confirmacao(k.valor, k.cabecalho_fluxo, b, n, t);
        });
    }
}

void sessao(const Entrada& e) {
    // Static, so it still holds the previous input's record on entry. Its fields are read only
    // after the parser has returned PROTO_OK.
    static PedidoSessao pedido;
    CodigoProtocolo c = pacote_ler_pedido_sessao(e.dados, e.tamanho, &pedido);
    conferir_codigo(e, PACOTE_PEDIDO_SESSAO, c);
    if (c == PROTO_OK) {
        // Bytes after a field's NUL need not be zero on the wire, so compare what the
        // rebuilt packet reads back to rather than the bytes.
        std::vector<uint8_t> buffer(e.tamanho);
        size_t total = 0;
        exigir(pacote_montar_pedido_sessao(pedido.texto_inicial, pedido.nome_computador,
                                           pedido.texto_final, buffer.data(), buffer.size(),
                                           &total) == PROTO_OK);
        exigir(total == e.tamanho);
        static PedidoSessao de_novo;
        exigir(pacote_ler_pedido_sessao(buffer.data(), total, &de_novo) == PROTO_OK);
        // strcmp stops at the first NUL, which leaves out exactly the trailing bytes that may
        // differ.
        exigir(std::strcmp(pedido.texto_inicial, de_novo.texto_inicial) == 0 &&
               std::strcmp(pedido.nome_computador, de_novo.nome_computador) == 0 &&
               std::strcmp(pedido.texto_final, de_novo.texto_final) == 0);
    }
    RespostaSessao r{};
    c = pacote_ler_resposta_sessao(e.dados, e.tamanho, &r);
    conferir_codigo(e, PACOTE_RESPOSTA_SESSAO, c);
    if (c == PROTO_OK) {
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_resposta_sessao(r.aceito, r.motivo, r.largura, r.altura, b, n, t);
        });
    }
}

// Checks the frame reader against the tile iterator, then appending a tile, then the separate
// packet that acknowledges a frame. The iterator and the append run even when the reader has
// refused the input, since both must cope with bytes that are no frame.
void quadro(const Entrada& e) {
    InfoQuadro info{};
    const CodigoProtocolo c = pacote_ler_quadro(e.dados, e.tamanho, &info);
    conferir_codigo(e, PACOTE_QUADRO, c);

    // The iterator alone, on anything: the cursor must only move forward, within bounds.
    std::vector<BlocoQuadro> blocos;
    size_t cursor = 0;
    CodigoProtocolo fim = PROTO_OK;
    for (;;) {
        BlocoQuadro b{};
        const size_t antes = cursor;
        fim = pacote_proximo_bloco(e.dados, e.tamanho, &cursor, &b);
        if (fim != PROTO_OK) {
            break;
        }
        // Strict growth is also what ends this loop: with the cursor bounded by the input's size,
        // there can be no more rounds than bytes.
        exigir(cursor > antes && cursor <= e.tamanho);
        // The cursor must stop right after the tile's data: data at offset 40 with 100 bytes
        // leaves it at 140.
        exigir(size_t{b.deslocamento_dados} + b.tamanho_dados == cursor);
        blocos.push_back(b);
    }

    if (c == PROTO_OK) {
        // A valid frame walks to exactly its tiles and ends at the last byte.
        exigir(blocos.size() == info.quantidade_blocos && fim == PROTO_TAMANHO_INVALIDO);
        exigir(cursor == (blocos.empty() ? 0 : e.tamanho));
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            // The frame starts without tiles and each one found by the iterator is appended in
            // order, with t carrying the running length between calls. The first failure stops
            // further appends and is what exigir_igual sees.
            CodigoProtocolo r =
                pacote_montar_quadro(info.numero, info.largura, info.altura, b, n, t);
            for (const BlocoQuadro& x : blocos) {
                if (r == PROTO_OK) {
                    r = pacote_adicionar_bloco(b, n, t, &x, e.dados + x.deslocamento_dados);
                }
            }
            return r;
        });
    }

    // Appending to whatever the input is: a failure leaves it untouched; a success on a
    // valid frame gives a valid frame with one more tile.
    if (e.tamanho <= 70000) {
        std::vector<uint8_t> buffer(e.dados, e.dados + e.tamanho);
        buffer.resize(e.tamanho + 32);
        // Goes in as the end of the existing packet and comes out as the new end, while
        // buffer.size() gives the capacity, 32 bytes more than the input.
        size_t total = e.tamanho;
        const uint8_t jpeg[4] = {0xFF, 0xD8, 0xFF, 0xD9};
        const BlocoQuadro novo{0, 0, 1, 1, CODIFICACAO_JPEG, sizeof jpeg, 0};
        const CodigoProtocolo a =
            pacote_adicionar_bloco(buffer.data(), buffer.size(), &total, &novo, jpeg);
        if (a != PROTO_OK) {
            // Only the original bytes are compared; the spare room after them may have been
            // written to.
            exigir(total == e.tamanho && std::memcmp(buffer.data(), e.dados, e.tamanho) == 0);
        } else if (c == PROTO_OK && info.quantidade_blocos < MAXIMO_BLOCOS_QUADRO) {
            InfoQuadro depois{};
            exigir(pacote_ler_quadro(buffer.data(), total, &depois) == PROTO_OK);
            exigir(depois.quantidade_blocos == info.quantidade_blocos + 1);
        }
    }

    uint32_t numero = 0;
    const CodigoProtocolo r = pacote_ler_quadro_recebido(e.dados, e.tamanho, &numero);
    conferir_codigo(e, PACOTE_QUADRO_RECEBIDO, r);
    if (r == PROTO_OK) {
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_quadro_recebido(numero, b, n, t);
        });
    }
}

void entrada(const Entrada& e) {
    MensagemMouse m{};
    CodigoProtocolo c = pacote_ler_mouse(e.dados, e.tamanho, &m);
    conferir_codigo(e, PACOTE_MOUSE, c);
    if (c == PROTO_OK) {
        exigir_igual(
            e, [&](uint8_t* b, size_t n, size_t* t) { return pacote_montar_mouse(&m, b, n, t); });
    }
    MensagemTecla k{};
    c = pacote_ler_tecla(e.dados, e.tamanho, &k);
    conferir_codigo(e, PACOTE_TECLA, c);
    if (c == PROTO_OK) {
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_tecla(k.codigo, k.pressionada, b, n, t);
        });
    }
    char texto[TAMANHO_SAIDA_TEXTO];
    // A marker that makes the check below meaningful: a reader that fails must overwrite it with
    // an empty string, even when the packet is of another type.
    texto[0] = 'X';
    c = pacote_ler_texto(e.dados, e.tamanho, texto);
    conferir_codigo(e, PACOTE_TEXTO, c);
    if (c == PROTO_OK) {
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_texto(texto, b, n, t);
        });
    } else {
        exigir(texto[0] == '\0');
    }
    uint8_t motivo = 0;
    c = pacote_ler_encerrar(e.dados, e.tamanho, &motivo);
    conferir_codigo(e, PACOTE_ENCERRAR, c);
    if (c == PROTO_OK) {
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_encerrar(motivo, b, n, t);
        });
    }
}

void arquivos(const Entrada& e) {
    static OfertaArquivo oferta;
    CodigoProtocolo c = pacote_ler_oferta(e.dados, e.tamanho, &oferta);
    conferir_codigo(e, PACOTE_ARQUIVO_OFERTA, c);
    if (c == PROTO_OK) {
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_oferta(oferta.id, oferta.tamanho, oferta.nome, b, n, t);
        });
    }
    DadosArquivo d{};
    c = pacote_ler_dados(e.dados, e.tamanho, &d);
    conferir_codigo(e, PACOTE_ARQUIVO_DADOS, c);
    if (c == PROTO_OK) {
        // The reader copies nothing: the data pointer leads into the input itself, past the 8-byte
        // header and 16 more bytes of fields. A 100-byte packet therefore carries 76 bytes of
        // data, usable only while the input lives.
        exigir(d.dados == e.dados + 24 && d.tamanho == e.tamanho - 24);
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_dados(d.id, d.deslocamento, d.dados, d.tamanho, b, n, t);
        });
    }
    FimArquivo f{};
    c = pacote_ler_fim(e.dados, e.tamanho, &f);
    conferir_codigo(e, PACOTE_ARQUIVO_FIM, c);
    if (c == PROTO_OK) {
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_fim(f.id, f.sha256, b, n, t);
        });
    }
    // Both types share one reader and one builder and differ only in the type passed in, so a
    // packet of either type is also offered as the other and must be refused there.
    for (uint8_t tipo : {PACOTE_ARQUIVO_RESULTADO, PACOTE_ARQUIVO_CANCELAR}) {
        EstadoArquivo s{};
        c = pacote_ler_estado_arquivo(e.dados, e.tamanho, tipo, &s);
        conferir_codigo(e, tipo, c);
        if (c == PROTO_OK) {
            exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
                return pacote_montar_estado_arquivo(tipo, s.id, s.codigo, b, n, t);
            });
        }
    }
    RecebidoArquivo r{};
    c = pacote_ler_recebido(e.dados, e.tamanho, &r);
    conferir_codigo(e, PACOTE_ARQUIVO_RECEBIDO, c);
    if (c == PROTO_OK) {
        exigir_igual(e, [&](uint8_t* b, size_t n, size_t* t) {
            return pacote_montar_recebido(r.id, r.bytes, b, n, t);
        });
    }
}

}  // namespace

// Every input goes through every parser, because a sound packet fits one type at most and the
// other readers must turn it down with the right code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    // libFuzzer may hand over a null pointer for an empty input; the codec refuses null
    // with 1, which is not what this target is about.
    static const uint8_t vazio[1] = {0};
    if (dados == nullptr) {
        dados = vazio;
    }
    Entrada e{dados, tamanho, PROTO_OK, {}};
    e.geral = pacote_inspecionar(dados, tamanho, &e.info);
    // The pointers are not null at this point, so nothing in the bytes themselves may be blamed on
    // a bad parameter.
    exigir(e.geral != PROTO_PARAMETRO_INVALIDO);

    const uint8_t* payload = nullptr;
    uint32_t n = 0;
    const CodigoProtocolo aberto =
        pacote_abrir(dados, tamanho, e.geral == PROTO_OK ? e.info.tipo : 0, &payload, &n);
    exigir(aberto == e.geral);
    if (aberto == PROTO_OK) {
        // The payload is a view that starts after the 8-byte header: a 20-byte packet gives 12
        // bytes.
        exigir(payload == dados + 8 && n == tamanho - 8);
    }
    // prefixo_ler takes no length, so its caller has to guarantee that the bytes are there.
    if (tamanho >= 4) {
        uint32_t prefixo = 0;
        const CodigoProtocolo p = prefixo_ler(dados, &prefixo);
        exigir(p == PROTO_OK || p == PROTO_TAMANHO_INVALIDO);
    }
    // The answer is ignored; this call only gives the sanitizers a chance to catch a bad read.
    if (tamanho <= 1000) {
        texto_utf8_valido(dados, tamanho);
    }

    handshake(e);
    sessao(e);
    quadro(e);
    entrada(e);
    arquivos(e);
    return 0;
}
