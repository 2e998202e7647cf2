// The server's log: one line per event on standard output (journald adds the time), the
// event's name followed by "chave=valor" fields. Values from the network are cleaned: a
// control character or a quote can neither end a line nor forge a field.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::encontro {

// Control characters (C0, DEL, C1), invalid UTF-8, '"' and '\\' become '?'; at most `maximo`
// bytes are kept (never cutting a character).
std::string texto_limpo(std::string_view texto, size_t maximo = 200);

class Diario {
  public:
    using Campo = std::pair<std::string_view, std::string_view>;
    // Thread-safe; each line is written and flushed whole. Never throws.
    void evento(std::string_view nome, std::initializer_list<Campo> campos = {});

  private:
    std::mutex trava_;
};

}  // namespace kiv::encontro
