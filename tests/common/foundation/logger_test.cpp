#include "common/foundation/log/logger.h"

#include "common/foundation/log/loggerexception.h"
#include "common/foundation/logtestsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Log;
using testsupport::CollectingOutput;
using testsupport::LineSink;

namespace {

class LoggerTest : public testing::Test
{
protected:
    void TearDown() override
    {
        logger()->clearOutputs();
        logger()->setLogOverride({});
    }

    static Logger* logger() { return Logger::getInstance(); }

    // Adds a started output at the level and returns where its lines go.
    static std::shared_ptr<LineSink> addOutput(Level level, const LogOverride& override = {},
                                               LogFormatter* formatter = new testsupport::MessageFormatter)
    {
        auto sink = std::make_shared<LineSink>();
        logger()->addOutput(new CollectingOutput(sink, formatter), level, override);
        return sink;
    }

    static void log(Level level, quint64 id, const QString& message)
    {
        TESK_LOG(level, id, QStringLiteral("common.base"), message);
    }
};

enum class PlainEnum { First, Second };

} // namespace

TEST_F(LoggerTest, WithoutOutputsTheThresholdIsError)
{
    EXPECT_EQ(logger()->getLevel(), ERROR);
}

TEST_F(LoggerTest, EachOutputTakesOnlyRecordsAtItsLevel)
{
    const auto info = addOutput(INFO);
    const auto debug = addOutput(DEBUG);
    EXPECT_EQ(logger()->getLevel(), DEBUG);
    logger()->startAllOutputs();

    log(DEBUG, 10, "debug line");
    log(INFO, 11, "info line");
    ASSERT_TRUE(info->waitFor("info line"));
    ASSERT_TRUE(debug->waitFor("info line"));
    EXPECT_EQ(info->lines(), QList<QString>{"info line"});
    EXPECT_EQ(debug->lines(), (QList<QString>{"debug line", "info line"}));
}

TEST_F(LoggerTest, OutputsNotRunningReceiveNothing)
{
    const auto sink = addOutput(DEBUG);
    log(ERROR, 10, "before start");
    logger()->startAllOutputs();
    log(ERROR, 11, "after start");
    ASSERT_TRUE(sink->waitFor("after start"));
    EXPECT_EQ(sink->lines(), QList<QString>{"after start"});
}

TEST_F(LoggerTest, BareOverrideLiftsMessageToError)
{
    const auto sink = std::make_shared<LineSink>();
    logger()->addOutput(new CollectingOutput(sink, new StreamFormatter), ERROR, LogOverride::parse(QStringLiteral("833")));
    logger()->startAllOutputs();

    TESK_LOG(INFO, 833, QStringLiteral("common.base"), QStringLiteral("Exception has been caught"),
             createLogParameter(QStringLiteral("message"), QStringLiteral("boom")));
    QElapsedTimer timer;
    timer.start();
    while (sink->lines().isEmpty() && timer.elapsed() < 5000)
        QThread::msleep(5);
    ASSERT_EQ(sink->lines().size(), 1);
    EXPECT_TRUE(sink->lines().first().startsWith(QStringLiteral("[ERROR  ] ")));
    EXPECT_TRUE(sink->lines().first().endsWith(QStringLiteral("Exception has been caught, message='boom' [msgid: 833]")));
}

TEST_F(LoggerTest, OverrideDownToDebugIsSuppressedAtCallSite)
{
    const auto sink = addOutput(INFO, LogOverride::parse(QStringLiteral("833:debug")));
    logger()->startAllOutputs();
    bool parametersBuilt = false;
    auto parameter = [&] {
        parametersBuilt = true;
        return createLogParameter(QStringLiteral("x"), 1);
    };
    TESK_LOG(ERROR, 833, QStringLiteral("common.base"), QStringLiteral("suppressed"), parameter());
    log(ERROR, 834, "marker");
    ASSERT_TRUE(sink->waitFor("marker"));
    EXPECT_EQ(sink->lines(), QList<QString>{"marker"});
    EXPECT_FALSE(parametersBuilt);
}

TEST_F(LoggerTest, ClearOutputsKeepsOverrideAndAddOutputReplacesIt)
{
    addOutput(INFO, LogOverride::parse(QStringLiteral("12:warning")));
    logger()->clearOutputs();
    EXPECT_EQ(logger()->getLevel(), ERROR);
    EXPECT_EQ(logger()->getLogLevelOfId(12, DEBUG), WARNING);

    addOutput(INFO, LogOverride::parse(QStringLiteral("13:info")));
    EXPECT_EQ(logger()->getLogLevelOfId(12, DEBUG), DEBUG);
    EXPECT_EQ(logger()->getLogLevelOfId(13, DEBUG), INFO);

    // An empty override lifts nothing any more.
    addOutput(INFO);
    EXPECT_EQ(logger()->getLogLevelOfId(13, DEBUG), DEBUG);
    logger()->setLogOverride(LogOverride::parse(QStringLiteral("13:warning")));
    EXPECT_EQ(logger()->getLogLevelOfId(13, DEBUG), WARNING);
}

