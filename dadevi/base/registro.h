// The diagnostic log dadevi.log: one line per call, "<UTC time> UTC  <text>".
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

namespace kiv::dadevi {

// One instance lives for the whole run; the agent and the server client hold a reference.
// anotar may be called from any thread: callers go in one at a time, and each line is
// written and flushed whole while the lock is held. The log is best effort: when the file
// cannot be opened, or the stream fails later, anotar writes nothing and never throws.
class RegistroDadevi {
  public:
    // Opens pasta_dados()/dadevi.log.
    RegistroDadevi();
    // Opens the given file for appending, creating its parent folders first.
    explicit RegistroDadevi(const std::filesystem::path& arquivo);
    RegistroDadevi(const RegistroDadevi&) = delete;
    RegistroDadevi& operator=(const RegistroDadevi&) = delete;

    // Appends "YYYY-MM-DD HH:MM:SS UTC  " + texto + "\n" (current UTC time, whole seconds).
    void anotar(std::string_view texto) noexcept;

    // Whether the file is open and the stream has not failed.
    bool aberto() const;

  private:
    mutable std::mutex mutex_;
    std::ofstream saida_;
};

}  // namespace kiv::dadevi
