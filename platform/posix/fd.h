// An owned file descriptor, closed when its owner goes.
#pragma once

#include <cstddef>

namespace posix {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : d_fd(fd) {}
    Fd(Fd&& o) noexcept : d_fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return d_fd; }
    explicit operator bool() const { return d_fd >= 0; }
    int release() {
        int fd = d_fd;
        d_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int d_fd = -1;
};

// Writes all `size` bytes, going on after a signal; false with errno set
// (EIO when the file took nothing more).
bool writeAll(int fd, const void* data, size_t size);

}  // namespace posix
