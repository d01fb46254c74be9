// The processed-file downloads, their HEAD checks and the archive status
// route as a client meets them: Debian's nginx on loopback in front of the
// shipped definitions, requests in the real scan database, outputs written
// into the real sanitized-output and DLP-output stores, and callers of the
// test's making. The blocks also run directly, on a local REST socket where
// the front end's side of a reply is the point.

#include "../coreblockrun.h"
#include "../outputstores.h"
#include "../scanharness.h"
#include "../storage/storedoutputtestaccess.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "communication/restchannel.h"
#include "core/nas/nsh2answers.h"
#include "core/nas/sharedfolder.h"
#include "core/sanitization_dlp/checkstoredoutputblocks_p.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/sanitizedstorage.h"
#include "support/eventloopwait.h"
#include "support/restsocketpeer.h"
#include "support/testeventloopthread.h"
#include "users/defaultworkflowoptions.h"
#include "workflow/blocks/basevalidaterequestblock.h"
#include "workflow/restworkflowexecutor.h"

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace processedfileroutes_it {

namespace {

using testsupport::CannedCallers;
using testsupport::HttpReply;
using tesk::core::StoredOutputStoreTestAccess;

// The download block sends a file in parts of this size, so tests at the edges use exactly one MiB
// or a few bytes more. The outputs are also written into the stores in pieces of one MiB.
constexpr qint64 MiB = 1048576;

// Callers by their API keys, with the user ids CannedCallers gives in the
// order they are added.
const QString OWNER = QStringLiteral("a1");   // user 2, own files only
// The owner check compares user ids, so the order of the add() calls in SetUp() matters: inserting
// a caller before another shifts the ids, and the rows written with OWNER_ID and NORIGHT_ID would
// belong to someone else.
const QString READER = QStringLiteral("b2");  // user 3, anyone's files
// The right's value is compared with its exact letters, so "Anyone" does not count as "anyone" and
// this caller is refused other users' files.
const QString CASED = QStringLiteral("c3");   // user 4, "Anyone" in other letters
const QString NORIGHT = QStringLiteral("d4"); // user 5, no "download" entry
// An empty key means that no credential is sent; headRequest() and check() then leave it out
// altogether instead of sending an empty one.
const QString NOBODY;
constexpr quint32 OWNER_ID = 2;
constexpr quint32 NORIGHT_ID = 5;

QString dataIdOf(int n)
{
    // The number is written as 32 hexadecimal digits padded with zeros, so 0x100 becomes 29 zeros
    // followed by 100. Data id and request id are separate numbers: request 100 carries the data
    // id of 0x100, and insertRequest() alone ties the two together.
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

// Bytes that tell every position apart, so that a part out of place shows.
QByteArray patterned(qint64 size, char seed)
{
    // Seven times the index repeats every 256 bytes; the slow term i / 251 shifts each repetition.
    // With seed 1, byte 0 is 1 and byte 256 is 2. Bytes exactly one MiB apart differ by 81 or 82
    // modulo 256, so two swapped or repeated parts cannot compare equal. The loop sets every byte,
    // so the array need not be cleared first.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed + i / 251) & 0xff);
    return bytes;
}

// Each test inserts request rows, puts outputs into the two stores and then asks for them over
// HTTP through the harness, or runs a block directly. Request row and output meet in the request
// id, and the row's user id against the caller's decides the permission. The harness, the stores
// and the shared folder are set up anew for each test.
class ProcessedFileRoutesIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // If the harness cannot run on this machine the test is skipped, not failed. GoogleTest
        // still calls TearDown() after a skip, so the stops there also run on a harness that was
        // not started.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_EQ(road.start(QStringLiteral("fileroutes_it"), coretest::oneRulePolicy(2, QStringLiteral("Open"))), QString());
        road.callers->add(OWNER, QStringLiteral("owner"), {{"download", QStringList{QStringLiteral("selfonly")}}});
        road.callers->add(READER, QStringLiteral("reader"),
                          {{"download", QStringList{QStringLiteral("anyone")}},
                           {"fetch", QStringList{QStringLiteral("anyone")}}});
        road.callers->add(CASED, QStringLiteral("cased"), {{"download", QStringList{QStringLiteral("Anyone")}}});
        road.callers->add(NORIGHT, QStringLiteral("noright"), {{"fetch", QStringList{QStringLiteral("read")}}});

        // The stores of a hub core: network storage on a shared folder of the test's.
        road.services.add(&shared.client);
        // Both start() calls return an error text, and an empty string means success. The network
        // storage client must be in the registry before the stores start, since they are started
        // from that registry.
        ASSERT_EQ(stores.start(road.services, road.services, road.setup), QString());
        // The rows written by SQL carry this instance id. It is read from the running scan
        // database so that they belong to the core under test.
        instance = road.scanDb->getInstanceId();
    }

    void TearDown() override
    {
        // The front end's log is fetched while the harness still runs, before road.stop() below,
        // and just for a failed test.
        if (HasFailure())
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
        // No run may reach the stores once they are gone.
        road.served.stop();
        // The order matters: serving ends first so that no request arrives, then the route manager
        // goes, then the stores, and last the harness whose services and database they use.
        road.routes.manager.reset();
        stores.stop();
        road.stop();
    }

    void sql(const QString& statement) const { testsupport::runSql(road.setup, statement); }

    // A finished file of the owner (0: submitted anonymously).
    void insertRequest(quint64 requestId, const QString& dataId, quint32 owner) const
    {
        // Chained arg() calls each fill the lowest place marker left, so an inserted value must
        // contain no marker of its own. Hexadecimal data ids meet this. The row names no rule, and
        // owner 0 stands for an anonymous submission.
        sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type, display_name, "
                           "user_id, duration, verdict) VALUES (%1, %2, '%3', 'rest', 'upload.bin', %4, 5, 0)")
                .arg(instance)
                .arg(requestId)
                .arg(dataId)
                .arg(owner));
    }

    // The output written whole into the store as the sanitization and DLP
    // steps write it; its stored path.
    template<typename Store, typename Record>
    QString storeOutput(Store& store, Record record, const QByteArray& data)
    {
        // The store knows an output by its signature. A counter padded to 64 digits gives each
        // output of a test its own; the third one is 63 zeros and a 3. Hence addFile() must report
        // that the file did not exist yet.
        record.signature = QStringLiteral("%1").arg(++outputs, 64, 10, QLatin1Char('0'));
        const QString owner = QStringLiteral("writer");
        bool exists = false;
        EXPECT_TRUE(store.addFile(record, owner, exists));
        EXPECT_FALSE(exists);
        // The same writer name has to accompany all three steps: announcing the file, adding its
        // pieces and finalizing it. Empty data skips the loop and finalizes an empty file. EXPECT
        // is used here because ASSERT needs a function that returns void.
        for (qint64 at = 0; at < data.size(); at += MiB)
            EXPECT_TRUE(store.addToFile(record.signature, owner, data.mid(at, MiB)));
        EXPECT_TRUE(store.finalizeFile(record.signature, owner));
        return store.genFilePathFromFileId(record.signature);
    }

    QString storeSanitized(quint64 requestId, const QString& name, const QByteArray& data)
    {
        tesk::core::SanitizedFile record;
        record.requestId = requestId;
        record.fileName = name;
        record.convertedTo = QStringLiteral("txt");
        return storeOutput(*stores.sanitized, record, data);
    }

    QString storeWatermarked(quint64 requestId, const QString& name, const QByteArray& data)
    {
        tesk::core::WatermarkedFile record;
        record.requestId = qint64(requestId);
        record.fileName = name;
        return storeOutput(*stores.dlp, record, data);
    }

    HttpReply get(const QString& path, const QString& key) const
    {
        return road.request(CannedCallers::as(key), path);
    }

    // curl in the background, taking the body at most rate bytes a second
    // into the file; the caller waits for it.
    std::unique_ptr<QProcess> startDownload(const QString& path, const QString& key, const QString& into,
                                            const QString& rate) const
    {
        // The limited rate keeps the transfer open: once the socket buffers are full the core has
        // to wait, which gives the test time to act in the middle of a file. With -sS curl prints
        // no progress but still reports errors, which the tests show on failure. Destroying a
        // running QProcess kills it, so an early return leaves no curl behind.
        auto curl = std::make_unique<QProcess>();
        curl->setProgram(QStringLiteral("curl"));
        curl->setArguments(CannedCallers::as(key)
                           + QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("60"),
                                         QStringLiteral("--limit-rate"), rate, QStringLiteral("-o"), into,
                                         road.url(path)});
        curl->start();
        EXPECT_TRUE(curl->waitForStarted());
        return curl;
    }

    coretest::ScanHarness road;
    QTemporaryDir downloads;
    // Outputs of the request uploaded to network storage as the storing
    // blocks upload them (by another instance on the same shared folder, for
    // all the store can tell).
    void insertNetworkStorageRecords(quint64 requestId, const QByteArray& sanitized, const QByteArray& watermarked,
                                     nastest::SharedFolder& uploader)
    {
        // Both outputs go to the shared folder first, because put() returns the id under which the
        // record must name them. The store of each schema gets one record for the same request.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const struct
        {
            const char* schema;
            QByteArray bytes;
        } outputs[] = {{"sanitized", sanitized}, {"dlp", watermarked}};
        for (const auto& output : outputs)
            insertNetworkStorageRecord(output.schema, requestId, uploader.put(output.bytes), now);
    }

    // The request's record in the store of the schema naming the id.
    void insertNetworkStorageRecord(const char* schema, quint64 requestId, const QString& id, qint64 time) const
    {
        // Marker %4 occurs twice, so the id serves as signature and as path. An output on network
        // storage thus has its id where a local one has a file path.
        sql(QStringLiteral("INSERT INTO %1.file (instance_id, request_id, signature, file_name, path, time) "
                           "VALUES (%2, %3, '%4', 'nas.txt', '%4', %5)")
                .arg(QLatin1String(schema))
                .arg(instance)
                .arg(requestId)
                .arg(id)
                .arg(time));
    }

    // Members are destroyed in reverse order of declaration, so the stores go before the shared
    // folder whose client they use, and the harness goes last.
    nastest::SharedFolder shared;
    coretest::OutputStores stores;
    quint16 instance = 0;
    int outputs = 0;
};

