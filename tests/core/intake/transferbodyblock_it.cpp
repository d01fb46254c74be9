// "TransferBody" as the front end meets it: test definitions under
// ":/transferbodytest" put a pending request in place ("AddPendingRequest")
// and transfer the body, served on a real local socket whose other end plays
// the front end (pieces of "internal.body_transfer_chunk_size" MiB, as the
// Lua handler cuts them), and for the main case through Debian's nginx. The
// engine kernel is our module with a resource folder of the test's own, the
// scripted stand-in only for the kernel failures the module never gives on
// demand; the scan database is a real, unstarted one.

#include "core/intake/transferbodyblock.h"

#include "capturerun.h"

#include "../ekm/fakeekm.h"
#include "../scandbtestaccess.h"
#include "support/ekmtestsupport.h"

#include "FrontendMsg.pb.h"

#include "common/foundation/config/configloader.h"
#include "common/foundation/serviceregistry.h"
#include "core/batch/batch.h"
#include "core/config/coreconfigkeys.h"
#include "core/config/coreconfigloader.h"
#include "core/engines/coreenginekernel.h"
#include "core/coreworkflowblockregistry.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"
#include "rest/backend/backendtestsupport.h"
#include "support/curlclient.h"
#include "support/qtprinters.h"
#include "support/restsocketpeer.h"
#include "support/rowname.h"
#include "workflow/exchangetestsupport.h"
#include "workflow/workflowfactory.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <chrono>
#include <vector>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

namespace transferbodyblock_it {

using tesk::core::ScanDbTestAccess;
using tesk::protocol::BackendMsg;
using tesk::protocol::FrontendMsg;
using intaketest::Capture;
using intaketest::Captured;
using intaketest::CaptureRunBlock;

constexpr qsizetype MIB = 1048576;

// Where the resources folder of the core's configuration lies.
enum class Disk {
    // Our module's own folder.
    Module,
    // A folder that does not exist: no statistics.
    Missing,
    // A small tmpfs; the content length equals its free space.
    FullAtLength,
    // The same tmpfs; the content length one byte below its free space.
    RoomForLength,
    // The same tmpfs, the body's length left unsaid.
    Small,
};

// One upload as the front end hands it over.
struct Upload
{
    QByteArray body = {};
    // Extra run values; the chunk size, "test.max_size" (MiB) and
    // "test.skip_hash" default to 1, 10 and false.
    QVariantMap values = {};
    // Request headers; "content-length" is the body's size unless given.
    exchangetest::Pairs headers = {};
    std::string url = "/file";
    // The piece that comes marked aborted, that never comes (the front end
    // stays silent), and before which the hook runs; -1 for none.
    int abortAt = -1;
    int stallAt = -1;
    int hookAt = -1;
    std::function<void()> hook = {};
    // The front end takes nothing more once it sends the last piece, so that
    // the reply cannot be written.
    bool refuseReply = false;
    // Chunked: no "content-length" goes with the head.
    bool chunked = false;
    // From this piece on the client trickles: the front end answers each ask
    // once its time-out has passed, with a single byte; -1 for never.
    int slowFrom = -1;
    // Seconds of "internal/body_transfer_timeout", the front-end time-out in
    // milliseconds; 0 leaves them as they are.
    quint64 timeLimit = 0;
    int frontendTimeout = 0;
};

// What the front end saw and the run left.
struct Outcome
{
    std::optional<BackendMsg> reply;
    int pieces = 0;
    // The time-out of each body request, in milliseconds.
    std::vector<quint64> timeouts;
    // The core closed the connection (rather than the time running out).
    bool closed = false;
    std::optional<Captured> run;

    QVariant variable(const char* name) const
    {
        return run ? run->variables.value(QString::fromLatin1(name)) : QVariant();
    }
    bool has(const char* name) const { return run && run->variables.contains(QString::fromLatin1(name)); }
    QString dataId() const { return variable("data_id").toString(); }
};

QString hex(const QByteArray& bytes, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex());
}

