// Notices changes of one file made by other processes (an administrator's command line
// setting or removing the fixed password while the agent runs).
#pragma once

#include <filesystem>
#include <functional>

typedef struct _GFileMonitor GFileMonitor;

namespace kiv::dadevi {

// Watches the file's folder, so that a file written to a temporary name and renamed over
// it, created or deleted is seen as well as one changed in place.
//
// Thread: built and destroyed on the thread that runs the default GLib main context (the
// GTK thread); `ao_mudar` runs there, from that loop, once per change seen. Nothing is
// reported while that loop does not run.
class VigiaArquivo {
  public:
    // Creates the folder when missing. Without a monitor (the system refused one) it
    // watches nothing.
    VigiaArquivo(const std::filesystem::path& arquivo, std::function<void()> ao_mudar);
    ~VigiaArquivo();
    VigiaArquivo(const VigiaArquivo&) = delete;
    VigiaArquivo& operator=(const VigiaArquivo&) = delete;

    bool ativo() const { return monitor_ != nullptr; }

  private:
    static void ao_evento(GFileMonitor*, void* arquivo, void* outro, int evento, void* dado);

    std::filesystem::path nome_;
    std::function<void()> ao_mudar_;
    GFileMonitor* monitor_ = nullptr;
};

}  // namespace kiv::dadevi
