// "CloseExtract" against the real archive engine of our engine-kernel module
// and a scripted one for the answers ours never gives.

#include "archivetaskfixture.h"

#include "common/foundation/logtestsupport.h"

namespace closeextractblock_it {

using archivetest::ARCHIVE_ID;
using archivetest::TWO_FILES;

// A value starting with "&" is read from the context variable of that name, so a test changes an
// input through `variables` and leaves this map alone.
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"file_id", "&file_id"},
                          {"timeout", "&timeout"},
                          {"error_open", "&open_failed"},
                          {"extraction_time", "&extraction_time"}};

// Runs the block on the context that start() fills from `variables`; results are read back with
// variable(), which looks at the context, not at `variables`.
class CloseExtractBlockIT : public archivetest::ArchiveTaskIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("closeextract_it"), QStringLiteral("closeextract-core"));
    }

    void SetUp() override
    {
        // The base SetUp() creates the database, kernel and services. The file id set below names
        // no stored file, so tests that look at storage replace it.
        ArchiveTaskIT::SetUp();
        variables = {{"data_id", ARCHIVE_ID},
                     {"file_id", "stored-archive"},
                     {"file_type", "zip"},
                     {"timeout", 1},
                     {"open_failed", false},
                     {"extraction_time", qint64(100)}};
    }

    // start() copies `variables` into the context first, so a second close() begins again at the
    // time set there instead of adding to the first result.
    bool close(const QVariantMap& options = OPTIONS) { return start(QStringLiteral("CloseExtract"), options); }

    // Whether the kernel still holds the stored file.
    bool stored(const QString& fileId) { return archivetest::ScriptedEkm::holds(*kernel, fileId); }

    // Asks the real engine for the next entry; false with the kernel's text
    // when it refuses.
    bool next(QString& error)
    {
        // The callbacks do nothing: next() needs just the immediate answer and its error text, not
        // a result delivered later.
        auto container = tesk::core::EngineResultContainer::createContainer([](const QVariantMap&) {},
                                                                             [](const QString&, const QString&) {}, 1);
        return kernel->nextArchive(container, variable("file_id").toString(), archivetest::REAL_ENGINE, 60000,
                                   ARCHIVE_ID, false, error);
    }
};

