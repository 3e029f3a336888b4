/*
 * Makes a uniquely named folder under the system temp directory and removes it with all its
 * contents on destruction.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace test {

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "romwrite-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer, so pattern then names the folder it made.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    d_path = pattern;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(d_path, ignored);
}

std::string ScratchDir::write(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path file = d_path / name;
    // The temporary stream closes at the end of this statement, so the file is complete once its
    // path is returned.
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
}

}  // namespace test