// Request 100 has both outputs and request 101 just a watermarked one. The plain route sends the
// sanitized output and falls back to the watermarked one if there is none. The watermarked route
// sends the watermarked output even when a sanitized one exists.
TEST_F(ProcessedFileRoutesIT, TheSanitizedOutputIsPreferredAndTheWatermarkedRouteSendsTheWatermarkedOne)
{
    const QString both = dataIdOf(0x100);
    const QString watermarkedOnly = dataIdOf(0x101);
    insertRequest(100, both, OWNER_ID);
    insertRequest(101, watermarkedOnly, OWNER_ID);
    storeSanitized(100, QStringLiteral("report.txt"), "the sanitized copy\n");
    storeWatermarked(100, QStringLiteral("report.txt"), "the watermarked copy\n");
    storeWatermarked(101, QStringLiteral("notes.txt"), "only watermarked\n");

    const struct
    {
        const char* path;
        QString dataId;
        QByteArray body;
        QByteArray name;
    } cases[] = {
        {"/file/download/%1", both, "the sanitized copy\n", "report.txt"},
        {"/file/download/%1/watermarked", both, "the watermarked copy\n", "report.txt"},
        {"/file/download/%1", watermarkedOnly, "only watermarked\n", "notes.txt"},
        {"/file/download/%1/watermarked", watermarkedOnly, "only watermarked\n", "notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromLatin1(c.path).arg(c.dataId).toStdString());
        const HttpReply reply = get(QString::fromLatin1(c.path).arg(c.dataId), OWNER);
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("content-type"), QByteArray("text/plain"));
        EXPECT_EQ(reply.header("content-length"), QByteArray::number(c.body.size()));
        // The name appears twice in this header, in the plain form and in the extended form that
        // states its character set. The reply is text/plain for both stores, as the outputs are
        // local text files.
        EXPECT_EQ(reply.header("content-disposition"),
                  "attachment; filename=\"" + c.name + "\"; filename*= UTF-8''" + c.name);
    }
}

// An empty file still needs a complete reply, and a file of exactly one part must not announce or
// send another. The third case has 3 * 1048576 + 17 = 3145745 bytes, which makes three full parts
// and a rest of 17 bytes.
TEST_F(ProcessedFileRoutesIT, SizesAtTheEdgesAndANameOfBlanksAndNonAsciiLettersArriveWhole)
{
    const struct
    {
        // The file name is sent percent-encoded from its UTF-8 bytes, so the letter ü becomes
        // %C3%BC and each blank %20. The name has two blanks in a row, and both must arrive.
        const char* what;
        QString name;
        QByteArray data;
        QByteArray encodedName;
    } cases[] = {
        {"an empty file", QStringLiteral("empty.txt"), QByteArray(), "empty.txt"},
        {"exactly one part", QStringLiteral("one.bin"), patterned(MiB, 1), "one.bin"},
        {"three MiB", QStringLiteral("big.bin"), patterned(3 * MiB + 17, 2), "big.bin"},
        {"blanks and non-ASCII letters", QStringLiteral("Grüße an  Zoë.txt"), "hello\n",
         "Gr%C3%BC%C3%9Fe%20an%20%20Zo%C3%AB.txt"},
    };
    quint64 requestId = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter is raised before use, so the first case is request 201 and its data id ends
        // in c9, the same number in hexadecimal. The files have no owner, which lets a caller
        // without a credential fetch them.
        const QString dataId = dataIdOf(int(++requestId));
        insertRequest(requestId, dataId, 0);
        storeSanitized(requestId, c.name, c.data);
        const HttpReply reply = get(QStringLiteral("/file/download/%1").arg(dataId), NOBODY);
        ASSERT_EQ(reply.status, 200) << reply.body.left(200).toStdString();
        // curl would end with a code other than 0 if fewer bytes arrived than the length
        // announced, even though the status is already 200.
        EXPECT_EQ(reply.curlExit, 0);
        // The comparison sits inside EXPECT_TRUE so that a mismatch prints the size and not
        // several MiB of bytes.
        EXPECT_TRUE(reply.body == c.data) << reply.body.size() << " bytes";
        EXPECT_EQ(reply.header("content-length"), QByteArray::number(c.data.size()));
        EXPECT_EQ(reply.header("content-disposition"),
                  "attachment; filename=\"" + c.encodedName + "\"; filename*= UTF-8''" + c.encodedName);
    }
}

