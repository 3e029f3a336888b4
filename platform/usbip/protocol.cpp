/*
 * Turns the USB/IP operation packets and URB headers into bytes and back, writing each field at
 * its fixed offset through the big-endian helpers. Fixed-size records go into spans of exactly
 * their size, while whole operation packets are built in vectors that grow as device and interface
 * records are appended. Decoders refuse a string field without its NUL and a URB header whose
 * command they do not know, returning nullopt.
 */
#include "platform/usbip/protocol.h"

#include <algorithm>
#include <cstring>

namespace usbip {

void encodeOpHeader(const OpHeader& h, std::span<uint8_t, op::SIZE> out) {
    std::fill(out.begin(), out.end(), 0);
    storeBe16(out, op::VERSION, h.version);
    storeBe16(out, op::CODE, h.code);
    storeBe32(out, op::STATUS, h.status);
}

OpHeader decodeOpHeader(std::span<const uint8_t, op::SIZE> in) {
    return {loadBe16(in, op::VERSION), loadBe16(in, op::CODE), loadBe32(in, op::STATUS)};
}

namespace {

bool storeString(std::span<uint8_t> field, const std::string& s) {
    // Needs room for the NUL: a busid of 31 bytes fits the 32-byte field, one of 32 does not. An
    // embedded NUL is refused because a reader would stop at it and get a shorter string.
    if (s.size() >= field.size() || s.find('\0') != std::string::npos) return false;
    // The zero fill both pads the field and supplies the NUL after the copied bytes.
    std::fill(field.begin(), field.end(), 0);
    std::memcpy(field.data(), s.data(), s.size());
    return true;
}

std::optional<std::string> loadString(std::span<const uint8_t> field) {
    // The string ends at the first NUL; a field with none is refused, so a decoded string is
    // always shorter than its field.
    auto nul = std::find(field.begin(), field.end(), 0);
    if (nul == field.end()) return std::nullopt;
    return std::string(field.begin(), nul);
}

}  // namespace

bool encodeDevice(const Device& d, std::span<uint8_t, device::SIZE> out) {
    // The record is zeroed first; when a string is refused, the function returns before the
    // numeric fields, which stay zero.
    std::fill(out.begin(), out.end(), 0);
    if (!storeString(out.subspan(device::PATH, device::PATH_SIZE), d.path) ||
        !storeString(out.subspan(device::BUSID, device::BUSID_SIZE), d.busid))
        return false;
    storeBe32(out, device::BUSNUM, d.busnum);
    storeBe32(out, device::DEVNUM, d.devnum);
    storeBe32(out, device::SPEED, d.speed);
    storeBe16(out, device::ID_VENDOR, d.idVendor);
    storeBe16(out, device::ID_PRODUCT, d.idProduct);
    storeBe16(out, device::BCD_DEVICE, d.bcdDevice);
    out[device::DEVICE_CLASS] = d.deviceClass;
    out[device::DEVICE_SUBCLASS] = d.deviceSubclass;
    out[device::DEVICE_PROTOCOL] = d.deviceProtocol;
    out[device::CONFIGURATION_VALUE] = d.configurationValue;
    out[device::NUM_CONFIGURATIONS] = d.numConfigurations;
    out[device::NUM_INTERFACES] = d.numInterfaces;
    return true;
}

std::optional<Device> decodeDevice(std::span<const uint8_t, device::SIZE> in) {
    Device d;
    auto path = loadString(in.subspan(device::PATH, device::PATH_SIZE));
    auto busid = loadString(in.subspan(device::BUSID, device::BUSID_SIZE));
    // Both strings are checked before any field is filled, so a refused record yields nothing
    // partly decoded.
    if (!path || !busid) return std::nullopt;
    d.path = *path;
    d.busid = *busid;
    d.busnum = loadBe32(in, device::BUSNUM);
    d.devnum = loadBe32(in, device::DEVNUM);
    d.speed = loadBe32(in, device::SPEED);
    d.idVendor = loadBe16(in, device::ID_VENDOR);
    d.idProduct = loadBe16(in, device::ID_PRODUCT);
    d.bcdDevice = loadBe16(in, device::BCD_DEVICE);
    d.deviceClass = in[device::DEVICE_CLASS];
    d.deviceSubclass = in[device::DEVICE_SUBCLASS];
    d.deviceProtocol = in[device::DEVICE_PROTOCOL];
    d.configurationValue = in[device::CONFIGURATION_VALUE];
    d.numConfigurations = in[device::NUM_CONFIGURATIONS];
    d.numInterfaces = in[device::NUM_INTERFACES];
    return d;
}

void encodeInterface(const Interface& i, std::span<uint8_t, interface::SIZE> out) {
    out[interface::CLASS] = i.cls;
    out[interface::SUBCLASS] = i.subclass;
    out[interface::PROTOCOL] = i.protocol;
    // The padding byte is set here because, unlike the record encoders above, this one does not
    // zero its target first.
    out[interface::PADDING] = 0;
}

Interface decodeInterface(std::span<const uint8_t, interface::SIZE> in) {
    return {in[interface::CLASS], in[interface::SUBCLASS], in[interface::PROTOCOL]};
}

std::vector<uint8_t> encodeDevlistRequest() {
    std::vector<uint8_t> out(op::SIZE);
    encodeOpHeader({VERSION, OP_REQ_DEVLIST, ST_OK}, std::span<uint8_t, op::SIZE>(out));
    return out;
}

std::vector<uint8_t> encodeDevlistReply(const std::vector<Device>& devices) {
    // Starts with the 12 bytes before the first device: the header, then the device count at
    // offset 8.
    std::vector<uint8_t> out(devlist::SIZE);
    encodeOpHeader({VERSION, OP_REP_DEVLIST, ST_OK}, std::span<uint8_t, op::SIZE>(out.data(), op::SIZE));
    storeBe32(out, devlist::COUNT, uint32_t(devices.size()));
    for (const Device& d : devices) {
        size_t at = out.size();
        // Each device grows the buffer by its record plus 4 bytes per interface: a device with two
        // interfaces adds 312 + 8 = 320 bytes, right after the previous one.
        out.resize(at + device::SIZE + d.interfaces.size() * interface::SIZE);
        encodeDevice(d, std::span<uint8_t, device::SIZE>(out.data() + at, device::SIZE));
        at += device::SIZE;
        for (const Interface& i : d.interfaces) {
            // The record's numInterfaces comes from the Device field, not from how many interfaces
            // are written here.
            encodeInterface(i, std::span<uint8_t, interface::SIZE>(out.data() + at, interface::SIZE));
            at += interface::SIZE;
        }
    }
    return out;
}

std::vector<uint8_t> encodeImportRequest(const std::string& busid) {
    std::vector<uint8_t> out(import_req::SIZE);
    encodeOpHeader({VERSION, OP_REQ_IMPORT, ST_OK}, std::span<uint8_t, op::SIZE>(out.data(), op::SIZE));
    storeString(std::span<uint8_t>(out).subspan(import_req::BUSID, device::BUSID_SIZE), busid);
    return out;
}

std::vector<uint8_t> encodeImportReply(uint32_t status, const Device* d) {
    const bool withDevice = status == ST_OK && d != nullptr;
    std::vector<uint8_t> out(withDevice ? import_rep::SIZE : op::SIZE);
    // The record goes out only with ST_OK and a device; a nonzero status passes through as given,
    // and ST_OK without a device is sent as ST_NA with the bare 8-byte header.
    encodeOpHeader({VERSION, OP_REP_IMPORT, withDevice ? ST_OK : (status ? status : ST_NA)},
                   std::span<uint8_t, op::SIZE>(out.data(), op::SIZE));
    if (withDevice)
        encodeDevice(*d, std::span<uint8_t, device::SIZE>(out.data() + import_rep::DEVICE, device::SIZE));
    return out;
}

void encodeHeader(const Header& h, std::span<uint8_t, hdr::SIZE> out) {
    // Zeroing first leaves the other commands' fields zero, since the 48 bytes are shared between
    // their layouts.
    std::fill(out.begin(), out.end(), 0);
    storeBe32(out, hdr::COMMAND, h.command);
    storeBe32(out, hdr::SEQNUM, h.seqnum);
    storeBe32(out, hdr::DEVID, h.devid);
    storeBe32(out, hdr::DIRECTION, h.direction);
    storeBe32(out, hdr::EP, h.ep);
    // Offsets 20 to 47 mean different fields per command, so only this command's set is written.
    switch (h.command) {
    case CMD_SUBMIT:
        storeBe32(out, hdr::TRANSFER_FLAGS, h.transferFlags);
        storeBe32(out, hdr::TRANSFER_BUFFER_LENGTH, h.transferBufferLength);
        storeBe32(out, hdr::START_FRAME, h.startFrame);
        storeBe32(out, hdr::NUMBER_OF_PACKETS, h.numberOfPackets);
        storeBe32(out, hdr::INTERVAL, h.interval);
        // The setup bytes are copied unchanged, not swapped, keeping USB's own little-endian
        // order.
        std::copy(h.setup.begin(), h.setup.end(), out.begin() + hdr::SETUP);
        break;
    case RET_SUBMIT:
        // A signed status such as -32 for a stall is stored as its two's-complement bits and
        // restored by the int32_t cast in decodeHeader.
        storeBe32(out, hdr::STATUS, uint32_t(h.status));
        storeBe32(out, hdr::ACTUAL_LENGTH, h.actualLength);
        storeBe32(out, hdr::RET_START_FRAME, h.startFrame);
        storeBe32(out, hdr::RET_NUMBER_OF_PACKETS, h.numberOfPackets);
        storeBe32(out, hdr::ERROR_COUNT, h.errorCount);
        break;
    case CMD_UNLINK:
        storeBe32(out, hdr::UNLINK_SEQNUM, h.unlinkSeqnum);
        break;
    case RET_UNLINK:
        storeBe32(out, hdr::STATUS, uint32_t(h.status));
        break;
    // An unknown command gets only the five common fields, which decodeHeader would then refuse.
    default:
        break;
    }
}

std::optional<Header> decodeHeader(std::span<const uint8_t, hdr::SIZE> in) {
    Header h;
    h.command = loadBe32(in, hdr::COMMAND);
    h.seqnum = loadBe32(in, hdr::SEQNUM);
    h.devid = loadBe32(in, hdr::DEVID);
    h.direction = loadBe32(in, hdr::DIRECTION);
    h.ep = loadBe32(in, hdr::EP);
    switch (h.command) {
    case CMD_SUBMIT:
        h.transferFlags = loadBe32(in, hdr::TRANSFER_FLAGS);
        h.transferBufferLength = loadBe32(in, hdr::TRANSFER_BUFFER_LENGTH);
        h.startFrame = loadBe32(in, hdr::START_FRAME);
        h.numberOfPackets = loadBe32(in, hdr::NUMBER_OF_PACKETS);
        h.interval = loadBe32(in, hdr::INTERVAL);
        std::copy(in.begin() + hdr::SETUP, in.end(), h.setup.begin());
        return h;
    case RET_SUBMIT:
        h.status = int32_t(loadBe32(in, hdr::STATUS));
        h.actualLength = loadBe32(in, hdr::ACTUAL_LENGTH);
        h.startFrame = loadBe32(in, hdr::RET_START_FRAME);
        h.numberOfPackets = loadBe32(in, hdr::RET_NUMBER_OF_PACKETS);
        h.errorCount = loadBe32(in, hdr::ERROR_COUNT);
        return h;
    case CMD_UNLINK:
        h.unlinkSeqnum = loadBe32(in, hdr::UNLINK_SEQNUM);
        return h;
    case RET_UNLINK:
        h.status = int32_t(loadBe32(in, hdr::STATUS));
        return h;
    default:
        return std::nullopt;
    }
}

std::optional<std::string> decodeBusid(std::span<const uint8_t, device::BUSID_SIZE> in) {
    // The same NUL rule as a device record's busid; bytes after the NUL are ignored.
    return loadString(in);
}

}  // namespace usbip
