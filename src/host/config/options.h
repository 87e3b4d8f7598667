#pragma once
// The command line's options, each declared once: its name, the value it
// takes, how that value is read into the settings and shown back from them,
// and its help. The parser, --help and its defaults (the default settings
// shown back) all come from this one table.

#include "config/settings.h"

#include <chrono>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::host {

// What an option that takes no value asks for instead of serving.
enum class Command { Serve, Check, Help, Version };

// The fields the command line has set so far: a list's first value replaces
// its default, later ones add to it.
using GivenFields = std::set<const void *>;

struct OptionValue {
    // Empty when the text was taken; else what is wrong with it.
    std::function<std::string(Settings &, std::string_view text, GivenFields &)> read;
    // The value in these settings as the option writes it; empty for none.
    std::function<std::string(const Settings &)> show;
    std::string example; // a value it takes
    std::string refused; // a value it refuses
};

struct Option {
    std::string_view name;           // "--max-body"
    std::string_view valueName = {}; // "BYTES"; empty for a command, which takes no value
    std::string_view help = {};      // one paragraph, without the default
    OptionValue value = {};          // none for a command
    // Shown as the default in place of the default settings' value, where
    // that is only worked out at start (the connection limit, say).
    std::string_view computedDefault = {};
    Command command = Command::Serve;
};

// In the order --help lists them.
std::span<const Option> Options();

// Seconds as the options take them: whole ones as such, fractions to the
// millisecond (120, 0.25).
std::string SecondsText(std::chrono::milliseconds value);

// The default as --help states it; empty when the option has none.
std::string DefaultOf(const Option &option);

} // namespace ostrel::host
