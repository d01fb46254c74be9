// The batch blocks of a hub deployment's instance against the test Redis
// server: linking a file to a batch the shared cache keeps, and reporting a
// finished file there in database mode 2 (and to this instance's registry in
// mode 1), beside a started scan database.

#include "../coreblockrun.h"
#include "../ownscandb.h"
#include "../scandbtestaccess.h"
#include "../sharedcache/sharedcacheclient.h"

#include "common/extension/cshrdwire.h"
#include "common/foundation/logtestsupport.h"
#include "core/batch/batch.h"
#include "core/scandb/scanrequest.h"

#include <QtCore/QUuid>

#include <gtest/gtest.h>

namespace sharedbatch_it {

namespace {

using tesk::Verdict;
using tesk::core::Batch;
namespace field = tesk::cshrd::field;

// Id128 gives 32 hex digits without braces or dashes. A new id per call keeps the keys on the
// Redis server from colliding between tests.
QString newId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// A value with "&" refers to a context variable: the option "batch_id" reads the variable "batch".
// "output" holds the plain name of the variable that the block sets, so the tests look for
// "linked".
const QVariantMap LINK_OPTIONS{{"data_id", "&data_id"}, {"batch_id", "&batch"}, {"output", "linked"}};

// Holds two registries over the same scan database and the same shared cache. They differ only in
// the configuration, so a test picks the database mode by the registry it hands to run().
class SharedBatchBlocksCshrdIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("sharedbatch_it"), QStringLiteral("sharedbatch-core")); }

    void SetUp() override
    {
        // The base class comes first, because the registries below take the scan database it
        // provides.
        OwnScanDbIT::SetUp();
        ASSERT_TRUE(shared.start());
        modeTwo = testsupport::coreConfigOf(files, coreName, 2);
        instance.add(db.get());
        instance.add(modeTwo.get());
        instance.add(&shared.cache);
        registry.add(db.get());
        registry.add(&shared.cache);
    }

    void TearDown() override
    {
        // A batch id can live in two places: as a key on the Redis server and in the process-wide
        // registry behind Batch. Both outlast the fixture, so both are cleared. Most ids were
        // never put in the registry, which is why the outcome of cancel is ignored.
        for (const QString& id : m_batches) {
            shared.cache.removeCachingKey(field::batchKeyPrefix() + id);
            QString ignored;
            Batch::cancel(nullptr, id, ignored);
        }
    }

    // A shared batch as the hub writes it when it opens it (or closes it).
    QString sharedBatch(bool open = true)
    {
        const QString batchId = newId();
        // Noted before the write, so that TearDown removes the key even when the insert reports a
        // failure.
        m_batches.append(batchId);
        // A new batch reads "0|0|255|0" through fields(). The verdict keeps its 255 through a link
        // and changes with the first finished file.
        EXPECT_TRUE(shared.cache.insertCachingValues(field::batchKeyPrefix() + batchId,
                                                     {{field::batchOpen(), open ? 1 : 0},
                                                      {field::batchPending(), 0},
                                                      {field::batchHasFiles(), 0},
                                                      {field::batchVerdict(), 255},
                                                      {field::batchPriority(), 255},
                                                      {field::batchBlocked(), 0}}));
        return batchId;
    }

    // pending|has_files|verdict|blocked of the shared batch.
    QString fields(const QString& batchId)
    {
        // Asks the cache anew on each call, so a test sees what the block wrote there and not a
        // copy held by the client. The values come back in the order of the names asked for.
        return shared.cache
            .getCachingValues(field::batchKeyPrefix() + batchId,
                              {field::batchPending(), field::batchHasFiles(), field::batchVerdict(),
                               field::batchBlocked()})
            .join(QLatin1Char('|'));
    }

    // A file request of this instance in the scan database's cache.
    QString cachedFile()
    {
        // A refused link takes the request out of the scan database's cache, so each link needs a
        // file of its own.
        tesk::core::ScanRequest file;
        file.requestType = QStringLiteral("batched");
        file.dataId = newId();
        QString error;
        db->insertScanRequest(error, file, true);
        EXPECT_EQ(error, QString());
        return file.dataId;
    }

    // Each run gets a new context, so a variable found in the result was either passed in or set
    // by this block. The block itself has to succeed: a refused link shows in the variables, not
    // in a failed start.
    QVariantMap run(const QString& type, const QVariantMap& options, const QVariantMap& variables,
                    tesk::ServiceRegistry& services)
    {
        tesk::workflow::WorkflowContext context;
        context.m_services = &services;
        context.m_variables = variables;
        EXPECT_TRUE(coretest::startBlock(type, options, context)) << type.toStdString();
        return context.m_variables;
    }

    coretest::SharedCacheClient shared;
    // Declared before the registry that holds a plain pointer to it, so it is destroyed after that
    // registry.
    std::unique_ptr<tesk::core::CoreConfigLoader> modeTwo;
    // An instance in database mode 2; the fixture's registry is of mode 1.
    tesk::ServiceRegistry instance;
    QStringList m_batches;
};

