/*
 * Turns the command line into a Settings value and composes the text that --help prints.
 * ParseCommandLine maps each option name to a handler, and the handlers write straight into one
 * local Settings, returning nothing when they take the text or else the words that say what is
 * wrong. The arguments are walked from left to right, and the first problem ends the walk, so a
 * half-filled Settings never reaches the caller. Rules that span several options are checked after
 * the walk, when their order no longer matters. UsageText is separate from the handlers: its
 * option list and defaults are plain text.
 */
#include "config/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

namespace ostrel::host {
namespace {

// Takes the text only when all of it is one decimal number that fits 64 bits; signs, blanks and
// units are refused, so "-1", "+5" and " 5" fail. Callers may use out only after a true result,
// since "12k" leaves 12 in it and still fails.
bool ParseCount(std::string_view text, std::uint64_t &out) {
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The error code catches text without leading digits and numbers too large for 64 bits; the
    // end pointer catches what follows the digits, as the k in "12k".
    return ec == std::errc{} && end == text.data() + text.size();
}

// Makes a handler that keeps a reference to the field, so the field must outlive it. The minimum
// also decides whether 0 can be given: --send-buffer takes 0, which leaves the size to the system,
// while --max-connections and --io-threads start at 1, so their built-in 0, worked out at start,
// is reached only by leaving the option away.
template <class T>
std::function<std::optional<std::string>(std::string_view)> Count(T &field, std::uint64_t min) {
    return [&field, min](std::string_view text) -> std::optional<std::string> {
        std::uint64_t value = 0;
        // The bound itself is accepted: with a minimum of 256, "256" is taken and "255" refused.
        // The field is untouched on refusal.
        if (!ParseCount(text, value) || value < min)
            return "expects a whole number of at least " + std::to_string(min);
        field = static_cast<T>(value);
        return std::nullopt;
    };
}

// Makes a handler that reads seconds, with or without a fraction, into a field of milliseconds.
// Zero is refused unless asked for; --drain-seconds asks for it, since no drain time is its
// default.
std::function<std::optional<std::string>(std::string_view)> Seconds(std::chrono::milliseconds &field,
                                                                    bool zeroAllowed = false) {
    return [&field, zeroAllowed](std::string_view text) -> std::optional<std::string> {
        // Fractions are allowed so that tests can use short deadlines.
        std::string copy(text);
        char *end = nullptr;
        // strtod needs a terminated string, which a string_view does not promise, hence the copy.
        // It stops at the first character it cannot use, so the end pointer must reach the end of
        // the copy or the text had something more in it, as "5s" has.
        const double value = std::strtod(copy.c_str(), &end);
        // strtod also reads "inf" and "nan", and a NaN would pass every comparison here, so
        // finiteness is tested by itself. The upper bound of 365 days, 31536000 seconds, also
        // keeps the conversion to whole milliseconds far from overflow.
        if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value) || value < 0 ||
            (value == 0 && !zeroAllowed) || value > 86400.0 * 365)
            return zeroAllowed ? "expects a number of seconds" : "expects a positive number of seconds";
        // Rounding up keeps a small positive time from becoming zero: 0.0004 seconds gives 1
        // millisecond, while 0.25 gives exactly 250.
        field = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(value * 1000)));
        return std::nullopt;
    };
}

std::function<std::optional<std::string>(std::string_view)> Address(std::optional<ListenAddress> &field) {
    return [&field](std::string_view text) -> std::optional<std::string> {
        // The result goes into the field before it is checked, so a refused address leaves the
        // field empty; the error then ends the parse and the settings are dropped with it. Given
        // twice, the later address wins.
        field = ParseListenAddress(text);
        if (!field)
            return "expects ADDR:PORT or [IPV6]:PORT";
        return std::nullopt;
    };
}

std::function<std::optional<std::string>(std::string_view)> Text(std::string &field) {
    return [&field](std::string_view text) -> std::optional<std::string> {
        // An empty value, as in "--tls-cert=", is refused because empty strings in the settings
        // mean that the option was not given; CheckTls relies on that.
        if (text.empty())
            return "expects a value";
        field = std::string(text);
        return std::nullopt;
    };
}

