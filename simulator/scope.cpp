/*
 * Simulates the oscilloscope as a USB device whose state sits behind one mutex: EEPROM, register
 * blocks, configuration, bulk halt, power and the transfer logs. Each control or bulk transfer
 * first passes admit, which counts it and applies the unplug and fail-one faults. It is then
 * answered by standard handling, by an attached Answers object, or by the vendor model, and is
 * logged. After the lock is released, finish delays the return to model latency. powerOff drops
 * RAM state; powerOn reboots from the EEPROM's boot header and takes the identifiers it holds.
 */
#include "simulator/scope.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace sim {
namespace {

using namespace usb;

// The largest block, in bytes, the register requests accept; it matches the size of the register
// arrays written by store.
constexpr size_t REG_BLOCK_MAX = 32;

// Copies an answer into the host's buffer, cut at its size.
size_t answerWith(std::span<uint8_t> data, const uint8_t* bytes, size_t n) {
    const size_t moved = std::min(n, data.size());
    if (moved > 0) std::memcpy(data.data(), bytes, moved);
    return moved;
}

std::vector<uint8_t> stringDescriptor(const std::string& text) {
    // The length byte is 2 plus 2 per character, since each char becomes a UTF-16LE unit with a
    // zero high byte; "romwrite" gives 18 bytes.
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * text.size()), DESC_STRING};
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

}  // namespace

// Sleeps until 200 µs before the deadline, then busy-waits the rest; a deadline already past
// returns at once.
void holdUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    // Sleeping overshoots by the timer slack; spin the last stretch.
    constexpr auto SPIN = microseconds(200);
    auto now = steady_clock::now();
    if (deadline - now > SPIN) std::this_thread::sleep_until(deadline - SPIN);
    while (steady_clock::now() < deadline) {
    }
}

Scope::Scope(uint16_t productId, size_t logLimit)
    : d_vendorId(SCOPE_VENDOR_ID), d_productId(productId), d_logLimit(logLimit) {
    d_eeprom.fill(0xFF);
    // Each byte is 0xC4 XOR its index, so reads of that block give a known pattern: index 0 holds
    // 0xC4, index 1 holds 0xC5.
    for (size_t i = 0; i < d_regsC4.size(); ++i) d_regsC4[i] = static_cast<uint8_t>(0xC4 ^ i);
}

// The public getter locks; describeDevice itself does not, because standardRequest calls it with
// d_mutex already held and std::mutex is not recursive.
std::vector<uint8_t> Scope::deviceDescriptor() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return describeDevice();
}

std::vector<uint8_t> Scope::describeDevice() const {
    // The identifiers are written low byte first, as USB descriptors require.
    return {18,   DESC_DEVICE, 0x00, 0x02,                   // USB 2.0
            0xFF, 0xFF,        0xFF,                         // vendor class
            64,                                              // control packet size
            static_cast<uint8_t>(d_vendorId), static_cast<uint8_t>(d_vendorId >> 8),
            static_cast<uint8_t>(d_productId), static_cast<uint8_t>(d_productId >> 8),
            0x00, 0x01,                                      // device release 1.00
            1,    2,           0,                            // strings: maker, product, no serial
            1};                                              // one configuration
}

uint16_t Scope::vendorId() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_vendorId;
}

uint16_t Scope::productId() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_productId;
}

std::vector<uint8_t> Scope::configurationDescriptor(Speed speed) const {
    // The bulk IN packet size is 512 at high speed and 64 otherwise.
    const uint16_t bulkPacket = speed == Speed::high ? 512 : 64;
    // Total length 25 is the 9-byte configuration, the 9-byte interface and the 7-byte endpoint
    // descriptors together.
    return {9,    DESC_CONFIGURATION, 25, 0, 1, 1, 0, 0x80, 50,  // bus powered, 100 mA
            9,    4,    0,    0,    1,    0xFF, 0xFF, 0xFF, 0,  // interface 0, one endpoint
            7,    5,    BULK_IN_ENDPOINT, 0x02,                   // bulk IN
            static_cast<uint8_t>(bulkPacket), static_cast<uint8_t>(bulkPacket >> 8), 0};
}

