/*
 * Gives tests access to the global g_errorStack: zeroing it, and reading its codes up to the stack
 * pointer, capped at MAX_ERROR_STACK.
 */
#include "tests/support/error_stack.h"

#include <cstring>

#include "kernel/tarvic7_error.h"

namespace test {

void clearErrorStack() { std::memset(&g_errorStack, 0, sizeof(g_errorStack)); }

std::vector<int> recordedCodes() {
    std::vector<int> codes;
    for (int i = 0; i < g_errorStack.d_stackPointer && i < MAX_ERROR_STACK; ++i)
        codes.push_back(g_errorStack.d_entries[i].d_code);
    return codes;
}

}  // namespace test
