// The socket-free rules of the WebSocket client: URL, proxy environment, handshake texts,
// framing.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "servidor/websocket_detalhes.h"
#include "testes/comum/processo.h"

using namespace kiv::servidor::ws;
using kiv::testes::VariavelAmbiente;

namespace {

// Checks the client's pure functions in groups: address parsing, proxy choice, handshake texts,
// and frame header, mask and random bytes. Several tests are tables: a row pairs an input with its
// expected result and a loop at the end runs the rows, so a new case is usually a new row. The
// proxy tests also read the process environment, so they pin it through Ambiente before each call,
// and the settings of the machine running them cannot change a result.
const char* const VARIAVEIS_PROXY[] = {"no_proxy",   "NO_PROXY",   "https_proxy", "HTTPS_PROXY",
                                       "http_proxy", "HTTP_PROXY", "all_proxy",   "ALL_PROXY"};

// Every proxy variable unset except those given.
class Ambiente {
  public:
    // Walks the fixed list of names, not the map, so a name missing from valores becomes nullopt,
    // while a key outside the list is silently ignored. An empty string is passed on as a value,
    // not as nullopt; the rows about empty variables depend on that difference.
    explicit Ambiente(const std::map<std::string, std::string>& valores) {
        for (const char* nome : VARIAVEIS_PROXY) {
            auto it = valores.find(nome);
            variaveis_.emplace_back(std::make_unique<VariavelAmbiente>(
                nome, it == valores.end() ? std::nullopt : std::optional(it->second)));
        }
    }

  private:
    // The guards live as long as this object, so it must be a named local that outlives the call
    // under test. Growth of the vector moves the pointers, not the guards.
    std::vector<std::unique_ptr<VariavelAmbiente>> variaveis_;
};

}  // namespace

TEST(Url, CasosDoEndereco) {
    struct Caso {
        std::string url;
        // nullopt means the whole address is refused; no row expects a partly filled result.
        std::optional<kiv::servidor::ws::EnderecoServidor> esperado;
    };
    // Without a port, wss gives 443 and ws gives 80. The host part ends at the first "/" or "?",
    // so the colon in "token=a:b" is no port, and a query with no path gets a "/" before it. The
    // last colon splits off the port: "a:b:8443" gives host "a:b". Ports run from 1 to 65535.
    // Brackets must hold an IPv6 address and be followed only by a port, path or query. Spaces and
    // line breaks are refused, since a line break in the path would start a new header line in the
    // request.
    const std::vector<Caso> casos = {
        {"wss://servidor.exemplo",
         kiv::servidor::ws::EnderecoServidor{true, "servidor.exemplo", 443, "/"}},
        {"ws://servidor.exemplo",
         kiv::servidor::ws::EnderecoServidor{false, "servidor.exemplo", 80, "/"}},
        {"wss://h:8443/ws/dadevi",
         kiv::servidor::ws::EnderecoServidor{true, "h", 8443, "/ws/dadevi"}},
        {"wss://h/ws/sessao?token=a:b",
         kiv::servidor::ws::EnderecoServidor{true, "h", 443, "/ws/sessao?token=a:b"}},
        {"wss://h?token=x", kiv::servidor::ws::EnderecoServidor{true, "h", 443, "/?token=x"}},
        {"wss://h:9000?token=x", kiv::servidor::ws::EnderecoServidor{true, "h", 9000, "/?token=x"}},
        {"wss://h:1", kiv::servidor::ws::EnderecoServidor{true, "h", 1, "/"}},
        {"wss://h:65535", kiv::servidor::ws::EnderecoServidor{true, "h", 65535, "/"}},
        {"wss://h:0443", kiv::servidor::ws::EnderecoServidor{true, "h", 443, "/"}},
        {"wss://a:b:8443/", kiv::servidor::ws::EnderecoServidor{true, "a:b", 8443, "/"}},
        // An IPv6 literal in brackets: the host is kept without them.
        {"wss://[2001:db8::1]:8443/",
         kiv::servidor::ws::EnderecoServidor{true, "2001:db8::1", 8443, "/"}},
        {"wss://[::1]:8443/x", kiv::servidor::ws::EnderecoServidor{true, "::1", 8443, "/x"}},
        {"wss://[::1]", kiv::servidor::ws::EnderecoServidor{true, "::1", 443, "/"}},
        {"ws://[::ffff:127.0.0.1]/",
         kiv::servidor::ws::EnderecoServidor{false, "::ffff:127.0.0.1", 80, "/"}},
        {"wss://[2001:db8::1]?t=x",
         kiv::servidor::ws::EnderecoServidor{true, "2001:db8::1", 443, "/?t=x"}},
        {"wss://[2001:db8::1]:9000?t=[x]",
         kiv::servidor::ws::EnderecoServidor{true, "2001:db8::1", 9000, "/?t=[x]"}},
        {"wss://[::1]:0/", std::nullopt},
        {"wss://[::1]:70000/", std::nullopt},
        {"wss://[::1]:/", std::nullopt},
        {"wss://[::1]8443/", std::nullopt},
        {"wss://[::1/", std::nullopt},
        {"wss://::1]/", std::nullopt},
        {"wss://[]/", std::nullopt},
        {"wss://[servidor.exemplo]/", std::nullopt},
        {"wss://[127.0.0.1]/", std::nullopt},
        {"wss://[::1]:8443]/", std::nullopt},
        {"wss://x[::1]/", std::nullopt},
        {"https://h/", std::nullopt},
        {"h:443", std::nullopt},
        {"WSS://h", std::nullopt},
        {"wss://", std::nullopt},
        {"wss:///caminho", std::nullopt},
        {"wss://:443/", std::nullopt},
        {"wss://h:0", std::nullopt},
        {"wss://h:70000", std::nullopt},
        {"wss://h:", std::nullopt},
        {"wss://h:44a", std::nullopt},
        {"wss://h:-1", std::nullopt},
        {"wss://h:99999999999999999999", std::nullopt},
        {"wss://h/a b", std::nullopt},
        {"wss://h/?t=x\r\nX-Injetado: 1", std::nullopt},
    };
    for (const auto& c : casos) {
        // Comparing the optionals checks presence and the address fields in one step.
        EXPECT_EQ(analisar_url(c.url), c.esperado) << c.url;
    }
}

