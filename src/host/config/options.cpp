/*
 * Holds the table of command-line options that parsing, help text and defaults share. A factory
 * per kind of value takes a pointer to a Settings member, where it needs one, and returns an
 * OptionValue: read stores a valid text or returns why it is refused, leaving the setting as it
 * was; show turns the setting back into text; example and refused are a text that read accepts and
 * one that it refuses. MakeOptions joins these to names and help, and Options() builds the table
 * once. DefaultOf runs show on untouched Settings, so a default changed there changes in the help
 * too, unless the option carries a computed text.
 */
#include "config/options.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::host {
namespace {

// The whole text must be digits: "12k", "+5" and "-1" are refused, and so is a number too large
// for 64 bits. Use out only after true, since "12k" still leaves 12 in it.
bool ParseCount(std::string_view text, std::uint64_t &out) {
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// For an optional, overload resolution prefers the more specialized form below, so Count serves
// plain and optional fields alike.
template <class T>
std::string CountText(const T &value) {
    return std::to_string(value);
}

// An optional count is unset where its default is worked out at start.
template <class T>
std::string CountText(const std::optional<T> &value) {
    return value ? std::to_string(*value) : std::string();
}

// The range is checked on 64 bits, before the cast to the field's type. A field narrower than that
// therefore needs a max that fits it, or a large number would be cut down silently. The lambdas
// capture by value because they live on in the table after this call.
template <class T>
OptionValue Count(T Settings::*field, std::uint64_t min, std::uint64_t max = UINT64_MAX) {
    return {
        .read = [field, min, max](Settings &settings, std::string_view text, GivenFields &) -> std::string {
            std::uint64_t value = 0;
            // The message names an upper end only where one was set: a min of 1 alone gives
            // "expects a whole number of at least 1", while 1024 with UINT32_MAX gives "expects a
            // whole number from 1024 to 4294967295".
            if (!ParseCount(text, value) || value < min || value > max)
                return max == UINT64_MAX
                           ? "expects a whole number of at least " + std::to_string(min)
                           : "expects a whole number from " + std::to_string(min) + " to " + std::to_string(max);
            settings.*field = static_cast<T>(value);
            return {};
        },
        .show = [field](const Settings &settings) { return CountText(settings.*field); },
        .example = std::to_string(min + 1),
        .refused = min > 0 ? std::to_string(min - 1) : "-1",
    };
}

// Zero is refused unless zeroAllowed is set, as --drain-seconds does, where no wait at all is a
// valid choice.
OptionValue Seconds(std::chrono::milliseconds Settings::*field, bool zeroAllowed = false) {
    return {
        .read = [field, zeroAllowed](Settings &settings, std::string_view text, GivenFields &) -> std::string {
            // Fractions are allowed so that tests can use short deadlines.
            const std::string copy(text);
            // strtod needs a terminated string, which a string_view does not promise, hence the
            // copy. It stops at the first character it cannot use, so comparing end with the end
            // of the copy refuses "5s".
            char *end = nullptr;
            const double value = std::strtod(copy.c_str(), &end);
            // strtod also reads "inf" and "nan", which isfinite turns away. The upper bound of 365
            // days keeps the product with 1000 well inside 64 bits.
            if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value) || value < 0 ||
                (value == 0 && !zeroAllowed) || value > 86400.0 * 365)
                return zeroAllowed ? "expects a number of seconds" : "expects a positive number of seconds";
            // Rounds up so that a positive time never becomes zero: 0.0004 seconds are 0.4 ms and
            // are stored as 1 ms, while 0.25 is stored as 250 ms.
            settings.*field = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(value * 1000)));
            return {};
        },
        .show = [field](const Settings &settings) { return SecondsText(settings.*field); },
        .example = "0.25",
        .refused = zeroAllowed ? "-1" : "0",
    };
}

// Any text but the empty one; check, when given, refuses more.
OptionValue Text(std::string Settings::*field, std::function<std::string(std::string_view)> check = {},
                 std::string example = "x", std::string refused = "") {
    // check moves into the closure, which outlives this call. It runs after the test for empty
    // text, so it can count on at least one character.
    return {
        .read = [field, check = std::move(check)](Settings &settings, std::string_view text,
                                                  GivenFields &) -> std::string {
            if (text.empty())
                return "expects a value";
            if (check)
                if (std::string problem = check(text); !problem.empty())
                    return problem;
            settings.*field = std::string(text);
            return {};
        },
        .show = [field](const Settings &settings) { return settings.*field; },
        .example = std::move(example),
        .refused = std::move(refused),
    };
}

