// The quarantine download on a real local REST socket: the test plays the
// front end on the other end of the run's channel, over the real quarantine
// store of instance 300.

#include "quarantineblockfixture.h"

#include "core/quarantine/downloadfromquarantineblock.h"

#include "common/foundation/logtestsupport.h"
#include "core/nas/nsh2answers.h"
#include "core/nas/sharedfolder.h"
#include "communication/restchannel.h"
#include "support/ekmtestsupport.h"
#include "support/pgcluster.h"
#include "support/restsocketpeer.h"
#include "workflow/restworkflowexecutor.h"

#include <QtCore/QFile>

#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace downloadfromquarantineblock_it {

using exchangetest::BackendMsg;
using tesk::core::QuarantineTestAccess;
using testsupport::fileIdOf;
using testsupport::LogCapture;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr qsizetype MiB = 1048576;
const std::string READ_ERROR = R"({"error": "Error reading file from quarantine."})";
const std::string NOT_FOUND = R"({"err": "Not found"})";

Headers headersOf(const BackendMsg& message)
{
    Headers headers;
    for (const auto& header : message.response().headers())
        headers.emplace_back(header.key(), header.value());
    return headers;
}

Headers downloadHeaders(const QString& fileId)
{
    return {{"Content-Disposition", "attachment; filename=\"" + fileId.toStdString() + "\""},
            {"Content-Type", "application/octet-stream"}};
}

// The block on a local REST socket, as its definition runs it.
class DownloadExchange
{
public:
    explicit DownloadExchange(tesk::ServiceRegistry* services)
        : peer(pair.frontend)
    {
        context.m_services = services;
        context.m_restChannel =
            new tesk::communication::RestChannel(pair.takeCore(), &tesk::workflow::createEmptyRequestMessage);
    }
    ~DownloadExchange() { tesk::workflow::WorkflowContext::deleteChannel(context.m_restChannel); }

    // Downloads the file id; the frames up to the last one go to frames.
    // With hangUpAfter the front end goes away after that many frames.
    bool run(const QString& fileId, int hangUpAfter = -1)
    {
        context.insert(QStringLiteral("id"), fileId);
        std::thread front([&] {
            for (int i = 0; i < 10; ++i) {
                if (i == hangUpAfter) {
                    ::close(std::exchange(pair.frontend, -1));
                    return;
                }
                const std::optional<BackendMsg> frame = peer.read();
                if (!frame)
                    return;
                frames.push_back(*frame);
                if (frame->response().last()) {
                    closedAfterLast = peer.closedWithoutData();
                    return;
                }
            }
        });
        const bool result = coretest::startBlock(QStringLiteral("DownloadFromQuarantine"),
                                                 {{QStringLiteral("file_id"), QStringLiteral("&id")}}, context);
        // A run that ended no reply ends it here.
        tesk::workflow::WorkflowContext::deleteChannel(context.m_restChannel);
        front.join();
        return result;
    }

    QByteArray body() const
    {
        QByteArray all;
        for (const BackendMsg& frame : frames)
            all += QByteArray::fromStdString(frame.response().body());
        return all;
    }

    exchangetest::SocketPair pair;
    exchangetest::FrontendPeer peer;
    tesk::workflow::WorkflowContext context;
    std::vector<BackendMsg> frames;
    bool closedAfterLast = false;
};

