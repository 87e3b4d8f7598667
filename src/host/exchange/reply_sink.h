#pragma once
// Where an exchange's reply goes: each protocol's side of the extension
// call. Over HTTP/1.1 the call's thread writes the socket lent to it and
// holds what the client does not take yet; a protocol whose connection only
// its network thread may drive (many requests over one session) holds every
// byte and has that thread send them. Either way a write returns once its
// bytes are sent or held, so the call never needs to know which.

#include "exchange/reply_head.h"
#include "transport/socket_io.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace ostrel::host {

// What a call did with its reply; final once the call has ended.
struct CallOutcome {
    bool replyStarted = false; // the extension sent a head, a redirect, or body
    bool headPending = false;  // the call's head (and a redirect's body) is still to be sent
    bool broken = false;       // the client went away or stalled during the call
    bool cut = false;          // the extension wrote past its announced length, which was dropped
    bool closeAsked = false;   // the reply's head asks to close the connection
    unsigned status = 0;
    std::optional<std::uint64_t> contentLength; // as the reply announced it
    bool bodiless = false;                      // the reply carries no body
    std::uint64_t bodyBytes = 0;                // sent or held

    // The body is all there as the head framed it.
    bool Complete() const noexcept { return !broken && (bodiless || (contentLength && *contentLength == bodyBytes)); }
};

class ReplySink {
public:
    // From the call's thread, one at a time and in order, never after
    // CallEnded: head first when given (the reply's head, which stays valid
    // and unchanged until the call has ended), then the body pieces. Returns
    // once they are sent or held; an error when the client has gone or did
    // not take them within the send timeout.
    virtual boost::system::error_code Send(const ReplyHead *head, std::span<const SendPiece> body) = 0;
    // The call has ended: the sink's last use from the call's thread. What
    // is left of the reply (a head not yet sent, bytes held) is the
    // protocol's to send from here.
    virtual void CallEnded(const CallOutcome &outcome) = 0;

protected:
    ~ReplySink() = default;
};

} // namespace ostrel::host
