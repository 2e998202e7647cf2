/*
 * Loads the PipeWire client library with dlopen and resolves its entry points into one
 * process-wide table. The first carregar_pipewire call does the work through carregar and achar;
 * later calls return the same table whatever the outcome was. One mutex guards the table, the
 * attempt flag and the library name, and the test hook resets all three together.
 */
#include "captura/portal/pipewire_api.h"

#include <dlfcn.h>

#include <mutex>

namespace kiv::captura {
namespace {

std::mutex mutex_api;
ApiPipeWire api;
bool tentada = false;
std::string nome_biblioteca = "libpipewire-0.3.so.0";

// F is deduced from the table field, so the looked-up address takes exactly the type declared in
// the PipeWire headers.
template <typename F>
bool achar(void* biblioteca, const char* nome, F& destino) {
    destino = reinterpret_cast<F>(dlsym(biblioteca, nome));
    return destino != nullptr;
}

void carregar(ApiPipeWire& a) {
    // RTLD_NOW resolves the library's own undefined symbols here, so an unusable library fails at
    // this point instead of at a later call.
    void* b = dlopen(nome_biblioteca.c_str(), RTLD_NOW);
    if (!b)
        return;
    a.biblioteca = b;
    // The chain stops at the first missing symbol and leaves the later fields null. biblioteca is
    // already set by then, so callers must test carregada and not the handle.
    const bool todas = achar(b, "pw_init", a.init) &&
                       achar(b, "pw_thread_loop_new", a.thread_loop_new) &&
                       achar(b, "pw_thread_loop_start", a.thread_loop_start) &&
                       achar(b, "pw_thread_loop_stop", a.thread_loop_stop) &&
                       achar(b, "pw_thread_loop_destroy", a.thread_loop_destroy) &&
                       achar(b, "pw_thread_loop_lock", a.thread_loop_lock) &&
                       achar(b, "pw_thread_loop_unlock", a.thread_loop_unlock) &&
                       achar(b, "pw_thread_loop_get_loop", a.thread_loop_get_loop) &&
                       achar(b, "pw_context_new", a.context_new) &&
                       achar(b, "pw_context_destroy", a.context_destroy) &&
                       achar(b, "pw_context_connect_fd", a.context_connect_fd) &&
                       achar(b, "pw_core_disconnect", a.core_disconnect) &&
                       achar(b, "pw_properties_new", a.properties_new) &&
                       achar(b, "pw_stream_new", a.stream_new) &&
                       achar(b, "pw_stream_add_listener", a.stream_add_listener) &&
                       achar(b, "pw_stream_connect", a.stream_connect) &&
                       achar(b, "pw_stream_dequeue_buffer", a.stream_dequeue_buffer) &&
                       achar(b, "pw_stream_queue_buffer", a.stream_queue_buffer) &&
                       achar(b, "pw_stream_update_params", a.stream_update_params) &&
                       achar(b, "pw_stream_destroy", a.stream_destroy) &&
                       achar(b, "pw_proxy_destroy", a.proxy_destroy);
    if (!todas)
        return;
    // pw_init has to run before other PipeWire calls, so carregada is set only after it.
    a.init(nullptr, nullptr);
    a.carregada = true;
}

}  // namespace

const ApiPipeWire& carregar_pipewire() {
    std::lock_guard<std::mutex> trava(mutex_api);
    if (!tentada) {
        // Set before the attempt, so a failed load is not retried either.
        tentada = true;
        carregar(api);
    }
    return api;
}

void redefinir_pipewire_para_testes(std::string nome) {
    std::lock_guard<std::mutex> trava(mutex_api);
    // The reference handed out earlier points at this same object, so its holders see the table
    // emptied too.
    api = ApiPipeWire{};
    tentada = false;
    nome_biblioteca = std::move(nome);
}

}  // namespace kiv::captura
