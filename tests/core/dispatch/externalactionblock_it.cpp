// "ExternalAction" against the test build of our engine-kernel module: real
// programs of the test sources run by the module's real external-program
// runner, scripted answers where the test needs a given one, the actions
// configured through the external configuration handler and the request
// cached by a real scan database.

#include "core/dispatch/externalactionblock.h"

#include "kernelblockfixture.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "core/config/externalconfighandler.h"
#include "rest/baseconfig.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace externalactionblock_it {

using ekmtest::EkmControl;
using tesk::core::ExternalActionBlock;

const QString& DATA_ID = coretest::KERNEL_BLOCK_DATA_ID;
const QString RECORD = QStringLiteral(EXTERNAL_PROGRAMS_DIR "/record.sh");
constexpr int EXTERNAL_ACTION = tesk::ekm::event::ExternalAction;

const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"externalAction", "&external_action.scripts"},
                          {"actionTimeout", "&external_action.timeout"}};

QVariantMap withOption(const QString& name, const QVariant& value)
{
    QVariantMap options = OPTIONS;
    options.insert(name, value);
    return options;
}

QVariantMap action(const QString& hash, const QString& name, const QString& command)
{
    return {{"id", hash.mid(1)}, {"name", name}, {"command", command}, {"cmd_hash", hash}};
}

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class ExternalActionBlockIT : public coretest::KernelBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("externalaction_it"), QStringLiteral("extaction-core")); }

    void SetUp() override
    {
        KernelBlockIT::SetUp();
        ASSERT_TRUE(folder.isValid());
        services.add(&handler);
        variables = {{"data_id", DATA_ID},
                     {"file_id", ekmtest::ScriptedEkm::storeFile(*kernel, "an allowed file")},
                     {"external_action.scripts", QStringList{"h1", "h2"}},
                     {"external_action.timeout", 1}};
    }

    void configure(const QVariantList& actions)
    {
        handler.notify(tesk::rest::EXTERNAL_ACTIONS_CONFIG_PATH, {{"external_actions", actions}});
    }

    // The command of an action that records its input in the file of the
    // name and exits with the status.
    QString recording(const QString& name, int status = 0) const
    {
        return QStringLiteral("%1 %2 %3").arg(RECORD, folder.filePath(name)).arg(status);
    }

    bool start(const QVariantMap& options = OPTIONS) { return startBlock(QStringLiteral("ExternalAction"), options); }

    tesk::core::ExternalConfigHandler handler;
    QTemporaryDir folder;
};

TEST_F(ExternalActionBlockIT, NothingChosenRunsNothingAndSucceeds)
{
    configure({action("h1", "notify", recording("notify"))});
    const QVariant choices[] = {QStringList(), QStringList{"unknown"}};
    for (const QVariant& chosen : choices) {
        testsupport::LogCapture log;
        variables.insert("external_action.scripts", chosen);
        EXPECT_TRUE(start());
        const QList<QString> lines = log.linesWithId(2101);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains("No external actions configured")) << lines.first().toStdString();
    }
    EXPECT_TRUE(bookedNames(EXTERNAL_ACTION).isEmpty());
    EXPECT_EQ(cached()->actionRan, QString());
}

TEST_F(ExternalActionBlockIT, OfTwoChosenActionsOfOneNameTheLaterHashsCommandRuns)
{
    configure({action("h2", "notify", recording("second")), action("h1", "notify", recording("first"))});
    variables.insert("external_action.scripts", QStringList{"h1", "h2"});
    EXPECT_TRUE(start());
    const QList<QVariantMap> sent = bookingInputs(EXTERNAL_ACTION);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().value("command"), recording("second"));
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("second")));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("first")));
    EXPECT_EQ(cached()->actionRan, "notify");
    EXPECT_EQ(cached()->actionFailed, QString());
}

