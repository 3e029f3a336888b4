// The child processes of --all, one per oscilloscope: each started with its
// arguments, what it says read line by line (its event lines on stdout, its
// messages on stderr), and waited for at its end. What the lines mean is
// the board's (all.cpp).
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/posix/fd.h"

namespace cli {

class ChildProcess {
public:
    // Starts `program` with `args`: standard input from /dev/null, standard
    // output and error into pipes of its own. false with the system's words.
    bool start(const std::string& program, const std::vector<std::string>& args, std::string& why);
    // Whether either of its pipes is still open: it may say more.
    bool talking() const { return bool(d_out) || bool(d_err); }
    void signal(int sig) const;

    // How it ended: its exit code, or 128 plus the signal that killed it.
    struct End {
        int code = -1;
        bool killed = false;  // by signal code - 128
    };
    // Waits for it to end; a child never started has nothing to wait for.
    End wait();

    // What comes on one of its pipes, read once: each whole line, without
    // its end, to `line`; a line longer than 64 KiB is no line of ours and
    // is dropped. The pipe is closed when it ends.
    void read(bool events, const std::function<void(const std::string&)>& line);

    // Its open pipes, for poll: (descriptor, whether it is the events pipe).
    std::vector<std::pair<int, bool>> pipes() const;

private:
    pid_t d_pid = -1;
    posix::Fd d_out, d_err;        // read ends of its stdout (events) and stderr
    std::string d_outLine, d_errLine;  // what has come of the line not ended yet
};

// Waits at most `timeoutMs` for any of `children` to say something, and
// reads what has come: each whole line to `line`, with the child and
// whether it came on its events pipe.
void readChildren(std::span<ChildProcess* const> children, int timeoutMs,
                  const std::function<void(ChildProcess&, bool events, const std::string&)>& line);

}  // namespace cli
