// Linked into the test executables of ThreadSanitizer builds only.
//
// Qt starts child processes with clone(CLONE_VM | CLONE_VFORK): until it
// execs, the child runs in the parent's memory. ThreadSanitizer takes every
// clone() for a fork and runs its after-fork steps in the child, so in that
// shared memory they land in the parent: its thread registry is unlocked twice,
// its descriptor table is wiped, the starting thread stops seeing locks, and
// the process counts as the child of a threaded fork, whose new threads ignore
// every call and access from then on. Races in those threads go unseen, and a
// descriptor number they free and take again reads as a race with the number's
// previous holder. As ThreadSanitizer does for vfork() itself, the child gets
// a copy of the memory instead; Qt's child reports a failed start through a
// pipe, as when it forks.

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) noexcept
{
    // The optional arguments the kernel reads for some flags only; the rest
    // are passed on unread.
    va_list optional;
    va_start(optional, arg);
    pid_t* const parentTid = va_arg(optional, pid_t*);
    void* const tls = va_arg(optional, void*);
    pid_t* const childTid = va_arg(optional, pid_t*);
    va_end(optional);

    // The next definition is ThreadSanitizer's, which then does its part.
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto next = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    constexpr int sharedChild = CLONE_VM | CLONE_VFORK;
    // Threads (and anything else that must share the memory) pass unchanged.
    constexpr int needsMemory = CLONE_THREAD | CLONE_SIGHAND | CLONE_SETTLS;
    if ((flags & sharedChild) == sharedChild && !(flags & needsMemory))
        flags &= ~CLONE_VM;
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
