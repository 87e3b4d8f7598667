/*
 * Turns argv into one of the outcomes of CommandLineResult and builds the help text from the same
 * table of options. The loop looks an argument up in Options(), and the option's own read function
 * checks the value and stores it in Settings, so adding an option needs no change to the loop.
 * Problems gather in one CommandLineError, so a single run can report several. The check that
 * spans several options comes after the loop, when the order they were given in no longer matters.
 */
#include "config/command_line.h"

#include "config/options.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace ostrel::host {
namespace {

// Needs the finished settings, as the certificate may be given before or after its listener. One
// TLS listener is enough to require both files, and without one even a single file is refused.
std::optional<std::string> CheckTls(const Settings &settings) {
    const bool tls = std::any_of(settings.listeners.begin(), settings.listeners.end(),
                                 [](const PublicListener &listener) { return listener.tls; });
    if (tls && (settings.tlsCert.empty() || settings.tlsKey.empty()))
        return "--tls-listen needs --tls-cert and --tls-key";
    if (!tls && (!settings.tlsCert.empty() || !settings.tlsKey.empty()))
        return "--tls-cert and --tls-key need --tls-listen";
    return std::nullopt;
}

// Null for an unknown name. The pointer stays good after the loop because Options() spans a static
// table.
const Option *FindOption(std::string_view name) {
    for (const Option &option : Options())
        if (option.name == name)
            return &option;
    return nullptr;
}

// Help text starts after 26 characters and ends by 78, which leaves 52 for the words.
constexpr std::size_t kHelpColumn = 26;
constexpr std::size_t kLineWidth = 78;
// Joins "(default:" to the word after it.
constexpr char kNoBreak = '\x01';

// The option's paragraph, wrapped at word breaks beside its name.
void AppendHelp(std::string &text, const Option &option) {
    std::string head = "  " + std::string(option.name);
    if (!option.valueName.empty())
        head += " " + std::string(option.valueName);
    std::string paragraph(option.help);
    // The word search below looks for spaces only, so the marker keeps "(default:" and the first
    // word of the default in one piece. An option whose default shows as empty text gets no such
    // part.
    if (const std::string byDefault = DefaultOf(option); !byDefault.empty())
        paragraph += " (default:" + std::string(1, kNoBreak) + byDefault + ")";

    std::string line = head;
    // A name too long for its column has the text start on the next line.
    if (line.size() + 1 > kHelpColumn) {
        text += line + "\n";
        line.clear();
    }
    // Names of up to 25 characters, indent included, leave at least one space here: "
    // --max-connections N" has 21 and gets 5.
    line.resize(kHelpColumn, ' ');
    std::size_t at = 0;
    bool lineEmpty = true;
    while (at < paragraph.size()) {
        const std::size_t end = std::min(paragraph.find(' ', at), paragraph.size());
        const std::string_view word(paragraph.data() + at, end - at);
        // The 1 is the space before the word. A word wider than the column stays whole on a line
        // of its own, since an empty line is never wrapped again.
        if (!lineEmpty && line.size() + 1 + word.size() > kLineWidth) {
            text += line + "\n";
            line.assign(kHelpColumn, ' ');
            lineEmpty = true;
        }
        if (!lineEmpty)
            line += ' ';
        const std::size_t wordAt = line.size();
        line += word;
        // Replaced only now that the place to break is settled; marker and space are equally wide,
        // so the count above holds.
        std::replace(line.begin() + static_cast<std::ptrdiff_t>(wordAt), line.end(), kNoBreak, ' ');
        lineEmpty = false;
        // Steps over the space; after the last word this lies past the end and stops the loop.
        at = end + 1;
    }
    text += line + "\n";
}

} // namespace

CommandLineResult ParseCommandLine(int argc, const char *const argv[]) {
    Settings settings;
    // Lets an option tell its first use from later ones within this run.
    GivenFields given;
    CommandLineError error;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h")
            arg = "--help";
        std::string_view value;
        bool hasValue = false;
        // Only the first '=' splits, so "--extension-setting=tus-expires=60" gives the value
        // "tus-expires=60".
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        const Option *option = FindOption(arg);
        if (!option) {
            // Whether a value of its own follows cannot be told: the rest is not read.
            error.problems.push_back("unknown option " + std::string(arg));
            break;
        }
        if (option->command == Command::Help)
            return ShowHelp{};
        if (option->command == Command::Version)
            return ShowVersion{};
        // Takes no value and does not end the parsing, so the options after it are still read and
        // checked.
        if (option->command == Command::Check) {
            error.check = true;
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                error.problems.push_back(std::string(arg) + " expects a value");
                break;
            }
            // Taken as the value whatever it looks like, so "-1" reaches the option's own check
            // instead of counting as an unknown option.
            value = argv[++i];
        }
        // The problem text lacks the option's name, which is put in front here: "--io-poll expects
        // microseconds from 0 to 1000". Parsing goes on, since the next argument is still known to
        // be an option.
        if (std::string problem = option->value.read(settings, value, given); !problem.empty())
            error.problems.push_back(std::string(arg) + " " + problem);
    }
    if (auto problem = CheckTls(settings))
        error.problems.push_back(std::move(*problem));
    if (!error.problems.empty())
        return error;
    if (error.check)
        return CheckOnly{std::move(settings)};
    return settings;
}

std::string UsageText(std::string_view program) {
    std::string text = "Usage: ";
    text += program;
    text += R"( [options]

Serves the web-server extension OstrelHelper over HTTP/1.1 and HTTP/2.

Options:
)";
    for (const Option &option : Options())
        AppendHelp(text, option);
    // The figures below are plain text, not read from any setting, so a change of those limits has
    // to be repeated here.
    text += R"(
Once ready the server prints one line per listener, in the order given:
"listening on http://ADDR:PORT/..." or "listening on https://ADDR:PORT/...",
and with --metrics-listen one more, "metrics on http://ADDR:PORT/metrics".
SIGINT or SIGTERM stop it gracefully; SIGTERM after the drain time, which a
second stop signal cuts short. SIGUSR1 reopens the access log. SIGHUP loads
the TLS certificate and key again; a pair that does not load is refused and
the current one kept.

An HTTP/2 connection that resets streams faster than some 33 a second (after
a burst of 1000), or sends more than 100 a second of SETTINGS, PING, PRIORITY
or frames that carry nothing (after a burst of 200), or a header block in
more than 8 CONTINUATION frames, is closed with GOAWAY; a stream the client
resets before its call starts is never called.
)";
    return text;
}

} // namespace ostrel::host
