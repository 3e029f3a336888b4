/*
 * Closes an owned descriptor when it is replaced, and writes a buffer out whole across partial
 * writes and signals, reporting failure through errno.
 */
#include "platform/posix/fd.h"

#include <unistd.h>

#include <cerrno>

namespace posix {

void Fd::reset(int fd) {
    if (d_fd >= 0) ::close(d_fd);
    d_fd = fd;
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing would loop forever, so it fails as EIO.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace posix
