// A simulated oscilloscope's EEPROM kept in a file, so that an update can be
// checked afterwards and survives the end (or a kill) of the process that
// simulates the device. Each EEPROM write is in the file before its
// transfer is answered; a write the file did not take fails the transfer.
// While in use the file is locked: a second process gets a clear refusal
// instead of overwriting what the first one acknowledged.
//
// Only a file that can be nothing else is used: a regular file named
// itself (a symbolic link in its place is refused, it may have been planted
// in a shared folder), either new (absent or empty: it becomes an erased
// EEPROM, 0xFF throughout) or of exactly 8192 bytes, as these programs and a
// backup of the EEPROM leave it. Any other file is refused and left as it
// is. A file made here that cannot be filled is removed again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "simulator/scope.h"

namespace sim {

class EepromFile {
public:
    // Loads `path` into `scope` and hooks the scope's EEPROM writes; null
    // with a one-line `error` naming the file when it cannot be used.
    // `scope` must outlive the returned object. `onRefusedWrite`, when set,
    // is told once, with a line naming the file, the first time the file
    // does not take a write (the transfer fails all the same); it is called
    // under the scope's lock.
    static std::unique_ptr<EepromFile> open(
        const std::string& path, Scope& scope, std::string& error,
        std::function<void(const std::string&)> onRefusedWrite = {});
    ~EepromFile();  // unhooks the scope, unlocks and closes the file
    EepromFile(const EepromFile&) = delete;
    EepromFile& operator=(const EepromFile&) = delete;

private:
    EepromFile(Scope& scope, int fd, std::string path,
               std::function<void(const std::string&)> onRefusedWrite);
    bool store(uint16_t address, std::span<const uint8_t> bytes);

    Scope& d_scope;
    int d_fd;
    std::string d_path;
    std::function<void(const std::string&)> d_report;
    std::atomic<bool> d_refused{false};
};

}  // namespace sim