class DownloadFromQuarantineIT : public coretest::QuarantineBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("quarantinedownload"), QStringLiteral("east")); }

    // The bytes quarantined whole under the id with the display name; the
    // stored path.
    QString quarantined(const QString& fileId, const QByteArray& bytes,
                        const QString& displayName = QStringLiteral("sample.exe"))
    {
        QString path;
        EXPECT_TRUE(quarantine->addFile(
            tesk::core::QuarantinedFileBuilder().setId(fileId).setDataId(fileId).setDisplayName(displayName).build(),
            QStringLiteral("writer"), path));
        for (qsizetype at = 0; at < bytes.size(); at += 3 * MiB)
            EXPECT_TRUE(quarantine->addToFile(fileId, QStringLiteral("writer"), bytes.mid(at, 3 * MiB)));
        EXPECT_TRUE(quarantine->finalizeFile(fileId, QStringLiteral("writer")));
        return path;
    }

    bool noReaders() { return QuarantineTestAccess::readers(*quarantine).isEmpty(); }

    // The quarantine anew on the network-storage client (none: without one).
    void useStorage(tesk::core::CoreNetWorkedStorage* client)
    {
        registry.add<tesk::core::CoreNetWorkedStorage>(client);
        startQuarantine(quarantineFolder);
    }

    // The bytes put into the storage's quarantine area as the hub does; their
    // id, empty when the storage refused.
    static QString quarantinedRemotely(nastest::SharedFolder& storage, const QByteArray& bytes)
    {
        const QString remote = storage.put(bytes);
        std::shared_ptr<tesk::core::CoreNetworkedStorageRequest> move;
        QString error;
        int status = 0;
        QVariantMap headers;
        const bool moved = storage.client.initiateRequest("/quarantine/" + remote, tesk::core::HTTPMethod::POST,
                                                          {{"content-length", 0}}, move, error)
                           && move->waitInitiateRequest(10000, error)
                           && move->waitCompleteRequest(10000, status, headers, error);
        EXPECT_TRUE(moved) << error.toStdString();
        return moved && status == 200 ? remote : QString();
    }

    // A record of this instance naming the network-storage id.
    void insertRemote(const QString& fileId, const QString& remote)
    {
        sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, path, quarantine_time) "
                           "VALUES (%1, '%2', '%3', 1)")
                .arg(OWN)
                .arg(fileId, remote));
    }

    // The single frame of an error reply.
    static void expectOnly(const DownloadExchange& exchange, int code, const std::string& body)
    {
        ASSERT_EQ(exchange.frames.size(), 1u);
        EXPECT_EQ(exchange.frames[0].response().code(), code);
        EXPECT_EQ(exchange.frames[0].response().body(), body);
        EXPECT_TRUE(exchange.frames[0].response().last());
        EXPECT_EQ(exchange.frames[0].response().headers_size(), 0);
        EXPECT_TRUE(exchange.closedAfterLast);
    }
};

TEST_F(DownloadFromQuarantineIT, TheFileGoesOutInPartsOfOneMebibyteEachNamedByItsId)
{
    const struct
    {
        const char* what;
        qsizetype size;
        std::vector<size_t> parts;
    } cases[] = {
        {"an empty file", 0, {0}},
        {"one byte", 1, {1}},
        {"exactly 1 MiB", MiB, {size_t(MiB)}},
        {"1 MiB and one byte", MiB + 1, {size_t(MiB), 1}},
        {"three MiB and a bit", 3 * MiB + 5, {size_t(MiB), size_t(MiB), size_t(MiB), 5}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString fileId = fileIdOf(++n);
        const QByteArray bytes = ekmtest::randomBytes(c.size, quint32(n));
        // A name that could break a header is never sent.
        quarantined(fileId, bytes, QStringLiteral("evil\"\r\nSet-Cookie: a=b.exe"));
        DownloadExchange exchange(&services);
        EXPECT_TRUE(exchange.run(fileId));
        ASSERT_EQ(exchange.frames.size(), c.parts.size());
        for (size_t i = 0; i < exchange.frames.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& response = exchange.frames[i].response();
            EXPECT_EQ(response.code(), 200);
            EXPECT_EQ(response.body().size(), c.parts[i]);
            EXPECT_EQ(response.last(), i + 1 == c.parts.size());
            EXPECT_EQ(headersOf(exchange.frames[i]), downloadHeaders(fileId));
        }
        EXPECT_TRUE(exchange.body() == bytes);
        EXPECT_TRUE(exchange.closedAfterLast);
        EXPECT_TRUE(noReaders());
    }
}

TEST_F(DownloadFromQuarantineIT, NoRecordOrAnotherInstancesLocalRecordIsNotFound)
{
    const QString path = quarantined(fileIdOf(1), "theirs");
    sql(QStringLiteral("UPDATE quarantine.file SET instance_id = 44"));
    for (const QString& fileId : {fileIdOf(1), fileIdOf(2)}) {
        SCOPED_TRACE(fileId.toStdString());
        LogCapture log;
        DownloadExchange exchange(&services);
        EXPECT_FALSE(exchange.run(fileId));
        expectOnly(exchange, 404, NOT_FOUND);
        const QList<QString> lines = log.linesWithId(4907);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains(QLatin1String("[ERROR ")));
        EXPECT_TRUE(lines.first().contains(QLatin1String("core.quarantine")));
    }
    EXPECT_TRUE(QFile::exists(path));
}

