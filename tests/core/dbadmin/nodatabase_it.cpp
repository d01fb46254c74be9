// A core without a database (core mode 2) as a client meets it: Debian's
// nginx on loopback in front of the shipped definitions, refusing what that
// mode does not serve, the PIN code and connection blocks behind them, and
// the test cluster as the database the client sets up.

#include "dbadmintestsupport.h"

#include "core/coreconstants.h"
#include "core/postgres/postgrestestsupport.h"
#include "core/shippedroutestestsupport.h"

#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "support/curlclient.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <sys/stat.h>

namespace nodatabase_it {

using testsupport::curl;
using testsupport::HttpReply;

namespace {

const QString PIN = QStringLiteral("Ab12cd");

class NoDatabaseModeIT : public testsupport::PostgresFilesTest
{
protected:
    void SetUp() override
    {
        PostgresFilesTest::SetUp();
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(qgetenv("QUILLON_TEST_PGHOST").isEmpty()) << "no test cluster: run the tests through scripts/test";
        tesk::core::PinAttemptGuardTestAccess::reset();

        // The core knows its database only from a data file whose password is wrong.
        writeData(dataPath(), {{"type", "remote"},
                               {"host", qEnvironmentVariable("QUILLON_TEST_PGHOST")},
                               {"port", qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT")},
                               {"user", qEnvironmentVariable("QUILLON_TEST_PGUSER")},
                               {"password", "not-the-password"},
                               {"dbname", "postgres"}});

        asset.setCoreMode(tesk::NO_DATABASE);
        services.add<tesk::GlobalAsset>(&asset);
        services.add<tesk::core::CoreConfigLoader>(loader.get());
        ASSERT_EQ(routes.load(services), QString());

        ASSERT_EQ(served.create(routes.manager.get()), QString());
        served.backend->setRestrictedUrlList(tesk::REST_URLS_BY_MODE.value(tesk::NO_DATABASE));
        ASSERT_EQ(served.start(QStringLiteral("/status/coremode")), QString());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.stop());
        served.backend.reset();
        tesk::core::PinAttemptGuardTestAccess::reset();
    }

    QString url(const QString& path) const { return served.url(path); }

