/*
 * Encodes the jobs of one frame on several threads, pairing each worker index with one JPEG
 * encoder so that no two threads share a handle. Each job carries its own result, so one failure
 * does not stop the others.
 */
#include "codificacao/pool_codificacao.h"

namespace kiv::codificacao {

std::unique_ptr<PoolCodificacao> PoolCodificacao::criar(int qualidade, int tamanho) {
    if (qualidade < 1 || qualidade > 100 || tamanho < 1) {
        return nullptr;
    }
    std::unique_ptr<PoolCodificacao> pool(new PoolCodificacao(qualidade));
    pool->trabalhadores_ = PoolTrabalhadores::criar(tamanho);
    if (!pool->trabalhadores_) {
        return nullptr;
    }
    // Counted from the workers obtained, which can be fewer than asked for. The threads already
    // run but wait for work, so filling the vector here does not race with them.
    const int n = pool->trabalhadores_->tamanho() - 1;
    pool->codificadores_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::unique_ptr<CodificadorJpeg> c = CodificadorJpeg::criar(qualidade);
        if (!c) {
            return nullptr;  // the workers' destructor ends the threads already started
        }
        pool->codificadores_.push_back(std::move(c));
    }
    return pool;
}

void PoolCodificacao::executar(const captura::QuadroTela& quadro, TrabalhoJpeg& t,
                               CodificadorJpeg& c) {
    const Retangulo& r = t.retangulo;
    t.tamanho = 0;
    t.codigo = c.codificar(quadro.dados, quadro.passo, static_cast<int>(r.x), static_cast<int>(r.y),
                           static_cast<int>(r.largura), static_cast<int>(r.altura), t.destino,
                           t.capacidade, &t.tamanho);
}

void PoolCodificacao::codificar(const captura::QuadroTela& quadro,
                                std::span<TrabalhoJpeg> trabalhos, CodificadorJpeg& proprio) {
    // Worker 3 uses codificadores_[2], for example. Capturing by reference holds because the call
    // below returns only after every job has finished.
    auto tarefa = [&](std::size_t indice, int trabalhador) {
        CodificadorJpeg& c =
            trabalhador == 0 ? proprio : *codificadores_[static_cast<std::size_t>(trabalhador - 1)];
        executar(quadro, trabalhos[indice], c);
    };
    trabalhadores_->executar(trabalhos.size(), tarefa);
}

}  // namespace kiv::codificacao
