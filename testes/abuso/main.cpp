// kiv-abuso: the real agent attacked from the local network as a hostile technician would,
// while a legitimate technician tries to get in; then killed outright in the middle of its
// writes and started again. It prints what it measured (connections handled per second,
// the agent's memory and descriptors before and after, the legitimate technician's time to
// get in during each attack) and checks what the agent must guarantee. Exit 0 when every
// required check held, 1 otherwise, 2 for a usage error.
//
//   kiv-abuso [--longo] [--semente N] [--limite-rss-mib N] [--fases F,...] [--exigir-...]
//
// --fases runs only some of lixo, olas, senha-sessao, mudas, sem-leitura, senha-fixa and
// paradas (the hard stops); --semente repeats a run's random choices.
//
// The short form (the default) takes about a minute and a half and runs with the test
// suite; --longo repeats every attack at the scale of a real flood (10,000 fuzzed
// connections, 1,000 wrong passwords, 200 silent connections at once, 50 hard stops).
// The checks named by the --exigir-... options are only reported unless the option is
// given (--exigir-tudo gives them all).
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocolo/codec/handshake.h"
#include "testes/abuso/agente.h"
#include "testes/abuso/ataques.h"
#include "testes/apoio/tecnico/tecnico_teste.h"

namespace kiv::testes::abuso {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Written to the password files, used to derive the technician's key and searched for word for
// word in the data folder, so these uses must share one value. A phrase that could turn up there
// by chance would make the leak search give false alarms.
const std::string SENHA_FIXA = "Abuso fixa 2026 kiv";
// Connections the accessibility bridge may keep for the window reader (see its use).
constexpr int FOLGA_LEITOR_JANELA = 3;

// Checks that need a behaviour of the agent still being built; each is named by its option.
enum class Exigencia {
    // Present in `exigidas` from the start, so a check that names no other value counts as a
    // failure without any option.
    sempre,
    admissao_durante_ataque,
    admissao_com_conexoes_mudas,
    prazo_do_handshake,
    fim_sem_leitura,
    limpeza_de_parciais,
    modos_privados,
    registro_resumido,
};

// The keys are whole arguments as typed: main looks an argument up here directly, --exigir-tudo
// inserts each value, and the usage text lists the names. A new Exigencia without an entry here
// could only ever give a warning.
const std::map<std::string, Exigencia> OPCOES_EXIGENCIA = {
    {"--exigir-admissao-durante-ataque", Exigencia::admissao_durante_ataque},
    {"--exigir-admissao-com-conexoes-mudas", Exigencia::admissao_com_conexoes_mudas},
    {"--exigir-prazo-do-handshake", Exigencia::prazo_do_handshake},
    {"--exigir-fim-sem-leitura", Exigencia::fim_sem_leitura},
    {"--exigir-limpeza-de-parciais", Exigencia::limpeza_de_parciais},
    {"--exigir-modos-privados", Exigencia::modos_privados},
    {"--exigir-registro-resumido", Exigencia::registro_resumido},
};

// What --fases may name, in the order they run.
const std::set<std::string> FASES = {"lixo",        "olas",       "senha-sessao", "mudas",
                                     "sem-leitura", "senha-fixa", "paradas"};

// The defaults are the short run. main changes a local copy while it reads the options, and Abuso
// then keeps its own copy, so nothing alters the scale once the run has begun.
struct Configuracao {
    bool longo = false;
    std::uint32_t semente = 0;
    // Growth allowed over the base reading, not a total: an agent that starts at 60 MiB may end
    // near 108 MiB with the default.
    long limite_rss_mib = 48;
    std::set<Exigencia> exigidas = {Exigencia::sempre};
    // Scale of each attack.
    int lixo = 150;
    int olas = 150;
    int senhas_sessao = 8;
    int senhas_fixas = 12;
    int silenciosas = 50;
    int lentas = 3;
    int rodadas_definir = 4;
    int rodadas_auditoria = 2;
    int rodadas_transferencia = 1;
    // Longer than the 2 s that the checks demand, so a technician who gets in after 5 s is
    // reported with that time instead of as one who did not get in.
    milliseconds espera_legitimo = 8s;
    // No new connection of a flood after this; the ones under way keep their own limit
    // (a throttled address may be held before it is answered).
    milliseconds maximo_inundacao = 20s;
    std::set<std::string> fases;  // empty: all of them

    // Touches only `longo`, the scale and the flood's time cap, so --longo may stand before or
    // after the other options without undoing them. The two fuzz floods share the 10,000
    // connections (5,000 each), and the two password floods the 1,000 wrong passwords.
    void aumentar() {
        longo = true;
        lixo = 5000;
        olas = 5000;
        senhas_sessao = 500;
        senhas_fixas = 500;
        silenciosas = 200;
        lentas = 10;
        rodadas_definir = 50;
        rodadas_auditoria = 20;
        rodadas_transferencia = 10;
        // Has to grow with the counts: `inundar` stops at this time even when the minimum is not
        // reached, so the short run's 20 s could cut a flood of 5,000 connections short.
        maximo_inundacao = 900s;
    }
};

// Whether a failed check is a failure or a warning is not stored here. It follows from `exigencia`
// and the configuration each time it is needed.
struct Verificacao {
    std::string nome;
    bool ok = false;
    std::string detalhe;
    Exigencia exigencia = Exigencia::sempre;
};

// The text padded to a width counted in characters (UTF-8), right-aligned or left.
std::string coluna(const std::string& texto, std::size_t largura, bool direita = false) {
    std::size_t caracteres = 0;
    for (const char c : texto) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "conexões"
        // has 9 bytes but 8 characters, so a width of 9 gives it one space of padding, where
        // counting bytes would give none and shift the column.
        caracteres += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    // The sizes are unsigned, so the subtraction is made only when the text is narrower than the
    // column. A wider text gets no padding and is printed whole, pushing the rest of its row to
    // the right.
    const std::string espaco(largura > caracteres ? largura - caracteres : 0, ' ');
    // Left-aligned cells get one more space, so a text that fills its column still stands apart
    // from the next one.
    return direita ? espaco + texto : texto + espaco + " ";
}

// Prints each check the moment it is made and also keeps it, so the closing summary can repeat the
// failures together and work out the exit code. Phases are only stored, and appear first in the
// summary table.
class Relatorio {
  public:
    explicit Relatorio(const Configuracao& c) : configuracao_(c) {}

