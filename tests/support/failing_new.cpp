// The test programs' array allocations, so that FailingArrayNew can make the
// nothrow form fail; the others behave as the library's.
#include "tests/support/failing_new.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_failing = false;
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (t_failing) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace test {

FailingArrayNew::FailingArrayNew() { t_failing = true; }
FailingArrayNew::~FailingArrayNew() { t_failing = false; }

}  // namespace test
