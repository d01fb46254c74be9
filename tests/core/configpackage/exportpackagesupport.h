#pragma once

#include "common/foundation/util/jsonutils.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>

// Reads a configuration export package with Debian's unzip, a reader
// independent of the one that wrote it.
namespace exporttest {

struct Unzipped
{
    int exitCode = -1;
    QByteArray output;
};

inline Unzipped unzip(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral("unzip"), arguments);
    if (!process.waitForStarted(30000) || !process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput()};
}

// The archive written to a file of its own, for unzip to read.
class Package
{
public:
    explicit Package(const QByteArray& archive)
        : m_path(m_folder.filePath(QStringLiteral("package.zip")))
    {
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly))
            file.write(archive);
    }

    // The entry names, in archive order.
    QStringList entries() const
    {
        const Unzipped listed = unzip({QStringLiteral("-Z1"), m_path});
        return listed.exitCode == 0 ? QString::fromUtf8(listed.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                    : QStringList();
    }

    // The entry decrypted with the password; exit code and bytes.
    Unzipped entry(const QString& name, const QString& password) const
    {
        return unzip({QStringLiteral("-p"), QStringLiteral("-P"), password, m_path, name});
    }

    // The entry's JSON object; empty when it cannot be read.
    QVariantMap document(const QString& name, const QString& password) const
    {
        const Unzipped read = entry(name, password);
        return read.exitCode == 0 ? tesk::jsonToMap(QString::fromUtf8(read.output)) : QVariantMap();
    }

private:
    QTemporaryDir m_folder;
    QString m_path;
};

} // namespace exporttest
