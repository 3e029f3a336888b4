// gadgetfs makes its files root's (mode 0600), and makes the endpoint files
// anew each time the device is bound to the controller, as after a power
// cycle. Once scope-gadget has dropped root, a small process of its own that
// keeps root opens them for it and does nothing else: it opens only files
// directly inside the one folder it was given (a plain name, no symbolic
// link, nothing on another file system), read-write, and hands over the
// descriptor. It ends when the program does.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/posix/fd.h"

namespace gadget {

class FileOpener {
public:
    // Starts the helper process for the files in `folder`; null with a
    // one-line `error` when it cannot.
    static std::unique_ptr<FileOpener> start(const std::string& folder, std::string& error);
    ~FileOpener();  // the helper ends, and is waited for
    FileOpener(const FileOpener&) = delete;
    FileOpener& operator=(const FileOpener&) = delete;

    // The file `name` of the folder, opened read-write; an invalid Fd with
    // `error` (an errno value) when it was refused or could not be opened.
    posix::Fd open(const std::string& name, int& error);
    pid_t pid() const { return d_pid; }  // the helper's

private:
    FileOpener(pid_t pid, posix::Fd channel) : d_pid(pid), d_channel(std::move(channel)) {}

    pid_t d_pid;
    posix::Fd d_channel;
};

}  // namespace gadget
