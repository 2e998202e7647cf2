/*
 * Turns sizes, times and transfer snapshots into the Portuguese text the window shows, and works
 * out where the session tab sits on the screen. The functions keep no state and make no GTK calls:
 * results depend only on the arguments and the layout constants.
 */
#include "interface/formatacao.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kiv::interface {

namespace {

// Replaces every point, which suits the callers here because their text holds just one number and
// a unit.
std::string virgula_decimal(std::string s) {
    std::replace(s.begin(), s.end(), '.', ',');
    return s;
}

}  // namespace

// Units are powers of 1024: 1536 gives "1,5 KB". The unit is chosen before rounding, so 1048575
// shows as "1024,0 KB".
std::string formatar_tamanho(uint64_t n) {
    if (n < 1024) {
        return fmt::format("{} B", n);
    }
    const double x = static_cast<double>(n);
    if (x < 1048576.0) {
        return virgula_decimal(fmt::format("{:.1f} KB", x / 1024.0));
    }
    if (x < 1073741824.0) {
        return virgula_decimal(fmt::format("{:.1f} MB", x / 1048576.0));
    }
    return virgula_decimal(fmt::format("{:.2f} GB", x / 1073741824.0));
}

// Negative durations show as zero and hours do not wrap at 24. 3725 s gives 01:02:05.
std::string formatar_tempo_sessao(std::chrono::nanoseconds decorrido) {
    const int64_t s = std::max<int64_t>(0, decorrido.count() / 1000000000);
    return fmt::format("Tempo de sessão: {:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

// From one hour on the seconds are dropped: 125 gives "2 min 05 s", 3725 gives "1 h 02 min".
std::string formatar_tempo_restante(int32_t n) {
    if (n < 60) {
        return fmt::format("{} s", n);
    }
    if (n < 3600) {
        return fmt::format("{} min {:02} s", n / 60, n % 60);
    }
    return fmt::format("{} h {:02} min", n / 3600, (n % 3600) / 60);
}

std::string formatar_velocidade(double bytes_por_segundo) {
    return virgula_decimal(fmt::format("{:.1f} MB/s", bytes_por_segundo / 1048576.0));
}

// `y` keeps the whole window in the work area, while `aba_y` keeps only the handle in it. With an
// area from 0 to 1000, a height of 400 and `aba_y` 800, the window goes up to 600.
PosicaoAba calcular_posicao_aba(const AreaTrabalho& area, int largura_natural, int altura_natural,
                                int aba_y) {
    const int direita = area.x + area.largura;
    const int topo = area.y;
    const int base = area.y + area.altura;
    const int desejado = aba_y < 0 ? topo + (area.altura - ALTURA_ALCA) / 2 : aba_y;
    // A window taller than the area is pinned to the top.
    const int mais_baixo = std::max(base - altura_natural, topo);
    PosicaoAba p;
    p.x = direita - largura_natural;
    if (desejado < topo) {
        p.y = topo;
    } else if (desejado >= mais_baixo) {
        p.y = mais_baixo;
    } else {
        p.y = desejado;
    }
    p.aba_y = std::min(std::max(desejado, topo), base - ALTURA_ALCA);
    return p;
}

// Counts movement both up and down; moving exactly the limit is not yet a drag.
bool excede_limiar_arrasto(double y_raiz_inicial, double y_raiz) {
    return std::fabs(y_raiz - y_raiz_inicial) > LIMIAR_ARRASTO;
}

// From 300 to 100 with the window at 50 gives -150, returned as 0.
int aba_y_arrastada(double y_raiz_inicial, double y_raiz, int y_janela_inicial) {
    // A negative remembered position means "never placed" and would send the tab back to
    // the middle; a drag past the top of the screen must pin it at the top instead.
    return std::max(0, static_cast<int>(y_raiz - y_raiz_inicial) + y_janela_inicial);
}

std::string texto_estado_transferencia(const contrato::InfoTransferencia& t) {
    // Sizes below zero would only come from a broken snapshot; show them as nothing done.
    const auto tamanho = static_cast<uint64_t>(std::max<int64_t>(t.tamanho, 0));
    // Final states show the message and total size, without progress.
    if (!contrato::transferencia_ativa(t.estado)) {
        return t.mensagem + "  ·  " + formatar_tamanho(tamanho);
    }
    std::string texto =
        formatar_tamanho(static_cast<uint64_t>(std::max<int64_t>(t.transferido, 0))) + " de " +
        formatar_tamanho(tamanho);
    if (t.velocidade > 0) {
        texto += "  ·  " + formatar_velocidade(t.velocidade);
    }
    if (t.restante_s >= 0) {
        texto += "  ·  " + formatar_tempo_restante(t.restante_s) + " restantes";
    }
    return texto;
}

double fracao_transferencia(const contrato::InfoTransferencia& t) {
    // An empty file counts as complete, which also avoids dividing by zero.
    if (t.tamanho == 0) {
        return 1.0;
    }
    return std::min(1.0, static_cast<double>(t.transferido) / static_cast<double>(t.tamanho));
}

std::filesystem::path pasta_para_abrir(const std::filesystem::path& caminho,
                                       const std::filesystem::path& pasta_recebidos) {
    return caminho.empty() ? pasta_recebidos : caminho.parent_path();
}

}  // namespace kiv::interface
