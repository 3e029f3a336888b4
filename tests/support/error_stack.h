// The process-wide error stack as tests look at it.
#pragma once

#include <vector>

namespace test {

// Empties the stack (count 0, every entry zero), as at process start.
void clearErrorStack();
// The codes recorded since the stack last restarted, oldest first.
std::vector<int> recordedCodes();

}  // namespace test