// Each --listen or --tls-listen adds a listener; the first replaces the default.
std::function<std::optional<std::string>(std::string_view)> Listen(Settings &settings, bool tls, bool &defaulted) {
    // The flag is held by reference and shared by the --listen and --tls-listen handlers, so
    // whichever comes first drops the default and the other adds to the list.
    return [&settings, tls, &defaulted](std::string_view text) -> std::optional<std::string> {
        auto address = ParseListenAddress(text);
        if (!address)
            return "expects ADDR:PORT or [IPV6]:PORT";
        if (std::exchange(defaulted, false))
            settings.listeners.clear();
        settings.listeners.push_back({std::move(*address), tls});
        return std::nullopt;
    };
}

// Certificate, key and TLS listener go together: a TLS listener needs both files, and either file
// without such a listener is an error too, rather than a setting silently ignored.
std::optional<std::string> CheckTls(const Settings &settings) {
    const bool tls = std::any_of(settings.listeners.begin(), settings.listeners.end(),
                                 [](const PublicListener &listener) { return listener.tls; });
    if (tls && (settings.tlsCert.empty() || settings.tlsKey.empty()))
        return "--tls-listen needs --tls-cert and --tls-key";
    if (!tls && (!settings.tlsCert.empty() || !settings.tlsKey.empty()))
        return "--tls-cert and --tls-key need --tls-listen";
    return std::nullopt;
}

} // namespace

