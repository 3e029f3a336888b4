// Device model of the oscilloscope as it answers on USB: its descriptors,
// the standard requests a host sends while enumerating, the vendor requests
// of its protocol, the bulk IN endpoint 0x82, and a power cycle that starts
// it again from its EEPROM. Used in process by the simulated bus, behind the
// USB/IP server and the gadget, and behind the emulated usbfs device of the
// tests. Thread-safe: every call but configurationDescriptor (which reads
// nothing that changes) takes the model's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/usb.h"
#include "simulator/boot_header.h"

namespace sim {

using usb::UsbSetup;
using usb::UsbStatus;

constexpr uint16_t SCOPE_VENDOR_ID = 0x0DA8;
constexpr size_t EEPROM_SIZE = 8192;
constexpr size_t EEPROM_READ_BLOCK = 64;  // bytes a C7 read answers
constexpr uint8_t BULK_IN_ENDPOINT = 0x82;

// The bus speeds the device runs at: its bulk endpoint's packet size
// differs (64 bytes at full speed, 512 at high speed).
enum class Speed { full, high };

// One transfer as the device saw it.
struct TransferRecord {
    uint8_t endpoint;            // 0 for control, else the bulk endpoint
    UsbSetup setup;              // zero for bulk
    bool in;                     // device to host
    std::vector<uint8_t> data;   // OUT: the bytes received; IN: the bytes answered
    UsbStatus status;
    uint32_t timeoutMs;          // the host's limit, as the transfer carried it (0: none)
};

struct Faults {
    bool refuseD0 = false;            // D0 stalls
    long unplugAfter = -1;            // after this many transfers the device is gone
    long failTransfer = -1;           // the Nth transfer (1-based) stalls
    std::chrono::microseconds latency{0};  // each transfer is answered after this
    int corruptAddress = -1;          // a D1 write here stores the byte with bit 0 flipped
    int refuseAddress = -1;           // a D1 write here stalls and stores nothing
    int eepromReadLength = -1;        // a C7 read answers this many bytes (-1: the whole block)
};

// How a power-up went: the device starts only from an EEPROM whose header
// has the format 0xB2, and then answers with the identifiers it names.
struct BootResult {
    bool started = false;
    BootHeader header;  // as read from EEPROM addresses 0 to 6
};

// "the oscilloscope would not start: EEPROM address 0 holds 0xFF, not 0xB2"
std::string bootFailureText(const BootResult& result);

// Where a device's answers to its own protocol come from in place of the
// model: every request that is not a standard one (the vendor requests),
// and the bulk reads. A recording replayed (replay.h) is one. Called under
// the model's lock, from the transfer's thread: it must not call back into
// the model. UsbStatus::gone makes the device leave the bus, as unplugged.
class Answers {
public:
    virtual ~Answers() = default;
    // `endpoint` 0 with `setup`, or a bulk IN endpoint (setup zero); an IN
    // answer is written into `data`, cut at its size.
    virtual UsbStatus answer(uint8_t endpoint, const UsbSetup& setup, std::span<uint8_t> data,
                             size_t& transferred) = 0;
};

// Waits until `deadline`: sleeps while far from it, then spins, so the wait
// ends within microseconds of it.
void holdUntil(std::chrono::steady_clock::time_point deadline);

class Scope {
public:
    // `logLimit`: how many of the latest transfers (and B5 values) the logs
    // keep; 0 keeps none, so a long-running server holds no history.
    explicit Scope(uint16_t productId = 0x0001, size_t logLimit = 0);

    // The identifiers it answers with: vendor 0x0DA8 and the product it was
    // made with, until a power cycle starts it with those of its EEPROM.
    uint16_t vendorId() const;
    uint16_t productId() const;

    // Descriptors as a host reads them.
    std::vector<uint8_t> deviceDescriptor() const;
    // With interface and endpoint; a host reads the one of the speed it
    // runs at (high speed unless told otherwise).
    std::vector<uint8_t> configurationDescriptor(Speed speed = Speed::high) const;

