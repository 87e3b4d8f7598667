/*
 * Answers a variable by name from the facts of one request, writing the value as text into the
 * caller's string. LookUpServerVariable first takes names that begin with "HTTP_", most of which
 * are request headers under another spelling, then goes through the fixed names one after another.
 * The return value says whether the name is known, or for a header whether it was sent, and so a
 * variable can be present and empty. The helpers only append; the two public functions clear the
 * string before they call them. Nothing is cached, so each call computes its value anew.
 */
#include "exchange/server_variables.h"

#include <boost/beast/core/string.hpp>

namespace ostrel::host {
namespace http = boost::beast::http;

namespace {

char UpperAscii(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// "x-custom-thing" as a variable name: "X_CUSTOM_THING".
bool HeaderNameMatches(std::string_view header, std::string_view variableSuffix) noexcept {
    // "-" and "_" swap one for one, so names of different length cannot match.
    if (header.size() != variableSuffix.size())
        return false;
    for (std::size_t i = 0; i < header.size(); ++i) {
        // Folds "-" into "_", so fields "X-Custom" and "X_Custom" both answer to X_CUSTOM, and
        // JoinFields joins their values.
        const char c = header[i] == '-' ? '_' : UpperAscii(header[i]);
        if (c != UpperAscii(variableSuffix[i]))
            return false;
    }
    return true;
}

// Appends, so that ALL_HTTP can build its list in one string: "User-Agent" adds "HTTP_USER_AGENT".
void AppendVariableName(std::string &out, std::string_view header) {
    out += "HTTP_";
    for (const char c : header)
        out += c == '-' ? '_' : UpperAscii(c);
}

// The host part of a Host header: "[::1]:8080" gives "[::1]", "a:80" gives "a".
std::string_view HostWithoutPort(std::string_view host) {
    // An IPv6 address has colons of its own, so the bracket marks its end, not the first colon.
    // Without a closing bracket the text is returned whole.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

std::string_view ProtocolName(unsigned version) {
    switch (version) {
    case 10:
        return "HTTP/1.0";
    case 20:
        return "HTTP/2";
    // Covers 11 and any number not listed above.
    default:
        return "HTTP/1.1";
    }
}

// Every field whose name `matches`, in order, joined by ", " onto out.
template <class Matches>
bool JoinFields(const http::fields &fields, Matches matches, std::string &out) {
    // Kept apart from whether out is empty: a field sent with an empty value still counts as
    // found, and a second one "b" then gives ", b".
    bool found = false;
    for (const auto &field : fields) {
        if (!matches(field.name_string()))
            continue;
        if (found)
            out += ", ";
        out += field.value();
        found = true;
    }
    return found;
}

bool HeaderBySuffix(const http::fields &fields, std::string_view suffix, std::string &out) {
    return JoinFields(
        fields, [suffix](std::string_view name) { return HeaderNameMatches(name, suffix); }, out);
}

// HTTPS_KEYSIZE and the like, without "HTTPS_": empty on a plain connection.
bool LookUpTlsVariable(const TlsFacts *tls, std::string_view suffix, std::string &out) {
    using boost::beast::iequals;
    // A known name returns true without TLS too, so the caller sees an empty value and not an
    // unknown variable.
    if (iequals(suffix, "KEYSIZE")) {
        if (tls)
            out += std::to_string(tls->keyBits);
    } else if (iequals(suffix, "SECRETKEYSIZE")) {
        if (tls)
            out += std::to_string(tls->secretKeyBits);
    } else if (iequals(suffix, "SERVER_ISSUER")) {
        if (tls)
            out += tls->issuer;
    } else if (iequals(suffix, "SERVER_SUBJECT")) {
        if (tls)
            out += tls->subject;
    } else {
        return false;
    }
    return true;
}

} // namespace

// Takes the header's own spelling, "Content-Type", where the variable lookup takes CONTENT_TYPE
// with underscores.
bool LookUpHeader(const http::fields &fields, std::string_view name, std::string &out) {
    out.clear();
    return JoinFields(
        fields, [name](std::string_view field) { return boost::beast::iequals(field, name); }, out);
}

bool LookUpServerVariable(const RequestFacts &facts, std::string_view name, std::string &out) {
    using boost::beast::iequals;
    out.clear();
    // The fifth character must be "_", so HTTPS and its family go past this branch. "HTTP_" alone
    // goes past it too and ends as unknown.
    if (name.size() > 5 && iequals(name.substr(0, 5), "HTTP_")) {
        const std::string_view suffix = name.substr(5);
        // URL and VERSION are answered before the headers are searched, so a request field named
        // "Url" or "Version" cannot take their place.
        if (iequals(suffix, "URL")) {
            out += facts.rawTarget;
            return true;
        }
        if (iequals(suffix, "VERSION")) {
            out += ProtocolName(facts.version);
            return true;
        }
        return facts.fields && HeaderBySuffix(*facts.fields, suffix, out);
    }
    // URL is the script name here, while HTTP_URL above is the raw target with its query.
    if (iequals(name, "SCRIPT_NAME") || iequals(name, "URL")) {
        out += facts.scriptName;
    } else if (iequals(name, "PATH_INFO")) {
        out += facts.pathInfo;
    } else if (iequals(name, "PATH_TRANSLATED")) {
        out += facts.pathTranslated;
    } else if (iequals(name, "UNENCODED_URL")) {
        out += facts.rawTarget;
    } else if (iequals(name, "QUERY_STRING")) {
        out += facts.query;
    } else if (iequals(name, "REQUEST_METHOD")) {
        out += facts.method;
    } else if (iequals(name, "REMOTE_ADDR") || iequals(name, "REMOTE_HOST")) {
        // REMOTE_HOST gives the address as well; no name is looked up.
        out += facts.remoteAddr;
    } else if (iequals(name, "REMOTE_PORT")) {
        out += std::to_string(facts.remotePort);
    } else if (iequals(name, "LOCAL_ADDR")) {
        out += facts.localAddr;
    } else if (iequals(name, "SERVER_NAME")) {
        std::string_view host;
        if (facts.fields) {
            const auto it = facts.fields->find(http::field::host);
            if (it != facts.fields->end())
                host = HostWithoutPort(it->value());
        }
        // Without a Host field, or with an empty one, the address the client connected to stands
        // in.
        if (host.empty())
            host = facts.localAddr;
        out += host;
    } else if (iequals(name, "SERVER_PORT")) {
        out += std::to_string(facts.localPort);
    } else if (iequals(name, "SERVER_PORT_SECURE")) {
        out += facts.tls ? '1' : '0';
    } else if (iequals(name, "HTTPS")) {
        out += facts.tls ? "on" : "off";
    } else if (name.size() > 6 && iequals(name.substr(0, 6), "HTTPS_")) {
        // The plain name HTTPS was matched above. An unknown suffix makes the whole lookup false.
        return LookUpTlsVariable(facts.tls, name.substr(6), out);
    } else if (iequals(name, "CERT_COOKIE") || iequals(name, "CERT_FLAGS") || iequals(name, "CERT_ISSUER") ||
               iequals(name, "CERT_SERIALNUMBER") || iequals(name, "CERT_SUBJECT") || iequals(name, "AUTH_TYPE") ||
               iequals(name, "REMOTE_USER") || iequals(name, "LOGON_USER") || iequals(name, "AUTH_USER")) {
        // No client certificates are asked for and no one is authenticated:
        // present and empty.
    } else if (iequals(name, "SERVER_PROTOCOL")) {
        out += ProtocolName(facts.version);
    } else if (iequals(name, "SERVER_SOFTWARE")) {
        out += kServerSoftware;
    } else if (iequals(name, "GATEWAY_INTERFACE")) {
        out += "CGI/1.1";
    } else if (iequals(name, "CONTENT_TYPE")) {
        // The result is dropped on purpose: a request without the field gets an empty value and
        // true, whereas HTTP_CONTENT_TYPE gives false.
        if (facts.fields)
            HeaderBySuffix(*facts.fields, "CONTENT_TYPE", out);
    } else if (iequals(name, "CONTENT_LENGTH")) {
        // Taken from the facts, not from the header, so it is a number even when no such field was
        // sent.
        out += std::to_string(facts.contentLength);
    } else if (iequals(name, "ALL_HTTP")) {
        if (facts.fields) {
            // One line for each field in order, "HTTP_ACCEPT:value"; repeated fields get a line
            // each and are not joined.
            for (const auto &field : *facts.fields) {
                AppendVariableName(out, field.name_string());
                out += ':';
                out += field.value();
                out += '\n';
            }
        }
    } else {
        return false;
    }
    return true;
}

} // namespace ostrel::host
