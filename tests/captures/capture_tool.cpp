// capture-tool: what the capture tests need from a recording.
//   capture-tool image CAPTURE OUT.iic
//       the image its update wrote: the data of its EEPROM writes (D1) at
//       their addresses, 0xFF where none was written
//   capture-tool umockdev CAPTURE OUT.umockdev
//       a umockdev description of the recorded oscilloscope (its bus and
//       address, its descriptors), so that umockdev-run -p replays the
//       capture to libusb; prints the device's sysfs path
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "simulator/replay.h"
#include "simulator/scope.h"

namespace {

int fail(const std::string& problem) {
    std::fprintf(stderr, "capture-tool: %s\n", problem.c_str());
    return 1;
}

std::string hexDump(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (const uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

int image(const sim::Recording& recording, const std::string& out) {
    std::string bytes(sim::EEPROM_SIZE, '\xff');
    bool first = false;
    for (const sim::RecordedTransfer& t : recording.transfers) {
        if (!t.control || t.setup[0] != 0x40 || t.setup[1] != 0xD1) continue;
        const size_t address = usb::setupValue(t.setup);
        for (size_t i = 0; i < t.out.size() && address + i < bytes.size(); ++i)
            bytes[address + i] = static_cast<char>(t.out[i]);
        first = first || address == 0;
    }
    if (!first) return fail("the recording writes nothing at address 0: no image in it");
    return writeFile(out, bytes) ? 0 : fail("cannot write " + out);
}

int umockdev(const sim::Recording& recording, const std::string& out) {
    std::vector<uint8_t> descriptors = recording.deviceDescriptor;
    std::vector<uint8_t> configuration = recording.configuration;
    if (descriptors.empty() || configuration.empty()) {
        // Without them in the capture: the model's, at the default product.
        const sim::Scope model;
        descriptors = model.deviceDescriptor();
        configuration = model.configurationDescriptor();
    }
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    const unsigned bus = recording.bus, device = recording.device;
    const std::string sysfs =
        "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus) + "/" + std::to_string(bus) + "-1";
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, device);
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  "E: BUSNUM=%03u\nE: DEVNUM=%03u\nE: DEVNAME=%s\nA: busnum=%u\\n\nA: devnum=%u\\n\n", bus,
                  device, node, bus, device);
    const std::string description = "P: " + sysfs.substr(4) + "\nN: " + std::string(node).substr(5) +
                                    "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" + numbers +
                                    "A: speed=480\\n\nA: bConfigurationValue=1\\n\nH: descriptors=" +
                                    hexDump(descriptors) + "\n";
    if (!writeFile(out, description)) return fail("cannot write " + out);
    std::printf("%s\n", sysfs.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: capture-tool image|umockdev CAPTURE OUT");
    const std::string what = argv[1];
    std::string error;
    const auto recording = sim::readRecording(argv[2], error);
    if (!recording) return fail(error);
    if (what == "image") return image(*recording, argv[3]);
    if (what == "umockdev") return umockdev(*recording, argv[3]);
    return fail("unknown command " + what);
}
