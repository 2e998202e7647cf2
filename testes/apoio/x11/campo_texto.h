// A kiv-campo-texto-teste process: a real application's text field (GTK, or plain Xlib)
// on a display, that reports what it holds, for tests of typed text as clients see it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testes/comum/processo.h"

namespace kiv::testes {

// A kiv-campo-texto-teste process: a focused text field that reports what it holds.
class CampoTexto {
  public:
    using Relogio = std::chrono::steady_clock;

    // Returns only once the child has written "pronto" to its reply pipe, so a caller can type
    // into the field straight away. If another line, the end of the pipe or 20 seconds without a
    // line comes first, it throws with whatever the child wrote to its error file.
    CampoTexto(const std::string& display, const std::vector<std::string>& modo) {
        int comandos[2], respostas[2];
        // O_CLOEXEC keeps all four ends out of other programs this process may start; the two that
        // the child needs are listed in manter_descritores below.
        if (pipe2(comandos, O_CLOEXEC) != 0 || pipe2(respostas, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        comandos_ = comandos[1];
        respostas_ = respostas[0];
        Processo::Opcoes o;
        o.argumentos = {(pasta_binarios() / "testes" / "kiv-campo-texto-teste").string()};
        o.argumentos.insert(o.argumentos.end(), modo.begin(), modo.end());
        // The child learns its pipe ends as decimal descriptor numbers, so they must keep these
        // same numbers across the exec.
        o.argumentos.insert(o.argumentos.end(), {"--comandos-fd", std::to_string(comandos[0]),
                                                 "--respostas-fd", std::to_string(respostas[1])});
        o.ambiente = {{"DISPLAY", display},
                      {"GDK_BACKEND", "x11"},
                      {"NO_AT_BRIDGE", "1"},
                      {"GTK_A11Y", "none"},
                      {"GTK_IM_MODULE", "gtk-im-context-simple"},
                      {"XMODIFIERS", std::nullopt},
                      {"LC_ALL", "C.UTF-8"}};
        o.manter_descritores = {comandos[0], respostas[1]};
        o.erros = pasta_.caminho() / "erros";
        processo_.emplace(o);
        // The child's ends are closed on this side. With respostas[1] still open here, read()
        // would never see the end of the pipe after the child died, and ler_linha would sit out
        // its whole deadline.
        close(comandos[0]);
        close(respostas[1]);
        const auto linha = ler_linha(Relogio::now() + std::chrono::seconds(20));
        if (linha != "pronto")
            throw std::runtime_error(
                "o campo de texto não ficou pronto: " + linha.value_or("(nada)") + " " + erros());
    }
    ~CampoTexto() {
        // Closing the command pipe first gives the child an end of input; the reply pipe stays
        // open until the process object is gone, so a late report does not hit a broken pipe.
        close(comandos_);
        processo_.reset();
        close(respostas_);
    }

    // Waits until the field holds exactly `esperado`; the last text seen otherwise.
    std::optional<std::string> esperar(const std::string& esperado,
                                       std::chrono::milliseconds limite) {
        const auto prazo = Relogio::now() + limite;
        // An earlier call may already have read the expected text; then nothing is read, and later
        // reports stay queued for `limpar` to find.
        if (texto_ == esperado)
            return std::nullopt;
        while (auto linha = ler_linha(prazo)) {
            // Each report carries the whole text, not a change: "texto:ab" makes texto_ "ab".
            // Other lines are consumed and ignored.
            if (linha->rfind("texto:", 0) == 0)
                texto_ = linha->substr(6);
            if (texto_ == esperado)
                return std::nullopt;
        }
        return texto_;
    }

    // Empties the field; every text the field reported before it did, in order: after a
    // successful `esperar` there must be none (nothing arrived past the expected text).
    std::vector<std::string> limpar() {
        const std::string c = "limpar\n";
        if (write(comandos_, c.data(), c.size()) != static_cast<ssize_t>(c.size()))
            ADD_FAILURE() << "o campo não recebeu o comando";
        std::vector<std::string> extras;
        // The 20 seconds start anew for each line, unlike the single deadline in `esperar`.
        while (auto linha = ler_linha(Relogio::now() + std::chrono::seconds(20))) {
            if (*linha == "limpo") {
                texto_.clear();
                return extras;
            }
            // Kept as raw lines, "texto:" prefix included, and without touching texto_.
            extras.push_back(*linha);
        }
        ADD_FAILURE() << "o campo não respondeu ao limpar " << erros();
        return extras;
    }

    std::string erros() const { return kiv::testes::ler_texto(pasta_.caminho() / "erros"); }

  private:
    // Hands out one line without its newline. Time-out, end of pipe and read error all give
    // nullopt, and an unfinished line stays in pendente_ for the next call.
    std::optional<std::string> ler_linha(Relogio::time_point prazo) {
        for (;;) {
            // One read may bring several lines: after "texto:a\ntexto:ab\n" this call returns
            // "texto:a" and the next returns "texto:ab" without polling, even past the deadline.
            const auto fim = pendente_.find('\n');
            if (fim != std::string::npos) {
                std::string linha = pendente_.substr(0, fim);
                pendente_.erase(0, fim + 1);
                return linha;
            }
            const auto resta =
                std::chrono::duration_cast<std::chrono::milliseconds>(prazo - Relogio::now());
            if (resta.count() <= 0)
                return std::nullopt;
            pollfd p{respostas_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(resta.count())) <= 0)
                return std::nullopt;
            char b[4096];
            const ssize_t n = read(respostas_, b, sizeof b);
            if (n <= 0)
                return std::nullopt;
            pendente_.append(b, static_cast<std::size_t>(n));
        }
    }

    // Declared before processo_, so it is destroyed after it, also when the constructor throws:
    // the error file's folder outlives the process object.
    PastaTemporaria pasta_;
    int comandos_ = -1, respostas_ = -1;
    std::optional<Processo> processo_;
    std::string pendente_, texto_;
};

}  // namespace kiv::testes