TEST(Url, HostComPortaSoForaDoPadrao) {
    EXPECT_EQ(kiv::servidor::ws::valor_host({true, "h", 443, "/"}), "h");
    EXPECT_EQ(kiv::servidor::ws::valor_host({true, "h", 8443, "/"}), "h:8443");
    // The default port depends on the tls flag: 80 under TLS is not the default, so it is written
    // out, just as 443 is without TLS.
    EXPECT_EQ(kiv::servidor::ws::valor_host({true, "h", 80, "/"}), "h:80");
    EXPECT_EQ(kiv::servidor::ws::valor_host({false, "h", 80, "/"}), "h");
    EXPECT_EQ(kiv::servidor::ws::valor_host({false, "h", 443, "/"}), "h:443");
    // An IPv6 literal keeps its brackets in Host and in the proxy's CONNECT.
    struct Caso {
        kiv::servidor::ws::EnderecoServidor endereco;
        // The two texts differ only at the default port: Host leaves it out, CONNECT needs it, so
        // "h" on 443 gives "h" and "h:443".
        std::string host, connect;
    };
    for (const Caso& c :
         {Caso{{true, "2001:db8::1", 8443, "/"}, "[2001:db8::1]:8443", "[2001:db8::1]:8443"},
          Caso{{true, "::1", 443, "/"}, "[::1]", "[::1]:443"},
          Caso{{false, "::1", 80, "/"}, "[::1]", "[::1]:80"},
          Caso{{true, "h", 443, "/"}, "h", "h:443"},
          Caso{{false, "127.0.0.1", 8080, "/"}, "127.0.0.1:8080", "127.0.0.1:8080"}}) {
        EXPECT_EQ(kiv::servidor::ws::valor_host(c.endereco), c.host) << c.endereco.host;
        EXPECT_EQ(kiv::servidor::ws::alvo_connect(c.endereco), c.connect) << c.endereco.host;
    }
}