// The count rises before the fault checks, so a refused transfer still counts. With unplugAfter 3,
// transfers 1 to 3 pass and the 4th unplugs the device for good; failTransfer 5 stalls the 5th
// alone. A transfer refused as gone is not counted.
bool Scope::admit(UsbStatus& status) {
    if (d_unplugged || !d_powered) {
        status = UsbStatus::gone;
        return false;
    }
    ++d_count;
    if (d_faults.unplugAfter >= 0 && d_count > d_faults.unplugAfter) {
        d_unplugged = true;
        status = UsbStatus::gone;
        return false;
    }
    if (d_count == d_faults.failTransfer) {
        status = UsbStatus::stall;
        return false;
    }
    return true;
}

bool Scope::answersInTime(uint32_t timeoutMs) const {
    // A timeout of 0 means no limit; 1500 µs of latency against a 1 ms timeout is not in time.
    return timeoutMs == 0 || d_faults.latency <= std::chrono::milliseconds(timeoutMs);
}

UsbStatus Scope::finish(std::chrono::steady_clock::time_point start, uint32_t timeoutMs,
                        std::chrono::microseconds latency, UsbStatus status) {
    // A gone device and zero latency return at once. A timeout holds the caller for the whole
    // timeout, as a host waiting in vain would be; anything else holds for the latency measured
    // from start.
    if (status == UsbStatus::gone || latency.count() <= 0) return status;
    if (status == UsbStatus::timeout) {
        holdUntil(start + std::chrono::milliseconds(timeoutMs));
        return status;
    }
    holdUntil(start + latency);
    return status;
}

UsbStatus Scope::control(const UsbSetup& setup, std::span<uint8_t> data, uint32_t timeoutMs,
                         size_t& transferred) {
    // start is taken before the lock, so time spent waiting for another transfer's lock counts
    // toward the latency.
    const auto start = std::chrono::steady_clock::now();
    transferred = 0;
    UsbStatus status = UsbStatus::ok;
    std::chrono::microseconds latency{0};
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        const bool in = setupIn(setup);
        latency = d_faults.latency;
        // A device slower than the host's limit is never heard: the request
        // counts as sent, its answer is lost.
        if (admit(status)) status = answersInTime(timeoutMs) ? answer(setup, data, transferred)
                                                             : UsbStatus::timeout;
        // A failed transfer reports no bytes moved, whatever the handler set.
        if (status != UsbStatus::ok) transferred = 0;
        std::vector<uint8_t> seen;
        // IN logs only what was returned; OUT logs all the host's data, even when it was refused.
        if (in)
            seen.assign(data.begin(), data.begin() + static_cast<long>(transferred));
        else
            seen.assign(data.begin(), data.end());
        log({0, setup, in, std::move(seen), status, timeoutMs});
    }
    // finish is called after the lock's scope ends, so other threads can use the scope while this
    // one waits out the latency.
    return finish(start, timeoutMs, latency, status);
}

UsbStatus Scope::bulkIn(uint8_t endpoint, std::span<uint8_t> data, uint32_t timeoutMs,
                        size_t& transferred) {
    const auto start = std::chrono::steady_clock::now();
    transferred = 0;
    UsbStatus status = UsbStatus::ok;
    std::chrono::microseconds latency{0};
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        latency = d_faults.latency;
        if (admit(status)) {
            if (!answersInTime(timeoutMs)) {
                status = UsbStatus::timeout;
            } else if (d_answers) {
                status = answered(d_answers->answer(endpoint, UsbSetup{}, data, transferred));
            } else if (endpoint != BULK_IN_ENDPOINT || d_bulkHalted) {
                status = UsbStatus::stall;
            } else {
                // Each byte is the next value of d_sample, which carries on across reads and is
                // reset only by powerOff.
                for (uint8_t& b : data) b = d_sample++;
                transferred = data.size();
            }
        }
        log({endpoint, UsbSetup{}, true,
             std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(transferred)),
             status, timeoutMs});
    }
    return finish(start, timeoutMs, latency, status);
}

UsbStatus Scope::clearHalt(uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(d_mutex);
    // Clearing a halt is not counted by admit and does not pass through the logs or the latency.
    if (d_unplugged || !d_powered) return UsbStatus::gone;
    if (endpoint != BULK_IN_ENDPOINT) return UsbStatus::stall;
    d_bulkHalted = false;
    return UsbStatus::ok;
}