// An own file needs some download right, another's file needs the value "anyone", and a caller
// without an identity may have just anonymous submissions. Request 300 has no owner, 301 belongs
// to user 2 and 302 to user 5. Each request has both outputs, so a refusal cannot come from a
// missing file.
TEST_F(ProcessedFileRoutesIT, TheCallerGetsOwnFilesWithTheRightAndOthersOnlyWithAnyone)
{
    const QString anonymous = dataIdOf(0x300);
    const QString owners = dataIdOf(0x301);
    const QString norights = dataIdOf(0x302);
    insertRequest(300, anonymous, 0);
    insertRequest(301, owners, OWNER_ID);
    insertRequest(302, norights, NORIGHT_ID);
    for (quint64 id : {300, 301, 302}) {
        storeSanitized(id, QStringLiteral("s.txt"), "sanitized\n");
        storeWatermarked(id, QStringLiteral("w.txt"), "watermarked\n");
    }
    const QByteArray denied = R"({"err":"Permission denied"})";
    // A signed-in caller is not better off in every case: the anonymous file is refused to OWNER,
    // because owner 0 is not user 2 and "selfonly" covers nothing else, while a caller without a
    // credential gets it. An unknown key is treated like no credential, so it is refused the file
    // of user 2.
    const struct
    {
        const char* what;
        QString dataId;
        QString key;
        int status;
    } cases[] = {
        {"anonymous caller, anonymous submission", anonymous, NOBODY, 200},
        {"anonymous caller, a user's file", owners, NOBODY, 403},
        {"own file with the right", owners, OWNER, 200},
        {"another's file without anyone", norights, OWNER, 403},
        {"a signed-in caller, an anonymous submission", anonymous, OWNER, 403},
        {"another's file with anyone", owners, READER, 200},
        {"anyone in other letters", owners, CASED, 403},
        {"own file without a download entry", norights, NORIGHT, 403},
        {"an unknown caller counts as anonymous", owners, QStringLiteral("ee"), 403},
    };
    // Both routes go through the same table, so the permission must not depend on which output is
    // asked for.
    for (const char* route : {"/file/download/%1", "/file/download/%1/watermarked"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route) + ": " + c.what);
            const HttpReply reply = get(QString::fromLatin1(route).arg(c.dataId), c.key);
            EXPECT_EQ(reply.status, c.status);
            if (c.status == 403) {
                EXPECT_EQ(reply.body, denied);
            }
        }
    }
}

// Another instance on the same shared folder, through its own copy of the
// module, stored the outputs; this one serves them as it serves local ones.
TEST_F(ProcessedFileRoutesIT, OutputsOnNetworkStorageAreServedWholeToWhomMayHaveThem)
{
    // This second SharedFolder works on the same path as the fixture's own, so what it uploads is
    // there for the core's client to read although that client did not store it.
    nastest::SharedFolder theirs(QStringLiteral(SECOND_NSH2_DIR), shared.path);
    const QString owners = dataIdOf(0x600);
    insertRequest(600, owners, OWNER_ID);
    // The sizes are 2097159 and 1048577 bytes, each a little over a whole number of MiB, so more
    // than one part is needed. Different seeds and lengths reveal a route that sends the other
    // output.
    const QByteArray sanitized = patterned(2 * 1048576 + 7, 3);
    const QByteArray watermarked = patterned(1048576 + 1, 5);
    insertNetworkStorageRecords(600, sanitized, watermarked, theirs);
    const QByteArray denied = R"({"err":"Permission denied"})";
    // The permission rules are those of local outputs. A refused caller must get exactly the
    // denial text, so a body holding even the start of the stored bytes would fail the case.
    const struct
    {
        const char* what;
        const char* route;
        QString key;
        int status;
        QByteArray body;
    } cases[] = {
        {"sanitized, another's with anyone", "/file/download/%1", READER, 200, sanitized},
        {"watermarked, another's with anyone", "/file/download/%1/watermarked", READER, 200, watermarked},
        {"sanitized, own", "/file/download/%1", OWNER, 200, sanitized},
        {"sanitized, another's without anyone", "/file/download/%1", CASED, 403, denied},
        {"watermarked, another's without anyone", "/file/download/%1/watermarked", CASED, 403, denied},
        {"sanitized, anonymous caller", "/file/download/%1", NOBODY, 403, denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = get(QString::fromLatin1(c.route).arg(owners), c.key);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.body == c.body) << reply.body.left(200).toStdString();
    }
}

TEST_F(ProcessedFileRoutesIT, NoRequestNoOutputAndAVanishedFileAnswerNotFound)
{
    const QString nothingStored = dataIdOf(0x400);
    const QString vanished = dataIdOf(0x401);
    insertRequest(400, nothingStored, 0);
    insertRequest(401, vanished, 0);
    // The record stays in the store while its file is deleted from the disk. A download therefore
    // gets past the lookup and fails on opening the file, and this must look to the client like an
    // output that never existed.
    ASSERT_TRUE(QFile::remove(storeSanitized(401, QStringLiteral("gone.txt"), "soon gone\n")));
    ASSERT_TRUE(QFile::remove(storeWatermarked(401, QStringLiteral("gone.txt"), "soon gone\n")));
    const QByteArray notFound = R"({"err": "File could not be found"})";
    // Three different causes, no request, a request without an output and a vanished file, must
    // give the same status and the same bytes on both routes. The caller is anonymous and the
    // files have no owner, so no permission check gets in the way.
    for (const QString& dataId : {dataIdOf(0x4ff), nothingStored, vanished}) {
        for (const char* route : {"/file/download/%1", "/file/download/%1/watermarked"}) {
            SCOPED_TRACE(QString::fromLatin1(route).arg(dataId).toStdString());
            const HttpReply reply = get(QString::fromLatin1(route).arg(dataId), NOBODY);
            EXPECT_EQ(reply.status, 404);
            EXPECT_EQ(reply.body, notFound);
        }
    }
}

// The reply's head went out with the first part, so a later failure can
// only cut the connection: the client sees fewer bytes than announced.
TEST_F(ProcessedFileRoutesIT, AReadFailureAfterTheFirstPartCutsTheConnection)
{
    const QString dataId = dataIdOf(0x500);
    insertRequest(500, dataId, 0);
    // Far larger than the socket buffers between the core and curl can hold
    // (some 16 MiB on loopback): at curl's rate the core reads its last part
    // long after the record has gone, however late that comes on a busy machine.
    const QByteArray data = patterned(96 * MiB, 3);
    // At 4 MiB a second the 96 MiB take about 24 seconds, which is long enough to delete the
    // record in the middle and well below the limit of 60 seconds that curl and the wait below
    // have.
    storeSanitized(500, QStringLiteral("large.bin"), data);
    const QString into = downloads.filePath(QStringLiteral("cut.bin"));
    testsupport::LogCapture log;
    const std::unique_ptr<QProcess> curl =
        startDownload(QStringLiteral("/file/download/%1").arg(dataId), NOBODY, into, QStringLiteral("4M"));
    // Bytes in the target file prove that the head and some of the first part have reached the
    // client. Deleting the record sooner could turn the case into an ordinary error reply.
    ASSERT_TRUE(testsupport::spinUntil([&] { return QFileInfo(into).size() > 0; }, 30000));
    // The record goes: the next part cannot be read.
    sql(QStringLiteral("DELETE FROM sanitized.file WHERE request_id = 500"));
    ASSERT_TRUE(curl->waitForFinished(60000));
    // curl's "partial file".
    EXPECT_EQ(curl->exitCode(), 18) << curl->readAllStandardError().toStdString();
    // The file must hold something but not everything. Together with curl's exit code this shows
    // that the connection was cut and that the missing rest was not passed off as a complete
    // download.
    const qint64 received = QFileInfo(into).size();
    EXPECT_GT(received, 0);
    EXPECT_LT(received, data.size());
    const QList<QString> lines = log.sync();
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [](const QString& line) {
        return line.contains(QLatin1String("Error reading local sanitized file content"));
    }));
    // A failed read must give up its place in the store too; a reader left behind would be counted
    // here.
    EXPECT_EQ(StoredOutputStoreTestAccess::readers(*stores.sanitized), 0);
}