TEST_F(LoggerTest, UpdateGlobalLogLevelOnlyLowers)
{
    logger()->updateGlobalLogLevel(WARNING);
    EXPECT_EQ(logger()->getLevel(), WARNING);
    logger()->updateGlobalLogLevel(ERROR);
    EXPECT_EQ(logger()->getLevel(), WARNING);
    addOutput(INFO);
    EXPECT_EQ(logger()->getLevel(), INFO);
}

TEST_F(LoggerTest, SecondInitKeepsInstanceAndOutputs)
{
    Logger* first = logger();
    const auto sink = addOutput(INFO);
    Logger::init();
    EXPECT_EQ(logger(), first);
    logger()->startAllOutputs();
    log(INFO, 10, "still here");
    EXPECT_TRUE(sink->waitFor("still here"));
}

TEST_F(LoggerTest, DestroyDeletesOutputsAndInitStartsAfresh)
{
    addOutput(INFO, LogOverride::parse(QStringLiteral("12")));
    logger()->startAllOutputs();
    Logger::destroy();
    EXPECT_EQ(Logger::getInstance(), nullptr);
    Logger::init();
    EXPECT_EQ(logger()->getLevel(), ERROR);
    EXPECT_EQ(logger()->getLogLevelOfId(12, INFO), INFO);
}

TEST_F(LoggerTest, LoggingWhileOutputsAreReplacedNeitherBlocksNorCrashes)
{
    addOutput(DEBUG);
    logger()->startAllOutputs();

    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            while (!done.load()) {
                TESK_LOG(INFO, 100 + i, QStringLiteral("common.base"), QStringLiteral("concurrent"),
                         createLogParameter(QStringLiteral("n"), calls.fetch_add(1)));
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        logger()->clearOutputs();
        addOutput(round % 2 ? INFO : DEBUG);
        addOutput(WARNING, LogOverride::parse(QStringLiteral("101")));
        logger()->startAllOutputs();
        QThread::msleep(5);
    }
    done = true;
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_GT(calls.load(), 0);
}

TEST(LogOverrideTest, ParseErrors)
{
    struct Row
    {
        QList<QString> entries;
        const char* message;
    };
    const Row rows[] = {
        {{"12:DEBUG"}, "Trying to use invalid log level 'DEBUG'"},
        {{"12:debug:x"}, "Invalid log override config present: 12:debug:x"},
        {{"x:debug"}, "Invalid log override config present: x:debug"},
        {{"-1"}, "Invalid log override config present: -1"},
        {{"12:"}, "Trying to use invalid log level ''"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        try {
            LogOverride::parse(row.entries);
            ADD_FAILURE() << "no exception";
        } catch (const LoggerException& e) {
            EXPECT_EQ(e.message(), row.message);
        }
    }
}

TEST(LogOverrideTest, ParseEntries)
{
    const LogOverride later = LogOverride::parse(QList<QString>{"12:info", "", "12:warning"});
    EXPECT_EQ(later.getLogLevelOfId(12, DEBUG), WARNING);

    const LogOverride text = LogOverride::parse(QStringLiteral("12,,13:debug"));
    EXPECT_EQ(text.getLogLevelOfId(12, DUMP), ERROR);
    EXPECT_EQ(text.getLogLevelOfId(13, ERROR), DEBUG);
    EXPECT_EQ(text.getLogLevelOfId(14, INFO), INFO);

    const LogOverride empty = LogOverride::parse(QString());
    EXPECT_EQ(empty.getLogLevelOfId(12, INFO), INFO);

    const LogOverride dump = LogOverride::parse(QStringLiteral("7:dump_internal"));
    EXPECT_EQ(dump.getLogLevelOfId(7, ERROR), DUMP);
}

TEST(LogParameterTest, RenderedValues)
{
    const char* nullText = nullptr;
    char mutableText[] = "mutable";
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), nullText).value, "");
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), "utf8 ü").value, "utf8 ü");
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), static_cast<char*>(mutableText)).value, "mutable");
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), std::string("std")).value, "std");
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), QStringLiteral(" kept ")).value, " kept ");
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), true).value, "true");
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), -42).value, "-42");
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), 18446744073709551615ULL).value, "18446744073709551615");
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), QAtomicInt(5)).value, "5");
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), QByteArray("abc")).value, "\"abc\"");
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), PlainEnum::Second).value, "1");
    EXPECT_EQ(createLogParameter(QStringLiteral("p"), QList<QString>{"a"}).value, "QList(\"a\")");

    QObject object;
    object.setObjectName(QStringLiteral("named"));
    const QString objectText = createLogParameter(QStringLiteral("p"), &object).value;
    EXPECT_TRUE(objectText.startsWith(QStringLiteral("QObject(0x"))) << objectText.toStdString();
    EXPECT_TRUE(objectText.endsWith(QStringLiteral(", name = \"named\")"))) << objectText.toStdString();
}

TEST(LogParameterTest, ArgumentsFollowTheMessage)
{
    LogInfo record;
    EXPECT_EQ(record.getArg(), "");
    record.parameters = {createLogParameter(QStringLiteral("a"), 1), {QStringLiteral("b"), QStringLiteral("x y")}};
    EXPECT_EQ(record.getArg(), ", a='1', b='x y'");
}