UsbStatus Scope::answer(const UsbSetup& setup, std::span<uint8_t> data, size_t& transferred) {
    switch (setup[0] & TYPE_MASK) {
    // Standard requests are always answered here, even with an Answers object attached; vendor and
    // all other requests go to it when one is set.
    case TYPE_STANDARD:
        return standardRequest(setup, data, transferred);
    case TYPE_VENDOR:
        if (d_answers) return answered(d_answers->answer(0, setup, data, transferred));
        return vendorRequest(setup, data, transferred);
    default:
        if (d_answers) return answered(d_answers->answer(0, setup, data, transferred));
        return UsbStatus::stall;
    }
}

UsbStatus Scope::answered(UsbStatus status) {
    // A gone answer from the delegate unplugs the model, so every later transfer is refused as
    // gone by admit.
    if (status == UsbStatus::gone) d_unplugged = true;
    return status;
}

void Scope::answerFrom(std::shared_ptr<Answers> answers) {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_answers = std::move(answers);
}

UsbStatus Scope::standardRequest(const UsbSetup& setup, std::span<uint8_t> data,
                                 size_t& transferred) {
    const bool in = setupIn(setup);
    // The low five bits of bmRequestType give the recipient; 2 means an endpoint.
    const uint8_t recipient = setup[0] & 0x1F;
    switch (setup[1]) {
    case GET_DESCRIPTOR: {
        if (!in) return UsbStatus::stall;
        const uint8_t type = static_cast<uint8_t>(setupValue(setup) >> 8);
        const uint8_t which = static_cast<uint8_t>(setupValue(setup));
        std::vector<uint8_t> d;
        if (type == DESC_DEVICE && which == 0) {
            d = describeDevice();
        } else if (type == DESC_CONFIGURATION && which == 0) {
            d = configurationDescriptor();
        } else if (type == DESC_STRING && which == 0) {
            // String index 0 is the language list and holds a single language ID.
            d = {4, DESC_STRING, 0x09, 0x04};  // US English
        } else if (type == DESC_STRING && which == 1) {
            d = stringDescriptor("romwrite");
        } else if (type == DESC_STRING && which == 2) {
            d = stringDescriptor("Simulated oscilloscope");
        } else {
            return UsbStatus::stall;
        }
        transferred = answerWith(data, d.data(), d.size());
        return UsbStatus::ok;
    }
    case GET_STATUS: {
        if (!in) return UsbStatus::stall;
        uint8_t status[2] = {0, 0};
        // For the device or an interface the answer is two zero bytes. For an endpoint only 0 and
        // the bulk IN endpoint exist, and only the latter can report halted.
        if (recipient == 2) {
            if (setupIndex(setup) != BULK_IN_ENDPOINT && setupIndex(setup) != 0) return UsbStatus::stall;
            status[0] = setupIndex(setup) == BULK_IN_ENDPOINT && d_bulkHalted ? 1 : 0;
        }
        transferred = answerWith(data, status, 2);
        return UsbStatus::ok;
    }
    case GET_CONFIGURATION:
        if (!in) return UsbStatus::stall;
        // The answer is 0 until SET_CONFIGURATION selects 1, and returns to 0 after powerOff.
        transferred = answerWith(data, &d_configuration, 1);
        return UsbStatus::ok;
    case GET_INTERFACE: {
        if (!in || setupIndex(setup) != 0) return UsbStatus::stall;
        const uint8_t alt = 0;
        transferred = answerWith(data, &alt, 1);
        return UsbStatus::ok;
    }
    case SET_ADDRESS:
        // The address is accepted but not stored.
        return in ? UsbStatus::stall : UsbStatus::ok;
    case SET_CONFIGURATION:
        // Only configurations 0 (unconfigured) and 1 exist.
        if (in || setupValue(setup) > 1) return UsbStatus::stall;
        d_configuration = static_cast<uint8_t>(setupValue(setup));
        return UsbStatus::ok;
    case SET_INTERFACE:
        if (in || setupIndex(setup) != 0 || setupValue(setup) != 0) return UsbStatus::stall;
        return UsbStatus::ok;
    case CLEAR_FEATURE:
        // Only ENDPOINT_HALT on an endpoint is accepted. It clears the bulk IN halt; endpoint 0 is
        // accepted without effect.
        if (in || recipient != 2 || setupValue(setup) != FEATURE_ENDPOINT_HALT) return UsbStatus::stall;
        if (setupIndex(setup) == BULK_IN_ENDPOINT) d_bulkHalted = false;
        else if (setupIndex(setup) != 0) return UsbStatus::stall;
        return UsbStatus::ok;
    default:
        return UsbStatus::stall;
    }
}