    HttpReply post(const QString& path, const QVariantMap& body) const
    {
        return curl({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                     QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                     tesk::mapToJson(body), url(path)});
    }

    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(NoDatabaseModeIT, ClientSetsThePinAndTheConnection)
{
    std::atomic<int> saved{0};
    QObject::connect(
        &asset, &tesk::GlobalAsset::savePgConfigurationDone_signal, &asset,
        [&saved](bool changed) { saved += changed ? 1 : 100; }, Qt::DirectConnection);

    const HttpReply mode = curl({url(QStringLiteral("/status/coremode"))});
    EXPECT_EQ(mode.status, 200);
    EXPECT_EQ(mode.body, R"({"core_mode":2})");

    // The first PIN needs nothing else; a second one needs the first.
    EXPECT_EQ(curl({url(QStringLiteral("/pincode"))}).body, R"({"pin_code_set":false})");
    EXPECT_EQ(post(QStringLiteral("/pincode"), {{"new_pin_code", PIN}}).status, 200);
    EXPECT_EQ(curl({url(QStringLiteral("/pincode"))}).body, R"({"pin_code_set":true})");
    EXPECT_EQ(readData(dataPath()).value(QStringLiteral("pin_code")), QVariant(PIN));
    const QByteArray withPin = readRaw(dataPath());
    EXPECT_EQ(post(QStringLiteral("/pincode"), {{"new_pin_code", "999999"}}).status, 403);
    EXPECT_EQ(post(QStringLiteral("/pincode"), {{"new_pin_code", "999999"}, {"old_pin_code", "ab12cd"}}).status, 403);
    EXPECT_EQ(readRaw(dataPath()), withPin);

    EXPECT_EQ(post(QStringLiteral("/pincode/test"), {{"pin_code", PIN}}).status, 200);
    EXPECT_EQ(post(QStringLiteral("/pincode/test"), {{"pin_code", "AB12CD"}}).status, 403);

    QVariantMap settings{{"type", "remote"},
                         {"host", qEnvironmentVariable("QUILLON_TEST_PGHOST")},
                         {"port", qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT")},
                         {"user", qEnvironmentVariable("QUILLON_TEST_PGUSER")},
                         {"password", qEnvironmentVariable("QUILLON_TEST_PGPASSWORD")},
                         {"pin_code", PIN}};
    EXPECT_EQ(post(QStringLiteral("/dbconfig/testpgconnection"), settings).status, 200);
    QVariantMap noPort = settings;
    noPort.insert(QStringLiteral("port"), QStringLiteral("abc"));
    const HttpReply invalid = post(QStringLiteral("/dbconfig/testpgconnection"), noPort);
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.body, R"({"err":"Cannot convert port field value!"})");

    QVariantMap wrongPin = settings;
    wrongPin.insert(QStringLiteral("pin_code"), QStringLiteral("Ab12ce"));
    EXPECT_EQ(post(QStringLiteral("/dbconfig/savepgconnection"), wrongPin).status, 403);
    EXPECT_EQ(readRaw(dataPath()), withPin);
    EXPECT_EQ(saved.load(), 0);

    // Without a database the core takes the new settings itself, with no restart.
    const HttpReply saveReply = post(QStringLiteral("/dbconfig/savepgconnection"), settings);
    EXPECT_EQ(saveReply.status, 200);
    EXPECT_EQ(saveReply.body, R"({"do_restart":false})");
    const QVariantMap stored = readData(dataPath());
    EXPECT_EQ(stored.value(QStringLiteral("password")), QVariant(qEnvironmentVariable("QUILLON_TEST_PGPASSWORD")));
    EXPECT_EQ(stored.value(QStringLiteral("pin_code")), QVariant(PIN));
    EXPECT_EQ(saved.load(), 1);
}

// Every line down to DUMP level: neither a PIN code, right or wrong, nor a
// database password reaches the log.
TEST_F(NoDatabaseModeIT, NoLogLineHoldsAPinCodeOrADatabasePassword)
{
    testsupport::LogCapture capture;
    ASSERT_EQ(post(QStringLiteral("/pincode"), {{"new_pin_code", PIN}}).status, 200);
    EXPECT_EQ(post(QStringLiteral("/pincode"), {{"new_pin_code", "Zq8765"}, {"old_pin_code", "Wr0ng1"}}).status, 403);
    EXPECT_EQ(post(QStringLiteral("/pincode/test"), {{"pin_code", "Wr0ng2"}}).status, 403);
    const QString password = qEnvironmentVariable("QUILLON_TEST_PGPASSWORD");
    const QVariantMap settings{{"type", "remote"},
                               {"host", qEnvironmentVariable("QUILLON_TEST_PGHOST")},
                               {"port", qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT")},
                               {"user", qEnvironmentVariable("QUILLON_TEST_PGUSER")},
                               {"password", password},
                               {"pin_code", PIN}};
    EXPECT_EQ(post(QStringLiteral("/dbconfig/testpgconnection"), settings).status, 200);
    EXPECT_EQ(post(QStringLiteral("/dbconfig/savepgconnection"), settings).status, 200);

    const QList<QString> lines = capture.sync();
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(),
                            [](const QString& line) { return line.contains(QLatin1String("DUMP ")); }))
        << "no DUMP line was captured";
    EXPECT_EQ(testsupport::linesGivingAway(lines, {PIN, QStringLiteral("Zq8765"), QStringLiteral("Wr0ng1"),
                                                   QStringLiteral("Wr0ng2"), password,
                                                   QStringLiteral("not-the-password")}),
              QList<QString>());
}

// Routes the core serves in normal mode; without a database the front end
// refuses them before they reach the core.
TEST_F(NoDatabaseModeIT, RoutesOutsideTheModeAnswer500)
{
    struct Case
    {
        const char* method;
        QString path;
    };
    const Case cases[] = {
        {"GET", QStringLiteral("/dbconfig")},
        {"POST", QStringLiteral("/admin/restart")},
        {"PUT", QStringLiteral("/dbconfig/password")},
        {"GET", QStringLiteral("/admin/schema")},
        {"PUT", QStringLiteral("/admin/config/password")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const HttpReply reply = curl({QStringLiteral("-X"), QString::fromLatin1(c.method), url(c.path)});
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body.trimmed(), R"({"error_code": 500, "error": "Request refused"})");
    }
}

} // namespace

}  // namespace nodatabase_it