// Gives back the settings, a request for help or the first error. An option given again overwrites
// its earlier value, except for the listeners and the PROXY ranges, which add up.
CommandLineResult ParseCommandLine(int argc, const char *const argv[]) {
    Settings settings;
    // True as long as the list still holds only the built-in listener.
    bool defaultListener = true;
    // Built anew on each call, because the handlers refer to the local settings and flag above and
    // must not outlive them. The keys view string literals, which last. A new option needs an
    // entry here and its lines in UsageText.
    std::map<std::string_view, std::function<std::optional<std::string>(std::string_view)>> options{
        {"--extension", Text(settings.extensionPath)},
        {"--listen", Listen(settings, false, defaultListener)},
        {"--tls-listen", Listen(settings, true, defaultListener)},
        {"--tls-cert", Text(settings.tlsCert)},
        {"--tls-key", Text(settings.tlsKey)},
        {"--script-name",
         [&](std::string_view text) -> std::optional<std::string> {
             // The name is compared with a request path already split from its query and decoded,
             // so characters that end or escape a path have no place in it. The redirect from the
             // root appends a slash itself, which is why a trailing one is refused; "/a" is the
             // shortest name taken.
             if (text.size() < 2 || text.front() != '/' || text.back() == '/' ||
                 text.find_first_of("?#\\%") != std::string_view::npos)
                 return "expects a path such as /scripts/OstrelHelper.dll";
             settings.scriptName = std::string(text);
             return std::nullopt;
         }},
        {"--access-log", Text(settings.accessLog)},
        {"--identity", Text(settings.identity)},
        {"--max-body", Count(settings.maxBodyBytes, 0)},
        {"--preload", Count(settings.preloadBytes, 0)},
        {"--max-url", Count(settings.maxUrlBytes, 1)},
        {"--max-query", Count(settings.maxQueryBytes, 0)},
        {"--max-headers", Count(settings.maxHeaderFields, 1)},
        {"--max-head-bytes", Count(settings.maxHeadBytes, 256)},
        {"--head-timeout", Seconds(settings.headTimeout)},
        {"--body-timeout", Seconds(settings.bodyTimeout)},
        {"--idle-timeout", Seconds(settings.idleTimeout)},
        {"--send-timeout", Seconds(settings.sendTimeout)},
        {"--body-memory", Count(settings.bodyMemoryBytes, 0)},
        {"--send-buffer", Count(settings.sendBufferBytes, 0)},
        {"--shutdown-timeout", Seconds(settings.shutdownTimeout)},
        {"--drain-seconds", Seconds(settings.drainTime, true)},
        {"--metrics-listen", Address(settings.metricsListen)},
        {"--min-body-rate", Count(settings.minBodyBytesPerSecond, 0)},
        {"--max-connections", Count(settings.maxConnections, 1)},
        {"--io-threads", Count(settings.ioThreads, 1)},
        {"--io-poll",
         [&](std::string_view text) -> std::optional<std::string> {
             std::uint64_t value = 0;
             // Both bounds are included, and 0 turns the polling off.
             if (!ParseCount(text, value) || value > 1000)
                 return "expects microseconds from 0 to 1000";
             settings.ioPoll = std::chrono::microseconds(value);
             return std::nullopt;
         }},
        {"--server-threads", Count(settings.serverThreads, 1)},
        {"--extension-calls",
         [&](std::string_view text) -> std::optional<std::string> {
             if (text == "auto")
                 settings.callMode = CallMode::Auto;
             else if (text == "threads")
                 settings.callMode = CallMode::Threads;
             else
                 return "expects auto or threads";
             return std::nullopt;
         }},
        {"--durable-uploads",
         [&](std::string_view text) -> std::optional<std::string> {
             if (text != "on" && text != "off")
                 return "expects on or off";
             // Anything but "on" and "off" has been refused above, so false here means "off".
             settings.durableUploads = text == "on";
             return std::nullopt;
         }},
        {"--proxy-protocol-from",
         [&](std::string_view text) -> std::optional<std::string> {
             auto range = ParseAddressRange(text);
             if (!range)
                 return "expects an address or ADDR/PREFIX";
             // There is no default range to replace, so each use simply adds one.
             settings.proxyProtocolFrom.push_back(*range);
             return std::nullopt;
         }},
    };

    // Starts past the program's name; with no arguments the defaults go straight to the final
    // check.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Help wins over whatever follows it, but an error in an earlier argument is reported
        // first. Where an option is waiting for its value, "--help" is taken as that value and
        // never gets here.
        if (arg == "--help" || arg == "-h")
            return ShowHelp{};
        std::string_view value;
        bool hasValue = false;
        // Only the first equals sign splits, so "--identity=a=b" gives the value "a=b". Arguments
        // without the two dashes are left whole and reported as unknown in full.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            // Must come before the name is cut, since the value is taken from the same view.
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            // Kept apart from the value because "--tls-key=" does give one, an empty one; the next
            // argument must not be taken in its place.
            hasValue = true;
        }
        const auto option = options.find(arg);
        if (option == options.end())
            return CommandLineError{"unknown option " + std::string(arg)};
        if (!hasValue) {
            if (i + 1 >= argc)
                return CommandLineError{std::string(arg) + " expects a value"};
            // Moves the loop past the value. It is taken whatever it looks like, so "--access-log
            // -" works, and "--tls-cert --tls-key" makes "--tls-key" the file name.
            value = argv[++i];
        }
        // Handlers leave out the option's name, which is put in front here: "--max-url" with "0"
        // gives "--max-url expects a whole number of at least 1".
        if (auto problem = option->second(value))
            return CommandLineError{std::string(arg) + " " + *problem};
    }
    // Waits for the end of the loop because --tls-cert may stand before the --tls-listen it
    // belongs to.
    if (auto problem = CheckTls(settings))
        return CommandLineError{std::move(*problem)};
    return settings;
}

