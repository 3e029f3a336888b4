/*
 * describeImage turns the bytes of an image into its header fields and the chain of records after
 * the seven-byte header, marking the chain complete or damaged; formatImageInfo renders that
 * result as text. Each test builds its bytes with image(), from hex strings after the fixed
 * header.
 */
#include <gtest/gtest.h>

#include "tests/support/recording_driver.h"
#include "tools/romwrite-cli/image_info.h"

namespace {

using cli::describeImage;
using test::hexBytes;

// Header B2, vendor 0DA8, product 0001, device 0000.
const char* const HEADER = "B2 A8 0D 01 00 00 00";

std::vector<uint8_t> image(const char* records, size_t padTo = 0) {
    std::vector<uint8_t> out = hexBytes(HEADER);
    const auto r = hexBytes(records);
    out.insert(out.end(), r.begin(), r.end());
    // A padTo of 0, or one below the built size, adds no padding; otherwise the image is filled
    // out to padTo with 0xFF.
    if (out.size() < padTo) out.resize(padTo, 0xFF);
    return out;
}

TEST(ImageInfo, ReadsHeaderAndRecordsUpToTheLast) {
    const auto info = describeImage(image("00 03 12 34  AA BB CC   80 01 7F 92  00", 4000));
    EXPECT_EQ(info.size, 4000u);
    EXPECT_EQ(info.format, 0xB2);
    EXPECT_EQ(info.vendorId, 0x0DA8);
    EXPECT_EQ(info.productId, 0x0001);
    ASSERT_EQ(info.records.size(), 2u);
    EXPECT_EQ(info.records[0].offset, 7u);
    EXPECT_EQ(info.records[0].length, 3);
    EXPECT_EQ(info.records[0].address, 0x1234);
    EXPECT_FALSE(info.records[0].last);
    EXPECT_EQ(info.records[1].address, 0x7F92);
    EXPECT_TRUE(info.records[1].last);
    EXPECT_TRUE(info.chainComplete);
    EXPECT_FALSE(info.chainDamaged);
    // The first record, "00 03 12 34" and three data bytes, takes 7 bytes from offset 7; the
    // second, with 0x80 marking it last, takes 4 + 1 = 5, so the chain ends at 19.
    EXPECT_EQ(info.chainEnd, 7u + 7 + 5);
    EXPECT_EQ(info.bytesNotWritten, 0u);
}

// records_read counts records still listed when the chain breaks: the first case lists its record
// although 16 data bytes are announced and only 2 follow.
TEST(ImageInfo, ChainThatRunsPastTheEndIsDamaged) {
    const struct {
        const char* records;
        size_t records_read;
    } cases[] = {
        {"00 10 00 00  01 02", 1},      // data cut short
        {"00 01 00 00  01  00", 1},     // next header cut short
        {"", 0},                        // no record at all
    };
    for (const auto& c : cases) {
        const auto info = describeImage(image(c.records));
        EXPECT_TRUE(info.chainDamaged) << c.records;
        EXPECT_FALSE(info.chainComplete) << c.records;
        EXPECT_EQ(info.records.size(), c.records_read) << c.records;
        EXPECT_NE(cli::formatImageInfo("x.iic", info).find("DAMAGED"), std::string::npos);
    }
}

TEST(ImageInfo, CountsBytesPastTheWrittenRange) {
    const auto info = describeImage(image("80 01 7F 92 00", 8000));
    // 7168 bytes, addresses 0 to 7167, are written, so 8000 - 7168 = 832 bytes of the file are
    // left out.
    EXPECT_EQ(info.bytesNotWritten, 8000u - 7168u);
    EXPECT_NE(cli::formatImageInfo("x.iic", info).find("would not be written: 832"),
              std::string::npos);
}

// A first byte of 0xC2 is not 0xB2, so no records are parsed and the chain is not called damaged;
// empty input gives size 0.
TEST(ImageInfo, OtherFormatsShowOnlyTheHeader) {
    const auto info = describeImage(hexBytes("C2 01 02 03 04 05 06 07"));
    EXPECT_EQ(info.format, 0xC2);
    EXPECT_TRUE(info.records.empty());
    EXPECT_FALSE(info.chainDamaged);
    EXPECT_EQ(describeImage({}).size, 0u);
}

}  // namespace
