#include "core/postgres/postgresconfig.h"

#include "core/postgres/dbcredential.h"
#include "core/postgres/postgresexception.h"

#include "postgrestestsupport.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::core::DB_CREDENTIAL;
using tesk::core::PostgresConfig;
using tesk::core::PostgresException;
using testsupport::storedRecord;

namespace {

QVariantMap minimalRemote()
{
    return {
        {QStringLiteral("host"), QStringLiteral("db.example")}, {QStringLiteral("port"), 5432},
        {QStringLiteral("user"), QStringLiteral("quillon")},    {QStringLiteral("password"), QStringLiteral("secret")},
        {QStringLiteral("type"), QStringLiteral("remote")},
    };
}

} // namespace

TEST(DbCredentialTest, NewRecordHasAllSeventeenKeysWithDefaults)
{
    const QVariantMap map = DB_CREDENTIAL().toMap();
    const QVariantMap expected{
        {QStringLiteral("host"), QString()},
        {QStringLiteral("port"), -1},
        {QStringLiteral("user"), QString()},
        {QStringLiteral("password"), QString()},
        {QStringLiteral("type"), QStringLiteral("local")},
        {QStringLiteral("dbname"), QString()},
        {QStringLiteral("db_connection"), 0},
        {QStringLiteral("is_need_db_upgrade"), false},
        {QStringLiteral("upgrade_v2_status"), true},
        {QStringLiteral("pg_data_path"), QStringLiteral("/var/lib/quillon/pg_data")},
        {QStringLiteral("instance_name"), QString()},
        {QStringLiteral("private_password"), QString()},
        {QStringLiteral("pin_code"), QString()},
        {QStringLiteral("deployment_id"), QString()},
        {QStringLiteral("core_version"), QString()},
        {QStringLiteral("private_username"), QString()},
        {QStringLiteral("retain_private_user"), false},
    };
    ASSERT_EQ(map.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_EQ(map.value(it.key()), it.value());
        EXPECT_EQ(map.value(it.key()).metaType(), it.value().metaType());
    }
}

