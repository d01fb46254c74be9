// Changing quarantine items and cleaning the quarantine up: the real
// quarantine store of instance 300, its database and its clean-up passes.

#include "quarantineblockfixture.h"

#include "core/quarantine/modifyquarantinedfilevalidator.h"
#include "core/quarantine/quarantinechangeblocks.h"

#include "common/foundation/logtestsupport.h"
#include "support/dbprivatetestaccess.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

#include <algorithm>
#include <limits>
#include <optional>

namespace quarantinechangeblocks_it {

using tesk::core::QuarantineTestAccess;
using tesk::sql::DbPrivateTestAccess;
using testsupport::fileIdOf;
using testsupport::LogCapture;

// Runs the ModifyQuarantinedFile and QuarantineCleanup blocks against a real store, and the change
// validator on its own. A test makes complete items with quarantined() and runs a block through
// modify() or cleanUp(), which put a new context in place. It then checks the block's transition,
// the context's variables, the log lines and the rows read back by SQL. Removal by a clean-up is
// polled for, as it need not be over when the block returns. Rows given to instance 44 show that a
// block keeps to its own instance.
constexpr int OTHER = 44;
// In milliseconds, the unit of the quarantine times that quarantined() sets.
constexpr qint64 HOUR = 3600000;
// Put into the error variable before each change; finding it there afterwards shows that the block
// wrote nothing to the variable, not even an empty text.
const QString EARLIER = QStringLiteral("set by an earlier block");

class QuarantineChangeIT : public coretest::QuarantineBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("quarantinechange"), QStringLiteral("east")); }

    // A whole quarantined file of this instance with the comment and pinned
    // flag, quarantined hoursAgo; its stored path.
    QString quarantined(int n, qint64 hoursAgo = 0, const QString& comment = QString(), bool pinned = false)
    {
        QString path;
        const QString fileId = fileIdOf(n);
        // The three calls belong together in this order and under one writer name: addFile() makes
        // the record and gives the path, addToFile() brings the content and finalizeFile() closes
        // it. They are EXPECT checks because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(quarantine->addFile(tesk::core::QuarantinedFileBuilder()
                                            .setId(fileId)
                                            .setDataId(fileId)
                                            .setComment(comment)
                                            .setPinned(pinned)
                                            .setQuarantineTime(QDateTime::currentMSecsSinceEpoch() - hoursAgo * HOUR)
                                            .build(),
                                        QStringLiteral("writer"), path));
        EXPECT_TRUE(quarantine->addToFile(fileId, QStringLiteral("writer"), "bytes"));
        EXPECT_TRUE(quarantine->finalizeFile(fileId, QStringLiteral("writer")));
        return path;
    }

    // Runs the change of the record with the map, the error variable set
    // beforehand to EARLIER; the block's transition.
    bool modify(const QString& fileId, const QVariantMap& changes)
    {
        // A new context for every call, so no variable of an earlier change is left over. Options
        // with "&" refer to variables to read, while "error" carries the bare name of the variable
        // the block writes to.
        context = contextWith({{"id", fileId}, {"body", changes}, {"quarantine_error", EARLIER}});
        return coretest::startBlock(QStringLiteral("ModifyQuarantinedFile"),
                                    {{"error", "quarantine_error"}, {"file_id", "&id"}, {"input", "&body"}}, *context);
    }

    QVariant errorVariable() const { return context->m_variables.value(QStringLiteral("quarantine_error")); }

    // "<comment>|<pinned>" of the instance's record.
    static QString stored(const QString& fileId, int instance = OWN)
    {
        // The pinned column is a number, so the text ends in 0 or 1: an unpinned record with the
        // comment "kept" reads "kept|0", and one with an empty comment reads "|0".
        return sql(QStringLiteral("SELECT comment || '|' || pinned FROM quarantine.file "
                                  "WHERE instance_id = %1 AND file_id = '%2'")
                       .arg(instance)
                       .arg(fileId));
    }

    // Runs the clean-up with "input" referring to the hours (none: missing).
    bool cleanUp(const std::optional<QVariant>& hours)
    {
        context = contextWith({});
        // Without a value the variable is not made at all, so "&hours" refers to nothing; that is
        // a different case from a variable holding an unusable value.
        if (hours)
            context->insert(QStringLiteral("hours"), *hours);
        return coretest::startBlock(QStringLiteral("QuarantineCleanup"), {{"input", "&hours"}}, *context);
    }

    static QString records()
    {
        // Sorted by instance first, so the rows of 44 come before those of 300 and an expected
        // text has to name them in that order.
        return sql(QStringLiteral("SELECT string_agg(instance_id || ':' || file_id, ',' ORDER BY instance_id, file_id) "
                                  "FROM quarantine.file"));
    }
    static QString rowOf(int instance, int n) { return QString::number(instance) + QLatin1Char(':') + fileIdOf(n); }

    // Looks into the private part of the store, because the records alone cannot tell a refused
    // clean-up from one whose pass has yet to run.
    bool armed() { return DbPrivateTestAccess::cleanupArmed(QuarantineTestAccess::privatePart(*quarantine)); }

    // Kept after the run so that a test can read the variables the block left. It is null until
    // modify() or cleanUp() has been called, and errorVariable() does not check for that.
    std::unique_ptr<tesk::workflow::WorkflowContext> context;
};

