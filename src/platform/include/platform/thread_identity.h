#pragma once
// A thread's identity, tokens and impersonation. On Linux a thread's identity
// is its effective user and group. They are changed for the calling thread
// alone with the raw system calls: glibc's set*id wrappers change every
// thread of the process. A thread's own identity is its real user and group;
// it impersonates while its effective ids differ from them.

#include <sys/types.h>

#include <optional>

namespace ostrel::platform {

struct ThreadIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    friend bool operator==(const ThreadIdentity &, const ThreadIdentity &) = default;
};

// The identity the calling thread runs under now (its effective ids).
ThreadIdentity CurrentThreadIdentity();
// The calling thread's own identity (its real ids).
ThreadIdentity ThreadOwnIdentity();

// A token: the identity a thread had when the token was opened. Move-only;
// empty when there is none, and again once closed.
class TokenHandle {
public:
    TokenHandle() noexcept = default;
    explicit TokenHandle(ThreadIdentity identity) noexcept : identity_(identity) {}
    TokenHandle(TokenHandle &&other) noexcept : identity_(other.identity_) { other.identity_.reset(); }
    TokenHandle &operator=(TokenHandle &&other) noexcept {
        identity_ = other.identity_;
        other.identity_.reset();
        return *this;
    }
    TokenHandle(const TokenHandle &) = delete;
    TokenHandle &operator=(const TokenHandle &) = delete;
    ~TokenHandle() = default;

    explicit operator bool() const noexcept { return identity_.has_value(); }
    // Only for a token that is open.
    const ThreadIdentity &Identity() const noexcept { return *identity_; }
    void Close() noexcept { identity_.reset(); }

private:
    std::optional<ThreadIdentity> identity_;
};

// The calling thread's token: one only while the thread impersonates,
// otherwise none (the thread runs under its own identity).
TokenHandle OpenThreadToken();

// Takes on the token's identity for the calling thread: group first, while
// the thread may still change it. Raises EOSError with the system's message.
void ImpersonateLoggedOnUser(const TokenHandle &token);
// Returns the calling thread to its own identity. Raises EOSError.
void RevertToSelf();

} // namespace ostrel::platform
