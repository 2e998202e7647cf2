#include "testes/abuso/ataques.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "protocolo/codec/pacote.h"

namespace kiv::testes::abuso {

using namespace std::chrono_literals;
using namespace kiv::codec;
using Relogio = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const std::string TITULO_CONSENTIMENTO = "KIV Dazovo — Permitir acesso?";
const std::string LEGITIMO = "127.0.0.1";

// Everything sent before the first bytes a technician writes: the stream prefix (4-byte
// little-endian length) and the packet.
std::vector<std::uint8_t> com_prefixo(const std::vector<std::uint8_t>& pacote) {
    std::vector<std::uint8_t> bytes(TAMANHO_PREFIXO + pacote.size());
    prefixo_escrever(static_cast<std::uint32_t>(pacote.size()), bytes.data());
    std::copy(pacote.begin(), pacote.end(), bytes.begin() + TAMANHO_PREFIXO);
    return bytes;
}
// How long an attacker waits for the agent to end its connection: past every limit the
// agent has for a connection that has not been admitted.
constexpr milliseconds LIMITE_GOLPE = 40s;
// Between two attempts of the legitimate technician, as a person pressing "connect" again
// would; never a wait for the agent.
constexpr milliseconds INTERVALO_TENTATIVAS = 50ms;

milliseconds desde(Relogio::time_point inicio) {
    return std::chrono::duration_cast<milliseconds>(Relogio::now() - inicio);
}

milliseconds restante(Relogio::time_point prazo) {
    return std::max(milliseconds(0),
                    std::chrono::duration_cast<milliseconds>(prazo - Relogio::now()));
}

void pausa_entre_tentativas(Relogio::time_point prazo) {
    std::this_thread::sleep_for(std::min(INTERVALO_TENTATIVAS, restante(prazo)));
}

std::string descrever(const FimHandshake& fim) {
    return fim.motivo ? "recusado no handshake, motivo " + std::to_string(*fim.motivo)
                      : std::string("handshake interrompido");
}

void enviar_tudo(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t enviados = 0;
    while (enviados < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + enviados, bytes.size() - enviados, MSG_NOSIGNAL);
        if (n <= 0) {
            return;  // the agent has already closed: that is what is waited for next
        }
        enviados += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> aleatorios(std::mt19937& aleatorio, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(aleatorio());
    }
    return bytes;
}

// Fresh connections, each given the time left (from 500 ms to 10 s), with a pause between
// them, until `tentar` settles the entry (true) or the limit passes. `tentar` sees only
// connections that were accepted, and says in the entry why one did not get in.
Entrada tentar_entrar(
    std::uint16_t porta, milliseconds limite,
    const std::function<bool(TecnicoTeste&, Entrada&, Relogio::time_point inicio)>& tentar) {
    Entrada e;
    const Relogio::time_point inicio = Relogio::now();
    const Relogio::time_point prazo = inicio + limite;
    while (Relogio::now() < prazo) {
        ++e.tentativas;
        TecnicoTeste t(porta, LEGITIMO,
                       std::clamp(restante(prazo), milliseconds(500), milliseconds(10s)));
        if (!t.conectado()) {
            e.detalhe = "conexão não aceita";
        } else if (tentar(t, e, inicio)) {
            return e;
        }
        pausa_entre_tentativas(prazo);
    }
    return e;
}

}  // namespace

Entrada entrar_sem_supervisao(std::uint16_t porta, const std::vector<std::uint8_t>& chave,
                              milliseconds limite) {
    return tentar_entrar(
        porta, limite, [&](TecnicoTeste& t, Entrada& e, Relogio::time_point inicio) {
            if (const FimHandshake fim = t.autenticar(MODO_SENHA_FIXA, "", chave);
                !fim.estabelecido) {
                e.detalhe = descrever(fim);
            } else if (!t.pedir_sessao("TECNICO-LEGITIMO")) {
                e.detalhe = "pedido de sessão não enviado";
            } else if (const auto r = t.resposta_sessao(); !r || r->aceito != 1) {
                e.detalhe = r ? "sessão recusada, motivo " + std::to_string(r->motivo)
                              : std::string("sem resposta ao pedido de sessão");
            } else {
                e.tempo = desde(inicio);
                e.detalhe.clear();
                t.sair();
                return true;
            }
            return false;
        });
}

