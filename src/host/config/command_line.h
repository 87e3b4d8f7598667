#pragma once
// The command line: the options of config/options.h read into the settings,
// and --help made from them.

#include "config/settings.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::host {

struct ShowHelp {};
struct ShowVersion {};
// --check: the setup to check instead of serving it.
struct CheckOnly {
    Settings settings;
};
struct CommandLineError {
    std::vector<std::string> problems; // one per option refused, in order
    bool check = false;                // --check was asked for
};

using CommandLineResult = std::variant<Settings, CheckOnly, ShowHelp, ShowVersion, CommandLineError>;

CommandLineResult ParseCommandLine(int argc, const char *const argv[]);

std::string UsageText(std::string_view program);

} // namespace ostrel::host