TEST(Proxy, ListaNoProxy) {
    struct Caso {
        std::map<std::string, std::string> ambiente;
        std::string host;
        // True means the connection goes direct, whatever proxy variables are set.
        bool ignora;
    };
    // An entry matches the host itself and names below it, but only at a dot: "exemplo" covers
    // "b.a.exemplo" and not "outroexemplo". A leading dot makes no difference. Entries are split
    // at commas and their leading spaces skipped, so "x,,  exemplo" still lists "exemplo"; empty
    // entries match nothing, and a lone "." does not even match "a.". A "*" counts anywhere in the
    // list.
    const std::vector<Caso> casos = {
        {{}, "a.exemplo", false},
        {{{"no_proxy", "exemplo"}}, "exemplo", true},
        {{{"no_proxy", "exemplo"}}, "a.exemplo", true},
        {{{"no_proxy", "exemplo"}}, "b.a.exemplo", true},
        {{{"no_proxy", ".exemplo"}}, "a.exemplo", true},
        {{{"no_proxy", ".exemplo"}}, "exemplo", true},
        {{{"no_proxy", "exemplo"}}, "outroexemplo", false},
        {{{"no_proxy", ".exemplo"}}, "outroexemplo", false},
        {{{"no_proxy", "a.exemplo"}}, "exemplo", false},
        {{{"no_proxy", "*"}}, "qualquer", true},
        {{{"no_proxy", "x, *"}}, "qualquer", true},
        {{{"no_proxy", "."}}, "a.", false},
        {{{"no_proxy", "."}}, "exemplo", false},
        {{{"no_proxy", "x,,  exemplo"}}, "exemplo", true},
        {{{"no_proxy", "   "}}, "exemplo", false},
        {{{"no_proxy", "   ,"}}, " ", false},
        // Trailing spaces stay, and case matters.
        {{{"no_proxy", "exemplo "}}, "exemplo", false},
        {{{"no_proxy", "Exemplo"}}, "exemplo", false},
        {{{"NO_PROXY", "exemplo"}}, "exemplo", true},
        // A set no_proxy, even empty, hides NO_PROXY.
        {{{"no_proxy", ""}, {"NO_PROXY", "exemplo"}}, "exemplo", false},
        {{{"no_proxy", "outro"}, {"NO_PROXY", "exemplo"}}, "exemplo", false},
        // An IPv6 literal, listed bare or in brackets.
        {{{"no_proxy", "::1"}}, "::1", true},
        {{{"no_proxy", "x,[::1]"}}, "::1", true},
        {{{"no_proxy", "[2001:db8::1]"}}, "2001:db8::1", true},
        {{{"no_proxy", "[::1]"}}, "::2", false},
    };
    for (const auto& c : casos) {
        // Scoped to one pass of the loop: it must be alive while ignorar_proxy reads the
        // environment, and gone before the next row sets its own values.
        Ambiente a(c.ambiente);
        std::string desc;
        for (const auto& [k, v] : c.ambiente) {
            // The quotes make an empty value or a trailing space visible in the failure message.
            desc += k + "='" + v + "' ";
        }
        EXPECT_EQ(kiv::servidor::ws::ignorar_proxy(c.host), c.ignora) << desc << "host " << c.host;
    }
}

