// "SanitizedWebHook" against the real scan database, outputs placed in the
// real sanitized-output store and the upload responder posting to a
// loopback receiver: which outcome goes out, with which headers and body,
// and what is stored on the file's request.

#include "core/webhook/sanitizedwebhookblock.h"

#include "../coreblockrun.h"
#include "../outputstores.h"
#include "../ownscandb.h"
#include "webhooktestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "core/webhook/sanitizedwebhookresponser.h"
#include "support/eventloopwait.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <sys/syscall.h>
#include <unistd.h>

namespace sanitizedwebhookblock_it {

namespace {

using webhooktest::Receiver;
using webhooktest::Running;

const QByteArray OUTPUT = "%PDF-1.4\nthe sanitized copy\n";

// File access on this thread as another account, so that a file of mode
// 0000 is unreadable even to a test that runs as root; restored at the end.
class ThreadFileAccount
{
public:
    explicit ThreadFileAccount(uid_t uid) { ::syscall(SYS_setfsuid, uid); }
    ~ThreadFileAccount() { ::syscall(SYS_setfsuid, 0); }
    // An id that is no account's leaves the setting and answers it.
    static uid_t current() { return uid_t(::syscall(SYS_setfsuid, -1)); }
};

class SanitizedWebhookIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("sanitizedwebhook_it"), QStringLiteral("sanitizedwebhook-core"));
    }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        registry.add(db.get());
        ASSERT_EQ(stores.start(registry, registry, setup), QString());
        registry.add<tesk::core::SanitizedWebhookResponser>(responder.responder.get());
    }

    void TearDown() override
    {
        responder.destroy();
        stores.stop();
    }

    // A finished file of this instance with the actions it ran and failed.
    static void insertRequest(quint64 requestId, const QString& dataId, const QString& ran, const QString& failed,
                              bool skipHash = false)
    {
        insertFile(requestId, dataId, QStringLiteral("request_type, action_ran, action_failed, is_skip_hash"),
                   QStringLiteral("'rest', '%1', '%2', %3").arg(ran, failed, skipHash ? "true" : "false"));
    }

    // The request's output written whole into the store under the name, as
    // the sanitization step writes it; its signature.
    QString storeOutput(quint64 requestId, const QString& name)
    {
        tesk::core::SanitizedFile record;
        record.requestId = requestId;
        record.fileName = name;
        record.convertedTo = QStringLiteral("pdf");
        record.signature = QStringLiteral("%1").arg(requestId, 64, 10, QLatin1Char('0'));
        const QString owner = QStringLiteral("writer");
        bool exists = false;
        EXPECT_TRUE(stores.sanitized->addFile(record, owner, exists));
        EXPECT_TRUE(stores.sanitized->addToFile(record.signature, owner, OUTPUT));
        EXPECT_TRUE(stores.sanitized->finalizeFile(record.signature, owner));
        return record.signature;
    }

    bool run(const QString& url, const QString& dataId)
    {
        tesk::workflow::WorkflowContext context;
        context.m_services = &registry;
        context.insert(QStringLiteral("data_id"), dataId);
        return coretest::startBlock(QStringLiteral("SanitizedWebHook"), {{"url", url}, {"data_id", "&data_id"}},
                                    context);
    }

    // The receiver's only request once it is there.
    static std::optional<testsupport::TestRequest> delivered(const Receiver& receiver)
    {
        if (!testsupport::spinUntil([&] { return receiver.requestCount() > 0; }, webhooktest::waitMs))
            return std::nullopt;
        EXPECT_EQ(receiver.requestCount(), 1);
        return receiver.requests().first();
    }

    // The file's stored sanitized-callback status and retry count.
    static QString stored(const QString& dataId)
    {
        return sql(QStringLiteral("SELECT sanitized_callback_status || '/' || sanitized_callback_retry "
                                  "FROM scan.file WHERE data_id = '%1'")
                       .arg(dataId));
    }

    coretest::OutputStores stores;
    Running<tesk::core::SanitizedWebhookResponser> responder{webhooktest::settings(0, 100, 100)};
    testsupport::LogCapture log;
};

