// virtual-scope's trace as the fault tests read it: one transfer a line,
// "DIR EP SETUP DATA STATUS", and what it says the EEPROM holds.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/faults/programs.h"

namespace faults {

struct Transfer {
    bool in = false;
    std::string setup;  // 16 hex digits
    std::string data;   // hex, "-" for none
    std::string status;
    size_t end = 0;  // the trace's size once this line is in it

    uint8_t request() const { return uint8_t(std::stoul(setup.substr(2, 2), nullptr, 16)); }
    // wValue: the EEPROM address of D1 and C7
    uint16_t value() const {
        return uint16_t(std::stoul(setup.substr(4, 2), nullptr, 16) |
                        std::stoul(setup.substr(6, 2), nullptr, 16) << 8);
    }
    bool isWrite() const { return !in && setup.size() == 16 && request() == 0xD1; }
    bool isRead() const { return in && setup.size() == 16 && request() == 0xC7; }
};

inline std::vector<Transfer> readTrace(const std::string& path) {
    std::vector<Transfer> out;
    std::ifstream in(path);
    std::string line;
    size_t end = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dir, ep;
        Transfer t;
        fields >> dir >> ep >> t.setup >> t.data >> t.status;
        t.in = dir == "IN";
        end += line.size() + 1;
        t.end = end;
        out.push_back(t);
    }
    return out;
}

// `before` with every write the trace shows acknowledged.
inline Bytes acknowledged(Bytes before, const std::vector<Transfer>& trace) {
    for (const Transfer& t : trace) {
        if (!t.isWrite() || t.status != "ok") continue;
        for (size_t i = 0; 2 * i + 1 < t.data.size(); ++i)
            before.at(t.value() + i) = uint8_t(std::stoul(t.data.substr(2 * i, 2), nullptr, 16));
    }
    return before;
}

}  // namespace faults
