// The command-line updater against the simulated oscilloscope, in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/windrvr/system.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sim_stack.h"
#include "tools/romwrite-cli/cli.h"

namespace {

namespace fs = std::filesystem;

// A boot image: header, one load record, the last record, then filler.
std::vector<uint8_t> bootImage(size_t size) {
    std::vector<uint8_t> image = {0xB2, 0xA8, 0x0D, 0x01, 0x00, 0x00, 0x00,
                                  0x00, 0x04, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44,
                                  0x80, 0x01, 0x7F, 0x92, 0x00};
    for (size_t i = image.size(); i < size; ++i) image.push_back(static_cast<uint8_t>(i * 13));
    image.resize(size);
    return image;
}

class Cli : public ::testing::Test {
protected:
    std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path p = d_dir / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }

    // Runs the updater with these arguments; out and err are kept.
    int run(std::vector<std::string> args, const std::atomic<bool>* interrupted = nullptr) {
        cli::Options options;
        std::string error;
        if (!cli::parseOptions(args, options, error)) {
            err = error;
            return cli::EXIT_USAGE;
        }
        char* outText = nullptr;
        char* errText = nullptr;
        size_t outSize = 0, errSize = 0;
        cli::Console console;
        console.out = open_memstream(&outText, &outSize);
        console.err = open_memstream(&errText, &errSize);
        console.interrupted = interrupted;
        if (stack)
            console.listDevices = [this] {
                return windrvr::describeDevices(stack->driver(), {{0x0DA8, 0x0001}, {0x0DA8, 0x0011}});
            };
        const int code = cli::run(options, console);
        std::fclose(console.out);
        std::fclose(console.err);
        out.assign(outText, outSize);
        err.assign(errText, errSize);
        std::free(outText);
        std::free(errText);
        return code;
    }

    std::vector<uint8_t> eeprom(size_t n = 7168) {
        const auto e = stack->scope().eeprom();
        return {e.begin(), e.begin() + static_cast<long>(n)};
    }

    static std::vector<uint8_t> filled(std::vector<uint8_t> image) {
        image.resize(7168, 0xFF);
        return image;
    }

    test::ScratchDir d_dir;
    std::unique_ptr<test::SimStack> stack = std::make_unique<test::SimStack>();
    std::string out, err;
};

TEST_F(Cli, VerifiedUpdate) {
    const auto image = bootImage(5000);
    EXPECT_EQ(run({writeFile("fw.iic", image)}), cli::EXIT_DONE) << err;
    EXPECT_EQ(eeprom(), filled(image));
    EXPECT_NE(out.find("Verified addresses 1 to 7167"), std::string::npos) << out;
    EXPECT_NE(out.find("address 0 cannot be read back"), std::string::npos);
    EXPECT_NE(out.find("Do not unplug"), std::string::npos);
    EXPECT_NE(out.find("written 7168 of 7168 bytes (100%)"), std::string::npos) << out;
    EXPECT_TRUE(err.empty()) << err;
}

TEST_F(Cli, QuietPrintsNothing) {
    EXPECT_EQ(run({"--quiet", writeFile("fw.iic", bootImage(4000))}), cli::EXIT_DONE);
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_TRUE(err.empty()) << err;
}