constexpr const char *kAddressForm = "expects ADDR:PORT or [IPV6]:PORT";

std::string Authority(const ListenAddress &address) {
    return FormatAuthority(address.host, address.port);
}

// Holds a single address, so a later use replaces an earlier one, unlike Listen, which collects.
// An unset address shows as empty text.
OptionValue Address(std::optional<ListenAddress> Settings::*field) {
    return {
        .read = [field](Settings &settings, std::string_view text, GivenFields &) -> std::string {
            auto address = ParseListenAddress(text);
            if (!address)
                return kAddressForm;
            settings.*field = std::move(*address);
            return {};
        },
        .show =
            [field](const Settings &settings) {
                const auto &address = settings.*field;
                return address ? Authority(*address) : std::string();
            },
        .example = "[::1]:0",
        .refused = "nowhere",
    };
}

// --listen and --tls-listen fill one list, in the order given.
OptionValue Listen(bool tls) {
    return {
        .read = [tls](Settings &settings, std::string_view text, GivenFields &given) -> std::string {
            auto address = ParseListenAddress(text);
            if (!address)
                return kAddressForm;
            if (given.insert(&settings.listeners).second)
                settings.listeners.clear();
            settings.listeners.push_back({std::move(*address), tls});
            return {};
        },
        .show =
            [tls](const Settings &settings) {
                std::string text;
                // The list holds both kinds, so each option shows only its own; otherwise the help
                // of --tls-listen would name a plain default.
                for (const PublicListener &listener : settings.listeners)
                    if (listener.tls == tls)
                        text += (text.empty() ? "" : " ") + Authority(listener.address);
                return text;
            },
        .example = "[::1]:0",
        .refused = "nowhere",
    };
}

// NAME=VALUE, again and again; a name given twice keeps its last value.
OptionValue ExtensionSetting() {
    return {
        .read = [](Settings &settings, std::string_view text, GivenFields &) -> std::string {
            const std::size_t equals = text.find('=');
            // Splits at the first '=', so "a=b=c" sets a to "b=c". An empty name, an empty value
            // and a missing '=' are all refused.
            if (equals == 0 || equals == std::string_view::npos || equals + 1 == text.size())
                return "expects NAME=VALUE";
            settings.extensionSettings.insert_or_assign(std::string(text.substr(0, equals)),
                                                        std::string(text.substr(equals + 1)));
            return {};
        },
        .show =
            [](const Settings &settings) {
                std::string text;
                for (const auto &[name, value] : settings.extensionSettings) {
                    if (!text.empty())
                        text += ' ';
                    text.append(name).append("=").append(value);
                }
                return text;
            },
        .example = "tus-expires=60",
        .refused = "tus-expires",
    };
}

// One word out of a fixed list, compared exactly, so "ON" is not "on". choices must not be empty,
// since the last one serves as the example. The names are views, so they have to outlive the
// table, as string literals do.
template <class T>
OptionValue Choice(T Settings::*field, std::vector<std::pair<std::string_view, T>> choices) {
    std::string names;
    // Builds the list for the message: two names give "auto or threads", three give "error, warn
    // or info".
    for (std::size_t i = 0; i < choices.size(); ++i)
        names += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + std::string(choices[i].first);
    const std::string example(choices.back().first);
    return {
        .read = [field, choices, names](Settings &settings, std::string_view text, GivenFields &) -> std::string {
            for (const auto &[name, value] : choices)
                if (name == text) {
                    settings.*field = value;
                    return {};
                }
            return "expects " + names;
        },
        .show =
            [field, choices](const Settings &settings) {
                // Looks the name up by value, the reverse of read. A value that has no name in the
                // list shows as empty text, and the help then names no default.
                for (const auto &[name, value] : choices)
                    if (value == settings.*field)
                        return std::string(name);
                return std::string();
            },
        .example = example,
        .refused = "bogus",
    };
}

// Each use adds one range. Nothing is cleared first, unlike in Listen, so ranges present in the
// defaults would stay in force beside those given.
OptionValue Ranges(std::vector<AddressRange> Settings::*field) {
    return {
        .read = [field](Settings &settings, std::string_view text, GivenFields &) -> std::string {
            auto range = ParseAddressRange(text);
            if (!range)
                return "expects an address or ADDR/PREFIX";
            (settings.*field).push_back(*range);
            return {};
        },
        .show =
            [field](const Settings &settings) {
                std::string text;
                for (const AddressRange &range : settings.*field)
                    text += (text.empty() ? "" : " ") + range.network.to_string() + "/" +
                            std::to_string(range.prefixLength);
                return text;
            },
        .example = "10.0.0.0/8",
        .refused = "10.0.0.0/33",
    };
}

