// The command-line updater against simulated oscilloscopes, in process:
// what it prints, what it writes and what it refuses.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/bytes.h"
#include "tests/support/cli_context.h"
#include "tests/support/fake_logind.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sim_stack.h"
#include "tools/common/firmware_image.h"
#include "tools/common/sha256.h"
#include "tools/romwrite-cli/cli.h"
#include "tools/romwrite-cli/commands.h"

namespace {

// A boot image: header, one load record, the last record, then filler.
std::vector<uint8_t> bootImage(size_t size, uint16_t vendor = 0x0DA8, uint16_t product = 0x0001) {
    // The first byte is 0xB2, then vendor and product, each low byte first; the bytes after them
    // are taken as they stand.
    std::vector<uint8_t> image = {0xB2, uint8_t(vendor), uint8_t(vendor >> 8), uint8_t(product),
                                  uint8_t(product >> 8), 0x00, 0x00,
                                  0x00, 0x04, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44,
                                  0x80, 0x01, 0x7F, 0x92, 0x00};
    // Filler byte i is i * 13 cut to a byte, so neighbouring addresses mostly hold different
    // values; resize also cuts the 20-byte header when size is below 20, as bootImage(12) uses.
    for (size_t i = image.size(); i < size; ++i) image.push_back(static_cast<uint8_t>(i * 13));
    image.resize(size);
    return image;
}

// The text with its lines joined: messages are wrapped to fit 80 columns.
std::string joined(std::string text) {
    // A wrapped message turns into one line: "run:\n  romwrite-cli" becomes "run:   romwrite-cli",
    // with three spaces, which the journal tests search for.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Counts occurrences that do not overlap: the search resumes past each match, so "aa" is found
    // once in "aaa".
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

class Cli : public ::testing::Test {
protected:
    std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        // Returns the path written, which the tests pass on as the image argument.
        return d_dir.write(name, std::string(bytes.begin(), bytes.end()));
    }

    // Runs the updater with these arguments; out and err are kept.
    int run(std::vector<std::string> args, const std::atomic<bool>* interrupted = nullptr,
            cli::Terminal terminal = {}, const std::string& self = "") {
        cli::Options options;
        std::string error;
        // Options are parsed first, as the program would; a refusal returns EXIT_USAGE with the
        // parser's message in err, and out keeps whatever the previous run left in it.
        if (!cli::parseOptions(args, options, error)) {
            err = error;
            return cli::EXIT_USAGE;
        }
        char* outText = nullptr;
        char* errText = nullptr;
        size_t outSize = 0, errSize = 0;
        // open_memstream collects each stream's text in a buffer it allocates; outText and outSize
        // can be read only after the stream is flushed or closed, which is why they are read after
        // the fclose calls.
        FILE* outStream = open_memstream(&outText, &outSize);
        FILE* errStream = open_memstream(&errText, &errSize);
        int code;
        {
            // Output and the context live in this block, so both are destroyed before the streams
            // are closed and the buffers read.
            cli::Output output(outStream, errStream, terminal);
            // With stack reset to null, the context gets no driver at all.
            test::CliContext context(output, stack ? &stack->driver() : nullptr);
            context.ctrlC = interrupted;
            context.program = self;
            context.journalKept = journal;
            context.noJournal = noJournal;
            // Journal, noJournal and sleepLock come from the fixture's fields, so a test sets them
            // before it calls run.
            context.lock = sleepLock;
            code = cli::run(options, context);
        }
        std::fclose(outStream);
        std::fclose(errStream);
        out.assign(outText, outSize);
        err.assign(errText, errSize);
        // Buffers allocated by open_memstream belong to the caller and are released with free.
        std::free(outText);
        std::free(errText);
        return code;
    }

    std::vector<uint8_t> eeprom(size_t i = 0, size_t n = IMAGE_WRITTEN_SIZE) {
        const auto e = stack->scope(i).eeprom();
        // The first n bytes of scope i's EEPROM; by default IMAGE_WRITTEN_SIZE, the 7168 bytes an
        // update writes in the runs here.
        return {e.begin(), e.begin() + static_cast<long>(n)};
    }

    static std::vector<uint8_t> filled(std::vector<uint8_t> image) {
        // Pads an image with 0xFF up to the written size: what the EEPROM should hold after
        // updating with a shorter image, since the loader fills its buffer with 0xFF past the
        // file's end.
        image.resize(IMAGE_WRITTEN_SIZE, 0xFF);
        return image;
    }

    // The EEPROM writes scope i has seen.
    size_t writes(size_t i = 0) {
        size_t n = 0;
        // A transfer counts as one EEPROM write when its request byte setup[1] is 0xD1; a full
        // update counts 7168, one for each address from 0 through 7167.
        for (const auto& t : stack->scope(i).transfers()) n += t.setup[1] == 0xD1;
        return n;
    }

    static QJsonObject json(const std::string& text) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
        // A text that is not JSON fails the test and yields an empty object, so the checks that
        // follow fail too instead of crashing.
        EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
        return doc.object();
    }

    test::ScratchDir d_dir;
    // One simulated oscilloscope unless a test replaces it with SimStack(n) for n of them, 0
    // included.
    std::unique_ptr<test::SimStack> stack = std::make_unique<test::SimStack>();
    std::string out, err;
    // What each run is given besides its arguments: no journal, no sleep
    // lock unless a test asks for them.
    ::Journal journal;
    std::string noJournal;
    std::function<std::unique_ptr<logind::Inhibitor>()> sleepLock;
};