class TransferBodyIT : public ekmtest::EkmFixture
{
protected:
    void SetUp() override
    {
        EkmFixture::SetUp();
        ScanDbTestAccess::setWorker(db, std::make_unique<testsupport::RecordingWorker>());
        loader = makeLoader({});
        ASSERT_TRUE(loader);
        // The core's resources folder is the module's.
        loader->setResourcesPath(QFileInfo(resourceRoot).path());
        ASSERT_EQ(QDir(loader->resourcesPath()).canonicalPath(), QDir(resourceRoot).canonicalPath());

        services.add<tesk::core::CoreEngineKernel>(&kernel);
        services.add<tesk::core::ScanDb>(&db);
        services.add<tesk::core::CoreConfigLoader>(loader.get());
        services.add<tesk::core::CoreStatusManager>(&status);
        registry.addBlock<CaptureRunBlock>();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/transferbodytest"), &registry,
                                                                    QStringList());
        factory->setServices(&services);
    }

    void TearDown() override
    {
        if (!m_mounted.isEmpty()) {
            EXPECT_EQ(::umount2(QFile::encodeName(m_mounted).constData(), MNT_DETACH), 0) << m_mounted.toStdString();
        }
        QString ignored;
        for (const QString& batch : m_batches)
            tesk::core::Batch::cancel(nullptr, batch, ignored);
        EkmFixture::TearDown();
    }

    // A loader of the core's settings with the lines given.
    std::unique_ptr<tesk::core::CoreConfigLoader> makeLoader(const QByteArray& lines)
    {
        const QString ini = path(QStringLiteral("quillon.conf"));
        QFile file(ini);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return nullptr;
        file.write("[global]\nrestaddress=127.0.0.1\nrestport=8008\n" + lines);
        file.close();
        return tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(ini);
    }

    // The core's settings from now on give a body that many seconds.
    void limitBodyTime(quint64 seconds)
    {
        // Both loaders read the one file, which the new one writes afresh.
        const QString resources = loader->resourcesPath();
        auto limited = makeLoader("[internal]\n" + tesk::core::corekeys::KEY_BODY_TRANSFER_TIMEOUT.section(QLatin1Char('/'), 1).toLatin1()
                                  + '=' + QByteArray::number(seconds) + '\n');
        ASSERT_TRUE(limited);
        // The setting names the folder the resources folder lies in.
        limited->setResourcesPath(QFileInfo(QDir::cleanPath(resources)).path());
        ASSERT_EQ(limited->resourcesPath(), resources);
        ASSERT_EQ(limited->bodyTransferTimeout(), seconds);
        loader = std::move(limited);
        services.add<tesk::core::CoreConfigLoader>(loader.get());
    }

    // Mounts a tmpfs of 1 MiB as the core's resources folder; its free space,
    // or none (the test is then skipped) when the mount fails.
    std::optional<quint64> mountSmallDisk()
    {
        const QString mountPoint = path(QStringLiteral("small"));
        if (!QDir().mkpath(mountPoint)
            || ::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=1m,mode=0700") != 0)
            return std::nullopt;
        m_mounted = mountPoint;
        EXPECT_TRUE(QDir().mkpath(mountPoint + QStringLiteral("/resources")));
        loader->setResourcesPath(mountPoint);
        struct statvfs stats;
        if (::statvfs(QFile::encodeName(loader->resourcesPath()).constData(), &stats) != 0)
            return std::nullopt;
        return quint64(stats.f_frsize) * quint64(stats.f_bavail);
    }

    // A batch the registry holds open until the test ends.
    QString openBatch()
    {
        const QString id = QUuid::createUuid().toString(QUuid::Id128);
        tesk::core::Batch::cacheBatch(id, tesk::Verdict::InProgress);
        m_batches.append(id);
        return id;
    }

    // Plays the front end of one upload on a fresh socket pair: the head,
    // then a piece of the body for every body request, until the core
    // closes the connection; returns once the run has ended.
    Outcome upload(const Upload& upload)
    {
        Capture::instance().reset();
        QVariantMap values{{"internal.body_transfer_chunk_size", 1}, {"test.max_size", 10}, {"test.skip_hash", false}};
        values.insert(upload.values);
        tesk::workflow::WorkflowManager manager(factory.get());
        manager.setAddToContext(values);

        if (upload.timeLimit > 0)
            limitBodyTime(upload.timeLimit);
        std::optional<exchangetest::ScopedFrontendTimeout> frontendTimeout;
        if (upload.frontendTimeout > 0)
            frontendTimeout.emplace(upload.frontendTimeout);
        exchangetest::Pairs headers = upload.headers;
        const bool lengthGiven =
            std::any_of(headers.cbegin(), headers.cend(), [](const auto& pair) { return pair.first == "content-length"; });
        if (upload.chunked)
            headers.emplace_back("transfer-encoding", "chunked");
        else if (!lengthGiven)
            headers.emplace_back("content-length", std::to_string(upload.body.size()));
        FrontendMsg head;
        head.mutable_head()->set_method(tesk::protocol::FrontendMsg_Head::HTTP_POST);
        head.mutable_head()->set_url(upload.url);
        head.mutable_head()->set_source("127.0.0.1");
        for (const auto& [key, value] : headers) {
            auto* pair = head.mutable_head()->add_headers();
            pair->set_key(key);
            pair->set_value(value);
        }

        Outcome outcome;
        exchangetest::SocketPair pair;
        const exchangetest::FrontendPeer peer(pair.frontend);
        manager.startWorkflow(quint64(pair.takeCore()));
        EXPECT_TRUE(peer.send(head));
        qsizetype offset = 0;
        for (;;) {
            const std::optional<BackendMsg> message = peer.read(30000);
            if (!message) {
                // A closed connection reads as readable; a silent one does not.
                outcome.closed = !peer.silentFor(0);
                break;
            }
            if (message->has_response()) {
                if (!outcome.reply)
                    outcome.reply = message;
                continue;
            }
            if (!message->has_body_request())
                continue;
            const int index = outcome.pieces++;
            outcome.timeouts.push_back(message->body_request().timeout());
            if (index == upload.hookAt)
                upload.hook();
            if (index == upload.stallAt)
                continue;
            qsizetype take = std::clamp<qsizetype>(qsizetype(message->body_request().size()), 1, 60) * MIB;
            if (upload.slowFrom >= 0 && index >= upload.slowFrom) {
                // What the front end does for a client too slow to fill a piece in time.
                std::this_thread::sleep_for(std::chrono::milliseconds(message->body_request().timeout()));
                take = 1;
            }
            const QByteArray piece = upload.body.mid(offset, take);
            offset += piece.size();
            FrontendMsg chunk;
            chunk.mutable_body()->set_data(piece.toStdString());
            chunk.mutable_body()->set_last_chunk(offset >= upload.body.size());
            chunk.mutable_body()->set_aborted(index == upload.abortAt);
            // A local socket refuses writes to a peer that reads no more.
            if (upload.refuseReply && chunk.body().last_chunk()) {
                EXPECT_EQ(::shutdown(pair.frontend, SHUT_RD), 0);
            }
            if (!peer.send(chunk))
                break;
        }
        outcome.run = Capture::instance().wait();
        manager.waitForWorkflowsFinished();
        return outcome;
    }

    // The pending request of the data id in the scan database, if any.
    std::optional<tesk::core::ScanRequest> pending(const QString& dataId)
    {
        std::optional<tesk::core::ScanRequest> cached;
        ScanDbTestAccess::update(db, dataId, [&](tesk::core::CachedScanRequest& entry) { cached = *entry.request; });
        return cached;
    }

    QStringList heldFiles() const { return ekmtest::heldResources(resourceRoot); }

    tesk::core::ScanDb db{nullptr};
    tesk::core::CoreStatusManager status;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::ServiceRegistry services;
    tesk::core::CoreWorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;

private:
    QString m_mounted;
    QStringList m_batches;
};

