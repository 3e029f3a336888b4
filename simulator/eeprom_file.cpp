/*
 * Binds a simulated scope's EEPROM to a file. open checks the name without following a link, then
 * opens or creates the file, locks it and checks its size. It either fills a new file with 0xFF or
 * reads the whole image, and loads that image into the scope. The EepromFile it returns then hooks
 * the scope's EEPROM writes, so that each write is written to the file at its address and the hook
 * answers whether that worked. The hook is removed again before the file is closed.
 */
#include "simulator/eeprom_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// O_NOFOLLOW refuses a symbolic link when the file is opened, too. O_NONBLOCK keeps an open of a
// FIFO from waiting, and is cleared once the file is known to be regular.
constexpr int OPEN_FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Writes all of `bytes` at `offset`; false with errno set.
bool writeAll(int fd, const uint8_t* bytes, size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, offset);
        // An interrupted write is retried, and a write of 0 bytes is taken as a full disk so that
        // errno says why.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        bytes += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

}  // namespace

std::unique_ptr<EepromFile> EepromFile::open(const std::string& path, Scope& scope,
                                             std::string& error,
                                             std::function<void(const std::string&)> onRefusedWrite) {
    auto refuse = [&](const std::string& why) {
        error = path + ": " + why;
        return nullptr;
    };
    // Looked at before it is opened: opening a device node alone can start
    // something (a watchdog, a tape).
    struct stat named {};
    // An absent file is accepted here and created below; any other lstat failure is a refusal.
    if (::lstat(path.c_str(), &named) == 0) {
        if (S_ISLNK(named.st_mode))
            return refuse("a symbolic link; name the EEPROM file itself");
        if (!S_ISREG(named.st_mode)) return refuse("not a regular file");
    } else if (errno != ENOENT) {
        return refuse(std::strerror(errno));
    }

    bool created = false;
    int fd = ::open(path.c_str(), OPEN_FLAGS);
    if (fd < 0 && errno == ENOENT) {
        // With O_EXCL, a file that another process made in the meantime is not taken over; the
        // open then fails with EEXIST.
        fd = ::open(path.c_str(), OPEN_FLAGS | O_CREAT | O_EXCL, 0644);
        created = fd >= 0;
    }
    if (fd < 0) {
        // ELOOP: the name became a symbolic link since it was looked at.
        return refuse(errno == ELOOP ? "a symbolic link; name the EEPROM file itself"
                                     : std::strerror(errno));
    }
    // Every failure after the open goes through here, so the descriptor, and with it the lock, is
    // released.
    auto fail = [&](const std::string& why) {
        struct stat now {}, ours {};
        // A file made here goes again, unless the name no longer leads to it.
        if (created && ::fstat(fd, &ours) == 0 && ::lstat(path.c_str(), &now) == 0 &&
            now.st_dev == ours.st_dev && now.st_ino == ours.st_ino)
            ::unlink(path.c_str());
        ::close(fd);
        return refuse(why);
    };
    // With LOCK_NB a second process is refused at once instead of waiting for the first one to
    // finish.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK
                        ? "in use by another simulated oscilloscope (the file is locked)"
                        : std::strerror(errno));
    struct stat status {};
    if (::fstat(fd, &status) != 0) return fail(std::strerror(errno));
    // This is checked again on the open file, since the name may have been replaced after lstat.
    if (!S_ISREG(status.st_mode)) return fail("not a regular file");
    // A size of 0 counts as new, whether the file was just created or was left empty. A 4096-byte
    // file, for example, is refused and left untouched.
    if (status.st_size != 0 && status.st_size != off_t(EEPROM_SIZE))
        return fail(std::to_string(status.st_size) + " bytes, not an EEPROM file (such a file holds " +
                    std::to_string(EEPROM_SIZE) + " bytes, or none when new); left as it is");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(std::strerror(errno));

    std::array<uint8_t, EEPROM_SIZE> contents;
    // This is also the image that a new file is filled with.
    contents.fill(0xFF);
    if (status.st_size == 0) {
        // A new file is an erased EEPROM, whole before any write lands in it.
        if (!writeAll(fd, contents.data(), contents.size(), 0))
            return fail(std::string("cannot be filled to ") + std::to_string(EEPROM_SIZE) +
                        " bytes: " + std::strerror(errno));
    } else {
        size_t have = 0;
        while (have < contents.size()) {
            const ssize_t n = ::pread(fd, contents.data() + have, contents.size() - have,
                                      static_cast<off_t>(have));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(std::strerror(errno));
            // A read that returns 0 before EEPROM_SIZE bytes means the file shrank after fstat.
            if (n == 0) return fail("shorter than it was a moment ago");
            have += static_cast<size_t>(n);
        }
    }
    // From here the scope holds the file's image, but its writes reach the file only once the
    // constructor has hooked them.
    scope.setEeprom(contents);
    return std::unique_ptr<EepromFile>(new EepromFile(scope, fd, path, std::move(onRefusedWrite)));
}

EepromFile::EepromFile(Scope& scope, int fd, std::string path,
                       std::function<void(const std::string&)> onRefusedWrite)
    : d_scope(scope), d_fd(fd), d_path(std::move(path)), d_report(std::move(onRefusedWrite)) {
    d_scope.onEepromWrite(
        [this](uint16_t address, std::span<const uint8_t> bytes) { return store(address, bytes); });
}

EepromFile::~EepromFile() {
    // The hook is removed before the close, so no write is sent to a closed descriptor.
    d_scope.onEepromWrite(nullptr);
    ::close(d_fd);  // releases the lock
}

bool EepromFile::store(uint16_t address, std::span<const uint8_t> bytes) {
    // A range past EEPROM_SIZE is refused without touching the file, for example 8 bytes at 0x1FFC
    // (8188 + 8 > 8192).
    if (size_t(address) + bytes.size() <= EEPROM_SIZE &&
        writeAll(d_fd, bytes.data(), bytes.size(), address))
        return true;
    // errno is saved here because the snprintf call and the string building below can change it.
    const int error = errno;
    // exchange lets only the first refusal be reported, even when writes come from several
    // threads; later refusals fail without a message.
    if (d_report && !d_refused.exchange(true)) {
        char where[16];
        std::snprintf(where, sizeof where, "0x%04X", address);
        d_report("the EEPROM file " + d_path + " did not take the write at address " + where + " (" +
                 std::strerror(error) + "): that transfer failed, as each one will that the "
                 "file refuses (said once)");
    }
    return false;
}

}  // namespace sim