Entrada entrar_com_consentimento(std::uint16_t porta, const std::string& senha,
                                 milliseconds limite) {
    return tentar_entrar(porta, limite,
                         [&](TecnicoTeste& t, Entrada& e, Relogio::time_point inicio) {
                             if (const FimHandshake fim = t.autenticar(MODO_SENHA_SESSAO, senha);
                                 !fim.estabelecido) {
                                 e.detalhe = descrever(fim);
                                 // The password changed meanwhile: trying again would be guessing.
                                 return fim.motivo == MOTIVO_SENHA_INCORRETA;
                             }
                             if (!t.pedir_sessao("TECNICO-LEGITIMO")) {
                                 e.detalhe = "pedido de sessão não enviado";
                                 return false;
                             }
                             e.tempo = desde(inicio);
                             e.detalhe.clear();
                             // The dialog is up: refused with the pointer, so the agent is free
                             // again; failing that, its own countdown answers.
                             const bool clicou = clicar(TITULO_CONSENTIMENTO, "Recusar");
                             t.definir_timeout(clicou ? 20s : 80s);
                             const auto r = t.resposta_sessao();
                             if (!r || r->aceito != 0 || r->motivo != RECUSA_USUARIO) {
                                 e.detalhe = clicou ? "o diálogo de consentimento não recusou"
                                                    : "o diálogo de consentimento não apareceu";
                             }
                             return true;
                         });
}

Fase inundar(const std::string& nome, const std::string& origem, int trabalhadores, int minimo,
             milliseconds maximo, const std::function<Golpe(std::mt19937&)>& golpe,
             const std::function<Entrada()>& legitimo, std::uint32_t semente) {
    Fase f;
    f.nome = nome;
    f.origem = origem;
    std::atomic<int> feitas{0}, fechadas{0}, sem_conexao{0};
    std::atomic<bool> legitimo_terminou{false};
    std::mutex mutex;
    std::condition_variable mudou;
    const Relogio::time_point inicio = Relogio::now();
    const Relogio::time_point fim_maximo = inicio + maximo;
    std::vector<std::thread> threads;
    for (int i = 0; i < trabalhadores; ++i) {
        threads.emplace_back([&, i] {
            std::mt19937 aleatorio(semente + static_cast<std::uint32_t>(i) * 7919u);
            while (Relogio::now() < fim_maximo &&
                   (feitas.load() < minimo || !legitimo_terminou.load())) {
                const Golpe g = golpe(aleatorio);
                if (!g.conectou) {
                    ++sem_conexao;
                } else {
                    ++feitas;
                    if (g.desfecho != Desfecho::aberta) {
                        ++fechadas;
                    }
                }
                std::lock_guard trava(mutex);
                mudou.notify_all();
            }
        });
    }
    {
        // The technician comes once the flood is under way.
        std::unique_lock trava(mutex);
        mudou.wait_for(trava, 5s, [&] { return feitas.load() + sem_conexao.load() >= 3; });
    }
    f.entrada = legitimo();
    legitimo_terminou = true;
    for (auto& t : threads) {
        t.join();
    }
    f.segundos = std::chrono::duration<double>(Relogio::now() - inicio).count();
    f.conexoes = feitas.load();
    f.fechadas = fechadas.load();
    f.sem_conexao = sem_conexao.load();
    return f;
}

Golpe golpe_lixo(const std::string& origem, std::uint16_t porta, std::mt19937& aleatorio) {
    Golpe g;
    const int fd = conectar_de(origem, porta, 2s);
    if (fd < 0) {
        return g;
    }
    g.conectou = true;
    std::vector<std::uint8_t> bytes =
        aleatorios(aleatorio, 1 + std::uniform_int_distribution<std::size_t>(0, 1023)(aleatorio));
    const bool meio_fechar = aleatorio() % 2 == 0;
    if (!meio_fechar) {
        // Left open: the first four bytes announce far more than any packet, which the agent
        // must refuse by itself without waiting for more.
        bytes.resize(std::max<std::size_t>(bytes.size(), TAMANHO_PREFIXO));
        bytes[3] |= 0x80;
    }
    enviar_tudo(fd, bytes);
    if (meio_fechar) {
        ::shutdown(fd, SHUT_WR);
    }
    g.desfecho = desfecho_da_conexao(fd, LIMITE_GOLPE);
    ::close(fd);
    return g;
}

