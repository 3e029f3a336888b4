// The form library's file helpers, without a window.
#include <gtest/gtest.h>

#include "platform/vcl/sysutils.h"
#include "tests/support/scratch_dir.h"

namespace {

// The extension starts at the last dot only if no backslash or colon follows it; otherwise it is
// empty. Case is kept, a trailing dot is an extension of its own, and forward slashes do not stop
// the search.
TEST(ExtractFileExt, TakesTheLastDotAfterTheLastBackslashOrColon) {
    const std::pair<const char*, const char*> cases[] = {
        {"image.iic", ".iic"},          {"C:\\fw\\image.IIC", ".IIC"},
        {"a.b.Iic", ".Iic"},            {"C:\\fw.v2\\image", ""},
        {"c:image.iic", ".iic"},        {"fw.d:image", ""},
        {"noext", ""},                  {"", ""},
        {"trailing.", "."},             {"/home/u/fw.d/image", ".d/image"},  // "/" is no delimiter
    };
    for (const auto& [name, ext] : cases) EXPECT_EQ(ExtractFileExt(name), AnsiString(ext)) << name;
}

// The result is true only for an existing regular file; a directory or a missing path gives false.
TEST(FileExists, FilesOnlyNotDirectories) {
    const test::ScratchDir dir;
    const std::string file = dir.write("f.iic", "x");
    EXPECT_TRUE(FileExists(file.c_str()));
    EXPECT_FALSE(FileExists(dir.path().c_str()));
    EXPECT_FALSE(FileExists((dir / "missing").c_str()));
}

}  // namespace