TEST(PostgresConfigTest, ValidationReportsTheAlphabeticallyFirstFault)
{
    struct Case
    {
        const char* name;
        QVariantMap changes;
        QStringList removed;
        QString error;
    };
    const Case cases[] = {
        {"minimal remote record", {}, {}, QString()},
        {"type 1", {{QStringLiteral("type"), QStringLiteral("1")}}, {}, QString()},
        {"type 2", {{QStringLiteral("type"), QStringLiteral("2")}}, {}, QString()},
        {"type local", {{QStringLiteral("type"), QStringLiteral("local")}}, {}, QString()},
        {"type in other letter case",
         {{QStringLiteral("type"), QStringLiteral("Local")}},
         {},
         QStringLiteral("config file is invalid, type is invalid")},
        {"unknown type",
         {{QStringLiteral("type"), QStringLiteral("foo")}},
         {},
         QStringLiteral("config file is invalid, type is invalid")},
        {"no type", {}, {QStringLiteral("type")}, QStringLiteral("config file is invalid, type is empty")},
        {"no host and no user",
         {},
         {QStringLiteral("host"), QStringLiteral("user")},
         QStringLiteral("config file is invalid, host is empty")},
        {"empty password",
         {{QStringLiteral("password"), QString()}},
         {},
         QStringLiteral("config file is invalid, password is empty")},
        {"no port", {}, {QStringLiteral("port")}, QStringLiteral("config file is invalid, port is empty")},
        {"empty user",
         {{QStringLiteral("user"), QString()}},
         {},
         QStringLiteral("config file is invalid, user is empty")},
        {"empty optional texts",
         {{QStringLiteral("dbname"), QString()},
          {QStringLiteral("pin_code"), QString()},
          {QStringLiteral("pg_data_path"), QString()}},
         {},
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap source = minimalRemote();
        for (auto it = c.changes.cbegin(); it != c.changes.cend(); ++it)
            source.insert(it.key(), it.value());
        for (const QString& key : c.removed)
            source.remove(key);

        PostgresConfig config(&source);
        QString error;
        EXPECT_EQ(config.loadConfig(error), c.error.isEmpty());
        EXPECT_EQ(error, c.error);
        if (!c.error.isEmpty()) {
            // The record keeps what it held.
            EXPECT_EQ(config.credential.toMap(), DB_CREDENTIAL().toMap());
            try {
                config.validateConfig();
                ADD_FAILURE() << "no PostgresException";
            } catch (const PostgresException& e) {
                EXPECT_EQ(e.code(), 0);
                EXPECT_EQ(e.message(), c.error);
            }
        }
    }
}

TEST(PostgresConfigTest, EmptySourceFailsOnHost)
{
    QVariantMap empty;
    QString error;
    EXPECT_FALSE(PostgresConfig(&empty).loadConfig(error));
    EXPECT_EQ(error, QStringLiteral("config file is invalid, host is empty"));
}

TEST(PostgresConfigTest, MinimalRecordLoadsWithDefaultsForTheRest)
{
    QVariantMap source = minimalRemote();
    PostgresConfig config(&source);
    QString error;
    ASSERT_TRUE(config.loadConfig(error)) << error.toStdString();

    const DB_CREDENTIAL& credential = config.credential;
    EXPECT_EQ(credential.host, QStringLiteral("db.example"));
    EXPECT_EQ(credential.port, 5432);
    EXPECT_EQ(credential.type, QStringLiteral("remote"));
    EXPECT_TRUE(credential.dbname.isEmpty());
    EXPECT_TRUE(credential.pin_code.isEmpty());
    EXPECT_TRUE(credential.instance_name.isEmpty());
    EXPECT_EQ(credential.pg_data_path, QStringLiteral("/var/lib/quillon/pg_data"));
    EXPECT_FALSE(credential.upgrade_v2_status);
    EXPECT_FALSE(credential.is_need_db_upgrade);
    EXPECT_FALSE(credential.retain_private_user);
    EXPECT_EQ(credential.db_connection, 0);
}

TEST(PostgresConfigTest, FullRecordRoundTripsExceptTheConnectionCount)
{
    QVariantMap source = storedRecord();
    source.insert(QStringLiteral("postgres_first_setup"), true);
    PostgresConfig config(&source);
    QString error;
    ASSERT_TRUE(config.loadConfig(error)) << error.toStdString();

    QVariantMap expected = storedRecord();
    expected.insert(QStringLiteral("db_connection"), 0);
    EXPECT_EQ(config.credential.toMap(), expected);
}

// A stored private password survives without a user name: the start-up would
// otherwise generate a new one at every run.
TEST(PostgresConfigTest, PrivatePasswordIsKeptAndTheUserNameNeedsIt)
{
    struct Case
    {
        QVariant username;
        QVariant password;
        QString expectedUsername;
        QString expectedPassword;
    };
    const Case cases[] = {
        {QStringLiteral("usr_x"), QStringLiteral("pw"), QStringLiteral("usr_x"), QStringLiteral("pw")},
        {QStringLiteral("usr_x"), QString(), QString(), QString()},
        {QStringLiteral("usr_x"), QVariant(), QString(), QString()},
        {QString(), QStringLiteral("pw"), QString(), QStringLiteral("pw")},
        {QVariant(), QStringLiteral("pw"), QString(), QStringLiteral("pw")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.username.toString().toStdString() + "/" + c.password.toString().toStdString());
        QVariantMap source = minimalRemote();
        if (c.username.isValid())
            source.insert(QStringLiteral("private_username"), c.username);
        if (c.password.isValid())
            source.insert(QStringLiteral("private_password"), c.password);
        PostgresConfig config(&source);
        QString error;
        ASSERT_TRUE(config.loadConfig(error));
        EXPECT_EQ(config.credential.private_username, c.expectedUsername);
        EXPECT_EQ(config.credential.private_password, c.expectedPassword);
    }
}

TEST(PostgresConfigTest, FlagsAndPortUseVariantConversion)
{
    struct Case
    {
        QVariant value;
        bool flag;
    };
    const Case flags[] = {
        {true, true},
        {false, false},
        {1, true},
        {0, false},
        {2.5, true},
        {QStringLiteral("yes"), true},
        {QStringLiteral("0"), false},
        {QStringLiteral("FALSE"), false},
        {QString(), false},
    };
    for (const Case& c : flags) {
        SCOPED_TRACE(c.value.toString().toStdString());
        QVariantMap source = minimalRemote();
        source.insert(QStringLiteral("is_need_db_upgrade"), c.value);
        source.insert(QStringLiteral("upgrade_v2_status"), c.value);
        source.insert(QStringLiteral("retain_private_user"), c.value);
        PostgresConfig config(&source);
        QString error;
        ASSERT_TRUE(config.loadConfig(error));
        EXPECT_EQ(config.credential.is_need_db_upgrade, c.flag);
        EXPECT_EQ(config.credential.upgrade_v2_status, c.flag);
        EXPECT_EQ(config.credential.retain_private_user, c.flag);
    }

    QVariantMap source = minimalRemote();
    source.insert(QStringLiteral("port"), QStringLiteral("not a number"));
    PostgresConfig config(&source);
    QString error;
    ASSERT_TRUE(config.loadConfig(error));
    EXPECT_EQ(config.credential.port, 0);
}
