/*
 * Keeps one process-wide table of named drivers and open handles behind a single mutex.
 * CreateFileA finds a driver by the name after the device prefix, lets it accept or refuse, then
 * hands out a new handle. DeviceIoControl and CloseHandle find the driver again through the handle
 * value. Every lookup copies the driver's shared_ptr under the lock and calls the driver only
 * after the lock is released. So a driver that is unregistered or replaced stays alive while any
 * of its handles is open.
 */
#include "platform/win32/win32.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/win32/device.h"

namespace win32 {
namespace {

struct State {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<DeviceDriver>> drivers;
    // Handle values are never reused, so a stale handle cannot reach a
    // driver opened later.
    std::map<uintptr_t, std::shared_ptr<DeviceDriver>> handles;
    // Handles go 0x100, 0x104, 0x108 and so on, stepping by 4. The first handle is never 0 or
    // INVALID_HANDLE_VALUE.
    uintptr_t nextHandle = 0x100;
    SleepHook sleepHook;
};

// Never destroyed: objects that outlive main (the program's device object)
// still close their handles through it.
State& state() {
    static State* s = new State;
    return *s;
}

// Per thread, as in Win32. A failure on one thread never overwrites another thread's error.
// Successful calls here leave it unchanged.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Four characters, backslash backslash dot backslash; sizeof counts the NUL as well.
constexpr const char DEVICE_PREFIX[] = "\\\\.\\";

// Returns a copy so the driver outlives the call even if another thread closes the handle
// meanwhile. An unknown handle gives nullptr.
std::shared_ptr<DeviceDriver> driverOf(HANDLE h) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(h));
    return it == s.handles.end() ? nullptr : it->second;
}

}  // namespace

void registerDriver(const std::string& name, std::shared_ptr<DeviceDriver> driver) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.drivers[name] = std::move(driver);
}

void unregisterDriver(const std::string& name) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.drivers.erase(name);
}

void unregisterDriver(const std::string& name, const DeviceDriver* driver) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.drivers.find(name);
    if (it != s.drivers.end() && it->second.get() == driver) s.drivers.erase(it);
}

int openHandleCount() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.handles.size());
}

SleepHook setSleepHook(SleepHook hook) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::swap(s.sleepHook, hook);
    return hook;
}

}  // namespace win32

using namespace win32;

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE) {
    const size_t prefixLen = sizeof(DEVICE_PREFIX) - 1;
    if (lpFileName == nullptr || std::strncmp(lpFileName, DEVICE_PREFIX, prefixLen) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<DeviceDriver> driver;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The match is exact and case-sensitive: "\\.\WINDRVR" looks up "WINDRVR".
        auto it = s.drivers.find(lpFileName + prefixLen);
        if (it != s.drivers.end()) driver = it->second;
    }
    if (!driver) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const OpenRequest request{dwDesiredAccess, dwShareMode, dwCreationDisposition,
                              dwFlagsAndAttributes};
    // open runs without the lock, so a driver may call registerDriver or other functions here
    // without deadlock. A refusal uses up no handle value.
    if (DWORD err = driver->open(request); err != ERROR_SUCCESS) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The handle is only taken once open has succeeded. A driver that accepted is therefore always
    // paired with exactly one handle.
    const uintptr_t value = s.nextHandle;
    s.nextHandle += 4;
    s.handles.emplace(value, std::move(driver));
    return reinterpret_cast<HANDLE>(value);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                     DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                     LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    std::shared_ptr<DeviceDriver> driver = driverOf(hDevice);
    if (!driver) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only synchronous requests exist here; an OVERLAPPED one would be
    // reported as pending, which nothing in the program expects.
    if (lpOverlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    DWORD returned = 0;
    const DWORD err = driver->ioControl(dwIoControlCode, lpInBuffer, nInBufferSize,
                                        lpOutBuffer, nOutBufferSize, &returned);
    // The byte count is written on failure too, so the caller sees whatever the driver reported
    // before the error.
    if (lpBytesReturned != nullptr) *lpBytesReturned = returned;
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
    std::shared_ptr<DeviceDriver> driver;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(hObject));
        if (it == s.handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The entry is erased before close runs. A second CloseHandle on the same value fails with
        // ERROR_INVALID_HANDLE instead of closing twice.
        driver = std::move(it->second);
        s.handles.erase(it);
    }
    // Called after the lock is released, for the same reason as open. This may drop the last
    // reference to a driver that was already unregistered.
    driver->close();
    return TRUE;
}

void Sleep(DWORD dwMilliseconds) {
    SleepHook hook;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The hook is copied so it runs outside the lock. This lets it call setSleepHook or any
        // other function here without deadlock.
        hook = s.sleepHook;
    }
    if (hook) {
        hook(dwMilliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
