#pragma once

// The scan road's cases that need nothing but what a client has: the
// address of nginx, the caller's header and a way to wait until an upload's
// run has ended. They are written once over coretest::Road and run on the
// hand-wired harness (HarnessRoad) and on the real core as a child process.

#include "scanharness.h"

#include "support/curlclient.h"
#include "support/eventloopwait.h"
#include "support/samplefiles.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace coretest {

// The signature engine of our engine-kernel module, and what it names the
// EICAR test file.
inline const QString ROAD_SIGNATURE_ENGINE = QStringLiteral("sigav_1_linux");
inline const QString ROAD_EICAR_THREAT = QStringLiteral("Quillon.Test.EICAR");

inline QString roadSha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A front end that scans, as a client sees it. The requests it sends carry
// the road's caller. Used from the test's thread only.
class Road
{
public:
    Road() = default;
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;
    virtual ~Road() = default;

    // The URL of the path (with its query) on the road's nginx.
    virtual QString url(const QString& pathAndQuery) const = 0;
    // curl's arguments that name the caller of every request.
    virtual QStringList caller() const = 0;
    // Waits until the run of the upload has ended; false after the time given.
    virtual bool ended(const QString& dataId, int timeoutMs) = 0;

    // curl with the caller's and the given arguments, then the path's URL.
    testsupport::HttpReply request(const QStringList& arguments, const QString& pathAndQuery) const
    {
        return testsupport::curl(caller() + arguments + QStringList{url(pathAndQuery)});
    }

    testsupport::HttpReply get(const QString& pathAndQuery) const { return request({}, pathAndQuery); }

    // The JSON object a GET of the path answers with 200; empty after a failure.
    QJsonObject getObject(const QString& pathAndQuery) const
    {
        const testsupport::HttpReply reply = get(pathAndQuery);
        EXPECT_EQ(reply.status, 200) << pathAndQuery.toStdString() << ": " << reply.body.toStdString();
        return QJsonDocument::fromJson(reply.body).object();
    }

    // POSTs the bytes as a file of that name to the path, with the headers.
    testsupport::HttpReply upload(const QByteArray& bytes, const QString& name, const QStringList& headers = {},
                                  const QString& path = QStringLiteral("/file"))
    {
        const QString file = filePath(QStringLiteral("upload-%1").arg(++m_uploads));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            ADD_FAILURE() << "cannot write " << file.toStdString();
        out.close();
        QStringList arguments{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                              QLatin1Char('@') + file, QStringLiteral("-H"), QStringLiteral("filename: ") + name};
        for (const QString& header : headers)
            arguments << QStringLiteral("-H") << header;
        return request(arguments, path);
    }

    // Uploads as upload() does and expects 200 with a data id; the id.
    QString posted(const QByteArray& bytes, const QString& name, const QStringList& headers = {},
                   const QString& path = QStringLiteral("/file"))
    {
        const testsupport::HttpReply reply = upload(bytes, name, headers, path);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const QString dataId = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
        EXPECT_EQ(dataId.size(), 32) << reply.body.toStdString();
        return dataId;
    }

    // Uploads, waits until the run has ended and answers what GET
    // "/file/<id>" shows of it then; empty after a failure.
    QJsonObject scanned(const QByteArray& bytes, const QString& name, const QStringList& headers = {},
                        const QString& path = QStringLiteral("/file"), int timeoutMs = 120000)
    {
        const QString dataId = posted(bytes, name, headers, path);
        if (dataId.isEmpty())
            return {};
        if (!ended(dataId, timeoutMs)) {
            ADD_FAILURE() << "the scan of " << name.toStdString() << " did not end";
            return {};
        }
        const QJsonObject shown = getObject(QStringLiteral("/file/") + dataId);
        EXPECT_EQ(shown.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("progress_percentage")),
                  100)
            << QJsonDocument(shown).toJson().toStdString();
        return shown;
    }

    // A path in the road's own temporary folder.
    QString filePath(const QString& name) const { return m_folder.filePath(name); }

private:
    QTemporaryDir m_folder;
    int m_uploads = 0;
};

// The hand-wired harness as a road: an upload's run has ended once its
// request is stored with its processing time, the scan queue is empty and
// the engine kernel holds no file any more.
class HarnessRoad : public Road
{
public:
    // The caller is the harness's caller of the key (none for an empty key).
    explicit HarnessRoad(ScanHarness& harness, QString key = QString())
        : m_harness(harness)
        , m_key(std::move(key))
    {
    }

    QString url(const QString& pathAndQuery) const override { return m_harness.url(pathAndQuery); }
    QStringList caller() const override { return testsupport::CannedCallers::as(m_key); }
    bool ended(const QString& dataId, int timeoutMs) override
    {
        return m_harness.finishedRequest(dataId, timeoutMs)
            && testsupport::spinUntil([&] { return m_harness.kernelFiles().isEmpty(); }, timeoutMs, 20);
    }

private:
    ScanHarness& m_harness;
    const QString m_key;
};

