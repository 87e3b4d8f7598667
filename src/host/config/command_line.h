#pragma once
// The command line: the options of config/options.h read into the settings,
// and --help made from them.

#include "config/settings.h"

#include <string>
#include <string_view>
#include <variant>

namespace ostrel::host {

struct ShowHelp {};
struct ShowVersion {};
struct CommandLineError {
    std::string message;
};

using CommandLineResult = std::variant<Settings, ShowHelp, ShowVersion, CommandLineError>;

CommandLineResult ParseCommandLine(int argc, const char *const argv[]);

std::string UsageText(std::string_view program);

} // namespace ostrel::host