    // The three outcomes are ok, a required failure and a warning for a check whose option was not
    // given. The line is flushed at once, so the output up to that point survives if the program
    // ends early.
    void verificar(bool ok, const std::string& nome, const std::string& detalhe = {},
                   Exigencia e = Exigencia::sempre) {
        verificacoes_.push_back({nome, ok, detalhe, e});
        std::cout << (ok           ? "  ok     "
                      : exigida(e) ? "  FALHA  "
                                   : "  aviso  ")
                  << nome << (detalhe.empty() ? "" : ": " + detalhe) << std::endl;
    }
    // Takes a copy, so `f` must be complete by now: an entry time or mode set afterwards would not
    // reach the table.
    void fase(const Fase& f) { fases_.push_back(f); }
    void anotar(const std::string& texto) { std::cout << "  " << texto << std::endl; }

    bool exigida(Exigencia e) const { return configuracao_.exigidas.count(e) != 0; }

    // The result is the program's exit code: 0 with no required failure, however many warnings
    // there are. Before the two readings are printed, the table shows each phase's own reading,
    // taken right after its attack.
    int imprimir_e_concluir(const Medida& base, const Medida& final) const {
        std::cout << "\n== Resumo\n";
        std::cout << coluna("ataque", 24) << coluna("origem", 20) << coluna("conexões", 9, true)
                  << coluna("fechadas", 9, true) << coluna("conex./s", 9, true) << "  "
                  << coluna("entrada legítima", 32) << coluna("RSS KiB", 9, true)
                  << coluna("fds", 5, true) << "\n";
        for (const Fase& f : fases_) {
            std::string entrada =
                f.entrada.tempo ? std::to_string(f.entrada.tempo->count()) + " ms" : "não entrou";
            entrada += " (" + f.modo_entrada + ")";
            char taxa[32];
            std::snprintf(taxa, sizeof taxa, "%.1f", f.por_segundo());
            std::cout << coluna(f.nome, 24) << coluna(f.origem, 20)
                      << coluna(std::to_string(f.conexoes), 9, true)
                      << coluna(std::to_string(f.fechadas), 9, true) << coluna(taxa, 9, true)
                      << "  " << coluna(entrada, 32)
                      << coluna(std::to_string(f.depois.rss_kib), 9, true)
                      << coluna(std::to_string(f.depois.descritores), 5, true) << "\n";
        }
        // Mixes with std::cout in the right order because the two streams are synchronised by
        // default. Turning that off would let this line drift away from the table.
        std::printf("memória: %ld KiB antes, %ld KiB depois; descritores: %d antes, %d depois\n",
                    base.rss_kib, final.rss_kib, base.descritores, final.descritores);
        int falhas = 0;
        int avisos = 0;
        for (const Verificacao& v : verificacoes_) {
            // The conditional yields one of the two counters itself, so the addition falls on
            // `falhas` or on `avisos`.
            if (!v.ok) {
                (exigida(v.exigencia) ? falhas : avisos) += 1;
            }
        }
        // A second pass, so that the failed checks stand together at the end instead of being
        // scattered through a long run's output.
        for (const Verificacao& v : verificacoes_) {
            if (!v.ok) {
                std::cout << (exigida(v.exigencia) ? "FALHA: " : "aviso (não exigido): ") << v.nome
                          << (v.detalhe.empty() ? "" : " — " + v.detalhe) << "\n";
            }
        }
        // What is neither failure nor warning passed: 40 checks with 1 failure and 3 warnings
        // print 36 ok.
        std::cout << verificacoes_.size() - static_cast<std::size_t>(falhas + avisos)
                  << " verificações ok, " << falhas << " falhas, " << avisos
                  << " avisos não exigidos" << std::endl;
        return falhas == 0 ? 0 : 1;
    }

  private:
    // Refers to Abuso's own copy of the configuration, which must outlive the report.
    const Configuracao& configuracao_;
    std::vector<Verificacao> verificacoes_;
    std::vector<Fase> fases_;
};

std::string ms(milliseconds d) {
    return std::to_string(d.count()) + " ms";
}

// Tells the two outcomes apart by `tempo` alone. The last refusal is shown only when the
// technician did not get in.
std::string descrever_entrada(const Entrada& e) {
    if (e.tempo) {
        return "entrou em " + ms(*e.tempo) + " (" + std::to_string(e.tentativas) + " tentativas)";
    }
    return "não entrou (" + std::to_string(e.tentativas) + " tentativas; " + e.detalhe + ")";
}

// Waits until the agent's descriptors are back to `alvo` (its farewell of refused
// connections ends on its own), up to the limit; the last reading.
Medida esperar_descritores(Agente& agente, int alvo, milliseconds limite) {
    const Relogio::time_point prazo = Relogio::now() + limite;
    Medida m = agente.medir();
    // Waits for equality, so a count below the base also uses up the whole limit. Running out of
    // time is no error here: with a base of 20 and 23 still open, the reading of 23 is returned
    // and the caller judges it.
    while (m.descritores != alvo && Relogio::now() < prazo) {
        std::this_thread::sleep_for(50ms);
        m = agente.medir();
    }
    return m;
}

// Waits until two readings 300 ms apart agree: the agent has settled after a connection.
Medida esperar_estavel(Agente& agente, milliseconds limite) {
    // Only the descriptor counts are compared, since memory may go on moving by a few pages.
    // Readings of 25, 22 and 22 return the third one after about 600 ms. If the count does not
    // settle, the last reading is returned.
    const Relogio::time_point prazo = Relogio::now() + limite;
    Medida anterior = agente.medir();
    while (Relogio::now() < prazo) {
        std::this_thread::sleep_for(300ms);
        const Medida m = agente.medir();
        if (m.descritores == anterior.descritores) {
            return m;
        }
        anterior = m;
    }
    return anterior;
}

// Drives the whole run and holds what its stages share: the environment, the current agent, the
// random generator, the technician's key and the session passwords seen. One agent takes all the
// floods. The hard stops then start new agents on the same environment, so each one meets the
// files that the one before it left.
class Abuso {
  public:
    explicit Abuso(Configuracao c) : c_(c), relatorio_(c_) {}

    // The order matters. The first agent must be measured and closed before `paradas_bruscas`
    // replaces it, and the data folder is examined last so that it includes what the killed agents
    // left. A failed preparation skips to the summary, with the base standing for both readings.
    int executar() {
        std::cout << "kiv-abuso " << (c_.longo ? "longo" : "curto") << ", semente " << c_.semente
                  << ", display " << ambiente_.display() << std::endl;
        // The phases draw from this one generator in turn, so repeating a run takes the same seed
        // and the same --fases. Leaving a phase out skips its draws and gives the later phases
        // other numbers.
        aleatorio_.seed(c_.semente);
        if (!preparar()) {
            return relatorio_.imprimir_e_concluir(base_, base_);
        }
        atacar_agente_vivo();
        const Medida final = encerrar_primeiro_agente();
        paradas_bruscas();
        verificar_pasta_de_dados();
        return relatorio_.imprimir_e_concluir(base_, final);
    }