// This is the counterpart of the read failure: here the client goes and the store is fine. At 1
// MiB a second the 24 MiB take about 24 seconds, so the block is still reading when curl is
// killed. The watermarked route is used, so the DLP store has to count the reader.
TEST_F(ProcessedFileRoutesIT, AClientThatGoesAwayMidFileEndsTheReadAndReleasesTheCursor)
{
    const QString dataId = dataIdOf(0x600);
    insertRequest(600, dataId, 0);
    storeWatermarked(600, QStringLiteral("large.bin"), patterned(24 * MiB, 4));
    const QString into = downloads.filePath(QStringLiteral("gone.bin"));
    testsupport::LogCapture log;
    const std::unique_ptr<QProcess> curl =
        startDownload(QStringLiteral("/file/download/%1/watermarked").arg(dataId), NOBODY, into,
                      QStringLiteral("1M"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return QFileInfo(into).size() > 0; }, 30000));
    // One reader must be open at this moment; otherwise the wait for zero below would be met at
    // once and prove nothing.
    EXPECT_EQ(StoredOutputStoreTestAccess::readers(*stores.dlp), 1);
    curl->kill();
    curl->waitForFinished();
    // The core notices the closed connection some time after curl is gone, so the count is polled
    // and not read once.
    EXPECT_TRUE(testsupport::spinUntil([&] { return StoredOutputStoreTestAccess::readers(*stores.dlp) == 0; }, 60000));
    const QList<QString> lines = log.sync();
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [](const QString& line) {
        return line.contains(QLatin1String("Downloading watermarked file aborted"));
    }));
}

TEST_F(ProcessedFileRoutesIT, TwoDownloadsOfOneFileReadIndependently)
{
    const QString dataId = dataIdOf(0x700);
    insertRequest(700, dataId, 0);
    // Larger than the loopback buffers hold, so that both reads stay open.
    const QByteArray data = patterned(16 * MiB, 5);
    storeSanitized(700, QStringLiteral("shared.bin"), data);
    const QString first = downloads.filePath(QStringLiteral("first.bin"));
    const QString second = downloads.filePath(QStringLiteral("second.bin"));
    const std::unique_ptr<QProcess> one =
        startDownload(QStringLiteral("/file/download/%1").arg(dataId), NOBODY, first, QStringLiteral("4M"));
    const std::unique_ptr<QProcess> two =
        startDownload(QStringLiteral("/file/download/%1").arg(dataId), NOBODY, second, QStringLiteral("4M"));
    // Both transfers must be open at the same time for the test to mean anything. At 4 MiB a
    // second each takes about 4 seconds, which leaves time to see two readers on the one file.
    EXPECT_TRUE(testsupport::spinUntil([&] { return StoredOutputStoreTestAccess::readers(*stores.sanitized) == 2; }, 30000));
    ASSERT_TRUE(one->waitForFinished(60000));
    ASSERT_TRUE(two->waitForFinished(60000));
    EXPECT_EQ(one->exitCode(), 0) << one->readAllStandardError().toStdString();
    EXPECT_EQ(two->exitCode(), 0) << two->readAllStandardError().toStdString();
    // If the two downloads shared a read position, each would miss the parts the other had read.
    // Both files must equal the stored data from the first to the last byte.
    for (const QString& path : {first, second}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll() == data) << path.toStdString();
    }
}

TEST_F(ProcessedFileRoutesIT, TheArchiveRouteStreamsTheTreeToWhomMaySeeItAndNamesEachRefusal)
{
    // Files of rule 2, which shows them whole; the archive's owner is user 5.
    const auto insertFile = [this](quint64 id, const QString& type, quint32 owner) {
        // The id is inserted as a decimal number, so the file 0xa0 is request 160 with the display
        // name f-160, while its data id ends in a0. The arg() call with two strings fills %3 and
        // %4 in a single pass.
        sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type, display_name, "
                           "user_id, rule_id, rule, duration, verdict) VALUES (%1, %2, '%3', '%4', 'f-%2', %5, 2, "
                           "'Open', 5, 0)")
                .arg(instance)
                .arg(id)
                .arg(dataIdOf(int(id)), type)
                .arg(owner));
    };
    // 0xa0 is the archive, 0xa1 a file extracted from it, and 0xa2 a file without children. The
    // link inserted below makes 0xa1 a child; its request type alone names no parent.
    insertFile(0xa0, QStringLiteral("rest"), NORIGHT_ID);
    insertFile(0xa1, QStringLiteral("extracted"), NORIGHT_ID);
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (%1, %2, %3)")
            .arg(instance)
            .arg(0xa1)
            .arg(0xa0));
    insertFile(0xa2, QStringLiteral("rest"), 0);

    const HttpReply tree = get(QStringLiteral("/file/%1/archive").arg(dataIdOf(0xa0)), READER);
    ASSERT_EQ(tree.status, 200) << tree.body.toStdString();
    EXPECT_EQ(tree.header("content-type"), QByteArray("application/json"));
    const QVariantMap root = QJsonDocument::fromJson(tree.body).toVariant().toMap();
    EXPECT_EQ(root.value(QStringLiteral("data_id")).toString(), dataIdOf(0xa0));
    const QVariantList children = root.value(QStringLiteral("extracted_files")).toList();
    // This has to be an ASSERT, since the next line reads the first element and an empty list has
    // none.
    ASSERT_EQ(children.size(), 1);
    EXPECT_EQ(children[0].toMap().value(QStringLiteral("data_id")).toString(), dataIdOf(0xa1));

    // Each refusal has its own status: 403 for OWNER, who has a download right but no "fetch"
    // entry, 404 for an id without a request, and 400 for a file that exists but is no archive.
    // READER may fetch anyone's files, so the last two are not a matter of rights.
    const struct
    {
        const char* what;
        QString dataId;
        QString key;
        int status;
        QByteArray body;
    } refusals[] = {
        {"a caller without the fetch right", dataIdOf(0xa0), OWNER, 403, R"({"err":"Permission denied"})"},
        {"an unknown data id", dataIdOf(0xaf), READER, 404, R"({"err":"Not found"})"},
        {"a file without children", dataIdOf(0xa2), READER, 400, R"({"err":"Invalid request"})"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        const HttpReply reply = get(QStringLiteral("/file/%1/archive").arg(r.dataId), r.key);
        EXPECT_EQ(reply.status, r.status);
        EXPECT_EQ(reply.body, r.body);
    }
}

// The block on a local REST socket, as its definition runs it.
class DownloadBlockExchange
{
public:
    // The block writes to one end of a socket pair and the peer reads the other as the front end
    // would. The channel is allocated here and released through deleteChannel(), in run() after
    // the block has finished or in the destructor for a test that starts the block itself.
    explicit DownloadBlockExchange(tesk::ServiceRegistry* services)
        : peer(pair.frontend)
    {
        context.m_services = services;
        context.m_restChannel =
            new tesk::communication::RestChannel(pair.takeCore(), &tesk::workflow::createEmptyRequestMessage);
    }
    ~DownloadBlockExchange() { tesk::workflow::WorkflowContext::deleteChannel(context.m_restChannel); }

