// What scope-gadget writes to gadgetfs and reads from it, against literal
// bytes: the device record that binds the model to a controller, the bulk
// endpoint's record, and the ep0 events.
#include <gtest/gtest.h>

#include <cstring>

#include "simulator/scope.h"
#include "tests/support/bytes.h"
#include "tools/scope-gadget/gadgetfs.h"

namespace {

using test::Bytes;
using test::concat;

// Lays v out in host byte order, the way the records' leading tags and the event type are
// expected. The descriptor fields in the literals are little-endian bytes.
Bytes native32(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

TEST(GadgetfsRecords, TheModelsDeviceAtBothSpeedsInOneWrite) {
    const sim::Scope scope(0x0011);
    // The total length of 25 is 9 for the configuration, 9 for the interface and 7 for the one
    // endpoint. Here it is the configuration without its endpoint, which follows separately in the
    // record.
    const Bytes config = {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0};
    const Bytes fullEp = {7, 5, 0x82, 0x02, 64, 0, 0};
    // Only the max packet size differs: 0x0200 is 512 at high speed, against 64 at full speed.
    const Bytes highEp = {7, 5, 0x82, 0x02, 0x00, 0x02, 0};
    // Bytes 10 and 11 (0x11, 0x00) are idProduct, taken from the Scope(0x0011) argument.
    const Bytes device = {18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0xA8, 0x0D, 0x11, 0x00,
                          0x00, 0x01, 1, 2, 0, 1};
    // One write carries tag 0, then the full-speed configuration and endpoint, then the high-speed
    // pair, then the device descriptor, in that order.
    EXPECT_EQ(gadget::deviceRecord(scope.configurationDescriptor(sim::Speed::full),
                                   scope.configurationDescriptor(sim::Speed::high),
                                   scope.deviceDescriptor()),
              concat({native32(0), config, fullEp, config, highEp, device}));

    const auto full = gadget::findEndpoint(scope.configurationDescriptor(sim::Speed::full), 0x82);
    const auto high = gadget::findEndpoint(scope.configurationDescriptor(sim::Speed::high), 0x82);
    ASSERT_TRUE(full && high);
    EXPECT_EQ(*full, fullEp);
    EXPECT_EQ(*high, highEp);
    EXPECT_EQ(gadget::endpointRecord(*full, *high), concat({native32(1), fullEp, highEp}));
}

TEST(GadgetfsRecords, AnEndpointNotThereOrBrokenDescriptorsAreNone) {
    const Bytes config = sim::Scope().configurationDescriptor();
    EXPECT_FALSE(gadget::findEndpoint(config, 0x81));
    Bytes zeroLength = config;
    // Offset 9 is the interface descriptor's bLength. With zero there, a walk by length cannot
    // step past it, so the lookup must give up.
    zeroLength[9] = 0;  // the interface descriptor claims no length
    EXPECT_FALSE(gadget::findEndpoint(zeroLength, 0x82));
    Bytes cut(config.begin(), config.end() - 3);  // the endpoint runs past the end
    EXPECT_FALSE(gadget::findEndpoint(cut, 0x82));
}

TEST(GadgetfsEvents, SetupConnectAndUnknownTypes) {
    const Bytes d1 = {0x40, 0xD1, 0x34, 0x12, 0, 0, 1, 0};
    // The event buffer has a fixed size, and its bytes past what each case copies in stay zero.
    std::array<uint8_t, gadget::event::SIZE> raw{};
    // A setup event is 8 request bytes followed by type 3 at offset 8.
    Bytes bytes = concat({d1, native32(3)});
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    auto e = gadget::decodeEvent(raw);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, gadget::EventType::setup);
    EXPECT_EQ(Bytes(e->setup.begin(), e->setup.end()), d1);

    // A connect event has the speed at offset 0 and type 1 at offset 8. The 0xEE bytes between
    // them must not matter.
    bytes = concat({native32(3 /* high speed */), Bytes(4, 0xEE), native32(1)});
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    e = gadget::decodeEvent(raw);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, gadget::EventType::connect);
    EXPECT_EQ(e->speed, 3u);

    // Type 5 is not one the decoder knows, so it returns nothing rather than an event.
    bytes = concat({Bytes(8, 0), native32(5)});
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    EXPECT_FALSE(gadget::decodeEvent(raw));
}

}  // namespace
