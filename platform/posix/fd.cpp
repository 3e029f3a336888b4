#include "platform/posix/fd.h"

#include <unistd.h>

namespace posix {

void Fd::reset(int fd) {
    if (d_fd >= 0) ::close(d_fd);
    d_fd = fd;
}

}  // namespace posix
