/*
 * Prints a fuzz target's broken rule to stderr, then aborts the run.
 */
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/targets.h"

namespace fuzz {

void broken(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    // Aborting, not returning, makes the fuzzer record this input as a crash.
    std::abort();
}

}  // namespace fuzz
