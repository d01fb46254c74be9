/*
 * Runs LogConfiger::configureLog() on [logger] sections written to fixture files and checks what
 * becomes of the process-wide logger: its level, its per-id overrides, the lines that reach a file
 * or a UDP socket, and the exceptions for bad values. The tests act on one singleton, so the
 * fixture replaces it after each of them. Log files are polled until the expected text shows up,
 * and checks that a text is absent come after that wait.
 */
#include "common/foundation/config/logconfiger.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/log/loggerexception.h"

#include "support/qtprinters.h"

#include <QtNetwork/QUdpSocket>

#include <gtest/gtest.h>

using tesk::config::ConfigLoader;
using tesk::config::LogConfiger;
using testsupport::IniFiles;
using testsupport::TestConfigLoader;
using testsupport::waitForFileText;

namespace {

class LogConfigerTest : public testing::Test
{
protected:
    void SetUp() override { Log::Logger::init(); }
    // A fresh logger for whatever runs next in this process.
    void TearDown() override
    {
        // Done before the fixture's members go: the temporary folder in files is deleted after
        // TearDown(), when the logger that wrote into it has already been replaced.
        Log::Logger::destroy();
        Log::Logger::init();
    }

    static Log::Logger* logger() { return Log::Logger::getInstance(); }

    std::unique_ptr<TestConfigLoader> load(const QByteArray& content)
    {
        return ConfigLoader::create<TestConfigLoader>(files.writeNew(content));
    }

    // The text ends with a newline and is still inside [logger], so a test can append further keys
    // of that section directly, such as "cef=true\n". Keys of another section need their own
    // header and have to come last.
    QByteArray logFileKeys(const QString& name, const char* level)
    {
        return "[logger]\nlogfile=" + files.path(name).toUtf8() + "\nloglevel=" + level + '\n';
    }

    static void log(Log::Level level, quint64 id, const QString& message)
    {
        TESK_LOG(level, id, QStringLiteral("common.base"), message);
    }

    IniFiles files;
};

// Sends to a syslog server on the loopback address.
class LogConfigerIT : public LogConfigerTest
{
};

} // namespace

TEST_F(LogConfigerTest, FileOutputAtItsLevelWithPlainLines)
{
    const auto loader = load(logFileKeys(QStringLiteral("core.log"), "info"));
    LogConfiger::configureLog(loader.get());
    EXPECT_EQ(logger()->getLevel(), Log::INFO);

    // The refused line is logged before the accepted one. Once 9002 is in the file, the missing
    // 9001 is no longer a question of waiting longer.
    log(Log::DEBUG, 9001, QStringLiteral("not written"));
    log(Log::INFO, 9002, QStringLiteral("written"));
    const QString path = files.path(QStringLiteral("core.log"));
    ASSERT_TRUE(waitForFileText(path, "(common.base) written [msgid: 9002]"));
    // The level word is padded to seven characters: "INFO" and three spaces.
    EXPECT_TRUE(files.read(QStringLiteral("core.log")).startsWith("[INFO   ] "));
    EXPECT_FALSE(files.read(QStringLiteral("core.log")).contains("not written"));
}

TEST_F(LogConfigerTest, CefLinesInUtc)
{
    const auto loader = load(logFileKeys(QStringLiteral("core.log"), "info") + "cef=true\nlocal_timezone=false\n");
    LogConfiger::configureLog(loader.get());
    log(Log::ERROR, 9003, QStringLiteral("cef line"));
    ASSERT_TRUE(waitForFileText(files.path(QStringLiteral("core.log")), "|common.base|cef line|4|YVOmsgid=9003"));
    EXPECT_TRUE(files.read(QStringLiteral("core.log")).contains(" UTC "));
}

// Level words are matched by case. The bad word is found before the log file is opened, so a
// failed call leaves no empty file behind.
TEST_F(LogConfigerTest, UpperCaseLevelWordThrowsAndOpensNoFile)
{
    const auto loader = load(logFileKeys(QStringLiteral("core.log"), "INFO"));
    try {
        LogConfiger::configureLog(loader.get());
        FAIL() << "no exception";
    } catch (const Log::LoggerException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Trying to use invalid log level 'INFO'"));
    }
    EXPECT_FALSE(QFile::exists(files.path(QStringLiteral("core.log"))));
    EXPECT_EQ(logger()->getLevel(), Log::ERROR);
}

// Every block breaks one key and leaves the rest of its section usable, so the exception can be
// traced to that key. EXPECT_THROW also accepts classes derived from the one named.
TEST_F(LogConfigerTest, FailuresOfTheOtherKeys)
{
    const QByteArray file = logFileKeys(QStringLiteral("core.log"), "info");
    {
        const auto loader = load(file + "override=12:loud\n");
        EXPECT_THROW(LogConfiger::configureLog(loader.get()), Log::LoggerException);
    }
    {
        const auto loader = load(file + "cef=yes\n");
        EXPECT_THROW(LogConfiger::configureLog(loader.get()), tesk::InvalidValueException);
    }
    {
        const auto loader = load("[logger]\nsyslog=ftp://127.0.0.1:514\nsyslog_level=info\n");
        EXPECT_THROW(LogConfiger::configureLog(loader.get()), tesk::InvalidValueException);
    }
    {
        const auto loader = load("[logger]\nlogfile=" + files.folder().toUtf8() + "/no/such/folder/x.log\nloglevel=info\n");
        EXPECT_THROW(LogConfiger::configureLog(loader.get()), Log::LoggerCantOpenFile);
    }
}

