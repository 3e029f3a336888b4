#include "platform/vcl/sysutils.h"

#include <sys/stat.h>

int AnsiString::LastDelimiter(const AnsiString& delimiters) const {
    const size_t at = d_text.find_last_of(delimiters.d_text);
    return at == std::string::npos ? 0 : static_cast<int>(at) + 1;
}

AnsiString AnsiString::SubString(int index, int count) const {
    if (index < 1 || count <= 0 || index > Length()) return AnsiString();
    return AnsiString(d_text.substr(static_cast<size_t>(index - 1), static_cast<size_t>(count)));
}

// A file as Windows has them: a regular file (a link to one counts).
// Directories, pipes, sockets and devices are not files here: a program
// that reads them as one could wait for ever or read without end.
bool FileExists(const AnsiString& fileName) {
    struct stat status {};
    return ::stat(fileName.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

AnsiString ExtractFileExt(const AnsiString& fileName) {
    const int at = fileName.LastDelimiter(".\\:");
    if (at > 0 && fileName.str()[static_cast<size_t>(at - 1)] == '.')
        return fileName.SubString(at, fileName.Length() - at + 1);
    return AnsiString();
}