TEST_F(ExternalActionBlockIT, ActionsStartInTheOrderOfTheirNamesAndRecordTheirExitStatus)
{
    configure({action("h1", "notify", recording("notify", 3)), action("h2", "backup", recording("backup"))});
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(start());
        EXPECT_EQ(bookedNames(EXTERNAL_ACTION), (QStringList{"backup", "notify"}));
    }
    // Once each, however often the same outcome comes.
    EXPECT_EQ(cached()->actionRan, "backup");
    EXPECT_EQ(cached()->actionFailed, "notify failed");
}

TEST_F(ExternalActionBlockIT, ANameTheActionsOptionDoesNotHoldExactlySendsNothingAndFails)
{
    configure({action("h1", "notify", recording("notify"))});
    testsupport::LogCapture log;
    EXPECT_FALSE(start(withOption("actions", QStringList{"Notify"})));
    EXPECT_TRUE(bookedNames(EXTERNAL_ACTION).isEmpty());
    const QList<QString> lines = log.linesWithId(2102);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Failed to send external action requests")) << lines.first().toStdString();
    EXPECT_EQ(cached()->actionRan, QString());
    EXPECT_EQ(cached()->actionFailed, QString());

    EXPECT_TRUE(start(withOption("actions", QStringList{"notify"})));
    EXPECT_EQ(bookedNames(EXTERNAL_ACTION), QStringList{"notify"});
}

TEST_F(ExternalActionBlockIT, TheTimeOutReachesTheKernelInMilliseconds)
{
    configure({action("h1", "notify", recording("notify"))});
    variables.insert("external_action.timeout", 0.5);
    EXPECT_TRUE(start());
    const QList<QVariantMap> sent = bookingInputs(EXTERNAL_ACTION);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().value("timeout").toULongLong(), 30000u);
    EXPECT_EQ(sent.first().value("file_id"), variables.value("file_id"));
}

TEST_F(ExternalActionBlockIT, AnActionWithoutAnswerEndsTheWaitAfterItsTimeOutAndIsRecordedNowhere)
{
    configure({action("h1", "notify", recording("notify"))});
    scripted->scriptBooking(EXTERNAL_ACTION, {{"rc", 0}}, {EkmControl::hold()});
    // 60 ms for the action, two seconds more for the wait.
    variables.insert("external_action.timeout", 0.001);
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    const QList<QString> lines = log.linesWithId(4924);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Waiting result for external action timed out"));
    EXPECT_EQ(cached()->actionRan, QString());
    EXPECT_EQ(cached()->actionFailed, QString());
}

TEST_F(ExternalActionBlockIT, AnAnswerWithoutExitStatusCountsAsSuccess)
{
    configure({action("h1", "notify", recording("notify"))});
    scripted->scriptBooking(EXTERNAL_ACTION, {{"rc", 0}},
                            {EkmControl::answerOf({{"rc", 0}, {"result", QVariantMap{{"name", "notify"}}}})});
    EXPECT_TRUE(start());
    EXPECT_EQ(cached()->actionRan, "notify");
}

TEST_F(ExternalActionBlockIT, TheActionReadsTheFilesDocumentWithEscapedMetadataAndGetsItsPathLast)
{
    configure({action("h1", "notify", recording("notify"))});
    variables.insert("metadata", QVariantMap{{"path", "a b;c"}, {"n", 5}, {"tags", QStringList{"x$y"}}});
    EXPECT_TRUE(start());
    const QVariantMap input = tesk::jsonToMap(readFile(folder.filePath("notify")));
    EXPECT_EQ(input.value("data_id"), DATA_ID);
    EXPECT_TRUE(input.contains("scan_results"));
    EXPECT_FALSE(input.contains("extracted_files"));
    EXPECT_EQ(input.value("metadata").toMap(),
              (QVariantMap{{"path", "a&#32;b&#59;c"}, {"n", 5}, {"tags", QVariantList{"x&#36;y"}}}));
    const QStringList arguments = readFile(folder.filePath("notify.args")).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(arguments.size(), 3);
    EXPECT_EQ(arguments.at(1), "0");
    // The module appends the stored file's path.
    EXPECT_TRUE(QFileInfo(arguments.at(2)).isAbsolute()) << arguments.at(2).toStdString();
}