  private:
    // Reports only a death. A living agent adds no line, so the calls between phases do not swell
    // the count of passed checks.
    bool vivo(const std::string& depois_de) {
        const bool v = agente_->vivo();
        if (!v) {
            const auto st = agente_->status();
            relatorio_.verificar(false, "o agente segue vivo depois de " + depois_de,
                                 st ? "terminou com estado " + std::to_string(*st) : "");
        }
        return v;
    }

    // The fixed password through the program's own password-file mode, run to its end.
    bool definir_senha_fixa_inteira() {
        const fs::path arquivo = ambiente_.trabalho() / "senha-fixa.txt";
        std::ofstream(arquivo) << SENHA_FIXA << "\n";
        const int codigo = definir_senha_fixa(ambiente_, arquivo)->esperar_codigo(60s);
        relatorio_.verificar(codigo == 0, "--definir-senha-fixa-arquivo conclui",
                             "código " + std::to_string(codigo));
        return codigo == 0;
    }

    // The legitimate technician's key for the current fixed password (Argon2id once).
    bool derivar_chave() {
        // Up to 50 tries, about 5 s of pauses besides the time of the tries themselves. The key is
        // kept only after the agent accepted a session with it, so a refused handshake cannot
        // leave a useless key behind. `entrar_sem_supervisao` then reuses it without deriving it
        // again.
        for (int i = 0; i < 50 && chave_.empty(); ++i) {
            TecnicoTeste t(agente_->porta(), "127.0.0.1", 20s);
            const FimHandshake fim = t.autenticar(codec::MODO_SENHA_FIXA, SENHA_FIXA);
            if (fim.estabelecido && t.pedir_sessao("TECNICO-LEGITIMO")) {
                const auto r = t.resposta_sessao();
                if (r && r->aceito == 1) {
                    chave_ = t.ultima_chave_fixa();
                }
                t.sair();
            } else {
                std::this_thread::sleep_for(100ms);  // the agent is still busy: try again
            }
        }
        return !chave_.empty();
    }

    // Anything but six characters means that the window could not be read properly, and the last
    // good password stays. Each one seen is also kept for `verificar_segredos`, which splits it
    // three and three and relies on this length.
    void guardar_senha_da_janela() {
        const std::string s = senha_na_janela();
        if (s.size() == 6) {
            senhas_vistas_.insert(s);
            senha_sessao_ = s;
        }
    }

    // After a session the window draws a new password: the one that replaced the last seen.
    void guardar_nova_senha_da_janela() {
        // The first reading comes before the comparison, so one that already differs ends the wait
        // at once. After 10 s without a change `senha_sessao_` keeps the old value.
        const std::string anterior = senha_sessao_;
        const Relogio::time_point prazo = Relogio::now() + 10s;
        do {
            guardar_senha_da_janela();
        } while (senha_sessao_ == anterior && Relogio::now() < prazo);
    }

    // The fixed password is stored first because `derivar_chave` logs in with it. Only a failure
    // to store it, an agent that does not start or one that has died ends the run here. A
    // technician who could not get in is reported, and the attacks still go ahead.
    bool preparar() {
        std::cout << "\n== Preparação" << std::endl;
        if (!definir_senha_fixa_inteira()) {
            return false;
        }
        agente_ = std::make_unique<Agente>(ambiente_);
        if (!agente_->iniciar()) {
            relatorio_.verificar(false, "o agente inicia", agente_->diagnostico());
            return false;
        }
        guardar_senha_da_janela();
        relatorio_.verificar(senha_sessao_.size() == 6, "a janela mostra a senha de sessão");
        relatorio_.verificar(derivar_chave(), "técnico legítimo admitido sem supervisão");
        // Each road once, so what a first session or dialog loads for good is in the base.
        guardar_nova_senha_da_janela();
        // With no password ever read from the window there is nothing to present. The check that
        // the window shows one has already failed above.
        if (!senha_sessao_.empty()) {
            const Entrada e = entrar_com_consentimento(agente_->porta(), senha_sessao_, 20s);
            relatorio_.verificar(e.tempo && e.detalhe.empty(),
                                 "técnico legítimo chega ao consentimento", descrever_entrada(e));
        }
        const Entrada e = entrar_sem_supervisao(agente_->porta(), chave_, 10s);
        relatorio_.verificar(e.tempo.has_value(), "técnico legítimo admitido de novo",
                             descrever_entrada(e));
        // The reading that the later comparisons start from. It waits for the count to settle
        // because the session just ended may still be closing descriptors, and a base taken too
        // high would hide a leak of the same size.
        base_ = esperar_estavel(*agente_, 5s);
        relatorio_.anotar("base: " + std::to_string(base_.rss_kib) + " KiB, " +
                          std::to_string(base_.descritores) + " descritores");
        return vivo("a preparação");
    }

    // The returned function reads the port, the key and the limit when it is called, not when it
    // is made. `chave_` therefore must not change while a flood is running.
    std::function<Entrada()> legitimo_sem_supervisao() {
        return
            [this] { return entrar_sem_supervisao(agente_->porta(), chave_, c_.espera_legitimo); };
    }

    // `contar_fechadas`: whether the phase's own checks already judged the ends.
    void concluir_fase(Fase& f, bool exigir_entrada, bool contar_fechadas = true) {
        // Measured before any check, straight after the attack, so connections that are still
        // being closed may be included. This reading only feeds the table; `comparar_com_base`
        // waits before it judges. `registro_depois` is filled here too, and the caller may use it
        // after this returns.
        f.depois = agente_->medir();
        f.registro_depois = tamanho(ambiente_.registro());
        relatorio_.anotar(f.nome + ": " + std::to_string(f.conexoes) + " conexões (" +
                          std::to_string(f.sem_conexao) + " sem conexão), " +
                          std::to_string(f.fechadas) + " fechadas pelo agente, " +
                          std::to_string(f.por_segundo()).substr(0, 6) + " por segundo; " +
                          "legítimo " + descrever_entrada(f.entrada));
        // Passed as false by the silent and slow phase, which judges its two kinds of connection
        // separately before it calls this.
        if (contar_fechadas) {
            relatorio_.verificar(f.fechadas == f.conexoes,
                                 f.nome + ": toda conexão ruim é fechada pelo agente",
                                 std::to_string(f.conexoes - f.fechadas) + " ficaram abertas");
        }
        // An empty time fails the check, and so does 2,001 ms, while 2,000 ms passes. Without its
        // option the failure is only a warning.
        if (exigir_entrada) {
            relatorio_.verificar(f.entrada.tempo && *f.entrada.tempo <= 2s,
                                 f.nome + ": técnico legítimo entra em até 2 s durante o ataque",
                                 descrever_entrada(f.entrada), Exigencia::admissao_durante_ataque);
        }
        vivo(f.nome);
        relatorio_.fase(f);
    }