TEST_F(Cli, ImageRefusals) {
    std::vector<uint8_t> corrupt = bootImage(4000);
    corrupt[0] = 0xC2;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {"empty.iic", {}, "File Size Strange?"},
        {"short.iic", bootImage(3999), "File Size Strange?"},
        {"long.iic", bootImage(8193), "File Size Strange?"},
        {"corrupt.iic", corrupt, "File Corruption"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run({writeFile(c.name, c.bytes)}), cli::EXIT_IMAGE_REFUSED) << c.name;
        EXPECT_NE(err.find(c.text), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(run({(d_dir / "missing.iic").string()}), cli::EXIT_IMAGE_REFUSED);
    EXPECT_NE(err.find("No such a file"), std::string::npos);
    EXPECT_TRUE(stack->scope().transfers().empty()) << "no device touched";
}

TEST_F(Cli, NoOscilloscope) {
    stack = std::make_unique<test::SimStack>(0);
    EXPECT_EQ(run({writeFile("fw.iic", bootImage(4000))}), cli::EXIT_NO_DEVICE);
    EXPECT_NE(err.find("USB initialize Failed"), std::string::npos);
}

TEST_F(Cli, FailedWriteNamesTheAddressAndStops) {
    const auto image = bootImage(4000);
    const std::string path = writeFile("fw.iic", image);
    sim::Faults faults;
    faults.unplugAfter = 14 + 2000;  // the open's 14 transfers, then 2000 bytes
    stack->scope().setFaults(faults);
    EXPECT_EQ(run({path}), cli::EXIT_WRITE_FAILED);
    EXPECT_NE(err.find("address 0x07D0 (2000)"), std::string::npos) << err;
    EXPECT_NE(err.find("Do not power off or unplug"), std::string::npos);
    EXPECT_NE(err.find("Run the update again"), std::string::npos);
}

TEST_F(Cli, InterruptStopsAfterTheByteInFlight) {
    const std::string path = writeFile("fw.iic", bootImage(4000));
    std::atomic<bool> interrupted{false};
    stack->scope().onEepromWrite([&](uint16_t address, std::span<const uint8_t>) {
        if (address == 2999) interrupted = true;
        return true;
    });
    EXPECT_EQ(run({path}, &interrupted), cli::EXIT_INTERRUPTED);
    EXPECT_NE(err.find("Interrupted after 3000 of 7168 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("Do not power off or unplug"), std::string::npos);
    const auto e = eeprom();
    EXPECT_EQ(e[2999], bootImage(4000)[2999]);
    EXPECT_EQ(e[3000], 0xFF);
}

TEST_F(Cli, OnlyChangedFinishesAnInterruptedUpdate) {
    const auto image = bootImage(6000);
    const std::string path = writeFile("fw.iic", image);
    std::atomic<bool> interrupted{false};
    stack->scope().onEepromWrite([&](uint16_t address, std::span<const uint8_t>) {
        if (address == 4999) interrupted = true;
        return true;
    });
    ASSERT_EQ(run({path}, &interrupted), cli::EXIT_INTERRUPTED);
    stack->scope().onEepromWrite(nullptr);
    stack->scope().clearLog();

    EXPECT_EQ(run({"--only-changed", path}), cli::EXIT_DONE) << err;
    EXPECT_EQ(eeprom(), filled(image));
    // Address 0 and the addresses from 5000 on whose contents differ from 0xFF.
    size_t differing = 1;
    for (size_t a = 5000; a < 7168; ++a) differing += filled(image)[a] != 0xFF;
    size_t writes = 0;
    for (const auto& t : stack->scope().transfers()) writes += t.setup[1] == 0xD1;
    EXPECT_EQ(writes, differing);
    EXPECT_NE(out.find("Wrote " + std::to_string(differing) + " of 7168 bytes"), std::string::npos)
        << out;
}

TEST_F(Cli, VerifyCatchesACorruptedByte) {
    sim::Faults faults;
    faults.corruptAddress = 1234;
    stack->scope().setFaults(faults);
    const auto image = bootImage(4000);
    EXPECT_EQ(run({writeFile("fw.iic", image)}), cli::EXIT_VERIFY_FAILED);
    char expected[96];
    std::snprintf(expected, sizeof(expected), "address 0x04D2 (1234) holds 0x%02X, the image has 0x%02X",
                  image[1234] ^ 1, image[1234]);
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_NE(err.find("1 byte differ"), std::string::npos);
}

TEST_F(Cli, BackupHoldsTheFormerContentsAndIsNeverOverwritten) {
    std::array<uint8_t, 8192> former;
    for (size_t i = 0; i < former.size(); ++i) former[i] = static_cast<uint8_t>(i ^ 0x5A);
    stack->scope().setEeprom(former);
    const std::string image = writeFile("fw.iic", bootImage(4000));
    const std::string backup = (d_dir / "backup.bin").string();
    ASSERT_EQ(run({"--backup", backup, image}), cli::EXIT_DONE) << err;
    std::ifstream in(backup, std::ios::binary);
    std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(saved.size(), 8192u);
    EXPECT_EQ(saved[0], 0xB2);
    EXPECT_TRUE(std::equal(saved.begin() + 1, saved.end(), former.begin() + 1));
    EXPECT_NE(out.find("address 0 cannot be read back; the file holds 0xB2 there"), std::string::npos);

    stack->scope().clearLog();
    EXPECT_EQ(run({"--backup", backup, image}), cli::EXIT_USAGE);
    EXPECT_NE(err.find("exists: not overwritten"), std::string::npos);
    EXPECT_TRUE(stack->scope().transfers().empty());
    std::ifstream again(backup, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
              saved);
}

TEST_F(Cli, InfoDescribesWithoutADevice) {
    EXPECT_EQ(run({"--info", writeFile("good.iic", bootImage(4000))}), cli::EXIT_DONE);
    EXPECT_NE(out.find("4000 bytes"), std::string::npos);
    EXPECT_NE(out.find("vendor 0x0DA8, product 0x0001"), std::string::npos);
    EXPECT_NE(out.find("4 bytes to 0x0000"), std::string::npos) << out;
    EXPECT_NE(out.find("record chain: complete"), std::string::npos);
    EXPECT_NE(out.find("update: accepted"), std::string::npos);

    auto cut = bootImage(12);  // the first record's data runs past the end
    EXPECT_EQ(run({"--info", writeFile("cut.iic", cut)}), cli::EXIT_DONE);
    EXPECT_NE(out.find("DAMAGED"), std::string::npos) << out;
    EXPECT_NE(out.find("update: refused: File Size Strange?"), std::string::npos);

    EXPECT_EQ(run({"--info", writeFile("long.iic", bootImage(8000))}), cli::EXIT_DONE);
    EXPECT_NE(out.find("would not be written: 832"), std::string::npos) << out;
    EXPECT_TRUE(stack->scope().transfers().empty());
}

TEST_F(Cli, ListsEveryOscilloscope) {
    const struct {
        int scopes;
        size_t lines;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}};
    for (const auto& c : cases) {
        stack.reset();
        stack = std::make_unique<test::SimStack>(c.scopes);
        EXPECT_EQ(run({"--list"}), cli::EXIT_DONE);
        size_t lines = 0;
        for (size_t at = 0; (at = out.find("0da8:0001", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, c.lines) << out;
        if (c.scopes == 0) {
            EXPECT_NE(out.find("No oscilloscope found."), std::string::npos);
        }
    }
}

TEST(CliOptions, UsageErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {}, {"--bogus", "x.iic"}, {"a.iic", "b.iic"}, {"--backup"}, {"--list", "x.iic"}};
    for (const auto& args : bad) {
        cli::Options options;
        std::string error;
        EXPECT_FALSE(cli::parseOptions(args, options, error)) << args.size();
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
