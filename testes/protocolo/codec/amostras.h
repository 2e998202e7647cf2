// One valid packet of every type (two for the frame), built with the library's own
// builders, and a parser dispatch by type. Shared by the per-type tests and by the check
// of the fuzzing seeds.
#pragma once

#include <string>
#include <vector>

#include "protocolo/codec/mensagens.h"
#include "testes/protocolo/codec/auxiliares.h"

namespace kiv::testes {

// Supplies sample packets and a way to parse them back knowing only their type. amostras() calls
// each builder through montar, which gives it a buffer, a capacity and a size to fill in, and
// stores the bytes with a name and type; ler_como() picks the matching parser and returns just its
// result code. The two are meant to be used together, so a new packet type needs an entry in the
// first and a case in the second.
struct Amostra {
    // Tells samples apart where the type cannot: "quadro" and "quadro_vazio" have the same type.
    std::string nome;
    uint8_t tipo;
    std::vector<uint8_t> pacote;
};

// Builds a frame in steps on one buffer: the header first, then each block appended at the size
// reached so far, which t carries between calls. The first failure skips the remaining steps and
// its code is what montar receives.
inline std::vector<uint8_t> quadro_exemplo() {
    using namespace kiv::codec;
    return montar([](uint8_t* b, size_t c, size_t* t) {
        CodigoProtocolo r = pacote_montar_quadro(7, 1920, 1080, b, c, t);
        const uint8_t jpeg1[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x01, 0x02, 0xFF, 0xD9};
        // Shorter than jpeg1 (5 bytes against 8), so a reader has to use each block's own length
        // to find the next one.
        const uint8_t jpeg2[] = {0xFF, 0xD8, 0x42, 0xFF, 0xD9};
        BlocoQuadro a{0, 0, 64, 64, CODIFICACAO_JPEG, sizeof jpeg1, 0};
        // Touches the far corner exactly: 1856 + 64 = 1920 and 1016 + 64 = 1080, so one pixel more
        // would leave the frame.
        BlocoQuadro z{1856, 1016, 64, 64, CODIFICACAO_JPEG, sizeof jpeg2, 0};
        if (r == PROTO_OK) {
            r = pacote_adicionar_bloco(b, c, t, &a, jpeg1);
        }
        if (r == PROTO_OK) {
            r = pacote_adicionar_bloco(b, c, t, &z, jpeg2);
        }
        return r;
    });
}

inline std::vector<Amostra> amostras() {
    using namespace kiv::codec;
    std::vector<uint8_t> chave(32), sal(16), valor(32), cab(24), sha(32), dados(300);
    // Each array gets its own range of values: chave A0 to BF, valor 10 to 2F, sha E0 to FF, and
    // below sal 00 to 0F and cab 55 to 6C. No two ranges overlap, so a field copied from the wrong
    // array is visible in the bytes.
    for (size_t i = 0; i < 32; ++i) {
        chave[i] = static_cast<uint8_t>(0xA0 + i);
        valor[i] = static_cast<uint8_t>(0x10 + i);
        // The low five bits of 0xE0 are zero and i stays below 32, so the XOR gives the same as
        // adding: i = 31 yields 0xFF.
        sha[i] = static_cast<uint8_t>(0xE0 ^ i);
    }
    for (size_t i = 0; i < 16; ++i) {
        sal[i] = static_cast<uint8_t>(i);
    }
    for (size_t i = 0; i < 24; ++i) {
        cab[i] = static_cast<uint8_t>(0x55 + i);
    }
    for (size_t i = 0; i < dados.size(); ++i) {
        // Keeps the low byte: i = 37 gives 259, stored as 3. The first 256 values are all
        // different, then the pattern restarts.
        dados[i] = static_cast<uint8_t>(i * 7);
    }
    // Values that expose a wrong integer type: -240 needs a signed field, while 32768 and 65535
    // would turn into -32768 and -1 if read as signed 16-bit numbers.
    const MensagemMouse mouse{MOUSE_RODA_VERTICAL, 0, -240, 32768, 65535};

    std::vector<Amostra> r;
    // Takes name and bytes by value and moves them into the list, so passing a temporary from
    // montar costs no copy of the packet.
    auto juntar = [&](std::string nome, uint8_t tipo, std::vector<uint8_t> p) {
        r.push_back({std::move(nome), tipo, std::move(p)});
    };
    juntar("ola_visitante", PACOTE_OLA_VISITANTE, montar([&](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_ola_visitante(MODO_OLA_SENHA_FIXA, chave.data(), b, c, t);
           }));
    juntar("ola_dadevi", PACOTE_OLA_DADEVI, montar([&](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_ola_dadevi(chave.data(), sal.data(), b, c, t);
           }));
    juntar("confirmacao", PACOTE_CONFIRMACAO, montar([&](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_confirmacao(valor.data(), cab.data(), b, c, t);
           }));
    juntar("pedido_sessao", PACOTE_PEDIDO_SESSAO, montar([&](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_pedido_sessao("visitante 2.1", "Notebook da Ana", "extra", b, c,
                                                  t);
           }));
    juntar("resposta_sessao", PACOTE_RESPOSTA_SESSAO, montar([](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_resposta_sessao(1, 0, 1920, 1080, b, c, t);
           }));
    juntar("quadro", PACOTE_QUADRO, quadro_exemplo());
    // A header with no block added is a complete frame too, so readers must accept a block count
    // of zero.
    juntar("quadro_vazio", PACOTE_QUADRO, montar([](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_quadro(0, 800, 600, b, c, t);
           }));
    juntar("quadro_recebido", PACOTE_QUADRO_RECEBIDO, montar([](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_quadro_recebido(7, b, c, t);
           }));
    juntar("mouse", PACOTE_MOUSE, montar([&](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_mouse(&mouse, b, c, t);
           }));
    juntar("tecla", PACOTE_TECLA, montar([](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_tecla(0xE1, 1, b, c, t);
           }));
    // Mixes UTF-8 lengths: plain letters take one byte, á two, € three and 𝄞 four, the last lying
    // outside the 16-bit range.
    juntar("texto", PACOTE_TEXTO, montar([](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_texto("Olá, ação! €𝄞", b, c, t);
           }));
    juntar("encerrar", PACOTE_ENCERRAR, montar([](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_encerrar(MOTIVO_ENCERRADO_PELO_USUARIO, b, c, t);
           }));
    // 0x1'0000'0001 is 4294967297, just past 32 bits; cut to 32 bits it would become 1.
    juntar("arquivo_oferta", PACOTE_ARQUIVO_OFERTA, montar([](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_oferta(3, 0x1'0000'0001ull, "relatório final.pdf", b, c, t);
           }));
    // 65536 is the first value that no longer fits in 16 bits, and the 300 data bytes need more
    // than a one-byte length.
    juntar("arquivo_dados", PACOTE_ARQUIVO_DADOS, montar([&](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_dados(3, 65536, dados.data(),
                                          static_cast<uint32_t>(dados.size()), b, c, t);
           }));
    juntar("arquivo_fim", PACOTE_ARQUIVO_FIM, montar([&](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_fim(3, sha.data(), b, c, t);
           }));
    // Result and cancel share one builder that takes the type as an argument, so it must match the
    // type given to juntar.
    juntar("arquivo_resultado", PACOTE_ARQUIVO_RESULTADO,
           montar([](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_estado_arquivo(PACOTE_ARQUIVO_RESULTADO, 4, 1, b, c, t);
           }));
    juntar("arquivo_cancelar", PACOTE_ARQUIVO_CANCELAR, montar([](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_estado_arquivo(PACOTE_ARQUIVO_CANCELAR, 4, 2, b, c, t);
           }));
    // Also beyond 32 bits: cut short, it would read as 0x23456789.
    juntar("arquivo_recebido", PACOTE_ARQUIVO_RECEBIDO, montar([](uint8_t* b, size_t c, size_t* t) {
               return pacote_montar_recebido(3, 0x1'2345'6789ull, b, c, t);
           }));
    return r;
}

// The parser of the given type, with a throw-away record.
// With sem_saida the record pointer passed is null.
inline codec::CodigoProtocolo ler_como(uint8_t tipo, const uint8_t* p, size_t n,
                                       bool sem_saida = false) {
    using namespace kiv::codec;
    // Each case declares the record its parser fills, so the record lives only for that call and
    // the caller learns nothing but the code. The null choice is made per case because each parser
    // takes a different pointer type.
    switch (tipo) {
        case PACOTE_OLA_VISITANTE: {
            OlaVisitante s{};
            return pacote_ler_ola_visitante(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_OLA_DADEVI: {
            OlaDadevi s{};
            return pacote_ler_ola_dadevi(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_CONFIRMACAO: {
            Confirmacao s{};
            return pacote_ler_confirmacao(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_PEDIDO_SESSAO: {
            PedidoSessao s{};
            return pacote_ler_pedido_sessao(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_RESPOSTA_SESSAO: {
            RespostaSessao s{};
            return pacote_ler_resposta_sessao(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_QUADRO: {
            InfoQuadro s{};
            return pacote_ler_quadro(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_QUADRO_RECEBIDO: {
            uint32_t s = 0;
            return pacote_ler_quadro_recebido(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_MOUSE: {
            MensagemMouse s{};
            return pacote_ler_mouse(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_TECLA: {
            MensagemTecla s{};
            return pacote_ler_tecla(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_TEXTO: {
            // An array, so it is passed without the address operator; its size is the constant the
            // codec's headers provide for text output.
            char s[TAMANHO_SAIDA_TEXTO];
            return pacote_ler_texto(p, n, sem_saida ? nullptr : s);
        }
        case PACOTE_ENCERRAR: {
            uint8_t s = 0;
            return pacote_ler_encerrar(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_ARQUIVO_OFERTA: {
            OfertaArquivo s{};
            return pacote_ler_oferta(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_ARQUIVO_DADOS: {
            DadosArquivo s{};
            return pacote_ler_dados(p, n, sem_saida ? nullptr : &s);
        }
        case PACOTE_ARQUIVO_FIM: {
            FimArquivo s{};
            return pacote_ler_fim(p, n, sem_saida ? nullptr : &s);
        }
        // Both types have the same layout and parser; tipo is passed along so the parser knows
        // which of the two to expect.
        case PACOTE_ARQUIVO_RESULTADO:
        case PACOTE_ARQUIVO_CANCELAR: {
            EstadoArquivo s{};
            return pacote_ler_estado_arquivo(p, n, tipo, sem_saida ? nullptr : &s);
        }
        case PACOTE_ARQUIVO_RECEBIDO: {
            RecebidoArquivo s{};
            return pacote_ler_recebido(p, n, sem_saida ? nullptr : &s);
        }
        default:
            // A type without a case is rejected here without looking at the bytes, so p and n do
            // not matter for it.
            return PROTO_TIPO_INESPERADO;
    }
}

}  // namespace kiv::testes
