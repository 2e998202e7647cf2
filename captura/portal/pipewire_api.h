// The PipeWire client library, opened at run time: without libpipewire-0.3 the agent still
// starts and only Wayland capture is unavailable. The SPA headers (inline only) and the
// PipeWire headers are used at build time for types and the pod builder; no PipeWire
// symbol is linked.
#pragma once

#include <pipewire/pipewire.h>

#include <string>

namespace kiv::captura {

// Process-wide table of the entry points the capture stream uses, filled once.
struct ApiPipeWire {
    void* biblioteca = nullptr;
    decltype(&::pw_init) init = nullptr;
    decltype(&::pw_thread_loop_new) thread_loop_new = nullptr;
    decltype(&::pw_thread_loop_start) thread_loop_start = nullptr;
    decltype(&::pw_thread_loop_stop) thread_loop_stop = nullptr;
    decltype(&::pw_thread_loop_destroy) thread_loop_destroy = nullptr;
    decltype(&::pw_thread_loop_lock) thread_loop_lock = nullptr;
    decltype(&::pw_thread_loop_unlock) thread_loop_unlock = nullptr;
    decltype(&::pw_thread_loop_get_loop) thread_loop_get_loop = nullptr;
    decltype(&::pw_context_new) context_new = nullptr;
    decltype(&::pw_context_destroy) context_destroy = nullptr;
    decltype(&::pw_context_connect_fd) context_connect_fd = nullptr;
    decltype(&::pw_core_disconnect) core_disconnect = nullptr;
    decltype(&::pw_properties_new) properties_new = nullptr;
    decltype(&::pw_stream_new) stream_new = nullptr;
    decltype(&::pw_stream_add_listener) stream_add_listener = nullptr;
    decltype(&::pw_stream_connect) stream_connect = nullptr;
    decltype(&::pw_stream_dequeue_buffer) stream_dequeue_buffer = nullptr;
    decltype(&::pw_stream_queue_buffer) stream_queue_buffer = nullptr;
    decltype(&::pw_stream_update_params) stream_update_params = nullptr;
    decltype(&::pw_stream_destroy) stream_destroy = nullptr;
    // For the registry that watches the source node (the core does not free it).
    decltype(&::pw_proxy_destroy) proxy_destroy = nullptr;
    // True only when every entry point was found and pw_init has run.
    bool carregada = false;
};

// Opens "libpipewire-0.3.so.0" and fills the table the first time it is called in the
// process; later calls (after success or failure alike) only answer the same table. The
// library is never unloaded. Thread-safe.
const ApiPipeWire& carregar_pipewire();

// For tests: forgets the table so that the next carregar_pipewire opens `nome` instead
// (a name that does not exist stands for a machine without PipeWire). A library already
// opened stays loaded.
void redefinir_pipewire_para_testes(std::string nome);

}  // namespace kiv::captura