// The defaults named in the text are typed out, not read from Settings, so a default changed there
// must be changed here as well, as must the limits the handlers enforce.
std::string UsageText(std::string_view program) {
    std::string text = "Usage: ";
    text += program;
    // The raw string is printed as it stands, line breaks and quotes included; a closing
    // parenthesis directly before a double quote would end it early. Its leading space parts the
    // program's name from the rest.
    text += R"( [options]

Serves the web-server extension OstrelHelper over HTTP/1.1.

Options:
  --extension PATH        extension library to load
                          (default: site/OstrelHelper.dll beside this program)
  --listen ADDR:PORT      address to listen on; port 0 picks a free port,
                          IPv6 as [::1]:PORT (default: 127.0.0.1:8080);
                          may be given more than once
  --tls-listen ADDR:PORT  address to listen on for HTTPS, as --listen; may
                          be given more than once, beside any --listen
  --tls-cert FILE         PEM certificate for HTTPS, followed by its chain
  --tls-key FILE          PEM private key of that certificate
  --script-name PATH      URL path of the extension, matched without regard
                          to ASCII case (default: /scripts/OstrelHelper.dll)
  --access-log FILE       combined-format access log; "-" for stdout
  --identity USER         call the extension as USER (needs root)
  --max-body BYTES        request body limit, 413 above it (default: 30000000)
  --preload BYTES         body bytes read before calling the extension
                          (default: 49152)
  --max-url BYTES         request target limit, 414 above it (default: 4096)
  --max-query BYTES       query string limit, 414 above it (default: 2048)
  --max-headers N         header field limit, 431 above it (default: 100)
  --max-head-bytes BYTES  request head limit, 431 above it (default: 16384)
  --head-timeout SECONDS  deadline for a whole request head (default: 120)
  --body-timeout SECONDS  wait for request body bytes (default: 120)
  --min-body-rate BYTES   slowest accepted body rate per second after the
                          body timeout's grace (default: 240)
  --idle-timeout SECONDS  keep-alive wait for the next request (default: 120)
  --send-timeout SECONDS  longest one write of a reply may wait for a client
                          that reads slowly; past it the client is dropped
                          and the extension's WriteClient fails (default: 30)
  --send-buffer BYTES     each connection's send buffer in the kernel, which
                          then stays that size (default: the system's own,
                          which grows as a fast client needs)
  --body-memory BYTES     request bodies are received whole before the
                          extension is called: in memory up to this much for
                          all connections together, beyond it in unnamed
                          temporary files in $TMPDIR or /tmp
                          (default: 268435456)
  --max-connections N     open connections at once (default: the open-file
                          limit, which the server raises to its hard limit,
                          less max(1024, 1/16 of it) kept for files; at most
                          100000). At the limit new connections are still
                          accepted: each closes, first, the longest idle
                          keep-alive connection, else the oldest one still
                          sending its head, else the slowest body; never a
                          request inside the extension. Above 80% of the
                          limit the idle timeout is at most 5 and the head
                          timeout at most 10 seconds
  --io-threads N          network threads (default: a quarter of the
                          processors, from 1 to 8)
  --io-poll MICROSECONDS  how long a network thread that runs out of work
                          polls for more before it sleeps, as long as work
                          has mostly come back that soon; 0 never polls
                          (default: 25)
  --server-threads N      threads that call the extension (default: 16)
  --extension-calls MODE  where HttpExtensionProc is called: "auto" on the
                          server threads until the extension has shown that
                          it only queues requests and returns at once, then
                          on the network thread, and back for good as soon
                          as it does more; "threads" always on the server
                          threads (default: auto)
  --durable-uploads on|off
                          "on": an upload is answered as stored once its
                          data and its name are on the disk (flushed), so
                          that it survives a power cut; "off": once the
                          kernel has them, whole for every reader but
                          possibly lost, empty or the earlier file after a
                          power cut, for folders whose loss does not matter
                          or in memory (default: on)
  --shutdown-timeout SECONDS
                          wait for requests in flight at shutdown (default: 30)
  --drain-seconds SECONDS after SIGTERM, go on serving this long while
                          /healthz answers 503, then shut down (default: 0)
  --metrics-listen ADDR:PORT
                          serve GET /metrics (Prometheus) and GET /healthz on
                          this address, apart from the public one; port 0
                          picks a free port (default: none)
  --proxy-protocol-from CIDR
                          connections from these addresses (a load balancer)
                          begin with a PROXY header, version 1 or 2, that
                          names the client; may be given more than once
  --help                  show this text

Once ready the server prints one line per listener, in the order given:
"listening on http://ADDR:PORT/..." or "listening on https://ADDR:PORT/...",
and with --metrics-listen one more, "metrics on http://ADDR:PORT/metrics".
SIGINT or SIGTERM stop it gracefully; SIGTERM after the drain time, which a
second stop signal cuts short. SIGUSR1 reopens the access log. SIGHUP loads
the TLS certificate and key again; a pair that does not load is refused and
the current one kept.
)";
    return text;
}

} // namespace ostrel::host
