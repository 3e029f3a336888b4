/*
 * The driver logs each call before answering it. An ioControl entry keeps a copy of the record,
 * its declared size and the handles open at that moment (opens minus closes), and an outgoing
 * transfer also keeps the bytes its record points at. Answers are then written into the caller's
 * own record from the public script fields. The two installer classes put the driver and the sleep
 * hook in place for their own lifetime and take them out again when destroyed.
 */
#include "tests/support/recording_driver.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "kernel/usb_windriver.h"

namespace test {

// Keeps arrival order and copies each match, so the result stays valid while more requests are
// logged.
std::vector<IoRequest> RecordingDriver::requestsWithCode(uint32_t code) const {
    std::vector<IoRequest> out;
    for (const IoRequest& r : requests)
        if (r.code == code) out.push_back(r);
    return out;
}

// Replaces any earlier onTransfer. ioControl reads SUCCESS back as 0, so each later transfer
// returns ERROR_GEN_FAILURE.
void RecordingDriver::failTransfers() {
    onTransfer = [](std::span<uint8_t, 48> r) { storeLe32(r.data() + wd_transfer::SUCCESS, 0); };
}

// A refused open is still kept in openRequests but does not count in opens, so it never shows in a
// later IoRequest's openHandles.
DWORD RecordingDriver::open(const win32::OpenRequest& request) {
    openRequests.push_back(request);
    if (refuseOpen) return ERROR_FILE_NOT_FOUND;
    ++opens;
    return ERROR_SUCCESS;
}

void RecordingDriver::close() { ++closes; }

// The log entry is made before the switch, so refused requests and unknown codes are recorded too.
// The out buffer is ignored: every answer goes into the input record in place.
DWORD RecordingDriver::ioControl(DWORD code, void* in, DWORD inSize, void*, DWORD,
                                 DWORD* bytesReturned) {
    auto* record = static_cast<uint8_t*>(in);
    IoRequest seen{code, inSize, std::vector<uint8_t>(record, record + inSize), opens - closes, {}};
    // Only a full-size transfer record with READ 0 (outgoing) has its data stage copied, by
    // following the buffer address stored in the record. A null address leaves data empty.
    if (code == IOCTL_WD_USB_TRANSFER && inSize == wd_transfer::SIZE &&
        loadLe32(record + wd_transfer::READ) == 0) {
        const uint8_t* data = loadBufferAddress(record);
        const uint32_t count = loadLe32(record + wd_transfer::BYTE_COUNT);
        if (data != nullptr) seen.data.assign(data, data + count);
    }
    requests.push_back(std::move(seen));
    *bytesReturned = 0;
    switch (code) {
    case IOCTL_WD_VERSION:
        if (refuseVersion) return ERROR_INVALID_FUNCTION;
        storeLe32(record + wd_version::VERSION, version);
        return ERROR_SUCCESS;
    case IOCTL_WD_USB_SCAN_DEVICES: {
        // A product with no scanIds entry gets count 0 and no ids. With scanIds[1] = {7, 9}, count
        // 2 is written, then 7 at SCAN_IDS and 9 at SCAN_IDS+4.
        const uint32_t product = loadLe32(record + wd_scan::PRODUCT_ID);
        auto it = scanIds.find(product);
        const std::vector<uint32_t> ids = it == scanIds.end() ? std::vector<uint32_t>{} : it->second;
        storeLe32(record + wd_scan::DEVICE_COUNT, static_cast<uint32_t>(ids.size()));
        for (size_t i = 0; i < ids.size(); ++i)
            storeLe32(record + wd_scan::SCAN_IDS + 4 * i, ids[i]);
        return ERROR_SUCCESS;
    }
    case IOCTL_WD_USB_REGISTER: {
        // A refused id returns before anything is written, so the record stays as sent. Otherwise
        // scan id 5 gets handle 0x1005 and device info bytes 5, 6, 7 and so on, wrapping at 256
        // through the uint8_t cast.
        const uint32_t id = loadLe32(record + wd_register::SCAN_ID);
        if (refuseRegister.count(id) != 0) return ERROR_GEN_FAILURE;
        storeLe32(record + wd_register::DEVICE_HANDLE, 0x1000 + id);
        for (size_t i = 0; i < wd_register::DEVICE_INFO_SIZE; ++i)
            record[wd_register::DEVICE_INFO + i] = static_cast<uint8_t>(id + i);
        return ERROR_SUCCESS;
    }
    case IOCTL_WD_USB_UNREGISTER:
    case IOCTL_WD_USB_RESET_DEVICE:
        return ERROR_SUCCESS;
    case IOCTL_WD_USB_TRANSFER: {
        // The result depends only on the SUCCESS field as it reads after the hook or the default
        // answer.
        std::span<uint8_t, 48> transfer(record, 48);
        if (onTransfer) {
            onTransfer(transfer);
        } else {
            storeLe32(record + wd_transfer::TRANSFERRED, loadLe32(record + wd_transfer::BYTE_COUNT));
            storeLe32(record + wd_transfer::SUCCESS, 1);
        }
        return loadLe32(record + wd_transfer::SUCCESS) != 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    }
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// The registry shares ownership of the driver. The destructor unregisters it by its raw pointer.
InstalledRecordingDriver::InstalledRecordingDriver() : d_driver(std::make_shared<RecordingDriver>()) {
    win32::registerDriver(WD_DEVICE_NAME, d_driver);
}

InstalledRecordingDriver::~InstalledRecordingDriver() {
    win32::unregisterDriver(WD_DEVICE_NAME, d_driver.get());
}

SleepRecorder::SleepRecorder() : d_sleeps(std::make_shared<std::vector<DWORD>>()) {
    auto sleeps = d_sleeps;
    // The hook holds its own share of the list. The hook it replaced is put back on destruction,
    // so recorders can nest.
    d_previous = win32::setSleepHook([sleeps](DWORD ms) { sleeps->push_back(ms); });
}

SleepRecorder::~SleepRecorder() { win32::setSleepHook(d_previous); }

}  // namespace test
