// The quarantine routes as a client meets them: blocked files quarantined
// through the scan road, then listed, downloaded, changed, removed and
// cleaned up through Debian's nginx in front of the shipped definitions.

#include "scanharness.h"
#include "storage/quarantineservicefixture.h"

#include "common/foundation/logtestsupport.h"
#include "support/ekmtestsupport.h"
#include "support/eventloopwait.h"
#include "support/samplefiles.h"
#include "users/defaultworkflowoptions.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>

namespace quarantineroutes_it {

namespace {

using tesk::core::QuarantineTestAccess;
using testsupport::CannedCallers;
using testsupport::HttpReply;

// Callers: one who may read the quarantine, one who may also change it,
// one without the right.
const QString READER = QStringLiteral("a1");
const QString WRITER = QStringLiteral("b2");
const QString NORIGHT = QStringLiteral("c3");

constexpr qsizetype MiB = 1048576;
// The rule's hash and the uploaded bytes both come from this constant. The newline at the end
// counts towards the hash.
const QByteArray LISTED = "A file whose hash the block list of the quarantining rule names.\n";

// Gives lower-case hex, the form in which the tests expect the file ids of scanned files.
QString sha256Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Each test fills the quarantine, through the scan road or straight through the store, and then
// calls the routes with curl under one of the three callers. What the routes did is checked in
// their replies and also behind them, by SQL, on disk and in the store's list of open reads.
class QuarantineRoutesIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp and the test body is not run, but TearDown still is. So
        // road.stop() is also called on a harness that was never started.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(folder.isValid());
        // One rule that quarantines what it blocks: the anti-virus test file
        // by its signature, LISTED by its hash.
        const QVariantMap quarantining{{"process_info.quarantine", true},
                                       {"blacklist.hash", true},
                                       {"blacklist.hash.filter", QStringList{sha256Of(LISTED)}}};
        // start() answers with an empty string on success; any other text is the reason and
        // appears in the failure message.
        ASSERT_EQ(road.start(QStringLiteral("quarantineroutes_it"),
                             coretest::oneRulePolicy(1, QStringLiteral("quarantine"), quarantining)),
                  QString());
        road.callers->add(READER, QStringLiteral("reader"), {{"quarantine", QStringList{"read"}}});
        road.callers->add(WRITER, QStringLiteral("writer"), {{"quarantine", QStringList{"read", "write"}}});
        // This caller is known and holds a right, but for another area. That separates the 403 for
        // a missing right from the 401 for a call without a caller.
        road.callers->add(NORIGHT, QStringLiteral("noright"), {{"scanlog", QStringList{"read"}}});
        // Kept as text because the routes take it back in the query as instance_id.
        instance = QString::number(road.quarantine->getInstanceId());
    }

    void TearDown() override
    {
        // Printed before the stop, and just for failed tests.
        if (HasFailure())
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
        road.stop();
    }

    // The two blocked files quarantined by the scan road, and a clean one
    // that is not.
    void quarantineTwo()
    {
        road.scanned(testsupport::eicar(), QStringLiteral("eicar.com"));
        road.scanned(LISTED, QStringLiteral("listed.txt"));
        road.scanned("A clean file.\n", QStringLiteral("clean.txt"));
        // Comparing the whole list also proves that the clean file was not quarantined. A failure
        // here leaves this helper, not the calling test.
        ASSERT_EQ(quarantined(), (QStringList{eicarId, listedId}));
    }

    // The bytes quarantined under the id as the quarantining block stores them.
    void quarantineBytes(const QString& fileId, const QByteArray& bytes)
    {
        QString path;
        // The display name contains a double quote. The download tests expect the file id in the
        // content-disposition header, so this name must not turn up there.
        ASSERT_TRUE(road.quarantine->addFile(
            tesk::core::QuarantinedFileBuilder().setId(fileId).setDataId(fileId).setDisplayName("x\".bin").build(),
            QStringLiteral("writer"), path));
        // Writes pieces of at most 4 MiB: 24 MiB takes six calls, 3 MiB one. Empty bytes skip the
        // loop, and the file is finalized with nothing added.
        for (qsizetype at = 0; at < bytes.size(); at += 4 * MiB)
            ASSERT_TRUE(road.quarantine->addToFile(fileId, QStringLiteral("writer"), bytes.mid(at, 4 * MiB)));
        ASSERT_TRUE(road.quarantine->finalizeFile(fileId, QStringLiteral("writer")));
    }

