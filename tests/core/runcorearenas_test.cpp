// The malloc arena cap that the core's process sets before its threads.

#include "core/runcore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

namespace runcorearenas_test {

// The arenas malloc_info() lists.
inline int arenaCount()
{
    char* text = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (stream == nullptr)
        return -1;
    malloc_info(0, stream);
    std::fclose(stream);
    int count = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
        ++count;
    std::free(text);
    return count;
}

// Sets or clears an environment variable for the scope, then restores it.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const char* value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// glibc fixes its limit once a ninth arena exists, so the cap is checked in
// a fresh process: more threads than arenas allowed, all holding memory at
// once, still leave no more arenas than the cap (or than were there).
TEST(MallocArenas, CapHoldsWithMoreThreadsThanArenas)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const ScopedEnvironment arenaMax("MALLOC_ARENA_MAX", nullptr);
            const ScopedEnvironment tunables("GLIBC_TUNABLES", nullptr);
            const int cap = tesk::core::limitMallocArenas();
            const int before = arenaCount();
            const int threads = std::max(before, cap) + 8;
            std::mutex mutex;
            std::condition_variable changed;
            int holding = 0;
            std::vector<std::thread> started;
            for (int i = 0; i < threads; ++i) {
                started.emplace_back([&] {
                    void* memory = std::malloc(256);
                    std::unique_lock lock(mutex);
                    ++holding;
                    changed.notify_all();
                    changed.wait(lock, [&] { return holding == threads; });
                    lock.unlock();
                    std::free(memory);
                });
            }
            for (std::thread& thread : started)
                thread.join();
            const int after = arenaCount();
            std::fprintf(stderr, "cap %s, within %d\n", cap > 0 ? "set" : "not set",
                         int(after > 0 && after <= std::max(before, cap)));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "cap set, within 1");
}

// What the operator set in the environment wins over the core's cap.
TEST(MallocArenas, EnvironmentSettingIsLeftAlone)
{
    const struct
    {
        const char* arenaMax;
        const char* tunables;
        bool capped;
    } rows[] = {
        {"3", nullptr, false},
        {nullptr, "glibc.malloc.arena_max=3", false},
        {nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=3", false},
        {nullptr, "glibc.malloc.tcache_count=0", true},
        {nullptr, nullptr, true},
    };
    for (const auto& row : rows) {
        const ScopedEnvironment arenaMax("MALLOC_ARENA_MAX", row.arenaMax);
        const ScopedEnvironment tunables("GLIBC_TUNABLES", row.tunables);
        const int cap = tesk::core::limitMallocArenas();
        EXPECT_EQ(cap > 0, row.capped) << (row.arenaMax ? row.arenaMax : "-") << " "
                                       << (row.tunables ? row.tunables : "-");
    }
}

} // namespace runcorearenas_test
