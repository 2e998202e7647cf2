// A small pool of threads that encode the rectangles of one frame side by side, each with
// its own TurboJPEG handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "captura/interfaces.h"
#include "codificacao/diferenca.h"
#include "codificacao/jpeg.h"
#include "codificacao/pool_trabalhadores.h"

namespace kiv::codificacao {

// One rectangle to encode and where its JPEG goes: `destino` holds at least
// CodificadorJpeg::tamanho_maximo of the rectangle. `tamanho` and `codigo` are the answer.
struct TrabalhoJpeg {
    Retangulo retangulo;
    std::uint8_t* destino = nullptr;
    std::size_t capacidade = 0;
    std::size_t tamanho = 0;
    CodigoJpeg codigo = JPEG_FALHA;
};

// Pool of `tamanho` encoders: the calling thread is one of them, the other tamanho - 1 are
// the threads of a PoolTrabalhadores, each with an encoder of its own. Between frames they
// sleep, so an idle screen costs nothing; a frame wakes only as many as it has work for.
//
// `codificar` is called from one thread at a time (the frame loop's); it allocates nothing.
// Destruction wakes the threads, which end, and joins them.
class PoolCodificacao {
  public:
    static constexpr int TAMANHO_MAXIMO = PoolTrabalhadores::TAMANHO_MAXIMO;

    // The pool size for a machine with `nucleos` cores: one per core, 1 to 8. One core
    // gives a pool without threads, the frame loop encoding alone as before.
    static int tamanho_para(int nucleos) { return PoolTrabalhadores::tamanho_para(nucleos); }
    // Cores this process may run on (its affinity mask), at least 1.
    static int nucleos_disponiveis() { return PoolTrabalhadores::nucleos_disponiveis(); }

    // Nothing when `qualidade` is outside 1 to 100 or `tamanho` below 1, or TurboJPEG
    // refuses a handle. Should the system refuse a thread, the pool keeps those it got.
    static std::unique_ptr<PoolCodificacao> criar(int qualidade, int tamanho);
    // Sized for this machine: tamanho_para(nucleos_disponiveis()).
    static std::unique_ptr<PoolCodificacao> criar(int qualidade) {
        return criar(qualidade, tamanho_para(nucleos_disponiveis()));
    }

    ~PoolCodificacao() = default;
    PoolCodificacao(const PoolCodificacao&) = delete;
    PoolCodificacao& operator=(const PoolCodificacao&) = delete;

    // Encoders working on a frame, the caller's included.
    int tamanho() const { return trabalhadores_->tamanho(); }
    int qualidade() const { return qualidade_; }

    // Encodes every job from `quadro` and returns once all are done (none is touched by a
    // pool thread afterwards). The calling thread takes jobs too, with `proprio`, which
    // must have this pool's quality. Jobs are taken in their order.
    void codificar(const captura::QuadroTela& quadro, std::span<TrabalhoJpeg> trabalhos,
                   CodificadorJpeg& proprio);

  private:
    explicit PoolCodificacao(int qualidade) : qualidade_(qualidade) {}

    static void executar(const captura::QuadroTela& quadro, TrabalhoJpeg& t, CodificadorJpeg& c);

    int qualidade_;
    // The encoders of workers 1 to tamanho() - 1; worker 0, the caller, brings its own.
    // Declared first, so the threads are joined before the encoders go.
    std::vector<std::unique_ptr<CodificadorJpeg>> codificadores_;
    std::unique_ptr<PoolTrabalhadores> trabalhadores_;
};

}  // namespace kiv::codificacao