    // Runs the block on the data id; the frames up to the last one go to frames.
    bool run(const QString& type, const QString& dataId, const QVariantMap& options = {})
    {
        // An option that starts with an ampersand refers to a context variable, so "&id" makes the
        // block read the data id from the variable set here.
        context.insert(QStringLiteral("id"), dataId);
        QVariantMap all = options;
        all.insert(QStringLiteral("data_id"), QStringLiteral("&id"));
        bool result = false;
        // The frames are read on a second thread while the block runs. Frames of a MiB can fill
        // the socket buffers, and a block that waits for room would not return if the reading
        // began after it. The loop ends at the frame marked as last, at a failed read or after ten
        // frames.
        std::thread front([&] {
            for (int i = 0; i < 10; ++i) {
                const std::optional<exchangetest::BackendMsg> frame = peer.read();
                if (!frame)
                    return;
                frames.push_back(*frame);
                if (frame->response().last())
                    return;
            }
        });
        result = coretest::startBlock(type, all, context);
        // A run that sent nothing ends its reply here.
        tesk::workflow::WorkflowContext::deleteChannel(context.m_restChannel);
        // The join has to follow the deletion of the channel: a reader still waiting for a frame
        // after a silent run would otherwise hold it up. After the join, the frames can be read
        // without a lock.
        front.join();
        return result;
    }

    exchangetest::SocketPair pair;
    exchangetest::FrontendPeer peer;
    tesk::workflow::WorkflowContext context;
    std::vector<exchangetest::BackendMsg> frames;
};

// A file of 1048576 bytes must go out as one frame that is already marked as last, not as a full
// frame followed by an empty one. One byte more needs a second frame, which carries just that
// byte. The first frame is a full MiB in both cases.
TEST_F(ProcessedFileRoutesIT, ABlockSendsAFileOfExactlyOnePartAsOneFrameAndOneByteMoreAsTwo)
{
    insertRequest(800, dataIdOf(0x800), 0);
    insertRequest(801, dataIdOf(0x801), 0);
    storeSanitized(800, QStringLiteral("one.bin"), patterned(MiB, 6));
    storeSanitized(801, QStringLiteral("two.bin"), patterned(MiB + 1, 7));
    const QVariantMap options{{QStringLiteral("only_download_sanitized_file"), true}};
    for (const auto& [dataId, parts] : {std::pair{dataIdOf(0x800), 1}, std::pair{dataIdOf(0x801), 2}}) {
        SCOPED_TRACE(parts);
        DownloadBlockExchange exchange(&road.services);
        EXPECT_TRUE(exchange.run(QStringLiteral("DownloadProcessedFile"), dataId, options));
        // The block reports its decision in this variable whether it allows or denies, so that the
        // definition around it can act on it.
        EXPECT_EQ(exchange.context.m_variables.value(QStringLiteral("permission")), QVariant(true));
        ASSERT_EQ(int(exchange.frames.size()), parts);
        EXPECT_TRUE(exchange.frames.back().response().last());
        EXPECT_EQ(exchange.frames.front().response().body().size(), size_t(MiB));
    }
}

TEST_F(ProcessedFileRoutesIT, OnlySanitizedRefusesAWatermarkedOutputAndARefusalSendsNothing)
{
    insertRequest(900, dataIdOf(0x900), 0);
    insertRequest(901, dataIdOf(0x901), OWNER_ID);
    storeWatermarked(900, QStringLiteral("w.txt"), "watermarked\n");
    storeWatermarked(901, QStringLiteral("w.txt"), "watermarked\n");
    {
        DownloadBlockExchange exchange(&road.services);
        // The option turns off the fallback to the watermarked output. The caller may have this
        // file, yet the block answers 404 in a single frame, fails, and leaves "permission"
        // unwritten.
        EXPECT_FALSE(exchange.run(QStringLiteral("DownloadProcessedFile"), dataIdOf(0x900),
                                  {{QStringLiteral("only_download_sanitized_file"), true}}));
        ASSERT_EQ(exchange.frames.size(), 1u);
        EXPECT_EQ(exchange.frames[0].response().code(), 404);
        EXPECT_FALSE(exchange.context.m_variables.contains(QStringLiteral("permission")));
    }
    {
        // Anonymous: the owner's file is refused without a reply.
        DownloadBlockExchange exchange(&road.services);
        exchange.context.insert(QStringLiteral("id"), dataIdOf(0x901));
        // The block is started directly and not through run(), because run() deletes the channel
        // afterwards and so ends the reply. Here the socket must stay open to show that the block
        // itself sent nothing. A refusal is no failure: the block succeeds and writes false to
        // "permission".
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("DownloadWatermarkedFile"),
                                         {{QStringLiteral("data_id"), QStringLiteral("&id")}}, exchange.context));
        EXPECT_EQ(exchange.context.m_variables.value(QStringLiteral("permission")), QVariant(false));
        EXPECT_TRUE(exchange.peer.silentFor(0));
    }
}

// The download checks as their HEAD definitions run them, outputs in the
// real stores.
class DownloadCheckIT : public ProcessedFileRoutesIT
{
protected:
    // The two ways differ in where the block finds the credential: a session id comes through the
    // "session_id" option, while an API key is read from a fixed context variable without any
    // option.
    enum class How { ApiKey, SessionId };

    // The variables a check writes or changes, its block run with the caller
    // given (none for an empty key) on the road's services; "details" adds
    // the size and type variables.
    QVariantMap check(const QString& type, const QString& dataId, const QString& key, How how, bool details,
                      const QVariantMap& extra = {})
    {
        // The context has no REST channel, since a check writes variables and sends no reply. Each
        // call makes a new context, so nothing carries over between cases.
        tesk::workflow::WorkflowContext context;
        context.m_services = &road.services;
        context.insert(QStringLiteral("id"), dataId);
        QVariantMap options{{QStringLiteral("data_id"), QStringLiteral("&id")},
                            {QStringLiteral("output"), QStringLiteral("exists")}};
        if (details) {
            options.insert(QStringLiteral("file_size"), QStringLiteral("size"));
            options.insert(QStringLiteral("mime_type"), QStringLiteral("mime"));
        }
        if (!key.isEmpty() && how == How::SessionId) {
            context.insert(QStringLiteral("sid"), key);
            options.insert(QStringLiteral("session_id"), QStringLiteral("&sid"));
        } else if (!key.isEmpty()) {
            context.insert(tesk::workflow::API_KEY_VARIABLE, key);
        }
        // One map carries two kinds of extras: a name that starts with a dollar sign becomes a
        // context variable without the sign, anything else becomes an option. "$code_type" thus
        // sets the variable code_type, to which an option can then refer as "&code_type".
        for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
            if (it.key().startsWith(QLatin1Char('$')))
                context.insert(it.key().mid(1), it.value());
            else
                options.insert(it.key(), it.value());
        }
        // The snapshot is taken after all inputs are in place, so the difference below contains
        // what the block did and none of what the test prepared.
        const QVariantMap before = context.m_variables;
        EXPECT_TRUE(coretest::startBlock(type, options, context));
        QVariantMap written;
        for (auto it = context.m_variables.cbegin(); it != context.m_variables.cend(); ++it) {
            // A variable missing from the snapshot reads as an invalid variant, so one written as
            // an empty string still counts as written. One written with the value it already had
            // does not show.
            if (before.value(it.key()) != it.value())
                written.insert(it.key(), it.value());
        }
        return written;
    }
};

const QByteArray SANITIZED_TEXT = "the sanitized copy\n";
// The watermarked text has 29 bytes and the sanitized one 19, so the reported size tells which
// store the answer came from.
const QByteArray WATERMARKED_TEXT = "the watermarked copy, longer\n";
// The leading %PDF- marks the content as a PDF, so its type can be found even for a file whose
// name says nothing.
const QByteArray PDF = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";