    // The file ids of the quarantine's records, sorted.
    QStringList quarantined() const
    {
        // With no records string_agg gives NULL. Dropping empty parts makes an empty answer an
        // empty list instead of a list with one empty id, and the wait after the clean-up depends
        // on that.
        return testsupport::runSql(road.setup,
                                   QStringLiteral("SELECT string_agg(file_id, ',' ORDER BY file_id) FROM quarantine.file"))
            .split(QLatin1Char(','), Qt::SkipEmptyParts);
    }

    // "<comment>|<pinned>" of the record.
    QString stored(const QString& fileId) const
    {
        // A NULL comment would make the whole expression NULL. The expected "|0" therefore also
        // shows that a comment nobody set is stored as an empty string.
        return testsupport::runSql(
            road.setup,
            QStringLiteral("SELECT comment || '|' || pinned FROM quarantine.file WHERE file_id = '%1'").arg(fileId));
    }

    // Ask for the path before the record is removed; afterwards there is no record to take it
    // from.
    QString pathOf(const QString& fileId) const
    {
        tesk::core::QuarantinedFile record;
        EXPECT_TRUE(road.quarantine->getQuarantinedFile(fileId, &record, false));
        return record.path;
    }

    HttpReply call(const QString& method, const QString& pathAndQuery, const QString& key,
                   const QByteArray& body = QByteArray()) const
    {
        QStringList arguments = CannedCallers::as(key) + QStringList{QStringLiteral("-X"), method};
        // Tests for null, not for empty: a default QByteArray sends no body at all, while an empty
        // but non-null one would send an empty body. curl reads a value that begins with "@" as a
        // file name, so a body passed here must not start with it.
        if (!body.isNull())
            arguments += QStringList{QStringLiteral("--data-binary"), QString::fromUtf8(body)};
        return road.request(arguments, pathAndQuery);
    }

    QString item(const QString& fileId, const QString& suffix = QString()) const
    {
        return QStringLiteral("/admin/quarantine/") + fileId + suffix;
    }

    // Adds the "?" itself, so the path must not have a query yet.
    QString withInstance(const QString& path) const { return path + QStringLiteral("?instance_id=") + instance; }

    // The items of a 200 listing, by id.
    static QMap<QString, QVariantMap> listed(const HttpReply& reply, QVariant* total = nullptr)
    {
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const QVariantMap page = QJsonDocument::fromJson(reply.body).toVariant().toMap();
        if (total)
            *total = page.value(QStringLiteral("total_count"));
        QMap<QString, QVariantMap> items;
        // Items with the same id would fall together in the map. The total is handed out
        // separately, so a test can compare it with the number of keys.
        for (const QVariant& item : page.value(QStringLiteral("items")).toList())
            items.insert(item.toMap().value(QStringLiteral("id")).toString(), item.toMap());
        return items;
    }

    QTemporaryDir folder;
    coretest::ScanHarness road;
    QString instance;
    // Despite the names, these are the lesser and the greater of the two hashes, whichever file
    // each belongs to. The list {eicarId, listedId} is thus in the order that quarantined() and
    // QMap::keys() give. Tests that mean one particular file compute its hash with sha256Of().
    const QString eicarId = std::min(sha256Of(testsupport::eicar()), sha256Of(LISTED));
    const QString listedId = std::max(sha256Of(testsupport::eicar()), sha256Of(LISTED));
};

