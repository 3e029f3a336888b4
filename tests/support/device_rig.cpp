// Over the simulated stack: the stand-in driver with simulated oscilloscopes.
#include "tests/support/device_rig.h"

#include "tests/support/sim_stack.h"

namespace test {

// Kept on the heap so the EEPROM write callback can hold a raw pointer to it that stays valid for
// as long as the rig owns it.
struct DeviceRig::State {
    explicit State(int devices) : stack(devices) {}
    SimStack stack;
    sim::Faults faults;
    size_t writes = 0;
    std::function<void(size_t)> hook;
};

DeviceRig::DeviceRig(int devices) : d(std::make_unique<State>(devices)) {
    // With no devices there is no scope 0, so no write callback is installed.
    if (devices == 0) return;
    State* s = d.get();
    // Counts each EEPROM write and calls the test's hook with the new count before returning;
    // since the count rises first, the third write calls the hook with 3.
    d->stack.scope(0).onEepromWrite([s](uint16_t, std::span<const uint8_t>) {
        ++s->writes;
        if (s->hook) s->hook(s->writes);
        return true;
    });
}

DeviceRig::~DeviceRig() = default;

std::array<uint8_t, sim::EEPROM_SIZE> DeviceRig::eeprom() const { return d->stack.scope(0).eeprom(); }
void DeviceRig::setEeprom(const std::array<uint8_t, sim::EEPROM_SIZE>& contents) {
    d->stack.scope(0).setEeprom(contents);
}

std::vector<EepromWrite> DeviceRig::eepromWrites() const {
    std::vector<EepromWrite> out;
    // Picks from scope 0's transfer log the control transfers with request type 0x40 and request
    // 0xD1, keeping setup bytes, data, timeout and whether the status was ok.
    for (const sim::TransferRecord& t : d->stack.scope(0).transfers())
        if (t.endpoint == 0 && t.setup[0] == 0x40 && t.setup[1] == 0xD1)
            out.push_back({{t.setup.begin(), t.setup.end()}, t.data, t.status == sim::UsbStatus::ok,
                           t.timeoutMs});
    return out;
}

int DeviceRig::commandsD0() const {
    int n = 0;
    for (const sim::TransferRecord& t : d->stack.scope(0).transfers())
        if (t.endpoint == 0 && t.setup[0] == 0x40 && t.setup[1] == 0xD0) ++n;
    return n;
}

long DeviceRig::transferCount() const { return d->stack.scope(0).transferCount(); }

void DeviceRig::failTransfer(long nth) {
    // All fault settings live in one struct that is resent whole, so each setter keeps the others:
    // failTransfer(3) followed by setLatency still fails the third transfer.
    d->faults.failTransfer = nth;
    d->stack.scope(0).setFaults(d->faults);
}

void DeviceRig::unplugAfter(long n) {
    d->faults.unplugAfter = n;
    d->stack.scope(0).setFaults(d->faults);
}

void DeviceRig::setLatency(std::chrono::microseconds latency) {
    d->faults.latency = latency;
    d->stack.scope(0).setFaults(d->faults);
}

void DeviceRig::onEepromWrite(std::function<void(size_t)> hook) { d->hook = std::move(hook); }
size_t DeviceRig::writesAnswered() const { return d->writes; }
windrvr::Driver& DeviceRig::driver() { return d->stack.driver(); }

}  // namespace test
