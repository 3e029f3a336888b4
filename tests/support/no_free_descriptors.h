// While it lives, this process can open no further file: the descriptor
// limit is lowered to the lowest free descriptor.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace test {

class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &d_saved);
        const int lowestFree = dup(0);
        close(lowestFree);
        rlimit none = d_saved;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &d_saved); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit d_saved{};
};

}  // namespace test
