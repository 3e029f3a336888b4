// The simulated oscilloscopes the window program finds behind
// "\\.\WINDRVR" in a test, and what the first one saw: EEPROM contents,
// every D1 write, every D0. Sleep calls are recorded, not slept.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/windrvr/windrvr.h"
#include "simulator/scope.h"

namespace test {

struct EepromWrite {
    std::vector<uint8_t> setup;  // the 8 bytes as sent
    std::vector<uint8_t> data;
    bool ok;
    uint32_t timeoutMs;  // the limit the transfer carried
};

class DeviceRig {
public:
    explicit DeviceRig(int devices = 1);
    ~DeviceRig();

    std::array<uint8_t, sim::EEPROM_SIZE> eeprom() const;
    void setEeprom(const std::array<uint8_t, sim::EEPROM_SIZE>& contents);
    std::vector<EepromWrite> eepromWrites() const;  // D1 requests, in order
    int commandsD0() const;
    long transferCount() const;

    // The nth transfer (1-based, of all) fails; after n transfers the device
    // is gone.
    void failTransfer(long nth);
    void unplugAfter(long n);
    // Each transfer is answered after this long (really waited).
    void setLatency(std::chrono::microseconds latency);
    // Called as each D1 write reaches the EEPROM, before it is answered,
    // with the count of writes so far, this one included.
    void onEepromWrite(std::function<void(size_t writes)> hook);
    size_t writesAnswered() const;  // D1 writes that reached the EEPROM
    // The driver the program finds at "\\.\WINDRVR".
    windrvr::Driver& driver();

private:
    struct State;
    std::unique_ptr<State> d;
};

}  // namespace test
