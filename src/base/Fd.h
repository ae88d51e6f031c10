// An owned file descriptor, closed when it goes.
#pragma once

#include <unistd.h>
#include <utility>

namespace quorbel {

// -1 means that nothing is owned; a move leaves it in the source, so one object closes the
// descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Self-move keeps the descriptor: m_fd is already -1 when reset runs, so nothing is
        // closed.
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }
    // The caller must close the result.
    int release() { return std::exchange(m_fd, -1); }
    explicit operator bool() const { return m_fd >= 0; }

  private:
    int m_fd;
};

} // namespace quorbel
