// A program started with stdin, stdout or stderr closed (`prog >&-`) would
// hand that number to the next file it opens, an EEPROM file or a socket,
// and its messages would go into it. Every program calls this first.
#pragma once

namespace posix {

// Opens /dev/null on each of descriptors 0 to 2 that is closed. false when
// /dev/null itself cannot be opened: the program must not go on.
bool openStandardDescriptors();

}  // namespace posix
