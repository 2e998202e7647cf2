/*
 * Turns what the user does and types in the viewer window into values the session can use:
 * keycodes, wheel movement, pointer positions, passwords, IDs and server addresses. It also keeps
 * the recent entries and the rendezvous preferences in small text files, cleaning control
 * characters both when writing and when reading, since a line break would split an entry. The last
 * function words the rendezvous server's failures for the window. Only RodaSuave and
 * EnderecosRecentes carry state from one call to the next.
 */
#include "visitante/entrada_janela.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>

#include "base/arquivo_privado.h"
#include "base/pastas.h"
#include "captura/teclado.h"
#include "servidor/cliente_servidor.h"
#include "servidor/identidade.h"

namespace kiv::visitante {

namespace {

// evdev code -> HID usage, the inverse of the injectors' table; where two usages share a
// code (the two backslash keys) the first is kept.
constexpr std::array<uint16_t, 256> TABELA_EVDEV_HID = [] {
    std::array<uint16_t, 256> t{};
    for (size_t hid = 0; hid < captura::TABELA_HID_EVDEV.size(); ++hid) {
        const uint16_t evdev = captura::TABELA_HID_EVDEV[hid];
        // Zero stands for "no key" on both sides, so it doubles as the mark of a free slot. Codes
        // from 256 up do not fit the table and are left out.
        if (evdev != 0 && evdev < t.size() && t[evdev] == 0)
            t[evdev] = static_cast<uint16_t>(hid);
    }
    return t;
}();

// Compares ASCII directly: no locale is involved, and a negative char from UTF-8 text is simply
// not a digit, whereas std::isdigit is undefined for it.
bool digito(char c) {
    return c >= '0' && c <= '9';
}

// Line breaks are not blanks here, so aparado leaves them in place and the functions that parse
// IDs and server addresses refuse them.
bool em_branco(char c) {
    return c == ' ' || c == '\t';
}

// The result points into the caller's text and lives only as long as it does.
std::string_view aparado(std::string_view s) {
    while (!s.empty() && em_branco(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && em_branco(s.back()))
        s.remove_suffix(1);
    return s;
}

// Text from elsewhere inside a sentence of the window: one line, no control characters,
// only whole UTF-8 characters (an invalid byte is dropped), at most `maximo` bytes.
std::string texto_seguro(std::string_view s, size_t maximo = 160) {
    std::string r;
    size_t i = 0;
    while (i < s.size() && r.size() < maximo) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Length of the character as told by its first byte; 0 for a byte that cannot start one,
        // such as a stray continuation byte.
        const size_t n = c < 0x80             ? 1
                         : (c & 0xE0) == 0xC0 ? 2
                         : (c & 0xF0) == 0xE0 ? 3
                         : (c & 0xF8) == 0xF0 ? 4
                                              : 0;
        // The character must be complete within the text. The bytes 0xC0 and 0xC1 are refused
        // because they could only encode, in two bytes, what fits in one.
        bool valido = n > 0 && i + n <= s.size() && !(n == 2 && c < 0xC2);
        for (size_t k = 1; valido && k < n; ++k)
            valido = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (valido && n == 1 && (c < 0x20 || c == 0x7F))
            valido = false;
        // A character that does not fit ends the text instead of being cut: with 159 of 160 bytes
        // used, a two-byte "é" is left out, and nothing after it is tried.
        if (valido && r.size() + n <= maximo)
            r.append(s.substr(i, n));
        else if (valido)
            break;
        // After a bad byte only that byte is skipped, so a good character right behind it is still
        // found.
        i += valido ? n : 1;
    }
    return r;
}

}  // namespace

uint16_t hid_do_keycode_x(uint32_t keycode_x) {
    // The check against 8 has to come first, as the unsigned subtraction would wrap around.
    // Keycode 38, for example, looks up evdev code 30.
    if (keycode_x < 8 || keycode_x - 8 >= TABELA_EVDEV_HID.size())
        return 0;
    return TABELA_EVDEV_HID[keycode_x - 8];
}

// Moves the whole notches out of the sum and leaves the fraction, with its sign, for the next
// call. Three deltas of 0.4 return 0, 0 and -1, and about 0.2 stays behind.
int RodaSuave::passos(double& acumulado, double delta) {
    acumulado += delta;
    const double inteiros = std::trunc(acumulado);
    acumulado -= inteiros;
    // GDK's "down" is the protocol's negative (the wheel turned towards the user).
    return -static_cast<int>(inteiros);
}

int RodaSuave::adicionar_vertical(double delta) {
    return passos(vertical_, delta);
}

// passos flips the sign for the vertical axis, so it is flipped back here: a delta of 1.0 to the
// right returns 1.
int RodaSuave::adicionar_horizontal(double delta) {
    // Right is positive on both sides.
    return -passos(horizontal_, delta);
}

Geometria::Geometria(int largura_vista, int altura_vista, int largura_tela, int altura_tela,
                     bool ajustar)
    : largura(largura_tela), altura(altura_tela) {
    // With an empty screen or view the scale stays 1 and the offsets 0, so nothing is divided by
    // zero here or in ponto_remoto.
    if (largura <= 0 || altura <= 0 || largura_vista <= 0 || altura_vista <= 0)
        return;
    // The smaller ratio makes both sides fit: 1920 × 1080 in a view of 960 × 1000 gives min(0.5,
    // 0.93) = 0.5, a picture of 960 × 540 with x0 = 0 and y0 = 230.
    if (ajustar)
        escala = std::min(double(largura_vista) / largura, double(altura_vista) / altura);
    // Floored so the picture starts on a whole pixel. The offset would be negative for a 1:1
    // picture larger than the view; it then starts at the corner.
    x0 = std::max(0.0, std::floor((largura_vista - largura * escala) / 2));
    y0 = std::max(0.0, std::floor((altura_vista - altura * escala) / 2));
}

std::optional<std::pair<int, int>> Geometria::ponto_remoto(double x, double y) const {
    if (largura <= 0 || altura <= 0)
        return std::nullopt;
    // Rounded down before the range test: a point just left of the picture gives -1 and is
    // refused, where a plain cast would turn -0.2 into pixel 0. With scale 0.5 and y0 = 230, the
    // view's point (10, 231) is remote pixel (20, 2).
    const double rx = std::floor((x - x0) / escala);
    const double ry = std::floor((y - y0) / escala);
    if (rx < 0 || ry < 0 || rx >= largura || ry >= altura)
        return std::nullopt;
    return std::pair{int(rx), int(ry)};
}

RetanguloTela Geometria::na_vista(const RetanguloTela& r) const {
    // The edges are rounded, not the size: at scale 0.5 and offset 0, x = 3 with width 3 covers
    // 1.5 to 3, so the result starts at 1 and is 2 wide. A partly covered pixel is thus included.
    const double x1 = std::floor(x0 + r.x * escala), y1 = std::floor(y0 + r.y * escala);
    const double x2 = std::ceil(x0 + (r.x + r.largura) * escala);
    const double y2 = std::ceil(y0 + (r.y + r.altura) * escala);
    // Converting a double outside the target's range is undefined behaviour, so the value is
    // clamped to 16 bits first.
    auto limitar = [](double v) { return static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0)); };
    return {limitar(x1), limitar(y1), limitar(x2 - x1), limitar(y2 - y1)};
}