namespace roadcases {

inline QString textOf(const QJsonObject& object, const char* section, const char* key)
{
    return object.value(QLatin1String(section)).toObject().value(QLatin1String(key)).toString();
}

// Under the road's default rule, the EICAR file is infected and blocked and a
// clean one allowed with no threat, through POST "/file" and "/process"
// alike; each shows our engine's record and is found by its hash. The data
// ids, in the order /file EICAR, /file clean, /process EICAR, /process clean.
inline QStringList anInfectedFileIsBlockedAndACleanOneAllowedOnBothRoutes(Road& road)
{
    const QByteArray clean = "A plain text file of the scan road.\n";
    struct Case
    {
        const char* path;
        QByteArray bytes;
        tesk::Verdict verdict;
        bool blocked;
        QString threat;
    };
    const Case cases[] = {
        {"/file", testsupport::eicar(), tesk::Verdict::Infected, true, ROAD_EICAR_THREAT},
        {"/file", clean, tesk::Verdict::NoThreatDetected, false, QString()},
        {"/process", testsupport::eicar(), tesk::Verdict::Infected, true, ROAD_EICAR_THREAT},
        {"/process", clean, tesk::Verdict::NoThreatDetected, false, QString()},
    };
    QStringList dataIds;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + tesk::verdictToString(c.verdict, false).toStdString());
        const QJsonObject shown = road.scanned(c.bytes, QStringLiteral("sample.txt"), {}, QString::fromLatin1(c.path));
        const QString dataId = shown.value(QStringLiteral("data_id")).toString();
        dataIds << dataId;
        EXPECT_EQ(dataId.size(), 32) << QJsonDocument(shown).toJson().toStdString();
        EXPECT_EQ(textOf(shown, "scan_results", "scan_all_result_a"), tesk::verdictToString(c.verdict, false));
        EXPECT_EQ(textOf(shown, "process_info", "result"),
                  c.blocked ? QStringLiteral("Blocked") : QStringLiteral("Allowed"));
        EXPECT_EQ(textOf(shown, "file_info", "sha256"), roadSha256(c.bytes));
        EXPECT_EQ(textOf(shown, "file_info", "display_name"), QStringLiteral("sample.txt"));
        const QJsonObject details =
            shown.value(QStringLiteral("scan_results")).toObject().value(QStringLiteral("scan_details")).toObject();
        EXPECT_EQ(details.size(), 1) << QJsonDocument(shown).toJson().toStdString();
        if (details.isEmpty())
            continue;
        const QJsonObject engine = details.begin()->toObject();
        EXPECT_EQ(engine.value(QStringLiteral("eng_id")).toString(), ROAD_SIGNATURE_ENGINE);
        EXPECT_EQ(engine.value(QStringLiteral("scan_result_i")).toInt(), int(c.verdict));
        EXPECT_EQ(engine.value(QStringLiteral("threat_found")).toString(), c.threat);
        // The latest upload of the same bytes answers for their hash.
        EXPECT_EQ(road.getObject(QStringLiteral("/hash/") + roadSha256(c.bytes)).value(QStringLiteral("data_id")),
                  dataId);
    }
    return dataIds;
}

// The name is shown as given, its control characters escaped, in the
// result and in the history alike. The road's caller reads the history.
// The file's data id.
inline QString aNameWithControlCharactersIsShownEscapedInTheResultAndTheHistory(Road& road)
{
    const QJsonObject result = road.scanned("A plain text file of the scan road.\n",
                                            QStringLiteral("red%1B[31m%0Dreport.txt%20"));
    const QString dataId = result.value(QStringLiteral("data_id")).toString();
    const QString shownName = QStringLiteral("red\\x1b[31m\\rreport.txt ");
    EXPECT_EQ(textOf(result, "file_info", "display_name"), shownName);
    const testsupport::HttpReply history = road.get(QStringLiteral("/admin/scanlog"));
    EXPECT_EQ(history.status, 200) << history.body.toStdString();
    QStringList listed;
    for (const QJsonValue& row :
         QJsonDocument::fromJson(history.body).object().value(QStringLiteral("scans")).toArray()) {
        if (row.toObject().value(QStringLiteral("data_id")).toString() == dataId)
            listed << textOf(row.toObject(), "file_info", "display_name");
    }
    EXPECT_EQ(listed, QStringList{shownName}) << history.body.toStdString();
    return dataId;
}