TEST_F(TransferBodyIT, AFiveMibBodyIsRepliedToWithItsDataIdBeforeHashingAndRecordedOnThePendingRequest)
{
    const QByteArray body = ekmtest::randomBytes(5 * MIB, 5);
    const quint64 before = quint64(QDateTime::currentMSecsSinceEpoch());
    const Outcome outcome = upload({body, {{"internal.body_transfer_chunk_size", 2}},
                                    {{"x-file-size", std::to_string(body.size())}}});
    ASSERT_TRUE(outcome.run);
    EXPECT_EQ(outcome.run->mark, QStringLiteral("default"));
    const QString dataId = outcome.dataId();
    ASSERT_EQ(dataId.size(), 32);

    // Pieces of 2, 2 and 1 MiB; then the reply, compact, and the close.
    EXPECT_EQ(outcome.pieces, 3);
    ASSERT_TRUE(outcome.reply);
    EXPECT_EQ(outcome.reply->response().code(), 200);
    EXPECT_EQ(outcome.reply->response().body(), "{\"data_id\":\"" + dataId.toStdString() + "\"}");
    EXPECT_TRUE(outcome.reply->response().last());
    EXPECT_TRUE(outcome.closed);
    EXPECT_FALSE(outcome.run->channelHeld);

    EXPECT_EQ(outcome.variable("file_info.md5"), QVariant(hex(body, QCryptographicHash::Md5)));
    EXPECT_EQ(outcome.variable("file_info.sha1"), QVariant(hex(body, QCryptographicHash::Sha1)));
    EXPECT_EQ(outcome.variable("file_info.sha256"), QVariant(hex(body, QCryptographicHash::Sha256)));
    EXPECT_EQ(outcome.variable("file_info.file_size"), QVariant(quint64(body.size())));
    const quint64 uploaded = outcome.variable("file_info.upload_timestamp").toULongLong();
    EXPECT_GE(uploaded, before);
    EXPECT_GE(outcome.variable("file_info.start_time").toULongLong(), uploaded);
    EXPECT_EQ(outcome.variable("file_info.hash_time").typeId(), QMetaType::LongLong);
    EXPECT_FALSE(outcome.has("upload.resource"));
    EXPECT_FALSE(outcome.has("_transfer_not_completed"));
    EXPECT_FALSE(outcome.has("upload.error"));
    EXPECT_FALSE(outcome.has("upload.batch_linked"));

    // The stored file under the id holds the body.
    QVariantMap resource;
    QString error;
    ASSERT_TRUE(kernel.getResourcePath(outcome.variable("file_id").toString(), resource, error)) << error.toStdString();
    QFile stored(resource.value(QStringLiteral("resource_path")).toString());
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), body);
    EXPECT_EQ(heldFiles().size(), 1);

    const std::optional<tesk::core::ScanRequest> request = pending(dataId);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->size, quint64(body.size()));
    EXPECT_EQ(request->uploadTimestamp, uploaded);
    EXPECT_EQ(request->startTime, uploaded);
    EXPECT_EQ(request->duration, -1);
}

