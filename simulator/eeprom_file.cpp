#include "simulator/eeprom_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

std::unique_ptr<EepromFile> EepromFile::open(const std::string& path, Scope& scope,
                                             std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    auto fail = [&](const std::string& why) {
        error = path + ": " + why;
        ::close(fd);
        return nullptr;
    };
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK
                        ? "in use by another simulated oscilloscope (the file is locked)"
                        : std::strerror(errno));
    struct stat status {};
    if (::fstat(fd, &status) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return fail("not a regular file");

    std::array<uint8_t, EEPROM_SIZE> contents;
    contents.fill(0xFF);
    size_t have = 0;
    while (have < contents.size()) {
        const ssize_t n = ::pread(fd, contents.data() + have, contents.size() - have,
                                  static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    // A short file is completed now, so that every later write lands inside it.
    if (have < contents.size() &&
        ::pwrite(fd, contents.data() + have, contents.size() - have, static_cast<off_t>(have)) !=
            static_cast<ssize_t>(contents.size() - have))
        return fail(std::string("cannot be extended: ") + std::strerror(errno));
    scope.setEeprom(contents);
    return std::unique_ptr<EepromFile>(new EepromFile(scope, fd));
}

EepromFile::EepromFile(Scope& scope, int fd) : d_scope(scope), d_fd(fd) {
    d_scope.onEepromWrite([fd](uint16_t address, std::span<const uint8_t> bytes) {
        return size_t(address) + bytes.size() <= EEPROM_SIZE &&
               ::pwrite(fd, bytes.data(), bytes.size(), address) ==
                   static_cast<ssize_t>(bytes.size());
    });
}

EepromFile::~EepromFile() {
    d_scope.onEepromWrite(nullptr);
    ::close(d_fd);  // releases the lock
}

}  // namespace sim
