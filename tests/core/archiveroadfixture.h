#pragma once

// Archives on the scan road as a client meets them: the harness (Debian's
// nginx in front of the shipped definitions) over the modules of a library
// folder, one caller, archives written at test time, and the check that the
// core is done with an archive.

#include "scanharness.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "support/eventloopwait.h"
#include "support/samplefiles.h"
#include "users/defaultworkflowoptions.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <utility>

namespace coretest {

// A policy of the default workflow with its default options and the rules
// given (archiveRoadRule()), in the loopback zone.
inline QVariantMap archiveRoadPolicy(const QVariantList& rules)
{
    const auto items = [](const QVariantList& list) {
        return QJsonDocument(QJsonObject{{QStringLiteral("items"), QJsonArray::fromVariantList(list)}}).toJson();
    };
    const QVariantList workflows{QVariantMap{{"id", 1},
                                             {"name", tesk::rest::DEFAULT_WF},
                                             {"active", true},
                                             {"workflow", defaultScanDefinition()},
                                             {"option_values", tesk::rest::DEFAULT_WF_OPTS}}};
    const QByteArray zones = R"({"items": [{"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8"]}]})";
    return userstest::scanPolicy(items(rules), items(workflows), zones);
}

// A rule of the default workflow that requests pick by name through the
// "rule" header.
inline QVariantMap archiveRoadRule(int id, const QString& name, const QVariantMap& settings = {})
{
    return {{"id", id}, {"name", name}, {"active", true}, {"zone_id", 1}, {"workflow_id", 1},
            {"option_values", settings}};
}

// One road serves every test of a suite: the suite's SetUpTestSuite starts
// it (startRoad) and its TearDownTestSuite stops it (stopRoad). A test leaves
// it as it found it: every archive scanned to its end with nothing left in
// the kernel, what it scripted or registered removed again.
class ArchiveRoadFixture : public testing::Test
{
protected:
    // The caller of every request: it may read and download anybody's results.
    static inline const QString READER = QStringLiteral("r0");

    ArchiveRoadFixture()
        : road(*s_road)
    {
    }

    // Starts the road over the modules of the library folder in the database
    // named, with the policy given (archiveRoadPolicy()).
    static void startRoad(const QString& libraryFolder, const QString& database, const QVariantMap& policy)
    {
        s_road = std::make_unique<ScanHarness>(libraryFolder);
        s_unavailable = ScanHarness::unavailable();
        if (!s_unavailable.isEmpty())
            return;
        s_failed = s_road->start(database, policy);
        if (!s_failed.isEmpty())
            return;
        const QStringList read{QStringLiteral("read")};
        s_road->callers->add(READER, QStringLiteral("reader"), {{"fetch", read}, {"download", read}});
    }

    static void stopRoad() { s_road.reset(); }

    void SetUp() override
    {
        if (!s_unavailable.isEmpty())
            GTEST_SKIP() << s_unavailable.toStdString();
        ASSERT_TRUE(folder.isValid());
        ASSERT_EQ(s_failed, QString());
    }

    void TearDown() override
    {
        if (HasFailure()) {
            printRoadLogs(road, log);
            // The next test starts on an idle road even after a scan that
            // did not end in time.
            idle(120000);
        }
    }

    // The scan queue is empty and the engine kernel holds no file; false
    // when that takes longer than the time given.
    bool idle(int timeoutMs)
    {
        return testsupport::spinUntil(
            [&] { return road.status.getScanQueueInformation() == 0 && road.kernelFiles().isEmpty(); }, timeoutMs,
            20);
    }

    // The zip libarchive writes of the files, by name and content (encrypted
    // with the password).
    QByteArray zip(const QList<std::pair<QString, QByteArray>>& files, const char* password = nullptr)
    {
        QList<testsupport::ArchiveEntry> entries;
        for (const auto& [name, data] : files) {
            testsupport::ArchiveEntry entry;
            entry.name = name;
            entry.data = data;
            entries.append(entry);
        }
        return zipOf(entries, password);
    }

    QByteArray zipOf(const QList<testsupport::ArchiveEntry>& entries, const char* password = nullptr)
    {
        return testsupport::writtenArchive(folder.filePath(QStringLiteral("written-%1.zip").arg(++written)),
                                           entries, password);
    }