    void atacar_agente_vivo() {
        const std::uint16_t porta = agente_->porta();
        // Drawn here, on the main thread, so the order of the draws does not depend on how a
        // flood's threads are scheduled.
        const auto semente = [this] { return static_cast<std::uint32_t>(aleatorio_()); };

        if (quer("lixo")) {
            std::cout << "\n== Bytes aleatórios" << std::endl;
            // Read before the flood, because `concluir_fase` records only the size after it.
            const std::uintmax_t antes = tamanho(ambiente_.registro());
            Fase f = inundar(
                "bytes aleatórios", "127.0.0.2", 4, c_.lixo, c_.maximo_inundacao,
                [porta](std::mt19937& a) { return golpe_lixo("127.0.0.2", porta, a); },
                legitimo_sem_supervisao(), semente());
            f.modo_entrada = "senha fixa";
            f.registro_antes = antes;
            concluir_fase(f, true);
            // A log that rotated meanwhile grew by at least what the new file holds.
            const std::uintmax_t cresceu =
                f.registro_depois >= antes ? f.registro_depois - antes : f.registro_depois;
            // 4,500 bytes of growth over 150 connections give 30 bytes each, the most that still
            // passes. The growth covers everything logged meanwhile, the technician's own entry
            // included. The condition avoids dividing by zero when no connection was made.
            const double por_conexao = f.conexoes > 0 ? double(cresceu) / f.conexoes : 0;
            relatorio_.verificar(
                por_conexao <= 30, "registro resumido durante uma inundação de um só endereço",
                std::to_string(int(por_conexao)) + " bytes de registro por conexão recusada",
                Exigencia::registro_resumido);
        }
        if (!vivo("o lixo")) {
            return;
        }
        if (quer("olas")) {
            std::cout << "\n== Olás mutados" << std::endl;
            Fase f = inundar(
                "olás mutados", "127.0.0.3", 2, c_.olas, c_.maximo_inundacao,
                [porta](std::mt19937& a) { return golpe_ola_mutado("127.0.0.3", porta, a); },
                legitimo_sem_supervisao(), semente());
            f.modo_entrada = "senha fixa";
            concluir_fase(f, true);
        }
        if (!vivo("os olás mutados")) {
            return;
        }

        if (quer("senha-sessao")) {
            std::cout << "\n== Senhas de sessão erradas" << std::endl;
            // Atomic because the flood's two workers run the same function at the same time.
            std::atomic<int> erradas{0};
            Fase f = inundar(
                "senha de sessão errada", "127.0.0.4", 2, c_.senhas_sessao, c_.maximo_inundacao,
                [porta, &erradas](std::mt19937& a) {
                    Golpe g = golpe_senha_sessao("127.0.0.4", porta, a);
                    // An empty `motivo` compares unequal to the constant, so a connection that
                    // ended without a plain refusal is not counted.
                    erradas += g.motivo == codec::MOTIVO_SENHA_INCORRETA ? 1 : 0;
                    return g;
                },
                legitimo_sem_supervisao(), semente());
            f.modo_entrada = "senha fixa";
            relatorio_.anotar(std::to_string(erradas.load()) + " recusas por senha incorreta");
            concluir_fase(f, true);
        }
        if (!vivo("as senhas de sessão erradas")) {
            return;
        }

        if (quer("mudas")) {
            std::cout << "\n== Conexões silenciosas e lentas" << std::endl;
            // In 45 s a slow connection sends some 22 bytes and is never quiet for much more than
            // 2 s. A timeout on silence longer than that would not end it, only a deadline for the
            // handshake as a whole.
            ResultadoMudas r = mudas_e_lentas(porta, c_.silenciosas, c_.lentas, 2s, 45s,
                                              legitimo_sem_supervisao());
            r.fase.modo_entrada = "senha fixa";
            relatorio_.anotar(
                std::to_string(r.silenciosas_fechadas) + " de " + std::to_string(r.silenciosas) +
                " silenciosas e " + std::to_string(r.lentas_fechadas) + " de " +
                std::to_string(r.lentas) + " lentas fechadas (" +
                std::to_string(r.lentas_recusadas) +
                " lentas só recusadas como ocupado); a mais demorada em " + ms(r.mais_demorada));
            // Required in any run, unlike the next check: ending a connection that sends nothing
            // needs no more than a timeout on silence.
            relatorio_.verificar(
                r.silenciosas_fechadas == r.silenciosas,
                "conexões silenciosas fechadas pelo agente em até 45 s",
                std::to_string(r.silenciosas - r.silenciosas_fechadas) + " ficaram abertas");
            relatorio_.verificar(
                r.lentas_fechadas == r.lentas,
                "conexões que gotejam um byte a cada 2 s fechadas em até 45 s (prazo do handshake)",
                std::to_string(r.lentas - r.lentas_fechadas) + " ficaram abertas",
                Exigencia::prazo_do_handshake);
            // Four handshakes may run at once: as many silent connections hold every one of
            // them until their deadline unless the agent keeps places for other addresses.
            relatorio_.verificar(
                r.fase.entrada.tempo && *r.fase.entrada.tempo <= 2s,
                "silenciosas e lentas: técnico legítimo entra em até 2 s durante o ataque",
                descrever_entrada(r.fase.entrada), Exigencia::admissao_com_conexoes_mudas);
            // Both checks are turned off because they were made above, the technician's with its
            // own option. The call is left with the measurement, the table row and the check that
            // the agent lives.
            concluir_fase(r.fase, false, false);
        }
        if (!vivo("as conexões silenciosas")) {
            return;
        }

        if (quer("sem-leitura")) {
            std::cout << "\n== Técnico que nunca lê" << std::endl;
            // The wait is 2 s longer than the 30 s judged below, so a session that ends after 31 s
            // is reported with its time instead of as still open.
            const ResultadoSemLeitura r =
                sem_leitura(ambiente_.display(), agente_->pid(), porta, chave_, 32s);
            relatorio_.verificar(r.admitido, "técnico que nunca lê é admitido (senha fixa)");
            relatorio_.anotar(std::to_string(r.confirmacoes) +
                              " confirmações cegas enviadas; a fila de envio do agente chegou a " +
                              std::to_string(r.maior_fila) + " bytes");
            relatorio_.verificar(r.encerrada_apos && *r.encerrada_apos <= 30s,
                                 "sessão de quem nunca lê termina sozinha em até 30 s",
                                 r.encerrada_apos ? "terminou após " + ms(*r.encerrada_apos)
                                                  : "seguia aberta após 32 s",
                                 Exigencia::fim_sem_leitura);
            // Filled by hand because this attack is a single connection and does not go through
            // `inundar`. `concluir_fase` is passed over too, since its check of an entry during
            // the attack cannot apply.
            Fase f;
            f.nome = "técnico que nunca lê";
            f.origem = "127.0.0.8";
            f.conexoes = 1;
            f.fechadas = r.encerrada_apos ? 1 : 0;
            // A session ended after 12,500 ms gives 12.5 s, so one closed connection makes 0.08
            // per second, shown as 0.1 in the table. If it stayed open, the whole 32 s wait is
            // used.
            f.segundos = r.encerrada_apos ? r.encerrada_apos->count() / 1000.0 : 32;
            // After it (the agent serves one technician at a time).
            f.entrada = entrar_sem_supervisao(porta, chave_, 10s);
            f.modo_entrada = "senha fixa, depois";
            f.depois = agente_->medir();
            relatorio_.verificar(f.entrada.tempo.has_value(),
                                 "técnico legítimo entra depois de quem nunca lê",
                                 descrever_entrada(f.entrada));
            vivo(f.nome);
            relatorio_.fase(f);
        }
        if (!vivo("o técnico que nunca lê")) {
            return;
        }

        // Exactly the base so far: nothing has read the window since it was taken.
        sem_leitor_ = comparar_com_base("depois dos ataques", 0);
        // Comes after the exact comparison with the base because it reads the window again, and
        // that leaves connections open in the agent which would spoil it.
        if (quer("senha-fixa")) {
            std::cout << "\n== Senhas fixas erradas" << std::endl;
            // A lockout shuts the fixed password for everyone: the technician comes with the
            // session password and the consent dialog.
            guardar_nova_senha_da_janela();
            std::atomic<int> bloqueadas{0};
            Fase f = inundar(
                "senha fixa errada", "127.0.0.5", 2, c_.senhas_fixas, c_.maximo_inundacao,
                [porta, &bloqueadas](std::mt19937& a) {
                    Golpe g = golpe_senha_fixa("127.0.0.5", porta, a);
                    bloqueadas += g.motivo == codec::MOTIVO_BLOQUEADO ? 1 : 0;
                    return g;
                },
                [this] {
                    // The password was read just before the flood, since an earlier session may
                    // have made the window draw a new one.
                    return entrar_com_consentimento(agente_->porta(), senha_sessao_,
                                                    c_.espera_legitimo);
                },
                semente());
            f.modo_entrada = "consentimento";
            relatorio_.anotar(std::to_string(bloqueadas.load()) + " recusas por bloqueio");
            concluir_fase(f, true);
        }
    }