TEST_F(QuarantineRoutesIT, AReaderListsBothBlockedFilesAndDownloadsOne)
{
    quarantineTwo();
    QVariant total;
    const QMap<QString, QVariantMap> items = listed(call("GET", "/admin/quarantine", READER), &total);
    EXPECT_EQ(total, QVariant(2));
    // QMap returns its keys in ascending order, so the order in which the route lists the items
    // plays no part.
    ASSERT_EQ(items.keys(), (QStringList{eicarId, listedId}));
    const QVariantMap eicar = items.value(sha256Of(testsupport::eicar()));
    EXPECT_EQ(eicar.value("display_name"), QVariant("eicar.com"));
    EXPECT_EQ(eicar.value("instance_id").toString(), instance);
    EXPECT_EQ(eicar.value("pinned"), QVariant(false));
    // Fixes the number of fields in an item: adding or dropping one in the listing fails here.
    EXPECT_EQ(eicar.size(), 11);
    EXPECT_EQ(items.value(sha256Of(LISTED)).value("display_name"), QVariant("listed.txt"));

    const QString fileId = sha256Of(testsupport::eicar());
    const HttpReply download = call("GET", withInstance(item(fileId, "/download")), READER);
    ASSERT_EQ(download.status, 200) << download.body.toStdString();
    EXPECT_EQ(download.body, testsupport::eicar());
    EXPECT_EQ(download.header("content-type"), QByteArray("application/octet-stream"));
    // The download is named after the file id, not after the display name "eicar.com".
    EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"" + fileId.toLatin1() + "\"");

    // Each row is one refused call with its exact status and body. The rows with READER show that
    // the right to read covers neither changing, removing nor cleaning up.
    const struct
    {
        const char* what;
        QString method;
        QString path;
        QString key;
        int status;
        QByteArray body;
    } refusals[] = {
        {"no caller", "GET", "/admin/quarantine", QString(), 401, R"({"err":"Authentication required"})"},
        {"no right", "GET", "/admin/quarantine", NORIGHT, 403, R"({"err":"Permission denied"})"},
        {"no right to download", "GET", withInstance(item(fileId, "/download")), NORIGHT, 403,
         R"({"err":"Permission denied"})"},
        {"a page size that is no number", "GET", "/admin/quarantine?page_size=abc", READER, 400,
         R"({"err":"Invalid value type for option 'page_size'"})"},
        {"reading is no right to change", "PUT", withInstance(item(fileId)), READER, 403,
         R"({"err":"Permission denied"})"},
        {"nor to remove", "DELETE", withInstance(item(fileId)), READER, 403, R"({"err":"Permission denied"})"},
        {"nor to clean up", "POST", "/admin/quarantine/cleanup", READER, 403, R"({"err":"Permission denied"})"},
        {"an id nobody quarantined", "GET", withInstance(item(QString(64, QLatin1Char('e')), "/download")), READER,
         404, R"({"err": "Not found"})"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        // The "{}" sent to the clean-up lacks "hours", which gives a writer a 400. A reader must
        // get 403 for the same body, so the right is checked before the input.
        const HttpReply reply = call(r.method, r.path, r.key, r.method == "GET" ? QByteArray() : "{}");
        EXPECT_EQ(reply.status, r.status);
        // Compared byte for byte, spaces included: the 404 body has a space after its colon and
        // the other bodies have none.
        EXPECT_EQ(reply.body, r.body);
    }
    // None of the refused changes or removals may have touched the records.
    EXPECT_EQ(quarantined(), (QStringList{eicarId, listedId}));
}