TEST_F(ExternalActionBlockIT, ShellSyntaxInTheCommandOrTheMetadataRunsNothing)
{
    const QString touched = folder.filePath("touched");
    const QString substituted = folder.filePath("substituted");
    configure({action("h1", "notify", recording("notify") + " ; touch " + touched)});
    variables.insert("metadata", QVariantMap{{"note", QStringLiteral("$(touch %1)").arg(substituted)}});
    EXPECT_TRUE(start());
    EXPECT_EQ(cached()->actionRan, "notify");
    EXPECT_FALSE(QFileInfo::exists(touched));
    EXPECT_FALSE(QFileInfo::exists(substituted));
    // The words reach the program as arguments.
    EXPECT_TRUE(readFile(folder.filePath("notify.args")).contains("touch\n"));
}

TEST_F(ExternalActionBlockIT, AnArchiveTellsHowManyOfItsFilesWereExtractedAndItsWorstOne)
{
    insertFile(77, "worst-child");
    tesk::core::ScanDbTestAccess::update(*db, DATA_ID, [](tesk::core::CachedScanRequest& entry) {
        entry.request->totalExtractedNum = 40;
        entry.request->extractedNum = 12;
        entry.request->worstRequestId = 77;
        entry.request->instanceId = OWN;
    });
    configure({action("h1", "notify", recording("notify"))});
    EXPECT_TRUE(start());
    const QVariantMap input = tesk::jsonToMap(readFile(folder.filePath("notify")));
    EXPECT_EQ(input.value("extracted_files").toMap(),
              (QVariantMap{{"files_extracted_count", 12}, {"total_extracted_files", 40},
                           {"worst_data_id", "worst-child"}}));
}

TEST_F(ExternalActionBlockIT, ACancelledRequestRunsNoAction)
{
    configure({action("h1", "notify", recording("notify"))});
    tesk::core::ScanDbTestAccess::update(*db, DATA_ID, [](tesk::core::CachedScanRequest& entry) {
        entry.request->verdict = tesk::Verdict::Cancelled;
    });
    EXPECT_TRUE(start());
    EXPECT_TRUE(bookedNames(EXTERNAL_ACTION).isEmpty());
}

TEST_F(ExternalActionBlockIT, ACancellationBetweenTwoActionsSendsNoMoreAndRecordsNothing)
{
    configure({action("h1", "backup", recording("backup")), action("h2", "notify", recording("notify"))});
    scripted->scriptBooking(EXTERNAL_ACTION, {{"rc", 0}},
                            {EkmControl::answerOf({{"rc", 0}, {"result", QVariantMap{{"name", "backup"}}}})});
    scripted->holdReplies(true);
    testsupport::LogCapture log;
    context.m_variables = variables;
    std::atomic<bool> result{true};
    std::unique_ptr<QThread> run(QThread::create([&] {
        result = coretest::startBlock(QStringLiteral("ExternalAction"), OPTIONS, context);
    }));
    run->start();
    // The first action's booking waits for its reply; the file is cancelled meanwhile.
    QStringList sent;
    const QDeadlineTimer bound(60000);
    while (sent.isEmpty() && !bound.hasExpired()) {
        sent = bookedNames(EXTERNAL_ACTION);
        if (sent.isEmpty())
            QThread::msleep(10);
    }
    EXPECT_EQ(sent, QStringList{"backup"});
    tesk::core::ScanDbTestAccess::update(*db, DATA_ID, [](tesk::core::CachedScanRequest& entry) {
        entry.request->verdict = tesk::Verdict::Cancelled;
    });
    scripted->holdReplies(false);
    ASSERT_TRUE(run->wait(QDeadlineTimer(60000)));
    EXPECT_FALSE(result);
    EXPECT_TRUE(bookedNames(EXTERNAL_ACTION).isEmpty());
    scripted->settle();
    EXPECT_EQ(cached()->actionRan, QString());
    EXPECT_EQ(log.linesWithId(2102).size(), 1);
}

