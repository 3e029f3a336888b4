/*
 * Keeps the simulated scope's EEPROM in a file. open reads whatever the file holds, fills the rest
 * with 0xFF, writes the full image back and loads it into the scope. Each write the scope then
 * reports goes into the file at its address. Destruction unhooks the callback and then closes the
 * file.
 */
#include "tools/scope-gadget/eeprom_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace gadget {

std::unique_ptr<EepromStore> EepromStore::open(const std::string& path, sim::Scope& scope,
                                               std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::array<uint8_t, sim::EEPROM_SIZE> contents;
    // A short read, from a new or short file, leaves 0xFF in the rest. The write-back makes the
    // file full size.
    contents.fill(0xFF);
    const ssize_t got = ::pread(fd, contents.data(), contents.size(), 0);
    if (got < 0 || ::pwrite(fd, contents.data(), contents.size(), 0) != ssize_t(contents.size())) {
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    scope.setEeprom(contents);
    return std::unique_ptr<EepromStore>(new EepromStore(scope, fd));
}

EepromStore::EepromStore(sim::Scope& scope, int fd) : d_scope(scope), d_fd(fd) {
    // Captures the descriptor rather than this. The byte offset in the file equals the EEPROM
    // address.
    d_scope.onEepromWrite([fd](uint16_t address, std::span<const uint8_t> bytes) {
        if (::pwrite(fd, bytes.data(), bytes.size(), address) != ssize_t(bytes.size()))
            std::fprintf(stderr, "scope-gadget: EEPROM file write failed: %s\n", std::strerror(errno));
    });
}

EepromStore::~EepromStore() {
    // Unhooked before the close, so no reported write reaches a closed descriptor.
    d_scope.onEepromWrite(nullptr);
    ::close(d_fd);
}

}  // namespace gadget