// The pending request after the upload.
enum class Pending { Kept, Updated, Removed };

struct FailureRow
{
    const char* name;
    Upload upload;
    Disk disk = Disk::Module;
    // Absent: nothing written.
    std::optional<QString> reason = std::nullopt;
    std::optional<int> code = std::nullopt;
    QString mark = QStringLiteral("default");
    bool replied = false;
    // The block left the channel to the later blocks.
    bool channelHeld = true;
    Pending pendingAfter = Pending::Removed;
    // The module holds the upload as a stored file.
    bool stored = false;
    std::set<int> logs = {};
    bool notCompleted = false;
};

void PrintTo(const FailureRow& row, std::ostream* os)
{
    *os << row.name;
}

class TransferBodyOutcomesIT : public TransferBodyIT, public ::testing::WithParamInterface<FailureRow>
{
};

TEST_P(TransferBodyOutcomesIT, FollowTheTableOfReasonsRepliesAndPendingRequests)
{
    const FailureRow& row = GetParam();
    Upload sent = row.upload;
    switch (row.disk) {
    case Disk::Module:
        break;
    case Disk::Missing:
        loader->setResourcesPath(path(QStringLiteral("missing")));
        break;
    case Disk::FullAtLength:
    case Disk::RoomForLength:
    case Disk::Small: {
        const std::optional<quint64> free = mountSmallDisk();
        if (!free)
            GTEST_SKIP() << "cannot mount a tmpfs here (the test needs root)";
        if (row.disk == Disk::Small) {
            ASSERT_GE(quint64(sent.body.size()), *free);
            break;
        }
        const quint64 length = row.disk == Disk::FullAtLength ? *free : *free - 1;
        sent.headers.emplace_back("content-length", std::to_string(length));
        break;
    }
    }
    const Outcome outcome = upload(sent);
    ASSERT_TRUE(outcome.run);
    EXPECT_EQ(outcome.run->mark, row.mark);
    // Invalid: not written.
    EXPECT_EQ(outcome.variable("upload.error"), row.reason ? QVariant(*row.reason) : QVariant());
    EXPECT_EQ(outcome.variable("upload.code"), row.code ? QVariant(*row.code) : QVariant());
    EXPECT_EQ(outcome.reply.has_value(), row.replied);
    if (outcome.reply) {
        EXPECT_EQ(outcome.reply->response().body(), "{\"data_id\":\"" + outcome.dataId().toStdString() + "\"}");
    }
    EXPECT_EQ(outcome.run->channelHeld, row.channelHeld);
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.has("_transfer_not_completed"), row.notCompleted);

    const std::optional<tesk::core::ScanRequest> request = pending(outcome.dataId());
    switch (row.pendingAfter) {
    case Pending::Removed:
        EXPECT_FALSE(request);
        break;
    case Pending::Kept:
        ASSERT_TRUE(request);
        EXPECT_EQ(request->size, 0u);
        break;
    case Pending::Updated:
        ASSERT_TRUE(request);
        EXPECT_EQ(request->size, quint64(sent.body.size()));
        break;
    }
    EXPECT_EQ(outcome.has("file_id"), row.stored);
    EXPECT_EQ(heldFiles().size(), row.stored ? 1 : 0) << heldFiles().join(QLatin1Char(' ')).toStdString();
    for (const int id : {3996, 3997, 4728, 3775, 3528, 4818})
        EXPECT_EQ(log.countId(quint64(id)), row.logs.count(id) ? 1 : 0) << id;
    // Every piece is asked for within the time the body has left, at most
    // the front-end time-out.
    const quint64 limit = std::min<quint64>((sent.timeLimit > 0 ? sent.timeLimit : 15 * 60) * 1000,
                                            sent.frontendTimeout > 0 ? quint64(sent.frontendTimeout) : 60000);
    for (const quint64 timeout : outcome.timeouts) {
        EXPECT_GT(timeout, 0u);
        EXPECT_LE(timeout, limit);
    }
    // Short pieces are asked for until the time is up.
    if (sent.slowFrom >= 0) {
        EXPECT_GT(outcome.pieces, sent.slowFrom);
    }
}

