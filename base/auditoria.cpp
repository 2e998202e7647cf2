/*
 * Turns session events and finished transfers into JSON lines and appends them to a dated file.
 * Each registrar_* call builds its whole record in a local string: abrir_registro writes the
 * opening brace and the shared members, acrescentar_membro adds more, and the call itself closes
 * the object. The finished line goes to acrescentar, which takes the mutex, opens the day's file,
 * writes and closes it again. Between calls the object keeps just the folder path and the mutex,
 * so no descriptor stays open.
 */
#include "base/auditoria.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/arquivo_privado.h"
#include "base/descritor.h"
#include "base/pastas.h"
#include "base/tempo.h"

namespace kiv::base {

namespace fs = std::filesystem;

namespace {

// Both fields come from one localtime_r call, so the offset is the one in force at that instant,
// daylight saving included.
struct HoraLocal {
    DataHoraCivil data;
    long deslocamento = 0;  // seconds east of UTC
};

// Every field zero when the C library cannot convert the time.
HoraLocal hora_local(std::int64_t segundos) {
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(segundos);
    if (::localtime_r(&t, &tm) == nullptr) {
        return {};
    }
    HoraLocal h;
    // tm_year counts from 1900 and tm_mon from 0. The 64-bit constant widens the sum, so a far-off
    // year cannot overflow an int.
    h.data.ano = tm.tm_year + std::int64_t{1900};
    h.data.mes = tm.tm_mon + 1;
    h.data.dia = tm.tm_mday;
    h.data.hora = tm.tm_hour;
    h.data.minuto = tm.tm_min;
    h.data.segundo = tm.tm_sec;
    h.deslocamento = tm.tm_gmtoff;
    return h;
}

// Byte by byte, without validating UTF-8: names are written as the peer sent them, and only
// what would break the JSON line is escaped.
void acrescentar_texto(std::string& saida, std::string_view texto) {
    saida += '"';
    for (char c : texto) {
        // Where plain char is signed, the bytes of an accented letter are negative and would pass
        // the "< 0x20" test below, so the comparison needs the unsigned value.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                saida += "\\\"";
                break;
            case '\\':
                saida += "\\\\";
                break;
            case '\n':
                saida += "\\n";
                break;
            case '\r':
                saida += "\\r";
                break;
            case '\t':
                saida += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    saida += fmt::format("\\u{:04x}", byte);
                } else {
                    saida += c;
                }
        }
    }
    saida += '"';
}

// Writes the comma first, so the object must already hold a member. The name goes in unescaped and
// must be plain text; the value is escaped.
void acrescentar_membro(std::string& saida, std::string_view nome, std::string_view valor) {
    saida += ",\"";
    saida += nome;
    saida += "\":";
    acrescentar_texto(saida, valor);
}

// The members common to both kinds of record, up to enderecoTecnico.
std::string abrir_registro(std::string_view tipo, const ContextoAuditoria& contexto) {
    // One clock reading feeds both times, so they describe the same second.
    const std::int64_t agora = segundos_agora();
    const DataHoraCivil u = data_hora_utc(agora);
    const HoraLocal h = hora_local(agora);
    const DataHoraCivil& l = h.data;
    // The sign is printed apart, so the divisions work on a positive number: -12600 gives '-',
    // 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, written "-03:30".
    const long absoluto = h.deslocamento < 0 ? -h.deslocamento : h.deslocamento;

    // The doubled brace is how fmt writes a single one. The object is left open, and the caller
    // must end it with "}\n".
    std::string r = fmt::format(
        "{{\"dataHoraUtc\":\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z\","
        "\"dataHoraLocal\":\"{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}\"",
        u.ano, u.mes, u.dia, u.hora, u.minuto, u.segundo, l.ano, l.mes, l.dia, l.hora, l.minuto,
        l.segundo, h.deslocamento < 0 ? '-' : '+', absoluto / 3600, absoluto / 60 % 60);
    acrescentar_membro(r, "tipo", tipo);
    acrescentar_membro(r, "computadorTecnico", contexto.computadorTecnico);
    acrescentar_membro(r, "enderecoTecnico", contexto.enderecoTecnico);
    return r;
}

}  // namespace

Auditoria::Auditoria() : Auditoria(pasta_auditoria()) {}

Auditoria::Auditoria(fs::path pasta) : pasta_(std::move(pasta)) {}

void Auditoria::registrar_evento(const ContextoAuditoria& contexto,
                                 std::string_view evento) noexcept {
    try {
        std::string r = abrir_registro("sessao", contexto);
        acrescentar_membro(r, "evento", evento);
        r += "}\n";
        acrescentar(r);
    } catch (...) {
    }
}

void Auditoria::registrar_transferencia(const ContextoAuditoria& contexto,
                                        const RegistroTransferencia& t) noexcept {
    try {
        std::string r = abrir_registro("transferencia", contexto);
        acrescentar_membro(r, "direcao", t.direcao);
        acrescentar_membro(r, "arquivo", t.arquivo);
        // A bare JSON number, unlike the other members, which are quoted strings.
        r += fmt::format(",\"tamanho\":{}", t.tamanho);
        acrescentar_membro(r, "sha256", t.sha256);
        acrescentar_membro(r, "resultado", t.resultado);
        acrescentar_membro(r, "caminho", t.caminho);
        r += "}\n";
        acrescentar(r);
    } catch (...) {
    }
}

void Auditoria::acrescentar(const std::string& registro) noexcept {
    try {
        std::lock_guard trava(mutex_);
        // Private like the diagnostic log: the records name addresses, computers and paths.
        (void)criar_pasta_privada(pasta_);

        // Named at the moment of writing, so a record built just before midnight goes to
        // the new day's file.
        const DataHoraCivil l = hora_local(segundos_agora()).data;
        const fs::path arquivo = pasta_ / fmt::format("{:04}-{:02}-{:02}.log", l.ano, l.mes, l.dia);
        Descritor fd = abrir_registro_privado(arquivo);
        if (!fd.valido()) {
            return;
        }
        const char* p = registro.data();
        std::size_t falta = registro.size();
        // write may take fewer bytes than asked, so the pointer and the remainder advance by what
        // was accepted; an interrupted call is simply repeated.
        while (falta > 0) {
            ssize_t n = ::write(fd.get(), p, falta);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            p += n;
            falta -= static_cast<std::size_t>(n);
        }
    } catch (...) {
    }
}

}  // namespace kiv::base