// Each check goes through the same cases: the permission is decided first, and just an allowed
// caller learns whether an output exists. Size and type follow if the output exists and the
// options ask for them. A data id without a request is allowed but not found, since there is no
// owner to protect.
TEST_F(DownloadCheckIT, BothChecksDecideThePermissionAndReportWhatTheStoreHolds)
{
    const QString owners = dataIdOf(0xb00);
    const QString others = dataIdOf(0xb01);
    const QString anonymous = dataIdOf(0xb02);
    const QString nothingStored = dataIdOf(0xb03);
    const QString pdf = dataIdOf(0xb04);
    const QString onNetworkStorage = dataIdOf(0xb05);
    const QString noRequest = dataIdOf(0xbff);
    insertRequest(0xb00, owners, OWNER_ID);
    insertRequest(0xb01, others, NORIGHT_ID);
    insertRequest(0xb02, anonymous, 0);
    insertRequest(0xb03, nothingStored, OWNER_ID);
    insertRequest(0xb04, pdf, 0);
    insertRequest(0xb05, onNetworkStorage, 0);
    for (quint64 id : {0xb00, 0xb01, 0xb02}) {
        storeSanitized(id, QStringLiteral("s.txt"), SANITIZED_TEXT);
        storeWatermarked(id, QStringLiteral("w.txt"), WATERMARKED_TEXT);
    }
    storeSanitized(0xb04, QStringLiteral("report.pdf"), PDF);
    storeWatermarked(0xb04, QStringLiteral("report.pdf"), PDF);
    insertNetworkStorageRecords(0xb05, SANITIZED_TEXT, WATERMARKED_TEXT, shared);

    // An unset "exists" and a false one differ: NOBODY asking for nothingStored is denied and is
    // not told that there is no output, while its owner gets false. The case with NORIGHT uses
    // "others" because that file belongs to user 5.
    const struct
    {
        const char* what;
        QString dataId;
        QString key;
        How how;
        bool details;
        bool permission;
        // Unset: not written.
        std::optional<bool> exists;
    } cases[] = {
        {"own file, caller by session id", owners, OWNER, How::SessionId, true, true, true},
        {"own file, caller by API key", owners, OWNER, How::ApiKey, true, true, true},
        {"another's file without anyone", others, OWNER, How::ApiKey, true, false, {}},
        {"another's file with anyone", others, READER, How::SessionId, true, true, true},
        {"anyone with a capital", others, CASED, How::ApiKey, true, false, {}},
        {"own file without a download entry", others, NORIGHT, How::ApiKey, true, false, {}},
        {"anonymous caller, anonymous submission", anonymous, NOBODY, How::ApiKey, true, true, true},
        {"anonymous caller, a user's file", owners, NOBODY, How::ApiKey, true, false, {}},
        {"a signed-in caller, an anonymous submission", anonymous, OWNER, How::ApiKey, true, false, {}},
        {"an unknown caller counts as anonymous", anonymous, QStringLiteral("ee"), How::SessionId, true, true, true},
        {"without size and type", owners, OWNER, How::ApiKey, false, true, true},
        {"PDF content", pdf, NOBODY, How::ApiKey, true, true, true},
        {"a request without a stored output", nothingStored, OWNER, How::ApiKey, true, true, false},
        {"a denied caller, no stored output", nothingStored, NOBODY, How::ApiKey, true, false, {}},
        {"a data id without a request", noRequest, READER, How::ApiKey, true, true, false},
        {"a record on network storage", onNetworkStorage, NOBODY, How::ApiKey, true, true, true},
    };
    const struct
    {
        QString type;
        QByteArray text;
        // The variable the watermarked check always writes.
        QVariantMap always;
    } checks[] = {
        {QStringLiteral("CheckSanitizedFile"), SANITIZED_TEXT, {}},
        {QStringLiteral("CheckWatermarkedFile"), WATERMARKED_TEXT,
         {{QStringLiteral("response_code_type"), QString()}}},
    };
    for (const auto& kind : checks) {
        for (const auto& c : cases) {
            SCOPED_TRACE(kind.type.toStdString() + ": " + c.what);
            QVariantMap expected = kind.always;
            expected.insert(QStringLiteral("permission"), c.permission);
            if (c.exists)
                expected.insert(QStringLiteral("exists"), *c.exists);
            // The expectation follows the block's own conditions. An own text file checked by
            // CheckSanitizedFile gives size 19 and text/plain; the same bytes on network storage
            // keep the size but are reported as generic binary.
            if (c.exists.value_or(false) && c.details) {
                const bool isPdf = c.dataId == pdf;
                expected.insert(QStringLiteral("size"),
                                QVariant::fromValue<quint64>(quint64(isPdf ? PDF.size() : kind.text.size())));
                expected.insert(QStringLiteral("mime"),
                                isPdf ? QStringLiteral("application/pdf")
                                      : c.dataId == onNetworkStorage ? QStringLiteral("application/octet-stream")
                                                                     : QStringLiteral("text/plain"));
            }
            // The complete maps are compared, so a variable written when it should not be, such as
            // a size for a denied caller, fails the case as well.
            EXPECT_EQ(check(kind.type, c.dataId, c.key, c.how, c.details), expected);
        }
    }
}

// Each request has an output in one store alone, so a check that asked the wrong store, or fell
// back to the other as the plain download does, would report a file where none is expected.
TEST_F(DownloadCheckIT, EachCheckAsksItsOwnStoreAndLogsWhetherTheFileIsLocal)
{
    const QString sanitizedOnly = dataIdOf(0xb10);
    const QString watermarkedOnly = dataIdOf(0xb11);
    insertRequest(0xb10, sanitizedOnly, 0);
    insertRequest(0xb11, watermarkedOnly, 0);
    storeSanitized(0xb10, QStringLiteral("report.pdf"), PDF);
    storeWatermarked(0xb11, QStringLiteral("report.pdf"), PDF);

    // The first log id belongs to the line written for every check, the second to the line that
    // says where an existing file lies. Each check has its own pair, which tells the two apart in
    // the log.
    const struct
    {
        QString type;
        QString dataId;
        bool exists;
        quint64 infoId;
        quint64 existsId;
    } cases[] = {
        {QStringLiteral("CheckSanitizedFile"), sanitizedOnly, true, 4921, 4922},
        {QStringLiteral("CheckSanitizedFile"), watermarkedOnly, false, 4921, 4922},
        {QStringLiteral("CheckWatermarkedFile"), watermarkedOnly, true, 5040, 5041},
        {QStringLiteral("CheckWatermarkedFile"), sanitizedOnly, false, 5040, 5041},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.toStdString() + " " + c.dataId.toStdString());
        // A new capture for each case keeps the lines of earlier cases out, so the counts below
        // are exact.
        testsupport::LogCapture log;
        const QVariantMap written = check(c.type, c.dataId, NOBODY, How::ApiKey, true);
        EXPECT_EQ(written.value(QStringLiteral("exists")), QVariant(c.exists));
        EXPECT_EQ(written.value(QStringLiteral("permission")), QVariant(true));
        const QList<QString> info = log.linesWithId(c.infoId);
        ASSERT_EQ(info.size(), 1);
        EXPECT_TRUE(info.first().contains(QStringLiteral("dataId='%1'").arg(c.dataId))) << info.first().toStdString();
        EXPECT_TRUE(info.first().contains(QStringLiteral("fileExists='%1'").arg(c.exists ? "true" : "false")))
            << info.first().toStdString();
        const QList<QString> exists = log.linesWithId(c.existsId);
        ASSERT_EQ(exists.size(), c.exists ? 1 : 0);
        if (c.exists) {
            EXPECT_TRUE(exists.first().contains(QStringLiteral("local_file='true'"))) << exists.first().toStdString();
        }
    }
}