    // The agent's descriptors and memory against the base, once its farewells are over;
    // `folga` descriptors more are allowed.
    Medida comparar_com_base(const std::string& quando, int folga) {
        // Up to 15 s for the count to return to the base exactly. With a `folga` above zero, an
        // agent that stays within the allowance still takes the full wait before it passes.
        const Medida final = esperar_descritores(*agente_, base_.descritores, 15s);
        // A multiset, because the same target can be open more than once. With {a, b} in the base
        // and {a, a, b, c} now, what is left over is {a, c}.
        std::multiset<std::string> a_mais(final.alvos.begin(), final.alvos.end());
        for (const std::string& alvo : base_.alvos) {
            if (const auto it = a_mais.find(alvo); it != a_mais.end()) {
                // Erasing through the iterator removes one copy. Erasing by value would drop all
                // the equal ones and hide a second descriptor on the same target.
                a_mais.erase(it);
            }
        }
        std::string novos;
        for (const std::string& alvo : a_mais) {
            novos += " " + alvo;
        }
        // The names of the extra targets go into the detail, so a failure shows what was left open
        // and not only how many. Fewer descriptors than the base pass, and a negative count fails.
        relatorio_.verificar(
            final.descritores >= 0 && final.descritores <= base_.descritores + folga,
            "descritores voltam à base " + quando +
                (folga > 0 ? " (até " + std::to_string(folga) + " a mais)" : ""),
            std::to_string(base_.descritores) + " antes, " + std::to_string(final.descritores) +
                " depois;" + novos);
        // Whole MiB, rounded towards zero: a growth of 48 MiB and 1,023 KiB counts as 48 and still
        // passes the default limit.
        const long crescimento = (final.rss_kib - base_.rss_kib) / 1024;
        relatorio_.verificar(final.rss_kib > 0 && crescimento <= c_.limite_rss_mib,
                             "memória volta perto da base " + quando,
                             std::to_string(base_.rss_kib) + " KiB antes, " +
                                 std::to_string(final.rss_kib) + " KiB depois (limite +" +
                                 std::to_string(c_.limite_rss_mib) + " MiB)");
        return final;
    }

    // An agent that is already dead is reported and gives an empty reading, since there is nothing
    // left to measure or close.
    Medida encerrar_primeiro_agente() {
        std::cout << "\n== Depois dos ataques" << std::endl;
        if (!agente_->vivo()) {
            vivo("os ataques");
            return {};
        }
        if (quer("senha-fixa")) {
            // That flood's technician read the window through the accessibility bus, whose
            // bridge in the agent keeps connections of its own for such readers.
            comparar_com_base("depois das senhas fixas erradas", FOLGA_LEITOR_JANELA);
        }
        // Must come before `fechar`, after which there is no process to measure. The window is
        // read here for the same reason, so that the password now on show is among those searched
        // for.
        const Medida final = agente_->medir();
        guardar_senha_da_janela();
        const int codigo = agente_->fechar();
        relatorio_.verificar(codigo == 0, "o agente fecha com código 0 depois dos ataques",
                             "código " + std::to_string(codigo));
        // After the agent has ended, so whatever it wrote on its way out is searched as well.
        verificar_segredos("depois dos ataques");
        // Prefers the reading taken before the fixed password flood, because it does not hold the
        // window reader's connections. The later one is used when the first has a negative count.
        return sem_leitor_.descritores >= 0 ? sem_leitor_ : final;
    }

