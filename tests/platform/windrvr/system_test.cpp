// The driver as the programs set it up: the configuration read from the
// environment (the one place that reads it), and the buses it chooses. The
// tests below the first give their own configuration: nothing else that
// runs on this machine (a virtual-scope on 3240, a real oscilloscope) or
// is set in the user's environment changes what they find.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <tuple>

#include "kernel/usb_windriver.h"
#include "platform/windrvr/system.h"
#include "tests/support/bytes.h"
#include "tests/support/driver_records.h"
#include "tests/support/scratch_dir.h"

namespace {

using windrvr::BusNotice;
using windrvr::SystemConfig;
using windrvr::UsbipServer;

// Sets (or, with nullopt, unsets) a variable for the lifetime of the
// object, and puts back what was there.
class Variable {
public:
    Variable(const char* name, std::optional<std::string> value) : d_name(name) {
        if (const char* old = std::getenv(name)) d_saved = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~Variable() {
        if (d_saved)
            ::setenv(d_name, d_saved->c_str(), 1);
        else
            ::unsetenv(d_name);
    }

private:
    const char* d_name;
    std::optional<std::string> d_saved;
};

struct Reading {
    std::optional<std::string> simulate, usbip, libusb, inFlight;
    std::string simulatedEeprom;
    std::vector<UsbipServer> servers;
    bool libusbOn;
    unsigned depth;
    const char* refused;  // the setting refused, if one is: then nothing is configured
};

// Each setting is either unset or empty (its default), of its form, or
// refused: a value the program cannot read never leaves a bus on that the
// user meant to turn off, nor goes on without one that was named.
TEST(SystemConfig, EachSettingIsReadOrRefused) {
    const std::nullopt_t unset = std::nullopt;
    constexpr unsigned K = windrvr::USBIP_DEFAULT_IN_FLIGHT;
    const Reading readings[] = {
        {unset, unset, unset, unset, "", {}, true, K, nullptr},  // nothing asked: no network port is tried
        {"", "", "", "", "", {}, true, K, nullptr},              // empty is the default
        {"/tmp/e.bin", "127.0.0.1:3240", "off", "1", "/tmp/e.bin", {{"127.0.0.1", 3240}}, false, 1, nullptr},
        {unset, "a:1,[::1]:2,b", "0", "256", "", {{"a", 1}, {"::1", 2}, {"b", 3240}}, false, 256, nullptr},
        // a switch, in any case
        {unset, unset, "OFF", unset, "", {}, false, K, nullptr},
        {unset, unset, "False", unset, "", {}, false, K, nullptr},
        {unset, unset, "no", unset, "", {}, false, K, nullptr},
        {unset, unset, "NO", unset, "", {}, false, K, nullptr},
        {unset, unset, "on", unset, "", {}, true, K, nullptr},
        {unset, unset, "TRUE", unset, "", {}, true, K, nullptr},
        {unset, unset, "Yes", unset, "", {}, true, K, nullptr},
        {unset, unset, "1", unset, "", {}, true, K, nullptr},
        // neither on nor off
        {unset, unset, "OFFF", unset, "", {}, true, K, "ROMWRITE_LIBUSB"},
        {unset, unset, "of", unset, "", {}, true, K, "ROMWRITE_LIBUSB"},
        {unset, unset, " off", unset, "", {}, true, K, "ROMWRITE_LIBUSB"},
        {unset, unset, "2", unset, "", {}, true, K, "ROMWRITE_LIBUSB"},
        {unset, unset, "disabled", unset, "", {}, true, K, "ROMWRITE_LIBUSB"},
        // servers that cannot be read
        {unset, "10.0.0.1:3240,server:0", unset, unset, "", {}, true, K, "ROMWRITE_USBIP"},
        {unset, "127.0.0.1:3240,[::1", unset, unset, "", {}, true, K, "ROMWRITE_USBIP"},
        // the depth, from 1 to its most
        {unset, unset, unset, "0", "", {}, true, K, "ROMWRITE_USBIP_IN_FLIGHT"},
        {unset, unset, unset, "257", "", {}, true, K, "ROMWRITE_USBIP_IN_FLIGHT"},
        {unset, unset, unset, "-1", "", {}, true, K, "ROMWRITE_USBIP_IN_FLIGHT"},
        {unset, unset, unset, "8x", "", {}, true, K, "ROMWRITE_USBIP_IN_FLIGHT"},
        {unset, unset, unset, "many", "", {}, true, K, "ROMWRITE_USBIP_IN_FLIGHT"},
        {unset, unset, unset, "99999999999", "", {}, true, K, "ROMWRITE_USBIP_IN_FLIGHT"},
        // a refusal is not undone by a good setting beside it
        {"/tmp/e.bin", "127.0.0.1:3240", "of", "4", "", {}, true, K, "ROMWRITE_LIBUSB"},
    };
    for (const Reading& r : readings) {
        Variable simulate("ROMWRITE_SIMULATE", r.simulate);
        Variable usbip("ROMWRITE_USBIP", r.usbip);
        Variable libusb("ROMWRITE_LIBUSB", r.libusb);
        Variable inFlight("ROMWRITE_USBIP_IN_FLIGHT", r.inFlight);
        const std::string what = r.libusb.value_or("-") + " " + r.usbip.value_or("-") + " " +
                                 r.inFlight.value_or("-");
        std::vector<BusNotice> notices;
        const std::optional<SystemConfig> config =
            windrvr::configFromEnvironment([&](const BusNotice& n) { notices.push_back(n); });
        ASSERT_EQ(notices.size(), r.refused ? 1u : 0u) << what;
        if (r.refused) {
            EXPECT_FALSE(config) << what;
            EXPECT_EQ(notices[0].kind, BusNotice::badSetting);
            EXPECT_EQ(notices[0].where, r.refused);
            continue;
        }
        ASSERT_TRUE(config) << what;
        EXPECT_EQ(config->libusb, r.libusbOn) << what;
        EXPECT_EQ(config->simulatedEeprom, r.simulatedEeprom);
        EXPECT_EQ(config->usbipServers, r.servers);
        EXPECT_EQ(config->usbipInFlight, r.depth) << what;
    }
    // The value is named as it was typed, with what would be taken.
    const std::tuple<const char*, const char*, const char*> reasons[] = {
        {"ROMWRITE_USBIP", "server:0", "not a host or host:port: \"server:0\""},
        {"ROMWRITE_USBIP", "[::1", "not a host or host:port: \"[::1\""},
        {"ROMWRITE_LIBUSB", "OFFF",
         "\"OFFF\" is neither on nor off (on, true, yes, 1 or off, false, no, 0)"},
        {"ROMWRITE_USBIP_IN_FLIGHT", "0", "\"0\" is not a number from 1 to 256"},
    };
    for (const auto& [variable, value, reason] : reasons) {
        Variable simulate("ROMWRITE_SIMULATE", std::nullopt), usbip("ROMWRITE_USBIP", std::nullopt),
            libusb("ROMWRITE_LIBUSB", std::nullopt), inFlight("ROMWRITE_USBIP_IN_FLIGHT", std::nullopt);
        Variable setting(variable, value);
        std::vector<BusNotice> notices;
        windrvr::configFromEnvironment([&](const BusNotice& n) { notices.push_back(n); });
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].reason, reason);
    }
}

