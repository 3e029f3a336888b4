// Every stored input of each fuzz target (the seeds, and each input that
// once found a fault) through the target's entry, in the normal build: a
// fault found by fuzzing stays fixed without clang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/targets.h"

namespace fuzz {
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
}  // namespace fuzz

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzCorpus : public ::testing::TestWithParam<fuzz::Target> {};

TEST_P(FuzzCorpus, EveryStoredInputPasses) {
    const fs::path folder = fs::path(FUZZ_CORPUS) / GetParam().name;
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    size_t inputs = 0;
    for (const auto& file : fs::directory_iterator(folder)) {
        const std::vector<uint8_t> bytes = readFile(file.path());
        SCOPED_TRACE(file.path().filename().string());
        EXPECT_EQ(GetParam().entry(bytes.data(), bytes.size()), 0);
        ++inputs;
    }
    EXPECT_GT(inputs, 0u) << "no seed for " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(fuzz::TARGETS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