TEST_F(SanitizedWebhookIT, TheActionsChooseTheOutcomeAndAStoredOutputGoesAsTheBody)
{
    const QString SIGNED = QStringLiteral("signature");
    const struct
    {
        const char* what;
        QString ran;
        QString failed;
        bool skipHash;
        bool output;
        const char* outcome;
        // The stored signature for SIGNED; none: no such header.
        std::optional<QString> hash;
        bool withBody;
    } rows[] = {
        {"sanitized, output stored", "Sanitized", "", false, true, "Sanitized", SIGNED, true},
        {"partially wins over sanitized", "Sanitized | Sanitized Partially", "", false, true, "Sanitized Partially",
         SIGNED, true},
        {"skipped wins over a failure; the output stays home", "Sanitization Skipped", "Sanitization Failed", false,
         true, "Sanitization Skipped", QString(), false},
        {"no action at all", "", "", false, false, "Sanitization Not Configured", QString(), false},
        {"encryption timed out alone", "Quarantined", "Encryption Timed Out", false, false, "Encryption Timed Out",
         QString(), false},
        {"a request that skipped hashing", "Sanitized", "", true, true, "Sanitized", QString(), true},
        {"an output removed from the store", "Sanitized", "", false, false, "Sanitized File Removed", std::nullopt,
         false},
    };
    quint64 requestId = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const QString dataId = QStringLiteral("san-%1").arg(++requestId);
        insertRequest(requestId, dataId, row.ran, row.failed, row.skipHash);
        const QString signature = row.output ? storeOutput(requestId, QStringLiteral("my filé.pdf")) : QString();
        Receiver receiver({200});
        ASSERT_TRUE(run(receiver.url(), dataId));
        const std::optional<testsupport::TestRequest> sent = delivered(receiver);
        ASSERT_TRUE(sent);
        const auto& headers = sent->headers;
        EXPECT_EQ(sent->method, "POST");
        EXPECT_EQ(headers.value("dataid"), dataId.toUtf8());
        EXPECT_EQ(headers.value("sanitization-result"), row.outcome);
        EXPECT_EQ(headers.contains("sanitized-file-hash"), row.hash.has_value());
        if (row.hash) {
            EXPECT_EQ(headers.value("sanitized-file-hash"), (*row.hash == SIGNED ? signature : *row.hash).toUtf8());
        }
        if (row.withBody) {
            EXPECT_EQ(sent->body, OUTPUT);
            EXPECT_EQ(headers.value("content-length"), QByteArray::number(OUTPUT.size()));
            EXPECT_EQ(headers.value("content-disposition"), R"(attachment; filename="my%20fil%C3%A9.pdf")");
            EXPECT_EQ(headers.value("content-type"), "application/pdf");
        } else {
            EXPECT_EQ(sent->body, QByteArray());
            EXPECT_FALSE(headers.contains("content-disposition"));
            EXPECT_FALSE(headers.contains("content-type"));
        }
        ASSERT_TRUE(testsupport::spinUntil([&] { return stored(dataId) == "200/0"; }, webhooktest::waitMs))
            << stored(dataId).toStdString();
    }
}

TEST_F(SanitizedWebhookIT, AReplayStartingFromTwoRetriesNumbersItsRetriesFromThree)
{
    Running<tesk::core::SanitizedWebhookResponser> retrying(webhooktest::settings(3, 100, 100));
    registry.add<tesk::core::SanitizedWebhookResponser>(retrying.responder.get());
    insertRequest(1, QStringLiteral("replayed"), QStringLiteral("Sanitized"), QString());
    storeOutput(1, QStringLiteral("replayed.pdf"));
    Receiver receiver({503, 200});
    EXPECT_TRUE(tesk::core::SanitizedWebHookBlock::doSanitizationWebhook(&registry, receiver.url(),
                                                                         QStringLiteral("replayed"), 2));
    ASSERT_TRUE(testsupport::spinUntil([] { return stored(QStringLiteral("replayed")) == "200/3"; },
                                       webhooktest::waitMs))
        << stored(QStringLiteral("replayed")).toStdString();
    ASSERT_EQ(receiver.requestCount(), 2);
    // The retry uploads the whole file again.
    EXPECT_EQ(receiver.requests().last().body, OUTPUT);
    retrying.destroy();
    registry.add<tesk::core::SanitizedWebhookResponser>(responder.responder.get());
}

TEST_F(SanitizedWebhookIT, AnUnknownDataIdEndsOnTheErrorTransitionWithoutSending)
{
    Receiver receiver({200});
    EXPECT_FALSE(run(receiver.url(), QStringLiteral("nowhere")));
    const QList<QString> lines = log.linesWithId(4519);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("failed to get current request, dataId='nowhere'")) << lines.first().toStdString();
    EXPECT_EQ(receiver.requestCount(), 0);
}

TEST_F(SanitizedWebhookIT, AStoredOutputThatCannotBeOpenedSendsAndStoresNothing)
{
    insertRequest(1, QStringLiteral("locked"), QStringLiteral("Sanitized"), QString());
    storeOutput(1, QStringLiteral("locked.pdf"));
    // The record names a file only its owner may read, in a folder anyone
    // may enter: the store finds it, the account below cannot open it.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7755)));
    const QString path = folder.filePath(QStringLiteral("locked.pdf"));
    QFile locked(path);
    ASSERT_TRUE(locked.open(QIODevice::WriteOnly));
    locked.write(OUTPUT);
    locked.close();
    ASSERT_TRUE(locked.setPermissions(QFileDevice::Permissions()));
    sql(QStringLiteral("UPDATE sanitized.file SET path = '%1' WHERE request_id = 1").arg(path));

    Receiver receiver({200});
    bool result = false;
    {
        const ThreadFileAccount nobody(65534);
        ASSERT_EQ(ThreadFileAccount::current(), 65534u);
        result = run(receiver.url(), QStringLiteral("locked"));
    }
    EXPECT_TRUE(result);
    const QList<QString> lines = log.linesWithId(4520);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Can't open sanitized file, path='%1'").arg(path)))
        << lines.first().toStdString();
    // A delivery queued for it would arrive before this one.
    insertRequest(2, QStringLiteral("open"), QString(), QString());
    Receiver later({200});
    ASSERT_TRUE(run(later.url(), QStringLiteral("open")));
    ASSERT_TRUE(delivered(later));
    EXPECT_EQ(receiver.requestCount(), 0);
    EXPECT_EQ(stored(QStringLiteral("locked")), "0/0");
}

} // namespace

} // namespace sanitizedwebhookblock_it
