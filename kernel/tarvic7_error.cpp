/*
 * Records failures as a code, source file and line in a fixed ring of entries shared by the whole
 * process, and holds a text for each code. pushError is the entry point that device code calls.
 */
#include "kernel/tarvic7_error.h"

#include <cstring>

ErrorStack g_errorStack;

// Indexed by code, so the order of this table must match the codes passed to pushError.
const char* const g_errorTexts[ERROR_CODE_COUNT] = {
    "Not enough memory for allocation",
    "USB Open Error",
    "No Tarvic 7(A) found",
    "Too many Tarvic 7(A) found",
    "USB Device Open Error",
    "USB Incorrect WinDriver version",
    "Can't write FPGA registers",
    "Can't read FPGA registers",
    "Can't read data from buffer",
    "Can't convert data from usb to raw data    ",
    "Can't read calibration data from hardware",
    "Can't write calibration data to hardware",
    "Format error of Calibration1 format",
    "Can't create temporaty file - Win32 Error",
    "Can't find Tarvic 7(A) Path from the registry",
    "Can't find firmware path from the registry",
    "There is no buffer",
    "While transforming data from hardware to raw data, ch1 and ch2 bit is different",
    "While transforming data from hardware to raw data, bit1 and bit2 is different",
    "Error Critical",
    "FFT data size is not 2^n",
    "No such parameter",
    "Attempt to write NULL memory data",
    "Hardware Version in Tarvic 7(A) doesn't match with registry",
    "Error in Zero Calibration",
};

void ErrorStack::push(uint8_t code, const char* file, int32_t line) {
    // A full stack wraps to slot 0: the eleventh push overwrites the first entry and leaves
    // d_stackPointer at 1.
    if (d_stackPointer >= MAX_ERROR_STACK) d_stackPointer = 0;
    ErrorEntry& entry = d_entries[d_stackPointer];
    entry.d_code = code;
    // A path longer than the field is cut; the entry stays terminated.
    std::memset(entry.d_file, 0, sizeof(entry.d_file));
    // A null file leaves an empty name. strncpy stops one byte short, so the zero written by
    // memset stays as the terminator.
    if (file != nullptr) std::strncpy(entry.d_file, file, sizeof(entry.d_file) - 1);
    entry.d_line = line;
    ++d_stackPointer;
}

void pushError(uint8_t code, const char* file, int32_t line) {
    g_errorStack.push(code, file, line);
}
