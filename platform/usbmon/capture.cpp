/*
 * Writes and reads usbmon capture files through libpcap. The writer opens a dead pcap handle of
 * link type 220 and attaches a dumper to a newly created file. It stores each Packet and its data
 * as one record: the 64 encoded header bytes, then the data. The reader opens the file offline,
 * rejects other link types, and decodes each record back into a CaptureRecord. Each class keeps
 * its libpcap handles in a Handles struct whose destructor closes them, so every early return from
 * create or open releases what was opened so far. The writer's error is sticky: after a failed
 * flush, write and flush do nothing.
 */
#include "platform/usbmon/capture.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace usbmon {

// pcap writes its file header in the writer's byte order, and a reader
// takes the packet headers to be in the same order: ours are stored
// little-endian.
static_assert(std::endian::native == std::endian::little,
              "usbmon packet headers are written little-endian, as the file's own header");
// Keeps libpcap's own constant in step with the one in usbmon.h, so the files written here and the
// files accepted by open share one link type.
static_assert(DLT_USB_LINUX_MMAPPED == LINKTYPE_USB_LINUX_MMAPPED);

struct CaptureWriter::Handles {
    pcap_t* pcap = nullptr;
    pcap_dumper_t* dumper = nullptr;
    ~Handles() {
        if (dumper != nullptr) pcap_dump_close(dumper);  // closes the file too
        if (pcap != nullptr) pcap_close(pcap);
    }
};

CaptureWriter::CaptureWriter(std::unique_ptr<Handles> handles) : d(std::move(handles)) {}
CaptureWriter::~CaptureWriter() = default;

std::unique_ptr<CaptureWriter> CaptureWriter::create(const std::string& path, std::string& error) {
    auto h = std::make_unique<Handles>();
    // The snapshot length is one header plus the most data write keeps: 64 + 262144 = 262208, so
    // no record written here is longer than it.
    h->pcap = pcap_open_dead(DLT_USB_LINUX_MMAPPED, static_cast<int>(packet::SIZE + SNAPSHOT_LENGTH));
    if (h->pcap == nullptr) {
        error = "cannot start a capture";
        return nullptr;
    }
    // A new file only: an earlier recording is never overwritten, and no
    // link leads the writes elsewhere.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // If fdopen fails, the empty file just created is removed, so a retry with the same path is
    // not refused by O_EXCL.
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    // Room for a transfer's two records whole, so that each flush is one
    // write: a kill never leaves half a record.
    std::setvbuf(file, nullptr, _IOFBF, 2 * (packet::SIZE + SNAPSHOT_LENGTH) + 4096);
    // Once the dumper exists it owns the FILE. Before that, fclose on failure closes the
    // descriptor along with the FILE.
    h->dumper = pcap_dump_fopen(h->pcap, file);
    if (h->dumper == nullptr) {
        error = "cannot write " + path + ": " + pcap_geterr(h->pcap);
        std::fclose(file);
        ::unlink(path.c_str());
        return nullptr;
    }
    // The first flush puts the file header on disk, so a run killed before any record still leaves
    // a file a reader accepts. On failure the file is removed, and the Handles destructor closes
    // dumper and file.
    if (pcap_dump_flush(h->dumper) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return nullptr;
    }
    return std::unique_ptr<CaptureWriter>(new CaptureWriter(std::move(h)));
}

// The header's length field is left as given, so it can exceed captured. For example, 300000 data
// bytes keep 262144, captured becomes 262144 and the record is 262208 bytes long.
void CaptureWriter::write(Packet header, std::span<const uint8_t> data) {
    // After flush has failed, records are dropped here without a word.
    if (!d_error.empty()) return;
    if (data.size() > SNAPSHOT_LENGTH) data = data.first(SNAPSHOT_LENGTH);
    header.captured = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> bytes(packet::SIZE + data.size());
    encode(header, std::span<uint8_t, packet::SIZE>(bytes.data(), packet::SIZE));
    std::copy(data.begin(), data.end(), bytes.begin() + packet::SIZE);
    pcap_pkthdr record{};
    record.ts.tv_sec = static_cast<time_t>(header.seconds);
    record.ts.tv_usec = static_cast<suseconds_t>(header.microseconds);
    record.caplen = static_cast<bpf_u_int32>(bytes.size());
    // The record is stored as whole at its cut size; how much of the transfer was lost shows only
    // in the header's length against captured.
    record.len = record.caplen;
    pcap_dump(reinterpret_cast<u_char*>(d->dumper), &record, bytes.data());
}

bool CaptureWriter::flush() {
    if (!d_error.empty()) return false;
    // errno is cleared first, so a failure libpcap reports without setting errno reads "write
    // error" instead of a stale reason.
    errno = 0;
    if (pcap_dump_flush(d->dumper) == 0) return true;
    d_error = errno != 0 ? std::strerror(errno) : "write error";
    return false;
}

struct CaptureReader::Handles {
    pcap_t* pcap = nullptr;
    ~Handles() {
        if (pcap != nullptr) pcap_close(pcap);
    }
};

CaptureReader::CaptureReader(std::unique_ptr<Handles> handles) : d(std::move(handles)) {}
CaptureReader::~CaptureReader() = default;

// pcap_open_offline takes pcap and pcapng alike. The link type check below is what narrows the
// file to usbmon captures.
std::unique_ptr<CaptureReader> CaptureReader::open(const std::string& path, std::string& error) {
    auto h = std::make_unique<Handles>();
    char problem[PCAP_ERRBUF_SIZE] = "";
    h->pcap = pcap_open_offline(path.c_str(), problem);
    if (h->pcap == nullptr) {
        error = path + ": " + problem;
        return nullptr;
    }
    if (pcap_datalink(h->pcap) != DLT_USB_LINUX_MMAPPED) {
        const char* name = pcap_datalink_val_to_name(pcap_datalink(h->pcap));
        error = path + ": not a usbmon capture (link type " + std::to_string(pcap_datalink(h->pcap)) +
                (name != nullptr ? std::string(", ") + name : std::string()) +
                "; a capture of usbmonN with tcpdump or Wireshark is link type 220)";
        return nullptr;
    }
    return std::unique_ptr<CaptureReader>(new CaptureReader(std::move(h)));
}

bool CaptureReader::next(CaptureRecord& record, std::string& error) {
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    // pcap_next_ex gives 1 for a record and PCAP_ERROR_BREAK at the end of a file. Any other value
    // is reported as a broken file.
    const int r = pcap_next_ex(d->pcap, &header, &bytes);
    if (r == PCAP_ERROR_BREAK) return false;  // the end
    if (r != 1) {
        // d_frame has not been raised yet, so the message names the last record that was read
        // whole.
        error = std::string("broken after record ") + std::to_string(d_frame) + ": " + pcap_geterr(d->pcap);
        return false;
    }
    ++d_frame;
    // A record too short for the 64 header bytes cannot be decoded at all, so reading stops with
    // an error rather than skipping it.
    if (header->caplen < packet::SIZE) {
        error = "record " + std::to_string(d_frame) + " is shorter than a usbmon header";
        return false;
    }
    record.frame = d_frame;
    record.header = decode(std::span<const uint8_t, packet::SIZE>(bytes, packet::SIZE));
    // When the record holds more bytes than captured, the extra is cut. For example, caplen 100
    // with captured 20 keeps 20 bytes. When it holds fewer, what is there is kept: caplen 80 with
    // captured 50 keeps 16.
    record.data.assign(bytes + packet::SIZE, bytes + header->caplen);
    if (record.data.size() > record.header.captured) record.data.resize(record.header.captured);
    return true;
}

}  // namespace usbmon