TEST_F(QuarantineRoutesIT, AWriterChangesRemovesAndCleansUp)
{
    quarantineTwo();
    // The hashes are taken per file here, because eicarId and listedId tell the order and not the
    // file.
    const QString eicar = sha256Of(testsupport::eicar());
    const QString listedFile = sha256Of(LISTED);

    const HttpReply changed = call("PUT", withInstance(item(eicar)), WRITER, R"({"comment": "checked", "pinned": true})");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, R"({"result":"Success"})");
    EXPECT_EQ(stored(eicar), QStringLiteral("checked|1"));
    // Reads the change back through the listing, and as the other caller, so it is seen outside
    // the request that made it.
    const QVariantMap shown = listed(call("GET", "/admin/quarantine?search_term=eicar", READER)).value(eicar);
    EXPECT_EQ(shown.value("comment"), QVariant("checked"));
    EXPECT_EQ(shown.value("pinned"), QVariant(true));

    // The body must be a JSON object holding nothing but known keys with the right types. The
    // string "yes" is no boolean for "pinned", and null is refused as a comment, not taken as a
    // wish to clear it.
    const struct
    {
        const char* what;
        QString path;
        QByteArray body;
        int status;
        QByteArray reply;
    } changes[] = {
        {"another key", withInstance(item(eicar)), R"({"display_name": "x"})", 400, R"({"err":"INVALID INPUT"})"},
        {"pinned as yes", withInstance(item(eicar)), R"({"pinned": "yes"})", 400, R"({"err":"INVALID INPUT"})"},
        {"a comment that is a list", withInstance(item(eicar)), R"({"comment": ["x"]})", 400,
         R"({"err":"INVALID INPUT"})"},
        {"a comment that is null", withInstance(item(eicar)), R"({"comment": null})", 400,
         R"({"err":"INVALID INPUT"})"},
        {"no such item", withInstance(item(QString(64, QLatin1Char('e')))), R"({"comment": "x"})", 404,
         R"({"err":"QUARANTINED FILE DOES NOT EXIST"})"},
        {"a list for a map", withInstance(item(eicar)), R"([{"comment": "x"}])", 400,
         R"({"err":"Invalid value type for option 'input'"})"},
        {"no JSON", withInstance(item(eicar)), "comment", 400, R"({"err":"Invalid JSON body"})"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = call("PUT", c.path, WRITER, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
    }
    // Still the values of the one accepted change, so no refused body was applied in part.
    EXPECT_EQ(stored(eicar), QStringLiteral("checked|1"));
    {
        // The trigger makes each UPDATE of the table raise an error while reads go on working. It
        // is dropped at the end of this block, before the removals below.
        const testsupport::ScopedSql readOnly(
            road.setup,
            QStringLiteral("CREATE FUNCTION quarantine.refuse() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$BEGIN RAISE EXCEPTION 'refused'; END$$; "
                           "CREATE TRIGGER refuse BEFORE UPDATE ON quarantine.file "
                           "FOR EACH ROW EXECUTE FUNCTION quarantine.refuse()"),
            QStringLiteral("DROP TRIGGER refuse ON quarantine.file; DROP FUNCTION quarantine.refuse()"));
        const HttpReply failed = call("PUT", withInstance(item(eicar)), WRITER, R"({"comment": "lost"})");
        EXPECT_EQ(failed.status, 500);
        // The client gets a general text; the database's own message, "refused", must not reach
        // it.
        EXPECT_EQ(failed.body, R"({"err":"Internal error"})");
    }

    // Taken first, since the DELETE removes the record that holds the path.
    const QString listedPath = pathOf(listedFile);
    ASSERT_TRUE(QFile::exists(listedPath));
    const HttpReply removed = call("DELETE", withInstance(item(listedFile)), WRITER);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, R"({"result":"Success"})");
    // Checked without waiting: when the reply to a DELETE has arrived, the file must already be
    // gone.
    EXPECT_FALSE(QFile::exists(listedPath));
    EXPECT_EQ(quarantined(), QStringList{eicar});
    const HttpReply again = call("DELETE", withInstance(item(listedFile)), WRITER);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, R"({"err":"Not found"})");

    // A negative number, a text and a number too large for 32 bits all count as a bad range, while
    // a missing key has its own message.
    const struct
    {
        QByteArray body;
        QByteArray reply;
    } refusals[] = {
        {R"({"hours": -1})", R"({"err":"Invalid clean-up range"})"},
        {R"({"hours": "abc"})", R"({"err":"Invalid clean-up range"})"},
        {R"({"hours": 99999999999})", R"({"err":"Invalid clean-up range"})"},
        {R"({})", R"({"err":"Missing key: hours"})"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.body.toStdString());
        const HttpReply reply = call("POST", "/admin/quarantine/cleanup", WRITER, r.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, r.reply);
    }
    // A refused clean-up must not have started: the pinned record is still there.
    EXPECT_EQ(quarantined(), QStringList{eicar});
    const QString eicarPath = pathOf(eicar);
    // Success may be answered before the work is done, so the record and the file are both waited
    // for below.
    const HttpReply cleaned = call("POST", "/admin/quarantine/cleanup", WRITER, R"({"hours": 0})");
    EXPECT_EQ(cleaned.status, 200);
    EXPECT_EQ(cleaned.body, R"({"result":"Success"})");
    // Pinned or not, 0 takes everything.
    EXPECT_TRUE(testsupport::spinUntil([&] { return quarantined().isEmpty(); }, 15000))
        << quarantined().join(',').toStdString();
    // Waited for on its own, as the record can disappear before the file does.
    EXPECT_TRUE(testsupport::spinUntil([&] { return !QFile::exists(eicarPath); }, 15000));
}

TEST_F(QuarantineRoutesIT, AMissingForeignOrMalformedInstanceIdIsRefusedAndChangesNothing)
{
    quarantineTwo();
    const QString fileId = sha256Of(testsupport::eicar());
    // The next instance id, kept within 0 to 65535: 7 gives 8, and 65535 wraps to 0. Without the
    // modulo the latter would give 65536, which is refused as malformed with 400 and not as
    // foreign with 403.
    const QString other = QString::number((road.quarantine->getInstanceId() + 1) % 65536);
    const QByteArray foreign = R"({"err":"The quarantine item belongs to another instance"})";
    const QByteArray malformed = R"({"err":"Invalid value type for option 'instance_id'"})";
    // A missing id is answered like a malformed one. In the last case %2B is an encoded plus sign:
    // "+" before the right number is refused although it would parse to this instance.
    const struct
    {
        QString query;
        int status;
        QByteArray body;
    } cases[] = {
        {QString(), 400, malformed},
        {QStringLiteral("?instance_id=") + other, 403, foreign},
        {QStringLiteral("?instance_id=abc"), 400, malformed},
        {QStringLiteral("?instance_id=-1"), 400, malformed},
        {QStringLiteral("?instance_id=65536"), 400, malformed},
        {QStringLiteral("?instance_id=%2B") + instance, 400, malformed},
    };
    for (const auto& c : cases) {
        // The same answers are expected whether the call reads, changes or removes.
        for (const char* method : {"GET", "PUT", "DELETE"}) {
            SCOPED_TRACE(std::string(method) + " " + c.query.toStdString());
            const QString path = item(fileId, QLatin1String(method) == QLatin1String("GET") ? "/download" : "")
                + c.query;
            // The writer holds both rights, so a refusal can come from nothing but the instance
            // id. The PUT body is one that would be accepted with the right id.
            const HttpReply reply =
                call(QLatin1String(method), path, WRITER,
                     QLatin1String(method) == QLatin1String("PUT") ? R"({"comment": "x", "pinned": true})"
                                                                   : QByteArray());
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, c.body);
        }
    }
    EXPECT_EQ(quarantined(), (QStringList{eicarId, listedId}));
    // An applied PUT would have left "x|1" here.
    EXPECT_EQ(stored(fileId), QStringLiteral("|0"));
}

