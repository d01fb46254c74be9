/*
 * Formats an example log record with the CEF formatter classes and compares the complete output
 * line with a literal. In the table-driven test a row supplies a function that makes the formatter
 * and one that alters the record, while the fixture fixes application name, version and time zone,
 * since these end up in the output. A separate test shows that name and version are taken when a
 * formatter is constructed, so they must be set before that.
 */
#include "common/foundation/log/cefformatter.h"

#include "common/foundation/logtestsupport.h"

#include <QtCore/QCoreApplication>
#include <QtNetwork/QHostInfo>

#include "support/qtprinters.h"
#include "support/rowname.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Log;
using testsupport::exampleRecord;

namespace {

struct CefCase
{
    const char* name;
    // Returns a new object that the test must delete. The rows exist before SetUp() runs, so the
    // formatter has to be built by a later call, or its header would miss the name and version set
    // there.
    std::function<LogFormatter*()> make;
    std::function<void(LogInfo&)> change;
    // %HOST stands for this machine's host name.
    const char* expected;
};

// GoogleTest finds this overload by argument lookup, so it has to stay in the namespace of
// CefCase.
void PrintTo(const CefCase& c, std::ostream* os)
{
    *os << c.name;
}

class CEFFormatterTest : public testing::TestWithParam<CefCase>
{
protected:
    void SetUp() override
    {
        QCoreApplication::setApplicationName(QStringLiteral("app"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    }

    // Lives as long as the fixture, so the zone holds while the body formats: 13:07:09 UTC becomes
    // 14:07:09 CET.
    testsupport::ScopedTimeZone m_zone{testsupport::centralEuropeanTime};
};

// The test calls change without a check, and an empty std::function would throw, so rows with
// nothing to change pass this.
void noChange(LogInfo&) {}

// Drops the example's name and id parameters. YVOmsgid=1234 still follows the new ones, as it does
// not come from this list.
void withParameters(LogInfo& record, QList<LogParameter> parameters)
{
    record.parameters = std::move(parameters);
}

} // namespace

TEST_P(CEFFormatterTest, FormatsTheEvent)
{
    const CefCase& c = GetParam();
    auto record = exampleRecord();
    c.change(*record);
    const std::unique_ptr<LogFormatter> formatter(c.make());
    const QString expected = QString::fromUtf8(c.expected).replace(QStringLiteral("%HOST"), QHostInfo::localHostName());
    EXPECT_EQ(formatter->format(record), expected);
}

// Header and parameters follow different rules. A pipe is escaped in the header but stays as it is
// in a value, where the equals sign is escaped instead. Values of nothing but blanks are skipped,
// while " x " keeps its blanks. Keys lose blanks, tabs, equals signs and backslashes.
INSTANTIATE_TEST_SUITE_P(
    Events, CEFFormatterTest,
    testing::Values(
        CefCase{"Plain", [] { return new CEFFormatter(true); }, noChange,
                "CEF:0|Vantrel|app|1.0|core.workflow|Workflow started|2|YVOname=scan YVOid=7 YVOmsgid=1234"},
        CefCase{"NoParameters", [] { return new CEFFormatter(true); }, [](LogInfo& r) { r.parameters.clear(); },
                "CEF:0|Vantrel|app|1.0|core.workflow|Workflow started|2|YVOmsgid=1234"},
        CefCase{"BlankValuesSkipped", [] { return new CEFFormatter(true); },
                [](LogInfo& r) { withParameters(r, {{"empty", ""}, {"blank", "  \t"}, {"kept", " x "}}); },
                "CEF:0|Vantrel|app|1.0|core.workflow|Workflow started|2|YVOkept= x  YVOmsgid=1234"},
        CefCase{"KeysAndValuesEscaped", [] { return new CEFFormatter(true); },
                [](LogInfo& r) { withParameters(r, {{"a b=c\\d\te", "x=y\\z|w"}}); },
                "CEF:0|Vantrel|app|1.0|core.workflow|Workflow started|2|YVOabcde=x\\=y\\\\z|w YVOmsgid=1234"},
        CefCase{"HeaderEscaped", [] { return new CEFFormatter(true); },
                [](LogInfo& r) {
                    // The line feed is dropped and the pipe escaped, giving core.work\|flow.
                    r.category = QStringLiteral("core.\nwork|flow");
                    r.message = QStringLiteral("a|b\\c\r\nd");
                },
                "CEF:0|Vantrel|app|1.0|core.work\\|flow|a\\|b\\\\cd|2|YVOname=scan YVOid=7 YVOmsgid=1234"},
        CefCase{"WarningSeverity", [] { return new CEFFormatter(true); }, [](LogInfo& r) { r.level = WARNING; },
                "CEF:0|Vantrel|app|1.0|core.workflow|Workflow started|3|YVOname=scan YVOid=7 YVOmsgid=1234"},
        CefCase{"ErrorSeverity", [] { return new CEFFormatter(true); }, [](LogInfo& r) { r.level = ERROR; },
                "CEF:0|Vantrel|app|1.0|core.workflow|Workflow started|4|YVOname=scan YVOid=7 YVOmsgid=1234"},
        CefCase{"ArcSightLocal", [] { return new ArcSightCEFFormatter(true); },
                [](LogInfo& r) { withParameters(r, {{"text", "a\nb"}}); },
                "Mar 05 14:07:09 CET %HOST CEF:0|Vantrel|app|1.0|core.workflow|Workflow started|2|YVOtext=a\\nb "
                "YVOmsgid=1234"},
        CefCase{"ArcSightUtc", [] { return new ArcSightCEFFormatter(false); }, noChange,
                "Mar 05 13:07:09 UTC %HOST CEF:0|Vantrel|app|1.0|core.workflow|Workflow started|2|YVOname=scan "
                "YVOid=7 YVOmsgid=1234"},
        CefCase{"Syslog", [] { return new SyslogCEFFormatter(false); },
                [](LogInfo& r) { withParameters(r, {{"text", "a\nb"}}); },
                "CEF:0|Vantrel|app|1.0|core.workflow|Workflow started|2|YVOtext=a\\nb YVOmsgid=1234"},
        CefCase{"RemoteUtc", [] { return new RemoteSyslogCEFFormatter(false); },
                [](LogInfo& r) {
                    // Shows twice in the result: <27> where the unchanged level gives <30>, and 4
                    // in the header instead of 2.
                    r.level = ERROR;
                    withParameters(r, {{"text", "a\nb"}});
                },
                "<27> 2024-03-05T13:07:09Z %HOST CEF:0|Vantrel|app|1.0|core.workflow|Workflow started|4|YVOtext=a\\nb "
                "YVOmsgid=1234"},
        CefCase{"RemoteLocal", [] { return new RemoteSyslogCEFFormatter(true); }, noChange,
                "<30> 2024-03-05T14:07:09+01:00 %HOST CEF:0|Vantrel|app|1.0|core.workflow|Workflow started|2|"
                "YVOname=scan YVOid=7 YVOmsgid=1234"}),
    testsupport::rowName<CefCase>);

TEST(CEFFormatterHeaderTest, ApplicationNameAndVersionAreEscaped)
{
    QCoreApplication::setApplicationName(QStringLiteral("my|app"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1\\0\n"));
    // Built while the special name and version are set; the reset that follows must not reach its
    // header.
    CEFFormatter formatter(true);
    QCoreApplication::setApplicationName(QStringLiteral("app"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    EXPECT_TRUE(formatter.format(exampleRecord()).startsWith(QStringLiteral("CEF:0|Vantrel|my\\|app|1\\\\0|")));
}