struct EscapeRow
{
    std::string name;
    QString text;
    QString escaped;
};

class ExternalActionEscapeTest : public testing::TestWithParam<EscapeRow>
{
};

TEST_P(ExternalActionEscapeTest, TextValuesAreEscapedCharacterByCharacter)
{
    const EscapeRow& row = GetParam();
    EXPECT_EQ(ExternalActionBlock::escape({{"k", row.text}}), (QVariantMap{{"k", row.escaped}}));
}

const EscapeRow ESCAPE_ROWS[] = {
    {"blank and semicolon", "a b;c", "a&#32;b&#59;c"},
    {"hyphen as the low line's reference", "my-file_1.txt", "my&#95;file_1&#46;txt"},
    {"escaping twice shows", "a&#32;b", "a&#38;&#35;32&#59;b"},
    {"shell syntax", "$(rm -rf ~)`x`|&", "&#36;&#40;rm&#32;&#95;rf&#32;&#126;&#41;&#96;x&#96;&#124;&#38;"},
    {"quotes and brackets", R"("'[]{}<>\)", "&#34;&#39;&#91;&#93;&#123;&#125;&#60;&#62;&#92;"},
    {"controls of the table", "\b\t\n\r", "&#8;&#9;&#10;&#13;"},
    {"other characters pass", QStringLiteral("é_\x01"), QStringLiteral("é_\x01")},
    {"the rest of the table", "!#%*+,/:=?@^", "&#33;&#35;&#37;&#42;&#43;&#44;&#47;&#58;&#61;&#63;&#64;&#94;"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ExternalActionEscapeTest, testing::ValuesIn(ESCAPE_ROWS),
                         testsupport::rowName<EscapeRow>);

TEST(ExternalActionEscapeMapTest, KeysNumbersAndNestingStayAsTheyAre)
{
    const QVariantMap escaped = ExternalActionBlock::escape(
        {{"a b", QVariantMap{{"x;y", "1;2"}, {"n", 5}, {"ok", true}}}, {"list", QVariantList{"$", 2.5, QVariant::fromValue(nullptr)}}});
    EXPECT_EQ(escaped, (QVariantMap{{"a b", QVariantMap{{"x;y", "1&#59;2"}, {"n", 5}, {"ok", true}}},
                                    {"list", QVariantList{"&#36;", 2.5, QVariant::fromValue(nullptr)}}}));
}

TEST(ExternalActionInputTest, OnlyANonEmptyMapOfMetadataJoinsTheDocument)
{
    const QVariantMap document{{"data_id", "d"}};
    EXPECT_EQ(ExternalActionBlock::commandInput(document, "a string"), R"({"data_id":"d"})");
    EXPECT_EQ(ExternalActionBlock::commandInput(document, QVariantMap()), R"({"data_id":"d"})");
    EXPECT_EQ(ExternalActionBlock::commandInput(document, QVariant()), R"({"data_id":"d"})");
    EXPECT_EQ(ExternalActionBlock::commandInput(document, QVariantMap{{"k", "a b"}}),
              R"({"data_id":"d","metadata":{"k":"a&#32;b"}})");
}

TEST(ExternalActionTimeoutTest, MinutesBecomeMillisecondsTheWaitCanAddItsMarginTo)
{
    EXPECT_EQ(ExternalActionBlock::actionTimeoutMs(0.5f), 30000);
    EXPECT_EQ(ExternalActionBlock::actionTimeoutMs(1.0f), 60000);
    EXPECT_EQ(ExternalActionBlock::actionTimeoutMs(-1.0f), 0);
    EXPECT_EQ(ExternalActionBlock::actionTimeoutMs(35791.4f), INT_MAX - 2000);
    EXPECT_EQ(ExternalActionBlock::actionTimeoutMs(1e9f), INT_MAX - 2000);
}

} // namespace externalactionblock_it
