#pragma once

#include "support/samplefiles.h"
#include "support/testhttpserver.h"
#include "support/updatetestsupport.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <mutex>

// An update server on 127.0.0.1: serves the files the test publishes in a
// folder of its own (a signed metadescriptor, signed package descriptors,
// archives and hash-named database files), answers chosen paths with a
// chosen status and stalls others by leaving the connection open.
namespace updatetest {

class TestUpdateServer
{
public:
    TestUpdateServer()
        : m_server([this](const testsupport::TestRequest& request) { return answer(request); })
    {
    }

    // "http://127.0.0.1:<port>", without a trailing "/".
    QString address() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.port()); }
    QString url(const QString& path) const { return address() + u'/' + path; }

    // Serves the bytes at the path (relative, "/" between folders).
    void put(const QString& path, const QByteArray& bytes)
    {
        const QString file = m_folder.filePath(path);
        QDir().mkpath(QFileInfo(file).absolutePath());
        writeFile(file, bytes);
    }
    // Answers the path (query ignored) with the status and an empty body.
    void answerWith(const QString& path, int status)
    {
        const std::lock_guard locker(m_mutex);
        m_statuses.insert(path, status);
    }
    // Sends nothing for the path and keeps the connection open.
    void stall(const QString& path)
    {
        const std::lock_guard locker(m_mutex);
        m_stalled.insert(path);
    }
    void stallEverything()
    {
        const std::lock_guard locker(m_mutex);
        m_stallAll = true;
    }

    // "<method> <path with query>" of every request, in arrival order.
    QList<QString> requestLines() const
    {
        QList<QString> lines;
        for (const testsupport::TestRequest& request : m_server.requests())
            lines.append(QString::fromUtf8(request.method + ' ' + request.path));
        return lines;
    }
    // The paths requested, without query, in arrival order.
    QList<QString> requestedPaths() const
    {
        QList<QString> paths;
        for (const testsupport::TestRequest& request : m_server.requests())
            paths.append(pathOf(request));
        return paths;
    }
    qsizetype requestCount() const { return m_server.requestCount(); }

private:
    static QString pathOf(const testsupport::TestRequest& request)
    {
        const QString path = QString::fromUtf8(request.path);
        return path.section(u'?', 0, 0).mid(1);
    }

    testsupport::TestResponse answer(const testsupport::TestRequest& request)
    {
        const QString path = pathOf(request);
        {
            const std::lock_guard locker(m_mutex);
            if (m_stallAll || m_stalled.contains(path))
                return testsupport::TestResponse(QByteArray(), false);
            if (m_statuses.contains(path))
                return testsupport::httpResponse(m_statuses.value(path), QByteArray());
        }
        QFile file(m_folder.filePath(path));
        if (path.contains(QLatin1String("..")) || !file.open(QIODevice::ReadOnly))
            return testsupport::httpResponse(404, QByteArray());
        return testsupport::httpResponse(200, file.readAll());
    }

    QTemporaryDir m_folder;
    mutable std::mutex m_mutex;
    QMap<QString, int> m_statuses;
    QSet<QString> m_stalled;
    bool m_stallAll = false;
    testsupport::TestHttpServer m_server;
};

// One entry of a published metadescriptor; an empty engine version leaves
// the engine keys out.
struct MetaEntry
{
    QString engineId;
    QString engineVersion;
    QString engineUrl;
    QString engineHash;
    QString databaseVersion;
    QString databaseUrl;
    QString databaseHash;
};

// The signed metadescriptor of the entries.
inline QByteArray metaDescriptorOf(const QList<MetaEntry>& entries,
                                   const testsupport::TestCredential& signer = signers().source)
{
    QByteArray document = "---\n";
    for (const MetaEntry& e : entries) {
        document += "- engine_id: " + e.engineId.toUtf8() + "\n";
        if (!e.engineVersion.isEmpty()) {
            document += "  engine_package_version: '" + e.engineVersion.toUtf8() + "'\n  engine_url: '"
                        + e.engineUrl.toUtf8() + "'\n  engine_descriptor_hash: '" + e.engineHash.toUtf8() + "'\n";
        }
        document += "  database_package_version: '" + e.databaseVersion.toUtf8() + "'\n  database_url: '"
                    + e.databaseUrl.toUtf8() + "'\n  database_descriptor_hash: '" + e.databaseHash.toUtf8() + "'\n";
    }
    document += "...\n";
    return signedDescriptor(document, signer);
}