// Stands apart from Count because the field is a duration and the message has to name the unit.
// The upper end of 1000 microseconds is one millisecond.
OptionValue PollTime() {
    return {
        .read = [](Settings &settings, std::string_view text, GivenFields &) -> std::string {
            std::uint64_t value = 0;
            if (!ParseCount(text, value) || value > 1000)
                return "expects microseconds from 0 to 1000";
            settings.ioPoll = std::chrono::microseconds(value);
            return {};
        },
        .show = [](const Settings &settings) { return std::to_string(settings.ioPoll.count()); },
        .example = "5",
        .refused = "1001",
    };
}

// Refuses "/" alone, a trailing slash, and the characters that would not stand for themselves in a
// URL path: '?' and '#' end it and '%' starts an escape. "/a/b" passes, "/trailing/" does not.
std::string CheckScriptName(std::string_view text) {
    if (text.size() < 2 || text.front() != '/' || text.back() == '/' ||
        text.find_first_of("?#\\%") != std::string_view::npos)
        return "expects a path such as /scripts/OstrelHelper.dll";
    return {};
}

// The order here is the order of the help. An entry gives name, value name, help and value; a
// fifth text, where present, describes a default that is worked out at run time or has no value to
// show, and DefaultOf prefers it to show. Without it the help prints what Settings holds.
std::vector<Option> MakeOptions() {
    std::vector<Option> options;
    const auto add = [&options](Option option) { options.push_back(std::move(option)); };
    add({"--extension", "PATH", "the extension library to load", Text(&Settings::extensionPath),
         "site/OstrelHelper.dll beside this program"});
    add({"--listen", "ADDR:PORT",
         "an address to listen on for HTTP; a host name listens on each address it resolves to; port 0 picks a free "
         "port; IPv6 as [::1]:PORT. May be given more than once; the first replaces the default",
         Listen(false)});
    add({"--tls-listen", "ADDR:PORT",
         "an address to listen on for HTTPS, as --listen; may be given more than once, beside any --listen",
         Listen(true)});
    add({"--tls-cert", "FILE", "the PEM certificate for HTTPS, followed by its chain", Text(&Settings::tlsCert)});
    add({"--tls-key", "FILE", "the PEM private key of that certificate", Text(&Settings::tlsKey)});
    // Brings its own example and refused texts, since the general "x" would not pass
    // CheckScriptName.
    add({"--script-name", "PATH", "the URL path of the extension, matched without regard to ASCII case",
         Text(&Settings::scriptName, CheckScriptName, "/a/b", "/trailing/")});
    add({"--access-log", "FILE", "the access log, in the combined format; \"-\" for standard output",
         Text(&Settings::accessLog)});
    add({"--identity", "USER", "call the extension as USER (needs root)", Text(&Settings::identity),
         "the server's own user"});
    add({"--max-body", "BYTES", "the request body limit; 413 above it", Count(&Settings::maxBodyBytes, 0)});
    add({"--preload", "BYTES", "body bytes read before the extension is called", Count(&Settings::preloadBytes, 0)});
    add({"--max-url", "BYTES", "the request target limit; 414 above it", Count(&Settings::maxUrlBytes, 1)});
    add({"--max-query", "BYTES", "the query string limit; 414 above it", Count(&Settings::maxQueryBytes, 0)});
    add({"--max-headers", "N", "the header field limit; 431 above it", Count(&Settings::maxHeaderFields, 1)});
    add({"--max-head-bytes", "BYTES", "the request head limit; 431 above it", Count(&Settings::maxHeadBytes, 256)});
    add({"--head-timeout", "SECONDS", "the deadline for a whole request head", Seconds(&Settings::headTimeout)});
    add({"--body-timeout", "SECONDS", "the wait for request body bytes", Seconds(&Settings::bodyTimeout)});
    add({"--min-body-rate", "BYTES", "the slowest body rate per second accepted after the body timeout's grace",
         Count(&Settings::minBodyBytesPerSecond, 0)});
    add({"--idle-timeout", "SECONDS", "the keep-alive wait for the next request", Seconds(&Settings::idleTimeout)});
    add({"--send-timeout", "SECONDS",
         "the longest one write of a reply may wait for a client that reads slowly; past it the client is dropped "
         "and the extension's WriteClient fails",
         Seconds(&Settings::sendTimeout)});
    add({"--min-send-rate", "BYTES",
         "the slowest reply rate per second accepted after the send timeout's grace; 0 for none",
         Count(&Settings::minSendBytesPerSecond, 0)});
    add({"--send-buffer", "BYTES", "each connection's send buffer in the kernel, which then stays that size",
         Count(&Settings::sendBufferBytes, 0), "the system's own, which grows as a fast client needs"});
    add({"--body-memory", "BYTES",
         "request bodies are received whole before the extension is called: in memory up to this much for all "
         "connections together, beyond it in unnamed temporary files in $TMPDIR or /tmp",
         Count(&Settings::bodyMemoryBytes, 0)});
    add({"--temp-disk", "BYTES",
         "those temporary files, and the replies held for clients that read slowly, all connections together take "
         "at most this much disk; a body past it is refused with 503 and Retry-After, and a reply past it waits "
         "for its client, four at once at most: past them its client is dropped",
         Count(&Settings::temporaryDiskBytes, 0), "a quarter of what $TMPDIR or /tmp has free at start"});
    // The default text repeats the reserve rule of ReservedOpenFiles and the value of
    // kMaxDefaultConnections by hand, so a change there has to be made here too.
    add({"--max-connections", "N",
         "open connections at once. At the limit new connections are still accepted: each closes, first, the "
         "longest idle keep-alive connection, else the oldest one still sending its head, else the slowest body or "
         "the slowest reader of a reply whose call has ended; never a request inside the extension. Above 80% of the "
         "limit the idle timeout is at most 5 and the head timeout at most 10 seconds",
         Count(&Settings::maxConnections, 1),
         "the open-file limit, which the server raises to its hard limit, less max(1024, 1/16 of it) kept for "
         "files; at most 100000"});
    add({"--io-threads", "N", "network threads", Count(&Settings::ioThreads, 1),
         "a quarter of the processors, from 1 to 8"});
    add({"--io-poll", "MICROSECONDS",
         "how long a network thread that runs out of work polls for more before it sleeps, as long as work has "
         "mostly come back that soon; 0 never polls",
         PollTime()});
    add({"--server-threads", "N", "threads that call the extension", Count(&Settings::serverThreads, 1)});
    add({"--extension-calls", "MODE",
         "where HttpExtensionProc is called: \"auto\" on the server threads until the extension has shown that it "
         "only queues requests and returns at once, then on the network thread, and back for good as soon as it "
         "does more; \"threads\" always on the server threads",
         Choice(&Settings::callMode, {{"auto", CallMode::Auto}, {"threads", CallMode::Threads}})});
    // Takes a word, not a bare switch: without "on" or "off" the parser would read the next
    // argument as its value.
    add({"--durable-uploads", "on|off",
         "\"on\": an upload is answered as stored once its data and its name are on the disk (flushed), so that "
         "it survives a power cut; \"off\": once the kernel has them, whole for every reader but possibly lost, "
         "empty or the earlier file after a power cut, for folders whose loss does not matter or in memory",
         Choice(&Settings::durableUploads, {{"on", true}, {"off", false}})});
    add({"--extension-setting", "NAME=VALUE",
         "one of the extension's own settings (its documentation lists them), handed to it when it asks; may be "
         "given more than once; a name it does not know is ignored",
         ExtensionSetting(), "none"});
    add({"--http2", "on|off",
         "HTTP/2 beside HTTP/1.1: under TLS for clients that ask for it by ALPN (\"h2\", preferred), on plain "
         "listeners for those that begin with its preface (prior knowledge); every limit above holds for each "
         "stream as for each HTTP/1.1 request",
         Choice(&Settings::http2, {{"on", true}, {"off", false}})});
    // HTTP/2 carries its settings as 32-bit numbers, hence UINT32_MAX here and for the header list
    // and the compression table.
    add({"--http2-max-streams", "N", "streams open at once on one connection; more are refused",
         Count(&Settings::http2MaxStreams, 1, UINT32_MAX)});
    add({"--http2-max-calls", "N",
         "requests of one connection inside the extension at once; its other requests wait for their turn with "
         "their bodies received",
         Count(&Settings::http2MaxCalls, 1)});
    add({"--http2-header-list", "BYTES",
         "a request's header list, counted as HTTP/2 does (names, values and 32 per field); 431 above it",
         Count(&Settings::http2HeaderListBytes, 1024, UINT32_MAX)});
    add({"--http2-hpack-table", "BYTES", "the header compression table in each direction",
         Count(&Settings::http2HpackTableBytes, 0, UINT32_MAX)});
    // 65535 is the window HTTP/2 starts with, and 2147483647 the largest it allows.
    add({"--http2-stream-window", "BYTES",
         "request body bytes a client may send on a stream before the server has taken them; bodies are taken as "
         "they come, so this only needs to cover what the network holds",
         Count(&Settings::http2StreamWindowBytes, 65535, INT32_MAX)});
    // The protocol starts this window at 65535 as well and has no setting to lower it, only
    // WINDOW_UPDATE to widen it, so a smaller number could not be honoured.
    add({"--http2-connection-window", "BYTES", "the same for all streams of a connection together",
         Count(&Settings::http2ConnectionWindowBytes, 65535, INT32_MAX)});
    add({"--shutdown-timeout", "SECONDS", "the wait for requests in flight at shutdown",
         Seconds(&Settings::shutdownTimeout)});
    // The true allows 0, which the other waits refuse.
    add({"--drain-seconds", "SECONDS",
         "after SIGTERM, go on serving this long while /healthz answers 503, then shut down",
         Seconds(&Settings::drainTime, true)});
    add({"--metrics-listen", "ADDR:PORT",
         "serve GET /metrics (Prometheus) and GET /healthz on this address (on each of a host name's), apart from "
         "the public one; port 0 picks a free port",
         Address(&Settings::metricsListen), "none"});
    add({"--proxy-protocol-from", "CIDR",
         "connections from these addresses (a load balancer) begin with a PROXY header, version 1 or 2, that names "
         "the client; may be given more than once",
         Ranges(&Settings::proxyProtocolFrom)});
    // The words are those of the command line and need not match the enumerators: "warn" stands
    // for LogLevel::Warning.
    add({"--log-level", "LEVEL",
         "the least serious events the error log on standard error (the journal under systemd) shows: \"error\" "
         "only what an operator should look at, \"warn\" also failed uploads and limits reached, \"info\" also "
         "start, stop, signals and reloads",
         Choice(&Settings::logLevel,
                {{"error", LogLevel::Error}, {"warn", LogLevel::Warning}, {"info", LogLevel::Info}})});
    // This entry and the two after it set a command and no value, so their read and show are
    // empty. The parser has to act on the command before it gets to read, and DefaultOf has to
    // test show before calling it.
    add({.name = "--check",
         .help = "check the setup instead of serving it: read every option, resolve the listen addresses, load the "
                 "TLS certificate and key, open the access log, make an unnamed file in the temporary folder, look up "
                 "the identity, open the extension, and make an unnamed file in each of its session folders as the "
                 "identity that calls the extension; log a "
                 "line per problem, then exit 0 when there is none, else 1",
         .command = Command::Check});
    add({.name = "--version", .help = "print the version and exit", .command = Command::Version});
    add({.name = "--help", .help = "show the list of options", .command = Command::Help});
    return options;
}

} // namespace

