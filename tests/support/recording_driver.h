// A driver for "\\.\WINDRVR" that records every request as it crosses
// DeviceIoControl and answers from a small script, for tests of the driver
// connection that need to see exact records or answers a real bus never gives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "platform/win32/device.h"
#include "tests/support/bytes.h"

namespace test {

struct IoRequest {
    uint32_t code;
    DWORD size;                   // as declared to DeviceIoControl
    std::vector<uint8_t> record;  // the record as it arrived
    int openHandles;              // handles of this driver open at the time
    std::vector<uint8_t> data;    // a transfer's outgoing data stage
};

class RecordingDriver : public win32::DeviceDriver {
public:
    // Script.
    bool refuseOpen = false;              // CreateFileA fails
    uint32_t version = 522;
    bool refuseVersion = false;           // the request fails, the record untouched
    std::map<uint32_t, std::vector<uint32_t>> scanIds;  // product id -> scan ids
    std::set<uint32_t> refuseRegister;    // scan ids whose registration gives handle 0
    // Answers a transfer record in place; by default success with the full count.
    std::function<void(std::span<uint8_t, 48> record)> onTransfer;

    // What was seen.
    std::vector<IoRequest> requests;
    std::vector<win32::OpenRequest> openRequests;  // every CreateFileA, refused ones too
    int opens = 0;
    int closes = 0;

    std::vector<IoRequest> requestsWithCode(uint32_t code) const;
    // Every later transfer comes back with its success flag 0.
    void failTransfers();

    DWORD open(const win32::OpenRequest& request) override;
    DWORD ioControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* bytesReturned) override;
    void close() override;
};

// Installs a RecordingDriver as "WINDRVR" for the lifetime of the object.
class InstalledRecordingDriver {
public:
    InstalledRecordingDriver();
    ~InstalledRecordingDriver();
    RecordingDriver& operator*() { return *d_driver; }
    RecordingDriver* operator->() { return d_driver.get(); }

private:
    std::shared_ptr<RecordingDriver> d_driver;
};

// Replaces Sleep with a recorder for the lifetime of the object.
class SleepRecorder {
public:
    SleepRecorder();
    ~SleepRecorder();
    const std::vector<DWORD>& sleeps() const { return *d_sleeps; }
    void clear() { d_sleeps->clear(); }

private:
    std::shared_ptr<std::vector<DWORD>> d_sleeps;
    win32::SleepHook d_previous;
};

}  // namespace test