    // Looks through the data folder for the fixed password and for each session password read so
    // far. A password that was never read from the window cannot be looked for.
    void verificar_segredos(const std::string& quando) {
        std::vector<std::string> achados;
        const auto procurar = [&](const std::string& segredo) {
            for (const fs::path& p : arquivos_com(ambiente_.dados(), segredo)) {
                achados.push_back(p.filename().string());
            }
        };
        procurar(SENHA_FIXA);
        for (const std::string& s : senhas_vistas_) {
            // As shown (two groups) and as typed; a time of day or a byte count holding the
            // same six digits would be a false alarm, so digits on either side exclude it.
            for (const fs::path& p :
                 arquivos_com(ambiente_.dados(), s.substr(0, 3) + " " + s.substr(3))) {
                achados.push_back(p.filename().string() + " (" + s + ")");
            }
            std::error_code erro;
            for (auto it = fs::recursive_directory_iterator(ambiente_.dados(), erro);
                 !erro && it != fs::recursive_directory_iterator(); it.increment(erro)) {
                if (!it->is_regular_file()) {
                    continue;
                }
                const std::string texto = ler_texto(it->path());
                // Moves on one character after a rejected match, so six digits inside a longer
                // number do not hide a real occurrence further on. For 123456, the text "1234567"
                // is passed over and "senha 123456." is found.
                for (std::size_t p = texto.find(s); p != std::string::npos;
                     p = texto.find(s, p + 1)) {
                    const bool antes =
                        p > 0 && std::isdigit(static_cast<unsigned char>(texto[p - 1]));
                    // `p + 6` is the character right after the six digits. The end of the file
                    // counts as no digit, so a password in last place is still found.
                    const bool depois = p + 6 < texto.size() &&
                                        std::isdigit(static_cast<unsigned char>(texto[p + 6]));
                    if (!antes && !depois) {
                        achados.push_back(it->path().filename().string() + " (" + s + ")");
                        // One finding per file is enough for each password, and it keeps the
                        // detail short.
                        break;
                    }
                }
            }
        }
        std::string lista;
        for (const auto& a : achados) {
            lista += (lista.empty() ? "" : ", ") + a;
        }
        // The name carries the number of session passwords searched for, so a pass that had none
        // to look for can be recognised.
        relatorio_.verificar(achados.empty(),
                             "nenhum segredo na pasta de dados " + quando + " (" +
                                 std::to_string(senhas_vistas_.size()) +
                                 " senhas de sessão vistas e a senha fixa)",
                             lista);
    }

    // kill -9 in the middle of the password-file mode: the plain file is gone once it was
    // read, and the stored key is whole or absent.
    void parar_durante_definir() {
        std::cout << "\n== Parada brusca durante --definir-senha-fixa-arquivo" << std::endl;
        int texto_restante = 0;
        int tmp_restante = 0;
        int invalidos = 0;
        int lidas = 0;
        // Each round writes the plain file anew, because the program is expected to remove it
        // after reading, and kills the program at another moment.
        for (int rodada = 0; rodada < c_.rodadas_definir; ++rodada) {
            const fs::path arquivo = ambiente_.trabalho() / "senha-fixa-rodada.txt";
            std::ofstream(arquivo) << SENHA_FIXA << "\n";
            // Set up before the program starts, so a quick read cannot slip by unseen.
            // IN_CLOSE_NOWRITE fires when a file opened only for reading is closed, which marks
            // the moment the password has been read; closing the file just written is a different
            // event.
            const int observador = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            inotify_add_watch(observador, arquivo.c_str(), IN_CLOSE_NOWRITE);
            // From 0 to 900 ms, so that over the rounds the kill can fall at different points of
            // the program's work.
            const milliseconds atraso(std::uniform_int_distribution<int>(0, 900)(aleatorio_));
            auto processo = definir_senha_fixa(ambiente_, arquivo);
            const Relogio::time_point matar_em = Relogio::now() + atraso;
            std::optional<Relogio::time_point> lido;
            // Watches for the program's close of the file after reading it, until the kill.
            while (Relogio::now() < matar_em) {
                pollfd p{observador, POLLIN, 0};
                const auto resta =
                    std::chrono::duration_cast<milliseconds>(matar_em - Relogio::now()).count();
                // The deadline may pass between the loop's test and this call, and a negative
                // timeout would make poll wait without end, hence the floor of zero.
                if (::poll(&p, 1, static_cast<int>(std::max<long>(resta, 0))) == 1) {
                    char eventos[4096];
                    // Reading empties the queue so that the next poll waits again. Only the first
                    // event sets the time; later ones must not move it forward.
                    if (::read(observador, eventos, sizeof eventos) > 0 && !lido) {
                        lido = Relogio::now();
                    }
                }
            }
            processo->sinalizar(SIGKILL);
            // The files below may be judged only once the process is gone, or it might still be
            // changing them.
            processo->esperar(10s);
            ::close(observador);
            const bool ficou = ler_texto(arquivo).find(SENHA_FIXA) != std::string::npos;
            if (lido) {
                ++lidas;
                // Counts only when more than 20 ms have passed since the close was seen, the wait
                // for the process included. A kill right after the read may leave no time to
                // remove the file.
                if (ficou && Relogio::now() - *lido > 20ms) {
                    ++texto_restante;
                }
            }
            const std::string guardado = ler_texto(ambiente_.senha_fixa());
            // Valid means absent, or exactly 54 bytes beginning with the marker. An earlier
            // round's file that is still whole passes too, while a write cut off at 30 bytes does
            // not.
            if (fs::exists(ambiente_.senha_fixa()) &&
                (guardado.size() != 54 || guardado.rfind("KIVNS1", 0) != 0)) {
                ++invalidos;
            }
            // Added up round by round, so one leftover that stays for three rounds counts three
            // times. The number is only reported and fails nothing.
            tmp_restante += int(arquivos_terminados_em(ambiente_.dados(), ".tmp").size());
            // The program may already have removed the file. With an error code its absence does
            // not throw.
            std::error_code erro;
            fs::remove(arquivo, erro);
        }
        relatorio_.anotar(std::to_string(c_.rodadas_definir) + " rodadas, " +
                          std::to_string(lidas) + " mortas depois de lido o arquivo, " +
                          std::to_string(tmp_restante) + " vezes um .tmp na pasta de dados");
        relatorio_.verificar(texto_restante == 0,
                             "a senha em texto não fica no arquivo depois de lido",
                             std::to_string(texto_restante) + " rodadas a deixaram");
        relatorio_.verificar(invalidos == 0, "nao-supervisionado.dat inteiro ou ausente",
                             std::to_string(invalidos) + " rodadas o deixaram inválido");
        verificar_segredos("depois das paradas em --definir-senha-fixa-arquivo");
        // The store works after all of it.
        chave_.clear();
        // The key derived in the preparation belongs to the stored password that this replaces. It
        // was cleared above, and `parar_durante_auditoria` derives it again with its first agent.
        definir_senha_fixa_inteira();
    }

    // The new agent uses the same `ambiente_` and so starts on the files the last one left, which
    // is what the hard stops test. The old object is destroyed only after the new one is built, so
    // its process should have been killed or closed before this call.
    bool reiniciar(const std::string& depois_de) {
        agente_ = std::make_unique<Agente>(ambiente_);
        const bool ok = agente_->iniciar();
        if (!ok) {
            relatorio_.verificar(false, "o agente inicia depois de " + depois_de,
                                 agente_->diagnostico());
        }
        return ok;
    }

