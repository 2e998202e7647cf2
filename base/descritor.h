// An owned file descriptor, closed by the destructor.
#pragma once

#include <unistd.h>

#include <utility>

namespace kiv::base {

class Descritor {
  public:
    Descritor() = default;
    explicit Descritor(int fd) noexcept : fd_(fd) {}
    ~Descritor() { fechar(); }
    Descritor(Descritor&& outro) noexcept : fd_(std::exchange(outro.fd_, -1)) {}
    Descritor& operator=(Descritor&& outro) noexcept {
        if (this != &outro) {
            fechar();
            fd_ = std::exchange(outro.fd_, -1);
        }
        return *this;
    }
    Descritor(const Descritor&) = delete;
    Descritor& operator=(const Descritor&) = delete;

    int get() const noexcept { return fd_; }
    bool valido() const noexcept { return fd_ >= 0; }
    // Closes now and reports the result of close(2): a deferred write error shows up here.
    bool fechar() noexcept {
        if (fd_ < 0) {
            return true;
        }
        return ::close(std::exchange(fd_, -1)) == 0;
    }

  private:
    int fd_ = -1;
};

}  // namespace kiv::base