// Every case begins with the comment "kept" and no pin, so a key absent from the map shows as an
// unchanged half of the text. 256 characters is the longest comment accepted.
TEST_F(QuarantineChangeIT, TheChangeMapSetsTheCommentAndThePinnedFlagOnlyWhereItHasThem)
{
    const struct
    {
        const char* what;
        QVariantMap changes;
        QString after;
    } cases[] = {
        {"an empty map", {}, "kept|0"},
        {"a comment", {{"comment", "looked at"}}, "looked at|0"},
        {"an empty comment", {{"comment", ""}}, "|0"},
        {"only pinned keeps the comment", {{"pinned", true}}, "kept|1"},
        {"pinned as TRUE", {{"pinned", "TRUE"}}, "kept|1"},
        {"both", {{"comment", "done"}, {"pinned", "true"}}, "done|1"},
        {"a comment of 256 characters", {{"comment", QString(256, QLatin1Char('c'))}}, QString(256, 'c') + "|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one id, so the record of the previous case has to go before it is added
        // again.
        sql(QStringLiteral("DELETE FROM quarantine.file"));
        quarantined(1, 0, QStringLiteral("kept"));
        EXPECT_TRUE(modify(fileIdOf(1), c.changes));
        EXPECT_EQ(stored(fileIdOf(1)), c.after);
        // A successful change does not clear the error variable; a workflow that reads it must not
        // take an old value for a new failure.
        EXPECT_EQ(errorVariable(), QVariant(EARLIER));
    }
    // Unpinning.
    EXPECT_TRUE(modify(fileIdOf(1), {{"pinned", "False"}}));
    // Works on the record of the last case of the loop, hence the 256 letters: a map with only the
    // pinned flag must not touch the comment.
    EXPECT_EQ(stored(fileIdOf(1)), QString(256, 'c') + "|0");
}

// The block takes its default transition even for a bad map and reports the trouble through the
// error variable, which is why modify() is expected to return true here.
TEST_F(QuarantineChangeIT, ABadMapIsInvalidInputAndChangesNothing)
{
    // Both values differ from those in the maps below, so a map applied in part would show. The
    // second case brings a good comment and a good flag beside the bad key, and neither may get
    // through.
    quarantined(2, 0, QStringLiteral("kept"), true);
    const struct
    {
        const char* what;
        QVariantMap changes;
        // A key that is not known is logged as 1303, a bad value of a known key as 1302; the error
        // variable reads the same for both.
        quint64 logId;
    } cases[] = {
        {"another key", {{"display_name", "renamed.exe"}}, 1303},
        {"another key beside a good one", {{"comment", "x"}, {"pinned", false}, {"path", "/etc/passwd"}}, 1303},
        {"257 characters", {{"comment", QString(257, QLatin1Char('c'))}}, 1302},
        {"a U+0000, which the database cannot keep", {{"comment", QString(QStringLiteral("a") + QChar(QChar::Null))}}, 1302},
        {"pinned as yes", {{"pinned", "yes"}}, 1302},
        {"pinned as 1", {{"pinned", 1}}, 1302},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A capture for each case, so that the count of one below is about this case alone.
        LogCapture log;
        EXPECT_TRUE(modify(fileIdOf(2), c.changes));
        EXPECT_EQ(errorVariable(), QVariant(QStringLiteral("INVALID INPUT")));
        EXPECT_EQ(stored(fileIdOf(2)), QStringLiteral("kept|1"));
        const QList<QString> lines = log.linesWithId(c.logId);
        // Has to stop the test, since first() on an empty list is undefined.
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains(QLatin1String("[DEBUG "))) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String("ModifyQuarantinedFileValidator")))
            << lines.first().toStdString();
    }
}

