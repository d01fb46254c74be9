// "GetPasswordExtract" against the real archive engine of our engine-kernel
// module and a scripted one for the answers ours never gives.

#include "archivetaskfixture.h"

#include "common/foundation/logtestsupport.h"

namespace getpasswordextractblock_it {

using archivetest::ARCHIVE_ID;

// Asks an archive engine for the password that opened an archive and checks what the block makes
// of the answer: the variable "compress_password", the added extraction time and the log. A test
// first chooses the real or the scripted engine, scripts an answer if needed, and then starts the
// block through getPassword(). The runs start from the fixture's variables, so changes to these
// must come before the start, and results are read from the context.
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"file_id", "&file_id"},
                          {"timeout", "&timeout"},
                          {"extraction_time", "&extraction_time"}};

class GetPasswordExtractBlockIT : public archivetest::ArchiveTaskIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("getpasswordextract_it"), QStringLiteral("getpasswordextract-core"));
    }

    void SetUp() override
    {
        ArchiveTaskIT::SetUp();
        // The timeout is in minutes, as the request test shows by expecting 120000 ms for 2. The
        // 100 already spent lets the tests tell adding to the time from overwriting it.
        variables = {{"data_id", ARCHIVE_ID},
                     {"file_id", "stored-archive"},
                     {"file_type", "zip"},
                     {"timeout", 2},
                     {"extraction_time", qint64(100)}};
    }

    // The tests expect true throughout, even for an engine error, a missing engine or a cancelled
    // request: finding no password does not send the workflow down its error way.
    bool getPassword(const QVariantMap& options = OPTIONS)
    {
        return start(QStringLiteral("GetPasswordExtract"), options);
    }
};

// The password the header gave is the one the engine names, and neither
// the headers, the answer nor the variable reach the log.
TEST_F(GetPasswordExtractBlockIT, TheRealEngineNamesThePasswordThatOpenedAnEncryptedZip)
{
    // Holds an ampersand and a letter outside ASCII, so the test also covers the percent-encoding
    // of the header and the UTF-8 bytes used to encrypt the zip.
    const QString password = QStringLiteral("Tr0ub4dor&3-\u00df");
    // Starts before the password is used anywhere, so lines written while the archive is opened
    // are searched too.
    testsupport::LogCapture capture;
    variables.insert("rest.header.archivepwd1", QString::fromLatin1(password.toUtf8().toPercentEncoding()));
    openRealArchive({{"inner.txt", "inside\n", {}}}, password.toUtf8().constData());

    ASSERT_TRUE(getPassword());
    EXPECT_EQ(variable("compress_password"), QVariant(password));
    // The real engine's duration is not known beforehand, so only the lower bound of 100 can be
    // checked.
    EXPECT_GE(variable("extraction_time").toLongLong(), 100);

    for (const QString& line : capture.sync()) {
        EXPECT_FALSE(line.contains(password)) << line.toStdString();
        // The encoded form is searched as well, since a logged header would not contain the plain
        // password.
        EXPECT_FALSE(line.contains(QString::fromLatin1(password.toUtf8().toPercentEncoding()))) << line.toStdString();
    }
}

TEST_F(GetPasswordExtractBlockIT, TheRequestNamesTheArchiveAndGivesTheTimeoutInMilliseconds)
{
    useScriptedEngine();
    answerWithResult({{"result", 0}, {"password", "p"}});
    ASSERT_TRUE(getPassword());
    const QList<QVariantMap> sent = archiveTasks("password");
    ASSERT_EQ(sent.size(), 1);
    // 2 minutes times 60 times 1000.
    EXPECT_EQ(sent[0].value("timeout").toULongLong(), 120000u);
    EXPECT_EQ(sent[0].value("name"), QVariant(ARCHIVE_ID));
    EXPECT_EQ(sent[0].value("file_id"), QVariant("stored-archive"));
    EXPECT_EQ(sent[0].value("engine_id"), QVariant(archivetest::SCRIPTED_ENGINE));
    EXPECT_FALSE(sent[0].contains("password"));
}