TEST_F(LogConfigerTest, OverrideAppliesToTheOutputs)
{
    const auto loader = load(logFileKeys(QStringLiteral("core.log"), "info") + "override=9004:debug, 9005\n");
    LogConfiger::configureLog(loader.get());
    // The fallback passed in differs from the expected level for the two listed ids, so the answer
    // must come from the override: 9004 has its own level, and 9005, listed without one, gets
    // ERROR. The unlisted 9006 returns the fallback.
    EXPECT_EQ(logger()->getLogLevelOfId(9004, Log::ERROR), Log::DEBUG);
    EXPECT_EQ(logger()->getLogLevelOfId(9005, Log::DEBUG), Log::ERROR);
    EXPECT_EQ(logger()->getLogLevelOfId(9006, Log::INFO), Log::INFO);
}

TEST_F(LogConfigerTest, ConsoleLevelSetsTheThreshold)
{
    // With the file at warning and the console at debug, the logger's threshold has to be the more
    // verbose of the two, or debug lines would never get to the console.
    const auto loader = load(logFileKeys(QStringLiteral("core.log"), "warning") + "[internal]\nconsole_level=debug\n");
    LogConfiger::configureLog(loader.get());
    EXPECT_EQ(logger()->getLevel(), Log::DEBUG);
}

TEST_F(LogConfigerTest, NoOutputKeysLeavesNoOutputAndKeepsTheOverride)
{
    const auto first = load(logFileKeys(QStringLiteral("core.log"), "info") + "override=9007:debug\n");
    LogConfiger::configureLog(first.get());
    // An empty configuration takes the outputs away and puts the level at ERROR, but the override
    // for 9007 from the first call stays in force.
    const auto second = load("");
    LogConfiger::configureLog(second.get());
    EXPECT_EQ(logger()->getLevel(), Log::ERROR);
    EXPECT_EQ(logger()->getLogLevelOfId(9007, Log::ERROR), Log::DEBUG);
}

TEST_F(LogConfigerTest, ReloadRebuildsTheOutputsFromTheFile)
{
    const auto loader = load(logFileKeys(QStringLiteral("first.log"), "info"));
    loader->updateConfiguration();
    log(Log::INFO, 9008, QStringLiteral("to the first file"));
    ASSERT_TRUE(waitForFileText(files.path(QStringLiteral("first.log")), "to the first file"));

    // Written to the same path, because the loader reads its own file again. The new text is four
    // bytes longer ("second.log" adds one, "warning" three), so the settings library sees a change
    // even within one clock tick.
    files.write(files.lastName(), logFileKeys(QStringLiteral("second.log"), "warning"));
    loader->updateConfiguration();
    EXPECT_EQ(logger()->getLevel(), Log::WARNING);
    log(Log::WARNING, 9009, QStringLiteral("to the second file"));
    ASSERT_TRUE(waitForFileText(files.path(QStringLiteral("second.log")), "to the second file"));
    EXPECT_FALSE(files.read(QStringLiteral("first.log")).contains("to the second file"));
}

TEST_F(LogConfigerIT, RemoteSyslogTarget)
{
    QUdpSocket server;
    // Port 0 lets the system pick a free port. The socket is bound before the logger is
    // configured, since the target address needs the port and a datagram sent earlier would be
    // lost.
    ASSERT_TRUE(server.bind(QHostAddress::LocalHost, 0));
    const auto loader = load("[logger]\nsyslog=udp://127.0.0.1:" + QByteArray::number(server.localPort())
                             + "\nsyslog_level=debug\n");
    LogConfiger::configureLog(loader.get());
    EXPECT_EQ(logger()->getLevel(), Log::DEBUG);

    log(Log::DEBUG, 9010, QStringLiteral("to the syslog server"));
    QByteArray datagram;
    // At most 50 waits of 100 ms, about five seconds. The second condition picks up a datagram
    // that is already queued when the wait itself reports nothing.
    for (int attempt = 0; attempt < 50 && datagram.isEmpty(); ++attempt) {
        if (server.waitForReadyRead(100) || server.hasPendingDatagrams()) {
            datagram.resize(server.pendingDatagramSize());
            server.readDatagram(datagram.data(), datagram.size());
        }
    }
    // A syslog priority is facility * 8 + severity: 31 is 3 * 8 + 7, and severity 7 is debug.
    EXPECT_TRUE(datagram.startsWith("<31> ")) << datagram.toStdString();
    EXPECT_TRUE(datagram.contains("to the syslog server [msgid: 9010]")) << datagram.toStdString();
}
