// How a driver plugs into the in-process Win32 layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32/win32.h"

namespace win32 {

// What CreateFileA was asked for, as the driver behind the name receives it.
struct OpenRequest {
    DWORD access;       // GENERIC_READ, GENERIC_WRITE
    DWORD shareMode;    // FILE_SHARE_READ, FILE_SHARE_WRITE
    DWORD disposition;  // OPEN_EXISTING, ...
    DWORD flags;        // FILE_FLAG_OVERLAPPED, ...

    friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

// A driver reached through CreateFileA("\\.\NAME"). Calls come from the
// thread that uses the handle; a driver serving several threads locks itself.
class DeviceDriver {
public:
    virtual ~DeviceDriver() = default;

    // One CreateFileA on the driver's name, with what it asked for. A
    // nonzero Win32 error refuses it.
    virtual DWORD open(const OpenRequest& /*request*/) { return ERROR_SUCCESS; }

    // One DeviceIoControl on a handle of this driver. METHOD_NEITHER style:
    // in and out may be the same record, worked on in place. The result is
    // ERROR_SUCCESS or the Win32 error that DeviceIoControl reports.
    virtual DWORD ioControl(DWORD code, void* in, DWORD inSize, void* out,
                            DWORD outSize, DWORD* bytesReturned) = 0;

    // One CloseHandle on a handle of this driver.
    virtual void close() {}
};

// Makes "\\.\name" open `driver` (replacing any driver of that name). Handles
// opened earlier keep the driver they were opened on.
void registerDriver(const std::string& name, std::shared_ptr<DeviceDriver> driver);
void unregisterDriver(const std::string& name);
// Only if `driver` is the one registered under `name` now: a driver that
// was replaced leaves its successor in place.
void unregisterDriver(const std::string& name, const DeviceDriver* driver);

// Handles opened by CreateFileA and not yet closed.
int openHandleCount();

// Sleep goes through this hook, so tests see each pause without waiting it.
// An empty function restores the real sleep. Returns the hook it replaced.
using SleepHook = std::function<void(DWORD)>;
SleepHook setSleepHook(SleepHook hook);

}  // namespace win32
