/*
 * Keeps a device's hardware version, three register-block lengths and one heap byte buffer. open
 * sets the version and then sizes the buffer. freeBuffer records the freed size so that
 * reallocBuffer can allocate that size again.
 */
#include "kernel/hardware.h"

#include <cassert>
#include <new>

#include "kernel/tarvic7_error.h"

Hardware::Hardware()
    : d_hwVersion(0),
      p_buffer(nullptr),
      d_bufferSize(0),
      d_dataSize(0),
      d_savedSize(0),
      d_regLenA(0),
      d_regLenB(0),
      d_regLenC(0) {}

Hardware::~Hardware() { Hardware::close(); }

void Hardware::setHwVersion(int8_t hwVersion_) {
    assert(hwVersion_ >= _HW1 && hwVersion_ <= _HW3);
    // Input 1 falls through, so d_hwVersion ends as _HW2 with lengths 19, 23 and 3.
    switch (hwVersion_) {
    case _HW1:
        d_hwVersion = _HW1;
        [[fallthrough]];  // version 1 boards take version 2's settings
    case _HW2:
        d_hwVersion = _HW2;
        d_regLenA = 19;
        d_regLenB = 23;
        d_regLenC = 3;
        break;
    case _HW3:
        d_hwVersion = _HW3;
        d_regLenA = 21;
        d_regLenB = 25;
        d_regLenC = 3;
        break;
    }
}

bool Hardware::open(int8_t hwVersion_, int32_t size) {
    // These are qualified calls, so open uses this class's setHwVersion and resizeBuffer even
    // where a subclass overrides them.
    Hardware::setHwVersion(hwVersion_);
    return Hardware::resizeBuffer(size);
}

void Hardware::close() {
    Hardware::freeBuffer();
    p_buffer = nullptr;
    d_bufferSize = 0;
    // Clearing this after freeBuffer has set it makes a later reallocBuffer allocate zero bytes.
    d_savedSize = 0;
}

bool Hardware::allocBuffer(int32_t size_) {
    // Callers must free first, as resizeBuffer does. When new fails, code 1 is pushed and no
    // buffer is kept.
    assert(p_buffer == 0);
    assert(size_ >= 0);
    uint8_t* buffer = new (std::nothrow) uint8_t[size_];
    if (buffer == nullptr) {
        pushError(1, __FILE__, __LINE__);
        return false;
    }
    p_buffer = buffer;
    d_bufferSize = size_;
    return true;
}

bool Hardware::resizeBuffer(int32_t size) {
    // An equal size keeps the buffer and its bytes. Otherwise the bytes are dropped, not copied,
    // and after a failed allocation d_savedSize still holds the old size.
    if (size == d_bufferSize) return true;
    Hardware::freeBuffer();
    return Hardware::allocBuffer(size);
}

bool Hardware::reallocBuffer() { return Hardware::allocBuffer(d_savedSize); }

void Hardware::freeBuffer() {
    if (p_buffer == nullptr) return;
    delete[] p_buffer;
    p_buffer = nullptr;
    d_savedSize = d_bufferSize;
    d_bufferSize = 0;
}
