// The child-file filter against the real scan database: archives and
// batches with their children written as SQL rows.

#include "core/results/filterfileblock.h"

#include "childqueriestestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace filterfileblock_it {

namespace {

using childquerytest::Caller;
using childquerytest::sameJson;

const QString ARCHIVE = QStringLiteral("archive-10");
const QString BATCH = QStringLiteral("batch-20");
constexpr quint64 ARCHIVE_ID = 10;
constexpr quint64 BATCH_ID = 20;

class FilterFileIT : public childquerytest::ChildQueryIT
{
protected:
    // The module is started once for the whole suite, and the tests share it.
    static void SetUpTestSuite() { startModule(QStringLiteral("filterfile_it"), QStringLiteral("filterfile-core")); }

    // A submitted archive of the owner, finished and blocked unless the
    // columns say otherwise.
    static void insertArchive(const QString& columns = QStringLiteral("duration, verdict"),
                              const QString& values = QStringLiteral("10, 1"), quint32 owner = 0)
    {
        // Owner 0 makes the archive nobody's. The given values are joined on after the owner is
        // filled in, so nothing in them is read as a placeholder, and text among them must bring
        // its own quotes.
        insertFile(ARCHIVE_ID, ARCHIVE, QStringLiteral("request_type, display_name, user_id, ") + columns,
                   QStringLiteral("'rest', 'outer.zip', %1, ").arg(owner) + values);
    }

    // A file of the archive, finished and allowed unless the columns say
    // otherwise.
    static void insertExtracted(quint64 id, const QString& columns = QStringLiteral("duration, verdict, blocked"),
                                const QString& values = QStringLiteral("5, 0, false"))
    {
        // The call names the base class because this function hides the one it calls. The data id
        // and the display name come from the request id, so row 11 is listed as "child-11" with
        // the name "file-11".
        ChildQueryIT::insertExtracted(ARCHIVE_ID, id, QStringLiteral("child-%1").arg(id),
                                      QStringLiteral("display_name, ") + columns,
                                      QStringLiteral("'file-%1', ").arg(id) + values);
    }

    static void insertBatched(quint64 id, const QString& columns, const QString& values)
    {
        insertFile(id, QStringLiteral("child-%1").arg(id), QStringLiteral("request_type, ") + columns,
                   QStringLiteral("'batched', ") + values);
        // The instance id is used twice, for the child and for its batch, so both belong to the
        // same instance. This link is what makes the file a child of the batch.
        sql(QStringLiteral("INSERT INTO scan.batch_link (instance_id, request_id, batch_instance_id, "
                           "batch_request_id) VALUES (%1, %2, %1, %3)")
                .arg(OWN)
                .arg(id)
                .arg(BATCH_ID));
    }

    // The default caller may read every user's requests, so tests that are not about rights cannot
    // fail on them.
    bool run(const QString& dataId, const QVariantMap& query = {}, const Caller& caller = Caller::anyone())
    {
        return ChildQueryIT::run(QStringLiteral("FilterFile"), dataId, query, caller);
    }

    // A missing result reads as 0.
    quint64 total() const { return result().value(QStringLiteral("total")).toULongLong(); }