TEST(Proxy, EscolhaDaVariavel) {
    struct Caso {
        std::map<std::string, std::string> ambiente;
        // Picks the family of variables: https_proxy for TLS, http_proxy without it. A value in
        // the other family is not used, but all_proxy serves both.
        bool tls;
        std::optional<kiv::servidor::ws::Proxy> esperado;
    };
    // cred is the complete value for the proxy's authorization, "Basic " included. Left empty, it
    // stands for an address without any "@".
    auto proxy = [](std::string host, uint16_t porta, std::string cred = "") {
        kiv::servidor::ws::Proxy p;
        p.host = std::move(host);
        p.porta = porta;
        p.credenciais = std::move(cred);
        return std::optional<kiv::servidor::ws::Proxy>(p);
    };
    const std::vector<Caso> casos = {
        {{}, true, std::nullopt},
        {{{"https_proxy", "http://p:3128"}}, true, proxy("p", 3128)},
        {{{"https_proxy", "p:3128/"}}, true, proxy("p", 3128)},
        {{{"https_proxy", "p"}}, true, proxy("p", 80)},
        {{{"HTTPS_PROXY", "p:1"}}, true, proxy("p", 1)},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "q:2"}}, true, proxy("q", 2)},
        {{{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}, {"all_proxy", "c:3"}},
         true,
         proxy("a", 1)},
        {{{"all_proxy", "c:3"}, {"ALL_PROXY", "d:4"}}, true, proxy("c", 3)},
        {{{"ALL_PROXY", "d:4"}}, false, proxy("d", 4)},
        {{{"https_proxy", "a:1"}}, false, std::nullopt},
        {{{"http_proxy", "a:1"}}, true, std::nullopt},
        {{{"http_proxy", "a:1"}, {"HTTP_PROXY", "b:2"}}, false, proxy("a", 1)},
        {{{"HTTP_PROXY", "b:2"}, {"all_proxy", "c:3"}}, false, proxy("b", 2)},
        // Only the first value counts: a scheme other than http means direct.
        {{{"https_proxy", "socks5://p:1080"}, {"HTTPS_PROXY", "http://q:2"}}, true, std::nullopt},
        {{{"https_proxy", "https://p:443"}}, true, std::nullopt},
        {{{"https_proxy", "http://u:s@p:3128"}}, true, proxy("p", 3128, "Basic dTpz")},
        // Everything before the last "@", percent-decoded; a "/" or "@" in the password does
        // not cut it.
        {{{"https_proxy", "http://u%40x:s@b@p:8080/"}},
         true,
         proxy("p", 8080, "Basic dUB4OnNAYg==")},
        {{{"https_proxy", "http://u:pa/ss@p:3128"}}, true, proxy("p", 3128, "Basic dTpwYS9zcw==")},
        {{{"https_proxy", "http://u:a/b@c@p:3128/"}}, true, proxy("p", 3128, "Basic dTphL2JAYw==")},
        {{{"https_proxy", "u:s%2F%3a%25@p:3128"}}, true, proxy("p", 3128, "Basic dTpzLzol")},
        {{{"https_proxy", "http://ana%20maria:%C3%A7%zz%4@p"}},
         true,
         proxy("p", 80, "Basic YW5hIG1hcmlhOsOnJXp6JTQ=")},
        {{{"https_proxy", "http://@p:1"}}, true, proxy("p", 1, "Basic ")},
        // A proxy at an IPv6 literal.
        {{{"https_proxy", "http://[::1]:3128/"}}, true, proxy("::1", 3128)},
        {{{"https_proxy", "http://u:s@[2001:db8::5]"}},
         true,
         proxy("2001:db8::5", 80, "Basic dTpz")},
        {{{"https_proxy", "http://[::1]:0"}}, true, std::nullopt},
        {{{"https_proxy", "http://[::1"}}, true, std::nullopt},
        {{{"https_proxy", "http://[p]:3128"}}, true, std::nullopt},
        {{{"https_proxy", "http://:3128"}}, true, std::nullopt},
        {{{"https_proxy", "http://p:0"}}, true, std::nullopt},
        {{{"https_proxy", "http://p:"}}, true, std::nullopt},
        {{{"https_proxy", "http://p:x"}}, true, std::nullopt},
        {{{"https_proxy", "http://p:70000"}}, true, std::nullopt},
        {{{"https_proxy", "http://u:s@"}}, true, std::nullopt},
    };
    for (const auto& c : casos) {
        Ambiente a(c.ambiente);
        std::string desc;
        for (const auto& [k, v] : c.ambiente) {
            desc += k + "='" + v + "' ";
        }
        // No host is passed, so the no_proxy list plays no part in this choice; ignorar_proxy
        // answers that separately.
        const auto r = kiv::servidor::ws::escolher_proxy(c.tls);
        EXPECT_EQ(r.has_value(), c.esperado.has_value()) << desc;
        // EXPECT_EQ does not stop the test, so this guard keeps the field checks from
        // dereferencing an empty optional after a mismatch, or when both are empty.
        if (r && c.esperado) {
            EXPECT_EQ(r->host, c.esperado->host) << desc;
            EXPECT_EQ(r->porta, c.esperado->porta) << desc;
            EXPECT_EQ(r->credenciais, c.esperado->credenciais) << desc;
        }
    }
}

