#include "threads/thread_identity.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ostrel::host {
namespace {

// -1 leaves an id as it is.
constexpr long kKeep = -1;

bool SetThreadEffectiveUid(uid_t uid) noexcept {
    return syscall(SYS_setresuid, kKeep, static_cast<long>(uid), kKeep) == 0;
}

bool SetThreadEffectiveGid(gid_t gid) noexcept {
    return syscall(SYS_setresgid, kKeep, static_cast<long>(gid), kKeep) == 0;
}

} // namespace

RequestIdentity ResolveRequestIdentity(const std::string &user) {
    if (geteuid() != 0)
        throw std::runtime_error("--identity " + user + " needs the server to run as root");
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    const int error = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || !found)
        throw std::runtime_error(
            "--identity " + user + ": no such user" +
            (error ? std::string(" (") + std::generic_category().message(error) + ")" : std::string()));
    return RequestIdentity{user, found->pw_uid, found->pw_gid};
}

ImpersonationScope::ImpersonationScope(const std::optional<RequestIdentity> &identity) noexcept {
    if (!identity)
        return;
    ownUid_ = geteuid();
    ownGid_ = getegid();
    // The group first: once the user id is no longer root it could not be changed.
    if (identity->gid != ownGid_) {
        changedGid_ = SetThreadEffectiveGid(identity->gid);
        ok_ = changedGid_;
    }
    if (ok_ && identity->uid != ownUid_) {
        changedUid_ = SetThreadEffectiveUid(identity->uid);
        ok_ = changedUid_;
    }
}

ImpersonationScope::~ImpersonationScope() {
    // Back in reverse order: root again first, then the group.
    if (changedUid_)
        SetThreadEffectiveUid(ownUid_);
    if (changedGid_)
        SetThreadEffectiveGid(ownGid_);
}

} // namespace ostrel::host