Golpe golpe_ola_mutado(const std::string& origem, std::uint16_t porta, std::mt19937& aleatorio) {
    std::vector<std::uint8_t> ola(protocolo::MAXIMO_PACOTE_HANDSHAKE);
    {
        ContextoHandshake* c = handshake_criar(PapelHandshake::visitante);
        std::size_t total = 0;
        if (c == nullptr ||
            handshake_visitante_ola(c, ola.data(), ola.size(), &total) != PROTO_OK) {
            handshake_liberar(c);
            return {};
        }
        handshake_liberar(c);
        ola.resize(total);
    }
    const auto posicao = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(aleatorio);
    };
    std::vector<std::uint8_t> bytes = com_prefixo(ola);
    switch (aleatorio() % 8) {
        case 0:  // a few bytes of the packet flipped
            for (int i = 0, n = 1 + int(aleatorio() % 3); i < n; ++i) {
                bytes[TAMANHO_PREFIXO + posicao(ola.size())] ^=
                    static_cast<std::uint8_t>(1 + aleatorio() % 255);
            }
            break;
        case 1:  // the header (type, reserved, length)
            bytes[TAMANHO_PREFIXO + posicao(TAMANHO_CABECALHO)] =
                static_cast<std::uint8_t>(aleatorio());
            break;
        case 2:  // cut short of what the prefix announces
            bytes.resize(TAMANHO_PREFIXO + posicao(ola.size()));
            break;
        case 3: {  // longer than a hello, announced so
            const std::vector<std::uint8_t> resto = aleatorios(aleatorio, 1 + posicao(200));
            ola.insert(ola.end(), resto.begin(), resto.end());
            bytes = com_prefixo(ola);
            break;
        }
        case 4:  // mode beyond the two there are
            bytes[TAMANHO_PREFIXO + TAMANHO_CABECALHO + 6] =
                static_cast<std::uint8_t>(2 + posicao(254));
            break;
        case 5:  // another version
            bytes[TAMANHO_PREFIXO + TAMANHO_CABECALHO + 4] ^=
                static_cast<std::uint8_t>(1 + posicao(255));
            break;
        case 6: {  // a valid hello, then a well-formed confirmation of random values
            std::vector<std::uint8_t> confirmacao(TAMANHO_CABECALHO + TAMANHO_PAYLOAD_CONFIRMACAO);
            std::size_t total = 0;
            const std::vector<std::uint8_t> valor =
                aleatorios(aleatorio, TAMANHO_VALOR_CONFIRMACAO);
            const std::vector<std::uint8_t> fluxo = aleatorios(aleatorio, TAMANHO_CABECALHO_FLUXO);
            if (pacote_montar_confirmacao(valor.data(), fluxo.data(), confirmacao.data(),
                                          confirmacao.size(), &total) == PROTO_OK) {
                confirmacao.resize(total);
                const std::vector<std::uint8_t> segundo = com_prefixo(confirmacao);
                bytes.insert(bytes.end(), segundo.begin(), segundo.end());
            }
            break;
        }
        default: {  // the prefix itself
            std::uint32_t valor = static_cast<std::uint32_t>(aleatorio());
            if (aleatorio() % 2 == 0) {
                valor %= 300;
            }
            prefixo_escrever(valor, bytes.data());
            break;
        }
    }
    Golpe g;
    const int fd = conectar_de(origem, porta, 2s);
    if (fd < 0) {
        return g;
    }
    g.conectou = true;
    enviar_tudo(fd, bytes);
    // Nothing more comes: a hello the agent takes for valid is answered, and then the
    // connection is over.
    ::shutdown(fd, SHUT_WR);
    g.desfecho = desfecho_da_conexao(fd, LIMITE_GOLPE);
    ::close(fd);
    return g;
}

Golpe golpe_senha_sessao(const std::string& origem, std::uint16_t porta, std::mt19937& aleatorio) {
    Golpe g;
    TecnicoTeste t(porta, origem, LIMITE_GOLPE);
    if (!t.conectado()) {
        return g;
    }
    g.conectou = true;
    char senha[8];
    std::snprintf(senha, sizeof senha, "%06u", static_cast<unsigned>(aleatorio() % 1000000));
    const FimHandshake fim = t.autenticar(MODO_SENHA_SESSAO, senha);
    g.motivo = fim.motivo;
    if (fim.estabelecido) {
        t.sair();  // one in a million: a guess that was right
        g.desfecho = Desfecho::fechada;
        return g;
    }
    g.desfecho = desfecho_da_conexao(t.descritor(), LIMITE_GOLPE);
    return g;
}

