/*
 * Turns the configuration file into a Configuracao whose unset fields keep their defaults.
 * ler_configuracao goes line by line: it cuts the comment, trims, splits at the equals sign,
 * refuses a repeated key and hands the value to the check for that key. The first error stops the
 * reading. Rules that involve several keys, and the resolving of relative paths, wait until the
 * whole file has been read, so the order of the lines does not matter.
 */
#include "encontro/configuracao.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <set>

namespace kiv::encontro {

namespace {

// The carriage return is trimmed too, because getline leaves it at the end of each line of a file
// with CRLF endings. Text made only of blanks becomes empty.
std::string aparado(const std::string& s) {
    const size_t inicio = s.find_first_not_of(" \t\r");
    if (inicio == std::string::npos)
        return {};
    const size_t fim = s.find_last_not_of(" \t\r");
    return s.substr(inicio, fim - inicio + 1);
}

std::optional<int64_t> inteiro(const std::string& s, int64_t minimo, int64_t maximo) {
    int64_t v = 0;
    auto [fim, e] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be the number: "12x", "+5", an empty value and one too large for 64 bits
    // are all refused. Both limits are inclusive.
    if (e != std::errc() || fim != s.data() + s.size() || v < minimo || v > maximo)
        return std::nullopt;
    return v;
}

}  // namespace

// Checks only the shape and the port; whether host is a real address is not tested here. The
// outputs are written only on success, so a refused text leaves them as they were.
bool interpretar_escuta(const std::string& texto, std::string& endereco, uint16_t& porta) {
    std::string host;
    std::string resto;
    if (!texto.empty() && texto[0] == '[') {
        const size_t fecha = texto.find(']');
        if (fecha == std::string::npos)
            return false;
        // For "[::]:8443" fecha is 3, so host is "::" and resto is ":8443". The colon is dropped
        // next. "[::]:" leaves an empty port, which is refused, while "[::]" alone takes the
        // default.
        host = texto.substr(1, fecha - 1);
        resto = texto.substr(fecha + 1);
        if (!resto.empty() && resto[0] != ':')
            return false;
        if (!resto.empty())
            resto.erase(0, 1);
        else
            resto = "8443";
    } else {
        // The last colon separates the port. "::1" splits into ":" and "1", and the colon left in
        // host gives away an IPv6 address without brackets.
        const size_t dois = texto.rfind(':');
        if (dois == std::string::npos) {
            host = texto;
            resto = "8443";
        } else {
            host = texto.substr(0, dois);
            resto = texto.substr(dois + 1);
            if (host.find(':') != std::string::npos)
                return false;  // an IPv6 address goes between brackets
        }
    }
    // Port 0 is accepted, as it asks for any free port.
    auto p = inteiro(resto, 0, 65535);
    if (host.empty() || !p)
        return false;
    endereco = host;
    porta = static_cast<uint16_t>(*p);
    return true;
}

std::optional<Configuracao> ler_configuracao(const std::filesystem::path& caminho,
                                             std::string& erro) {
    std::ifstream arquivo(caminho);
    if (!arquivo) {
        erro = fmt::format("não foi possível ler o arquivo de configuração {}", caminho.string());
        return std::nullopt;
    }
    Configuracao c;
    std::set<std::string> vistas;
    std::string linha;
    int numero = 0;
    // Captures by reference, so the message carries the line being read at that moment. It returns
    // nullopt so that callers can fail in one statement.
    auto falha = [&](const std::string& texto) {
        erro = fmt::format("{}, linha {}: {}", caminho.string(), numero, texto);
        return std::nullopt;
    };
    while (std::getline(arquivo, linha)) {
        ++numero;
        // There is no quoting: a "#" inside a value starts a comment too, so a path cannot contain
        // one.
        const size_t comentario = linha.find('#');
        if (comentario != std::string::npos)
            linha.resize(comentario);
        linha = aparado(linha);
        if (linha.empty())
            continue;
        // Only the first equals sign splits, so a value may contain others.
        const size_t igual = linha.find('=');
        if (igual == std::string::npos)
            return falha("esperava \"chave = valor\"");
        const std::string chave = aparado(linha.substr(0, igual));
        const std::string valor = aparado(linha.substr(igual + 1));
        if (!vistas.insert(chave).second)
            return falha(fmt::format("a chave \"{}\" aparece mais de uma vez", chave));
        // Writes the complete message itself, which is why the branches below return nullopt
        // without calling falha. A refused value leaves the default in place.
        auto numero_em = [&](int64_t& destino, int64_t minimo, int64_t maximo) {
            auto v = inteiro(valor, minimo, maximo);
            if (v)
                destino = *v;
            else
                erro = fmt::format("{}, linha {}: \"{}\" espera um inteiro de {} a {}",
                                   caminho.string(), numero, chave, minimo, maximo);
            return v.has_value();
        };
        if (chave == "escutar") {
            if (!interpretar_escuta(valor, c.endereco, c.porta))
                return falha(fmt::format(
                    "endereço de escuta inválido \"{}\" (use ENDEREÇO:PORTA, por exemplo "
                    "[::]:8443 ou 0.0.0.0:8443)",
                    valor));
        } else if (chave == "certificado" || chave == "chave" || chave == "pasta_dados") {
            if (valor.empty())
                return falha(fmt::format("\"{}\" precisa de um caminho", chave));
            (chave == "certificado" ? c.certificado
             : chave == "chave"     ? c.chave
                                    : c.pasta_dados) = valor;
        } else if (chave == "tls") {
            if (valor != "sim" && valor != "nao" && valor != "não")
                return falha("\"tls\" espera \"sim\" ou \"nao\"");
            // Both spellings of no have passed the check above, so anything but "sim" here means
            // TLS off.
            c.tls = valor == "sim";
        } else if (chave == "limite_agentes") {
            if (!numero_em(c.limite_agentes, 1, 10000000))
                return std::nullopt;
        } else if (chave == "limite_sessoes") {
            if (!numero_em(c.limite_sessoes, 1, 1000000))
                return std::nullopt;
        } else if (chave == "limite_silencio") {
            if (!numero_em(c.limite_silencio, 2, 86400))
                return std::nullopt;
        } else if (chave == "limite_convite") {
            if (!numero_em(c.limite_convite, 1, 600))
                return std::nullopt;
        } else if (chave == "tentativas_login") {
            if (!numero_em(c.tentativas_login, 1, 1000))
                return std::nullopt;
        } else if (chave == "janela_tentativas") {
            if (!numero_em(c.janela_tentativas, 1, 86400))
                return std::nullopt;
        } else if (chave == "novos_ids_por_hora") {
            if (!numero_em(c.novos_ids_por_hora, 1, 10000000))
                return std::nullopt;
        } else if (chave == "linhas_execucao") {
            // Unlike the limits above, 0 is allowed here and asks for the automatic count.
            if (!numero_em(c.linhas_execucao, 0, 256))
                return std::nullopt;
        } else {
            return falha(fmt::format("chave desconhecida \"{}\"", chave));
        }
    }
    if (c.tls && (c.certificado.empty() || c.chave.empty())) {
        numero = 0;
        erro = fmt::format(
            "{}: com TLS (o padrão) são necessários \"certificado\" e \"chave\"; \"tls = nao\" "
            "só atrás de um terminador TLS",
            caminho.string());
        return std::nullopt;
    }
    // Relative paths are taken from the configuration file's folder, so the file can be
    // moved together with what it names.
    const auto base = caminho.parent_path();
    // Empty paths are skipped, since joining one would turn an unset certificate into the folder
    // itself. With "/etc/kiv/a.conf", "tls/c.pem" becomes "/etc/kiv/tls/c.pem". A bare file name
    // has an empty base, so its paths stay relative to the working directory.
    for (auto* p : {&c.certificado, &c.chave, &c.pasta_dados})
        if (!p->empty() && p->is_relative())
            *p = base / *p;
    return c;
}

}  // namespace kiv::encontro
