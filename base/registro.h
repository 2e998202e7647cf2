// The diagnostic log dadevi.log: one line per call, "<UTC time> UTC  <text>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/descritor.h"

namespace kiv::base {

// One instance lives for the whole run; the agent and the server client hold a reference.
// anotar and anotar_de may be called from any thread: callers go in one at a time, and each
// line is written whole while the lock is held. The log is best effort: when the file
// cannot be opened, or a write fails, nothing more is written and no call ever throws.
//
// The log holds addresses and names, so it is a private file (mode 0600 in a folder of
// mode 0700), and it cannot grow without bound: a line that would take the file past the
// size limit first moves it to "<name>.1" (replacing the previous one) and starts a new
// file, and a line that an address repeats within a minute is written once, followed by
// one line with the count when the minute is over.
class RegistroDadevi {
  public:
    static constexpr std::uint64_t LIMITE_PADRAO = 10ull * 1024 * 1024;
    static constexpr std::int64_t JANELA_REPETICOES = 60;  // seconds
    // At most this many (address, line) pairs are watched for repetitions at once; beyond
    // them a line is simply written (the size limit still holds).
    static constexpr std::size_t MAXIMO_REPETICOES_SEGUIDAS = 4096;
    // Seconds since the epoch; the wall clock unless a test gives another.
    using Relogio = std::function<std::int64_t()>;

    // Opens pasta_dados()/dadevi.log.
    RegistroDadevi();
    // Opens the given file for appending, creating its missing parent folders first.
    explicit RegistroDadevi(const std::filesystem::path& arquivo,
                            std::uint64_t limite = LIMITE_PADRAO, Relogio relogio = {});
    // Writes the counts still pending.
    ~RegistroDadevi();
    RegistroDadevi(const RegistroDadevi&) = delete;
    RegistroDadevi& operator=(const RegistroDadevi&) = delete;

    // Appends "YYYY-MM-DD HH:MM:SS UTC  " + texto + "\n" (current UTC time, whole seconds).
    void anotar(std::string_view texto) noexcept;

    // The same, for a line caused by the peer at `endereco` (a refused connection, say):
    // the first time the address causes this line in a minute it is written; further
    // repetitions within that minute are only counted, and once the minute is over (seen
    // at the next call from anyone, or when the log closes) one line tells how many there
    // were: texto + " (repetida mais N vezes no último minuto)".
    void anotar_de(std::string_view endereco, std::string_view texto) noexcept;

    // Whether the file is open and no write has failed.
    bool aberto() const;

  private:
    struct Repeticoes {
        std::int64_t inicio = 0;
        std::uint64_t vezes = 0;  // beyond the line written at `inicio`
    };

    std::int64_t agora() const;
    // Both under mutex_.
    void escrever(std::string_view texto, std::int64_t agora);
    void resumir_repeticoes(std::int64_t agora, bool todas);
    void girar();

    std::filesystem::path arquivo_;
    std::uint64_t limite_;
    Relogio relogio_;
    mutable std::mutex mutex_;
    Descritor saida_;
    std::uint64_t tamanho_ = 0;
    bool falhou_ = false;
    std::map<std::pair<std::string, std::string>, Repeticoes> repeticoes_;
    // The earliest `inicio` in repeticoes_: until its minute is over nothing is due, so a
    // flood does not walk the whole table at every line.
    std::int64_t mais_antigo_ = 0;
};

}  // namespace kiv::base
