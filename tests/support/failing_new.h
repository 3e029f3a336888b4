// While it lives, every nothrow array allocation of this thread fails, as
// when memory runs out: the program's buffers are all allocated that way.
#pragma once

namespace test {

class FailingArrayNew {
public:
    FailingArrayNew();
    ~FailingArrayNew();
    FailingArrayNew(const FailingArrayNew&) = delete;
    FailingArrayNew& operator=(const FailingArrayNew&) = delete;
};

}  // namespace test