    // The progress and result of each listed child by data id.
    QMap<QString, QString> progress() const
    {
        // A map is sorted by data id, so these comparisons do not depend on the order of the list.
        // A running batch child, for example, appears as "50 Processing".
        QMap<QString, QString> shown;
        for (const QVariant& child : details()) {
            const QVariantMap info = child.toMap().value(QStringLiteral("process_info")).toMap();
            shown.insert(child.toMap().value(QStringLiteral("data_id")).toString(),
                         QStringLiteral("%1 %2").arg(info.value(QStringLiteral("progress_percentage")).toString(),
                                                     info.value(QStringLiteral("result")).toString()));
        }
        return shown;
    }
};

TEST_F(FilterFileIT, ListsTheChildrenOfAnArchiveInRequestOrderWithTheirDetails)
{
    insertArchive();
    // The rows go in as 13, 11, 12 and are expected as 11, 12, 13, so the order must come from the
    // request ids and not from the order of insertion.
    insertExtracted(13);
    insertExtracted(11,
                    QStringLiteral("duration, verdict, blocked, blocked_reason, filetype_details, extracted_num, "
                                   "action_ran, action_failed"),
                    QStringLiteral("5, 1, true, '[1]', '{\"filetype_info\": {\"type\": \"ZIP\"}}', 2, "
                                   "'Quarantined | Sanitized', 'Encryption Failed'"));
    insertExtracted(12);

    ASSERT_TRUE(run(ARCHIVE));
    // A run that succeeds leaves the error variable unset, not merely empty.
    EXPECT_FALSE(has(QStringLiteral("err")));
    EXPECT_EQ(total(), 3u);
    EXPECT_EQ(listed(), (QStringList{"child-11", "child-12", "child-13"}));
    // The comparison covers the whole child, so an unexpected member fails it too. The stored
    // reason [1] and the verdict 1 both read as "Infected", and the actions come back as the text
    // that was stored.
    EXPECT_TRUE(sameJson(details().value(0), R"({
        "data_id": "child-11", "parent_data_id": "archive-10", "display_name": "file-11",
        "blocked_reasons": ["Infected"], "file_type": "ZIP", "files_extracted_count": 2,
        "process_info": {"post_processing": {"actions_ran": "Quarantined | Sanitized",
                                             "actions_failed": "Encryption Failed"},
                         "verdicts": ["Infected"], "progress_percentage": 100, "result": "Blocked"}})"));
    // Child 12 has no actions and still carries both action members, as empty texts. Its progress
    // is 100 because its archive is finished as well.
    EXPECT_TRUE(sameJson(details().value(1).toMap().value(QStringLiteral("process_info")), R"({
        "post_processing": {"actions_ran": "", "actions_failed": ""},
        "verdicts": ["No Threat Detected"], "progress_percentage": 100, "result": "Allowed"})"));
}

TEST_F(FilterFileIT, PagesDefaultToFiftyChildrenAndHoldAtMostAThousand)
{
    insertArchive();
    // The series runs from 1001 to 2001 and gives 1001 children, one more than the largest page
    // can hold. The same series fills both tables, so each file gets its link.
    sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type, duration, verdict) "
                       "SELECT %1, g, 'c-' || g, 'extracted', 5, 0 FROM generate_series(1001, 2001) g; "
                       "INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "SELECT %1, g, %2 FROM generate_series(1001, 2001) g")
            .arg(OWN)
            .arg(ARCHIVE_ID));
    struct Case
    {
        const char* what;
        QVariantMap query;
        qsizetype count;
        QString first;
        quint64 total;
    };
    // A page size of 0 means the default of 50. First index 3 skips c-1001 to c-1003 and starts at
    // c-1004, and first index 1000 leaves just c-2001. From 1001 on the page is empty and the
    // total drops to 0, though the run still succeeds. The last index does not fit into 32 bits
    // and must not wrap round to a valid one.
    const Case cases[] = {
        {"no page options", {}, 50, "c-1001", 1001},
        {"page size 0", {{"page_size", "0"}}, 50, "c-1001", 1001},
        {"a page inside", {{"first_index", "3"}, {"page_size", "7"}}, 7, "c-1004", 1001},
        {"numbers rather than texts", {{"first_index", 3}, {"page_size", 7}}, 7, "c-1004", 1001},
        {"the most", {{"page_size", "1000"}}, 1000, "c-1001", 1001},
        {"the last child", {{"first_index", "1000"}}, 1, "c-2001", 1001},
        {"just past the end", {{"first_index", "1001"}}, 0, QString(), 0},
        {"far past the end", {{"first_index", "99999999999"}}, 0, QString(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(run(ARCHIVE, c.query));
        EXPECT_EQ(details().size(), c.count);
        // For an empty page the first entry reads as an empty string, which is what the
        // past-the-end cases expect.
        EXPECT_EQ(listed().value(0), c.first);
        EXPECT_EQ(total(), c.total);
    }
}

TEST_F(FilterFileIT, ThePageOptionsMustBeWholeNumbersAndTheFirstIndexNotNegative)
{
    insertArchive();
    // With a child in place the query itself would succeed, so the option under test is the reason
    // for each failure.
    insertExtracted(11);
    struct Case
    {
        const char* option;
        QVariant value;
    };
    // The values sit close to the limits: 1001 is one above the largest page, and -1 is one below
    // the smallest first index. An empty text is refused and does not count as a missing option. A
    // boolean is refused too, although a variant could convert it to a number.
    const Case cases[] = {
        {"page_size", "abc"}, {"page_size", "1.5"}, {"page_size", ""}, {"page_size", true},
        {"page_size", "-3"},  {"page_size", "1001"}, {"page_size", 5000},
        {"first_index", "-1"}, {"first_index", "abc"}, {"first_index", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value.toString().toStdString());
        EXPECT_FALSE(run(ARCHIVE, {{QString::fromLatin1(c.option), c.value}}));
        // A bad page option is reported through the error code and message variables. The block's
        // own error variable stays unset, unlike with a refused filter, and there is no result.
        EXPECT_EQ(variable(QStringLiteral("_errorCode")), QVariant(400));
        EXPECT_EQ(variable(QStringLiteral("_errorMsgString")).toString(),
                  QStringLiteral("Invalid value type for option '%1'").arg(QLatin1String(c.option)));
        EXPECT_FALSE(has(QStringLiteral("result")));
        EXPECT_FALSE(has(QStringLiteral("err")));
    }
}

TEST_F(FilterFileIT, TheSanitizedFilterFindsChildrenWhoseActionsHoldTheStoredActionText)
{
    insertArchive();
    // The actions are put between quotes as they are, so they must not contain a quote themselves.
    const auto withActions = [](quint64 id, const char* actions) {
        insertExtracted(id, QStringLiteral("duration, verdict, action_ran"),
                        QStringLiteral("5, 0, '%1'").arg(QLatin1String(actions)));
    };
    withActions(11, "Sanitized");
    withActions(12, "Quarantined | Sanitized");
    // This text begins with the word that is searched for but names a different action, so a plain
    // search for the word would wrongly list child 13.
    withActions(13, "Sanitized Partially");
    withActions(14, "");
    struct Case
    {
        QString filter;
        QStringList listed;
        QString error;
    };
    // The filter accepts two spellings, "Sanitized" and "sanitized", and an empty text means no
    // filter. A trailing blank is refused, and so is a trailing newline, which a pattern ending in
    // a dollar sign could let through. "Sanitized Partially" is refused even though a child holds
    // exactly that text.
    const Case cases[] = {
        {"Sanitized", {"child-11", "child-12"}, {}},
        {"sanitized", {"child-11", "child-12"}, {}},
        {"", {"child-11", "child-12", "child-13", "child-14"}, {}},
        {"SANITIZED", {}, "INVALIDACTIONS"},
        {"sanitized ", {}, "INVALIDACTIONS"},
        {"Sanitized\n", {}, "INVALIDACTIONS"},
        {"Sanitized Partially", {}, "INVALIDACTIONS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.filter.toStdString() + "\"");
        // The capture is new for each case, so the number of warnings counted below belongs to
        // this run alone.
        testsupport::LogCapture log;
        EXPECT_EQ(run(ARCHIVE, {{"actions_ran", c.filter}}), c.error.isEmpty());
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(listed(), c.listed);
        // A refusal sets the error variable and leaves the result unset, so an empty list can be
        // told from a refused filter.
        EXPECT_EQ(has(QStringLiteral("result")), c.error.isEmpty());
        const QStringList warned = childquerytest::workflowWarnings(log.sync());
        if (c.error.isEmpty()) {
            EXPECT_EQ(warned, QStringList());
        } else {
            ASSERT_EQ(warned.size(), 1);
            // The message names the data id, so a refusal in the log can be traced to its request.
            EXPECT_TRUE(warned.first().contains(
                QStringLiteral("Failed to filter files. Invalid actions_ran, data_id='archive-10' [msgid: 0]")))
                << warned.first().toStdString();
        }
    }
}

TEST_F(FilterFileIT, TheVerdictFilterTakesOnlyInProgressWordingsAndNotBesideTheSanitizedOne)
{
    insertArchive();
    // Child 11 has no duration and the verdict 255, so it is in progress, while child 12 is
    // finished by the defaults. An accepted filter must therefore list just the first.
    insertExtracted(11, QStringLiteral("verdict"), QStringLiteral("255"));
    insertExtracted(12);
    struct Case
    {
        QVariantMap query;
        QStringList listed;
        QString error;
        const char* warning;
    };
    // The two words may be joined or parted by a single blank or tab, with either case for the
    // first letters shown, but two blanks are refused. The last case combines two filters that are
    // each invalid and still gets INVALIDINPUT, so the check for both being present comes before
    // the check of their values.
    const Case cases[] = {
        {{{"verdict", "In Progress"}}, {"child-11"}, {}, nullptr},
        {{{"verdict", "inprogress"}}, {"child-11"}, {}, nullptr},
        {{{"verdict", "in Progress"}}, {"child-11"}, {}, nullptr},
        {{{"verdict", "In\tprogress"}}, {"child-11"}, {}, nullptr},
        {{{"verdict", "in  progress"}}, {}, "INVALIDVERDICT", "Failed to filter files. Invalid verdict"},
        {{{"verdict", "Processing"}}, {}, "INVALIDVERDICT", "Failed to filter files. Invalid verdict"},
        {{{"verdict", "Allowed"}}, {}, "INVALIDVERDICT", "Failed to filter files. Invalid verdict"},
        {{{"verdict", "In Progress"}, {"actions_ran", "Sanitized"}}, {}, "INVALIDINPUT",
         "Failed to filter files. Both actions_ran and verdict have data at the same time"},
        {{{"verdict", "Allowed"}, {"actions_ran", "SANITIZED"}}, {}, "INVALIDINPUT",
         "Failed to filter files. Both actions_ran and verdict have data at the same time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QVariant(c.query).toJsonDocument().toJson(QJsonDocument::Compact).toStdString());
        testsupport::LogCapture log;
        EXPECT_EQ(run(ARCHIVE, c.query), c.error.isEmpty());
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(listed(), c.listed);
        const QStringList warned = childquerytest::workflowWarnings(log.sync());
        if (!c.warning) {
            EXPECT_EQ(warned, QStringList());
            // The total follows the filter: the archive has two children and one of them matches.
            EXPECT_EQ(total(), 1u);
        } else {
            ASSERT_EQ(warned.size(), 1);
            EXPECT_TRUE(warned.first().contains(QLatin1String(c.warning) + QStringLiteral(", data_id='archive-10' [msgid: 0]")))
                << warned.first().toStdString();
        }
    }
}

TEST_F(FilterFileIT, ABatchChildShowsFiftyWhileRunningAndAFinishedChildWaitsForItsParent)
{
    // The batch is still open at this point, which the first half of the test depends on.
    insertBatch(BATCH_ID, BATCH);
    insertBatched(21, QStringLiteral("verdict"), QStringLiteral("255"));
    insertBatched(22, QStringLiteral("duration, verdict, blocked"), QStringLiteral("5, 0, false"));

    ASSERT_TRUE(run(BATCH));
    // The finished child stops at 95 while its batch is open, though its result already reads
    // "Allowed". The running one shows 50.
    EXPECT_EQ(progress(), (QMap<QString, QString>{{"child-21", "50 Processing"}, {"child-22", "95 Allowed"}}));
    for (const QVariant& child : details()) {
        // A child of a batch names its parent as "batch_id", and the member used for archives must
        // be absent, not just empty.
        EXPECT_EQ(child.toMap().value(QStringLiteral("batch_id")), QVariant(BATCH));
        EXPECT_FALSE(child.toMap().contains(QStringLiteral("parent_data_id")));
    }

    // Closing the batch changes no child row, so the step of child 22 from 95 to 100 comes from
    // the parent alone. Child 21 keeps 50 because it is still running itself.
    sql(QStringLiteral("UPDATE scan.batch SET duration = 10, open = false, verdict = 0, blocked = false"));
    ASSERT_TRUE(run(BATCH));
    EXPECT_EQ(progress(), (QMap<QString, QString>{{"child-21", "50 Processing"}, {"child-22", "100 Allowed"}}));
}

// An archive 1000 bytes in size by estimate, 400 of them extracted so far.
TEST_F(FilterFileIT, AnArchiveChildInProgressShowsTheProgressOfItsArchive)
{
    // The archive has no duration here, so it counts as running and its finished child is held at
    // 95.
    insertArchive(QStringLiteral("verdict"), QStringLiteral("255"));
    sql(QStringLiteral("INSERT INTO cached_scan.estimate_size (instance_id, request_id, estimated_size, "
                       "current_size) VALUES (%1, %2, 1000, 400)")
            .arg(OWN)
            .arg(ARCHIVE_ID));
    insertExtracted(11, QStringLiteral("verdict"), QStringLiteral("255"));
    insertExtracted(12);

    ASSERT_TRUE(run(ARCHIVE));
    // The running child shows 25 at this stage, where a running child of a batch shows 50, because
    // the value is taken from the state of the archive.
    EXPECT_EQ(progress(), (QMap<QString, QString>{{"child-11", "25 Processing"}, {"child-12", "95 Allowed"}}));
    EXPECT_EQ(details().value(0).toMap().value(QStringLiteral("parent_data_id")), QVariant(ARCHIVE));

    // Four engines, two of which have answered.
    sql(QStringLiteral("UPDATE scan.file SET av_engine_count = 4 WHERE request_id = %1").arg(ARCHIVE_ID));
    // Two result rows against an engine count of 4 leave the archive half scanned. The rows belong
    // to the archive and not to the child.
    for (const char* engine : {"a", "b"})
        sql(QStringLiteral("INSERT INTO scan.result (instance_id, request_id, engine_id, verdict) "
                           "VALUES (%1, %2, '%3', 0)")
                .arg(OWN)
                .arg(ARCHIVE_ID)
                .arg(QLatin1String(engine)));
    ASSERT_TRUE(run(ARCHIVE));
    // The running child moves from 25 to 75 though its own row is unchanged. The finished one
    // stays at 95, since the archive still has no duration.
    EXPECT_EQ(progress(), (QMap<QString, QString>{{"child-11", "75 Processing"}, {"child-12", "95 Allowed"}}));
}

TEST_F(FilterFileIT, TheCallerMustBeAllowedToSeeTheRequestAndAnUnknownOneIsInvalidWhateverTheRights)
{
    // The archive belongs to user 7, while the file below is stored without a user and so counts
    // as nobody's. Both are finished, so progress plays no part in the answers.
    insertArchive(QStringLiteral("duration, verdict"), QStringLiteral("10, 0"), 7);
    insertFile(30, QStringLiteral("nobodys"), QStringLiteral("request_type, duration, verdict"),
               QStringLiteral("'rest', 10, 0"));
    insertExtracted(11);
    const QStringList selfOnly{QStringLiteral("selfonly")};
    struct Case
    {
        const char* what;
        QString dataId;
        Caller caller;
        QString error;
    };
    // Owning the archive is not enough without a right, and "anyone" is not enough without a user.
    // Nobody's file is open to a caller with neither user nor rights, yet user 8 needs "anyone"
    // for it. The unknown id gives INVALIDDATAID for three different callers, so it is looked up
    // before the rights are judged.
    const Case cases[] = {
        {"the owner with selfonly", ARCHIVE, Caller{7, selfOnly}, {}},
        {"another user with selfonly", ARCHIVE, Caller{8, selfOnly}, "PERMISSION"},
        {"no user with selfonly", ARCHIVE, Caller{QVariant(), selfOnly}, "PERMISSION"},
        {"the owner with no fetch right", ARCHIVE, Caller{7, QStringList()}, "PERMISSION"},
        {"the owner with no rights at all", ARCHIVE, Caller{7, QVariant()}, "PERMISSION"},
        {"another user who may read their own", ARCHIVE, Caller{8, QStringList{"read"}}, "PERMISSION"},
        {"another user who may read anyone's", ARCHIVE, Caller{8, QStringList{"anyone"}}, {}},
        {"no user who may read anyone's", ARCHIVE, Caller{QVariant(), QStringList{"anyone"}}, "PERMISSION"},
        {"no user on nobody's file", "nobodys", Caller{QVariant(), QVariant()}, {}},
        {"a user without rights on nobody's file", "nobodys", Caller{8, QStringList()}, "PERMISSION"},
        {"a user who may read their own on nobody's file", "nobodys", Caller{8, QStringList{"read"}}, "PERMISSION"},
        {"a user who may read anyone's on nobody's file", "nobodys", Caller{8, QStringList{"anyone"}}, {}},
        {"an unknown data id for the owner", "unknown", Caller{7, selfOnly}, "INVALIDDATAID"},
        {"an unknown data id for nobody", "unknown", Caller{QVariant(), QVariant()}, "INVALIDDATAID"},
        {"an unknown data id for a reader", "unknown", Caller{8, QStringList{"read"}}, "INVALIDDATAID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        EXPECT_EQ(run(c.dataId, {}, c.caller), c.error.isEmpty());
        EXPECT_EQ(error(), c.error);
        // A caller who is refused gets no result at all, so nothing about the children leaks out
        // beside the error.
        EXPECT_EQ(has(QStringLiteral("result")), c.error.isEmpty());
        const QStringList warned = childquerytest::workflowWarnings(log.sync());
        // An unknown id leaves one warning in the log. A refusal for missing rights leaves none,
        // so the list of warnings must be empty for it just as for a success.
        if (c.error == QLatin1String("INVALIDDATAID")) {
            ASSERT_EQ(warned.size(), 1);
            EXPECT_TRUE(warned.first().contains(
                QStringLiteral("Failed to filter files. Scan request not found or invalid, data_id='unknown' "
                               "[msgid: 5108]")))
                << warned.first().toStdString();
        } else {
            EXPECT_EQ(warned, QStringList());
        }
    }
}

TEST_F(FilterFileIT, AFailingQueryWritesNeitherVariable)
{
    insertArchive();
    insertExtracted(11);
    // The guard lives until the end of the test and then restores the table for the tests that
    // share this database.
    const testsupport::ScopedSql gone(setup, QStringLiteral("ALTER TABLE scan.archive_link RENAME TO archive_link_gone"),
                                      QStringLiteral("ALTER TABLE scan.archive_link_gone RENAME TO archive_link"));
    testsupport::LogCapture log;
    // The archive itself is still found and the caller has the right to it, so the run gets as far
    // as the query on the links before it fails.
    EXPECT_FALSE(run(ARCHIVE));
    EXPECT_FALSE(has(QStringLiteral("result")));
    // A database failure is not a refusal, so neither the error variable nor an error code is set.
    // The caller has just the failed run to go by, and the children route answers this case with
    // status 500.
    EXPECT_FALSE(has(QStringLiteral("err")));
    EXPECT_FALSE(has(QStringLiteral("_errorCode")));
    const QStringList warned = childquerytest::workflowWarnings(log.sync());
    ASSERT_EQ(warned.size(), 1);
    // The helper collects warnings as well as errors, so the level is checked on its own: refusals
    // are logged too, but this failure must appear as an error.
    EXPECT_TRUE(warned.first().startsWith(QStringLiteral("[ERROR"))) << warned.first().toStdString();
    EXPECT_TRUE(warned.first().contains(
        QStringLiteral("Failed to get filtered files from database, data_id='archive-10' [msgid: 5110]")))
        << warned.first().toStdString();
}

} // namespace

} // namespace filterfileblock_it