    // Called with the agent still dead after a kill in the audit rounds, and after a restart in
    // the transfer rounds. So it sees the files first as the kill left them, then as the next
    // start left them. The details name only the first bad line.
    void verificar_arquivos(const std::string& depois_de) {
        const auto json = linhas_json_invalidas(ambiente_.auditoria());
        relatorio_.verificar(
            json.empty(), "auditoria legível depois de " + depois_de,
            json.empty() ? ""
                         : std::to_string(json.size()) + " linhas, a primeira " + json.front());
        const auto linhas = linhas_registro_invalidas(ambiente_.registro());
        relatorio_.verificar(linhas.empty(), "dadevi.log legível depois de " + depois_de,
                             linhas.empty() ? "" : "linha " + linhas.front());
    }

    // Each round starts an agent on what the last kill left, has an attacker cause audit records
    // without pause and kills the agent among those writes. The files are checked after each kill,
    // and the technician's entry after the last one.
    void parar_durante_auditoria() {
        std::cout << "\n== Parada brusca durante a escrita da auditoria" << std::endl;
        for (int rodada = 0; rodada < c_.rodadas_auditoria; ++rodada) {
            if (!reiniciar("uma parada brusca")) {
                return;
            }
            // Derived in the first round, after `parar_durante_definir` cleared it, and kept for
            // the later rounds and for the transfer.
            if (chave_.empty() && !derivar_chave()) {
                relatorio_.verificar(false, "técnico legítimo admitido com a nova senha fixa");
                return;
            }
            // Counted in the audit, which records every wrong password (the log may sum
            // them up).
            const auto erradas = [this] {
                // Sums over all the audit's .log files, so a change to a new file does not lose
                // records. The phrase must match the audit's own wording: if that changed, the
                // count would stay still and each round would wait its full 10 s.
                std::size_t n = 0;
                for (const fs::path& p : arquivos_terminados_em(ambiente_.auditoria(), ".log")) {
                    n += ocorrencias(p, "senha de acesso nao supervisionado incorreta");
                }
                return n;
            };
            const std::size_t antes = erradas();
            std::atomic<bool> parar{false};
            // The port and the seed are captured by value, taken on this thread before the other
            // one starts. The attacker therefore never touches `agente_` or `aleatorio_`, which
            // this thread goes on using.
            std::thread atacante([&, porta = agente_->porta(), s = aleatorio_()] {
                std::mt19937 a(s);
                while (!parar) {
                    golpe_senha_fixa("127.0.0.9", porta, a);
                }
            });
            // Killed at a moment of its own choosing once the first wrong passwords are
            // being written.
            const Relogio::time_point prazo = Relogio::now() + 10s;
            // Counts from `antes` because earlier rounds left records of their own. If two new
            // ones do not appear within 10 s, the kill goes ahead anyway.
            while (erradas() < antes + 2 && Relogio::now() < prazo) {
                std::this_thread::sleep_for(5ms);
            }
            std::this_thread::sleep_for(
                milliseconds(std::uniform_int_distribution<int>(0, 40)(aleatorio_)));
            agente_->matar();
            // Set only after the kill, so the attacker is still at work when it falls. The join
            // must come before `parar` goes out of scope, since the thread holds a reference to
            // it.
            parar = true;
            atacante.join();
            verificar_arquivos("kill -9 durante senhas fixas erradas");
        }
        // One more start after the last kill shows that the agent still admits the technician. It
        // is then killed so that the transfer rounds can start their own.
        if (reiniciar("uma parada brusca")) {
            const Entrada e = entrar_sem_supervisao(agente_->porta(), chave_, 10s);
            relatorio_.verificar(e.tempo.has_value(),
                                 "técnico legítimo entra depois das paradas bruscas",
                                 descrever_entrada(e));
            agente_->matar();
        }
    }

    // A real client sends a large file, the agent is killed once part of it is on disk, and a new
    // agent must start, clear the remains, admit the technician and close normally. It needs the
    // `chave_` that the audit rounds left.
    void parar_durante_transferencia() {
        std::cout << "\n== Parada brusca durante uma transferência" << std::endl;
        const fs::path grande = ambiente_.trabalho() / "grande.bin";
        {
            // 96 blocks of 1 MiB make 100,663,296 bytes, so that the transfer is still under way
            // when the kill comes. The enclosing block closes the file before any client opens it.
            std::ofstream f(grande, std::ios::binary);
            // A generator of its own with a fixed seed: the file is the same in each run and takes
            // no draws from `aleatorio_`.
            std::mt19937 a(7);
            std::vector<char> bloco(1 << 20);
            for (int i = 0; i < 96; ++i) {
                for (auto& b : bloco) {
                    b = static_cast<char>(a());
                }
                f.write(bloco.data(), static_cast<std::streamsize>(bloco.size()));
            }
        }
        const fs::path arquivo_senha = ambiente_.trabalho() / "senha-visitante.txt";
        std::ofstream(arquivo_senha) << SENHA_FIXA << "\n";
        for (int rodada = 0; rodada < c_.rodadas_transferencia; ++rodada) {
            if (!reiniciar("uma parada brusca")) {
                return;
            }
            // The client is a separate process with its own folders for received files and audit
            // under `trabalho`, so what it writes is not taken for the agent's.
            Processo::Opcoes o;
            o.argumentos = {(pasta_binarios() / "visitante" / "cli" / "kiv-visitante").string(),
                            "127.0.0.1",
                            "--porta",
                            std::to_string(agente_->porta()),
                            "--senha-fixa-arquivo",
                            arquivo_senha.string(),
                            "--nome",
                            "TRANSFERENCIA",
                            "--acoes",
                            "enviar " + grande.string() + "; esperar-transferencias; sair",
                            "--pasta-recebidos",
                            (ambiente_.trabalho() / "recebidos-tecnico").string(),
                            "--pasta-auditoria",
                            (ambiente_.trabalho() / "auditoria-tecnico").string()};
            o.ambiente = {{"HOME", ambiente_.trabalho().string()}};
            o.saida = ambiente_.trabalho() / "visitante.txt";
            o.erros = ambiente_.trabalho() / "visitante-erros.txt";
            Processo visitante(o);
            const Relogio::time_point prazo = Relogio::now() + 30s;
            bool parcial = false;
            // Ends at the first partial file, after 30 s, or when the client exits, since a client
            // that is gone will send nothing more.
            while (!parcial && Relogio::now() < prazo && visitante.vivo()) {
                for (const fs::path& p :
                     arquivos_terminados_em(ambiente_.recebidos(), ".kivparcial")) {
                    // An empty partial file is not enough: the kill has to come after some of the
                    // content was written.
                    parcial = parcial || tamanho(p) > 0;
                }
                if (!parcial) {
                    std::this_thread::sleep_for(5ms);
                }
            }
            relatorio_.verificar(parcial, "a transferência começa a gravar o arquivo parcial");
            // The agent dies first and the client is still connected, so the transfer is cut off
            // from the receiving side. The client then gets up to 20 s to notice and exit.
            agente_->matar();
            visitante.esperar(20s);
            relatorio_.anotar(
                std::to_string(
                    arquivos_terminados_em(ambiente_.recebidos(), ".kivparcial").size()) +
                " arquivo(s) parcial(is) deixados pela parada");
            if (!reiniciar("kill -9 durante uma transferência")) {
                return;
            }
            // Looked at as soon as `iniciar` has returned, so any clearing of partial files must
            // be finished by then to pass.
            const auto restos = arquivos_terminados_em(ambiente_.recebidos(), ".kivparcial");
            relatorio_.verificar(restos.empty(), "nenhum .kivparcial fica depois de reiniciar",
                                 std::to_string(restos.size()) + " ficaram",
                                 Exigencia::limpeza_de_parciais);
            verificar_arquivos("kill -9 durante uma transferência");
            const Entrada e = entrar_sem_supervisao(agente_->porta(), chave_, 10s);
            relatorio_.verificar(e.tempo.has_value(),
                                 "técnico legítimo entra depois da parada na transferência",
                                 descrever_entrada(e));
            const int codigo = agente_->fechar();
            relatorio_.verificar(codigo == 0, "o agente reiniciado fecha com código 0",
                                 "código " + std::to_string(codigo));
        }
    }

