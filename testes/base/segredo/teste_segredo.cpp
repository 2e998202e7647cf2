// The secret holder is judged where it matters: at the moment a buffer goes back to the
// allocator. This executable replaces the global operator new/delete with ones that, while
// a test watches, look into every block being freed for the secret's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/segredo.h"

namespace {

// Each block carries its size in front, so any form of delete can look into it.
constexpr std::size_t CABECALHO = alignof(std::max_align_t);

std::atomic<bool> observando{false};
char procurado[64];
std::size_t tamanho_procurado = 0;
std::atomic<int> vistos{0};  // freed blocks that still held the secret

void* alocar(std::size_t tamanho) {
    void* bloco = std::malloc(tamanho + CABECALHO);
    if (bloco == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(bloco, &tamanho, sizeof tamanho);
    return static_cast<char*>(bloco) + CABECALHO;
}

void liberar(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    char* bloco = static_cast<char*>(p) - CABECALHO;
    if (observando.load()) {
        std::size_t tamanho = 0;
        std::memcpy(&tamanho, bloco, sizeof tamanho);
        // Either half of the secret counts: a partial overwrite still leaves the rest.
        const char* inicio = static_cast<const char*>(p);
        const char* fim = inicio + tamanho;
        const std::size_t metade = tamanho_procurado / 2;
        if (std::search(inicio, fim, procurado, procurado + metade) != fim ||
            std::search(inicio, fim, procurado + metade, procurado + tamanho_procurado) != fim) {
            vistos.fetch_add(1);
        }
    }
    std::free(bloco);
}

}  // namespace

void* operator new(std::size_t n) {
    return alocar(n);
}
void* operator new[](std::size_t n) {
    return alocar(n);
}
void operator delete(void* p) noexcept {
    liberar(p);
}
void operator delete[](void* p) noexcept {
    liberar(p);
}
void operator delete(void* p, std::size_t) noexcept {
    liberar(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    liberar(p);
}

namespace kiv::testes {
namespace {

using base::Segredo;

// Long enough to live on the heap whatever a std::string keeps inline.
constexpr std::string_view SENHA = "cavalo-bateria-grampo-correto-4815162342";

// Watches the frees made while it lives; `vazou()` tells whether any held part of SENHA.
class Vigia {
  public:
    Vigia() {
        std::memcpy(procurado, SENHA.data(), SENHA.size());
        tamanho_procurado = SENHA.size();
        vistos = 0;
        observando = true;
    }
    ~Vigia() { observando = false; }
    bool vazou() const { return vistos.load() > 0; }
};

static_assert(!std::is_copy_constructible_v<Segredo>);
static_assert(!std::is_copy_assignable_v<Segredo>);
static_assert(std::is_nothrow_move_constructible_v<Segredo>);
static_assert(std::is_nothrow_move_assignable_v<Segredo>);

TEST(Segredo, GuardaOTextoSeguidoDeNulo) {
    Segredo s(SENHA);
    EXPECT_EQ(s.texto(), SENHA);
    EXPECT_EQ(s.tamanho(), SENHA.size());
    EXPECT_EQ(std::strlen(s.c_str()), SENHA.size());
    s.acrescentar("!", 1);
    EXPECT_EQ(s.texto(), std::string(SENHA) + "!");
    EXPECT_STREQ(Segredo().c_str(), "");
    EXPECT_TRUE(Segredo().vazio());
}

// Every way a held secret's memory can be given back or taken over.
TEST(Segredo, NenhumBlocoLiberadoGuardaOSegredo) {
    struct Caso {
        const char* nome;
        void (*acao)();
    };
    const Caso casos[] = {
        {"destruído", [] { Segredo s(SENHA); }},
        {"substituído por outro texto",
         [] {
             Segredo s(SENHA);
             s.definir(std::string(200, 'x'));  // larger: the old buffer is freed
         }},
        {"crescendo aos poucos",
         [] {
             Segredo s;
             s.acrescentar(SENHA.data(), SENHA.size());
             for (int i = 0; i < 100; ++i) {
                 s.acrescentar("....", 4);
             }
         }},
        {"atribuído por movimento sobre outro",
         [] {
             Segredo alvo(SENHA);
             Segredo outro("123456");
             alvo = std::move(outro);
         }},
        {"atribuído por movimento de um texto longo",
         [] {
             Segredo alvo(SENHA);
             Segredo outro(std::string(100, 'y'));
             alvo = std::move(outro);
         }},
        {"movido para outro que é destruído",
         [] {
             Segredo origem(SENHA);
             { Segredo destino(std::move(origem)); }
         }},
    };
    for (const Caso& c : casos) {
        Vigia vigia;
        c.acao();
        EXPECT_FALSE(vigia.vazou()) << c.nome;
    }
}

TEST(Segredo, MovidoNaoGuardaMaisNada) {
    Segredo origem(SENHA);
    Segredo destino(std::move(origem));
    EXPECT_TRUE(origem.vazio());  // NOLINT(bugprone-use-after-move): the state is the point
    EXPECT_STREQ(origem.c_str(), "");
    EXPECT_EQ(destino.texto(), SENHA);

    Segredo terceiro;
    terceiro = std::move(destino);
    EXPECT_TRUE(destino.vazio());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(terceiro.texto(), SENHA);
}

TEST(Segredo, ApagadoFicaVazioEReutilizavel) {
    Segredo s(SENHA);
    const char* buffer = s.c_str();
    s.apagar();
    EXPECT_TRUE(s.vazio());
    // The buffer is kept and was wiped in place, not merely forgotten.
    EXPECT_EQ(std::string_view(buffer, SENHA.size()), std::string(SENHA.size(), '\0'));
    s.definir("654321");
    EXPECT_EQ(s.texto(), "654321");
}

// A shortened text keeps its old bytes past the end; wiping must reach them too.
TEST(ApagarTexto, LimpaOBufferInteiroNaoSoOTamanhoAtual) {
    Vigia vigia;
    {
        std::string texto(SENHA);
        texto.resize(3);
        base::apagar(texto);
        EXPECT_TRUE(texto.empty());
    }
    EXPECT_FALSE(vigia.vazou());
}

TEST(ApagarTexto, TextoCurtoEVazio) {
    std::string curto = "123456";
    base::apagar(curto);
    EXPECT_TRUE(curto.empty());
    std::string vazio;
    base::apagar(vazio);
    EXPECT_TRUE(vazio.empty());
    base::apagar(nullptr, 10);  // nothing to wipe is not an error
}

}  // namespace
}  // namespace kiv::testes