TEST(Handshake, Base64DaRfc4648) {
    // The rows go through the three possible remainders: a last group of one byte ends in "==",
    // one of two bytes in "=", and a full group has no padding.
    const std::vector<std::pair<std::string, std::string>> casos = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [entrada, saida] : casos) {
        EXPECT_EQ(kiv::servidor::ws::base64(reinterpret_cast<const uint8_t*>(entrada.data()),
                                            entrada.size()),
                  saida);
    }
    // Long input: no line breaks.
    std::vector<uint8_t> longa(100, 0xff);
    // 100 bytes make 34 groups, so 136 characters, past the 64 or 76 columns where some encoders
    // wrap. A line break would cut a header line in two.
    EXPECT_EQ(kiv::servidor::ws::base64(longa.data(), longa.size()).find('\n'), std::string::npos);
}

TEST(Handshake, AceiteDoExemploDaRfc6455) {
    // The key goes in as its base64 text, not decoded. The result is the base64 of a 20-byte SHA-1
    // digest, hence 28 characters.
    EXPECT_EQ(kiv::servidor::ws::aceite_esperado("dGhlIHNhbXBsZSBub25jZQ=="),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, StatusEAceiteDaCabeca) {
    EXPECT_EQ(kiv::servidor::ws::status_http("HTTP/1.1 101 Switching Protocols\r\n"), 101);
    EXPECT_EQ(kiv::servidor::ws::status_http("HTTP/1.0 407 Proxy Authentication Required\r\n"),
              407);
    // 0 stands for "no status found", both for a line that ends before the code and for one that
    // is not HTTP, so it can't be confused with a real status.
    EXPECT_EQ(kiv::servidor::ws::status_http("HTTP/1.1\r\n"), 0);
    EXPECT_EQ(kiv::servidor::ws::status_http("lixo\r\n"), 0);

    const std::string v = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    EXPECT_EQ(
        kiv::servidor::ws::valor_aceite("HTTP/1.1 101 X\r\nSec-WebSocket-Accept: " + v + "\r\n"),
        v);
    // The header name is compared without regard to case, and spaces on both sides of the value
    // are dropped. The value itself must keep its case, since base64 depends on it.
    EXPECT_EQ(kiv::servidor::ws::valor_aceite("HTTP/1.1 101 X\r\nsec-websocket-ACCEPT:   " + v +
                                              "   \r\n"),
              v);
    // The last line counts even without its closing line break, and the space after the colon is
    // optional.
    EXPECT_EQ(
        kiv::servidor::ws::valor_aceite("HTTP/1.1 101 X\r\nA: 1\r\nSEC-WEBSOCKET-ACCEPT:" + v), v);
    // The name must begin the line. Searching the whole head for it would take the value out of an
    // unrelated header that merely quotes it.
    EXPECT_EQ(kiv::servidor::ws::valor_aceite(
                  "HTTP/1.1 101 X\r\nX-Eco: Sec-WebSocket-Accept: " + v + "\r\n"),
              std::nullopt);
    // A space before the colon makes it a different name, so the header counts as absent.
    EXPECT_EQ(
        kiv::servidor::ws::valor_aceite("HTTP/1.1 101 X\r\nSec-WebSocket-Accept : " + v + "\r\n"),
        std::nullopt);
    // The status line is no header line.
    EXPECT_EQ(kiv::servidor::ws::valor_aceite("Sec-WebSocket-Accept: " + v + "\r\n"), std::nullopt);
}

TEST(Quadro, MascaraPorPalavrasIgualABytes) {
    // Four different bytes, so using one in another's place shows up in the result.
    const uint8_t mascara[4] = {0x12, 0xa5, 0x00, 0xff};
    std::vector<uint8_t> origem(77);
    for (size_t i = 0; i < origem.size(); ++i) {
        // 37 is odd, so the 77 values are all different and a byte copied from the wrong place is
        // noticed.
        origem[i] = static_cast<uint8_t>(i * 37 + 5);
    }
    // Every length and every misalignment of source and destination.
    for (size_t desloc = 0; desloc < 8; ++desloc) {
        for (size_t n = 0; n + desloc <= origem.size(); ++n) {
            // One byte more than needed, filled with 0xee: it shows a write past the end, and it
            // keeps the buffer non-empty when n and desloc are 0.
            std::vector<uint8_t> destino(n + desloc + 1, 0xee);
            kiv::servidor::ws::aplicar_mascara(destino.data() + desloc, origem.data() + desloc, n,
                                               mascara);
            for (size_t i = 0; i < n; ++i) {
                // The mask index counts from the first byte of the payload, not from the address.
                // With desloc 3, destino[3] still takes mascara[0], so an implementation working
                // by words must not tie the mask to alignment.
                ASSERT_EQ(destino[desloc + i], origem[desloc + i] ^ mascara[i % 4])
                    << "n " << n << " desloc " << desloc << " i " << i;
            }
            ASSERT_EQ(destino[desloc + n], 0xee) << "escreveu além do fim";
        }
    }
    // In place, and twice gives back the original.
    std::vector<uint8_t> copia = origem;
    // Source and destination may be the same buffer. XOR with the same mask undoes itself, so the
    // second pass must restore every byte.
    kiv::servidor::ws::aplicar_mascara(copia.data(), copia.data(), copia.size(), mascara);
    kiv::servidor::ws::aplicar_mascara(copia.data(), copia.data(), copia.size(), mascara);
    EXPECT_EQ(copia, origem);
}

TEST(Quadro, CabecalhoDoCliente) {
    const uint8_t m[4] = {1, 2, 3, 4};
    struct Caso {
        // Only the length matters to the header, so no payload is built, not even for 4 MiB.
        size_t carga;
        std::vector<uint8_t> esperado;
    };
    // 0x82 is the final-frame bit 0x80 with opcode 2, and 0x80 in the second byte marks a masked
    // frame. Up to 125 the length sits in that byte; 126 announces two length bytes, 127 eight,
    // high byte first. So 65535 is ff ff, and 65536 needs the long form with a single 1 in its
    // third byte from the end. The mask always comes last.
    const std::vector<Caso> casos = {
        {0, {0x82, 0x80, 1, 2, 3, 4}},
        {125, {0x82, 0x80 | 125, 1, 2, 3, 4}},
        {126, {0x82, 0x80 | 126, 0, 126, 1, 2, 3, 4}},
        {65535, {0x82, 0x80 | 126, 0xff, 0xff, 1, 2, 3, 4}},
        {65536, {0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}},
        {4194304, {0x82, 0x80 | 127, 0, 0, 0, 0, 0, 0x40, 0, 0, 1, 2, 3, 4}},
    };
    for (const auto& c : casos) {
        // The largest header: 2 fixed bytes, 8 of length and 4 of mask.
        uint8_t h[14];
        const size_t n = kiv::servidor::ws::escrever_cabecalho_quadro(h, 0x2, c.carga, m);
        // The size function must agree with what is written: 6 bytes up to 125, 8 up to 65535, and
        // 14 above that.
        EXPECT_EQ(n, kiv::servidor::ws::tamanho_cabecalho_quadro(c.carga));
        EXPECT_EQ(std::vector<uint8_t>(h, h + n), c.esperado) << c.carga;
    }
}

TEST(Aleatorio, PreencheTudo) {
    std::vector<uint8_t> a(4096, 0), b(4096, 0);
    // The buffers start as zeros, so a call that reports success but stops short leaves a zero
    // tail for the last check to find.
    ASSERT_TRUE(kiv::servidor::ws::preencher_aleatorio(a.data(), a.size()));
    ASSERT_TRUE(kiv::servidor::ws::preencher_aleatorio(b.data(), b.size()));
    // Catches a generator that gives the same bytes on each call; two equal random blocks of this
    // size are not a practical possibility.
    EXPECT_NE(a, b);
    // A zero byte at the end of 4 KiB of random data has odds 1/256; 64 zero bytes, none.
    EXPECT_NE(std::vector<uint8_t>(a.end() - 64, a.end()), std::vector<uint8_t>(64, 0));
}
