#pragma once
// The identity under which a server thread calls the extension. On Linux a
// thread's identity is its effective user and group; impersonating means
// changing only the calling thread's effective ids. The raw system calls
// are used on purpose: glibc's set*id wrappers change every thread.

#include <sys/types.h>

#include <optional>
#include <string>

namespace ostrel::host {

struct RequestIdentity {
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks up USER for --identity; throws std::runtime_error with a message for
// the operator when the user is unknown or the server lacks the right
// (root) to take on another identity.
RequestIdentity ResolveRequestIdentity(const std::string &user);

// Takes on the identity for the calling thread while alive; none: no change.
class ImpersonationScope {
public:
    explicit ImpersonationScope(const std::optional<RequestIdentity> &identity) noexcept;
    ~ImpersonationScope();
    ImpersonationScope(const ImpersonationScope &) = delete;
    ImpersonationScope &operator=(const ImpersonationScope &) = delete;

    // False when the identity could not be taken on; the caller must not
    // run the request under the server's own identity then.
    bool Ok() const noexcept { return ok_; }

private:
    bool ok_ = true;
    bool changedUid_ = false;
    bool changedGid_ = false;
    uid_t ownUid_ = 0;
    gid_t ownGid_ = 0;
};

} // namespace ostrel::host
