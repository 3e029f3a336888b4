// Process-wide stack of coded failures recorded by the device layer.
#pragma once

#include <cstdint>

constexpr int32_t MAX_ERROR_STACK = 10;
constexpr int32_t ERROR_FILE_SIZE = 256;
constexpr int32_t ERROR_CODE_COUNT = 25;

struct ErrorEntry {
    uint8_t d_code;
    char d_file[ERROR_FILE_SIZE];  // zero-terminated
    int32_t d_line;
};

struct ErrorStack {
    int32_t d_stackPointer;  // entries in use; index of the next push
    ErrorEntry d_entries[MAX_ERROR_STACK];

    void push(uint8_t code, const char* file, int32_t line);
};

// Zero before any code runs: constant-initialised, no constructor.
extern ErrorStack g_errorStack;

void pushError(uint8_t code, const char* file, int32_t line);

// Texts of the codes 0 to 24.
extern const char* const g_errorTexts[ERROR_CODE_COUNT];