UsbStatus Scope::vendorRequest(const UsbSetup& setup, std::span<uint8_t> data,
                               size_t& transferred) {
    const bool in = setupIn(setup);
    const uint8_t request = setup[1];
    // Requests that take data from the host, and those that answer.
    const bool outRequest = request == 0xB1 || request == 0xB2 || request == 0xB3 ||
                            request == 0xB4 || request == 0xB5 || request == 0xB6 ||
                            request == 0xD0 || request == 0xD1;
    const bool inRequest = request == 0xC0 || request == 0xC4 || request == 0xC5 ||
                           request == 0xC6 || request == 0xC7;
    // A request must come in the direction its list gives; one in neither list, or in the wrong
    // direction, stalls.
    if ((in && !inRequest) || (!in && !outRequest)) return UsbStatus::stall;

    auto store = [&](std::array<uint8_t, 32>& block) {
        // Up to 32 bytes overwrite the start of the block; bytes past a shorter write keep their
        // earlier values.
        if (data.size() > REG_BLOCK_MAX) return UsbStatus::stall;
        std::copy(data.begin(), data.end(), block.begin());
        transferred = data.size();
        return UsbStatus::ok;
    };
    auto oneByte = [&](uint8_t byte) {
        // A buffer of zero length stalls, since there is nowhere to put the byte.
        if (data.empty()) return UsbStatus::stall;
        transferred = answerWith(data, &byte, 1);
        return UsbStatus::ok;
    };

    switch (request) {
    case 0xB1: return store(d_regsB1);
    case 0xB3: return store(d_regsB3);
    case 0xB2: return store(d_regsB2);
    case 0xB4:
        if (data.size() != 1) return UsbStatus::stall;
        d_regB4 = data[0];
        transferred = 1;
        return UsbStatus::ok;
    case 0xB5:
        if (data.size() != 1) return UsbStatus::stall;
        if (d_logLimit > 0) {
            // The port log is a ring of d_logLimit bytes that drops the oldest. A limit of 0 keeps
            // nothing but still accepts the write.
            if (d_portLog.size() == d_logLimit) d_portLog.pop_front();
            d_portLog.push_back(data[0]);
        }
        transferred = 1;
        return UsbStatus::ok;
    case 0xB6:
        return data.empty() ? UsbStatus::ok : UsbStatus::stall;
    case 0xD0:
        // This request carries no data; the refuseD0 fault stalls it.
        if (!data.empty() || d_faults.refuseD0) return UsbStatus::stall;
        return UsbStatus::ok;
    case 0xD1: {
        const size_t address = setupValue(setup);
        // The write must fit within the EEPROM: address plus length up to EEPROM_SIZE, reaching
        // its last byte, is allowed.
        if (address + data.size() > EEPROM_SIZE) return UsbStatus::stall;
        // A write covering refuseAddress stalls as a whole and changes nothing.
        if (d_faults.refuseAddress >= 0 && static_cast<size_t>(d_faults.refuseAddress) >= address &&
            static_cast<size_t>(d_faults.refuseAddress) < address + data.size())
            return UsbStatus::stall;
        const auto at = d_eeprom.begin() + static_cast<long>(address);
        // kept only where a hook may refuse the write
        std::vector<uint8_t> before;
        // The old bytes are saved only when a hook exists, since only a hook's refusal needs them
        // back.
        if (d_onEepromWrite) before.assign(at, at + static_cast<long>(data.size()));
        std::copy(data.begin(), data.end(), at);
        // The corruption is applied after the copy, so the hook sees, and can refuse, the
        // corrupted bytes.
        if (d_faults.corruptAddress >= 0 &&
            static_cast<size_t>(d_faults.corruptAddress) >= address &&
            static_cast<size_t>(d_faults.corruptAddress) < address + data.size())
            d_eeprom[static_cast<size_t>(d_faults.corruptAddress)] ^= 0x01;
        // A hook that returns false restores the previous bytes and fails the transfer with an I/O
        // error; an empty write never calls it.
        if (d_onEepromWrite && !data.empty() &&
            !d_onEepromWrite(static_cast<uint16_t>(address),
                             std::span<const uint8_t>(d_eeprom.data() + address, data.size()))) {
            std::copy(before.begin(), before.end(), at);
            return UsbStatus::io;
        }
        transferred = data.size();
        return UsbStatus::ok;
    }
    case 0xC7: {
        const size_t address = setupValue(setup);
        // The range check always uses a full block, even when eepromReadLength shortens the
        // answer.
        if (address + EEPROM_READ_BLOCK > EEPROM_SIZE) return UsbStatus::stall;
        const size_t length = d_faults.eepromReadLength >= 0
                                  ? std::min(static_cast<size_t>(d_faults.eepromReadLength),
                                             EEPROM_READ_BLOCK)
                                  : EEPROM_READ_BLOCK;
        transferred = answerWith(data, d_eeprom.data() + address, length);
        return UsbStatus::ok;
    }
    case 0xC4:
        // Returns the first bytes of d_regsC4, as many as the buffer asks for, up to 32.
        if (data.size() > REG_BLOCK_MAX) return UsbStatus::stall;
        transferred = answerWith(data, d_regsC4.data(), data.size());
        return UsbStatus::ok;
    case 0xC5: return oneByte(d_regC5);
    case 0xC0: return oneByte(d_statusC0);
    case 0xC6: return oneByte(d_statusC6);
    default:
        return UsbStatus::stall;
    }
}

