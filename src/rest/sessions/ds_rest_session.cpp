/*
 * Turns session ids into the text form "a.b.c" and back, and keeps each REST session's status and
 * last activity in atomics. Validity is judged from the status together with the idle time at a
 * moment the caller passes in. Recording activity takes no lock, so it can run beside a thread
 * that ends the session.
 */
#include "rest/sessions/ds_rest_session.h"

#include <charconv>

namespace ostrel::rest {
namespace {

bool ParsePart(std::string_view text, std::uint32_t &value) {
    // Six digits at most keep the value at or below 999999. Refusing leading zeros leaves one
    // spelling per number: "0" passes, "07" does not.
    if (text.empty() || text.size() > 6 || (text.size() > 1 && text.front() == '0'))
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first non-digit, so "12a" would give 12; the end check refuses it.
    return error == std::errc() && end == text.data() + text.size();
}

// The first `limit` bytes, without a UTF-8 sequence cut in two.
std::string Shortened(std::string text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t cut = limit;
    // Steps back while the first dropped byte is a continuation byte. With limit 4 and the bytes a
    // b c C3 A9, the cut moves from A9 to C3 and "abc" remains.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    text.shrink_to_fit();
    return text;
}

} // namespace

std::optional<TDSSessionId> TDSSessionId::Parse(std::string_view text) {
    std::uint32_t parts[3];
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos || !ParsePart(text.substr(0, dot), parts[i]))
            return std::nullopt;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return TDSSessionId(parts[0], parts[1], parts[2]);
}

std::string TDSSessionId::Text() const {
    // The parts are digits in base kPartLimit: with a limit of 1000000, 1000002000003 gives
    // "1.2.3".
    const std::uint64_t c = packed_ % kPartLimit, b = packed_ / kPartLimit % kPartLimit,
                        a = packed_ / kPartLimit / kPartLimit;
    return std::to_string(a) + '.' + std::to_string(b) + '.' + std::to_string(c);
}

TDSRESTSession::TDSRESTSession(TDSSessionId id, std::int64_t durationMs, std::int64_t nowMs, std::string userName)
    : id_(id), duration_(durationMs), lastActivity_(nowMs), userName_(Shortened(std::move(userName), kUserNameBytes)) {}

bool TDSRESTSession::IsValid(std::int64_t nowMs) const noexcept {
    const TDSSessionStatus status = Status();
    if (status == TDSSessionStatus::Closed || status == TDSSessionStatus::Terminated ||
        status == TDSSessionStatus::Expired)
        return false;
    return !IdleTooLong(nowMs);
}

void TDSRESTSession::MarkActivity(std::int64_t nowMs) noexcept {
    // Requests of one session may race: a session that has just been ended
    // stays ended, and the last activity never goes back.
    TDSSessionStatus status = Status();
    while ((status == TDSSessionStatus::Idle || status == TDSSessionStatus::Connected) &&
           !status_.compare_exchange_weak(status, TDSSessionStatus::Active, std::memory_order_relaxed)) {
    }
    std::int64_t last = lastActivity_.load(std::memory_order_relaxed);
    // A failed exchange reloads `last`, so the loop also ends when another thread has stored a
    // later time.
    while (last < nowMs && !lastActivity_.compare_exchange_weak(last, nowMs, std::memory_order_relaxed)) {
    }
}

} // namespace ostrel::rest