const QByteArray ONE_MIB(MIB, 'a');
const QByteArray ONE_MIB_AND_ONE(MIB + 1, 'b');
const QByteArray TWO_PIECES(MIB + MIB / 2, 'c');

INSTANTIATE_TEST_SUITE_P(
    Rows, TransferBodyOutcomesIT,
    ::testing::Values(
        FailureRow{"disk statistics unavailable", {"abc"}, Disk::Missing,
                   QStringLiteral("Failed to query free disk space"), 500, QStringLiteral("error"), false, true,
                   Pending::Kept, false, {4818}, true},
        FailureRow{"a content length equal to the free space", {"abc"}, Disk::FullAtLength,
                   QStringLiteral("INSUFFICIENT"), std::nullopt, QStringLiteral("default"), false, true,
                   Pending::Removed, false, {3996}, true},
        FailureRow{"a content length below the free space", {"abc"}, Disk::RoomForLength, std::nullopt,
                   std::nullopt, QStringLiteral("default"), true, false, Pending::Updated, true},
        FailureRow{"a declared size above max_size before any resource",
                   {"abc", {{"test.max_size", 1}}, {{"x-file-size", "1048577"}}}, Disk::Module,
                   QStringLiteral("SIZE"), std::nullopt, QStringLiteral("default"), false, true, Pending::Removed,
                   false, {}, true},
        FailureRow{"a declared size equal to max_size", {ONE_MIB, {{"test.max_size", 1}}, {{"x-file-size", "1048576"}}},
                   Disk::Module, std::nullopt, std::nullopt, QStringLiteral("default"), true, false,
                   Pending::Updated, true},
        FailureRow{"a running count of exactly max_size", {ONE_MIB, {{"test.max_size", 1}}}, Disk::Module,
                   std::nullopt, std::nullopt, QStringLiteral("default"), true, false, Pending::Updated, true},
        FailureRow{"one byte more aborts with SIZE", {ONE_MIB_AND_ONE, {{"test.max_size", 1}}}, Disk::Module,
                   QStringLiteral("SIZE"), std::nullopt, QStringLiteral("default"), false, true, Pending::Removed,
                   false, {4728, 3775}},
        FailureRow{"max_size 0 refuses the first byte", {"abc", {{"test.max_size", 0}}}, Disk::Module,
                   QStringLiteral("SIZE"), std::nullopt, QStringLiteral("default"), false, true, Pending::Removed,
                   false, {4728, 3775}},
        FailureRow{"max_size 0 takes an empty body", {"", {{"test.max_size", 0}}}, Disk::Module, std::nullopt,
                   std::nullopt, QStringLiteral("default"), true, false, Pending::Updated, true},
        FailureRow{"a client abort", [] {
                       Upload u{TWO_PIECES};
                       u.abortAt = 1;
                       return u;
                   }(),
                   Disk::Module, QStringLiteral("ABORTED"), std::nullopt, QStringLiteral("default"), false, true,
                   Pending::Removed, false, {4728, 3775}},
        FailureRow{"a chunked body within the free space", [] {
                       Upload u{TWO_PIECES};
                       u.chunked = true;
                       return u;
                   }(),
                   Disk::Module, std::nullopt, std::nullopt, QStringLiteral("default"), true, false,
                   Pending::Updated, true},
        FailureRow{"a chunked body that reaches the free space as it arrives", [] {
                       Upload u{QByteArray(2 * MIB + 1, 'd')};
                       u.chunked = true;
                       return u;
                   }(),
                   Disk::Small, QStringLiteral("INSUFFICIENT"), std::nullopt, QStringLiteral("default"), false,
                   true, Pending::Removed, false, {3996, 4728, 3775}},
        FailureRow{"a body that trickles past its time limit in short pieces", [] {
                       Upload u{TWO_PIECES};
                       u.slowFrom = 1;
                       u.timeLimit = 1;
                       u.frontendTimeout = 400;
                       return u;
                   }(),
                   Disk::Module, QStringLiteral("TIMEOUT"), std::nullopt, QStringLiteral("default"), false, true,
                   Pending::Removed, false, {3997, 4728, 3775}},
        FailureRow{"a synchronous scan gets no reply and keeps its channel", [] {
                       Upload u{"abc"};
                       u.url = "/file/sync";
                       return u;
                   }(),
                   Disk::Module, std::nullopt, std::nullopt, QStringLiteral("default"), false, true,
                   Pending::Updated, true},
        // The shipped upload answers once its request is stored.
        FailureRow{"an upload a later block answers gets no reply and keeps its channel", [] {
                       Upload u{"abc"};
                       u.url = "/file/later";
                       return u;
                   }(),
                   Disk::Module, std::nullopt, std::nullopt, QStringLiteral("default"), false, true,
                   Pending::Updated, true}),
    testsupport::rowName<FailureRow>);