Golpe golpe_senha_fixa(const std::string& origem, std::uint16_t porta, std::mt19937& aleatorio) {
    Golpe g;
    TecnicoTeste t(porta, origem, LIMITE_GOLPE);
    if (!t.conectado()) {
        return g;
    }
    g.conectou = true;
    // A random key stands for a wrong password without Argon2id here.
    const FimHandshake fim =
        t.autenticar(MODO_SENHA_FIXA, "", aleatorios(aleatorio, TAMANHO_CHAVE));
    g.motivo = fim.motivo;
    g.desfecho =
        fim.estabelecido ? Desfecho::aberta : desfecho_da_conexao(t.descritor(), LIMITE_GOLPE);
    return g;
}

ResultadoMudas mudas_e_lentas(std::uint16_t porta, int silenciosas, int lentas,
                              milliseconds intervalo, milliseconds limite,
                              const std::function<Entrada()>& legitimo) {
    struct Muda {
        int fd = -1;
        bool lenta = false;
        Relogio::time_point aberta;
        std::optional<Relogio::time_point> fim;
        std::size_t enviados = 0;
    };
    ResultadoMudas r;
    r.fase.nome = "silenciosas e lentas";
    r.fase.origem = "127.0.0.6/127.0.0.7";
    // A prefix announcing 256 bytes, then the body one byte at a time.
    std::vector<std::uint8_t> lento(TAMANHO_PREFIXO + 256, 0);
    prefixo_escrever(256, lento.data());
    std::vector<Muda> mudas;
    Relogio::time_point proximo_byte = Relogio::now() + intervalo;
    const auto terminar = [&](Muda& m) {
        m.fim = Relogio::now();
        ::close(m.fd);
        m.fd = -1;
    };
    // The next byte of every slow one, when it is due: also while the others are still
    // being opened (a full accept queue makes each connect take a second or more).
    const auto gotejar = [&] {
        if (Relogio::now() < proximo_byte) {
            return;
        }
        for (Muda& m : mudas) {
            if (m.fd >= 0 && m.lenta && m.enviados < lento.size()) {
                if (::send(m.fd, &lento[m.enviados], 1, MSG_NOSIGNAL) == 1) {
                    ++m.enviados;
                } else {
                    terminar(m);
                }
            }
        }
        proximo_byte = Relogio::now() + intervalo;
    };
    const Relogio::time_point inicio = Relogio::now();
    // The slow ones first, so one of them is the connection being handled.
    for (int i = 0; i < lentas + silenciosas; ++i) {
        gotejar();
        Muda m;
        m.lenta = i < lentas;
        // A slow one refused at once (the agent was still busy with what came before) is
        // no slow handshake: until the agent has taken one, it comes again. After that a
        // refusal is the agent's answer to one more, and the ones taken must not wait
        // (unfed) for retries.
        const int tentativas = m.lenta && r.lentas == 0 ? 20 : 1;
        for (int tentativa = 0; tentativa < tentativas; ++tentativa) {
            m.fd = conectar_de(m.lenta ? "127.0.0.7" : "127.0.0.6", porta, 2s);
            m.aberta = Relogio::now();
            if (m.fd < 0 || !m.lenta) {
                break;
            }
            enviar_tudo(m.fd, {lento[0]});
            m.enviados = 1;
            pollfd p{m.fd, POLLIN, 0};
            if (::poll(&p, 1, 500) == 0) {
                break;
            }
            ::close(m.fd);
            m.fd = -1;
        }
        if (m.fd < 0) {
            ++(m.lenta ? r.lentas_recusadas : r.fase.sem_conexao);
            continue;
        }
        ++(m.lenta ? r.lentas : r.silenciosas);
        mudas.push_back(m);
    }
    std::optional<Entrada> entrada;
    std::thread tecnico([&] { entrada = legitimo(); });

    // From the last of them: a slow one may have had to come again.
    const Relogio::time_point prazo = Relogio::now() + limite;
    for (;;) {
        std::vector<pollfd> p;
        std::vector<Muda*> de;
        for (Muda& m : mudas) {
            if (m.fd >= 0) {
                p.push_back({m.fd, POLLIN, 0});
                de.push_back(&m);
            }
        }
        if (p.empty() || Relogio::now() >= prazo) {
            break;
        }
        const auto espera = std::min(restante(prazo), restante(proximo_byte));
        const int n = ::poll(p.data(), p.size(), static_cast<int>(espera.count()));
        for (std::size_t i = 0; n > 0 && i < p.size(); ++i) {
            if (p[i].revents == 0) {
                continue;
            }
            std::uint8_t lixo[512];
            const ssize_t lidos = ::recv(p[i].fd, lixo, sizeof lixo, MSG_DONTWAIT);
            if (lidos == 0 || (lidos < 0 && errno != EAGAIN && errno != EINTR)) {
                terminar(*de[i]);
            }
        }
        gotejar();
    }
    tecnico.join();
    for (Muda& m : mudas) {
        if (m.fd >= 0) {
            ::close(m.fd);  // the agent never ended it: closed here, after the limit
            m.fd = -1;
        } else if (m.fim) {
            // Each one's own time counts: the first were open while the rest were opened.
            const auto durou = std::chrono::duration_cast<milliseconds>(*m.fim - m.aberta);
            if (durou <= limite) {
                (m.lenta ? r.lentas_fechadas : r.silenciosas_fechadas) += 1;
            }
            r.mais_demorada = std::max(r.mais_demorada, durou);
        }
    }
    r.fase.conexoes = r.silenciosas + r.lentas;
    r.fase.fechadas = r.silenciosas_fechadas + r.lentas_fechadas;
    r.fase.segundos = std::chrono::duration<double>(Relogio::now() - inicio).count();
    r.fase.entrada = entrada.value_or(Entrada{});
    return r;
}