TEST_F(CloseExtractBlockIT, AClosedArchiveTakesNoFurtherStep)
{
    openRealArchive(TWO_FILES);
    ASSERT_TRUE(close());
    // Opening has already emptied the message list, so the one "stop" found here comes from
    // close(). Its time limit of 60000 ms is the 1 minute in `variables`.
    const QList<QVariantMap> sent = archiveTasks("stop");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value("timeout").toULongLong(), 60000u);
    EXPECT_EQ(sent[0].value("name"), QVariant(ARCHIVE_ID));
    EXPECT_EQ(sent[0].value("engine_id"), QVariant(archivetest::REAL_ENGINE));
    EXPECT_GE(variable("extraction_time").toLongLong(), 100);
    // Closing ends the engine's session, never the stored file.
    EXPECT_TRUE(stored(variable("file_id").toString()));

    QString error;
    EXPECT_FALSE(next(error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot find open archive"))) << error.toStdString();
}

TEST_F(CloseExtractBlockIT, AnArchiveThatNeverOpenedIsLeftAlone)
{
    struct Case
    {
        QVariant failed;
        bool closed;
    };
    // Text is read as QVariant::toBool reads it: "0" and "false" in any letter case are false,
    // other non-empty text is true, so "yes" counts as a failed open.
    const Case cases[] = {
        {QVariant(true), false},   {QVariant("true"), false}, {QVariant("TRUE"), false}, {QVariant("yes"), false},
        {QVariant(false), true},   {QVariant("False"), true}, {QVariant("0"), true},
    };
    useScriptedEngine();
    answerWithResult({{"result", 0}, {"duration", 20}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failed.toString().toStdString());
        variables.insert("open_failed", c.failed);
        testsupport::LogCapture capture;
        ASSERT_TRUE(close());
        EXPECT_EQ(archiveTasks("stop").size(), c.closed ? 1 : 0);
        // A sent stop adds the scripted 20 ms to 100; a skipped one leaves 100, and neither way
        // logs a problem.
        EXPECT_EQ(variable("extraction_time"), QVariant(qint64(c.closed ? 120 : 100)));
        EXPECT_EQ(capture.countId(4654) + capture.countId(4655), 0);
    }
}

// The engine's session must end whatever became of the request.
TEST_F(CloseExtractBlockIT, ACancelledRequestIsStillClosed)
{
    openRealArchive(TWO_FILES);
    cancelArchive();
    ASSERT_TRUE(close());
    EXPECT_EQ(archiveTasks("stop").size(), 1);
    QString error;
    EXPECT_FALSE(next(error));
}

TEST_F(CloseExtractBlockIT, WithoutAnEngineTheStoredFileIsDeleted)
{
    // No engine is registered in this test, so nothing can be asked to stop and the block itself
    // deletes the file.
    const QString fileId = archivetest::ScriptedEkm::storeFile(*kernel, archiveBytes({{"a.txt", "a\n", {}}}));
    variables.insert("file_id", fileId);
    ASSERT_TRUE(stored(fileId));
    testsupport::LogCapture capture;
    ASSERT_TRUE(close());
    EXPECT_FALSE(stored(fileId));
    EXPECT_EQ(variable("extraction_time"), QVariant(qint64(100)));
    EXPECT_EQ(capture.countId(4654), 1);
    EXPECT_EQ(capture.countId(4656), 0);

    // A file that is gone already cannot be deleted: that is logged too.
    ASSERT_TRUE(close());
    // The capture covers both calls, so this 1 comes from the second close(), whose file the first
    // had deleted.
    EXPECT_EQ(capture.countId(4656), 1);
}

// The real engine refuses to stop an archive it has not open.
TEST_F(CloseExtractBlockIT, ARefusedStopDeletesTheStoredFile)
{
    useRealEngine();
    // The file is stored but not opened, which is what makes the engine refuse the stop.
    const QString fileId = storeArchive({{"a.txt", "a\n", {}}});
    variables.insert("file_id", fileId);
    testsupport::LogCapture capture;
    ASSERT_TRUE(close());
    EXPECT_FALSE(stored(fileId));
    // The refusal brings no fixed duration to compare with, so just the lower bound is checked.
    EXPECT_GE(variable("extraction_time").toLongLong(), 100);
    const QList<QString> lines = capture.linesWithId(4655);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("Cannot find open archive"))) << lines[0].toStdString();
}

TEST_F(CloseExtractBlockIT, TheEnginesDurationIsAddedToTheTimeBefore)
{
    struct Case
    {
        const char* name;
        QVariantMap answer;
        QVariant before;
        qint64 time;
    };
    // The duration counts even when the stop reports result 8: 100 + 7 = 107. A missing earlier
    // time counts as 0.
    const Case cases[] = {
        {"a duration", {{"result", 0}, {"duration", 7}}, qint64(100), 107},
        {"no duration", {{"result", 0}}, qint64(100), 100},
        {"no duration, no time before", {{"result", 0}}, QVariant(), 0},
        {"a failed stop", {{"result", 8}, {"duration", 7}}, qint64(100), 107},
    };
    useScriptedEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first, so that an invalid `before` means a missing variable and not the value
        // left by the previous case.
        variables.remove("extraction_time");
        if (c.before.isValid())
            variables.insert("extraction_time", c.before);
        answerWithResult(c.answer);
        ASSERT_TRUE(close());
        EXPECT_EQ(variable("extraction_time"), QVariant(c.time));
    }
}

TEST_F(CloseExtractBlockIT, AnEngineErrorAddsTheTimeSpentAndKeepsTheFile)
{
    useScriptedEngine();
    const QString fileId = archivetest::ScriptedEkm::storeFile(*kernel, archiveBytes({{"a.txt", "a\n", {}}}));
    variables.insert("file_id", fileId);
    // Here the engine answers with a negative rc instead of a result. No duration comes with it,
    // so the time is at least the earlier 100, and the stored file stays, unlike after a refused
    // stop.
    answerWith({{"rc", -4}, {"error", "engine broke"}, {"engine_id", archivetest::SCRIPTED_ENGINE}});
    ASSERT_TRUE(close());
    EXPECT_GE(variable("extraction_time").toLongLong(), 100);
    EXPECT_TRUE(stored(fileId));
}

} // namespace closeextractblock_it
