// For now over the recording stand-in driver, answering like the device.
#include "tests/tools/romwrite/device_rig.h"

#include <thread>

#include "kernel/usb_windriver.h"
#include "tests/support/recording_driver.h"

namespace test {

// Kept behind the unique_ptr d; the transfer callback holds a raw pointer to it, valid for as long
// as the rig and its driver scope live.
struct DeviceRig::State {
    RecordingDriverScope driver;
    SleepRecorder sleeps;
    std::array<uint8_t, 8192> eeprom{};
    std::vector<EepromWrite> writes;
    int d0 = 0;
    long transfers = 0;
    // Compared with the count after it is raised, so the first transfer is 1 and -1 never matches.
    long failNth = -1;
    // Negative: never unplugged; n: every transfer after the nth fails, e.g. with 3 the fourth and
    // later fail.
    long unplugAfter = -1;
    std::function<void(size_t)> hook;
    std::chrono::microseconds latency{0};
};

DeviceRig::DeviceRig(int devices) : d(std::make_unique<State>()) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < devices; ++i) ids.push_back(static_cast<uint32_t>(i + 1));
    // With zero devices no scan ids are set; otherwise the ids run 1 to devices.
    if (!ids.empty()) d->driver->scanIds[TARVIC7_PRODUCT_ID] = ids;
    State* s = d.get();
    d->driver->onTransfer = [s](std::span<uint8_t, 48> record) {
        ++s->transfers;
        if (s->latency.count() > 0) std::this_thread::sleep_for(s->latency);
        const bool ok = s->transfers != s->failNth &&
                        (s->unplugAfter < 0 || s->transfers <= s->unplugAfter);
        const uint8_t* setup = record.data() + wd_transfer::SETUP;
        const uint8_t* data = loadBufferAddress(record.data());
        const uint32_t count = loadLe32(record.data() + wd_transfer::BYTE_COUNT);
        // 0xD0 requests are only counted; 0xD1 requests are recorded as EEPROM writes.
        if (setup[1] == 0xD0) ++s->d0;
        if (setup[1] == 0xD1) {
            EepromWrite w{{setup, setup + 8}, {data, data + count}, ok};
            // The address is little-endian in setup bytes 2 and 3, e.g. 0x34 0x12 gives 0x1234;
            // bytes at or past 8192 are dropped.
            const uint16_t address = static_cast<uint16_t>(setup[2] | setup[3] << 8);
            if (ok)
                for (uint32_t i = 0; i < count && address + i < s->eeprom.size(); ++i)
                    s->eeprom[address + i] = data[i];
            s->writes.push_back(std::move(w));
        }
        // A failed transfer reports 0 bytes transferred and no success.
        storeLe32(record.data() + wd_transfer::TRANSFERRED, ok ? count : 0);
        storeLe32(record.data() + wd_transfer::SUCCESS, ok ? 1 : 0);
        // Runs after push_back, so the hook gets a count that includes this write, failed or not.
        if (setup[1] == 0xD1 && s->hook) s->hook(s->writes.size());
    };
}

DeviceRig::~DeviceRig() = default;

// Returns a copy, so later transfers do not change what the caller holds.
std::array<uint8_t, 8192> DeviceRig::eeprom() const { return d->eeprom; }
void DeviceRig::setEeprom(const std::array<uint8_t, 8192>& contents) { d->eeprom = contents; }
std::vector<EepromWrite> DeviceRig::eepromWrites() const { return d->writes; }
int DeviceRig::commandsD0() const { return d->d0; }
long DeviceRig::transferCount() const { return d->transfers; }
void DeviceRig::failTransfer(long nth) { d->failNth = nth; }
void DeviceRig::unplugAfter(long n) { d->unplugAfter = n; }
void DeviceRig::setLatency(std::chrono::microseconds latency) { d->latency = latency; }
void DeviceRig::onEepromWrite(std::function<void(size_t)> hook) { d->hook = std::move(hook); }

}  // namespace test
