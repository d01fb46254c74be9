#include "common/foundation/log/logformatter.h"

#include "common/foundation/logtestsupport.h"

#include <QtCore/QCoreApplication>
#include <QtNetwork/QHostInfo>

#include "support/qtprinters.h"
#include "support/rowname.h"

#include <gtest/gtest.h>

#include <functional>

namespace logformatter_test {

using namespace Log;
using testsupport::exampleRecord;

namespace {

struct FormatCase
{
    const char* name;
    std::function<LogFormatter*()> make;
    std::function<void(LogInfo&)> change;
    // %HOST and %PID stand for this machine's host name and process id.
    const char* expected;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogFormatterTest : public testing::TestWithParam<FormatCase>
{
protected:
    void SetUp() override { QCoreApplication::setApplicationName(QStringLiteral("app")); }

    testsupport::ScopedTimeZone m_zone{testsupport::centralEuropeanTime};
};

void noChange(LogInfo&) {}

} // namespace

TEST_P(LogFormatterTest, FormatsTheLine)
{
    const FormatCase& c = GetParam();
    auto record = exampleRecord();
    c.change(*record);
    const std::unique_ptr<LogFormatter> formatter(c.make());
    const QString expected = QString::fromUtf8(c.expected)
                                 .replace(QStringLiteral("%HOST"), QHostInfo::localHostName())
                                 .replace(QStringLiteral("%PID"), QString::number(QCoreApplication::applicationPid()));
    EXPECT_EQ(formatter->format(record), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LogFormatterTest,
    testing::Values(
        FormatCase{"Stream", [] { return new StreamFormatter; }, noChange,
                   "[INFO   ] 2024.03.05 14:07:09.123: (core.workflow) Workflow started, name='scan', id='7' "
                   "[msgid: 1234]"},
        FormatCase{"StreamWithoutParameters", [] { return new StreamFormatter; },
                   [](LogInfo& r) { r.parameters.clear(); },
                   "[INFO   ] 2024.03.05 14:07:09.123: (core.workflow) Workflow started [msgid: 1234]"},
        // A line break or a terminal sequence a client put in a name is written as text.
        FormatCase{"StreamEscapesLineFeeds", [] { return new StreamFormatter; },
                   [](LogInfo& r) {
                       r.level = ERROR;
                       r.message = QStringLiteral("two\nlines");
                   },
                   "[ERROR  ] 2024.03.05 14:07:09.123: (core.workflow) two\\nlines, name='scan', id='7' [msgid: 1234]"},
        FormatCase{"StreamEscapesEveryControlCharacter", [] { return new StreamFormatter; },
                   [](LogInfo& r) {
                       r.parameters = {{QStringLiteral("filename"), QStringLiteral("a\x1b[2J\rb\x07\t") + QChar(0x9b)}};
                   },
                   "[INFO   ] 2024.03.05 14:07:09.123: (core.workflow) Workflow started, "
                   "filename='a\\x1b[2J\\rb\\x07\\t\\x9b' [msgid: 1234]"},
        FormatCase{"StreamPlaceholdersInValuesStayText", [] { return new StreamFormatter; },
                   [](LogInfo& r) { r.parameters = {{QStringLiteral("path"), QStringLiteral("/tmp/%1%2")}}; },
                   "[INFO   ] 2024.03.05 14:07:09.123: (core.workflow) Workflow started, path='/tmp/%1%2' "
                   "[msgid: 1234]"},
        FormatCase{"StreamPadsEveryFieldOfTheTime", [] { return new StreamFormatter; },
                   [](LogInfo& r) {
                       r.parameters.clear();
                       r.time = QDateTime(QDate(987, 1, 2), QTime(3, 4, 5, 6));
                   },
                   "[INFO   ] 0987.01.02 03:04:05.006: (core.workflow) Workflow started [msgid: 1234]"},
        FormatCase{"StreamWithoutATime", [] { return new StreamFormatter; },
                   [](LogInfo& r) {
                       r.parameters.clear();
                       r.time = QDateTime();
                   },
                   "[INFO   ] : (core.workflow) Workflow started [msgid: 1234]"},
        FormatCase{"Syslog", [] { return new SyslogFormatter; },
                   [](LogInfo& r) {
                       r.level = WARNING;
                       r.message = QStringLiteral("two\nlines\r");
                   },
                   "[WARNING] 2024.03.05 14:07:09.123: (core.workflow) two\\nlines\\r, name='scan', id='7' "
                   "[msgid: 1234]"},
        FormatCase{"RemoteInUtc", [] { return new RemoteSyslogFormatter(false); }, noChange,
                   "<30> 2024-03-05T13:07:09Z %HOST app[%PID] Workflow started, name='scan', id='7' [msgid: 1234]"},
        FormatCase{"RemoteInLocalTime", [] { return new RemoteSyslogFormatter(true); }, noChange,
                   "<30> 2024-03-05T14:07:09+01:00 %HOST app[%PID] Workflow started, name='scan', id='7' "
                   "[msgid: 1234]"},
        FormatCase{"RemoteError", [] { return new RemoteSyslogFormatter(false); },
                   [](LogInfo& r) {
                       r.level = ERROR;
                       r.parameters.clear();
                       r.message = QStringLiteral("a\nb");
                   },
                   "<27> 2024-03-05T13:07:09Z %HOST app[%PID] a\\nb [msgid: 1234]"},
        FormatCase{"RemoteDebug", [] { return new RemoteSyslogFormatter(false); },
                   [](LogInfo& r) { r.level = DEBUG; },
                   "<31> 2024-03-05T13:07:09Z %HOST app[%PID] Workflow started, name='scan', id='7' [msgid: 1234]"},
        FormatCase{"RemoteDump", [] { return new RemoteSyslogFormatter(false); },
                   [](LogInfo& r) { r.level = DUMP; },
                   "<31> 2024-03-05T13:07:09Z %HOST app[%PID] Workflow started, name='scan', id='7' [msgid: 1234]"}),
    testsupport::rowName<FormatCase>);

TEST(LogLevelTest, Tables)
{
    struct Row
    {
        Level level;
        const char* display;
        const char* word;
        int severity;
        int priority;
    };
    const Row rows[] = {
        {DUMP, "DUMP   ", "dump_internal", 7, 31}, {DEBUG, "DEBUG  ", "debug", 7, 31},
        {INFO, "INFO   ", "info", 6, 30},          {WARNING, "WARNING", "warning", 4, 28},
        {ERROR, "ERROR  ", "error", 3, 27},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word);
        EXPECT_EQ(levelToString(row.level), row.display);
        EXPECT_EQ(levelToConfigString(row.level), row.word);
        EXPECT_EQ(stringToLevel(row.word), row.level);
        EXPECT_EQ(levelToSysLogLevel(row.level), row.severity);
        EXPECT_EQ(getPri(row.level), row.priority);
    }
    EXPECT_EQ(getPri(static_cast<Level>(9)), 27);
}

}  // namespace logformatter_test