std::string senha_digitada(std::string_view texto, bool senha_fixa) {
    // Blanks may be part of a fixed password, so nothing is trimmed.
    if (senha_fixa)
        return std::string(texto);
    std::string s(texto);
    // Spaces around and the one between the two groups the agent's window shows.
    auto fora = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && fora(s.front()))
        s.erase(s.begin());
    while (!s.empty() && fora(s.back()))
        s.pop_back();
    // Only the exact form of three digits, a blank and three digits is joined: "123 456" becomes
    // "123456". Text of another shape, such as "12 3456", goes on as typed.
    if (s.size() == 7 && fora(s[3]) && std::all_of(s.begin(), s.begin() + 3, digito) &&
        std::all_of(s.begin() + 4, s.end(), digito))
        s.erase(3, 1);
    return s;
}

// Loads the saved list; when the file cannot be read the list starts empty. An entry counts only
// once its line break is reached, which adicionar writes after each one.
EnderecosRecentes::EnderecosRecentes(std::filesystem::path arquivo) : arquivo_(std::move(arquivo)) {
    std::optional<std::vector<uint8_t>> dados = base::ler_arquivo_privado(arquivo_);
    if (!dados)
        return;
    std::string linha;
    for (uint8_t b : *dados) {
        if (b == '\n') {
            // The file has the newest first, so stopping at MAXIMO drops the oldest, and of two
            // equal lines the more recent place is kept.
            if (!linha.empty() && lista_.size() < MAXIMO &&
                std::find(lista_.begin(), lista_.end(), linha) == lista_.end())
                lista_.push_back(linha);
            // Other control bytes are left out of the entry, while bytes above 0x7F stay, so UTF-8
            // text survives.
            linha.clear();
        } else if (b >= 0x20 && b != 0x7F) {
            linha.push_back(static_cast<char>(b));
        }
    }
}

