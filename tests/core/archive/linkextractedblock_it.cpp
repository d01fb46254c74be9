// "LinkExtracted" against requests cached by, and stored in, a real scan
// database.

#include "../coreblockrun.h"
#include "../ownscandb.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"

#include <gtest/gtest.h>

namespace linkextractedblock_it {

using tesk::Verdict;
using tesk::core::ScanRequest;

// All three values are read from variables. "finalize" is left out on purpose of the default run;
// link() adds it through its extra options.
const QVariantMap OPTIONS{{"archive", "&parent_archive_data_id"}, {"data_id", "&data_id"}, {"request_id", "&request_id"}};

// Each test stores requests with inserted(), runs the block with link(), and then checks three
// places: the link row, the cached requests and the calls the worker received.
class LinkExtractedBlockIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("linkextracted_it"), QStringLiteral("linkextracted-core")); }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        // The registry gets a plain pointer, so the base set-up must have created the database
        // before this line.
        services.add<tesk::core::ScanDb>(db.get());
        context.m_services = &services;
    }

    // With "cache" false the request exists in the database alone, which is how the tests tell a
    // lookup in memory from one in the tables.
    ScanRequest inserted(const QString& dataId, bool cache, const QString& type = QStringLiteral("extracted"))
    {
        ScanRequest request = testsupport::scanRequest(dataId, type);
        QString error;
        db->insertScanRequest(error, request, cache);
        // A non-fatal check, because the fatal assertions of gtest cannot be used in a function
        // that returns a value.
        EXPECT_EQ(error, QString());
        return request;
    }

    // Runs the block for the child of the archive; the transition it takes.
    bool link(const QString& archive, const ScanRequest& child, const QVariantMap& extra = {})
    {
        // The block is told the archive's data id but not its request id, which it has to find by
        // itself.
        context.m_variables = {{"parent_archive_data_id", archive},
                               {"data_id", child.dataId},
                               {"request_id", child.requestId}};
        QVariantMap options = OPTIONS;
        options.insert(extra);
        return coretest::startBlock(QStringLiteral("LinkExtracted"), options, context);
    }

    // The link row of the child's request: "(archive request id,clean)", or
    // empty when there is none.
    static QString linkOf(quint64 requestId)
    {
        // PostgreSQL writes a row as text in parentheses with booleans as t or f, so a clean link
        // to request 42 reads "(42,t)". The instance in the filter is the child's, not the
        // archive's.
        return sql(QStringLiteral("SELECT row(archive_request_id, clean)::text FROM scan.archive_link "
                                  "WHERE instance_id = %1 AND request_id = %2")
                       .arg(OWN)
                       .arg(requestId));
    }

    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(LinkExtractedBlockIT, AChildIsLinkedToItsCachedArchiveWithBothRequestIdsAndCounted)
{
    const ScanRequest archive = inserted(QStringLiteral("archive"), true, QStringLiteral("rest"));
    const ScanRequest child = inserted(QStringLiteral("child"), true);

    ASSERT_TRUE(link(archive.dataId, child));

    EXPECT_EQ(linkOf(child.requestId), QStringLiteral("(%1,t)").arg(archive.requestId));
    // Parent and count are checked in the cached requests, and then once more as calls that went
    // to the worker.
    EXPECT_EQ(cachedRequest(child.dataId)->parentDataId, archive.dataId);
    EXPECT_EQ(cachedRequest(archive.dataId)->extractedNum, 1);
    EXPECT_TRUE(worker->calls().contains(QStringLiteral("updateCachedParentDataId child %1 archive").arg(child.requestId)));
    EXPECT_TRUE(worker->calls().contains(QStringLiteral("increaseCachedExtractedNum archive")));

    // A text "true" is no finalize: the second child is linked and counted too.
    const ScanRequest second = inserted(QStringLiteral("second"), true);
    // A run that finalizes leaves the count alone, so the step from 1 to 2 shows that this one
    // linked as usual.
    ASSERT_TRUE(link(archive.dataId, second, {{"finalize", "true"}}));
    EXPECT_EQ(linkOf(second.requestId), QStringLiteral("(%1,t)").arg(archive.requestId));
    EXPECT_EQ(cachedRequest(archive.dataId)->extractedNum, 2);
}

// Finalizing is a second run for a child that is already linked: it may change the "clean" mark
// but must not count the child again.
TEST_F(LinkExtractedBlockIT, FinalizingMarksTheLinkUncleanOnlyForACachedChildThatIsNotClean)
{
    const ScanRequest archive = inserted(QStringLiteral("archive"), true, QStringLiteral("rest"));
    struct Case
    {
        const char* name;
        Verdict verdict;
        bool cached;
        QString clean;
    };
    // Of the three, the infected child that is still cached ends with "f". The uncached one keeps
    // "t" in spite of the same verdict.
    const Case cases[] = {
        {"infected", Verdict::Infected, true, QStringLiteral("f")},
        {"clean", Verdict::NoThreatDetected, true, QStringLiteral("t")},
        {"infected but not cached", Verdict::Infected, false, QStringLiteral("t")},
    };
    for (const Case& c : cases) {
        const ScanRequest child = inserted(QString::fromLatin1(c.name), c.cached);
        // The first run creates the link as clean, so an "f" found later can come from the
        // finalizing run alone.
        ASSERT_TRUE(link(archive.dataId, child));
        db->finishScanRequest(child.dataId, c.verdict, Verdict::InProgress);
        // The verdict of the uncached child is put straight into its row. The "t" expected for it
        // is thus due to the child not being cached and not to a verdict missing from the
        // database.
        if (!c.cached) {
            sql(QStringLiteral("UPDATE scan.file SET verdict = %1 WHERE request_id = %2")
                    .arg(int(c.verdict))
                    .arg(child.requestId));
        }
        // Taken after the first run, which has already counted this child.
        const int counted = cachedRequest(archive.dataId)->extractedNum;

        ASSERT_TRUE(link(archive.dataId, child, {{"finalize", true}})) << c.name;

        EXPECT_EQ(linkOf(child.requestId), QStringLiteral("(%1,%2)").arg(archive.requestId).arg(c.clean)) << c.name;
        EXPECT_EQ(cachedRequest(archive.dataId)->extractedNum, counted) << c.name;
    }
}