    // The order matters: the first step stores the password again and clears the key, the second
    // derives the key, and the third uses it.
    void paradas_bruscas() {
        if (quer("paradas")) {
            parar_durante_definir();
            parar_durante_auditoria();
            parar_durante_transferencia();
        }
    }

    bool quer(const std::string& fase) const {
        return c_.fases.empty() || c_.fases.count(fase) != 0;
    }

    // Runs last, so it covers the files of the first agent and of those that were killed.
    // Permissions and log size are only warnings unless their options are given.
    void verificar_pasta_de_dados() {
        std::cout << "\n== Pasta de dados" << std::endl;
        verificar_segredos("ao final");
        const auto abertas = permissoes_abertas(ambiente_.dados());
        std::string lista;
        for (const auto& a : abertas) {
            lista += (lista.empty() ? "" : ", ") + a;
        }
        relatorio_.verificar(abertas.empty(),
                             "pasta de dados e arquivos privados (sem permissão para outros)",
                             lista, Exigencia::modos_privados);
        const std::uintmax_t registro = tamanho(ambiente_.registro());
        // The limit is 10,489,856 bytes: 10 MiB and 4,096 bytes more, so a log slightly over the
        // round figure still passes.
        relatorio_.verificar(registro <= 10u * 1024 * 1024 + 4096, "dadevi.log dentro de 10 MiB",
                             std::to_string(registro) + " bytes", Exigencia::registro_resumido);
    }

    // The copy that `relatorio_` refers to. Members are destroyed in reverse order, so it is still
    // there for as long as the report is.
    Configuracao c_;
    Relatorio relatorio_;
    // Declared before `agente_`, so it is destroyed after it and the agent never outlives the
    // environment it was given.
    Ambiente ambiente_;
    std::unique_ptr<Agente> agente_;
    std::mt19937 aleatorio_;
    // Empty means not derived yet: `derivar_chave` fills it, and `parar_durante_definir` clears it
    // when the stored password is replaced.
    std::vector<std::uint8_t> chave_;
    std::string senha_sessao_;
    // Only grows. A password that the window no longer shows must still not appear in any file.
    std::set<std::string> senhas_vistas_;
    Medida base_;
    Medida sem_leitor_;
};

// Returns 2 so that main can end with `return uso(...)`, which keeps usage errors apart from
// failed checks, whose code is 1.
int uso(const std::string& erro) {
    std::cerr << "kiv-abuso: " << erro
              << "\nuso: kiv-abuso [--longo] [--semente N] [--limite-rss-mib N] [--fases F,...] "
                 "[--exigir-tudo]";
    for (const auto& [nome, e] : OPCOES_EXIGENCIA) {
        std::cerr << " [" << nome << "]";
    }
    std::cerr << std::endl;
    return 2;
}

}  // namespace
}  // namespace kiv::testes::abuso

int main(int argc, char** argv) {
    using namespace kiv::testes::abuso;
    // The agent closing a connection that is still being written to is normal here. By default the
    // SIGPIPE from that write would end this program; ignored, the write simply fails with an
    // error.
    std::signal(SIGPIPE, SIG_IGN);
    // Xlib requires this before any other Xlib call in a program that uses it from several
    // threads.
    XInitThreads();
    Configuracao c;
    // A different seed for each run unless --semente replaces it. `executar` prints the one in
    // use, so a failed run can be repeated.
    c.semente = std::random_device{}();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps `i` past the value, so the loop does not take it for an option. A missing value or
        // one with other text after the number, such as "12x", gives nothing and ends in the usage
        // message.
        const auto valor = [&]() -> std::optional<long> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            char* fim = nullptr;
            const long v = std::strtol(argv[++i], &fim, 10);
            return *fim == '\0' ? std::optional<long>(v) : std::nullopt;
        };
        if (a == "--longo") {
            c.aumentar();
        } else if (a == "--exigir-tudo") {
            for (const auto& [nome, e] : OPCOES_EXIGENCIA) {
                c.exigidas.insert(e);
            }
        } else if (OPCOES_EXIGENCIA.count(a) != 0) {
            c.exigidas.insert(OPCOES_EXIGENCIA.at(a));
        } else if (a == "--fases") {
            if (i + 1 >= argc) {
                return uso("--fases precisa de uma lista");
            }
            // Each piece must be a known phase, so "lixo,,olas" is refused for its empty middle
            // piece. A second --fases adds to the first.
            std::istringstream lista(argv[++i]);
            for (std::string f; std::getline(lista, f, ',');) {
                if (FASES.count(f) == 0) {
                    return uso("fase desconhecida: " + f);
                }
                c.fases.insert(f);
            }
        } else if (a == "--semente") {
            const auto v = valor();
            if (!v) {
                return uso("--semente precisa de um número");
            }
            // Reduced to 32 bits, so -1 becomes 4294967295. Any whole number can serve as a seed.
            c.semente = static_cast<std::uint32_t>(*v);
        } else if (a == "--limite-rss-mib") {
            const auto v = valor();
            if (!v || *v < 0) {
                return uso("--limite-rss-mib precisa de um número");
            }
            c.limite_rss_mib = *v;
        } else {
            return uso("opção desconhecida: " + a);
        }
    }
    // The constructor is inside as well, because it builds the environment. An exception ends the
    // run without a summary and with the same code 1 as a failed check.
    try {
        return Abuso(c).executar();
    } catch (const std::exception& e) {
        std::cerr << "kiv-abuso: " << e.what() << std::endl;
        return 1;
    }
}