class SystemDriver : public ::testing::Test {
protected:
    void TearDown() override { windrvr::removeDriver(); }

    // No real devices: only what the configuration names.
    static SystemConfig only(std::string simulatedEeprom = "",
                             std::vector<UsbipServer> servers = {}) {
        SystemConfig config;
        config.libusb = false;
        config.simulatedEeprom = std::move(simulatedEeprom);
        config.usbipServers = std::move(servers);
        return config;
    }

    std::vector<BusNotice> notices;
    windrvr::NoticeSink sink = [this](const BusNotice& n) { notices.push_back(n); };
    test::ScratchDir dir;
};

TEST_F(SystemDriver, EachSettingAddsItsBus) {
    EXPECT_EQ(windrvr::systemBuses(only(), sink).size(), 0u);
    EXPECT_EQ(windrvr::systemBuses(only((dir / "e.bin").string()), sink).size(), 1u);
    EXPECT_EQ(windrvr::systemBuses(only("", {{"127.0.0.1", 1}}), sink).size(), 1u);
    EXPECT_EQ(windrvr::systemBuses(only((dir / "f.bin").string(), {{"127.0.0.1", 1}}), sink).size(),
              2u);
    EXPECT_TRUE(notices.empty());
}

// The simulated oscilloscope's EEPROM is the file: loaded, and each write in
// it by the time the driver answers.
TEST_F(SystemDriver, TheSimulatedOscilloscopeKeepsItsEepromInTheFile) {
    const std::string file =
        dir.write("eeprom.bin", std::string("\xB2\x01\x02\x03", 4) + std::string(8188, '\xFF'));
    auto driver = windrvr::installSystemDriver(only(file), sink);
    const auto listed = driver->listDevices(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].location, "sim:1");
    EXPECT_EQ(listed[0].description, "simulated oscilloscope 1");
    const uint32_t handle = test::registerOnlyDevice();
    std::array<uint8_t, 64> block{};
    ASSERT_EQ(test::control(handle, {0xC0, 0xC7, 0x01, 0x00, 0, 0, 0x40, 0}, block.data(), 64)
                  .success, 1u);
    EXPECT_EQ(block[0], 0x01);
    EXPECT_EQ(block[2], 0x03);
    EXPECT_EQ(block[3], 0xFF);

    uint8_t byte = 0x5A;
    ASSERT_EQ(test::control(handle, {0x40, 0xD1, 0x23, 0x01, 0, 0, 0x40, 0}, &byte, 1).success, 1u);
    const std::vector<uint8_t> saved = test::readFile(file);
    ASSERT_EQ(saved.size(), 8192u);
    EXPECT_EQ(saved[0x123], 0x5A);
    EXPECT_EQ(saved[0x122], 0xFF);
}

// With a device chosen, the driver shows the process that one alone.
TEST_F(SystemDriver, AChosenDeviceIsTheOnlyOneShown) {
    auto driver = windrvr::installSystemDriver(only((dir / "eeprom.bin").string()), sink);
    driver->selectDevice("sim:1");
    EXPECT_EQ(test::scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID).size(), 1u);
    driver->selectDevice("sim:2");
    EXPECT_TRUE(test::scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID).empty());
    EXPECT_TRUE(driver->listDevices(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID).empty());
}

TEST_F(SystemDriver, AnUnusableFileIsReportedAndGivesNoBus) {
    const std::string missing = (dir / "missing-dir" / "eeprom.bin").string();
    EXPECT_TRUE(windrvr::systemBuses(only(missing), sink).empty());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, BusNotice::badSetting);
    EXPECT_EQ(notices[0].where, "ROMWRITE_SIMULATE");
    EXPECT_EQ(notices[0].reason, missing + ": No such file or directory");

    // A file another process simulates already is not shared.
    const std::string shared = (dir / "eeprom.bin").string();
    const auto first = windrvr::systemBuses(only(shared), sink);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_TRUE(windrvr::systemBuses(only(shared), sink).empty());
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].reason,
              shared + ": in use by another simulated oscilloscope (the file is locked)");
}

}  // namespace
