/*
 * Turns virtual-scope's command line into a Settings value: one loop hands each option first to
 * the shared device-option reader, then to the server and device-fault options here. A check
 * follows that sees the whole line, and then the power-cycle and trace values are copied from the
 * device options into the server options.
 */
#include "tools/virtual-scope/settings.h"

namespace vscope {

// Help text for --help and for usage errors; the exit codes it lists are the program's contract
// with scripts.
const char USAGE[] =
    "usage: virtual-scope [options]\n"
    "  --port N          TCP port (default 3240; 0 picks a free one)\n"
    "  --listen ADDR     address to listen on (default 127.0.0.1)\n"
    "  --product ID      USB product identifier, 0x1 (default) or 0x11\n"
    "  --count N         export N oscilloscopes, bus ids 1-1 .. 1-N\n"
    "  --eeprom FILE     keep the (first) oscilloscope's 8 KiB EEPROM in FILE\n"
    "  --unplug-after N  the device goes away after N transfers\n"
    "  --refuse-d0       command D0 stalls\n"
    "  --refuse-write A  the EEPROM write to address A stalls; nothing is stored\n"
    "  --corrupt-write A\n"
    "                    the EEPROM write to address A stores the byte with bit 0\n"
    "                    flipped (a verify then differs there)\n"
    "  --latency-us N    answer each transfer after N microseconds\n"
    "  --trace FILE      one line per transfer\n"
    "  --max-clients N   connections served at once (default 64); more are closed\n"
    "  --idle-limit S    a client that sent nothing for S seconds (default 60) loses\n"
    "                    its device to the next client that asks for it\n"
    "  --power-cycle-after N\n"
    "                    each device power-cycles after N transfers since it started\n"
    "  --power-off-ms N  a power cycle keeps the device off N ms (default 1000)\n"
    "  --replay FILE     serve one oscilloscope whose answers come from FILE, a\n"
    "                    usbmon capture (romwrite-cli --record, tcpdump, Wireshark),\n"
    "                    under the identifiers recorded there; a request that\n"
    "                    differs from the recording stalls and is named on stderr\n"
    "  --help            show this text\n"
    "  --version         print the program's version\n"
    "SIGUSR1 power-cycles every device: it leaves the bus, and starts again from\n"
    "its EEPROM (under the identifiers of the image there) when address 0 holds\n"
    "0xB2; otherwise it stays away. SIGINT and SIGTERM end the program.\n"
    "exit codes:\n"
    "  0   ended by SIGINT or SIGTERM (--replay: after every recorded transfer\n"
    "      was asked for as recorded)\n"
    "  1   the port, the EEPROM file or the trace file cannot be used, or\n"
    "      accepting connections failed for good\n"
    "  2   --replay: the capture cannot be replayed, a request differed from it,\n"
    "      or not every recorded transfer was asked for\n"
    "  64  usage error\n";

// Options are read in the order given; a later one overwrites an earlier one, so "--help
// --version" leaves Mode::version.
Settings readSettings(int argc, char** argv) {
    Settings settings;
    sim::OptionReader args("virtual-scope", USAGE, argc, argv);
    while (args.next()) {
        const std::string& a = args.option();
        // Options that readDeviceOption recognises are stored in settings.device and skipped here,
        // so none of them reach the unknown-option branch below.
        if (sim::readDeviceOption(args, settings.device)) continue;
        ServerOptions& server = settings.server;
        // Each bound is checked by args.number. Port 0 is let through so the system picks a free
        // port, and 0..8191 for the write addresses covers the 8 KiB EEPROM's 8192 bytes.
        if (a == "--port") server.port = uint16_t(args.number(0, 65535));
        else if (a == "--listen") server.listenAddress = args.value();
        else if (a == "--count") settings.count = args.number(1, 127);
        else if (a == "--max-clients") server.maxClients = size_t(args.number(1, 4096));
        else if (a == "--idle-limit") server.idleLimit = std::chrono::seconds(args.number(1, 86'400));
        else if (a == "--refuse-write") settings.refuseWrite = args.number(0, 8191);
        else if (a == "--corrupt-write") settings.corruptWrite = args.number(0, 8191);
        else if (a == "--replay") settings.replayFile = args.value();
        else if (a == "--help" || a == "-h") settings.mode = Settings::Mode::help;
        else if (a == "--version") settings.mode = Settings::Mode::version;
        else args.fail("unknown option " + a);
    }
    // Checked after the loop so option order does not matter: "--replay f --count 2" and "--count
    // 2 --replay f" are both refused.
    if (!settings.replayFile.empty() && (settings.count != 1 || !settings.device.eepromFile.empty()))
        args.fail("--replay serves one oscilloscope, which keeps no EEPROM: --count and --eeprom "
                  "do not go with it");
    // The server takes these three values from the device options rather than reading options of
    // its own, so they stay equal to what the devices were given.
    settings.server.traceFile = settings.device.traceFile;
    settings.server.powerCycleAfter = settings.device.powerCycleAfter;
    settings.server.powerOffTime = settings.device.powerOffTime;
    return settings;
}

}  // namespace vscope