// A zip of a clean file and the EICAR file is infected and blocked by that
// member: its document, its blocked members, its children (whole and by
// page) and its streamed tree all show both members with their verdicts.
// The road's caller reads the archive's members.
inline void aZipWithACleanFileAndTheEicarFileIsInfectedAndBlockedByThatMember(Road& road)
{
    const QByteArray clean = "A plain text member of the archive road.\n";
    QList<testsupport::ArchiveEntry> entries(2);
    entries[0].name = QStringLiteral("clean.txt");
    entries[0].data = clean;
    entries[1].name = QStringLiteral("eicar.com");
    entries[1].data = testsupport::eicar();
    const QByteArray zip = testsupport::writtenArchive(road.filePath(QStringLiteral("archive.zip")), entries);
    const QJsonObject shown = road.scanned(zip, QStringLiteral("archive.zip"));
    const QString dataId = shown.value(QStringLiteral("data_id")).toString();
    ASSERT_EQ(dataId.size(), 32);

    EXPECT_EQ(textOf(shown, "scan_results", "scan_all_result_a"), QStringLiteral("Infected"));
    const QJsonObject info = shown.value(QStringLiteral("process_info")).toObject();
    EXPECT_EQ(info.value(QStringLiteral("result")).toString(), QStringLiteral("Blocked"));
    EXPECT_TRUE(info.value(QStringLiteral("blocked_reasons")).toArray().contains(QStringLiteral("Infected")))
        << QJsonDocument(shown).toJson().toStdString();
    const QJsonObject extracted = shown.value(QStringLiteral("extracted_files")).toObject();
    // The signature engine finds the EICAR string in the zip itself: the
    // archive, counted before its members, keeps its place as the worst on
    // the member's equal count.
    EXPECT_EQ(extracted.value(QStringLiteral("worst_data_id")).toString(), dataId);
    QMap<QString, QString> idByName;
    QMap<QString, QString> verdictByName;
    for (const QJsonValue& member : extracted.value(QStringLiteral("files_in_archive")).toArray()) {
        const QString name = member.toObject().value(QStringLiteral("display_name")).toString();
        idByName.insert(name, member.toObject().value(QStringLiteral("data_id")).toString());
        verdictByName.insert(name, member.toObject().value(QStringLiteral("scan_all_result_a")).toString());
    }
    EXPECT_EQ(verdictByName, (QMap<QString, QString>{{QStringLiteral("clean.txt"), QStringLiteral("No Threat Detected")},
                                                     {QStringLiteral("eicar.com"), QStringLiteral("Infected")}}))
        << QJsonDocument(shown).toJson().toStdString();
    const QString eicarId = idByName.value(QStringLiteral("eicar.com"));
    const QString cleanId = idByName.value(QStringLiteral("clean.txt"));
    ASSERT_EQ(eicarId.size(), 32);
    ASSERT_EQ(cleanId.size(), 32);

    const QJsonObject blocked = road.getObject(QStringLiteral("/file/%1/blocked").arg(dataId));
    EXPECT_EQ(blocked.value(QStringLiteral("total")).toInt(), 1) << QJsonDocument(blocked).toJson().toStdString();
    const QJsonObject leaf = blocked.value(QStringLiteral("details")).toArray().at(0).toObject();
    EXPECT_EQ(leaf.value(QStringLiteral("data_id")).toString(), eicarId);
    EXPECT_EQ(leaf.value(QStringLiteral("path")).toString(), QStringLiteral("archive.zip/eicar.com"));

    QStringList both{cleanId, eicarId};
    both.sort();
    const QJsonObject children = road.getObject(QStringLiteral("/file/%1/children").arg(dataId));
    EXPECT_EQ(children.value(QStringLiteral("total")).toInt(), 2);
    QStringList listed;
    for (const QJsonValue& child : children.value(QStringLiteral("details")).toArray())
        listed << child.toObject().value(QStringLiteral("data_id")).toString();
    listed.sort();
    EXPECT_EQ(listed, both);
    const QJsonObject onePage =
        road.getObject(QStringLiteral("/file/%1/children?first_index=1&page_size=1").arg(dataId));
    EXPECT_EQ(onePage.value(QStringLiteral("details")).toArray().size(), 1);

    const testsupport::HttpReply tree = road.get(QStringLiteral("/file/%1/archive").arg(dataId));
    ASSERT_EQ(tree.status, 200) << tree.body.toStdString();
    QJsonParseError parsed;
    const QJsonObject root = QJsonDocument::fromJson(tree.body, &parsed).object();
    EXPECT_EQ(parsed.error, QJsonParseError::NoError) << tree.body.toStdString();
    EXPECT_EQ(root.value(QStringLiteral("data_id")).toString(), dataId);
    QStringList streamed;
    for (const QJsonValue& child : root.value(QStringLiteral("extracted_files")).toArray())
        streamed << child.toObject().value(QStringLiteral("data_id")).toString();
    streamed.sort();
    EXPECT_EQ(streamed, both) << tree.body.toStdString();
}

} // namespace roadcases

} // namespace coretest