// The caller gets the same answer for an id that is nowhere and for one that another instance
// holds.
TEST_F(QuarantineChangeIT, ARecordMissingHereDoesNotExistAndAnotherInstancesStaysAsItIs)
{
    quarantined(3, 0, QStringLiteral("theirs"));
    // Needs no WHERE: the fixture empties the table before each test, so item 3 is the only row.
    // Id 4 is never added.
    sql(QStringLiteral("UPDATE quarantine.file SET instance_id = %1").arg(OTHER));
    for (const QString& id : {fileIdOf(3), fileIdOf(4)}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_TRUE(modify(id, {{"comment", "mine now"}}));
        EXPECT_EQ(errorVariable(), QVariant(QStringLiteral("QUARANTINED FILE DOES NOT EXIST")));
    }
    EXPECT_EQ(stored(fileIdOf(3), OTHER), QStringLiteral("theirs|0"));
}

// Unlike bad input, a failure of the database makes the block itself fail, and the error variable
// keeps what it had.
TEST_F(QuarantineChangeIT, AStoreThatCannotWriteFailsTheBlockAndLeavesTheErrorVariableAlone)
{
    quarantined(5, 0, QStringLiteral("kept"));
    LogCapture log;
    {
        // The trigger refuses updates only, so the record can still be read and the failure comes
        // at the write. The scope ends before the checks, which puts the table back in order for
        // the tests that share the database.
        const testsupport::ScopedSql readOnly(
            setup,
            QStringLiteral("CREATE FUNCTION quarantine.refuse() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$BEGIN RAISE EXCEPTION 'refused'; END$$; "
                           "CREATE TRIGGER refuse BEFORE UPDATE ON quarantine.file "
                           "FOR EACH ROW EXECUTE FUNCTION quarantine.refuse()"),
            QStringLiteral("DROP TRIGGER refuse ON quarantine.file; DROP FUNCTION quarantine.refuse()"));
        EXPECT_FALSE(modify(fileIdOf(5), {{"comment", "new"}}));
    }
    EXPECT_EQ(errorVariable(), QVariant(EARLIER));
    EXPECT_EQ(stored(fileIdOf(5)), QStringLiteral("kept|0"));
    const QList<QString> lines = log.sync();
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [](const QString& line) {
        return line.contains(QLatin1String("[ERROR ")) && line.contains(QLatin1String("Error updating quarantined files"));
    }));
}