bool EnderecosRecentes::adicionar(std::string_view endereco) {
    // Copied before anything changes, because endereco may point into an element of lista_.
    std::string e(endereco);
    std::erase_if(e, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (e.empty())
        return false;
    // Removing the old entry before inserting moves a known address to the front instead of
    // listing it twice. It comes after the cleaning, so the comparison is with text in the form
    // that is stored.
    std::erase(lista_, e);
    lista_.insert(lista_.begin(), e);
    if (lista_.size() > MAXIMO)
        lista_.resize(MAXIMO);
    std::string texto;
    for (const std::string& l : lista_)
        texto += l + "\n";
    // The list in memory has already changed by now: on false, lista() shows the address but the
    // file does not have it.
    return base::gravar_arquivo_atomico(arquivo_, reinterpret_cast<const uint8_t*>(texto.data()),
                                        texto.size());
}

std::filesystem::path arquivo_enderecos_recentes() {
    return base::pasta_dados() / "visitante" / "enderecos-recentes.txt";
}

std::filesystem::path arquivo_ids_recentes() {
    return base::pasta_dados() / "visitante" / "ids-recentes.txt";
}

std::optional<std::string> id_digitado(std::string_view texto) {
    std::string id;
    // Blanks are skipped wherever they stand, so "12 3456 789" gives the same ID as "123 456 789".
    // Another character or a tenth digit refuses the whole text; too few digits are left to
    // id_valido.
    for (char c : aparado(texto)) {
        if (em_branco(c))
            continue;
        if (!digito(c) || id.size() == 9)
            return std::nullopt;
        id.push_back(c);
    }
    if (!servidor::id_valido(id))
        return std::nullopt;
    return id;
}

std::optional<std::string> servidor_digitado(std::string_view texto, std::string& erro) {
    std::string_view s = aparado(texto);
    auto invalido = [&] {
        erro = "o servidor de encontro é um endereço como wss://servidor:8443";
        return std::nullopt;
    };
    if (s.empty()) {
        erro = "digite o endereço do servidor de encontro";
        return std::nullopt;
    }
    std::string url;
    if (s.starts_with("wss://")) {
        url = std::string(s);
    } else if (s.find("://") != std::string_view::npos) {
        return invalido();
    } else {
        url = "wss://" + std::string(s);
    }
    while (url.size() > 6 && url.ends_with("/"))
        url.pop_back();
    const std::string_view resto = std::string_view(url).substr(6);
    // A leading ":" or "/" means a port or a path without a host. Blanks at the ends are already
    // gone, so one found here is inside the address.
    if (resto.empty() || resto.front() == ':' || resto.front() == '/' ||
        std::any_of(resto.begin(), resto.end(),
                    [](unsigned char c) { return c <= 0x20 || c == 0x7F; }))
        return invalido();
    return url;
}

PreferenciasEncontro ler_preferencias_encontro(const std::filesystem::path& arquivo) {
    PreferenciasEncontro p;
    std::optional<std::vector<uint8_t>> dados = base::ler_arquivo_privado(arquivo);
    if (!dados)
        return p;
    std::string_view texto(reinterpret_cast<const char*>(dados->data()), dados->size());
    while (!texto.empty()) {
        // A last line without a line break is read too: find gives npos, and the minimum turns it
        // into the end of the text.
        const size_t fim = std::min(texto.find('\n'), texto.size());
        const std::string_view linha = texto.substr(0, fim);
        texto.remove_prefix(std::min(fim + 1, texto.size()));
        // Split at the first "=", so a value may contain more of them. Lines without one and
        // unknown keys are ignored, and a repeated key takes its last value.
        const size_t igual = linha.find('=');
        if (igual == std::string_view::npos)
            continue;
        const std::string_view chave = linha.substr(0, igual);
        const std::string valor = texto_seguro(linha.substr(igual + 1), 1024);
        if (chave == "servidor") {
            std::string erro;
            // Checked by the same rules as typed text, since the file may have been edited; an
            // address that fails them becomes empty and its message is dropped.
            p.servidor = servidor_digitado(valor, erro).value_or("");
        } else if (chave == "usuario") {
            p.usuario = valor;
        } else if (chave == "modo") {
            // Anything other than "id" counts as the connection by address, which is also the
            // default.
            p.por_id = valor == "id";
        }
    }
    return p;
}

bool gravar_preferencias_encontro(const std::filesystem::path& arquivo,
                                  const PreferenciasEncontro& p) {
    // The values come from the window's fields: no line break can end up in a key.
    auto uma_linha = [](std::string v) {
        std::erase_if(v, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
        return v;
    };
    // The keys and the value "id" must match what ler_preferencias_encontro looks for.
    const std::string texto = "servidor=" + uma_linha(p.servidor) +
                              "\nusuario=" + uma_linha(p.usuario) +
                              "\nmodo=" + (p.por_id ? "id" : "endereco") + "\n";
    return base::gravar_arquivo_atomico(arquivo, reinterpret_cast<const uint8_t*>(texto.data()),
                                        texto.size());
}

std::filesystem::path arquivo_preferencias_encontro() {
    return base::pasta_dados() / "visitante" / "servidor-encontro.txt";
}

// Picks the sentence by the exact code; the text that came with the failure is used only for the
// seconds of a block and for the detail of an otherwise unclassified connection failure.
std::string frase_da_entrada(const servidor::EntradaTecnico& entrada, std::string_view id) {
    const std::string& codigo = entrada.codigo;
    // Cleaned and cut to nine bytes first, so a malformed id cannot stretch or break the sentence.
    const std::string mostrado = servidor::formatar_id(texto_seguro(id, 9));
    if (codigo == "credenciais-invalidas")
        return "O servidor de encontro recusou o usuário ou a senha do servidor.";
    if (codigo == "tentativas-demais") {
        // The server says how long the block lasts; only its number is taken.
        std::string segundos;
        // Takes the first run of digits, at most six of them: "aguarde 45 s (de 300)" gives "45".
        // Without digits the sentence falls back to "mais tarde".
        for (char c : entrada.erro) {
            if (digito(c) && segundos.size() < 6)
                segundos.push_back(c);
            else if (!segundos.empty())
                break;
        }
        return "Tentativas demais de entrar no servidor de encontro. Tente de novo " +
               (segundos.empty() ? std::string("mais tarde.") : "em " + segundos + " s.");
    }
    if (codigo == "id-desconhecido")
        return "Nenhum computador com o ID " + mostrado +
               " está cadastrado no servidor de encontro. Confira o ID com o usuário.";
    if (codigo == "agente-desconectado")
        return "O computador com o ID " + mostrado +
               " não está conectado ao servidor de encontro agora.";
    if (codigo == "sem-resposta")
        return "O computador com o ID " + mostrado + " não respondeu ao convite a tempo.";
    if (codigo == "limite-sessoes")
        return "O servidor de encontro está no limite de sessões simultâneas. Tente de novo em "
               "instantes.";
    if (codigo == "id-invalido")
        return "O servidor de encontro não aceitou o ID " + mostrado + ".";
    if (codigo == "pedido-invalido")
        return "O servidor de encontro não entendeu o pedido de entrada (versões diferentes?).";
    if (codigo == "conexao") {
        using servidor::FalhaConexao;
        // The kind of failure is consulted only under the code "conexao". The proxy cases have
        // their own sentences so the user does not go looking for the fault in the server's
        // address.
        switch (entrada.falha) {
            case FalhaConexao::certificado_nao_confiavel:
                return "O certificado do servidor de encontro não é válido; a conexão foi "
                       "recusada por segurança.";
            case FalhaConexao::certificado_de_outro_nome:
                return "O certificado do servidor de encontro é de outro nome; confira o "
                       "endereço do servidor (a conexão foi recusada por segurança).";
            case FalhaConexao::inalcancavel:
                return "Não foi possível falar com o servidor de encontro (endereço não "
                       "encontrado ou fora de alcance).";
            case FalhaConexao::recusada:
                return "Não foi possível falar com o servidor de encontro (nada atende nesse "
                       "endereço e porta).";
            case FalhaConexao::tempo_esgotado:
                return "Não foi possível falar com o servidor de encontro (ele não respondeu a "
                       "tempo).";
            case FalhaConexao::proxy_inalcancavel:
                return "Não foi possível falar com o proxy (endereço não encontrado ou fora de "
                       "alcance); o servidor de encontro não foi tentado.";
            case FalhaConexao::proxy_fechado:
                return "Não foi possível falar com o proxy (nada atende nesse endereço e "
                       "porta); o servidor de encontro não foi tentado.";
            case FalhaConexao::proxy_recusou:
                return "O proxy recusou a passagem até o servidor de encontro; confira as "
                       "credenciais e as regras do proxy.";
            case FalhaConexao::cancelada:
                return "Conexão cancelada.";
            default:
                break;  // what went wrong is only in the text
        }
        std::string detalhe = texto_seguro(entrada.erro);
        // The sentence closes with its own full stop, so those at the end of the detail are
        // removed.
        while (!detalhe.empty() && (detalhe.back() == '.' || detalhe.back() == ' '))
            detalhe.pop_back();
        return "Não foi possível falar com o servidor de encontro (" + detalhe + ").";
    }
    // A code not known here still gives a sentence, with the code cleaned and cut to 40 bytes.
    return "O servidor de encontro recusou a conexão (" + texto_seguro(codigo, 40) + ").";
}

}  // namespace kiv::visitante
