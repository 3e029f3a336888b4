// The driver as a user's programs get it: the roads of this machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/windrvr/windrvr.h"

namespace windrvr {

// The roads, in scan order: real devices first.
std::vector<std::shared_ptr<Bus>> systemRoads();

// Builds the driver over systemRoads() and installs it at "\\.\WINDRVR".
std::shared_ptr<Driver> installSystemDriver();

// One line per oscilloscope found, with its road and identifiers.
std::vector<std::string> describeDevices(Driver& driver);

}  // namespace windrvr