std::array<uint8_t, EEPROM_SIZE> Scope::eeprom() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_eeprom;
}

void Scope::setEeprom(const std::array<uint8_t, EEPROM_SIZE>& contents) {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_eeprom = contents;
}

void Scope::log(TransferRecord record) {
    // With a limit of 0 nothing is logged; otherwise the log keeps the last d_logLimit transfers.
    if (d_logLimit == 0) return;
    if (d_transfers.size() == d_logLimit) d_transfers.pop_front();
    d_transfers.push_back(std::move(record));
}

std::vector<uint8_t> Scope::portLog() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return {d_portLog.begin(), d_portLog.end()};
}

std::vector<TransferRecord> Scope::transfers() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return {d_transfers.begin(), d_transfers.end()};
}

void Scope::clearLog() {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_transfers.clear();
    d_portLog.clear();
}

// Counts every transfer admit let through or refused by fault since construction, across power
// cycles.
long Scope::transferCount() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_count;
}

long Scope::transfersSinceStart() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    // d_countAtStart is set at each successful powerOn, so this counts transfers since the last
    // boot.
    return d_count - d_countAtStart;
}

void Scope::onEepromWrite(EepromWriteHook hook) {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_onEepromWrite = std::move(hook);
}

void Scope::setFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_faults = faults;
}

void Scope::haltBulkEndpoint() {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_bulkHalted = true;
}

void Scope::unplug() {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_unplugged = true;
}

bool Scope::unplugged() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_unplugged || !d_powered;
}

bool Scope::powerOff() {
    std::lock_guard<std::mutex> lock(d_mutex);
    // Returns false, changing nothing, when the device is already off or unplugged.
    if (d_unplugged || !d_powered) return false;
    d_powered = false;
    // What the device kept in RAM is lost; the EEPROM stays.
    d_configuration = 0;
    d_bulkHalted = false;
    d_sample = 0;
    // d_regsC4, d_regC5, the status bytes, the EEPROM and the logs survive the power cycle.
    d_regsB1 = d_regsB2 = d_regsB3 = {};
    d_regB4 = 0;
    return true;
}

BootResult Scope::powerOn() {
    std::lock_guard<std::mutex> lock(d_mutex);
    const BootHeader header = *readBootHeader(d_eeprom);
    // The device starts only when EEPROM address 0 holds FORMAT_LOAD and it is not unplugged. On
    // failure it stays off and keeps its old identifiers.
    BootResult result{header.format == boot::FORMAT_LOAD && !d_unplugged, header};
    if (!result.started) return result;
    // The identifiers come from the boot header, so an EEPROM the host rewrote changes what the
    // device reports from the next boot on.
    d_vendorId = header.vendorId;
    d_productId = header.productId;
    d_powered = true;
    d_countAtStart = d_count;
    return result;
}

std::string bootFailureText(const BootResult& result) {
    char text[96];
    // The message shows the byte found at address 0 beside the FORMAT_LOAD value expected.
    std::snprintf(text, sizeof text,
                  "the oscilloscope would not start: EEPROM address 0 holds 0x%02X, not 0x%02X",
                  result.header.format, boot::FORMAT_LOAD);
    return text;
}

void Scope::setStatusC0(uint8_t value) {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_statusC0 = value;
}

void Scope::setStatusC6(uint8_t value) {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_statusC6 = value;
}

}  // namespace sim
