#include "platform/thread_identity.h"

#include "platform/code_page.h"
#include "platform/errors.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ostrel::platform {

namespace {

struct Ids {
    unsigned real = 0, effective = 0, saved = 0;
};

Ids UserIds() {
    Ids ids;
    syscall(SYS_getresuid, &ids.real, &ids.effective, &ids.saved);
    return ids;
}

Ids GroupIds() {
    Ids ids;
    syscall(SYS_getresgid, &ids.real, &ids.effective, &ids.saved);
    return ids;
}

[[noreturn]] void RaiseLastError(int error) {
    throw EOSError(AnsiToUtf16(std::string(std::strerror(error))));
}

// Only the effective id changes (-1 keeps the real and saved ones).
void SetEffectiveUser(uid_t uid) {
    if (syscall(SYS_setresuid, -1, uid, -1) != 0) RaiseLastError(errno);
}

void SetEffectiveGroup(gid_t gid) {
    if (syscall(SYS_setresgid, -1, gid, -1) != 0) RaiseLastError(errno);
}

} // namespace

ThreadIdentity CurrentThreadIdentity() {
    return ThreadIdentity{static_cast<uid_t>(UserIds().effective), static_cast<gid_t>(GroupIds().effective)};
}

ThreadIdentity ThreadOwnIdentity() {
    return ThreadIdentity{static_cast<uid_t>(UserIds().real), static_cast<gid_t>(GroupIds().real)};
}

TokenHandle OpenThreadToken() {
    ThreadIdentity current = CurrentThreadIdentity();
    if (current == ThreadOwnIdentity()) return TokenHandle();
    return TokenHandle(current);
}

void ImpersonateLoggedOnUser(const TokenHandle &token) {
    if (!token) throw EOSError(u"The handle is invalid");
    const ThreadIdentity &target = token.Identity();
    if (CurrentThreadIdentity() == target) return;
    // From its own identity the thread may take on any other it is allowed to.
    RevertToSelf();
    ThreadIdentity own = CurrentThreadIdentity();
    // Group first: once the user is changed the thread may no longer change it.
    if (own.gid != target.gid) SetEffectiveGroup(target.gid);
    if (own.uid != target.uid) SetEffectiveUser(target.uid);
}

void RevertToSelf() {
    ThreadIdentity own = ThreadOwnIdentity();
    ThreadIdentity current = CurrentThreadIdentity();
    // User first: with its own user back the thread may change its group.
    if (current.uid != own.uid) SetEffectiveUser(own.uid);
    if (current.gid != own.gid) SetEffectiveGroup(own.gid);
}

} // namespace ostrel::platform
