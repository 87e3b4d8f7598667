/*
 * Turns each answered request into one text line and appends it to a file or to standard output.
 * The constructor settles the descriptor once: a negative one makes Write return at once, and only
 * a descriptor opened here is reopened or closed. Write formats into a buffer of its own thread,
 * and Reopen changes the file beneath an unchanged descriptor number, so neither takes a lock.
 */
#include "ops/access_log.h"

#include "ops/http_date.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace ostrel::host {
namespace {

// Quotes and control bytes are escaped so that a request cannot forge log lines.
void AppendEscaped(std::string &out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, or a client could send the four characters \x22 and have
        // them read as an escaped quote. Bytes from 0x7f up are escaped as well, which keeps these
        // fields plain ASCII: a UTF-8 é becomes \xC3\xA9.
        if (byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
}

void AppendQuotedOrDash(std::string &out, std::string_view text) {
    out += '"';
    if (text.empty())
        out += '-';
    else
        AppendEscaped(out, text);
    out += '"';
}

} // namespace

AccessLog::AccessLog(const std::string &path) {
    if (path.empty())
        return;
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        return;
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error("cannot open access log " + path + ": " + std::generic_category().message(errno));
    ownsFd_ = true;
    path_ = path;
}

std::string AccessLog::Reopen() const {
    if (!ownsFd_)
        return {};
    const int fresh = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fresh < 0)
        return "cannot reopen access log " + path_ + ": " + std::generic_category().message(errno);
    std::string problem;
    // Plain dup2 would clear close-on-exec on the copy, hence dup3 with the flag. fd_ keeps its
    // number, which is why this can be const; fresh is only a second handle and is closed whether
    // or not the call succeeded.
    if (::dup3(fresh, fd_, O_CLOEXEC) < 0)
        problem = "cannot reopen access log " + path_ + ": " + std::generic_category().message(errno);
    ::close(fresh);
    return problem;
}

AccessLog::~AccessLog() {
    if (ownsFd_)
        ::close(fd_);
}

void AccessLog::Format(const AccessLogEntry &entry, std::string &out) {
    out.clear();
    out += entry.remoteAddr.empty() ? std::string_view("-") : entry.remoteAddr;
    out += " - - [";
    out += LogTime(entry.when);
    out += "] \"";
    // Without a method the target is left out as well, and the quoted request line is a bare dash.
    if (entry.method.empty()) {
        out += '-';
    } else {
        AppendEscaped(out, entry.method);
        out += ' ';
        AppendEscaped(out, entry.target);
        // As nginx and Apache write it.
        out += entry.version == 10 ? " HTTP/1.0" : entry.version == 20 ? " HTTP/2.0" : " HTTP/1.1";
    }
    out += "\" ";
    out += std::to_string(entry.status);
    out += ' ';
    if (entry.bodyBytes == 0)
        out += '-';
    else
        out += std::to_string(entry.bodyBytes);
    out += ' ';
    AppendQuotedOrDash(out, entry.referer);
    out += ' ';
    AppendQuotedOrDash(out, entry.userAgent);
}

void AccessLog::Write(const AccessLogEntry &entry) const {
    if (fd_ < 0)
        return;
    // Kept per thread so that its capacity is reused from one line to the next.
    thread_local std::string line;
    Format(entry, line);
    line += '\n';
    // One write per line: appends from several threads do not interleave.
    const char *data = line.data();
    std::size_t left = line.size();
    // A partial write continues from where it stopped. An error other than EINTR drops the rest of
    // the line, and the caller is not told.
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace ostrel::host
