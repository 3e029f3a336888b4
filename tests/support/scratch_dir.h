// A folder of the test's own, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace test {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return d_path; }
    std::filesystem::path operator/(const std::string& name) const { return d_path / name; }
    // A file of the folder, written with these bytes.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path d_path;
};

}  // namespace test