TEST_F(QuarantineRoutesIT, FilesOfEverySizeArriveByteForByteUnscrambled)
{
    // The sizes lie on and around the 1 MiB mark: nothing to send, one full MiB, one byte more,
    // and several full ones.
    const struct
    {
        const char* what;
        qsizetype size;
    } cases[] = {
        {"an empty file", 0},
        {"exactly 1 MiB", MiB},
        {"1 MiB and one byte", MiB + 1},
        {"3 MiB", 3 * MiB},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter is raised before use, so the cases get the ids 1 to 4 and each its own
        // random bytes.
        const QString fileId = testsupport::fileIdOf(++n);
        const QByteArray bytes = ekmtest::randomBytes(c.size, quint32(n));
        quarantineBytes(fileId, bytes);
        const HttpReply reply = call("GET", withInstance(item(fileId, "/download")), READER);
        // Shows at most 200 bytes of the reply, as a wrong one may be megabytes long.
        ASSERT_EQ(reply.status, 200) << reply.body.left(200).toStdString();
        // curl ends with an error when fewer bytes arrive than were announced, even if the status
        // was 200.
        EXPECT_EQ(reply.curlExit, 0);
        EXPECT_TRUE(reply.body == bytes) << reply.body.size() << " bytes";
        EXPECT_EQ(reply.header("content-type"), QByteArray("application/octet-stream"));
        EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"" + fileId.toLatin1() + "\"");
    }
    // Each of the downloads, the empty one included, must have ended its read.
    EXPECT_TRUE(QuarantineTestAccess::readers(*road.quarantine).isEmpty());
}

TEST_F(QuarantineRoutesIT, AClientThatGoesAwayMidFileLeavesNoReadBehind)
{
    const QString fileId = testsupport::fileIdOf(7);
    // At the limit of 1 MiB per second this takes about 24 seconds, so the client is stopped long
    // before the end and within its own limit of 60.
    quarantineBytes(fileId, ekmtest::randomBytes(24 * MiB, 7));
    const QString into = folder.filePath(QStringLiteral("gone.bin"));
    testsupport::LogCapture log;
    // Run as a process of its own, because the test has to stop it in the middle of the transfer.
    QProcess curl;
    curl.setProgram(QStringLiteral("curl"));
    curl.setArguments(CannedCallers::as(READER)
                      + QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("60"),
                                    QStringLiteral("--limit-rate"), QStringLiteral("1M"), QStringLiteral("-o"), into,
                                    road.url(withInstance(item(fileId, "/download")))});
    curl.start();
    ASSERT_TRUE(curl.waitForStarted());
    // Bytes in the target file prove that the download is under way. Stopping curl earlier could
    // hit a moment at which no read had begun.
    ASSERT_TRUE(testsupport::spinUntil([&] { return QFileInfo(into).size() > 0; }, 30000));
    // Makes the later check mean something: there is one open read that has to go away.
    EXPECT_EQ(QuarantineTestAccess::readers(*road.quarantine).size(), 1);
    curl.kill();
    curl.waitForFinished();
    // The server learns of the lost client at some point after the kill, so the end of the read is
    // waited for.
    EXPECT_TRUE(
        testsupport::spinUntil([&] { return QuarantineTestAccess::readers(*road.quarantine).isEmpty(); }, 60000));
    // Waits for the line separately, since it may be written after the read has been dropped.
    EXPECT_TRUE(testsupport::spinUntil([&] { return log.countId(1148) == 1; }, 15000));
}

} // namespace

} // namespace quarantineroutes_it