// The archive is stored without being cached, so its request id can come from the database only.
// Finding it there is enough to avoid warning 4227.
TEST_F(LinkExtractedBlockIT, AnArchiveNoLongerCachedStillHasItsChildrenLinkedToItsOwnRequest)
{
    const ScanRequest archive = inserted(QStringLiteral("archive"), false, QStringLiteral("rest"));
    const ScanRequest child = inserted(QStringLiteral("child"), true);
    testsupport::LogCapture log;

    ASSERT_TRUE(link(archive.dataId, child));

    EXPECT_EQ(linkOf(child.requestId), QStringLiteral("(%1,t)").arg(archive.requestId));
    EXPECT_EQ(cachedRequest(child.dataId)->parentDataId, archive.dataId);
    // Not cached, so not counted here.
    EXPECT_FALSE(worker->calls().contains(QStringLiteral("increaseCachedExtractedNum archive")));
    EXPECT_EQ(log.countId(4227), 0);
}

TEST_F(LinkExtractedBlockIT, AnArchiveTheDatabaseDoesNotHoldGetsNoLink)
{
    const ScanRequest child = inserted(QStringLiteral("child"), true);
    const ScanRequest other = inserted(QStringLiteral("other"), true);
    // A link made before stays as it was instead of turning into a link to
    // request 0.
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) VALUES (%1, %2, 42)")
            .arg(OWN)
            .arg(other.requestId));
    testsupport::LogCapture log;

    // An unknown archive does not fail the block: both runs take the true transition and leave a
    // warning.
    ASSERT_TRUE(link(QStringLiteral("unknown-archive"), child));
    ASSERT_TRUE(link(QStringLiteral("unknown-archive"), other));

    EXPECT_EQ(linkOf(child.requestId), QString());
    EXPECT_EQ(linkOf(other.requestId), QStringLiteral("(42,t)"));
    const QList<QString> warned = log.linesWithId(4227);
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(warned.size(), 2);
    EXPECT_TRUE(warned[0].contains(QStringLiteral("unknown-archive"))) << warned[0].toStdString();
    EXPECT_TRUE(warned[0].contains(QStringLiteral("child"))) << warned[0].toStdString();
    EXPECT_TRUE(warned[1].contains(QStringLiteral("other"))) << warned[1].toStdString();
    // The child still names its archive in memory.
    EXPECT_EQ(cachedRequest(child.dataId)->parentDataId, QStringLiteral("unknown-archive"));
}

// In a shared database the archive's request may be another instance's: the
// child links to it all the same, and the archive's listing holds the child.
TEST_F(LinkExtractedBlockIT, AnArchiveStoredByAnotherInstanceHasItsChildLinkedAndListed)
{
    // Has to differ from the fixture's own instance, or the archive would not be a foreign one.
    constexpr int OTHER_INSTANCE = 5;
    // The type is passed with its SQL quotes because it is used as an SQL expression.
    insertFile(700001, QStringLiteral("foreign-archive"), QStringLiteral("request_type"), QStringLiteral("'rest'"),
               OTHER_INSTANCE);
    const ScanRequest child = inserted(QStringLiteral("child"), true);
    testsupport::LogCapture log;

    ASSERT_TRUE(link(QStringLiteral("foreign-archive"), child));

    EXPECT_EQ(linkOf(child.requestId), QStringLiteral("(700001,t)"));
    EXPECT_EQ(testsupport::dataIdsOf(db->queryExtracted(QStringLiteral("foreign-archive"), 0, 10)),
              QStringList{child.dataId});
    EXPECT_EQ(log.countId(4227), 0);
}

// The text "12" could be converted to a number but is not taken as 12; like a missing id it ends
// up as request 0.
TEST_F(LinkExtractedBlockIT, ARequestIdThatIsNoNumberLinksRequestZero)
{
    const ScanRequest archive = inserted(QStringLiteral("archive"), true, QStringLiteral("rest"));
    const ScanRequest child = inserted(QStringLiteral("child"), true);
    for (const QVariant& value : {QVariant(QStringLiteral("12")), QVariant()}) {
        // Both values lead to the same row for request 0, so a row left by the first would hide a
        // missing one in the second.
        sql(QStringLiteral("DELETE FROM scan.archive_link"));
        // Set by hand, because link() puts in the child's numeric request id.
        context.m_variables = {{"parent_archive_data_id", archive.dataId}, {"data_id", child.dataId}};
        if (value.isValid())
            context.m_variables.insert("request_id", value);
        ASSERT_TRUE(coretest::startBlock(QStringLiteral("LinkExtracted"), OPTIONS, context));
        EXPECT_EQ(linkOf(0), QStringLiteral("(%1,t)").arg(archive.requestId));
    }
}

} // namespace linkextractedblock_it