TEST_F(TransferBodyIT, AFrontendTimeOutMidBodyClosesTheChannelAndFollowsError)
{
    const exchangetest::ScopedFrontendTimeout timeout(500);
    Upload silent{TWO_PIECES};
    silent.stallAt = 1;
    const Outcome outcome = upload(silent);
    ASSERT_TRUE(outcome.run);
    EXPECT_EQ(outcome.run->mark, QStringLiteral("error"));
    EXPECT_EQ(outcome.pieces, 2);
    EXPECT_FALSE(outcome.reply);
    EXPECT_TRUE(outcome.closed);
    EXPECT_FALSE(outcome.run->channelHeld);
    EXPECT_EQ(outcome.variable("_transfer_not_completed"), QVariant(true));
    EXPECT_FALSE(outcome.has("upload.error"));
    EXPECT_FALSE(outcome.has("upload.code"));
    // The request stays pending, untouched; the open resource is gone.
    const std::optional<tesk::core::ScanRequest> request = pending(outcome.dataId());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->size, 0u);
    EXPECT_TRUE(heldFiles().isEmpty()) << heldFiles().join(QLatin1Char(' ')).toStdString();
    const QList<QString> lines = log.linesWithId(4818);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Cannot read message from Frontend")));
}

TEST_F(TransferBodyIT, ABatchStillOpenTakesTheFileAndOneClosedMeanwhileGetsNoReplyButTheHashing)
{
    const QString open = openBatch();
    const Outcome linked = upload({"abc", {}, {{"batch", open.toStdString()}}});
    ASSERT_TRUE(linked.run);
    EXPECT_EQ(linked.variable("upload.batch_linked"), QVariant(true));
    EXPECT_FALSE(linked.has("batchAlreadyClosed"));
    ASSERT_TRUE(linked.reply);
    EXPECT_EQ(linked.reply->response().code(), 200);
    EXPECT_TRUE(pending(linked.dataId()));

    const QString closing = openBatch();
    Upload late{TWO_PIECES, {}, {{"batch", closing.toStdString()}}};
    late.hookAt = 1;
    late.hook = [&] {
        QString ignored;
        EXPECT_EQ(tesk::core::Batch::cancel(nullptr, closing, ignored), tesk::core::Batch::DONE);
    };
    const Outcome closed = upload(late);
    ASSERT_TRUE(closed.run);
    EXPECT_EQ(closed.run->mark, QStringLiteral("default"));
    EXPECT_FALSE(closed.reply);
    EXPECT_TRUE(closed.run->channelHeld);
    EXPECT_EQ(closed.variable("batchAlreadyClosed"), QVariant(true));
    EXPECT_FALSE(closed.has("upload.batch_linked"));
    EXPECT_FALSE(pending(closed.dataId()));
    EXPECT_EQ(closed.variable("file_info.sha256"), QVariant(hex(TWO_PIECES, QCryptographicHash::Sha256)));
    EXPECT_TRUE(closed.has("file_id"));
    const QList<QString> lines = log.linesWithId(3528);
    ASSERT_EQ(lines.size(), 1);
    for (const QString& part : {QStringLiteral("INFO"), QStringLiteral("Batch closed during file upload"), closing})
        EXPECT_TRUE(lines.first().contains(part)) << part.toStdString();
}

