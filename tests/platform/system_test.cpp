// The driver the programs install: a simulated oscilloscope whose EEPROM
// lives in the file named by ROMWRITE_SIMULATE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kernel/usb_windriver.h"
#include "platform/windrvr/system.h"

namespace {

namespace fs = std::filesystem;

class SystemDriver : public ::testing::Test {
protected:
    // Each test gets its own directory under the temp dir, named by process id and test name.
    // Anything left from an earlier run of the same name is removed before the directory is
    // created.
    void SetUp() override {
        d_dir = fs::temp_directory_path() /
                ("romwrite-system-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(d_dir);
        fs::create_directories(d_dir);
    }
    // The driver is removed before the variable and the directory go, so each test installs its
    // own.
    void TearDown() override {
        windrvr::removeDriver();
        ::unsetenv("ROMWRITE_SIMULATE");
        fs::remove_all(d_dir);
    }

    static std::vector<uint8_t> fileBytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Each request opens its own handle to the device name, sends the record as the input buffer
    // with no output buffer, and closes the handle. The answers are read back from the record
    // itself.
    static BOOL ioControl(uint32_t code, uint8_t* record, DWORD size) {
        HANDLE h = CreateFileA("\\\\.\\WINDRVR", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        DWORD returned = 0;
        const BOOL result = DeviceIoControl(h, code, record, size, nullptr, 0, &returned, nullptr);
        CloseHandle(h);
        return result;
    }

    // Scans, registers, and sends one control transfer with the handle.
    static bool controlOnFirst(const std::array<uint8_t, 8>& setup, uint8_t* buffer, uint32_t count) {
        // The scan must find exactly one device of this vendor and product; otherwise false is
        // returned before any registration.
        std::vector<uint8_t> scan(wd_scan::SIZE, 0);
        storeLe32(&scan[wd_scan::VENDOR_ID], TARVIC7_VENDOR_ID);
        storeLe32(&scan[wd_scan::PRODUCT_ID], TARVIC7_PRODUCT_ID);
        ioControl(IOCTL_WD_USB_SCAN_DEVICES, scan.data(), wd_scan::SIZE);
        if (loadLe32(&scan[wd_scan::DEVICE_COUNT]) != 1) return false;
        std::vector<uint8_t> reg(wd_register::SIZE, 0);
        // Registration uses the first scan id, and the transfer uses the device handle that
        // registration wrote back into its record.
        storeLe32(&reg[wd_register::SCAN_ID], loadLe32(&scan[wd_scan::SCAN_IDS]));
        ioControl(IOCTL_WD_USB_REGISTER, reg.data(), wd_register::SIZE);
        std::array<uint8_t, wd_transfer::SIZE> t{};
        storeLe32(&t[wd_transfer::DEVICE_HANDLE], loadLe32(&reg[wd_register::DEVICE_HANDLE]));
        // The direction comes from bit 7 of the setup packet's first byte: 0xC0 gives a read, 0x40
        // a write.
        storeLe32(&t[wd_transfer::READ], (setup[0] & 0x80) ? 1 : 0);
        storeBufferAddress(t.data(), buffer);
        storeLe32(&t[wd_transfer::BYTE_COUNT], count);
        std::copy(setup.begin(), setup.end(), t.begin() + wd_transfer::SETUP);
        // The result is true only if the ioctl itself succeeded and the record's success field is
        // nonzero.
        return ioControl(IOCTL_WD_USB_TRANSFER, t.data(), wd_transfer::SIZE) &&
               loadLe32(&t[wd_transfer::SUCCESS]) != 0;
    }

    fs::path d_dir;
};

// Other roads may be there; the simulated one comes and goes with the file.
TEST_F(SystemDriver, TheVariableAddsOneRoad) {
    ::unsetenv("ROMWRITE_SIMULATE");
    // The count without the variable is the baseline, since roads other than the simulated one may
    // exist.
    const size_t others = windrvr::systemRoads().size();
    ::setenv("ROMWRITE_SIMULATE", "", 1);
    // An empty value counts as unset and adds no road.
    EXPECT_EQ(windrvr::systemRoads().size(), others);
    ::setenv("ROMWRITE_SIMULATE", (d_dir / "eeprom.bin").c_str(), 1);
    EXPECT_EQ(windrvr::systemRoads().size(), others + 1);
}

TEST_F(SystemDriver, ANewFileStartsBlankAndEachWriteIsSavedBeforeItsAnswer) {
    const fs::path file = d_dir / "eeprom.bin";
    ::setenv("ROMWRITE_SIMULATE", file.c_str(), 1);
    auto driver = windrvr::installSystemDriver();
    // By the time the one device has been listed, the new file holds 8192 bytes of 0xFF.
    ASSERT_EQ(driver->listDevices(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID).size(), 1u);
    EXPECT_EQ(fileBytes(file), std::vector<uint8_t>(8192, 0xFF));

    uint8_t byte = 0xB2;
    // The setup's value bytes 23 01 form the little-endian word 0x0123, the address written. The
    // byte lands at 0x123, its neighbour 0x122 stays 0xFF, and the file already shows this right
    // after the transfer returns.
    ASSERT_TRUE(controlOnFirst({0x40, 0xD1, 0x23, 0x01, 0, 0, 0x40, 0}, &byte, 1));
    const auto saved = fileBytes(file);
    ASSERT_EQ(saved.size(), 8192u);
    EXPECT_EQ(saved[0x123], 0xB2);
    EXPECT_EQ(saved[0x122], 0xFF);
    // The device is still described after the write.
    EXPECT_EQ(windrvr::describeDevices(*driver).size(), 1u);
}

TEST_F(SystemDriver, AnExistingFileIsLoaded) {
    const fs::path file = d_dir / "eeprom.bin";
    {
        std::ofstream out(file, std::ios::binary);
        // The file holds byte values 0 to 99, so it covers only the first 100 addresses.
        for (int i = 0; i < 100; ++i) out.put(static_cast<char>(i));  // shorter than the EEPROM
    }
    ::setenv("ROMWRITE_SIMULATE", file.c_str(), 1);
    windrvr::installSystemDriver();
    std::array<uint8_t, 64> block{};
    // The read asks for 64 bytes from address 0x0040. Addresses 64 to 99 come from the file, which
    // is 36 bytes with values 64 to 99. The 28 bytes after them read 0xFF, as in a blank EEPROM.
    ASSERT_TRUE(controlOnFirst({0xC0, 0xC7, 0x40, 0x00, 0, 0, 0x40, 0}, block.data(), 64));
    for (size_t i = 0; i < 36; ++i) EXPECT_EQ(block[i], 64 + i);
    for (size_t i = 36; i < 64; ++i) EXPECT_EQ(block[i], 0xFF);
}

TEST_F(SystemDriver, AnUnusableFileGivesOneLineAndNoRoad) {
    ::unsetenv("ROMWRITE_SIMULATE");
    const size_t others = windrvr::systemRoads().size();
    // The file's directory does not exist, so the file cannot be created.
    const fs::path file = d_dir / "missing-dir" / "eeprom.bin";
    ::setenv("ROMWRITE_SIMULATE", file.c_str(), 1);
    ::testing::internal::CaptureStderr();
    // stderr is captured around systemRoads alone, so the one-line check counts only what that
    // call prints.
    const auto roads = windrvr::systemRoads();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(roads.size(), others);
    EXPECT_NE(said.find(file.string()), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

}  // namespace
