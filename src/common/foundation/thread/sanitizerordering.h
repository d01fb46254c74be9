#pragma once

// ThreadSanitizer cannot see the ordering that Qt's own locks give: Debian's
// Qt is not instrumented and its QMutex waits on futexes directly. Where the
// code relies on such an ordering, these name it to the sanitizer; in other
// builds they are nothing.

#if defined(__SANITIZE_THREAD__)
#define TESK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESK_THREAD_SANITIZER 1
#endif
#endif

#ifdef TESK_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace tesk {

// What this thread did so far happens before what a thread does after
// orderingAcquired on the same address, once a lock of Qt has ordered it
// after this call.
inline void orderingReleased([[maybe_unused]] const void* address)
{
#ifdef TESK_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(address));
#endif
}

inline void orderingAcquired([[maybe_unused]] const void* address)
{
#ifdef TESK_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(address));
#endif
}

} // namespace tesk
