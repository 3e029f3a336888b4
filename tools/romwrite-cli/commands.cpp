/*
 * Rebuilds command lines from the parsed options: the argument vector each child of --all runs
 * with, and a shell command that repeats an update. Both walk `options.given` in the order the
 * options were given and turn each one back into words with `add`, which follows the row's
 * argument kind. Each row's `forward` and `resume` fields decide which options reach a child and
 * which reach the resume command. `shellWord` quotes only the words that need it.
 */
#include "tools/romwrite-cli/commands.h"

#include <cctype>
#include <string_view>

namespace cli {
namespace {

using A = OptionRow::Argument;

// The words of `row` with `value` as the command line takes them
// ("--name", "--name=value", "--name value"), the value made one word by
// `word`.
void add(std::vector<std::string>& words, const OptionRow& row, const std::string& value,
         std::string (*word)(const std::string&)) {
    const std::string name = std::string("--") + row.name;
    if (row.argument == A::optional) {
        // An optional value is only ever joined to the name with "=", so an empty value gives the
        // bare name: with `shellWord`, "" gives "--x" and "a b" gives "--x='a b'".
        words.push_back(value.empty() ? name : name + "=" + word(value));
        return;
    }
    words.push_back(name);
    // A row that takes no argument gives only its name.
    if (row.argument == A::required) words.push_back(word(value));
}

std::string asGiven(const std::string& value) { return value; }

}  // namespace

std::vector<std::string> childArguments(const Options& options, const std::string& location,
                                        const std::string& fileName) {
    std::vector<std::string> args = {"--device", location, "--json-lines"};
    for (const auto& g : options.given)
        if (g.option->forward)
            add(args, *g.option, g.value.find("{}") != std::string::npos ? fileName : g.value, asGiven);
    // "--" ends the options, so an image whose name starts with '-' is taken as the image and not
    // as an option.
    if (!options.image.empty()) args.insert(args.end(), {"--", options.image});
    return args;
}

std::string shellWord(const std::string& text) {
    // An empty text is never plain, so it becomes '' instead of vanishing from the command.
    bool plain = !text.empty();
    for (const char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("@%+=:,./-_").find(c) !=
                                                                  std::string_view::npos))
            plain = false;
    if (plain) return text;
    std::string quoted = "'";
    // Each single quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string resumeCommand(const Options& options, const std::string& location) {
    std::vector<std::string> words = {PROGRAM};
    if (location.empty())
        words.push_back("--all");
    else
        words.insert(words.end(), {"--device", shellWord(location)});
    for (const auto& g : options.given) {
        const OptionRow::Resume resume = g.option->resume;
        // A `repeatedWithAll` row is kept only in the command for all oscilloscopes, that is, when
        // `location` is empty.
        if (resume == OptionRow::repeated || (resume == OptionRow::repeatedWithAll && location.empty()))
            add(words, *g.option, g.value, shellWord);
    }
    for (const OptionRow& row : OPTION_ROWS)
        if (row.resume == OptionRow::added) add(words, row, "", shellWord);
    // rfind('-', 0) == 0 tests whether the name starts with '-'; only then is "--" needed before
    // it.
    if (options.image.rfind('-', 0) == 0) words.push_back("--");
    words.push_back(shellWord(options.image));
    std::string command;
    for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
    return command;
}

}  // namespace cli