// Another instance on the same shared folder, through its own copy of the
// module, quarantined the file; this one serves it whatever instance the
// record names.
TEST_F(DownloadFromQuarantineIT, AFileOnNetworkStorageIsServedWholeWhateverInstanceTheRecordNames)
{
    nastest::SharedFolder ours;
    nastest::SharedFolder theirs(QStringLiteral(SECOND_NSH2_DIR), ours.path);
    registry.add(&ours.client);
    startQuarantine(quarantineFolder);
    const QByteArray bytes = ekmtest::randomBytes(6 * MiB + 3, 9);
    const QString remote = quarantinedRemotely(theirs, bytes);
    ASSERT_FALSE(remote.isEmpty());
    for (int instance : {OWN, 44}) {
        SCOPED_TRACE(instance);
        sql(QStringLiteral("DELETE FROM quarantine.file"));
        sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, path, quarantine_time) "
                           "VALUES (%1, '%2', '%3', 1)")
                .arg(instance)
                .arg(fileIdOf(3), remote));
        LogCapture log;
        DownloadExchange exchange(&services);
        EXPECT_TRUE(exchange.run(fileIdOf(3)));
        // One frame per piece the storage delivers, however fast they came.
        ASSERT_EQ(exchange.frames.size(), 7u);
        for (size_t i = 0; i < exchange.frames.size(); ++i) {
            EXPECT_EQ(exchange.frames[i].response().code(), 200);
            EXPECT_EQ(exchange.frames[i].response().body().size(), i < 6 ? size_t(MiB) : 3u);
            EXPECT_EQ(headersOf(exchange.frames[i]), downloadHeaders(fileIdOf(3)));
        }
        EXPECT_TRUE(exchange.frames.back().response().last());
        EXPECT_TRUE(exchange.body() == bytes);
        EXPECT_TRUE(exchange.closedAfterLast);
        EXPECT_EQ(log.countId(4908), 0);
        // Nothing of it was read from, or left in, the local folder.
        EXPECT_TRUE(noReaders());
    }

    registry.add<tesk::core::CoreNetWorkedStorage>(nullptr);
    startQuarantine(quarantineFolder);
}

