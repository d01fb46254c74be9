#pragma once

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <unistd.h>

namespace ekmtest {

// The names of the files the module of this process holds in the folder,
// sorted: those in it and the uploads it keeps in memory (open memory
// files named by the path they would take).
inline QStringList heldResources(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    const QByteArray prefix = "/memfd:" + QFile::encodeName(QDir::cleanPath(folder)) + '/';
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : descriptors.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        char target[512];
        const ssize_t length = ::readlink(QFile::encodeName(descriptors.filePath(fd)).constData(), target, sizeof target);
        const QByteArray link = length > 0 ? QByteArray(target, int(length)) : QByteArray();
        if (!link.startsWith(prefix))
            continue;
        const QString name = QString::fromLatin1(link.mid(prefix.size())).section(QLatin1Char(' '), 0, 0);
        if (name.size() == 32 && !name.contains(QLatin1Char('/')) && !names.contains(name))
            names << name;
    }
    names.sort();
    return names;
}

} // namespace ekmtest
