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

// The calling thread's real and effective ids, read with one call for the
// user and one for the group.
struct Ids {
    ThreadIdentity own, current;
};

Ids ReadIds() {
    unsigned user[3] = {0, 0, 0}, group[3] = {0, 0, 0}; // real, effective, saved
    syscall(SYS_getresuid, &user[0], &user[1], &user[2]);
    syscall(SYS_getresgid, &group[0], &group[1], &group[2]);
    return Ids{ThreadIdentity{static_cast<uid_t>(user[0]), static_cast<gid_t>(group[0])},
               ThreadIdentity{static_cast<uid_t>(user[1]), static_cast<gid_t>(group[1])}};
}

[[noreturn]] void RaiseLastError(int error) {
    throw EOSError(AnsiToUtf16(SystemErrorText(error)));
}

// Only the effective id changes (-1 keeps the real and saved ones).
void SetEffectiveUser(uid_t uid) {
    if (syscall(SYS_setresuid, -1, uid, -1) != 0)
        RaiseLastError(errno);
}

void SetEffectiveGroup(gid_t gid) {
    if (syscall(SYS_setresgid, -1, gid, -1) != 0)
        RaiseLastError(errno);
}

} // namespace

ThreadIdentity CurrentThreadIdentity() {
    return ReadIds().current;
}

ThreadIdentity ThreadOwnIdentity() {
    return ReadIds().own;
}

TokenHandle OpenThreadToken() {
    const Ids ids = ReadIds();
    if (ids.current == ids.own)
        return TokenHandle();
    return TokenHandle(ids.current);
}

namespace {
void ReturnToOwn(const Ids &ids) {
    // User first: with its own user back the thread may change its group.
    if (ids.current.uid != ids.own.uid)
        SetEffectiveUser(ids.own.uid);
    if (ids.current.gid != ids.own.gid)
        SetEffectiveGroup(ids.own.gid);
}
} // namespace

void ImpersonateLoggedOnUser(const TokenHandle &token) {
    if (!token)
        throw EOSError(u"The handle is invalid");
    const ThreadIdentity &target = token.Identity();
    const Ids ids = ReadIds();
    if (ids.current == target)
        return;
    // From its own identity the thread may take on any other it is allowed to.
    ReturnToOwn(ids);
    // Group first: once the user is changed the thread may no longer change it.
    if (ids.own.gid != target.gid)
        SetEffectiveGroup(target.gid);
    if (ids.own.uid != target.uid)
        SetEffectiveUser(target.uid);
}

void RevertToSelf() {
    ReturnToOwn(ReadIds());
}

} // namespace ostrel::platform
