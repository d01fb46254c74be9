// The core program run as the machine runs it (support/coreprocess.h): how
// its owner reports a failed start and ends on a signal.

#include "common/foundation/config/configloader.h"
#include "common/foundation/exception.h"
#include "core/config/coreconfigloader.h"

#include "support/coreprocess.h"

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

} // namespace runcore_it