namespace {

// Keeps the screen changing with noise (large JPEG tiles) until stopped.
class TelaAgitada {
  public:
    explicit TelaAgitada(const std::string& display)
        : thread_([this, display] { agitar(display); }) {}
    ~TelaAgitada() {
        parar_ = true;
        thread_.join();
    }

  private:
    void agitar(const std::string& display) {
        Display* d = XOpenDisplay(display.c_str());
        if (d == nullptr) {
            return;
        }
        const int tela = DefaultScreen(d);
        const int largura = 512;
        const int altura = 384;
        GC gc = DefaultGC(d, tela);
        std::mt19937 aleatorio(12345);
        while (!parar_) {
            auto* pixels = static_cast<char*>(std::malloc(std::size_t(largura) * altura * 4));
            auto* p = reinterpret_cast<std::uint32_t*>(pixels);
            for (int i = 0; i < largura * altura; ++i) {
                p[i] = aleatorio() & 0xFFFFFF;
            }
            XImage* imagem = XCreateImage(d, DefaultVisual(d, tela), DefaultDepth(d, tela), ZPixmap,
                                          0, pixels, largura, altura, 32, 0);
            if (imagem == nullptr) {
                std::free(pixels);
                break;
            }
            XPutImage(d, DefaultRootWindow(d), gc, imagem, 0, 0, int(aleatorio() % 512),
                      int(aleatorio() % 384), largura, altura);
            XDestroyImage(imagem);  // frees the pixels
            XSync(d, False);
            // The pace of a busy screen, not a wait for anything.
            std::this_thread::sleep_for(40ms);
        }
        XCloseDisplay(d);
    }

    std::atomic<bool> parar_{false};
    std::thread thread_;
};

}  // namespace

ResultadoSemLeitura sem_leitura(const std::string& display, pid_t agente, std::uint16_t porta,
                                const std::vector<std::uint8_t>& chave, milliseconds limite) {
    ResultadoSemLeitura r;
    TelaAgitada tela(display);
    TecnicoTeste t(porta, "127.0.0.8", 10s, 4096);
    if (!t.conectado() || !t.autenticar(MODO_SENHA_FIXA, "", chave).estabelecido ||
        !t.pedir_sessao("SEM-LEITURA")) {
        return r;
    }
    const auto resposta = t.resposta_sessao();
    if (!resposta || resposta->aceito != 1) {
        return r;
    }
    r.admitido = true;
    const Relogio::time_point admitido = Relogio::now();
    // From here on nothing is read: blind acknowledgements and mouse moves every 20 ms.
    std::uint32_t numero = 1;
    while (desde(admitido) < limite) {
        pollfd p{t.descritor(), POLLOUT, 0};
        ::poll(&p, 1, 0);
        if ((p.revents & (POLLERR | POLLHUP)) != 0) {
            r.encerrada_apos = desde(admitido);
            break;
        }
        if ((p.revents & POLLOUT) != 0) {
            if (!t.enviar(pacote_quadro_recebido(numero)) ||
                !t.enviar(pacote_mouse(MOUSE_MOVER, 0, 0, static_cast<std::uint16_t>(numero % 1000),
                                       static_cast<std::uint16_t>(numero % 700)))) {
                r.encerrada_apos = desde(admitido);
                break;
            }
            ++numero;
        }
        r.maior_fila = std::max(r.maior_fila, fila_de_envio(agente, "127.0.0.8"));
        std::this_thread::sleep_for(20ms);  // the technician's own pace
    }
    r.confirmacoes = numero - 1;
    return r;
}

}  // namespace kiv::testes::abuso
