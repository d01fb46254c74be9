#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <sys/mount.h>

namespace testsupport {

// A mount the test makes and takes away again (detached) however the test
// ends. mounted() is false when the system refused it; the test then skips.
class ScopedMount
{
public:
    // A bind mount of source (a folder or a file) over target, which exists
    // already: a mount point can be neither removed nor replaced.
    static ScopedMount bind(const QString& source, const QString& target)
    {
        return ScopedMount(target, ::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(),
                                           nullptr, MS_BIND, nullptr)
                                       == 0);
    }
    // The folder made read-only where it is, for root too: a bind mount of
    // it onto itself, remounted read-only.
    static ScopedMount readOnly(const QString& folder)
    {
        ScopedMount mount = bind(folder, folder);
        if (!mount.m_mounted
            || ::mount(nullptr, QFile::encodeName(folder).constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                       nullptr)
                != 0)
            return ScopedMount(folder, false);
        return mount;
    }
    // A tmpfs with the mount options given ("size=…").
    static ScopedMount tmpfs(const QString& target, const QByteArray& options)
    {
        return ScopedMount(target, ::mount("tmpfs", QFile::encodeName(target).constData(), "tmpfs", 0,
                                           options.constData())
                                       == 0);
    }

    ScopedMount(ScopedMount&& other) noexcept
        : m_target(other.m_target)
        , m_mounted(other.m_mounted)
    {
        other.m_mounted = false;
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    ScopedMount& operator=(ScopedMount&&) = delete;
    ~ScopedMount()
    {
        if (m_mounted) {
            EXPECT_EQ(::umount2(QFile::encodeName(m_target).constData(), MNT_DETACH), 0) << m_target.toStdString();
        }
    }

    bool mounted() const { return m_mounted; }

private:
    ScopedMount(const QString& target, bool mounted)
        : m_target(target)
        , m_mounted(mounted)
    {
    }

    QString m_target;
    bool m_mounted;
};

} // namespace testsupport