TEST_F(DownloadCheckIT, TheWatermarkedCheckPassesItsResponseCodeTypeOnEvenWhenItDenies)
{
    const QString owners = dataIdOf(0xb20);
    insertRequest(0xb20, owners, OWNER_ID);
    storeWatermarked(0xb20, QStringLiteral("w.txt"), WATERMARKED_TEXT);
    // The first entry is an option that refers to the variable created by the second, so the test
    // also covers that the block resolves the reference instead of passing "&code_type" on as
    // text.
    const QVariantMap withText{{QStringLiteral("response_code_type"), QStringLiteral("&code_type")},
                               {QStringLiteral("$code_type"), QStringLiteral("redacted")}};
    // The value is passed on whatever the outcome: denied, nothing found or allowed. The "denied"
    // map has no "exists" entry, so passing the value on does not reveal whether a file is there.
    const struct
    {
        const char* what;
        QString dataId;
        QString key;
        QVariantMap expected;
    } cases[] = {
        {"denied", owners, NOBODY,
         {{QStringLiteral("response_code_type"), QStringLiteral("redacted")}, {QStringLiteral("permission"), false}}},
        {"no request", dataIdOf(0xb2f), NOBODY,
         {{QStringLiteral("response_code_type"), QStringLiteral("redacted")},
          {QStringLiteral("permission"), true},
          {QStringLiteral("exists"), false}}},
        {"allowed", owners, OWNER,
         {{QStringLiteral("response_code_type"), QStringLiteral("redacted")},
          {QStringLiteral("permission"), true},
          {QStringLiteral("exists"), true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check(QStringLiteral("CheckWatermarkedFile"), c.dataId, c.key, How::ApiKey, false, withText),
                  c.expected);
    }
}

// A core without the store holds none of its outputs: the check decides the
// caller's permission first, then finds no file.
TEST_F(DownloadCheckIT, WithoutItsStoreTheCheckRefusesOthersAndFindsNoFileForTheOwner)
{
    const QString owners = dataIdOf(0xb30);
    insertRequest(0xb30, owners, OWNER_ID);
    // The registry has the scan database and the user manager, enough to find the owner and
    // identify the caller, but neither of the two output stores.
    tesk::ServiceRegistry withoutStores;
    withoutStores.add(road.scanDb.get());
    withoutStores.add<tesk::rest::UserManager>(&road.callers->userManager);
    for (const QString& type : {QStringLiteral("CheckSanitizedFile"), QStringLiteral("CheckWatermarkedFile")}) {
        for (const QString& key : {OWNER, NORIGHT}) {
            SCOPED_TRACE(QString(type + QLatin1Char(' ') + key).toStdString());
            tesk::workflow::WorkflowContext context;
            context.m_services = &withoutStores;
            context.insert(QStringLiteral("id"), owners);
            context.insert(tesk::workflow::API_KEY_VARIABLE, key);
            EXPECT_TRUE(coretest::startBlock(
                type,
                {{QStringLiteral("data_id"), QStringLiteral("&id")}, {QStringLiteral("output"), QStringLiteral("exists")}},
                context));
            // OWNER has the right to the file and gets "exists" false. NORIGHT is denied, and for
            // it the variable is not written at all, so a missing store does not change the order
            // of decisions.
            EXPECT_EQ(context.m_variables.value(QStringLiteral("permission")), QVariant(key == OWNER));
            EXPECT_EQ(context.m_variables.value(QStringLiteral("exists")), key == OWNER ? QVariant(false) : QVariant());
        }
    }
}

TEST(DownloadCheckMimeTypeTest, AFileOnNetworkStorageIsGenericBinaryAndALocalOneIsReadByNameAndContent)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The helper returns the full path, so the table below can create a file and name it in one
    // expression. The QFile closes when the helper returns, which puts the content on disk before
    // the type is read.
    const auto write = [&](const QString& name, const QByteArray& data) {
        QFile file(folder.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        return file.fileName();
    };
    // The network storage id is no path on this machine, so its type must come from the flag
    // alone. The file 0001 has no suffix and is recognized by its content, and "notes" is plain
    // text by its content as well.
    const struct
    {
        const char* what;
        QString path;
        bool onNetworkStorage;
        QString expected;
    } cases[] = {
        {"a network-storage id", QStringLiteral("ab").repeated(32), true, QStringLiteral("application/octet-stream")},
        {"report.pdf with PDF content", write(QStringLiteral("report.pdf"), PDF), false,
         QStringLiteral("application/pdf")},
        {"PDF content without a name to go by", write(QStringLiteral("0001"), PDF), false,
         QStringLiteral("application/pdf")},
        {"text", write(QStringLiteral("notes"), SANITIZED_TEXT), false, QStringLiteral("text/plain")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tesk::core::storedOutputMimeType(c.path, c.onNetworkStorage).toStdString(), c.expected.toStdString());
    }
}

// One HEAD over a connection of its own that the server closes after its
// reply, so that any byte of a body would show.
struct HeadReply
{
    int status = 0;
    QMap<QByteArray, QByteArray> headers;
    QByteArray afterHead;
    bool closed = false;
};

// The socket is used directly because an HTTP client knows that a HEAD reply has no body and may
// drop stray bytes unnoticed. On a failed connection or an incomplete head the function records a
// failure and returns, with status 0, so the caller's checks fail as well.
HeadReply headRequest(quint16 port, const QString& path, const QString& key)
{
    HeadReply reply;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000)) {
        ADD_FAILURE() << "cannot connect: " << socket.errorString().toStdString();
        return reply;
    }
    // The request asks the server to close the connection after the reply. That closing is what
    // ends the read loop below; without it the loop would run to its deadline.
    QByteArray request = "HEAD " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!key.isEmpty())
        request += "apikey: " + key.toUtf8() + "\r\n";
    socket.write(request + "\r\n");
    QByteArray bytes;
    QDeadlineTimer deadline(30000);
    // The loop reads until the server closes or 30 seconds have passed. Data can still be in the
    // socket's buffer when the state changes, so what is left is read once more after the loop.
    // "closed" is false if the deadline ended the wait.
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        bytes += socket.readAll();
    }
    bytes += socket.readAll();
    reply.closed = socket.state() != QAbstractSocket::ConnectedState;
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0) {
        ADD_FAILURE() << "no complete head: " << bytes.toStdString();
        return reply;
    }
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    // Splitting at the line feed leaves a carriage return at the end of each line, and trimming
    // removes it. "HTTP/1.1 200 OK" splits at the blanks, and the second piece is the status 200.
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    reply.status = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // The split is made at the first colon, so a value may contain further ones. Names are
        // stored in lower case and must be looked up that way; a repeated header keeps its last
        // value.
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon > 0)
            reply.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    // The blank line that ends the head is four bytes long; whatever follows it would be a body.
    reply.afterHead = bytes.mid(end + 4);
    return reply;
}