    // One control transfer; setup's wLength equals data.size(). Standard
    // requests (GET_DESCRIPTOR, SET_CONFIGURATION, SET_INTERFACE,
    // GET_STATUS, CLEAR_FEATURE) and the vendor requests; anything else
    // stalls. An IN answer is written into data and cut at its size.
    UsbStatus control(const UsbSetup& setup, std::span<uint8_t> data, uint32_t timeoutMs,
                      size_t& transferred);
    // A read on a bulk IN endpoint: sample bytes.
    UsbStatus bulkIn(uint8_t endpoint, std::span<uint8_t> data, uint32_t timeoutMs,
                     size_t& transferred);
    UsbStatus clearHalt(uint8_t endpoint);

    // State a test or a server looks at. The accessors copy under the lock.
    std::array<uint8_t, EEPROM_SIZE> eeprom() const;
    void setEeprom(const std::array<uint8_t, EEPROM_SIZE>& contents);
    std::vector<uint8_t> portLog() const;          // the latest B5 values, in order
    std::vector<TransferRecord> transfers() const;  // the latest transfers seen
    void clearLog();
    long transferCount() const;        // every transfer since the model was made
    long transfersSinceStart() const;  // since it last started (made, or powered on)

    // Called with the address and the bytes of every EEPROM write, under the
    // model's lock, before the transfer is answered. When it gives false the
    // bytes were not kept: the EEPROM is left as it was and the transfer
    // fails, as a device that lost the byte would not acknowledge it.
    using EepromWriteHook = std::function<bool(uint16_t address, std::span<const uint8_t>)>;
    void onEepromWrite(EepromWriteHook hook);

    void setFaults(const Faults& faults);
    // From now on the device's protocol is answered by `answers`; the
    // standard requests (descriptors, configuration) stay the model's.
    void answerFrom(std::shared_ptr<Answers> answers);
    void unplug();  // gone for good
    // The bulk endpoint halts, as after a failed transfer: reads stall until
    // its halt is cleared.
    void haltBulkEndpoint();
    // Not on the bus: unplugged, or powered off.
    bool unplugged() const;

    // The power goes: every transfer fails as from a device gone, and what
    // the device held in RAM (configuration, registers, a halt) is lost.
    // False when it was off or unplugged already.
    bool powerOff();
    // The power comes back: the device reads its EEPROM's header and starts
    // when its format is 0xB2, answering with the header's identifiers;
    // otherwise it stays off. An unplugged device does not start.
    BootResult powerOn();

    void setStatusC0(uint8_t value);
    void setStatusC6(uint8_t value);

private:
    UsbStatus answer(const UsbSetup& setup, std::span<uint8_t> data, size_t& transferred);
    UsbStatus standardRequest(const UsbSetup& setup, std::span<uint8_t> data,
                              size_t& transferred);
    UsbStatus vendorRequest(const UsbSetup& setup, std::span<uint8_t> data, size_t& transferred);
    // What came from the answers: a device gone has left the bus.
    UsbStatus answered(UsbStatus status);
    std::vector<uint8_t> describeDevice() const;  // under the lock
    void log(TransferRecord record);
    // Counts a transfer and applies the faults that decide its fate; false
    // when the transfer does not reach the device model.
    bool admit(UsbStatus& status);
    bool answersInTime(uint32_t timeoutMs) const;
    // Holds the answer until `latency` after `start` (a timeout: until the
    // host's limit).
    UsbStatus finish(std::chrono::steady_clock::time_point start, uint32_t timeoutMs,
                     std::chrono::microseconds latency, UsbStatus status);

    mutable std::mutex d_mutex;
    uint16_t d_vendorId;
    uint16_t d_productId;
    std::array<uint8_t, EEPROM_SIZE> d_eeprom;
    size_t d_logLimit;
    std::deque<uint8_t> d_portLog;
    std::deque<TransferRecord> d_transfers;
    std::array<uint8_t, 32> d_regsB1{}, d_regsB3{}, d_regsB2{};
    std::array<uint8_t, 32> d_regsC4{};
    uint8_t d_regB4 = 0;
    uint8_t d_regC5 = 0x5C;
    uint8_t d_statusC0 = 1;
    uint8_t d_statusC6 = 0;
    uint8_t d_configuration = 0;
    bool d_bulkHalted = false;
    uint8_t d_sample = 0;
    long d_count = 0;
    long d_countAtStart = 0;
    bool d_unplugged = false;
    bool d_powered = true;
    Faults d_faults;
    EepromWriteHook d_onEepromWrite;
    std::shared_ptr<Answers> d_answers;
};

}  // namespace sim
