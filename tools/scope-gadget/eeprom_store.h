// The EEPROM's file for the gadget: loaded at start (0xFF where the file is
// short or new), each write in the file before the model answers it.
#pragma once

#include <memory>
#include <string>

#include "simulator/scope.h"

namespace gadget {

class EepromStore {
public:
    // Null with a one-line `error` when the file cannot be used; `scope`
    // must outlive the returned object.
    static std::unique_ptr<EepromStore> open(const std::string& path, sim::Scope& scope,
                                             std::string& error);
    ~EepromStore();
    EepromStore(const EepromStore&) = delete;
    EepromStore& operator=(const EepromStore&) = delete;

private:
    EepromStore(sim::Scope& scope, int fd);
    sim::Scope& d_scope;
    int d_fd;
};

}  // namespace gadget