// Built on the first call and never changed afterwards, so the span and pointers to its entries
// stay valid for the rest of the run.
std::span<const Option> Options() {
    static const std::vector<Option> options = MakeOptions();
    return options;
}

// Writes seconds without trailing zeros, in a form that Seconds reads back: 250 ms give "0.25",
// 2000 ms give "2". Expects a value that is not negative.
std::string SecondsText(std::chrono::milliseconds value) {
    const auto ms = value.count();
    std::string text = std::to_string(ms / 1000);
    if (const auto fraction = ms % 1000; fraction != 0) {
        // Adding 1000 keeps the leading zeros: 5 becomes "1005", then "005", so 5 ms read "0.005"
        // and not "0.5". The loop below ends because a fraction other than 0 has a digit other
        // than 0.
        std::string digits = std::to_string(1000 + fraction).substr(1);
        while (digits.back() == '0')
            digits.pop_back();
        text += '.' + digits;
    }
    return text;
}

// Empty text means that there is no default to name, and AppendHelp then leaves that part out.
std::string DefaultOf(const Option &option) {
    if (!option.computedDefault.empty())
        return std::string(option.computedDefault);
    if (!option.value.show)
        return {};
    // Made once and never written to, so what the command line sets cannot show up as a default.
    static const Settings defaults;
    return option.value.show(defaults);
}

} // namespace ostrel::host
