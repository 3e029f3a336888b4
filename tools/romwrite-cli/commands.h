// The commands romwrite-cli makes from its own options: what each child of
// --all is given, and the command that finishes an update.
#pragma once

#include <string>
#include <vector>

#include "tools/romwrite-cli/options.h"

namespace cli {

// What a child of --all is given for the oscilloscope at `location`: the
// mode and options that concern one oscilloscope, with {} of a file name
// replaced by `fileName`, and --json-lines.
std::vector<std::string> childArguments(const Options& options, const std::string& location,
                                        const std::string& fileName);

// The command that finishes an interrupted or failed update: the same
// image and the options that decide what is written, with --only-changed;
// for the oscilloscope at `location`, or with --all for all of them (empty
// `location`). Words that the shell would split or expand are quoted.
std::string resumeCommand(const Options& options, const std::string& location);

// `text` as one shell word.
std::string shellWord(const std::string& text);

}  // namespace cli