    // Uploads the bytes under the name as the reader, with the headers, and
    // waits until the scan has ended; its data id.
    QString scanned(const QByteArray& bytes, const QString& name, const QStringList& headers = {})
    {
        const QString dataId = posted(bytes, name, headers);
        if (!road.finishedRequest(dataId, 120000))
            ADD_FAILURE() << "the scan of " << name.toStdString() << " did not finish";
        return dataId;
    }

    // Uploads the bytes as scanned() does, without waiting for the scan; its
    // data id.
    QString posted(const QByteArray& bytes, const QString& name, const QStringList& headers = {})
    {
        const QString file = folder.filePath(QStringLiteral("upload-%1").arg(++uploads));
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        out.close();
        QStringList arguments = testsupport::CannedCallers::as(READER);
        arguments << QStringLiteral("-X") << QStringLiteral("POST") << QStringLiteral("--data-binary")
                  << QLatin1Char('@') + file << QStringLiteral("-H") << QStringLiteral("filename: ") + name;
        for (const QString& header : headers)
            arguments << QStringLiteral("-H") << header;
        const testsupport::HttpReply reply = road.request(arguments, QStringLiteral("/file"));
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const QString dataId = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
        EXPECT_EQ(dataId.size(), 32) << reply.body.toStdString();
        return dataId;
    }

    // The request once its own scan has ended, whatever else is under way;
    // null when that takes longer than the time given.
    std::unique_ptr<tesk::core::ScanRequest> ended(const QString& dataId, int timeoutMs)
    {
        std::unique_ptr<tesk::core::ScanRequest> stored;
        const bool done = testsupport::spinUntil(
            [&] {
                stored = request(dataId);
                return stored && stored->duration >= 0;
            },
            timeoutMs, 10);
        return done ? std::move(stored) : nullptr;
    }

    testsupport::HttpReply get(const QString& path) const
    {
        return road.request(testsupport::CannedCallers::as(READER), path);
    }

    QJsonObject getObject(const QString& path) const
    {
        const testsupport::HttpReply reply = get(path);
        EXPECT_EQ(reply.status, 200) << path.toStdString() << ": " << reply.body.toStdString();
        return QJsonDocument::fromJson(reply.body).object();
    }

    std::unique_ptr<tesk::core::ScanRequest> request(const QString& dataId) const
    {
        return road.scanDb->queryScanRequest(dataId);
    }

    // The archive's members by name, once as many as given are linked to it.
    QMap<QString, std::shared_ptr<tesk::core::ScanRequest>> members(const QString& archive, int count)
    {
        QMap<QString, std::shared_ptr<tesk::core::ScanRequest>> byName;
        const bool linked = testsupport::spinUntil(
            [&] {
                byName.clear();
                for (const auto& member : road.scanDb->queryExtracted(archive, 0, 100))
                    byName.insert(member->displayName, member);
                return byName.size() >= count;
            },
            30000, 20);
        EXPECT_TRUE(linked) << "members of " << archive.toStdString() << ": "
                            << QStringList(byName.keys()).join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(byName.size(), count) << QStringList(byName.keys()).join(QLatin1Char(' ')).toStdString();
        return byName;
    }

    // The archive's details as stored: extraction times, status texts.
    QVariantMap detailsOf(const QString& dataId) const
    {
        const auto stored = request(dataId);
        return stored ? tesk::jsonToMap(stored->extractionDetails) : QVariantMap();
    }

    // The core is done with the archive: the scan queue is empty and the
    // engine kernel holds none of its files, its members' or what was made
    // of them, so every mark taken on them was freed again.
    void expectNothingLeft()
    {
        EXPECT_TRUE(idle(60000)) << road.kernelFiles().join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(road.status.getScanQueueInformation(), 0u);
        EXPECT_EQ(road.kernelFiles(), QStringList());
    }

    // Every line from the set-up on, shown at warnings and above when a test fails.
    testsupport::LogCapture log;
    QTemporaryDir folder;
    int uploads = 0;
    int written = 0;
    ScanHarness& road;

    // The suite's road; started when roadStarted().
    static inline std::unique_ptr<ScanHarness> s_road;

    static bool roadStarted() { return s_road && s_unavailable.isEmpty() && s_failed.isEmpty(); }

private:
    // Why the machine cannot serve the road, or what failed to start.
    static inline QString s_unavailable;
    static inline QString s_failed;
};

} // namespace coretest
