// One libFuzzer program per target; FUZZ_TARGET names it.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/targets.h"

// The target is looked up once per process, on the first input; an unknown FUZZ_TARGET aborts
// before any input is tested.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Entry entry = [] {
        const fuzz::Entry e = fuzz::find(FUZZ_TARGET);
        if (e == nullptr) {
            std::fprintf(stderr, "fuzz: no target %s\n", FUZZ_TARGET);
            std::abort();
        }
        return e;
    }();
    return entry(data, size);
}