// Calls the validator directly, without a store. An empty text means valid. With both values bad
// the comment decides, so the result is "INVALID" and not the "INVALID FORMAT" of a bad flag. The
// number 12345 passes as a text of five characters, whereas a list or a map has no text form.
TEST(ModifyQuarantinedFileValidatorTest, TheFirstFailingRuleGivesItsCode)
{
    const tesk::core::ModifyQuarantinedFileValidator validator;
    const struct
    {
        QVariantMap changes;
        const char* error;
    } cases[] = {
        {{}, ""},
        {{{"comment", QString(256, QLatin1Char('x'))}, {"pinned", "FALSE"}}, ""},
        // A comment that is no text is judged by its text form.
        {{{"comment", 12345}}, ""},
        {{{"comment", true}}, ""},
        // One that has none would be stored as an empty text.
        {{{"comment", QVariantList{"a"}}}, "INVALID"},
        {{{"comment", QStringList{"a"}}}, "INVALID"},
        {{{"comment", QVariantMap{{"a", 1}}}}, "INVALID"},
        {{{"comment", QVariant()}}, "INVALID"},
        {{{"comment", QString(257, QLatin1Char('x'))}}, "INVALID"},
        {{{"comment", QString(QChar::Null)}}, "INVALID"},
        {{{"pinned", "maybe"}}, "INVALID FORMAT"},
        {{{"comment", QString(257, QLatin1Char('x'))}, {"pinned", "maybe"}}, "INVALID"},
        {{{"other", 1}}, "INTERNAL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validator.validateModification(c.changes), QLatin1String(c.error)) << c.error;
}

// With a limit of 24 hours the item of 25 hours goes and the one of 23 stays. The pinned one is
// also 25 hours old and stays, which shows that the pin protects it and not its age. The hours are
// accepted as a number and as text.
TEST_F(QuarantineChangeIT, TwentyFourHoursRemovesTheOlderUnpinnedItemsWithTheirFilesOnTheNextPass)
{
    for (const QVariant& hours : {QVariant(24), QVariant(QStringLiteral("24"))}) {
        SCOPED_TRACE(hours.toString().toStdString());
        sql(QStringLiteral("DELETE FROM quarantine.file"));
        const QString old = quarantined(1, 25);
        const QString recent = quarantined(2, 23);
        quarantined(3, 25, QString(), true);
        // insertRecord() gives the time 1, a millisecond after the epoch, so this row is by far
        // the oldest; only its other instance can save it.
        insertRecord(fileIdOf(4), QString());
        sql(QStringLiteral("UPDATE quarantine.file SET instance_id = %1 WHERE file_id = '%2'")
                .arg(OTHER)
                .arg(fileIdOf(4)));
        // Stops the test on failure, as the waits below would otherwise run their full 15 seconds
        // for a pass that was never armed.
        ASSERT_TRUE(cleanUp(hours));
        EXPECT_TRUE(testsupport::spinUntil(
            [&] { return records() == QStringList{rowOf(OTHER, 4), rowOf(OWN, 2), rowOf(OWN, 3)}.join(','); }, 15000))
            << records().toStdString();
        // Waited for separately, because the file may still be there at the moment its record is
        // gone.
        EXPECT_TRUE(testsupport::spinUntil([&] { return !QFile::exists(old); }, 15000));
        // Looked at only after the old file has gone, when the pass has had its chance to take
        // this one too.
        EXPECT_TRUE(QFile::exists(recent));
    }
}

// Zero goes further than an age of no hours: it also takes the pinned item, which a positive age
// spares. The record of the other instance remains even so.
TEST_F(QuarantineChangeIT, ZeroRemovesEveryRecordOfThisInstance)
{
    quarantined(1, 25);
    quarantined(2, 0, QString(), true);
    insertRecord(fileIdOf(3), QString());
    sql(QStringLiteral("UPDATE quarantine.file SET instance_id = %1 WHERE file_id = '%2'").arg(OTHER).arg(fileIdOf(3)));
    ASSERT_TRUE(cleanUp(0));
    EXPECT_TRUE(testsupport::spinUntil([&] { return records() == rowOf(OTHER, 3); }, 15000)) << records().toStdString();
    EXPECT_TRUE(testsupport::spinUntil([&] { return storedFiles().isEmpty(); }, 15000))
        << storedFiles().join(',').toStdString();
}

TEST_F(QuarantineChangeIT, AnAgeThatIsMissingNotWholeNegativeOrBeforeTheEpochArmsNothing)
{
    quarantined(1, 25);
    quarantined(2, 0);
    // Whole hours since 1970, rounded down. One hour more, as in the cases below, therefore puts
    // the limit before the epoch: at 480000.5 hours this is 480000, and 480001 reaches back too
    // far.
    const qint64 sinceEpoch = QDateTime::currentMSecsSinceEpoch() / HOUR;
    // The two largest values are about overflow. The highest qint64 divided by HOUR is
    // 2562047788015, so one hour more no longer fits once turned into milliseconds and could wrap
    // round to a limit that looks usable.
    const std::optional<QVariant> cases[] = {
        std::nullopt,
        QVariant(QStringLiteral("abc")),
        QVariant(-1),
        QVariant(QStringLiteral("-24")),
        QVariant(1.5),
        QVariant(QStringLiteral("24 hours")),
        QVariant(sinceEpoch + 1),
        QVariant(std::numeric_limits<qint64>::max() / HOUR + 1),
        QVariant(std::numeric_limits<qint64>::max()),
    };
    // The check after each case means something only if nothing was armed to begin with.
    ASSERT_FALSE(armed());
    for (const std::optional<QVariant>& hours : cases) {
        SCOPED_TRACE(hours ? hours->toString().toStdString() : "missing");
        LogCapture log;
        EXPECT_FALSE(cleanUp(hours));
        EXPECT_EQ(context->m_variables.value(QStringLiteral("_errorCode")), QVariant(400));
        EXPECT_EQ(context->m_variables.value(QStringLiteral("_errorMsgString")),
                  QVariant(QStringLiteral("Invalid clean-up range")));
        const QList<QString> refused = log.linesWithId(9153);
        ASSERT_EQ(refused.size(), 1);
        EXPECT_TRUE(refused.first().contains(QStringLiteral("[WARNING]")));
        EXPECT_FALSE(armed());
    }
    // Both items are still there, including the one of 25 hours that an accepted limit of 24 would
    // have removed.
    EXPECT_EQ(records(), rowOf(OWN, 1) + QLatin1Char(',') + rowOf(OWN, 2));
}

} // namespace quarantinechangeblocks_it