// The storage delivers what it reads, then fails; the scripted stand-in
// gives the answers all at once, the reader takes them a piece at a time.
TEST_F(DownloadFromQuarantineIT, ANetworkStorageReadFailingAfterTwoPartsClosesTheChannelWithoutASecondStatus)
{
    QTemporaryDir data;
    tesk::core::CoreNetWorkedStorage client(data.path());
    nastest::ScriptedNsh2 nsh2;
    nsh2.start(client);
    useStorage(&client);
    const QString remote(64, u'a');
    insertRemote(fileIdOf(7), remote);
    const struct
    {
        const char* what;
        QVariantList pieces;
        std::vector<std::string> parts;
    } cases[] = {
        {"after two parts", {nastest::piece(1, "first part"), nastest::piece(1, "second part")},
         {"first part", "second part"}},
        {"before any part", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nsh2.answerStreams(QVariantList{nastest::ack(1, 0), nastest::head(200)} + c.pieces
                           + QVariantList{nastest::failed(-1, "disk torn")});
        LogCapture log;
        DownloadExchange exchange(&services);
        EXPECT_FALSE(exchange.run(fileIdOf(7)));
        if (c.parts.empty()) {
            expectOnly(exchange, 500, READ_ERROR);
        } else {
            ASSERT_EQ(exchange.frames.size(), c.parts.size());
            for (size_t i = 0; i < c.parts.size(); ++i) {
                EXPECT_EQ(exchange.frames[i].response().code(), 200);
                EXPECT_EQ(exchange.frames[i].response().body(), c.parts[i]);
                EXPECT_FALSE(exchange.frames[i].response().last());
                EXPECT_EQ(headersOf(exchange.frames[i]), downloadHeaders(fileIdOf(7)));
            }
        }
        const QList<QString> failed = log.linesWithId(4908);
        ASSERT_EQ(failed.size(), 1);
        EXPECT_TRUE(failed.first().contains(QLatin1String("[ERROR ")));
        const QList<QString> aborted = log.linesWithId(4909);
        ASSERT_EQ(aborted.size(), 1);
        EXPECT_TRUE(aborted.first().contains(QLatin1String("[WARNING]")));
        const QList<QVariantMap> opened = nastest::openedInputs(nsh2.control);
        ASSERT_EQ(opened.size(), 1);
        EXPECT_EQ(opened.first().value(tesk::nsh2::key::url()).toString(), "/file/" + remote);
        nsh2.control.settle();
    }
    useStorage(nullptr);
    nsh2.stop();
}

TEST_F(DownloadFromQuarantineIT, AClientThatGoesAwayMidDownloadFromNetworkStorageGetsNothingMore)
{
    nastest::SharedFolder shared;
    useStorage(&shared.client);
    // Far more than a socket buffer holds, in pieces of a mebibyte.
    const QString remote = quarantinedRemotely(shared, ekmtest::randomBytes(6 * MiB, 8));
    ASSERT_FALSE(remote.isEmpty());
    insertRemote(fileIdOf(8), remote);
    const exchangetest::ScopedFrontendTimeout timeout(5000);
    LogCapture log;
    DownloadExchange exchange(&services);
    EXPECT_FALSE(exchange.run(fileIdOf(8), 1));
    ASSERT_EQ(exchange.frames.size(), 1u);
    EXPECT_EQ(exchange.frames[0].response().body().size(), size_t(MiB));
    EXPECT_FALSE(exchange.frames[0].response().last());
    const QList<QString> aborted = log.linesWithId(4909);
    ASSERT_EQ(aborted.size(), 1);
    EXPECT_TRUE(aborted.first().contains(QLatin1String("[WARNING]")));
    EXPECT_EQ(log.countId(4908), 0);
    useStorage(nullptr);
}

TEST_F(DownloadFromQuarantineIT, AFirstReadThatFailsGivesTheReadErrorAlone)
{
    ASSERT_TRUE(QFile::remove(quarantined(fileIdOf(4), "soon gone")));
    LogCapture log;
    DownloadExchange exchange(&services);
    EXPECT_FALSE(exchange.run(fileIdOf(4)));
    expectOnly(exchange, 500, READ_ERROR);
    EXPECT_EQ(log.countId(1147), 1);
    EXPECT_EQ(log.countId(1148), 1);
    EXPECT_TRUE(noReaders());
}

TEST_F(DownloadFromQuarantineIT, AReadThatFailsAfterAPartEndsTheReplyWithTheReadError)
{
    quarantined(fileIdOf(5), ekmtest::randomBytes(3 * MiB, 5));
    LogCapture log;
    DownloadExchange exchange(&services);
    {
        // The download's look-ups: the record, then one per read; the
        // second read finds it gone.
        const testsupport::ScopedSql vanishing(
            setup,
            QStringLiteral(
                "ALTER TABLE quarantine.file RENAME TO file_away; CREATE SEQUENCE quarantine.lookups; "
                "CREATE FUNCTION quarantine.lookup_allowed() RETURNS boolean LANGUAGE plpgsql AS "
                "$$BEGIN RETURN nextval('quarantine.lookups') <= 2; END$$; "
                "CREATE VIEW quarantine.file AS SELECT * FROM quarantine.file_away WHERE quarantine.lookup_allowed()"),
            QStringLiteral("DROP VIEW quarantine.file; ALTER TABLE quarantine.file_away RENAME TO file; "
                           "DROP FUNCTION quarantine.lookup_allowed(); DROP SEQUENCE quarantine.lookups"));
        EXPECT_FALSE(exchange.run(fileIdOf(5)));
    }
    ASSERT_EQ(exchange.frames.size(), 2u);
    EXPECT_EQ(exchange.frames[0].response().code(), 200);
    EXPECT_FALSE(exchange.frames[0].response().last());
    EXPECT_EQ(exchange.frames[0].response().body().size(), size_t(MiB));
    EXPECT_EQ(exchange.frames[1].response().code(), 500);
    EXPECT_EQ(exchange.frames[1].response().body(), READ_ERROR);
    EXPECT_TRUE(exchange.frames[1].response().last());
    EXPECT_EQ(exchange.frames[1].response().headers_size(), 0);
    EXPECT_TRUE(exchange.closedAfterLast);
    EXPECT_EQ(log.countId(1147), 1);
    EXPECT_EQ(log.countId(1148), 1);
    EXPECT_TRUE(noReaders());
}

TEST_F(DownloadFromQuarantineIT, AClientThatGoesAwayMidFileEndsTheStoresRead)
{
    // Far more than a socket buffer holds: the block is still sending.
    quarantined(fileIdOf(6), ekmtest::randomBytes(6 * MiB, 6));
    const exchangetest::ScopedFrontendTimeout timeout(5000);
    LogCapture log;
    DownloadExchange exchange(&services);
    EXPECT_FALSE(exchange.run(fileIdOf(6), 1));
    EXPECT_EQ(exchange.frames.size(), 1u);
    const QList<QString> aborted = log.linesWithId(1148);
    ASSERT_EQ(aborted.size(), 1);
    EXPECT_TRUE(aborted.first().contains(QLatin1String("[WARNING]")));
    EXPECT_EQ(log.countId(1147), 0);
    EXPECT_TRUE(noReaders());
}

TEST(QuarantineDownloadOwnerTest, CarriesTheFileIdAndTheRunInDecimal)
{
    EXPECT_EQ(tesk::core::quarantineDownloadOwner(QStringLiteral("ab12"), 26),
              QStringLiteral("quarantine_request_ab12_26"));
    EXPECT_EQ(tesk::core::quarantineDownloadOwner(QStringLiteral("ab12"), 0x7F00DEADBEEFu),
              QStringLiteral("quarantine_request_ab12_139641712656111"));
}

} // namespace downloadfromquarantineblock_it
