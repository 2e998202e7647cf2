/*
 * Asks GIO to watch a folder and calls one callback when an event names the wanted file. The
 * constructor passes this as the signal's data, so the destructor has to disconnect it before the
 * object goes. Events for other names in the folder are dropped by comparing only the last path
 * component.
 */
#include "dadevi/vigia_arquivo.h"

#include <gio/gio.h>

#include <system_error>
#include <utility>

namespace kiv::dadevi {

namespace {

bool mesmo_nome(GFile* arquivo, const std::filesystem::path& nome) {
    if (arquivo == nullptr) {
        // GIO passes null for the second file when an event concerns just one.
        return false;
    }
    char* base = g_file_get_basename(arquivo);
    const bool igual = base != nullptr && nome == base;
    // g_file_get_basename returns a newly allocated string that the caller frees.
    g_free(base);
    return igual;
}

}  // namespace

VigiaArquivo::VigiaArquivo(const std::filesystem::path& arquivo, std::function<void()> ao_mudar)
    : nome_(arquivo.filename()), ao_mudar_(std::move(ao_mudar)) {
    std::error_code ignorado;
    std::filesystem::create_directories(arquivo.parent_path(), ignorado);
    GFile* pasta = g_file_new_for_path(arquivo.parent_path().c_str());
    monitor_ = g_file_monitor_directory(pasta, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
    g_object_unref(pasta);
    if (monitor_ != nullptr) {
        g_signal_connect(monitor_, "changed", G_CALLBACK(ao_evento), this);
    }
}

VigiaArquivo::~VigiaArquivo() {
    if (monitor_ != nullptr) {
        // Disconnected first, so that nothing still holding the monitor can call back into a
        // destroyed object.
        g_signal_handlers_disconnect_by_data(monitor_, this);
        g_file_monitor_cancel(monitor_);
        g_object_unref(monitor_);
    }
}

void VigiaArquivo::ao_evento(GFileMonitor*, void* arquivo, void* outro, int, void* dado) {
    auto* vigia = static_cast<VigiaArquivo*>(dado);
    // A rename onto the name reports it as the other file.
    if (mesmo_nome(static_cast<GFile*>(arquivo), vigia->nome_) ||
        mesmo_nome(static_cast<GFile*>(outro), vigia->nome_)) {
        vigia->ao_mudar_();
    }
}

}  // namespace kiv::dadevi
