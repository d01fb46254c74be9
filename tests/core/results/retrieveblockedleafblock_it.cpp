// The blocked-leaf query against the real scan database: requests, their
// extracted files and the links between them written as SQL rows.

#include "core/results/retrieveblockedleafblock.h"

#include "childqueriestestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "core/results/blockedleaffilesretriever.h"
#include "support/qtprinters.h"

#include <QtCore/QSet>

#include <gtest/gtest.h>

namespace retrieveblockedleafblock_it {

namespace {

using childquerytest::Caller;
using childquerytest::sameJson;

const QString OUTER = QStringLiteral("outer-10");
constexpr quint64 OUTER_ID = 10;

class RetrieveBlockedLeafIT : public childquerytest::ChildQueryIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("blockedleaf_it"), QStringLiteral("blockedleaf-core"));
    }

    // A submitted file of the owner, finished and blocked as Infected
    // unless the columns say otherwise.
    static void insertSubmitted(const QString& name, const QString& columns = QStringLiteral("verdict, duration"),
                                const QString& values = QStringLiteral("1, 10"), quint32 owner = 0)
    {
        insertFile(OUTER_ID, OUTER, QStringLiteral("request_type, display_name, user_id, ") + columns,
                   QStringLiteral("'rest', '%1', %2, ").arg(name).arg(owner) + values);
    }

    // A finished file extracted from the archive, blocked as Infected or
    // allowed, named after its request id unless a name is given.
    static void insertChild(quint64 archive, quint64 id, bool blocked, const QString& name = QString())
    {
        insertExtracted(archive, id, QStringLiteral("file-%1").arg(id),
                        QStringLiteral("display_name, blocked, verdict, blocked_reason, duration"),
                        QStringLiteral("'%1', %2, %3, '%4', 5")
                            .arg(name.isEmpty() ? QStringLiteral("f%1").arg(id) : name,
                                 blocked ? QStringLiteral("true") : QStringLiteral("false"),
                                 blocked ? QStringLiteral("1") : QStringLiteral("0"),
                                 blocked ? QStringLiteral("[1]") : QStringLiteral("[]")));
    }

    // count blocked leaves with request ids from first on, extracted from
    // the archive.
    static void insertBlockedLeaves(quint64 archive, quint64 first, int count)
    {
        sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type, display_name, "
                           "blocked, verdict, duration) SELECT %1, g, 'file-' || g, 'extracted', 'f' || g, true, 1, 5 "
                           "FROM generate_series(%2, %3) g; "
                           "INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                           "SELECT %1, g, %4 FROM generate_series(%2, %3) g")
                .arg(OWN)
                .arg(first)
                .arg(first + quint64(count) - 1)
                .arg(archive));
    }

    bool run(const QString& dataId, const Caller& caller = Caller::anyone())
    {
        return ChildQueryIT::run(QStringLiteral("RetrieveBlockedLeaf"), dataId, {}, caller);
    }

    qint64 total() const { return result().value(QStringLiteral("total")).toLongLong(); }
    bool limitReached() const { return result().value(QStringLiteral("limit_reached")).toBool(); }
};

TEST_F(RetrieveBlockedLeafIT, ABlockedFileWithoutBlockedChildrenIsItsOwnLeaf)
{
    insertSubmitted(QStringLiteral("evil.exe"),
                    QStringLiteral("verdict, duration, blocked_reason, filetype_details, action_ran, action_failed"),
                    QStringLiteral("1, 10, '[1, 8]', '{\"filetype_info\": {\"type\": \"EXE\"}}', 'Quarantined', "
                                   "'Sanitization Failed'"));
    insertChild(OUTER_ID, 11, false);

    ASSERT_TRUE(run(OUTER));
    EXPECT_FALSE(has(QStringLiteral("err")));
    EXPECT_TRUE(sameJson(result(), R"({"total": 1, "limit_reached": false, "details": [
        {"data_id": "outer-10", "parent_id": "", "display_name": "evil.exe", "path": "evil.exe",
         "blocked_reasons": ["Infected", "Blacklisted"], "verdicts": ["Infected"], "file_type": "EXE",
         "process_info": {"post_processing": {"actions_ran": "Quarantined",
                                              "actions_failed": "Sanitization Failed"}}}]})"));
}

