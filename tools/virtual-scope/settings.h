// virtual-scope's command line, read into what the server and its devices
// are made with.
#pragma once

#include "simulator/options.h"
#include "tools/virtual-scope/server.h"

namespace vscope {

extern const char USAGE[];

struct Settings {
    enum class Mode { serve, help, version } mode = Mode::serve;
    ServerOptions server;
    sim::DeviceOptions device;
    long count = 1;
    // D1 writes at these addresses stall, or store the byte with bit 0
    // flipped (-1: none).
    long refuseWrite = -1, corruptWrite = -1;
    std::string replayFile;  // --replay: the one oscilloscope answers from this capture
};

// A mistake in the command line ends the program: the problem and USAGE on
// stderr, exit sim::EXIT_USAGE.
Settings readSettings(int argc, char** argv);

}  // namespace vscope
