// The core program run as the machine runs it (support/coreprocess.h): how
// its owner reports a failed start and ends on a signal.

#include "common/foundation/config/configloader.h"
#include "common/foundation/exception.h"
#include "core/config/coreconfigloader.h"

#include "support/coreprocess.h"
#include "support/rowname.h"

#include <QtCore/QFile>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <csignal>

namespace runcore_it {

using testsupport::CoreExit;
using testsupport::CoreProcess;

// What the loader says of the INI file at path; empty when it loads.
QString loaderMessage(const QString& path)
{
    try {
        tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(path);
    } catch (const tesk::Exception& e) {
        return e.message();
    }
    return {};
}

// The index of the last log line holding the message id; -1 when none does.
qsizetype lastLineOf(const QStringList& lines, int messageId)
{
    const QString mark = QStringLiteral("[msgid: %1]").arg(messageId);
    for (qsizetype i = lines.size() - 1; i >= 0; --i)
        if (lines.at(i).contains(mark))
            return i;
    return -1;
}

class RunCoreIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = CoreProcess::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        const QString error = core.prepare({{QStringLiteral("auth"), QStringLiteral(CORE_FAKE_AUTH_DIR "/libyvoauth.so")}});
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "core log:\n" << core.logText().toStdString() << "\nnginx log:\n"
                      << core.nginxLog().toStdString() << std::endl;
    }

    // SIGTERM to a running core: status 0, the module's shutdown line and
    // then its end as the last line, and nothing of the run left.
    void expectCleanEndOnSigterm()
    {
        core.terminate();
        const std::optional<CoreExit> exit = core.waitForExit();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->exitCode, 0) << exit->err.toStdString();
        const QStringList lines = core.logLines();
        const qsizetype ready = lastLineOf(lines, 4636);
        EXPECT_NE(ready, -1) << "no \"Ready to shutdown Corvane Core service\"";
        EXPECT_GT(lastLineOf(lines, 357), ready);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.last().contains(QStringLiteral("==== END ===="))) << lines.last().toStdString();
        EXPECT_TRUE(core.groupGone()) << "nginx or a tool outlived the core";
    }

    CoreProcess core;
};

struct BadIni
{
    const char* name;
    QByteArray content;
};

// The loader's own message, exactly as it would say it, and nothing started.
TEST_F(RunCoreIT, AConfigurationThatDoesNotLoadEndsWithStatusOneAndTheLoadersMessage)
{
    const BadIni rows[] = {
        {"restport missing", "[global]\nrestaddress=127.0.0.1\n"},
        {"address without port", "[global]\nrestaddress=127.0.0.1\nrestport=8008\naddress=127.0.0.1\n"},
        {"log file without its level", "[global]\nrestaddress=127.0.0.1\nrestport=8008\n[logger]\nlogfile=/dev/null\n"},
    };
    for (const BadIni& row : rows) {
        SCOPED_TRACE(row.name);
        core.iniOverride = row.content;
        core.writeIni();
        const QString message = loaderMessage(core.iniPath());
        ASSERT_FALSE(message.isEmpty()) << "the file loads";
        ASSERT_TRUE(core.start());
        const std::optional<CoreExit> exit = core.waitForExit(60000);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->exitCode, 1);
        EXPECT_EQ(exit->err, message + u'\n');
        EXPECT_TRUE(core.groupGone());
    }
}

const QByteArray REFUSED = "{\"error_code\": 500, \"error\": \"Request refused\"}";

struct Route
{
    const char* method;
    const char* path;
};

// The paths core mode 2 serves, each with its method.
const Route NO_DATABASE_ROUTES[] = {
    {"GET", "/status/coremode"},
    {"POST", "/dbconfig/testpgconnection"},
    {"POST", "/dbconfig/savepgconnection"},
    {"GET", "/pincode"},
    {"POST", "/pincode/test"},
};

testsupport::HttpReply send(const CoreProcess& core, const Route& route)
{
    QStringList arguments{QStringLiteral("-X"), QString::fromLatin1(route.method)};
    if (QByteArrayView(route.method) == "POST")
        arguments << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json") << QStringLiteral("-d")
                  << QStringLiteral("{}");
    return CoreProcess::request(arguments << core.url(QString::fromLatin1(route.path)));
}

void writeFileIn(const QString& folder, const QString& name)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(QDir(folder).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write("left over"), 9);
}

class RunCoreNoDatabaseIT : public RunCoreIT, public testing::WithParamInterface<const char*>
{
};

// Without a database the core serves only what sets one up, and ends as
// cleanly as it runs, never touching the extension modules.
TEST_P(RunCoreNoDatabaseIT, ServesOnlyTheDatabaseSetUpRoutesAndEndsCleanlyOnSigterm)
{
    if (QByteArrayView(GetParam()) == "nothing listens")
        core.credentials().writeTestCluster(QStringLiteral("postgres"), testsupport::freeLoopbackTcpPort());
    for (const char* folder : {"report_pdf", "imex"})
        writeFileIn(core.dataDirectory() + u'/' + QString::fromLatin1(folder) + QStringLiteral("/sub"),
                    QStringLiteral("file"));

    ASSERT_TRUE(core.start());
    const testsupport::HttpReply mode = core.waitForServed(QStringLiteral("/status/coremode"));
    ASSERT_EQ(mode.status, 200) << mode.body.toStdString();
    EXPECT_EQ(backendtest::jsonBody(mode).value(QStringLiteral("core_mode")).toInt(), 2) << mode.body.toStdString();
    for (const Route& route : NO_DATABASE_ROUTES) {
        const testsupport::HttpReply reply = send(core, route);
        EXPECT_NE(reply.status, 0) << route.path;
        EXPECT_NE(reply.body.trimmed(), REFUSED) << route.path;
    }
    for (const Route& route : {Route{"GET", "/version"}, Route{"POST", "/login"}, Route{"GET", "/admin/config/scan"}}) {
        const testsupport::HttpReply reply = send(core, route);
        EXPECT_EQ(reply.status, 500) << route.path;
        EXPECT_EQ(reply.body.trimmed(), REFUSED) << route.path;
    }
    const QString log = core.logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Starting no-DB init module")));
    EXPECT_FALSE(log.contains(QStringLiteral("[msgid: 158]"))) << "the normal list started";
    for (const char* folder : {"report_pdf", "imex"})
        EXPECT_FALSE(QFileInfo::exists(core.dataDirectory() + u'/' + QString::fromLatin1(folder))) << folder;

    expectCleanEndOnSigterm();
    EXPECT_FALSE(QFileInfo::exists(core.teardownLogPath())) << "a module was torn down that was never set up";
}

INSTANTIATE_TEST_SUITE_P(, RunCoreNoDatabaseIT, testing::Values("no credentials", "nothing listens"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return testsupport::testName(info.param);
                         });

} // namespace runcore_it
