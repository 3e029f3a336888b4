// The in-process Win32 calls the driver connection relies on.
#include <gtest/gtest.h>

#include <set>

#include "platform/win32/device.h"

namespace {

// Opens read-only with both share modes and the overlapped flag; the tests below reach a
// registered device name through this form.
HANDLE openPath(const char* path) {
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// A driver double that records each open request in order. For an I/O control it writes the low
// byte of the code into the first input byte and fails only code 7, with ERROR_GEN_FAILURE, so a
// test can see both that a request arrived and that a driver error comes back.
class EchoDriver : public win32::DeviceDriver {
public:
    std::vector<win32::OpenRequest> opened;
    DWORD open(const win32::OpenRequest& request) override {
        opened.push_back(request);
        return ERROR_SUCCESS;
    }
    DWORD ioControl(DWORD code, void* in, DWORD, void*, DWORD, DWORD*) override {
        static_cast<uint8_t*>(in)[0] = static_cast<uint8_t>(code);
        return code == 7 ? ERROR_GEN_FAILURE : ERROR_SUCCESS;
    }
};

class Win32Test : public ::testing::Test {
protected:
    // Each test starts with ECHO registered to a fresh driver and ends with it removed, so no
    // registration carries over to the next test.
    void SetUp() override { win32::registerDriver("ECHO", echo); }
    void TearDown() override { win32::unregisterDriver("ECHO"); }
    std::shared_ptr<EchoDriver> echo = std::make_shared<EchoDriver>();
};

TEST_F(Win32Test, TheDriverReceivesWhatTheOpenAskedFor) {
    const win32::OpenRequest asked[] = {
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED},
        {GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0},
    };
    for (const win32::OpenRequest& r : asked) {
        HANDLE h = CreateFileA("\\\\.\\ECHO", r.access, r.shareMode, nullptr, r.disposition,
                               r.flags, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    // The driver must receive the access, share mode, disposition and flags of each CreateFileA
    // unchanged and in call order.
    EXPECT_EQ(echo->opened, std::vector<win32::OpenRequest>(std::begin(asked), std::end(asked)));
}

TEST_F(Win32Test, UnknownNamesDoNotOpen) {
    // Each of these must fail: another name, a different case, no "\\.\" prefix, a longer name, an
    // empty path and the bare prefix. The lookup matches the whole name, case included.
    for (const char* path : {"\\\\.\\NOSUCH", "\\\\.\\echo", "ECHO", "\\\\.\\ECHO2", "", "\\\\.\\"}) {
        // Cleared first, so a nonzero error below can only come from this failed open.
        SetLastError(0);
        EXPECT_EQ(openPath(path), INVALID_HANDLE_VALUE) << path;
        EXPECT_NE(GetLastError(), ERROR_SUCCESS) << path;
    }
    EXPECT_EQ(win32::openHandleCount(), 0);
}

TEST_F(Win32Test, RequestsReachTheDriverAndItsErrorsComeBack) {
    HANDLE h = openPath("\\\\.\\ECHO");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(win32::openHandleCount(), 1);
    uint8_t record[4] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, 5, record, 4, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(record[0], 5);
    // Code 7 is the one the driver fails, and its return value reaches the caller through
    // GetLastError.
    EXPECT_FALSE(DeviceIoControl(h, 7, record, 4, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(win32::openHandleCount(), 0);
}

TEST_F(Win32Test, ClosedAndInvalidHandlesAreRefused) {
    HANDLE h = openPath("\\\\.\\ECHO");
    ASSERT_TRUE(CloseHandle(h));
    uint8_t record[4] = {0xEE};
    DWORD returned = 0;
    // A closed handle, INVALID_HANDLE_VALUE and null are each refused with the same error.
    for (HANDLE bad : {h, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        EXPECT_FALSE(DeviceIoControl(bad, 5, record, 4, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // The driver never ran for any of them, so the first byte keeps its sentinel.
    EXPECT_EQ(record[0], 0xEE);
    EXPECT_FALSE(CloseHandle(h));
}

TEST_F(Win32Test, HandlesAreNotReused) {
    std::set<HANDLE> seen;
    // Every open-and-close cycle must give a handle value not seen before, so a stale handle
    // cannot reach a later open.
    for (int i = 0; i < 50; ++i) {
        HANDLE h = openPath("\\\\.\\ECHO");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(seen.insert(h).second) << "handle reused after " << i << " opens";
        CloseHandle(h);
    }
}

TEST_F(Win32Test, AnOpenHandleKeepsItsDriverAfterReplacement) {
    HANDLE h = openPath("\\\\.\\ECHO");
    // Removing the name stops new opens, but the handle opened earlier still reaches its driver,
    // which writes 9 as usual.
    win32::unregisterDriver("ECHO");
    EXPECT_EQ(openPath("\\\\.\\ECHO"), INVALID_HANDLE_VALUE);
    uint8_t record[4] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, 9, record, 4, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(record[0], 9);
    CloseHandle(h);
}

TEST(Win32Sleep, TheHookSeesEachPauseAndIsRestored) {
    std::vector<DWORD> pauses;
    // setSleepHook returns the hook it replaces. Installing that returned hook again restores the
    // earlier behaviour and hands back the lambda installed here.
    win32::SleepHook previous = win32::setSleepHook([&](DWORD ms) { pauses.push_back(ms); });
    Sleep(20);
    Sleep(0);
    Sleep(500);
    win32::SleepHook mine = win32::setSleepHook(previous);
    EXPECT_EQ(pauses, (std::vector<DWORD>{20, 0, 500}));
    EXPECT_TRUE(static_cast<bool>(mine));
    Sleep(1);  // the real one again
    // With the hook restored, the lambda no longer records, so the count stays at three.
    EXPECT_EQ(pauses.size(), 3u);
}

}  // namespace