// A HEAD must announce exactly what a GET of the same URL then sends, for local files, an empty
// file and outputs on network storage. The table gives the expected values, and the GET confirms
// them a second time.
TEST_F(DownloadCheckIT, HeadAnswersTheLengthAndTypeWithoutABodyAndGetStillDownloads)
{
    const QString owners = dataIdOf(0xc00);
    const QString others = dataIdOf(0xc01);
    const QString pdf = dataIdOf(0xc02);
    const QString nothingStored = dataIdOf(0xc03);
    const QString empty = dataIdOf(0xc04);
    insertRequest(0xc00, owners, OWNER_ID);
    insertRequest(0xc01, others, NORIGHT_ID);
    insertRequest(0xc02, pdf, 0);
    insertRequest(0xc03, nothingStored, OWNER_ID);
    insertRequest(0xc04, empty, 0);
    for (quint64 id : {0xc00, 0xc01}) {
        storeSanitized(id, QStringLiteral("s.txt"), SANITIZED_TEXT);
        storeWatermarked(id, QStringLiteral("w.txt"), WATERMARKED_TEXT);
    }
    storeSanitized(0xc02, QStringLiteral("report.pdf"), PDF);
    storeSanitized(0xc04, QStringLiteral("empty.txt"), QByteArray());
    const QString onNetworkStorage = dataIdOf(0xc05);
    insertRequest(0xc05, onNetworkStorage, 0);
    insertNetworkStorageRecords(0xc05, SANITIZED_TEXT, WATERMARKED_TEXT, shared);

    // The PDF request has no watermarked output, so its watermarked route gives 404 although the
    // file itself exists. An empty file has a type of its own, application/x-zerosize, whatever
    // its name says.
    const struct
    {
        const char* path;
        QString dataId;
        QString key;
        int status;
        // The body GET sends; empty for a HEAD that finds none.
        QByteArray body;
        QByteArray type;
    } cases[] = {
        {"/file/download/%1", owners, OWNER, 200, SANITIZED_TEXT, "text/plain"},
        {"/file/download/%1/watermarked", owners, OWNER, 200, WATERMARKED_TEXT, "text/plain"},
        {"/file/download/%1", pdf, NOBODY, 200, PDF, "application/pdf"},
        {"/file/download/%1", empty, NOBODY, 200, {}, "application/x-zerosize"},
        {"/file/download/%1", onNetworkStorage, NOBODY, 200, SANITIZED_TEXT, "application/octet-stream"},
        {"/file/download/%1/watermarked", onNetworkStorage, NOBODY, 200, WATERMARKED_TEXT, "application/octet-stream"},
        {"/file/download/%1", others, OWNER, 403, {}, {}},
        {"/file/download/%1/watermarked", others, OWNER, 403, {}, {}},
        {"/file/download/%1", dataIdOf(0xcff), OWNER, 404, {}, {}},
        {"/file/download/%1/watermarked", dataIdOf(0xcff), OWNER, 404, {}, {}},
        {"/file/download/%1", nothingStored, OWNER, 404, {}, {}},
        {"/file/download/%1/watermarked", pdf, NOBODY, 404, {}, {}},
    };
    for (const auto& c : cases) {
        const QString path = QString::fromLatin1(c.path).arg(c.dataId);
        SCOPED_TRACE(path.toStdString());
        const HeadReply head = headRequest(road.served.configuration.port, path, c.key);
        EXPECT_EQ(head.status, c.status);
        EXPECT_TRUE(head.closed);
        EXPECT_EQ(head.afterHead, QByteArray());
        // A refusal is checked just for its status, the closed connection and the absence of a
        // body; the length and type of an error reply are left open.
        if (c.status != 200)
            continue;
        EXPECT_EQ(head.headers.value("content-length"), QByteArray::number(c.body.size()));
        EXPECT_EQ(head.headers.value("content-type"), c.type);
        // The download of the same URL sends what the HEAD announced.
        const HttpReply download = get(path, c.key);
        EXPECT_EQ(download.status, 200);
        EXPECT_EQ(download.body, c.body);
        EXPECT_EQ(download.header("content-length"), head.headers.value("content-length"));
        EXPECT_EQ(download.header("content-type"), head.headers.value("content-type"));
    }
}

// Whom the routes refuse causes no request to network storage, neither a
// read nor a look at the file: the stores run on the scripted stand-in,
// which records every request it gets.
TEST_F(DownloadCheckIT, ACallerRefusedAnOutputOnNetworkStorageCausesNoRequestToIt)
{
    QTemporaryDir data;
    tesk::core::CoreNetWorkedStorage client(data.path());
    nastest::ScriptedNsh2 nsh2;
    nsh2.start(client);
    // The fixture has already started the stores on the shared folder. They are stopped, the
    // scripted client is registered, and they are started again so that they pick it up.
    stores.stop();
    road.services.add(&client);
    ASSERT_EQ(stores.start(road.services, road.services, road.setup), QString());
    const QString owners = dataIdOf(0xd00);
    insertRequest(0xd00, owners, OWNER_ID);
    // The id has 64 characters, the length the other tests use for network storage ids. Both
    // schemas name the same remote file, so one scripted answer serves both routes.
    const QString remote(64, u'5');
    for (const char* schema : {"sanitized", "dlp"})
        insertNetworkStorageRecord(schema, 0xd00, remote, QDateTime::currentMSecsSinceEpoch());
    const QByteArray bytes = "kept remotely";
    // The scripted answer is an acknowledgement, a head that announces 13 bytes, and one piece at
    // offset 0 holding them. The HEAD route takes its length from that announcement.
    nsh2.answerStreams({nastest::ack(1, 0), nastest::head(200, {{"file_size", qint64(bytes.size())}}),
                        nastest::piece(0, bytes)});
    nsh2.control.messages();
    const struct
    {
        const char* what;
        const char* route;
        QString key;
        int status;
    } cases[] = {
        {"sanitized, another's without anyone", "/file/download/%1", CASED, 403},
        {"watermarked, another's without anyone", "/file/download/%1/watermarked", CASED, 403},
        {"sanitized, no credential", "/file/download/%1", NOBODY, 403},
        {"watermarked, no credential", "/file/download/%1/watermarked", NOBODY, 403},
        // The stand-in is reached at all.
        {"sanitized, another's with anyone", "/file/download/%1", READER, 200},
        {"watermarked, another's with anyone", "/file/download/%1/watermarked", READER, 200},
    };
    // Both the HEAD and the GET are sent before the recorded requests are looked at, so a refused
    // caller must have caused none through either of them. The refused cases come first; the
    // allowed ones then prove that the recording works.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = QString::fromLatin1(c.route).arg(owners);
        const HeadReply head = headRequest(road.served.configuration.port, path, c.key);
        EXPECT_EQ(head.status, c.status);
        const HttpReply reply = get(path, c.key);
        EXPECT_EQ(reply.status, c.status);
        QStringList urls;
        for (const QVariantMap& input : nastest::openedInputs(nsh2.control))
            urls << input.value(tesk::nsh2::key::method()).toString() + ' ' + input.value(tesk::nsh2::key::url()).toString();
        if (c.status == 403) {
            EXPECT_EQ(reply.body, R"({"err":"Permission denied"})");
            EXPECT_EQ(urls, QStringList());
        } else {
            EXPECT_EQ(head.headers.value("content-length"), QByteArray::number(bytes.size()));
            EXPECT_EQ(reply.body, bytes);
            // The list is searched for the read and not compared as a whole, because the HEAD
            // before it may cause requests of its own.
            EXPECT_TRUE(urls.contains("GET /file/" + remote)) << urls.join(", ").toStdString();
        }
    }
    nsh2.control.settle();
    // The scripted client is a local object and is destroyed before TearDown() runs, so the stores
    // that use it must be stopped here. They go before the scripted service, which therefore still
    // answers while they shut down.
    stores.stop();
    nsh2.stop();
}

} // namespace

} // namespace processedfileroutes_it
