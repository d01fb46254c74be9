// A core without a database (core mode 2) as a client meets it: Debian's
// nginx on loopback in front of the shipped definitions, refusing what that
// mode does not serve, the PIN code and connection blocks behind them, and
// the test cluster as the database the client sets up. The installation
// stored the PIN; nginx takes the client's address from X-Forwarded-For as
// from a trusted proxy on loopback, so that a test can speak as a client of
// another network, and the settings name one network whose clients the
// restricted routes answer.

#include "dbadmintestsupport.h"

#include "core/coreconstants.h"
#include "core/postgres/postgrestestsupport.h"
#include "core/shippedroutestestsupport.h"

#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "support/curlclient.h"
#include "support/rowname.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QScopeGuard>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nodatabase_it {

using testsupport::curl;
using testsupport::HttpReply;

namespace {

const QString PIN = QStringLiteral("Ab12cd");
// A client of the network the settings name, and one of no such network.
const QString NAMED_NETWORK_CLIENT = QStringLiteral("198.51.100.20");
const QString STRANGER = QStringLiteral("203.0.113.9");

// Settings of the test cluster with the installation's PIN.
QVariantMap goodSettings()
{
    return {{"type", "remote"},
            {"host", qEnvironmentVariable("QUILLON_TEST_PGHOST")},
            {"port", qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT")},
            {"user", qEnvironmentVariable("QUILLON_TEST_PGUSER")},
            {"password", qEnvironmentVariable("QUILLON_TEST_PGPASSWORD")},
            {"pin_code", PIN}};
}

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
        {
            QFile ini(dir.filePath(QStringLiteral("quillon.conf")));
            ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ini.write("[global]\nrestaddress=127.0.0.1\nrestport=8008\nrestricted_mode_networks=198.51.100.0/24\n"
                      "[internal]\ndb_credential_path="
                      + QFile::encodeName(dir.filePath(QStringLiteral("credentials"))) + "\n");
        }
        loader = tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(
            dir.filePath(QStringLiteral("quillon.conf")));

        // The core knows its database only from a data file whose password
        // is wrong, with the PIN the installation wrote.
        writeData(dataPath(), installedRecord());

        asset.setCoreMode(tesk::NO_DATABASE);
        services.add<tesk::GlobalAsset>(&asset);
        services.add<tesk::core::CoreConfigLoader>(loader.get());
        ASSERT_EQ(routes.load(services), QString());

        served.configuration.proxies = {QStringLiteral("127.0.0.1/32")};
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

    static QVariantMap installedRecord()
    {
        return {{"type", "remote"},
                {"host", qEnvironmentVariable("QUILLON_TEST_PGHOST")},
                {"port", qEnvironmentVariableIntValue("QUILLON_TEST_PGPORT")},
                {"user", qEnvironmentVariable("QUILLON_TEST_PGUSER")},
                {"password", "not-the-password"},
                {"dbname", "postgres"},
                {"pin_code", PIN}};
    }

    QString url(const QString& path) const { return served.url(path); }

    // From loopback, or as the client a trusted proxy names.
    HttpReply post(const QString& path, const QVariantMap& body, const QString& client = QString()) const
    {
        QStringList arguments{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                              QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                              tesk::mapToJson(body), url(path)};
        if (!client.isEmpty())
            arguments << QStringLiteral("-H") << QStringLiteral("X-Forwarded-For: ") + client;
        return curl(arguments);
    }

    HttpReply get(const QString& path, const QString& client = QString()) const
    {
        QStringList arguments{url(path)};
        if (!client.isEmpty())
            arguments << QStringLiteral("-H") << QStringLiteral("X-Forwarded-For: ") + client;
        return curl(arguments);
    }

    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(NoDatabaseModeIT, ALoopbackClientWithTheInstallationsPinSetsTheConnection)
{
    std::atomic<int> saved{0};
    QObject::connect(
        &asset, &tesk::GlobalAsset::savePgConfigurationDone_signal, &asset,
        [&saved](bool changed) { saved += changed ? 1 : 100; }, Qt::DirectConnection);

    const HttpReply mode = curl({url(QStringLiteral("/status/coremode"))});
    EXPECT_EQ(mode.status, 200);
    EXPECT_EQ(mode.body, R"({"core_mode":2})");

    // A new PIN needs the one there is.
    EXPECT_EQ(curl({url(QStringLiteral("/pincode"))}).body, R"({"pin_code_set":true})");
    const QByteArray installed = readRaw(dataPath());
    EXPECT_EQ(post(QStringLiteral("/pincode"), {{"new_pin_code", "999999"}}).status, 403);
    EXPECT_EQ(post(QStringLiteral("/pincode"), {{"new_pin_code", "999999"}, {"old_pin_code", "ab12cd"}}).status, 403);
    EXPECT_EQ(readRaw(dataPath()), installed);

    EXPECT_EQ(post(QStringLiteral("/pincode/test"), {{"pin_code", PIN}}).status, 200);
    EXPECT_EQ(post(QStringLiteral("/pincode/test"), {{"pin_code", "AB12CD"}}).status, 403);

    const QVariantMap settings = goodSettings();
    EXPECT_EQ(post(QStringLiteral("/dbconfig/testpgconnection"), settings).status, 200);
    QVariantMap noPort = settings;
    noPort.insert(QStringLiteral("port"), QStringLiteral("abc"));
    const HttpReply invalid = post(QStringLiteral("/dbconfig/testpgconnection"), noPort);
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.body, R"({"err":"Cannot convert port field value!"})");

    QVariantMap wrongPin = settings;
    wrongPin.insert(QStringLiteral("pin_code"), QStringLiteral("Ab12ce"));
    EXPECT_EQ(post(QStringLiteral("/dbconfig/savepgconnection"), wrongPin).status, 403);
    EXPECT_EQ(readRaw(dataPath()), installed);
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

// No PIN stored: no client without a session sets the first one, from
// anywhere, and no connection route passes.
TEST_F(NoDatabaseModeIT, WithoutAStoredPinNoClientSetsOne)
{
    QVariantMap record = installedRecord();
    record.remove(QStringLiteral("pin_code"));
    writeData(dataPath(), record);
    const QByteArray stored = readRaw(dataPath());
    for (const QString& client : {QString(), STRANGER, NAMED_NETWORK_CLIENT}) {
        SCOPED_TRACE(client.toStdString());
        const HttpReply reply = post(QStringLiteral("/pincode"), {{"new_pin_code", PIN}}, client);
        EXPECT_EQ(reply.status, 401) << reply.body.toStdString();
        EXPECT_EQ(post(QStringLiteral("/dbconfig/savepgconnection"), goodSettings(), client).status,
                  client == STRANGER ? 401 : 403);
    }
    EXPECT_EQ(readRaw(dataPath()), stored);
    EXPECT_EQ(curl({url(QStringLiteral("/pincode"))}).body, R"({"pin_code_set":false})");
}

struct ClientRow
{
    const char* name;
    const char* method;
    QString path;
    QVariantMap body;
    // The answer to a client of another network and to one of the named network.
    int stranger;
    int named;
};

std::ostream& operator<<(std::ostream& out, const ClientRow& row)
{
    return out << row.name;
}

class NoDatabaseClientIT : public NoDatabaseModeIT, public testing::WithParamInterface<ClientRow>
{
};

// A client of another network meets a session check, which no client passes
// without a database; one of the named network is answered as a loopback one.
TEST_P(NoDatabaseClientIT, OnlyLoopbackAndTheNamedNetworksAreAnsweredWithoutASession)
{
    const ClientRow& row = GetParam();
    const QByteArray installed = readRaw(dataPath());
    for (const auto& [client, status] : {std::pair{STRANGER, row.stranger}, std::pair{NAMED_NETWORK_CLIENT, row.named}}) {
        SCOPED_TRACE(client.toStdString());
        const HttpReply reply = QByteArrayView(row.method) == "GET" ? get(row.path, client)
                                                                     : post(row.path, row.body, client);
        EXPECT_EQ(reply.status, status) << reply.body.toStdString();
        if (status == 401) {
            EXPECT_EQ(reply.body, R"({"err":"Authentication required"})");
            EXPECT_EQ(readRaw(dataPath()), installed);
        }
    }
}

const ClientRow CLIENT_ROWS[] = {
    {"the PIN state", "GET", QStringLiteral("/pincode"), {}, 401, 200},
    {"a new PIN", "POST", QStringLiteral("/pincode"), {{"new_pin_code", "Zz9876"}, {"old_pin_code", PIN}}, 401, 200},
    {"a PIN test", "POST", QStringLiteral("/pincode/test"), {{"pin_code", PIN}}, 401, 200},
    {"a connection test", "POST", QStringLiteral("/dbconfig/testpgconnection"), goodSettings(),
     401, 200},
    {"saved settings", "POST", QStringLiteral("/dbconfig/savepgconnection"), goodSettings(), 401,
     200},
};

INSTANTIATE_TEST_SUITE_P(Rows, NoDatabaseClientIT, testing::ValuesIn(CLIENT_ROWS), testsupport::rowName<ClientRow>);

// A wrong PIN is a guess the guard counts: it connects nowhere, and after
// the guard's limit the right PIN from that client is refused too, while
// another client's still passes.
TEST_F(NoDatabaseModeIT, GuessedPinsConnectNowhereAndAreCounted)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });

    QVariantMap guess = goodSettings();
    guess.insert(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    guess.insert(QStringLiteral("port"), int(ntohs(address.sin_port)));
    guess.insert(QStringLiteral("pin_code"), QStringLiteral("Zz0000"));
    const QByteArray installed = readRaw(dataPath());
    for (int i = 0; i < tesk::core::PinAttemptGuard::MaxFailures; ++i) {
        const QString path = i % 2 == 0 ? QStringLiteral("/dbconfig/testpgconnection")
                                        : QStringLiteral("/dbconfig/savepgconnection");
        EXPECT_EQ(post(path, guess, NAMED_NETWORK_CLIENT).status, 403) << path.toStdString();
    }
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection test reached the host before its PIN passed";
    EXPECT_EQ(post(QStringLiteral("/dbconfig/savepgconnection"), goodSettings(), NAMED_NETWORK_CLIENT).status, 403);
    EXPECT_EQ(readRaw(dataPath()), installed);
    EXPECT_EQ(post(QStringLiteral("/pincode/test"), {{"pin_code", PIN}}).status, 200) << "loopback is another client";
}

// A core that has run on a database (the record holds the version that
// ran) takes a new one from no client without a session, loopback too.
TEST_F(NoDatabaseModeIT, ACoreThatRanOnADatabaseTakesNoSettingsWithoutASession)
{
    QVariantMap record = installedRecord();
    record.insert(QStringLiteral("core_version"), QStringLiteral("5.4.1"));
    writeData(dataPath(), record);
    const QByteArray stored = readRaw(dataPath());
    for (const QString& client : {QString(), NAMED_NETWORK_CLIENT}) {
        const HttpReply reply = post(QStringLiteral("/dbconfig/savepgconnection"), goodSettings(), client);
        EXPECT_EQ(reply.status, 401) << reply.body.toStdString();
    }
    EXPECT_EQ(readRaw(dataPath()), stored);
    EXPECT_EQ(post(QStringLiteral("/dbconfig/testpgconnection"), goodSettings()).status, 200);
}

// Every line down to DUMP level: neither a PIN code, right or wrong, nor a
// database password reaches the log.
TEST_F(NoDatabaseModeIT, NoLogLineHoldsAPinCodeOrADatabasePassword)
{
    testsupport::LogCapture capture;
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
