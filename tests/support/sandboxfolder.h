#pragma once

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <sys/stat.h>

namespace testsupport {

// The folder a test hands the code under test (a store's or a pool's base),
// made one level inside a temporary folder of the test's own, so that "..",
// "" or a path beside it resolved by faulty code still lands in the test's
// sandbox and never in the machine's temporary folder (tests run as root).
// What a test keeps "outside" goes beside it (besidePath()). Removed with
// the sandbox; not thread-safe.
class SandboxFolder
{
public:
    explicit SandboxFolder(const QString& name = QStringLiteral("store"))
        : m_path(m_sandbox.filePath(name))
    {
        m_valid = m_sandbox.isValid() && QDir().mkdir(m_path);
    }

    bool isValid() const { return m_valid; }
    QString path() const { return m_path; }
    QString filePath(const QString& name) const { return QDir(m_path).filePath(name); }
    // The temporary folder the folder lies in.
    QString sandboxPath() const { return m_sandbox.path(); }
    // A path beside the folder, still inside the sandbox.
    QString besidePath(const QString& name) const { return m_sandbox.filePath(name); }

private:
    QTemporaryDir m_sandbox;
    QString m_path;
    bool m_valid = false;
};

// Every entry below folder, relative and sorted: folders end in "/", then
// come the mode bits, and links add " -> " and their target, files " = "
// and their size. A test compares two of them to show that nothing was
// removed, added or changed in place.
inline QStringList treeOf(const QString& folder)
{
    QStringList entries;
    const QDir top(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QString entry = top.relativeFilePath(info.filePath());
        if (info.isDir() && !info.isSymLink())
            entry += u'/';
        struct stat status;
        if (::lstat(QFile::encodeName(info.filePath()).constData(), &status) == 0)
            entry += QStringLiteral(" %1").arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
        if (info.isSymLink())
            entry += QStringLiteral(" -> ") + info.symLinkTarget();
        else if (!info.isDir())
            entry += QStringLiteral(" = ") + QString::number(info.size());
        entries.append(entry);
    }
    entries.sort();
    return entries;
}

} // namespace testsupport