TEST_F(SharedBatchBlocksCshrdIT, AFileIsLinkedToAnOpenSharedBatchAndRefusedByAClosedOrMissingOne)
{
    struct Case
    {
        const char* what;
        QString batch;
        bool linked;
        // The shared batch's pending|has_files|verdict|blocked after the
        // link; null: none.
        QString after;
    };
    // The batches are written while this table is built, so they exist before the first case runs.
    // The last id is never written to the cache and has no fields to compare.
    const Case cases[] = {
        {"an open batch", sharedBatch(), true, "1|1|255|0"},
        {"a closed batch", sharedBatch(false), false, "0|0|255|0"},
        {"a batch the cache does not hold", newId(), false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString fileId = cachedFile();
        // A new capture for each case, so the lines counted below belong to this link alone.
        testsupport::LogCapture capture;
        const QVariantMap after = run(QStringLiteral("LinkFileToSharedBatch"), LINK_OPTIONS,
                                      {{"data_id", fileId}, {"batch", c.batch}}, instance);
        if (!c.after.isNull()) {
            EXPECT_EQ(fields(c.batch), c.after);
        }
        // An invalid QVariant means that the variable is not there at all. The block sets one of
        // the two variables and leaves the other out; it does not set it to false.
        EXPECT_EQ(after.value(QStringLiteral("linked")), c.linked ? QVariant(true) : QVariant());
        EXPECT_EQ(after.value(QStringLiteral("batchAlreadyClosed")), c.linked ? QVariant() : QVariant(true));
        // A linked file stays in the scan database's cache, a refused one is removed from it.
        EXPECT_EQ(tesk::core::ScanDbTestAccess::cachedIds(*db).contains(fileId), c.linked);
        const QList<QString> lines = capture.linesWithId(5117);
        ASSERT_EQ(lines.size(), c.linked ? 0 : 1);
        if (!c.linked) {
            EXPECT_TRUE(lines.first().contains(QStringLiteral("Batch closed during file upload, batch_id='%1', "
                                                              "data_id='%2'")
                                                   .arg(c.batch, fileId)))
                << lines.first().toStdString();
        }
    }
    // No batch: nothing linked, nothing written.
    const QVariantMap none =
        run(QStringLiteral("LinkFileToSharedBatch"), LINK_OPTIONS, {{"data_id", cachedFile()}, {"batch", ""}}, instance);
    EXPECT_FALSE(none.contains(QStringLiteral("linked")));
    EXPECT_FALSE(none.contains(QStringLiteral("batchAlreadyClosed")));
}

// A cache that cannot be asked must not cost the file: the block sets "linked", logs 5091 and does
// not report the batch as closed.
TEST_F(SharedBatchBlocksCshrdIT, ACacheThatFailsTheCallCountsTheFileAsLinked)
{
    // A client whose module is not loaded: every call fails.
    tesk::core::RedisManager unreachable{{}};
    tesk::ServiceRegistry failing;
    failing.add(db.get());
    failing.add(modeTwo.get());
    failing.add(&unreachable);
    // Closed on purpose: a cache that answered would refuse this link, as the test above shows, so
    // "linked" can come only from the failed call.
    const QString batchId = sharedBatch(false);
    testsupport::LogCapture capture;
    const QVariantMap after = run(QStringLiteral("LinkFileToSharedBatch"), LINK_OPTIONS,
                                  {{"data_id", cachedFile()}, {"batch", batchId}}, failing);
    EXPECT_EQ(after.value(QStringLiteral("linked")), QVariant(true));
    EXPECT_FALSE(after.contains(QStringLiteral("batchAlreadyClosed")));
    EXPECT_EQ(capture.countId(5091), 1);
    EXPECT_EQ(capture.countId(5117), 0);
}

TEST_F(SharedBatchBlocksCshrdIT, AFinishedFileIsReportedToTheSharedBatchInModeTwoAndToTheRegistryInModeOne)
{
    // One id in both places: the mode alone decides which one counts the file.
    const QString batchId = sharedBatch();
    // The registry gets one link and the shared batch two, which gives the shared batch a file for
    // each of the two mode 2 reports below.
    Batch::cacheBatch(batchId, Verdict::InProgress);
    ASSERT_EQ(Batch::fileLinkToBatch(batchId), Batch::DONE);
    ASSERT_NE(shared.cache.fileLinkToBatch(batchId), 0);
    ASSERT_NE(shared.cache.fileLinkToBatch(batchId), 0);
    const QVariantMap options{{"batch_id", "&batch"}, {"file_allowed", "&allowed"}, {"file_verdict", "&verdict"}};

    testsupport::LogCapture capture;
    run(QStringLiteral("SetFileDoneInBatch"), options, {{"batch", batchId}, {"allowed", false}, {"verdict", 2}},
        instance);
    // Pending falls from 2 to 1, the verdict goes from 255 to 2 and blocked from 0 to 1.
    EXPECT_EQ(fields(batchId), "1|1|2|1");
    // An allowed file after a blocked one changes nothing but the count.
    run(QStringLiteral("SetFileDoneInBatch"), options, {{"batch", batchId}, {"allowed", true}, {"verdict", 1}},
        instance);
    // Pending falls from 1 to 0. The verdict stays 2 although this file brought 1, and blocked
    // stays 1 although this file was allowed.
    EXPECT_EQ(fields(batchId), "0|1|2|1");
    EXPECT_EQ(capture.countId(9172), 0);
    QString error;
    // The registry still waits for its one linked file, so the close changes nothing. It would
    // answer DONE, as it does at the end, had a mode 2 report been counted here too.
    EXPECT_EQ(Batch::close(db.get(), batchId, error), Batch::UNCHANGED);

    // The same block with the mode 1 registry: the shared batch keeps its fields, and the
    // registry's batch can now be closed.
    run(QStringLiteral("SetFileDoneInBatch"), options, {{"batch", batchId}, {"allowed", false}, {"verdict", 1}},
        registry);
    EXPECT_EQ(fields(batchId), "0|1|2|1");
    ASSERT_EQ(Batch::close(db.get(), batchId, error), Batch::DONE);
}

} // namespace

} // namespace sharedbatch_it