TEST_F(TransferBodyIT, AReplyThatCannotBeWrittenFollowsErrorWithoutHashingAndLeavesNoFile)
{
    Upload gone{"abc"};
    gone.refuseReply = true;
    const Outcome outcome = upload(gone);
    ASSERT_TRUE(outcome.run);
    EXPECT_EQ(outcome.run->mark, QStringLiteral("error"));
    EXPECT_FALSE(outcome.run->channelHeld);
    EXPECT_FALSE(outcome.has("file_id"));
    EXPECT_FALSE(outcome.has("file_info.md5"));
    EXPECT_FALSE(outcome.has("upload.error"));
    // The upload was recorded before the reply failed; the closed resource
    // goes with the run.
    const std::optional<tesk::core::ScanRequest> request = pending(outcome.dataId());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->size, 3u);
    EXPECT_TRUE(heldFiles().isEmpty()) << heldFiles().join(QLatin1Char(' ')).toStdString();
    // The channel's own failure (code 0) closes it without error variables.
    EXPECT_EQ(log.countId(4818), 1);
}

// The kernel answers the module never gives on demand, from the stand-in.
TEST_F(TransferBodyIT, KernelFailuresLeaveTheirReasonAndNoResource)
{
    ekmtest::FakeEkm fake;
    tesk::core::CoreEngineKernel standIn{QVariantMap()};
    standIn.init(fake.manager.get());
    services.add<tesk::core::CoreEngineKernel>(&standIn);
    fake.scriptCommand(1001, {{"rc", 0}, {"output", QVariantMap{{"resource_id", "r-9"}}}});
    fake.messages();

    fake.scriptCommand(1002, {{"rc", -1}, {"error", "disk full"}});
    const Outcome refused = upload({"abc"});
    ASSERT_TRUE(refused.run);
    EXPECT_EQ(refused.run->mark, QStringLiteral("default"));
    EXPECT_EQ(refused.variable("upload.error"), QVariant(QStringLiteral("UNKNOWN")));
    EXPECT_FALSE(refused.reply);
    EXPECT_FALSE(pending(refused.dataId()));
    QStringList commands;
    for (const QVariant& message : fake.messages())
        commands.append(message.toMap().value(QStringLiteral("mid")).toString());
    EXPECT_EQ(commands, (QStringList{"1001", "1002", "1003", "1004"}));

    fake.scriptCommand(1001, {{"rc", -1}, {"error", "no resource for you"}});
    const Outcome uncreated = upload({"abc"});
    ASSERT_TRUE(uncreated.run);
    EXPECT_EQ(uncreated.variable("upload.error"), QVariant(QStringLiteral("no resource for you")));
    EXPECT_EQ(uncreated.pieces, 0);
    EXPECT_FALSE(uncreated.has("upload.resource"));
    // Kept: the kernel, not the upload, failed.
    EXPECT_TRUE(pending(uncreated.dataId()));
    services.add<tesk::core::CoreEngineKernel>(&kernel);
}

