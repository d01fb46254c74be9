#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace testsupport {

// Limits the size of files this process writes to `bytes`; a write beyond
// fails and raises SIGXFSZ, which `onExceed` handles on the writing thread.
// The limit holds for every thread of the process until the object goes.
class FileSizeLimitScope
{
public:
    FileSizeLimitScope(rlim_t bytes, void (*onExceed)(int))
    {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_previous), 0);
        m_handler = std::signal(SIGXFSZ, onExceed);
        struct rlimit limited = m_previous;
        limited.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimitScope()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimitScope(const FileSizeLimitScope&) = delete;
    FileSizeLimitScope& operator=(const FileSizeLimitScope&) = delete;

private:
    struct rlimit m_previous {};
    void (*m_handler)(int) = nullptr;
};

} // namespace testsupport
