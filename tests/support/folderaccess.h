#pragma once

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <sys/stat.h>

namespace testsupport {

// Every folder and file below root whose mode gives other accounts (group
// or others) any access, as "<path> <mode in octal>", depth first in name
// order; symbolic links are neither listed nor followed. Any thread.
inline QStringList openToOtherAccounts(const QString& root)
{
    QStringList open;
    const QFileInfoList entries = QDir(root).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        struct stat info{};
        if (::lstat(QFile::encodeName(entry.filePath()).constData(), &info) != 0 || S_ISLNK(info.st_mode))
            continue;
        if ((info.st_mode & 0077) != 0)
            open.append(QStringLiteral("%1 %2").arg(entry.filePath()).arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
        if (S_ISDIR(info.st_mode))
            open += openToOtherAccounts(entry.filePath());
    }
    return open;
}

// The lines of openToOtherAccounts() for folder and what lies below it,
// taken out of lines.
inline QStringList takeFolder(QStringList& lines, const QString& folder)
{
    QStringList taken;
    for (const QString& line : std::as_const(lines)) {
        if (line.startsWith(folder + u' ') || line.startsWith(folder + u'/'))
            taken.append(line);
    }
    for (const QString& line : std::as_const(taken))
        lines.removeOne(line);
    return taken;
}

// The mode of one line of openToOtherAccounts().
inline uint modeOfLine(const QString& line)
{
    return line.section(u' ', -1).toUInt(nullptr, 8);
}

} // namespace testsupport
