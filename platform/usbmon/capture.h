// usbmon capture files: pcap with link type 220, each record one packet
// header (usbmon.h) and the data captured after it. Written and read with
// libpcap, so that tcpdump, Wireshark, tshark and umockdev read what is
// written here, and what they wrote is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/usbmon/usbmon.h"

namespace usbmon {

// The most data bytes a record keeps, as the kernel's default.
constexpr size_t SNAPSHOT_LENGTH = 262144;

class CaptureWriter {
public:
    // Creates the file `path`, which must not exist (nor be a symbolic
    // link), and writes the file's header; null with a one-line `error`.
    static std::unique_ptr<CaptureWriter> create(const std::string& path, std::string& error);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // One record: `header` (whose `captured` is set from `data`) and
    // `data`, cut at SNAPSHOT_LENGTH bytes, as the kernel does.
    void write(Packet header, std::span<const uint8_t> data);
    // Hands the records written so far to the system, so that a run killed
    // afterwards leaves them in the file, whole. False with error() once
    // the file could not take them; nothing is written after that.
    bool flush();
    const std::string& error() const { return d_error; }

private:
    struct Handles;
    explicit CaptureWriter(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> d;
    std::string d_error;
};

struct CaptureRecord {
    size_t frame = 0;  // 1-based, as Wireshark numbers them
    Packet header;
    std::vector<uint8_t> data;  // header.captured bytes, or what the record holds of them
};

class CaptureReader {
public:
    // Opens a pcap or pcapng file of link type 220; null with a one-line
    // `error` for anything else.
    static std::unique_ptr<CaptureReader> open(const std::string& path, std::string& error);
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // The next record; false at the end, with `error` set when the file is
    // broken there. A record shorter than a packet header is broken.
    bool next(CaptureRecord& record, std::string& error);

private:
    struct Handles;
    explicit CaptureReader(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> d;
    size_t d_frame = 0;
};

}  // namespace usbmon
