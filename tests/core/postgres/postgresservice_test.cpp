/*
 * Checks PostgresService without a database server: the values a new object holds, how the
 * configured mode decides whether the database is shared, and where logging() sends a message.
 * Services are built with a null loader where the configuration plays no part and with a loader
 * over a small ini file where it does. The logging tests read two outputs side by side, the
 * captured logger lines and the captured standard output, because the second constructor argument
 * and printToConsole choose between them.
 */
#include "core/postgres/postgresservice.h"

#include "postgrestestsupport.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::core::CoreConfigLoader;
using tesk::core::PG_LOG_LEVEL;
using tesk::core::PostgresService;
using tesk::core::PostgresServiceTestAccess;
using testsupport::LogCapture;

TEST(PostgresServiceTest, NewServiceHoldsTheDefaults)
{
    const PostgresService service(nullptr, false, false);
    EXPECT_FALSE(service.postgresFirstSetup);
    EXPECT_FALSE(service.isNeedDbUpgrade);
    EXPECT_FALSE(service.manualControl);
    EXPECT_FALSE(service.stopServerOnDestroy);
    EXPECT_TRUE(service.upgradeV2Status);
    EXPECT_FALSE(service.isSharedDB());
    EXPECT_EQ(service.getCredentialMap(), tesk::core::DB_CREDENTIAL().toMap());
    EXPECT_TRUE(service.getPinCode().isEmpty());
    EXPECT_TRUE(service.getPrivate_user().isEmpty());
}

TEST(PostgresServiceTest, SharedDatabaseInModesTwoAndFour)
{
    testsupport::IniFiles files;
    for (int mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        // A fresh ini file and loader for each mode, so no setting carries over from the round
        // before.
        const auto loader = tesk::config::ConfigLoader::create<CoreConfigLoader>(files.writeNew(
            "[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=" + QByteArray::number(mode) + "\n"));
        const PostgresService service(loader.get(), false, false);
        EXPECT_EQ(service.isSharedDB(), mode == 2 || mode == 4);
    }
}

TEST(PostgresServiceTest, LogChannelThroughTheLogger)
{
    struct Case
    {
        int level;
        QString expected;
    };
    // The level picks both the message id and the wording. Level 7 has no case of its own and is
    // expected to come out exactly like level 1, as info with id 4085.
    const Case cases[] = {
        {2, QStringLiteral("(core.postgres) Postgres issue, error='Could not x', param='/a/b' [msgid: 4084]")},
        {3, QStringLiteral("(core.postgres) Postgres debug, info='Could not x', param='/a/b' [msgid: 4465]")},
        {1, QStringLiteral("(core.postgres) Postgres info, info='Could not x', param='/a/b' [msgid: 4085]")},
        {7, QStringLiteral("(core.postgres) Postgres info, info='Could not x', param='/a/b' [msgid: 4085]")},
    };
    PostgresService service(nullptr, true, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // Made anew in each round, so the count of one line below covers this call alone.
        LogCapture capture;
        service.logging(QStringLiteral("Could not x"), QStringLiteral("/a/b"), static_cast<PG_LOG_LEVEL>(c.level));
        const QList<QString> lines = capture.sync();
        ASSERT_EQ(lines.size(), 1);
        // Only the end of the line is compared, since the start varies from run to run.
        EXPECT_TRUE(lines.first().endsWith(c.expected)) << lines.first().toStdString();
    }
}

TEST(PostgresServiceTest, LogChannelWithoutTheLogger)
{
    PostgresService service(nullptr, false, false);
    LogCapture capture;

    testing::internal::CaptureStdout();
    service.logging(QStringLiteral("silent"), QStringLiteral("detail"), tesk::core::PG_LOG_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // With the logger still off, the same service now has to write to standard output.
    PostgresServiceTestAccess::setPrintToConsole(service, true);
    testing::internal::CaptureStdout();
    service.logging(QStringLiteral("Could not x"), QStringLiteral("/a/b"), tesk::core::PG_LOG_ERROR);
    service.logging(QStringLiteral("Database name"), QStringLiteral("corvane_core"), tesk::core::PG_LOG_INFO);
    // An empty detail keeps its separator, so the expected text ends in a comma and a space before
    // the line break.
    service.logging(QStringLiteral("Status"), QString(), tesk::core::PG_LOG_DEBUG);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "Postgres error: Could not x, /a/b\nPostgres info: Database name, corvane_core\nPostgres debug: Status, \n");
    // The capture has been open since before the first call, so this covers the silent and the
    // printed messages alike.
    EXPECT_EQ(capture.sync(), QList<QString>());
}