TEST_F(RetrieveBlockedLeafIT, AFinishedAllowedRequestHasNoLeaves)
{
    insertSubmitted(QStringLiteral("outer.zip"), QStringLiteral("verdict, duration, blocked"),
                    QStringLiteral("0, 10, false"));
    // A blocked child cannot make an allowed archive blocked.
    insertChild(OUTER_ID, 11, true);

    ASSERT_TRUE(run(OUTER));
    EXPECT_TRUE(sameJson(result(), R"({"total": 0, "limit_reached": false, "details": []})"));
}

TEST_F(RetrieveBlockedLeafIT, LeavesOfNestedArchivesCarryTheirPathAndTheirOwnArchive)
{
    insertSubmitted(QStringLiteral("outer.zip"));
    insertChild(OUTER_ID, 11, true, QStringLiteral("inner.zip"));
    insertChild(11, 12, true, QStringLiteral("evil.exe"));
    insertChild(11, 13, false, QStringLiteral("clean.txt"));
    insertChild(11, 14, true, QStringLiteral("bad.doc"));
    insertChild(OUTER_ID, 15, true, QStringLiteral("top.js"));
    insertChild(OUTER_ID, 16, false, QStringLiteral("readme.txt"));

    ASSERT_TRUE(run(OUTER));
    EXPECT_EQ(total(), 3);
    EXPECT_FALSE(limitReached());
    EXPECT_EQ(listed(), (QStringList{"file-12", "file-14", "file-15"}));
    EXPECT_EQ(listed(QStringLiteral("path")),
              (QStringList{"outer.zip/inner.zip/evil.exe", "outer.zip/inner.zip/bad.doc", "outer.zip/top.js"}));
    EXPECT_EQ(listed(QStringLiteral("parent_id")), (QStringList{"file-11", "file-11", "outer-10"}));
    EXPECT_TRUE(sameJson(details().value(0).toMap().value(QStringLiteral("blocked_reasons")), R"(["Infected"])"));
}

TEST_F(RetrieveBlockedLeafIT, AtMostAHundredLeavesAreListedAndTheLimitIsToldOnlyWhenMoreExist)
{
    struct Case
    {
        const char* what;
        // Leaves directly in the request, then in each of two inner archives.
        int direct;
        int nested;
        qint64 total;
        bool limited;
    };
    const Case cases[] = {
        {"150 leaves", 150, 0, 100, true},
        {"exactly 100 leaves", 100, 0, 100, false},
        {"99 leaves", 99, 0, 99, false},
        {"two archives of 60 leaves", 0, 60, 100, true},
        {"two archives of 50 leaves", 0, 50, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* table : {"scan.file", "scan.archive_link"})
            sql(QStringLiteral("DELETE FROM ") + QLatin1String(table));
        insertSubmitted(QStringLiteral("outer.zip"));
        if (c.direct > 0)
            insertBlockedLeaves(OUTER_ID, 1000, c.direct);
        if (c.nested > 0) {
            insertChild(OUTER_ID, 11, true);
            insertChild(OUTER_ID, 12, true);
            insertBlockedLeaves(11, 1000, c.nested);
            insertBlockedLeaves(12, 2000, c.nested);
        }
        ASSERT_TRUE(run(OUTER));
        EXPECT_EQ(total(), c.total);
        EXPECT_EQ(details().size(), c.total);
        EXPECT_EQ(limitReached(), c.limited);
        // The lowest request ids first, each leaf once.
        const QStringList leaves = listed();
        EXPECT_EQ(leaves.value(0), QStringLiteral("file-1000"));
        EXPECT_EQ(QSet<QString>(leaves.cbegin(), leaves.cend()).size(), c.total);
    }
}