// The main case as a client meets it: curl through Debian's nginx.
TEST_F(TransferBodyIT, ThroughNginxTheClientGetsTheDataIdAndTheAccessLogNamesIt)
{
    if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    tesk::workflow::WorkflowManager manager(factory.get());
    manager.setAddToContext({{"internal.body_transfer_chunk_size", 2}, {"test.max_size", 10}, {"test.skip_hash", false}});
    backendtest::ServedBackend served;
    ASSERT_EQ(served.create(&manager), QString());
    ASSERT_EQ(served.start(QStringLiteral("/transferbody/ready")), QString());

    Capture::instance().reset();
    const QByteArray body = ekmtest::randomBytes(5 * MIB, 55);
    const QString bodyPath = path(QStringLiteral("body.bin"));
    QFile file(bodyPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(body), body.size());
    file.close();
    const testsupport::HttpReply reply =
        testsupport::curl({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                           QLatin1Char('@') + bodyPath, QStringLiteral("-H"), QStringLiteral("x-file-size: 5242880"),
                           served.url(QStringLiteral("/file"))},
                          60);
    const std::optional<Captured> run = Capture::instance().wait();
    EXPECT_TRUE(served.stop());
    manager.waitForWorkflowsFinished();
    ASSERT_TRUE(run);
    const QString dataId = run->variables.value(QStringLiteral("data_id")).toString();
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, QByteArray("{\"data_id\":\"" + dataId.toLatin1() + "\"}"));
    EXPECT_EQ(run->mark, QStringLiteral("default"));
    EXPECT_EQ(run->variables.value(QStringLiteral("file_info.sha256")), QVariant(hex(body, QCryptographicHash::Sha256)));
    EXPECT_EQ(run->variables.value(QStringLiteral("file_info.md5")), QVariant(hex(body, QCryptographicHash::Md5)));
    EXPECT_EQ(run->variables.value(QStringLiteral("file_info.file_size")), QVariant(quint64(body.size())));

    // nginx writes the access log once the request is done.
    const QString line = QStringLiteral("\"POST /file HTTP/1.1\" 200");
    QString found;
    for (const QString& entry : served.log().split(QLatin1Char('\n'))) {
        if (entry.contains(line))
            found = entry;
    }
    EXPECT_TRUE(found.endsWith(QStringLiteral("data_id:") + dataId)) << served.log().toStdString();
    if (HasFailure())
        std::cerr << "nginx log:\n" << served.log().toStdString() << std::endl;
}

} // namespace transferbodyblock_it
