/*
 * Converts a Packet to and from the 64-byte usbmon header at the offsets named in usbmon.h. Each
 * field is moved byte by byte in little-endian order, so neither struct layout nor host byte order
 * affects the bytes. encode and decode mirror each other: each field goes to and comes from the
 * same offset with the same width.
 */
#include "platform/usbmon/usbmon.h"

#include <algorithm>

namespace usbmon {
namespace {

// Writes the low N bytes of v, least significant first; higher bytes are dropped. For example, N=2
// with v=0x0102 at offset 12 gives out[12]=0x02 and out[13]=0x01.
template <size_t N>
void store(std::span<uint8_t, packet::SIZE> out, size_t at, uint64_t v) {
    for (size_t i = 0; i < N; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

template <size_t N>
uint64_t load(std::span<const uint8_t, packet::SIZE> in, size_t at) {
    uint64_t v = 0;
    // Rebuilds the value from N bytes, the byte at `at` being the least significant; bytes above N
    // stay zero.
    for (size_t i = 0; i < N; ++i) v |= uint64_t(in[at + i]) << (8 * i);
    return v;
}

}  // namespace

void encode(const Packet& p, std::span<uint8_t, packet::SIZE> out) {
    std::fill(out.begin(), out.end(), 0);
    store<8>(out, packet::ID, p.id);
    out[packet::TYPE] = p.type;
    out[packet::TRANSFER_TYPE] = p.transferType;
    out[packet::ENDPOINT] = p.endpoint;
    out[packet::DEVICE] = p.device;
    store<2>(out, packet::BUS, p.bus);
    out[packet::SETUP_FLAG] = p.setupFlag;
    out[packet::DATA_FLAG] = p.dataFlag;
    // Signed fields are stored as their two's complement bits. A status of -1 becomes FF FF FF FF,
    // and the signed cast in decode turns it back into -1.
    store<8>(out, packet::SECONDS, static_cast<uint64_t>(p.seconds));
    store<4>(out, packet::MICROSECONDS, static_cast<uint32_t>(p.microseconds));
    store<4>(out, packet::STATUS, static_cast<uint32_t>(p.status));
    store<4>(out, packet::LENGTH, p.length);
    store<4>(out, packet::CAPTURED, p.captured);
    // The setup packet is copied as raw bytes. usbmon.h asserts that its 8 bytes fill exactly the
    // space before INTERVAL.
    std::copy(p.setup.begin(), p.setup.end(), out.begin() + packet::SETUP);
    store<4>(out, packet::INTERVAL, static_cast<uint32_t>(p.interval));
    store<4>(out, packet::START_FRAME, static_cast<uint32_t>(p.startFrame));
    store<4>(out, packet::FLAGS, p.flags);
    store<4>(out, packet::DESCRIPTORS, p.descriptors);
}

Packet decode(std::span<const uint8_t, packet::SIZE> in) {
    Packet p;
    p.id = load<8>(in, packet::ID);
    p.type = in[packet::TYPE];
    p.transferType = in[packet::TRANSFER_TYPE];
    p.endpoint = in[packet::ENDPOINT];
    p.device = in[packet::DEVICE];
    p.bus = static_cast<uint16_t>(load<2>(in, packet::BUS));
    p.setupFlag = in[packet::SETUP_FLAG];
    p.dataFlag = in[packet::DATA_FLAG];
    p.seconds = static_cast<int64_t>(load<8>(in, packet::SECONDS));
    p.microseconds = static_cast<int32_t>(load<4>(in, packet::MICROSECONDS));
    p.status = static_cast<int32_t>(load<4>(in, packet::STATUS));
    p.length = static_cast<uint32_t>(load<4>(in, packet::LENGTH));
    p.captured = static_cast<uint32_t>(load<4>(in, packet::CAPTURED));
    std::copy_n(in.begin() + packet::SETUP, p.setup.size(), p.setup.begin());
    p.interval = static_cast<int32_t>(load<4>(in, packet::INTERVAL));
    p.startFrame = static_cast<int32_t>(load<4>(in, packet::START_FRAME));
    p.flags = static_cast<uint32_t>(load<4>(in, packet::FLAGS));
    p.descriptors = static_cast<uint32_t>(load<4>(in, packet::DESCRIPTORS));
    return p;
}

}  // namespace usbmon
