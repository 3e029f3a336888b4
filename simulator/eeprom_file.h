// A simulated oscilloscope's EEPROM kept in a file, so that an update can be
// checked afterwards and survives the end (or a kill) of the process that
// simulates the device. The file is loaded at start (0xFF where it is short
// or new) and each EEPROM write is in the file before its transfer is
// answered; a write the file did not take fails the transfer. While in use
// the file is locked: a second process gets a clear refusal instead of
// overwriting what the first one acknowledged.
#pragma once

#include <memory>
#include <string>

#include "simulator/scope.h"

namespace sim {

class EepromFile {
public:
    // Loads `path` into `scope` and hooks the scope's EEPROM writes; null
    // with a one-line `error` when the file cannot be used. `scope` must
    // outlive the returned object.
    static std::unique_ptr<EepromFile> open(const std::string& path, Scope& scope,
                                            std::string& error);
    ~EepromFile();  // unhooks the scope, unlocks and closes the file
    EepromFile(const EepromFile&) = delete;
    EepromFile& operator=(const EepromFile&) = delete;

private:
    EepromFile(Scope& scope, int fd);

    Scope& d_scope;
    int d_fd;
};

}  // namespace sim