// A missing result counts as success, and a missing password is then written as empty text. Result
// 6 leaves the earlier password in place even though the answer carries one. The duration is added
// regardless of the result: 100 plus 30 gives 130.
TEST_F(GetPasswordExtractBlockIT, OnlyASuccessfulAnswerGivesThePassword)
{
    struct Case
    {
        const char* name;
        QVariantMap result;
        QVariant password;
        qint64 time;
    };
    const Case cases[] = {
        {"success", {{"result", 0}, {"duration", 30}, {"password", "pw-1"}}, QVariant("pw-1"), 130},
        {"no result", {{"duration", 30}, {"password", "pw-2"}}, QVariant("pw-2"), 130},
        {"no result, no password", {{"duration", 30}}, QVariant(""), 130},
        {"password required", {{"result", 6}, {"duration", 30}, {"password", "pw-3"}}, QVariant("earlier"), 130},
        {"no duration", {{"result", 0}, {"password", "pw-4"}}, QVariant("pw-4"), 100},
    };
    useScriptedEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, so that an untouched variable can be told from one that was
        // overwritten.
        variables.insert("compress_password", "earlier");
        answerWithResult(c.result);
        ASSERT_TRUE(getPassword());
        EXPECT_EQ(variable("compress_password"), c.password);
        EXPECT_EQ(variable("extraction_time"), QVariant(c.time));
    }
}

TEST_F(GetPasswordExtractBlockIT, WithoutATimeBeforeTheEnginesDurationIsTheTime)
{
    useScriptedEngine();
    answerWithResult({{"result", 0}, {"duration", 45}, {"password", "pw"}});
    // An absent time counts as zero, so the 45 of the answer is the whole sum.
    variables.remove("extraction_time");
    ASSERT_TRUE(getPassword());
    EXPECT_EQ(variable("extraction_time"), QVariant(qint64(45)));
}

TEST_F(GetPasswordExtractBlockIT, AnEngineErrorAddsTheTimeSpentOnly)
{
    useScriptedEngine();
    // The answer has an error code and no duration, so only a lower bound is checked for the time.
    answerWith({{"rc", -4}, {"error", "engine broke"}, {"engine_id", archivetest::SCRIPTED_ENGINE}});
    ASSERT_TRUE(getPassword());
    EXPECT_FALSE(context.m_variables.contains("compress_password"));
    EXPECT_GE(variable("extraction_time").toLongLong(), 100);
}

// The real engine refuses a task for an archive it has not open.
TEST_F(GetPasswordExtractBlockIT, ARefusedBookingIsLoggedWithTheTimeSpent)
{
    // No archive is opened before the block runs, which is what makes the engine refuse the task.
    useRealEngine();
    testsupport::LogCapture capture;
    ASSERT_TRUE(getPassword());
    EXPECT_FALSE(context.m_variables.contains("compress_password"));
    EXPECT_GE(variable("extraction_time").toLongLong(), 100);
    const QList<QString> lines = capture.linesWithId(4543);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("Cannot find open archive"))) << lines[0].toStdString();
}

TEST_F(GetPasswordExtractBlockIT, NoEngineOrACancelledRequestWritesNothing)
{
    testsupport::LogCapture capture;
    ASSERT_TRUE(getPassword());
    // The whole map is compared, so the extraction time must be unchanged as well.
    EXPECT_EQ(context.m_variables, variables);
    EXPECT_EQ(capture.countId(4542), 1);

    useScriptedEngine();
    answerWithResult({{"result", 0}, {"password", "pw"}});
    // Cancelled before the start, so the scripted answer is there but no password task may reach
    // the engine.
    cancelArchive();
    ASSERT_TRUE(getPassword());
    EXPECT_EQ(context.m_variables, variables);
    EXPECT_TRUE(archiveTasks("password").isEmpty());
    // The capture covers both runs: still one line means the cancelled run did not report a
    // missing engine.
    EXPECT_EQ(capture.countId(4542), 1);
}

} // namespace getpasswordextractblock_it