// One file of a published package.
struct PackageFile
{
    QString name;
    QByteArray data;
};

// What publishPackage wrote: the descriptor's bytes and hash, the archive.
struct Published
{
    QByteArray descriptor;
    QString descriptorHash;
    QByteArray archive;
};

// What a published package is made of.
struct PublishSpec
{
    QByteArray engineId = "x_1_linux";
    QByteArray engineName = "X";
    QByteArray engineType = "av";
    QByteArray contentType = "engine";
    QString version = QStringLiteral("1.0");
    // A file-method package keeps its files under their hashes (the
    // archive's entries too) and serves each at "<folder>/files/<hash>".
    bool fileMethod = false;
    QList<PackageFile> files;
    // The size the descriptor gives each file instead of its own (-1: its own).
    qint64 claimedFileSize = -1;
    // The hash the descriptor gives a file (by name) instead of its own.
    QMap<QString, QString> claimedHashes;
    // Archive bytes served in place of the described ones, of the same size.
    bool tamperedArchive = false;
    QByteArray extraLines;
};

// Publishes the package's "packagedescriptor.yml" and "package.zip" in the
// server's folder (relative), and the files of a file-method package.
inline Published publishPackage(TestUpdateServer& server, const QString& folder, const PublishSpec& spec,
                                const QTemporaryDir& scratch)
{
    QList<testsupport::ArchiveEntry> entries;
    for (const PackageFile& file : spec.files) {
        testsupport::ArchiveEntry entry;
        entry.name = spec.fileMethod ? sha256Hex(file.data) : file.name;
        entry.data = file.data;
        entries.append(entry);
    }
    Published published;
    published.archive = testsupport::writtenArchive(scratch.filePath(QStringLiteral("package.zip")), entries);
    QByteArray document = "---\narchive:\n  hash: '" + sha256Hex(published.archive).toLatin1()
                          + "'\n  name: package.zip\n  size: " + QByteArray::number(published.archive.size())
                          + "\n  url: package.zip\ncontent_type: " + spec.contentType + "\nupdate_method: "
                          + (spec.fileMethod ? "file" : "archive") + "\ndb_api: 1\npackage_version: '"
                          + spec.version.toUtf8() + "'\nengine:\n  name: " + spec.engineName + "\n  id: "
                          + spec.engineId + "\n  type: " + spec.engineType + "\n" + spec.extraLines + "files:\n";
    for (const PackageFile& file : spec.files) {
        const QString hash = spec.claimedHashes.value(file.name, sha256Hex(file.data));
        const qint64 size = spec.claimedFileSize >= 0 ? spec.claimedFileSize : file.data.size();
        document += "  - name: '" + file.name.toUtf8() + "'\n    hash: '" + hash.toLatin1() + "'\n    size: "
                    + QByteArray::number(size) + "\n";
        if (spec.fileMethod) {
            document += "    url: files/" + hash.toLatin1() + "\n";
            server.put(folder + QStringLiteral("/files/") + hash, file.data);
        }
    }
    document += "...\n";
    published.descriptor = signedDescriptor(document);
    published.descriptorHash = sha256Hex(published.descriptor);
    server.put(folder + QStringLiteral("/packagedescriptor.yml"), published.descriptor);
    QByteArray served = published.archive;
    if (spec.tamperedArchive)
        served[served.size() / 2] = char(served[served.size() / 2] ^ 0x55);
    server.put(folder + QStringLiteral("/package.zip"), served);
    return published;
}

} // namespace updatetest
