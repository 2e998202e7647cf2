// Texts and arithmetic of the session tab that need no widget, so they can be tested
// without a display.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "interface/contrato/interface_dadevi.h"

namespace kiv::interface {

// Byte count for people: "1023 B", "1,5 KB", "1,0 MB", "3,00 GB" (comma as the decimal mark).
std::string formatar_tamanho(uint64_t n);

// "Tempo de sessão: HH:MM:SS"; the hours are not wrapped at 24 and grow past two digits.
// A negative duration (a start in the future) reads as zero.
std::string formatar_tempo_sessao(std::chrono::nanoseconds decorrido);

// Remaining time of a transfer, n >= 0 seconds: "{} s", "{} min {:02} s" or "{} h {:02} min".
std::string formatar_tempo_restante(int32_t segundos);

// Transfer speed in bytes per second as "{:.1f} MB/s" with a decimal comma.
std::string formatar_velocidade(double bytes_por_segundo);

// The tab's work area in root coordinates.
struct AreaTrabalho {
    int x = 0;
    int y = 0;
    int largura = 1280;
    int altura = 720;
};

// Where the tab goes: the window's top-left corner and the top edge to remember.
struct PosicaoAba {
    int x = 0;
    int y = 0;
    int aba_y = 0;
};

// Height of the collapsed handle; the remembered position keeps at least this much of the
// tab inside the work area.
inline constexpr int ALTURA_ALCA = 112;

// A press on the handle that moves more than this (strictly) becomes a drag.
inline constexpr double LIMIAR_ARRASTO = 4.0;

// Places a tab of the given natural size against the right edge of the work area.
// aba_y < 0 means never placed: the handle is centred vertically.
PosicaoAba calcular_posicao_aba(const AreaTrabalho& area, int largura_natural, int altura_natural,
                                int aba_y);

// True once the pointer has moved more than LIMIAR_ARRASTO from the press.
bool excede_limiar_arrasto(double y_raiz_inicial, double y_raiz);

// Top edge wanted by a drag: the pointer's travel (truncated) added to the window's y at
// the press, never below 0 (a negative position would read as never placed).
int aba_y_arrastada(double y_raiz_inicial, double y_raiz, int y_janela_inicial);

// Status line of one transfer row: for a finished one its message and size;
// for a running one the bytes done and total, then speed and remaining time when known,
// joined by "  ·  ".
std::string texto_estado_transferencia(const contrato::InfoTransferencia& t);

// Progress bar fraction: done / total capped at 1; an empty file is complete.
double fracao_transferencia(const contrato::InfoTransferencia& t);

// The folder "Abrir pasta" opens: the finished file's folder, else the received-files one.
std::filesystem::path pasta_para_abrir(const std::filesystem::path& caminho,
                                       const std::filesystem::path& pasta_recebidos);

}  // namespace kiv::interface