TEST_F(Cli, VerifiedUpdateNamesTheDeviceAndEndsWithThePowerCycle) {
    const auto image = bootImage(5000);
    // A 5000-byte image still writes 7168 addresses: 5000 from the file and 2168 more as 0xFF.
    EXPECT_EQ(run({writeFile("fw.iic", image)}), cli::EXIT_DONE) << err;
    EXPECT_EQ(eeprom(), filled(image));
    EXPECT_EQ(out.find("Updating 0da8:0001 at sim:1 (simulated oscilloscope 1)"), 0u) << out;
    EXPECT_NE(out.find("Do not unplug"), std::string::npos);
    EXPECT_NE(out.find("written 7168 of 7168 bytes (100%)"), std::string::npos) << out;
    // Verification covers addresses 1 to 7167 only, and the output says why address 0 is left out.
    EXPECT_NE(out.find("Verified addresses 1 to 7167: identical to the image.\n(Address 0 cannot be "
                       "read back.)\nPower-cycle the oscilloscope to start the new firmware.\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(err.empty()) << err;
    // every write carries the update's time limit
    for (const auto& t : stack->scope().transfers()) {
        if (t.setup[1] == 0xD1) {
            ASSERT_EQ(t.timeoutMs, 500u);
        }
    }
}

TEST_F(Cli, QuietPrintsNothing) {
    EXPECT_EQ(run({"-q", writeFile("fw.iic", bootImage(4000))}), cli::EXIT_DONE);
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_TRUE(err.empty()) << err;
}

TEST_F(Cli, ImageRefusalsTouchNoDevice) {
    std::vector<uint8_t> corrupt = bootImage(4000);
    corrupt[0] = 0xC2;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {"empty.iic", {}, "empty.iic: File Size Strange? (0 bytes; an image has 4000 to 8192)"},
        {"short.iic", bootImage(3999), "short.iic: File Size Strange? (3999 bytes; an image has 4000 to 8192)"},
        {"long.iic", bootImage(8193), "long.iic: File Size Strange? (8193 bytes; an image has 4000 to 8192)"},
        {"corrupt.iic", corrupt,
         "corrupt.iic: File Corruption (the first byte is 0xC2; an image starts with 0xB2)"},
        {"foreign.iic", bootImage(4000, 0x1234, 0x5678),
         "foreign.iic: the image's header names USB 1234:5678: after its next power-up the "
         "oscilloscope would answer as 1234:5678, and this tool (which looks for 0da8:0001 and "
         "0da8:0011) could not find it again to repair it. Nothing was written; --force writes "
         "it all the same."},
        {"other-vendor.iic", bootImage(4000, 0x0DA9, 0x0001), "header names USB 0da9:0001"},
    };
    // Each image is refused before any device is opened; the stack is never replaced in this test,
    // so the check after the loop covers every case.
    for (const auto& c : cases) {
        EXPECT_EQ(run({writeFile(c.name, c.bytes)}), cli::EXIT_IMAGE_REFUSED) << c.name;
        // joined() because the messages are wrapped, and a long one such as the foreign header's
        // spans several lines.
        EXPECT_NE(joined(err).find(c.text), std::string::npos) << c.name << ": " << err;
    }
    // A file that does not exist is refused the same way, with the loader's message after the file
    // name.
    EXPECT_EQ(run({(d_dir / "missing.iic").string()}), cli::EXIT_IMAGE_REFUSED);
    EXPECT_NE(err.find("missing.iic: No such a file"), std::string::npos);
    EXPECT_TRUE(stack->scope().transfers().empty()) << "no device touched";
}

TEST_F(Cli, AForeignHeaderIsWrittenOnlyWhenForcedAndThenWithAWarningFirst) {
    const auto image = bootImage(4000, 0x1234, 0x5678);
    EXPECT_EQ(run({"--force", writeFile("foreign.iic", image)}), cli::EXIT_DONE) << err;
    EXPECT_EQ(eeprom(), filled(image));
    // With --force the warning comes first, at position 0 of err, and the image is then written
    // whole.
    EXPECT_EQ(err.find("warning: the image's header names USB 1234:5678"), 0u) << err;
}

TEST_F(Cli, TheOtherProductsHeaderIsWrittenWithANote) {
    // The 0da8:0011 header is the other product this tool looks for, so it is written without
    // --force, with a note on out.
    const auto image = bootImage(4000, 0x0DA8, 0x0011);
    EXPECT_EQ(run({writeFile("fw.iic", image)}), cli::EXIT_DONE) << err;
    EXPECT_NE(joined(out).find("Note: after its next power-up the oscilloscope answers as 0da8:0011 "
                               "(it is 0da8:0001 now); romwrite finds it as either. "),
              std::string::npos)
        << out;
    EXPECT_EQ(eeprom(), filled(image));
}

TEST_F(Cli, BytesPastTheWrittenRangeAreNamedBeforeAndAfter) {
    auto image = bootImage(8192);
    // The image's bytes past 7167 are all 0xFF except two, at 7200 and 8191, so the note counts 2.
    std::fill(image.begin() + 7168, image.end(), 0xFF);
    image[7200] = 0x01;
    image[8191] = 0x02;
    EXPECT_EQ(run({writeFile("fw.iic", image)}), cli::EXIT_DONE) << err;
    EXPECT_NE(joined(out).find("The image holds 2 bytes past address 7167 that are not 0xFF; the "
                               "update never writes them."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("identical to the image's first 7168 bytes"), std::string::npos) << out;
    // Address 7200 keeps the simulated EEPROM's 0xFF: the update stops at 7167.
    EXPECT_EQ(stack->scope().eeprom()[7200], 0xFF) << "never written";
}

TEST_F(Cli, NoOscilloscope) {
    // A stack with no oscilloscope at all.
    stack = std::make_unique<test::SimStack>(0);
    EXPECT_EQ(run({writeFile("fw.iic", bootImage(4000))}), cli::EXIT_NO_DEVICE);
    EXPECT_NE(err.find("USB initialize Failed: no oscilloscope found."), std::string::npos) << err;
}

// Several attached: nothing is touched until one is named, and then only it.
TEST_F(Cli, SeveralOscilloscopesNeedAChoiceAndOnlyTheChosenIsWritten) {
    stack = std::make_unique<test::SimStack>(3);
    const std::string path = writeFile("fw.iic", bootImage(4000));
    // Three found and none named: the run refuses with the list on err, and none of the three has
    // seen a single transfer.
    EXPECT_EQ(run({path}), cli::EXIT_NO_DEVICE);
    EXPECT_EQ(err,
              "3 oscilloscopes found; choose one with --device LOCATION (or --all):\n"
              "  0da8:0001  sim:1  simulated oscilloscope 1\n"
              "  0da8:0001  sim:2  simulated oscilloscope 2\n"
              "  0da8:0001  sim:3  simulated oscilloscope 3\n");
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(stack->scope(i).transfers().empty()) << i;

    // A location that matches none lists what was found instead, starting with sim:1.
    EXPECT_EQ(run({"-d", "sim:9", path}), cli::EXIT_NO_DEVICE);
    EXPECT_EQ(err.find("no oscilloscope at sim:9; found:\n  0da8:0001  sim:1"), 0u) << err;

    EXPECT_EQ(run({"--device=sim:2", path}), cli::EXIT_DONE) << err;
    EXPECT_EQ(writes(0), 0u);
    // Only sim:2, index 1, is written, each of its 7168 addresses once.
    EXPECT_EQ(writes(1), 7168u);
    EXPECT_EQ(writes(2), 0u);
    EXPECT_TRUE(stack->scope(0).transfers().empty()) << "not even opened";
    EXPECT_NE(out.find("Updating 0da8:0001 at sim:2"), std::string::npos);
}

TEST_F(Cli, FailedWriteNamesTheAddressAndHowToFinish) {
    const std::string path = writeFile("fw.iic", bootImage(4000));
    sim::Faults faults;
    faults.unplugAfter = 14 + 2000;  // the open's 14 transfers, then 2000 bytes
    stack->scope().setFaults(faults);
    // Transfer 2015 is where the device goes away: after D0, 13 port writes and 2000 EEPROM writes
    // for addresses 0 to 1999, the write of address 2000, 0x07D0, fails.
    EXPECT_EQ(run({path}), cli::EXIT_WRITE_FAILED);
    EXPECT_NE(err.find("USB Update Fw Failed: the write to address 0x07D0 (2000) failed."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Do not power off or unplug"), std::string::npos);
    // The command names the device and adds --only-changed, so the next run rewrites only what
    // differs.
    EXPECT_NE(err.find("To finish the update, run:\n  romwrite-cli --device sim:1 --only-changed " + path +
                       "\n"),
              std::string::npos)
        << err;
}

TEST_F(Cli, InterruptStopsAfterTheByteInFlight) {
    const std::string path = writeFile("fw.iic", bootImage(4000));
    std::atomic<bool> interrupted{false};
    stack->scope().onEepromWrite([&](uint16_t address, std::span<const uint8_t>) {
        // The flag is set while address 2999 is being written; the run looks at it only after that
        // byte, so 3000 bytes, 0 through 2999, are written and address 3000 keeps its 0xFF.
        if (address == 2999) interrupted = true;
        return true;
    });
    EXPECT_EQ(run({path}, &interrupted), cli::EXIT_INTERRUPTED);
    EXPECT_NE(err.find("Interrupted after 3000 of 7168 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("--only-changed"), std::string::npos);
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
    // The hook is removed and the log cleared, so writes() below counts the second run alone.
    stack->scope().onEepromWrite(nullptr);
    stack->scope().clearLog();

    EXPECT_EQ(run({"--only-changed", path}), cli::EXIT_DONE) << err;
    EXPECT_EQ(eeprom(), filled(image));
    // Address 0 and the addresses from 5000 on whose contents differ from 0xFF.
    size_t differing = 1;
    // Bytes 5000 to 5999 are filler and count where they are not 0xFF; from 6000 on, the filled
    // image and the untouched EEPROM are both 0xFF.
    for (size_t a = 5000; a < 7168; ++a) differing += filled(image)[a] != 0xFF;
    EXPECT_EQ(writes(), differing);
    EXPECT_NE(out.find("Wrote " + std::to_string(differing) + " of 7168 bytes"), std::string::npos)
        << out;
}

TEST_F(Cli, VerifyCatchesACorruptedByte) {
    sim::Faults faults;
    faults.corruptAddress = 1234;
    // The simulated scope returns the byte at 1234 with its low bit flipped, image[1234] ^ 1, as
    // the expected message shows; 1234 is 0x04D2.
    stack->scope().setFaults(faults);
    const auto image = bootImage(4000);
    EXPECT_EQ(run({writeFile("fw.iic", image)}), cli::EXIT_VERIFY_FAILED);
    char expected[96];
    std::snprintf(expected, sizeof(expected), "address 0x04D2 (1234) holds 0x%02X, the image has 0x%02X",
                  image[1234] ^ 1, image[1234]);
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    // The message ends with how many bytes differ: here only the one.
    EXPECT_NE(err.find(";\n1 byte differs.\n"), std::string::npos) << err;
}

// A read that brings fewer bytes than asked is a failed read, wherever a
// read decides something: nothing is written from it, nothing saved.
TEST_F(Cli, AShortEepromReadIsAFailedRead) {
    const std::string path = writeFile("fw.iic", bootImage(4000));
    sim::Faults faults;
    // Every EEPROM read now brings 0 bytes; the first read of a run is the 64-byte block at
    // address 1, since address 0 cannot be read.
    faults.eepromReadLength = 0;
    stack->scope().setFaults(faults);
    const std::string backup = (d_dir / "backup.bin").string();
    const struct {
        std::vector<std::string> args;
        int code;
        const char* text;
        size_t writes;
    } cases[] = {
        {{"--backup", backup, path}, cli::EXIT_WRITE_FAILED,
         "Reading the EEPROM failed at address 0x0001 (1): the device answered 0 of 64 bytes. "
         "Nothing was written, and no backup saved.",
         0},
        {{"--only-changed", path}, cli::EXIT_WRITE_FAILED,
         "Reading the EEPROM failed at address 0x0001 (1): the device answered 0 of 64 bytes. "
         "Nothing was written.",
         0},
        {{"--dry-run", path}, cli::EXIT_WRITE_FAILED, "the device answered 0 of 64 bytes", 0},
        {{path}, cli::EXIT_VERIFY_FAILED,
         "Verify: reading address 0x0001 (1) failed: the device answered 0 of 64 bytes.", 7168},
    };
    for (const auto& c : cases) {
        // The log is cleared for each case, so writes() counts that case alone.
        stack->scope().clearLog();
        EXPECT_EQ(run(c.args), c.code) << c.args[0];
        EXPECT_NE(joined(err).find(c.text), std::string::npos) << c.args[0] << ": " << err;
        EXPECT_EQ(writes(), c.writes) << c.args[0];
    }
    // None of the failed reads has left a backup file behind.
    EXPECT_FALSE(std::filesystem::exists(backup));

    faults.eepromReadLength = 63;  // one short is short too
    stack->scope().setFaults(faults);
    EXPECT_EQ(run({"--dry-run", path}), cli::EXIT_WRITE_FAILED);
    EXPECT_NE(joined(err).find("the device answered 63 of 64 bytes"), std::string::npos) << err;
}

TEST_F(Cli, DryRunReportsTheDifferencesAndWritesNothing) {
    const auto image = bootImage(4000);
    auto contents = stack->scope().eeprom();
    // The EEPROM holds the image with two bytes changed, at 100 (0x0064) and at 3000, so exactly 2
    // of addresses 1 to 7167 differ and the lower one is named first.
    std::copy(image.begin(), image.end(), contents.begin());
    contents[100] ^= 0xFF;
    contents[3000] ^= 0x01;
    stack->scope().setEeprom(contents);
    EXPECT_EQ(run({"-n", writeFile("fw.iic", image)}), cli::EXIT_DONE) << err;
    EXPECT_EQ(writes(), 0u);
    EXPECT_NE(out.find("Dry run: 2 of the addresses 1 to 7167 differ from the image.\nThe first is "
                       "0x0064 (100)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Nothing was written."), std::string::npos);

    // The same dry run as one JSON document, still without a write.
    EXPECT_EQ(run({"-n", "--json", writeFile("fw.iic", image)}), cli::EXIT_DONE) << err;
    const QJsonObject doc = json(out);
    EXPECT_EQ(doc["dry_run"].toBool(), true);
    EXPECT_EQ(doc["differing"].toInt(), 2);
    EXPECT_EQ(doc["first_difference"].toObject()["address"].toInt(), 100);
    EXPECT_EQ(doc["device"].toObject()["location"].toString(), "sim:1");
    EXPECT_EQ(doc["exit_code"].toInt(), 0);
    EXPECT_EQ(writes(), 0u);
}

TEST_F(Cli, JsonIsOneDocumentOnStdoutAndMessagesGoToStderr) {
    EXPECT_EQ(run({"--json", writeFile("fw.iic", bootImage(4000))}), cli::EXIT_DONE) << err;
    const QJsonObject doc = json(out);
    EXPECT_EQ(doc["bytes_written"].toInt(), 7168);
    EXPECT_EQ(doc["verified"].toBool(), true);
    EXPECT_TRUE(doc["first_difference"].isNull());
    EXPECT_EQ(doc["exit_code"].toInt(), 0);
    EXPECT_NE(err.find("Verified addresses 1 to 7167"), std::string::npos) << err;

    sim::Faults faults;
    // transferCount() runs on from the first run, whose log was not cleared, so the limit is that
    // count plus the open's 14 transfers plus 100 writes: addresses 0 to 99 are written and the
    // write of 100, 0x0064, fails.
    faults.unplugAfter = stack->scope().transferCount() + 14 + 100;
    stack->scope().setFaults(faults);
    EXPECT_EQ(run({"--json", writeFile("fw.iic", bootImage(4000))}), cli::EXIT_WRITE_FAILED);
    const QJsonObject failed = json(out);
    EXPECT_EQ(failed["bytes_written"].toInt(), 100);
    EXPECT_TRUE(failed["verified"].isNull());
    // 3 is the exit code this write failure gives, and the JSON repeats it.
    EXPECT_EQ(failed["exit_code"].toInt(), 3);
    EXPECT_EQ(failed["error"].toString(), "the write to address 0x0064 (100) failed");

    stack = std::make_unique<test::SimStack>(2);
    // --list takes no image; the JSON lists both simulated scopes.
    EXPECT_EQ(run({"--list", "--json"}), cli::EXIT_DONE);
    const QJsonArray listed = json(out)["oscilloscopes"].toArray();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[1].toObject()["location"].toString(), "sim:2");
    EXPECT_EQ(listed[1].toObject()["product"].toString(), "0001");

    EXPECT_EQ(run({"--info", "--json", writeFile("fw.iic", bootImage(4000))}), cli::EXIT_DONE);
    // The --info JSON holds no "peak_memory" key anywhere in its text.
    EXPECT_EQ(out.find("peak_memory"), std::string::npos);
    const QJsonObject info = json(out);
    EXPECT_EQ(info["size"].toInt(), 4000);
    EXPECT_EQ(info["vendor"].toString(), "0da8");
    EXPECT_EQ(info["update"].toString(), "accepted");
}

TEST_F(Cli, BackupHoldsTheFormerContentsAndIsNeverOverwritten) {
    std::array<uint8_t, sim::EEPROM_SIZE> former;
    // Former contents, i ^ 0x5A, differ from the image, so the backup shows what the EEPROM held
    // before the update.
    for (size_t i = 0; i < former.size(); ++i) former[i] = static_cast<uint8_t>(i ^ 0x5A);
    stack->scope().setEeprom(former);
    const std::string image = writeFile("fw.iic", bootImage(4000));
    const std::string backup = (d_dir / "backup.bin").string();
    ASSERT_EQ(run({"--backup", backup, image}), cli::EXIT_DONE) << err;
    const std::vector<uint8_t> saved = test::readFile(backup);
    // The backup holds all 8192 bytes of the EEPROM, not only the 7168 an update writes; byte 0 is
    // 0xB2 because address 0 cannot be read back.
    ASSERT_EQ(saved.size(), 8192u);
    EXPECT_EQ(saved[0], 0xB2);
    EXPECT_TRUE(std::equal(saved.begin() + 1, saved.end(), former.begin() + 1));
    EXPECT_NE(out.find("Address 0 cannot be read back: the file holds 0xB2 there"), std::string::npos);

    stack->scope().clearLog();
    // A backup file that exists stops the run before any transfer, and the file keeps its bytes.
    EXPECT_EQ(run({"--backup", backup, image}), cli::EXIT_USAGE);
    EXPECT_NE(err.find("exists: not overwritten"), std::string::npos);
    EXPECT_TRUE(stack->scope().transfers().empty());
    EXPECT_EQ(test::readFile(backup), saved);

    // A backup that cannot be written says why, and nothing is written.
    stack->scope().clearLog();
    // A backup path whose directory does not exist is a usage error, and the device gets no write.
    EXPECT_EQ(run({"--backup", (d_dir / "no/such/dir.bin").string(), image}), cli::EXIT_USAGE);
    EXPECT_NE(joined(err).find("dir.bin: No such file or directory; nothing written to the device."),
              std::string::npos)
        << err;
    EXPECT_EQ(writes(), 0u);
}

TEST_F(Cli, InfoDescribesWithoutADeviceAndSaysWhetherTheUpdateTakesIt) {
    EXPECT_EQ(run({"--info", writeFile("good.iic", bootImage(4000))}), cli::EXIT_DONE);
    EXPECT_NE(out.find("4000 bytes"), std::string::npos);
    EXPECT_NE(out.find("vendor 0x0DA8, product 0x0001"), std::string::npos);
    EXPECT_NE(out.find("4 bytes to 0x0000"), std::string::npos) << out;
    EXPECT_NE(out.find("record chain: complete"), std::string::npos);
    EXPECT_NE(out.find("update: accepted"), std::string::npos);

    auto cut = bootImage(12);  // the first record's data runs past the end
    // A 12-byte image is reported as DAMAGED and refused for its size.
    EXPECT_EQ(run({"--info", writeFile("cut.iic", cut)}), cli::EXIT_IMAGE_REFUSED);
    EXPECT_NE(out.find("DAMAGED"), std::string::npos) << out;
    EXPECT_NE(out.find("update: refused: File Size Strange?"), std::string::npos);

    EXPECT_EQ(run({"--info", writeFile("foreign.iic", bootImage(4000, 0x1234, 0x5678))}),
              cli::EXIT_IMAGE_REFUSED);
    EXPECT_NE(out.find("update: refused: the image's header names USB 1234:5678"), std::string::npos);

    EXPECT_EQ(run({"--info", writeFile("long.iic", bootImage(8000))}), cli::EXIT_DONE);
    // 8000 - 7168 = 832 bytes lie past the written range.
    EXPECT_NE(out.find("would not be written: 832"), std::string::npos) << out;
    // A directory given as the image is refused, with no device touched in this test at all.
    EXPECT_EQ(run({"--info", d_dir.path().string()}), cli::EXIT_IMAGE_REFUSED);
    EXPECT_NE(err.find("is a directory, not an image file"), std::string::npos) << err;
    EXPECT_TRUE(stack->scope().transfers().empty());
}

// --all's table names a child that never started for what it is.
TEST_F(Cli, AllCallsAChildThatNeverStartedCouldNotBeStarted) {
    stack = std::make_unique<test::SimStack>(2);
    const std::string path = writeFile("fw.iic", bootImage(4000));
    // The program --all would start for each device is given as a path that does not exist, so
    // neither of the two children starts, and with nothing written no resume advice is printed.
    EXPECT_EQ(run({"--all", path}, nullptr, {}, (d_dir / "no-such-program").string()), cli::EXIT_NO_DEVICE);
    EXPECT_EQ(count(out, "  could not be started  "), 2u) << out;
    EXPECT_NE(err.find("sim:1: could not be started: No such file or directory"), std::string::npos) << err;
    EXPECT_EQ(writes(0) + writes(1), 0u);
    EXPECT_EQ(err.find("To finish the update"), std::string::npos) << "nothing was written: " << err;
}

// What --info says of an image the update refuses for its size: that, and
// nothing about what an update would leave out.
TEST_F(Cli, InfoSaysOneThingOfAnImageItRefuses) {
    auto big = bootImage(9000);
    // Bytes past 7167 that are not 0xFF would be named as not written for an image the update
    // takes; this one is refused for its size, so only the refusal is said.
    std::fill(big.begin() + 7168, big.end(), 0x01);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* says;
    } cases[] = {
        {"big.iic", big, "update: refused: File Size Strange? (9000 bytes; an image has 4000 to 8192)"},
        {"empty.iic", {}, "update: refused: File Size Strange? (0 bytes; an image has 4000 to 8192)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run({"--info", writeFile(c.name, c.bytes)}), cli::EXIT_IMAGE_REFUSED) << c.name;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("not written"), std::string::npos) << out;
        EXPECT_EQ(out.find("does not write"), std::string::npos) << out;
        EXPECT_EQ(run({"--info", "--json", writeFile(c.name, c.bytes)}), cli::EXIT_IMAGE_REFUSED);
        EXPECT_FALSE(json(out).contains("bytes_not_written")) << out;
    }
    EXPECT_EQ(run({"--info", writeFile("empty.iic", {})}), cli::EXIT_IMAGE_REFUSED);
    // An empty file has no first byte, so no format byte is described, in text or JSON.
    EXPECT_EQ(out.find("format byte"), std::string::npos) << "an empty file has none: " << out;
    EXPECT_EQ(run({"--info", "--json", writeFile("empty.iic", {})}), cli::EXIT_IMAGE_REFUSED);
    EXPECT_FALSE(json(out).contains("format")) << out;
}

// --read: all 8192 bytes into a new file, address 0 as the backup stores it.
TEST_F(Cli, ReadSavesTheWholeEepromIntoANewFile) {
    std::array<uint8_t, sim::EEPROM_SIZE> contents;
    // Contents i * 7 + 3, unlike any image, so the saved file shows they came from the EEPROM.
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i * 7 + 3);
    stack->scope().setEeprom(contents);
    const std::string file = (d_dir / "dump.bin").string();
    ASSERT_EQ(run({"--read", file}), cli::EXIT_DONE) << err;
    const std::vector<uint8_t> saved = test::readFile(file);
    ASSERT_EQ(saved.size(), 8192u);
    EXPECT_EQ(saved[0], 0xB2);
    EXPECT_TRUE(std::equal(saved.begin() + 1, saved.end(), contents.begin() + 1));
    EXPECT_EQ(out, "Reading 0da8:0001 at sim:1 (simulated oscilloscope 1)\nSaved the EEPROM's 8192 bytes to " +
                       file +
                       ".\nAddress 0 cannot be read back: the file holds 0xB2 there, as every image "
                       "does.\n");
    EXPECT_EQ(writes(), 0u);

    // A second --read to the same file is refused with EXIT_USAGE; the JSON still names the mode
    // and the error.
    EXPECT_EQ(run({"--read", file, "--json"}), cli::EXIT_USAGE);
    const QJsonObject refused = json(out);
    EXPECT_EQ(refused["mode"].toString(), "read");
    EXPECT_EQ(refused["error"].toString().toStdString(), file + " exists");
    EXPECT_EQ(test::readFile(file), saved) << "never overwritten";

    // A link is never followed, also one that leads nowhere yet.
    const std::string link = (d_dir / "link.bin").string();
    // The link points to a file that does not exist; the link itself counts as existing, and the
    // target is never created.
    std::filesystem::create_symlink(d_dir / "target.bin", link);
    stack->scope().clearLog();
    EXPECT_EQ(run({"--read", link}), cli::EXIT_USAGE);
    EXPECT_NE(err.find("link.bin exists: not overwritten"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(d_dir / "target.bin"));
    EXPECT_TRUE(stack->scope().transfers().empty());

    const std::string second = (d_dir / "second.bin").string();
    EXPECT_EQ(run({"--read", second, "--json"}), cli::EXIT_DONE) << err;
    EXPECT_EQ(json(out)["file"].toString().toStdString(), second);
    EXPECT_EQ(json(out)["saved"].toBool(), true);
    EXPECT_EQ(json(out)["exit_code"].toInt(), 0);

    sim::Faults faults;
    // Reads bring 10 of 64 bytes, so nothing is saved and the file is never created.
    faults.eepromReadLength = 10;
    stack->scope().setFaults(faults);
    const std::string short_ = (d_dir / "short.bin").string();
    EXPECT_EQ(run({"--read", short_}), cli::EXIT_WRITE_FAILED);
    EXPECT_NE(joined(err).find("Reading the EEPROM failed at address 0x0001 (1): the device answered "
                               "10 of 64 bytes. Nothing was saved."),
              std::string::npos)
        << err;
    EXPECT_FALSE(std::filesystem::exists(short_));
}

// --verify-only: is this oscilloscope on this image? Nothing is written.
TEST_F(Cli, VerifyOnlyComparesAndWritesNothing) {
    const auto image = bootImage(5000);
    const std::string path = writeFile("fw.iic", image);
    auto contents = stack->scope().eeprom();
    std::copy(image.begin(), image.end(), contents.begin());
    // The EEPROM now equals the filled image: the image in 0 to 4999 and 0xFF through 7167.
    std::fill(contents.begin() + 5000, contents.begin() + 7168, 0xFF);
    stack->scope().setEeprom(contents);
    EXPECT_EQ(run({"--verify-only", path}), cli::EXIT_DONE) << err;
    EXPECT_EQ(out, "Verifying 0da8:0001 at sim:1 (simulated oscilloscope 1)\nVerified addresses 1 to "
                   "7167: identical to the image.\n(Address 0 cannot be read back.)\n");
    EXPECT_EQ(writes(), 0u);

    contents[100] ^= 0x10;
    // Two differences, at 100 and 7000, both inside 1 to 7167: the message names the lower one and
    // counts 2, with no advice since nothing was written.
    contents[7000] = 0;
    stack->scope().setEeprom(contents);
    EXPECT_EQ(run({"--verify-only", path}), cli::EXIT_VERIFY_FAILED);
    EXPECT_EQ(err, cli::format("Verify FAILED: address 0x0064 (100) holds 0x%02X, the image has 0x%02X;\n2 "
                          "bytes differ.\n",
                          image[100] ^ 0x10, image[100]))
        << "nothing was written: no advice";
    EXPECT_EQ(run({"--verify-only", "--json", path}), cli::EXIT_VERIFY_FAILED);
    EXPECT_EQ(json(out)["verified"].toBool(true), false);
    EXPECT_EQ(json(out)["differing"].toInt(), 2);
    EXPECT_EQ(json(out)["first_difference"].toObject()["address"].toInt(), 100);
    EXPECT_EQ(writes(), 0u);

    // Comparing with an image of another header writes nothing: it is not refused.
    const std::string foreign = writeFile("foreign.iic", bootImage(5000, 0x1234, 0x5678));
    // A foreign header is compared, not refused, and simply differs from the EEPROM.
    EXPECT_EQ(run({"--verify-only", foreign}), cli::EXIT_VERIFY_FAILED);
    // A 100-byte image is below 4000 and refused for its size, before any comparison.
    EXPECT_EQ(run({"--verify-only", writeFile("short.iic", bootImage(100))}), cli::EXIT_IMAGE_REFUSED);
    EXPECT_EQ(writes(), 0u);
}

// Each failure is worded once: what JSON's "error" says is what the message
// says, and the exit code goes with it. And every closing line fits 80
// columns (the image's own name aside).
TEST_F(Cli, EachOutcomeIsWordedOnceAndFitsTheLine) {
    const std::string path = writeFile("fw.iic", bootImage(5000));
    // The scratch directory with its slash is removed from err before lines are measured, so the
    // long test path does not count against the 79.
    const std::string dir = d_dir.path().string() + "/";
    const struct {
        const char* what;
        std::vector<std::string> args;
        sim::Faults faults;
        int code;
    } cases[] = {
        {"done", {path}, {}, cli::EXIT_DONE},
        {"write failed", {path}, [] { sim::Faults f; f.unplugAfter = 14 + 300; return f; }(), cli::EXIT_WRITE_FAILED},
        {"verify mismatch", {path}, [] { sim::Faults f; f.corruptAddress = 4321; return f; }(), cli::EXIT_VERIFY_FAILED},
        {"verify read failed", {path}, [] { sim::Faults f; f.eepromReadLength = 0; return f; }(),
         cli::EXIT_VERIFY_FAILED},
        {"not verified", {"--no-verify", path}, {}, cli::EXIT_DONE},
        {"read failed", {"--only-changed", path}, [] { sim::Faults f; f.eepromReadLength = 1; return f; }(),
         cli::EXIT_WRITE_FAILED},
        {"open failed", {path}, [] { sim::Faults f; f.refuseD0 = true; return f; }(), cli::EXIT_NO_DEVICE},
        {"no such device", {"-d", "sim:7", path}, {}, cli::EXIT_NO_DEVICE},
        {"image refused", {writeFile("foreign.iic", bootImage(5000, 0x1234, 0x5678))}, {}, cli::EXIT_IMAGE_REFUSED},
        {"dry run", {"-n", path}, {}, cli::EXIT_DONE},
    };
    for (const auto& c : cases) {
        // A fresh stack for each case, so one case's faults and log do not reach the next.
        stack = std::make_unique<test::SimStack>();
        // refuseD0 makes the open fail, which gives EXIT_NO_DEVICE.
        stack->scope().setFaults(c.faults);
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        EXPECT_EQ(run(args), c.code) << c.what << ": " << err;
        const QJsonObject doc = json(out);
        EXPECT_EQ(doc["exit_code"].toInt(), c.code) << c.what;
        const std::string error = doc["error"].toString().toStdString();
        // A missing "error" key reads as an empty string above, so success is checked by the key's
        // absence.
        if (c.code == cli::EXIT_DONE) {
            EXPECT_FALSE(doc.contains("error")) << c.what;
        } else {
            ASSERT_FALSE(error.empty()) << c.what;
            // as a sentence: the first letter may be a capital
            std::string said = joined(err);
            // The first character is skipped, so a capital where the message starts a sentence
            // still matches the JSON's lower-case word.
            EXPECT_NE(said.find(error.substr(1)), std::string::npos) << c.what << ": " << error << " in " << err;
        }
        std::string all = err;
        for (size_t at; (at = all.find(dir)) != std::string::npos;) all.erase(at, dir.size());
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);)
            EXPECT_LE(line.size(), 79u) << c.what << ": " << line;
    }
}

// --json-lines: events as they happen, then the result, each a line of JSON.
TEST_F(Cli, JsonLinesCarryProgressAndTheResult) {
    sim::Faults faults;
    faults.latency = std::chrono::microseconds(100);  // a second of writes: several progress events
    stack->scope().setFaults(faults);
    EXPECT_EQ(run({"--json-lines", writeFile("fw.iic", bootImage(4000))}), cli::EXIT_DONE) << err;
    EXPECT_TRUE(err.empty()) << err;
    std::istringstream in(out);
    std::vector<QJsonObject> events;
    for (std::string line; std::getline(in, line);) events.push_back(json(line));
    // At least one phase event, progress events and the result line.
    ASSERT_GE(events.size(), 4u) << out;
    std::vector<std::string> phases;
    int32_t last = 0, progress = 0;
    for (const QJsonObject& e : events) {
        const std::string event = e["event"].toString().toStdString();
        if (event == "phase") phases.push_back(e["phase"].toString().toStdString());
        if (event == "progress") {
            // Each progress event reports strictly more bytes done than the one before.
            EXPECT_GT(e["done"].toInt(), last);
            EXPECT_EQ(e["total"].toInt(), 7168);
            last = e["done"].toInt();
            ++progress;
        }
    }
    // Exactly two phases, in this order; the open and the read of nothing else count as phases.
    EXPECT_EQ(phases, (std::vector<std::string>{"writing", "verifying"}));
    EXPECT_GT(progress, 2) << "more than the end of the writes: " << out;
    EXPECT_EQ(last, 7168);
    // The result is the last line, after every event.
    const QJsonObject result = events.back();
    EXPECT_EQ(result["event"].toString(), "result");
    EXPECT_EQ(result["outcome"].toString(), "done");
    EXPECT_EQ(result["verified"].toBool(), true);
    EXPECT_EQ(result["exit_code"].toInt(), 0);
}

TEST_F(Cli, ListsEveryOscilloscopeAloneOnStdout) {
    const struct {
        int scopes;
        const char* out;
        const char* err;
    } cases[] = {
        {0, "", "No oscilloscope found.\n"},
        {1, "0da8:0001  sim:1  simulated oscilloscope 1\n", ""},
        {2, "0da8:0001  sim:1  simulated oscilloscope 1\n0da8:0001  sim:2  simulated oscilloscope 2\n",
         ""},
    };
    for (const auto& c : cases) {
        // The old stack is destroyed before the new one is built, so the two never exist at once.
        stack.reset();
        stack = std::make_unique<test::SimStack>(c.scopes);
        EXPECT_EQ(run({"--list"}), cli::EXIT_DONE);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(Cli, VerboseNamesTheStepsAndTwiceEveryTransfer) {
    const std::string path = writeFile("fw.iic", bootImage(4000));
    EXPECT_EQ(run({"-v", path}), cli::EXIT_DONE) << err;
    for (const char* step : {"Scanning for oscilloscopes: 1 found",
                             "Opening the oscilloscope: command D0, then the 13 relay reset writes",
                             "Verifying: reading addresses 1 to 7167 back"})
        EXPECT_NE(out.find(step), std::string::npos) << step;
    // A single -v names the steps but no transfer and no block read.
    EXPECT_EQ(count(out, "transfer: "), 0u);
    EXPECT_EQ(count(out, "read the block at"), 0u) << "the steps alone";

    EXPECT_EQ(run({"-vv", path}), cli::EXIT_DONE) << err;
    // D0, 13 port writes, 7168 EEPROM writes, 112 block reads
    EXPECT_EQ(count(out, "transfer: "), 1u + 13 + 7168 + 112);
    EXPECT_EQ(count(out, "read the block at"), 112u);
    // Verification reads from address 1 in 64-byte blocks, so the 112th block starts at 1 + 111 ×
    // 64 = 7105, 0x1BC1.
    EXPECT_NE(out.find("read the block at 0x1BC1"), std::string::npos);
    // Each -vv transfer line gives the request type, request, value, index and length, then the
    // result.
    EXPECT_NE(out.find("transfer: control 40 D1 value 0x0123 index 0x0000 length 1: ok, 1 bytes, "),
              std::string::npos);
}

// What the user sees on a terminal: one line, redrawn, never wider than the
// terminal.
TEST(ProgressBar, FitsEveryWidthAndKeepsWhatMattersMost) {
    for (const int columns : {200, 80, 60, 40, 30, 20, 12}) {
        const std::string line = cli::Progress::barLine(columns, 3012, 7168, 1010.4);
        // At most columns - 1 characters, leaving the last column free at every width.
        EXPECT_LE(static_cast<int>(line.size()), columns - 1) << columns << ": " << line;
        // 3012 of 7168 is 42%, and the percentage survives even at 12 columns.
        EXPECT_NE(line.find("42%"), std::string::npos) << columns << ": " << line;
    }
    // 80 columns: a 25-wide bar with 10 marks; 4156 bytes left at 1010.4 B/s is about 4.1 s, shown
    // as 0:04.
    EXPECT_EQ(cli::Progress::barLine(80, 3012, 7168, 1010.4),
              "[##########---------------]  42%  3012/7168  1010 B/s  0:04 left  do not unplug");
    // At 40 columns the bar narrows to 11 with 4 marks, and time left and the warning are dropped
    // first.
    EXPECT_EQ(cli::Progress::barLine(40, 3012, 7168, 1010.4), "[####-------]  42%  3012/7168  1010 B/s");
    // At 12 columns only a 4-wide bar with 1 mark and the percentage remain.
    EXPECT_EQ(cli::Progress::barLine(12, 3012, 7168, 1010.4), "[#---]  42%");
    // before the rate is known, neither rate nor time is made up
    EXPECT_EQ(cli::Progress::barLine(80, 0, 7168, 0),
              "[----------------------------------------]   0%  0/7168  do not unplug");
    // 7158 bytes left at 1 B/s is 7158 s: 1 hour, 59 minutes, 18 seconds.
    EXPECT_NE(cli::Progress::barLine(80, 10, 7168, 1.0).find("  1 B/s  1:59:18 left"), std::string::npos);
}

struct OptionCase {
    std::vector<std::string> args;
    const char* error;  // null: accepted
};

TEST(CliOptions, GetoptFormsAndConflicts) {
    // Options follow getopt: short and long forms, "--option=value", joined short flags like -qV,
    // and "--" before an image that starts with a dash.
    const OptionCase cases[] = {
        {{"-d", "usb:1-4", "-n", "fw.iic"}, nullptr},
        {{"--device=usb:1-4", "fw.iic", "-qV"}, nullptr},
        {{"--", "-odd.iic"}, nullptr},
        {{"fw.iic", "--backup=old.bin"}, nullptr},
        {{"-vv", "fw.iic"}, nullptr},
        {{}, "no image given"},
        {{"--bogus", "x.iic"}, "unknown option --bogus"},
        {{"-x", "x.iic"}, "unknown option -x"},
        {{"a.iic", "b.iic"}, "more than one image given"},
        {{"--backup"}, "--backup needs a value"},
        {{"-d"}, "-d needs a value"},
        {{"--list", "x.iic"}, "--list takes no image"},
        {{"--info", "--backup", "b.bin", "x.iic"}, "--info and --backup do not go together"},
        {{"-q", "-v", "x.iic"}, "--quiet and --verbose do not go together"},
        {{"--all", "-d", "sim:1", "x.iic"}, "--all and --device do not go together"},
        {{"-n", "--backup", "b.bin", "x.iic"}, nullptr},
        {{"-n", "--only-changed", "x.iic"}, "--dry-run and --only-changed do not go together"},
        {{"-n", "--all", "x.iic"}, "--dry-run and --all do not go together"},
        {{"--all", "--backup", "b.bin", "x.iic"},
         "--all needs a --backup name containing {} (one file per oscilloscope)"},
        {{"--read", "dump.bin"}, nullptr},
        {{"--read", "dump.bin", "-d", "sim:1", "--json"}, nullptr},
        {{"--read", "dump.bin", "x.iic"}, "--read takes no image"},
        {{"--read"}, "--read needs a value"},
        {{"--read", "a.bin", "--info", "x.iic"}, "--read and --info do not go together"},
        {{"--read", "a.bin", "--backup", "b.bin"}, "--read and --backup do not go together"},
        {{"--all", "--read", "a.bin"}, "--all needs a --read name containing {} (one file per oscilloscope)"},
        {{"--all", "--read", "a-{}.bin"}, nullptr},
        {{"--verify-only", "x.iic"}, nullptr},
        {{"--verify-only", "--all", "x.iic"}, nullptr},
        {{"--verify-only", "--only-changed", "x.iic"}, "--verify-only and --only-changed do not go together"},
        {{"--verify-only", "--force", "x.iic"}, "--verify-only and --force do not go together"},
        {{"--verify-only", "-n", "x.iic"}, "--verify-only and --dry-run do not go together"},
        {{"--verify-only"}, "no image given"},
        {{"--jobs", "2", "x.iic"}, "--jobs goes with --all"},
        {{"--all", "--jobs", "0", "x.iic"}, "--jobs takes a number from 1 to 128"},
        {{"--all", "--jobs=129", "x.iic"}, "--jobs takes a number from 1 to 128"},
        {{"--all", "--jobs", "2x", "x.iic"}, "--jobs takes a number from 1 to 128"},
        {{"--all", "--jobs=128", "x.iic"}, nullptr},
        {{"--json", "--json-lines", "x.iic"}, "--json and --json-lines do not go together"},
        {{"--list", "--json-lines"}, "--list and --json-lines do not go together"},
        {{"--list", "-V"}, nullptr},
        {{"--bogus", "-h"}, "unknown option --bogus"},
        {{"--wait", "x.iic"}, nullptr},
        {{"--wait=30", "-d", "sim:1", "x.iic"}, nullptr},
        {{"--wait=0", "x.iic"}, "--wait takes a number of seconds from 1 to 86400"},
        {{"--wait=1h", "x.iic"}, "--wait takes a number of seconds from 1 to 86400"},
        {{"--list", "--wait"}, "--list and --wait do not go together"},
        {{"--repeat", "--all", "--confirm", "x.iic"}, nullptr},
        {{"--repeat", "--verify-only", "x.iic"}, nullptr},
        {{"--read", "a.bin", "--repeat"}, "--read and --repeat do not go together"},
        {{"--confirm", "--no-verify", "x.iic"}, "--confirm and --no-verify do not go together"},
        {{"--verify-only", "--confirm=30", "x.iic"}, "--verify-only and --confirm do not go together"},
        {{"--confirm=86401", "x.iic"}, "--confirm takes a number of seconds from 1 to 86400"},
        {{"-d", "1-4", "x.iic"},
         "--device takes a location as --list prints it (usb:..., usbip:..., sim:...)"},
        {{"--record", "u.pcap", "-n", "x.iic"}, nullptr},
        {{"--read", "a.bin", "--record=u.pcap"}, nullptr},
        {{"--record", "u.pcap", "--all", "x.iic"}, "--all and --record do not go together"},
        {{"--list", "--record", "u.pcap"}, "--list and --record do not go together"},
        {{"--record=", "x.iic"}, "--record needs a file name"},
    };
    for (const OptionCase& c : cases) {
        cli::Options options;
        std::string error;
        const bool accepted = cli::parseOptions(c.args, options, error);
        // On refusal, error holds the exact message the case expects; an accepted case leaves no
        // requirement on it.
        EXPECT_EQ(accepted, c.error == nullptr) << (c.args.empty() ? "" : c.args[0]) << ": " << error;
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }
    }
    cli::Options options;
    std::string error;
    // -vv gives verbose level 2, and -n sets the mode to dryRun.
    ASSERT_TRUE(cli::parseOptions({"--device=usb:1-4", "fw.iic", "-vv", "-n"}, options, error));
    EXPECT_EQ(options.device, "usb:1-4");
    EXPECT_EQ(options.image, "fw.iic");
    EXPECT_EQ(options.verbose, 2);
    EXPECT_EQ(options.mode, cli::Mode::dryRun);
    // The same Options object is parsed again; its image becomes the name after "--".
    ASSERT_TRUE(cli::parseOptions({"--", "-odd.iic"}, options, error));
    EXPECT_EQ(options.image, "-odd.iic");
}

// The commands made from what was given: a child's of --all, and the one
// that finishes an update.
TEST(CliOptions, CommandsMadeFromTheOptions) {
    cli::Options options;
    std::string error;
    ASSERT_TRUE(cli::parseOptions({"--all", "-v", "--backup", "old-{}.bin", "--confirm=30", "--jobs", "3",
                                   "--force", "--json", "my fw's.iic"},
                                  options, error))
        << error;
    // The child's arguments swap --all for its one device, --json for --json-lines and -v for
    // --verbose; --jobs goes, the backup name given is used as it is, and "--" comes before the
    // image.
    EXPECT_EQ(cli::childArguments(options, "usb:1-4", "old-usb_1-4.bin"),
              (std::vector<std::string>{"--device", "usb:1-4", "--json-lines", "--verbose", "--backup",
                                        "old-usb_1-4.bin", "--confirm=30", "--force", "--", "my fw's.iic"}));
    // With no location, the command keeps --all and --jobs, adds --only-changed, and quotes the
    // name for the shell, the apostrophe as '\''.
    EXPECT_EQ(cli::resumeCommand(options, ""),
              "romwrite-cli --all --confirm=30 --jobs 3 --force --only-changed 'my fw'\\''s.iic'");
    // With a location, --all and --jobs give way to --device, and a location with brackets is
    // quoted too.
    EXPECT_EQ(cli::resumeCommand(options, "usbip:[::1]:3240/1-1"),
              "romwrite-cli --device 'usbip:[::1]:3240/1-1' --confirm=30 --force --only-changed "
              "'my fw'\\''s.iic'");
    ASSERT_TRUE(cli::parseOptions({"--no-verify", "--", "-odd.iic"}, options, error));
    // --no-verify is kept, and an image name starting with a dash gets "--" before it.
    EXPECT_EQ(cli::resumeCommand(options, "sim:1"), "romwrite-cli --device sim:1 --no-verify --only-changed -- -odd.iic");
}

// ---- the sleep lock ----

// logind is asked to keep the machine awake for the writes, and told when
// they are over; where it cannot be asked, -v says so and the update goes on.
TEST_F(Cli, TheSleepLockIsHeldWhileTheEepromIsWritten) {
    const std::string path = writeFile("fw.iic", bootImage(4000));
    // The sleep lock is asked for only when this function is set; every Cli test that does not set
    // it runs without one.
    sleepLock = [] { return std::make_unique<logind::Inhibitor>(); };
    const struct {
        const char* what;
        bool serve;
        const char* says;
        int held;  // locks held while the bytes are written
    } cases[] = {
        {"logind", true, "Holding a sleep lock: logind keeps the machine from sleeping and shutting down until "
                         "the last byte is written", 1},
        {"no logind", false, "No sleep lock (logind is not running): nothing keeps the machine from sleeping or "
                             "shutting down during the write", 0},
    };
    for (const auto& c : cases) {
        // A fake logind that either answers the request or is absent, with no further option
        // given.
        test::FakeLogind logind(test::FakeLogind::Options{c.serve, ""});
        int atFirst = -1, atLast = -1;
        stack->scope().onEepromWrite([&](uint16_t address, std::span<const uint8_t>) {
            // The locks held are sampled at the first and last EEPROM writes, so the lock must
            // cover the whole write.
            if (address == 0) atFirst = logind.locksHeld();
            if (address == 7167) atLast = logind.locksHeld();
            return true;
        });
        EXPECT_EQ(run({"-v", path}), cli::EXIT_DONE) << c.what << ": " << err;
        EXPECT_EQ(atFirst, c.held) << c.what;
        EXPECT_EQ(atLast, c.held) << c.what;
        // The lock is given back once the update is over; waitForLocksHeld waits for the count to
        // reach 0.
        EXPECT_TRUE(logind.waitForLocksHeld(0)) << c.what << ": still held after the update";
        EXPECT_NE(joined(out).find(c.says), std::string::npos) << c.what << ": " << out;
        // One inhibit request when logind answers, and none asked when it does not.
        EXPECT_EQ(logind.calls().size(), c.serve ? 1u : 0u) << c.what;
        if (c.serve) {
            const test::InhibitCall call = logind.calls().at(0);
            EXPECT_EQ(call.what + "|" + call.who + "|" + call.why + "|" + call.mode,
                      "sleep:shutdown:idle|romwrite|updating the oscilloscope's firmware|block");
        }
        EXPECT_EQ(eeprom(), filled(bootImage(4000))) << c.what;
    }
    // Nothing that does not write asks for it.
    test::FakeLogind logind;
    EXPECT_EQ(run({"--dry-run", path}), cli::EXIT_DONE);
    EXPECT_EQ(run({"--verify-only", path}), cli::EXIT_DONE);
    EXPECT_TRUE(logind.calls().empty());
}

// ---- the journal of updates ----

TEST(Sha256, KnownDigests) {
    // Hashes the string's bytes and returns the digest in lower-case hex.
    const auto digest = [](const std::string& text) {
        return sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // the padding in a block of its own, and a million bytes
    EXPECT_EQ(digest(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
    EXPECT_EQ(digest(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

class Journal : public Cli {
protected:
    // Every Journal test keeps its journal in the scratch directory, under state.
    void SetUp() override { journal = ::Journal(state); }

    // The journal's lines, each as JSON.
    std::vector<QJsonObject> lines() {
        // The file is read whole on each call, so a call made during a run sees only the lines
        // written so far.
        std::ifstream in(journal.file());
        std::vector<QJsonObject> all;
        for (std::string line; std::getline(in, line);) all.push_back(json(line));
        return all;
    }

    // Leaves the journal as a run killed outright at the write of `address`
    // would: copied at that moment, put back once the run is over.
    void killedAt(const std::string& path, uint16_t address) {
        const std::string copy = (d_dir / "copy").string();
        stack->scope().onEepromWrite([&](uint16_t a, std::span<const uint8_t>) {
            // The state is copied when the write of address begins, catching the journal and its
            // progress record as they stand mid-run; after the run ends, the copy replaces what
            // the run wrote later.
            if (a == address) std::filesystem::copy(state, copy, std::filesystem::copy_options::recursive);
            return true;
        });
        ASSERT_EQ(run({path}), cli::EXIT_DONE) << err;
        stack->scope().onEepromWrite(nullptr);
        std::filesystem::remove_all(state);
        std::filesystem::rename(copy, state);
    }

    const std::string state = (d_dir / "state" / "romwrite").string();
};

TEST_F(Journal, EachUpdateHasItsStartLineBeforeTheFirstWriteAndItsEndLineAfterTheVerify) {
    const auto image = bootImage(5000);
    const std::string path = writeFile("fw.iic", image);
    std::vector<QJsonObject> atFirstWrite;
    stack->scope().onEepromWrite([&](uint16_t address, std::span<const uint8_t>) {
        // At the write of address 0 the journal already holds the start line and only that.
        if (address == 0) atFirstWrite = lines();
        return true;
    });
    ASSERT_EQ(run({path}), cli::EXIT_DONE) << err;
    ASSERT_EQ(atFirstWrite.size(), 1u);
    const QJsonObject start = atFirstWrite[0];
    EXPECT_EQ(start["journal"].toInt(), 1);
    EXPECT_EQ(start["event"].toString(), "start");
    EXPECT_EQ(start["location"].toString(), "sim:1");
    EXPECT_EQ(start["vendor"].toString() + ":" + start["product"].toString(), "0da8:0001");
    EXPECT_EQ(start["description"].toString(), "simulated oscilloscope 1");
    EXPECT_EQ(start["image"].toString().toStdString(), path);
    EXPECT_EQ(start["sha256"].toString().toStdString(), sha256Hex(image.data(), image.size()));
    EXPECT_EQ(start["mode"].toString(), "update");
    EXPECT_EQ(start["to_write"].toInt(), 7168);
    EXPECT_TRUE(start["bytes_written"].isNull());
    EXPECT_TRUE(start["last_acknowledged"].isNull());
    EXPECT_EQ(start["resume"].toString().toStdString(), "romwrite-cli --device sim:1 --only-changed " + path);
    // 25 characters: date, time and UTC offset, as the message's example shows.
    EXPECT_EQ(start["time"].toString().size(), 25) << "2026-12-17T10:02:12+01:00";

    std::vector<QJsonObject> all = lines();
    ASSERT_EQ(all.size(), 2u);
    const QJsonObject end = all[1];
    EXPECT_EQ(end["event"].toString(), "end");
    EXPECT_EQ(end["id"], start["id"]);
    EXPECT_EQ(end["started"], start["time"]);
    EXPECT_EQ(end["sha256"], start["sha256"]);
    EXPECT_EQ(end["bytes_written"].toInt(), 7168);
    EXPECT_EQ(end["last_acknowledged"].toInt(), 7167);
    EXPECT_EQ(end["result"].toString(), "done");
    EXPECT_EQ(end["verified"].toBool(), true);

    // Relative names are recorded as the absolute ones they stand for.
    const auto here = std::filesystem::current_path();
    // The run is made from inside the scratch directory with a relative name, then the working
    // directory is put back.
    std::filesystem::current_path(d_dir.path());
    EXPECT_EQ(run({"--only-changed", "fw.iic"}), cli::EXIT_DONE) << err;
    std::filesystem::current_path(here);
    all = lines();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3]["image"].toString().toStdString(), path);
    EXPECT_EQ(all[3]["only_changed"].toBool(), true);
    // The EEPROM already matches, so only address 0 is written: one byte, last acknowledged 0.
    EXPECT_EQ(all[3]["to_write"].toInt(), 1);
    EXPECT_EQ(all[3]["bytes_written"].toInt(), 1);
    EXPECT_EQ(all[3]["last_acknowledged"].toInt(), 0);
    EXPECT_NE(all[3]["id"], all[1]["id"]);
    EXPECT_TRUE(err.empty()) << "nothing left unfinished: " << err;
}

// A run killed outright during the writes leaves a start line and its
// progress record; the next run at that oscilloscope says so before it
// touches the device, as far as it knows how far it came, and names the
// command that finishes it.
TEST_F(Journal, AnUpdateThatNeverEndedIsNamedByTheNextRun) {
    const std::string path = writeFile("fw.iic", bootImage(5000));
    const struct {
        const char* what;
        uint16_t at;        // the address being written when it was killed
        bool keepProgress;  // its progress record there
        const char* says;
    } cases[] = {
        {"killed half-way", 3000, true, "did not finish: it stopped after 0x0BB7 (the last address acknowledged)."},
        {"killed at its first write", 0, true,
         "did not finish: it stopped before the oscilloscope had acknowledged a byte."},
        {"killed at its last write", 7167, true,
         "did not finish: it stopped after 0x1BFE (the last address acknowledged)."},
        {"its progress record lost", 3000, false, "did not finish: how far it came is not known."},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty journal.
        std::filesystem::remove_all(state);
        killedAt(path, c.at);
        // Removing the progress record leaves only the start line to go by.
        if (!c.keepProgress) std::filesystem::remove_all(state + "/progress");
        // 3000 gives last acknowledged 2999, 0x0BB7; 7167 gives 7166, 0x1BFE; at address 0 nothing
        // had been acknowledged yet.
        const std::string started = lines().at(0)["time"].toString().toStdString();
        // An oscilloscope that does not open: it was said before.
        sim::Faults faults;
        faults.refuseD0 = true;
        stack->scope().setFaults(faults);
        EXPECT_EQ(run({"--dry-run", path}), cli::EXIT_NO_DEVICE) << c.what;
        stack->scope().setFaults({});
        const std::string said = joined(err);
        EXPECT_NE(said.find("The last update at sim:1 (fw.iic, " + shortTime(started) + ") " + c.says +
                            " To finish it, run:   romwrite-cli --device sim:1 --only-changed " + path),
                  std::string::npos)
            << c.what << ": " << err;
        EXPECT_LT(said.find("The last update"), said.find("USB initialize Failed")) << c.what;
        // and in the result for programs
        EXPECT_EQ(run({"--verify-only", "--json", path}), cli::EXIT_DONE) << c.what;
        EXPECT_EQ(json(out)["unfinished_before"].toObject()["finished"].toBool(true), false) << out;
        EXPECT_EQ(json(out)["unfinished_before"].toObject()["resume"].toString().toStdString(),
                  "romwrite-cli --device sim:1 --only-changed " + path);
    }
    // The update after it notes how far that one had come, and ends the tale.
    std::filesystem::remove_all(state);
    killedAt(path, 3000);
    EXPECT_EQ(run({"--only-changed", path}), cli::EXIT_DONE) << err;
    const std::vector<QJsonObject> all = lines();
    // Four lines: the old start, a progress line the new run added for it (3000 written, 2999 last
    // acknowledged), then the new run's start and end.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1]["event"].toString(), "progress");
    EXPECT_EQ(all[1]["id"], all[0]["id"]);
    EXPECT_EQ(all[1]["bytes_written"].toInt(), 3000);
    EXPECT_EQ(all[1]["last_acknowledged"].toInt(), 2999);
    EXPECT_EQ(run({"--dry-run", path}), cli::EXIT_DONE);
    // Once an update has finished after it, the unfinished one is no longer reported.
    EXPECT_EQ(err.find("The last update"), std::string::npos) << err;
}

// An update that ended without the image written is named as well, by the
// words it ended with.
TEST_F(Journal, AnUpdateThatFailedIsNamedByTheNextRun) {
    const std::string path = writeFile("fw.iic", bootImage(4000));
    sim::Faults faults;
    // Same fault as before: the write of address 2000, 0x07D0, fails.
    faults.unplugAfter = 14 + 2000;
    stack->scope().setFaults(faults);
    ASSERT_EQ(run({path}), cli::EXIT_WRITE_FAILED);
    // A fresh stack without the fault; the dry run repeats the earlier failure in the words it
    // ended with.
    stack = std::make_unique<test::SimStack>();
    EXPECT_EQ(run({"--dry-run", path}), cli::EXIT_DONE);
    EXPECT_NE(joined(err).find(") did not finish: the write to address 0x07D0 (2000) failed. To finish it, run:   "
                               "romwrite-cli --device sim:1 --only-changed " + path),
              std::string::npos)
        << err;
}

TEST_F(Journal, HistoryPrintsEveryUpdateAndHowToFinishTheLast) {
    const std::string path = writeFile("fw.iic", bootImage(4000));
    ASSERT_EQ(run({path}), cli::EXIT_DONE);
    std::atomic<bool> interrupted{false};
    stack->scope().onEepromWrite([&](uint16_t address, std::span<const uint8_t>) {
        if (address == 2999) interrupted = true;
        return true;
    });
    // The second update is interrupted after 3000 bytes with --no-verify, so its resume command
    // repeats --no-verify.
    ASSERT_EQ(run({"--no-verify", path}, &interrupted), cli::EXIT_INTERRUPTED);
    const std::string day = shortTime(lines().at(0)["time"].toString().toStdString());

    ASSERT_EQ(run({"--history"}), cli::EXIT_DONE) << err;
    // 0x1BFF is 7167, the last address of a full update; 0x0BB7 is 2999, the last of the
    // interrupted one.
    EXPECT_EQ(out, "started           location  device     image   written       last    result\n" + day +
                       "  sim:1     0da8:0001  fw.iic  7168 of 7168  0x1BFF  verified\n" + day +
                       "  sim:1     0da8:0001  fw.iic  3000 of 7168  0x0BB7  interrupted\n"
                       "  to finish it: romwrite-cli --device sim:1 --no-verify --only-changed " + path + "\n");
    ASSERT_EQ(run({"--history", "--json"}), cli::EXIT_DONE) << err;
    const QJsonObject doc = json(out);
    EXPECT_EQ(doc["journal"].toString().toStdString(), journal.file());
    const QJsonArray updates = doc["updates"].toArray();
    ASSERT_EQ(updates.size(), 2);
    const QJsonObject second = updates[1].toObject();
    EXPECT_EQ(second["result"].toString(), "interrupted");
    EXPECT_EQ(second["finished"].toBool(true), false);
    EXPECT_EQ(second["bytes_written"].toInt(), 3000);
    EXPECT_EQ(second["last_acknowledged"].toInt(), 2999);
    // After 3000 bytes the next address is 3000, 0x0BB8.
    EXPECT_EQ(second["error"].toString(), "interrupted after 3000 of 7168 bytes (next address 0x0BB8)");
    // A finished update has no resume command: the key reads as an undefined value.
    EXPECT_EQ(updates[0].toObject()["resume"], QJsonValue()) << "a finished one needs no command";

    // A journal in a directory that does not exist yet: nothing recorded.
    journal = ::Journal((d_dir / "new" / "romwrite").string());
    EXPECT_EQ(run({"--history"}), cli::EXIT_DONE);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "No update recorded in " + journal.file() + ".\n");
    EXPECT_EQ(run({"--history", "fw.iic"}), cli::EXIT_USAGE);
    EXPECT_EQ(err, "--history takes no image");
}

// A journal that cannot be written costs a warning, never the update.
TEST_F(Journal, OneThatCannotBeWrittenIsAWarning) {
    const std::string path = writeFile("fw.iic", bootImage(4000));
    // A regular file named "file", so a journal directory below it fails with "Not a directory".
    writeFile("file", {1});
    const struct {
        const char* what;
        std::string directory, noJournal;
        const char* says;
    } cases[] = {
        {"below a file", (d_dir / "file" / "romwrite").string(), "",
         "warning: the journal of updates cannot be written (%s/file/romwrite: Not a directory); the update goes "
         "on without it."},
        {"no home", "", "neither XDG_STATE_HOME nor HOME names a folder",
         "warning: no journal of updates is kept (neither XDG_STATE_HOME nor HOME names a folder); the update goes "
         "on without it."},
    };
    for (const auto& c : cases) {
        journal = ::Journal(c.directory);
        noJournal = c.noJournal;
        stack = std::make_unique<test::SimStack>();
        EXPECT_EQ(run({path}), cli::EXIT_DONE) << c.what << ": " << err;
        EXPECT_EQ(eeprom(), filled(bootImage(4000))) << c.what;
        // %s becomes the scratch directory; the trailing space is the message's final newline,
        // joined.
        EXPECT_EQ(joined(err), cli::format(c.says, d_dir.path().c_str()) + " ") << c.what;
        EXPECT_EQ(run({"--dry-run", path}), cli::EXIT_DONE) << c.what;
        // A dry run needs no journal, so it gives no warning at all.
        EXPECT_EQ(err, "") << c.what << ": only an update needs the journal";
    }
}

// It keeps the last 1000 updates; a line a crash cut short is passed over,
// and the next line is a line of its own.
TEST_F(Journal, StaysBoundedAndSurvivesALineCutShort) {
    std::filesystem::create_directories(state);
    {
        std::ofstream old(journal.file());
        for (int i = 0; i < 1000; ++i)
            old << cli::format("{\"journal\": 1, \"event\": \"start\", \"id\": \"old-%d\", \"location\": \"sim:9\"}\n"
                               "{\"journal\": 1, \"event\": \"end\", \"id\": \"old-%d\", \"result\": \"done\"}\n",
                               i, i);
        // After 1000 old updates (2000 lines), a start line cut off mid-key, with no newline.
        old << "{\"journal\": 1, \"event\": \"start\", \"id\": \"cut\", \"loc";
    }
    const std::string path = writeFile("fw.iic", bootImage(4000));
    ASSERT_EQ(run({path}), cli::EXIT_DONE) << err;
    std::ifstream in(journal.file());
    std::vector<std::string> ids;
    size_t count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        const QJsonObject o = json(line);
        if (o["event"].toString() == "start") ids.push_back(o["id"].toString().toStdString());
    }
    ASSERT_EQ(ids.size(), 1000u);
    // The oldest update, old-0, is dropped to keep 1000, the cut line is passed over, and the new
    // update's lines start on a line of their own.
    EXPECT_EQ(count, 2000u) << "start and end lines of the last 1000, nothing else";
    EXPECT_EQ(ids.front(), "old-1");
    EXPECT_EQ(ids[998], "old-999");
    // The new update's id contains a dash, like the old ones.
    EXPECT_NE(ids.back().find('-'), std::string::npos);
    ASSERT_EQ(run({"--history", "--json"}), cli::EXIT_DONE);
    EXPECT_EQ(json(out)["updates"].toArray().size(), 1000);
    EXPECT_EQ(json(out)["updates"].toArray().last().toObject()["result"].toString(), "done");
}

}  // namespace