TEST_F(RetrieveBlockedLeafIT, OnlyAFinishedFileTheCallerMaySeeIsAnswered)
{
    insertSubmitted(QStringLiteral("outer.zip"), QStringLiteral("verdict, duration"), QStringLiteral("1, 10"), 7);
    insertFile(20, QStringLiteral("running"), QStringLiteral("request_type, user_id, verdict"),
               QStringLiteral("'rest', 7, 255"));
    // Decided, but its processing time is not recorded yet.
    insertFile(21, QStringLiteral("unfinished"), QStringLiteral("request_type, user_id, verdict"),
               QStringLiteral("'rest', 7, 1"));
    insertBatch(30, QStringLiteral("batch"), QStringLiteral("duration, verdict, open"), QStringLiteral("10, 1, false"));
    const QStringList selfOnly{QStringLiteral("selfonly")};
    const Caller stranger{8, QStringList()};
    struct Case
    {
        const char* what;
        QString dataId;
        Caller caller;
        QString error;
        bool warned;
    };
    const Case cases[] = {
        {"the owner with selfonly", OUTER, Caller{7, selfOnly}, {}, false},
        {"another user with selfonly", OUTER, Caller{8, selfOnly}, "PERMISSION", false},
        {"no user with selfonly", OUTER, Caller{QVariant(), selfOnly}, "PERMISSION", false},
        {"a stranger", OUTER, stranger, "PERMISSION", false},
        {"another user who may read their own", OUTER, Caller{8, QStringList{"read"}}, "PERMISSION", false},
        {"another user who may read anyone's", OUTER, Caller{8, QStringList{"anyone"}}, {}, false},
        {"a stranger on a file in progress", "running", stranger, "IN_PROGRESS", false},
        {"a stranger on an unfinished file", "unfinished", stranger, "IN_PROGRESS", false},
        {"a batch", "batch", Caller::anyone(), "INVALID", true},
        {"an unknown data id", "unknown", stranger, "INVALID", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        EXPECT_EQ(run(c.dataId, c.caller), c.error.isEmpty());
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(has(QStringLiteral("result")), c.error.isEmpty());
        const QStringList warned = childquerytest::workflowWarnings(log.sync());
        if (c.warned) {
            ASSERT_EQ(warned.size(), 1);
            EXPECT_TRUE(warned.first().contains(
                QStringLiteral("Failed to retrieve blocked leaf files. Scan request not found or invalid, "
                               "data_id='%1' [msgid: 4841]")
                    .arg(c.dataId)))
                << warned.first().toStdString();
        } else {
            EXPECT_EQ(warned, QStringList());
        }
    }
}

TEST_F(RetrieveBlockedLeafIT, AQueryFailingOnTheWayKeepsNothing)
{
    insertSubmitted(QStringLiteral("outer.zip"));
    insertChild(OUTER_ID, 11, true, QStringLiteral("inner.zip"));
    insertChild(11, 12, true);
    struct Case
    {
        const char* what;
        const char* breakIt;
        const char* mendIt;
        const char* reason;
        // The archive whose children query failed; 0: none did.
        quint64 failedArchive;
    };
    // The brief rows come last, after the walk found the leaves.
    const Case cases[] = {
        {"the blocked children", "ALTER TABLE scan.archive_link RENAME TO archive_link_gone",
         "ALTER TABLE scan.archive_link_gone RENAME TO archive_link", "archive_link", OUTER_ID},
        // The outer archive's children are found; the query for the inner
        // archive's fails. The costly filter runs after the cheap ones.
        {"the blocked children of the inner archive",
         "ALTER TABLE scan.archive_link RENAME TO archive_link_kept; "
         "CREATE FUNCTION scan.refuse_inner(archive bigint) RETURNS boolean LANGUAGE plpgsql COST 100000 AS "
         "$$BEGIN IF archive = 11 THEN RAISE EXCEPTION 'refused inside the walk'; END IF; RETURN true; END$$; "
         "CREATE VIEW scan.archive_link AS SELECT * FROM scan.archive_link_kept "
         "WHERE scan.refuse_inner(archive_request_id)",
         "DROP VIEW IF EXISTS scan.archive_link; DROP FUNCTION IF EXISTS scan.refuse_inner(bigint); "
         "ALTER TABLE scan.archive_link_kept RENAME TO archive_link",
         "refused inside the walk", 11},
        {"the brief rows",
         "ALTER FUNCTION scan.filetype_info(text) RENAME TO filetype_info_gone; "
         "CREATE FUNCTION scan.filetype_info(details text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS "
         "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$",
         "DROP FUNCTION IF EXISTS scan.filetype_info(text); "
         "ALTER FUNCTION scan.filetype_info_gone(text) RENAME TO filetype_info",
         "refused by the test", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const testsupport::ScopedSql broken(setup, QString::fromLatin1(c.breakIt), QString::fromLatin1(c.mendIt));
        testsupport::LogCapture log;
        EXPECT_FALSE(run(OUTER));
        EXPECT_FALSE(has(QStringLiteral("result")));
        EXPECT_FALSE(has(QStringLiteral("err")));
        const QStringList warned = childquerytest::workflowWarnings(log.sync());
        ASSERT_EQ(warned.size(), 1);
        EXPECT_TRUE(warned.first().startsWith(QStringLiteral("[ERROR")));
        EXPECT_TRUE(warned.first().contains(
            QStringLiteral("Failed to retrieve blocked leaf files from database, data_id='outer-10', message='")))
            << warned.first().toStdString();
        EXPECT_TRUE(warned.first().contains(QLatin1String(c.reason))) << warned.first().toStdString();
        EXPECT_TRUE(warned.first().endsWith(QStringLiteral("[msgid: 4842]")));
        const QList<QString> childQueries = log.linesWithId(4827);
        if (c.failedArchive == 0) {
            EXPECT_TRUE(childQueries.isEmpty());
        } else {
            ASSERT_EQ(childQueries.size(), 1);
            EXPECT_TRUE(childQueries.first().contains(QStringLiteral("request_id='%1'").arg(c.failedArchive)))
                << childQueries.first().toStdString();
        }
    }
    ASSERT_TRUE(run(OUTER));
    EXPECT_EQ(listed(), QStringList{"file-12"});
}

// Stored links that loop or nest past any real extraction must not hold the
// run: the walk stops with a warning and lists what it found.
TEST_F(RetrieveBlockedLeafIT, TheWalkStopsAtALoopAndBelowItsDepthLimit)
{
    insertSubmitted(QStringLiteral("outer.zip"));
    insertChild(OUTER_ID, 11, true, QStringLiteral("a.zip"));
    insertChild(11, 12, true, QStringLiteral("b.zip"));
    insertChild(12, 13, true, QStringLiteral("evil.exe"));
    // b.zip holds the file the walk started from.
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (%1, %2, 12)")
            .arg(OWN)
            .arg(OUTER_ID));
    {
        testsupport::LogCapture log;
        ASSERT_TRUE(run(OUTER));
        EXPECT_EQ(listed(QStringLiteral("path")), QStringList{"outer.zip/a.zip/b.zip/evil.exe"});
        const QStringList warned = childquerytest::workflowWarnings(log.sync());
        ASSERT_EQ(warned.size(), 1);
        EXPECT_TRUE(warned.first().contains(
            QStringLiteral("Stopped walking the blocked extracted files of a request, request_id='10', "
                           "reason='The request was visited before' [msgid: 4850]")))
            << warned.first().toStdString();
    }

    // A chain of blocked archives one below the other, far deeper than any
    // extraction goes: the deepest archive reached stands for the rest.
    sql(QStringLiteral("DELETE FROM scan.archive_link WHERE request_id = %1").arg(OUTER_ID));
    constexpr int depth = tesk::core::BlockedLeafFilesRetriever::MAX_DEPTH;
    insertBlockedLeaves(13, 100, 1);
    for (int level = 1; level < depth + 5; ++level)
        insertBlockedLeaves(99 + quint64(level), 100 + quint64(level), 1);
    testsupport::LogCapture log;
    ASSERT_TRUE(run(OUTER));
    // outer.zip, a.zip, b.zip and evil.exe are the first four levels.
    const quint64 deepest = 100 + quint64(depth) - 4;
    EXPECT_EQ(listed(), QStringList{QStringLiteral("file-%1").arg(deepest)});
    EXPECT_EQ(listed(QStringLiteral("path")).value(0).count(QLatin1Char('/')), depth);
    EXPECT_EQ(listed(QStringLiteral("parent_id")), QStringList{QStringLiteral("file-%1").arg(deepest - 1)});
    const QStringList warned = childquerytest::workflowWarnings(log.sync());
    ASSERT_EQ(warned.size(), 1);
    EXPECT_TRUE(warned.first().contains(QStringLiteral("request_id='%1', reason='Nested deeper than %2 levels'")
                                            .arg(deepest)
                                            .arg(depth)))
        << warned.first().toStdString();
}

} // namespace

} // namespace retrieveblockedleafblock_it
