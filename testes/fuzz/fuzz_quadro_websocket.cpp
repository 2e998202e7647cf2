// Arbitrary bytes against the WebSocket frame header parser, read as a stream of frames the
// way the channel reads them. Besides memory safety (ASan, UBSan) it checks that an answer
// never depends on bytes the parser was not given: every prefix of the bytes either asks
// for more than it holds or already gives the final answer, and a header that was whole
// stays the same however much follows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "servidor/analise/quadro_websocket.h"

using namespace kiv::servidor::analise;

namespace {

void exigir(bool condicao) {
    if (!condicao) {
        __builtin_trap();
    }
}

bool iguais(const CabecalhoQuadro& a, const CabecalhoQuadro& b) {
    return a.final == b.final && a.opcode == b.opcode && a.mascarado == b.mascarado &&
           std::memcmp(a.mascara, b.mascara, 4) == 0 && a.carga == b.carga &&
           a.tamanho == b.tamanho;
}

// One header at dados[0..tamanho); returns its length and payload, or 0 when the stream
// cannot go on.
size_t um_cabecalho(const uint8_t* dados, size_t tamanho, uint64_t* carga) {
    CabecalhoQuadro q{};
    const CodigoQuadro c = quadro_ler_cabecalho(dados, tamanho, &q);
    exigir(c != QUADRO_PARAMETRO_INVALIDO);

    // Prefixes, each copied so that a read past its end is one ASan sees.
    bool decidido = false;
    for (size_t n = 0; n <= std::min<size_t>(tamanho, TAMANHO_MAXIMO_CABECALHO_QUADRO); ++n) {
        std::vector<uint8_t> prefixo(dados, dados + n);
        CabecalhoQuadro p{};
        const CodigoQuadro r = quadro_ler_cabecalho(prefixo.data(), n, &p);
        if (r == QUADRO_INCOMPLETO) {
            exigir(!decidido);
            exigir(p.tamanho > n && p.tamanho <= TAMANHO_MAXIMO_CABECALHO_QUADRO);
            // Never more than the whole header.
            exigir(c != QUADRO_OK || p.tamanho <= q.tamanho);
        } else {
            decidido = true;
            exigir(r == c);
            if (r == QUADRO_OK) {
                exigir(iguais(p, q));
            }
        }
    }

    if (c == QUADRO_INCOMPLETO) {
        exigir(q.tamanho > tamanho && q.tamanho <= TAMANHO_MAXIMO_CABECALHO_QUADRO);
        return 0;
    }
    if (c != QUADRO_OK) {
        exigir(c == QUADRO_RESERVADO || c == QUADRO_OPCODE_INVALIDO ||
               c == QUADRO_CONTROLE_INVALIDO || c == QUADRO_TAMANHO_INVALIDO);
        return 0;
    }
    exigir(q.tamanho >= 2 && q.tamanho <= TAMANHO_MAXIMO_CABECALHO_QUADRO && q.tamanho <= tamanho);
    exigir((dados[0] & 0x70) == 0 && q.opcode == (dados[0] & 0x0F));
    exigir(q.final == ((dados[0] & 0x80) != 0) && q.mascarado == ((dados[1] & 0x80) != 0));
    exigir(q.carga <= 0x7FFFFFFFFFFFFFFFull);
    if (opcode_controle(q.opcode)) {
        exigir(q.final && q.carga <= TAMANHO_MAXIMO_CONTROLE);
    }
    if (!q.mascarado) {
        static const uint8_t zero[4] = {};
        exigir(std::memcmp(q.mascara, zero, 4) == 0);
    }
    *carga = q.carga;
    return q.tamanho;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    size_t pos = 0;
    while (pos < tamanho) {
        uint64_t carga = 0;
        const size_t h = um_cabecalho(dados + pos, tamanho - pos, &carga);
        if (h == 0) {
            break;
        }
        pos += h;
        if (carga > tamanho - pos) {
            break;
        }
        pos += static_cast<size_t>(carga);
    }
    return 0;
}
