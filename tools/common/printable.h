// Text from outside (a file name, a server's bus id, a device's answer) as
// it may reach a terminal: control characters and bytes that are not UTF-8
// are shown escaped ("\x1b", "\n"), so they cannot move the cursor, change
// colours or forge lines.
#pragma once

#include <string>

std::string printable(const std::string& text);
