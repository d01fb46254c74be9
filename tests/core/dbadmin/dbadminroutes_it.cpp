// The database administration and password policy routes of a core in
// normal mode as a client meets them: Debian's nginx on loopback in front of
// the shipped definitions, callers the real user manager finds among the
// test's canned sessions, a credentials data file naming the test cluster,
// and a recording "service" program in place of the system's.

#include "dbadmintestsupport.h"

#include "core/postgres/postgrestestsupport.h"
#include "core/shippedroutestestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/hashutils.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "rest/passwordsettings.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/useradminstores.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include <unistd.h>

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

namespace dbadminroutes_it {

// SetUp stores this PIN in the data file. The wrong PIN that several tests send differs from it
// only in the last character, so a check that compared just the beginning would let it through and
// fail those tests.
const QString PIN = QStringLiteral("Ab12cd");
// An administrator, and a caller who may only look at the maintenance pages.
const QString ADMIN = QStringLiteral("a1");
const QString VIEWER = QStringLiteral("b2");
// The password policy a first start stores.
const QVariantMap firstStartPolicy{
    {"minimum_password_length", 8}, {"password_complexity", false}, {"password_history_range", 0}};

// A body that is not JSON, or is JSON but not an object, comes out as an empty map. A comparison
// with a filled map then fails as an ordinary expectation.
QVariantMap replyMap(const HttpReply& reply)
{
    return QJsonDocument::fromJson(reply.body).toVariant().toMap();
}

// The cluster settings and the database module are shared by the whole suite, while the data file,
// callers, routes and backend are set up anew for each test. A test may therefore overwrite the
// data file or change the policy without undoing it, but must leave the shared cluster as it found
// it.
class DbAdminRoutesIT : public testsupport::PostgresFilesTest
{
protected:
    // Runs once before the first test. With no cluster the settings stay empty and the module
    // stays null; SetUp then stops each test with a message instead of letting it run against
    // nothing.
    static void SetUpTestSuite()
    {
        setup = testsupport::dbpgSetup(QStringLiteral("dbadminroutes_it"), QStringLiteral("dbadmin-routes"));
        if (!setup.isEmpty())
            module = testsupport::startDbpgModule(setup);
    }

    static void TearDownTestSuite() { testsupport::stopDbpgModule(module); }

    // The order matters: the data file, the callers and the registry must be ready before the
    // routes are loaded from them, and the routes before they are served. GoogleTest runs TearDown
    // even when this method skips or fails half way, so TearDown may meet a backend that was never
    // served.
    void SetUp() override
    {
        PostgresFilesTest::SetUp();
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        // The guard's state outlives a single fixture. Without the reset, wrong PINs sent by an
        // earlier test in the same process would still count in this one.
        tesk::core::PinAttemptGuardTestAccess::reset();

        // No restart may reach the machine's own service manager.
        ASSERT_TRUE(programs.isValid());
        tesk::core::PostgresServiceTestAccess::setSystemProgramFolders({programs.path()});
        QFile service(programs.filePath(QStringLiteral("service")));
        ASSERT_TRUE(service.open(QIODevice::WriteOnly));
        // Appends one line per call, with the arguments joined by spaces, as in "service quillon
        // restart". arg() fills in only %1 and leaves %s to printf. The single quotes keep a path
        // with spaces in one piece, so the path itself must not hold a single quote.
        service.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"service $*\" >> '%1'\n").arg(calls()).toUtf8());
        // Closing writes out the buffered script. It also has to come before the first call,
        // because Linux can refuse to execute a file that is still open for writing.
        service.close();
        ASSERT_TRUE(service.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        // The data file starts out with a PIN set. A test that needs a core without one writes the
        // file again itself.
        writeData(dataPath(), cluster({{"pin_code", PIN}}));
        asset.setCoreMode(tesk::NORMAL);
        services.add<tesk::GlobalAsset>(&asset);
        services.add<tesk::core::CoreConfigLoader>(loader.get());
        // start(), load() and serve() return an error text that is empty on success. Comparing it
        // with an empty string puts the reason into the test output when one of them fails.
        ASSERT_EQ(callers.start(module, setup, services), QString());
        const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
        callers.add(ADMIN, QStringLiteral("admin"), {{"maintain", readWrite}, {"users", readWrite}});
        // The viewer holds the same two rights as the administrator but without "write". A 403 for
        // this caller thus comes from the missing write access, not from an unknown key, which
        // would give 401.
        callers.add(VIEWER, QStringLiteral("viewer"),
                    {{"maintain", QStringList{QStringLiteral("read")}}, {"users", QStringList{QStringLiteral("read")}}});

        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/status/coremode")), QString());
    }

    // A restart can still be under way after its reply has been sent, so finish() comes before the
    // program folder override is dropped. The guard is reset last, so that the wrong PINs of this
    // test do not count in the next.
    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
        tesk::core::PostgresServiceTestAccess::setSystemProgramFolders({});
        tesk::core::PinAttemptGuardTestAccess::reset();
    }

    // The test cluster's settings, with the entries of extra.
    static QVariantMap cluster(const QVariantMap& extra = {})
    {
        // The base holds no PIN, so a request or data file built from it has one only when the
        // caller passes pin_code in extra.
        QVariantMap settings{{"type", "remote"},
                             {"host", setup.value("host")},
                             {"port", setup.value("port")},
                             {"user", setup.value("user")},
                             {"password", setup.value("password")},
                             {"dbname", "postgres"}};
        // Inserting a map replaces the values of keys that are already there. With {"port", "abc"}
        // in extra the port becomes "abc" and the other entries stay, while a new key such as
        // pin_code is added.
        settings.insert(extra);
        return settings;
    }

    // A request as the caller with the key (none when empty), with a JSON
    // body unless the method is GET.
    HttpReply send(const char* method, const QString& path, const QVariantMap& body, const QString& key) const
    {
        // For GET the map is ignored, and the empty byte array makes sendText leave out body and
        // content type. The method is wrapped in QLatin1String because comparing two plain char
        // pointers would compare addresses, not text.
        return sendText(method, path, QLatin1String(method) == QLatin1String("GET") ? QByteArray()
                                                                                   : tesk::mapToJson(body).toUtf8(),
                        key);
    }

    // A request with the body as it is, none when it is empty.
    HttpReply sendText(const char* method, const QString& path, const QByteArray& body, const QString& key) const
    {
        QStringList arguments = CannedCallers::as(key) + QStringList{QStringLiteral("-X"), QString::fromLatin1(method)};
        // curl sends the text after --data-binary unchanged, but takes a leading @ as the name of
        // a file to read. Bodies passed here must therefore not start with @, which no JSON text
        // does, and must be valid UTF-8 to survive the conversion to QString.
        if (!body.isEmpty()) {
            arguments += {QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                          QStringLiteral("--data-binary"), QString::fromUtf8(body)};
        }
        return curl(arguments + QStringList{served.url(path)});
    }

    // The script creates this file with its first call, so it does not exist until a restart has
    // been asked for.
    QString calls() const { return programs.filePath(QStringLiteral("calls")); }

    // What the recording service program has been asked so far.
    QStringList recorded() const
    {
        // A file that cannot be opened counts as no calls, which is the normal state before the
        // first restart. Skipping empty parts drops the piece after the last newline, so one
        // recorded call gives one entry and not two.
        QFile file(calls());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The calls once there are count of them: the restart follows the
    // reply, so it may still be on its way. Gives up after 10 s.
    QStringList awaitRecorded(qsizetype count) const
    {
        QElapsedTimer clock;
        clock.start();
        QStringList lines = recorded();
        // Polls every 20 ms. When the time runs out, the lines found so far are returned, so the
        // caller's comparison fails and can show them. More than count lines may come back if
        // further calls were recorded between two polls.
        while (lines.size() < count && !clock.hasExpired(10000)) {
            QThread::msleep(20);
            lines = recorded();
        }
        return lines;
    }

    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* module = nullptr;
    QTemporaryDir programs;
    // The registry is given plain pointers to asset and loader, so it relies on both outliving its
    // users. Members are destroyed in reverse order, which ends served, routes and callers before
    // services, and services before asset. Keep this order when adding a member.
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    CannedCallers callers;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

// Only the routes a core without a database needs are open, and in normal
// mode even those need an administrator for everything but the PIN check.
TEST_F(DbAdminRoutesIT, ConnectionRoutesAndTheFirstPinNeedAnAdministrator)
{
    // Replaces the file from SetUp with one that holds no PIN, since setting the first PIN is part
    // of this test.
    writeData(dataPath(), cluster());
    // The raw bytes are kept rather than the parsed map, so that even a rewrite with equal values
    // but another layout would be noticed.
    const QByteArray stored = readRaw(dataPath());
    const QVariantMap settings = cluster({{"pin_code", PIN}});
    struct Case
    {
        const char* method;
        const char* path;
        QVariantMap body;
        // The status expected for the viewer; without a key the answer is 401 for each route in
        // the table.
        int viewer;
    };
    const Case cases[] = {
        {"POST", "/dbconfig/testpgconnection", settings, 403},
        {"POST", "/dbconfig/savepgconnection", settings, 403},
        {"PUT", "/dbconfig/password", {{"new_password", "other"}, {"pin_code", PIN}}, 403},
        {"POST", "/admin/restart", {}, 403},
        {"POST", "/pincode", {{"new_pin_code", PIN}}, 403},
        {"GET", "/dbconfig", {}, 200},
    };
    // Each request goes out twice, first without a key and then as the viewer. The 401 must come
    // with its exact body, while for the viewer only the status is compared, as the one GET row
    // succeeds with a body of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        HttpReply reply = send(c.method, QString::fromLatin1(c.path), c.body, QString());
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body, R"({"err":"Authentication required"})");
        reply = send(c.method, QString::fromLatin1(c.path), c.body, VIEWER);
        EXPECT_EQ(reply.status, c.viewer) << reply.body.toStdString();
    }
    // The save requests carried full settings, so a route that acted first and refused afterwards
    // would have changed the file or asked for a restart.
    EXPECT_EQ(readRaw(dataPath()), stored);
    EXPECT_EQ(recorded(), QStringList());

    // Whether a PIN is set, and whether one is right, any client on this machine may ask.
    EXPECT_EQ(send("GET", QStringLiteral("/pincode"), {}, QString()).body, R"({"pin_code_set":false})");
    // No old PIN exists yet that could vouch for the caller, so this request has to come from the
    // administrator.
    const HttpReply first = send("POST", QStringLiteral("/pincode"), {{"new_pin_code", PIN}}, ADMIN);
    EXPECT_EQ(first.status, 200) << first.body.toStdString();
    EXPECT_EQ(readData(dataPath()).value(QStringLiteral("pin_code")), QVariant(PIN));
    EXPECT_EQ(send("GET", QStringLiteral("/pincode"), {}, QString()).body, R"({"pin_code_set":true})");
    EXPECT_EQ(send("POST", QStringLiteral("/pincode/test"), {{"pin_code", PIN}}, QString()).status, 200);
    // Once set, the PIN itself guards a new one, whoever asks.
    EXPECT_EQ(send("POST", QStringLiteral("/pincode"), {{"new_pin_code", "Zz9876"}}, QString()).status, 403);
    // The same caller without a key succeeds once the old PIN is sent along. The 403 just before
    // was thus about the missing PIN and not about the missing login.
    EXPECT_EQ(send("POST", QStringLiteral("/pincode"), {{"new_pin_code", "Zz9876"}, {"old_pin_code", PIN}}, QString())
                  .status,
              200);
}

TEST_F(DbAdminRoutesIT, TheConnectionReplyHoldsNeitherPasswordNorPin)
{
    const HttpReply reply = send("GET", QStringLiteral("/dbconfig"), {}, ADMIN);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // Comparing the whole map makes any additional field in the reply fail the test, whatever its
    // name.
    EXPECT_EQ(replyMap(reply), (QVariantMap{{"type", "remote"},
                                            {"host", setup.value("host")},
                                            {"port", setup.value("port")},
                                            {"user", setup.value("user")},
                                            {"dbname", "postgres"}}));
    // Searches the raw body, so a password nested deeper or stored under another key would be
    // found too. This needs a cluster with a non-empty password, because every byte array contains
    // the empty one.
    EXPECT_FALSE(reply.body.contains(setup.value("password").toByteArray()));
    EXPECT_FALSE(reply.body.contains(PIN.toUtf8()));
}

TEST_F(DbAdminRoutesIT, AGoodSaveAnswersDoRestartAndThenRestartsTheCore)
{
    // The changed dbname makes a save visible: if the wrong PIN were accepted, the stored file
    // would no longer match the bytes read below.
    QVariantMap wrongPin = cluster({{"pin_code", "Ab12ce"}, {"dbname", "other"}});
    const QByteArray stored = readRaw(dataPath());
    HttpReply reply = send("POST", QStringLiteral("/dbconfig/savepgconnection"), wrongPin, ADMIN);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, R"({"err":"Invalid PIN code"})");
    // The PIN is right this time, so the refusal comes from the port, which is text that cannot be
    // converted to a number.
    reply = send("POST", QStringLiteral("/dbconfig/savepgconnection"), cluster({{"pin_code", PIN}, {"port", "abc"}}),
                 ADMIN);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Cannot convert port field value!"})");
    EXPECT_EQ(readRaw(dataPath()), stored);
    EXPECT_EQ(recorded(), QStringList());

    reply = send("POST", QStringLiteral("/dbconfig/savepgconnection"), cluster({{"pin_code", PIN}, {"dbname", "other"}}),
                 ADMIN);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"do_restart":true})");
    EXPECT_EQ(readData(dataPath()).value(QStringLiteral("dbname")), QVariant("other"));
    // The recorded restart is checked only when the test runs as root. For other users the test
    // stops at the reply and the stored file.
    if (::geteuid() == 0) {
        EXPECT_EQ(awaitRecorded(1), QStringList{QStringLiteral("service quillon restart")});
    }

    // An administrator's restart is answered first as well.
    reply = send("POST", QStringLiteral("/admin/restart"), {}, ADMIN);
    EXPECT_EQ(reply.body, R"({"result":"Success"})");
    if (::geteuid() == 0) {
        // The calls add up over the test: the first comes from the save, the second from this
        // request. Waiting for one line would be satisfied by the save alone.
        EXPECT_EQ(awaitRecorded(2).size(), 2);
    }
}

// The stored password belongs to the stored server: a test naming the same
// server under another name must bring its own.
TEST_F(DbAdminRoutesIT, AConnectionTestOfAnotherHostNeverUsesTheStoredPassword)
{
    // The settings come from the cluster helper, so they include the right password. Only the host
    // name differs from the stored entry.
    const QVariantMap elsewhere = cluster({{"host", "localhost"}, {"pin_code", PIN}});
    QVariantMap wrong = elsewhere;
    wrong.insert(QStringLiteral("password"), QStringLiteral("not-the-password"));
    // If the stored password stood in for the wrong one, this connection would succeed. Any status
    // but 200 is accepted, as the test cares only that the connection is not made.
    EXPECT_NE(send("POST", QStringLiteral("/dbconfig/testpgconnection"), wrong, ADMIN).status, 200);
    // The counterpart: the same host with the right password connects, which shows that the
    // failure above came from the password and not from an unreachable server.
    const HttpReply right = send("POST", QStringLiteral("/dbconfig/testpgconnection"), elsewhere, ADMIN);
    EXPECT_EQ(right.status, 200) << right.body.toStdString();
    EXPECT_EQ(right.body, R"({"result":"Success"})");
}

TEST_F(DbAdminRoutesIT, AChangedDatabasePasswordIsStoredAndAsksForARestart)
{
    const QByteArray stored = readRaw(dataPath());
    // The server's own password stays: the test cluster is shared.
    const QVariantMap change{{"new_password", "changed-pw"}, {"is_changed_pg_password", false}};
    QVariantMap wrongPin = change;
    wrongPin.insert(QStringLiteral("pin_code"), QStringLiteral("Ab12ce"));
    // Three refusals in turn: no PIN at all, a wrong PIN, and the right PIN without a new
    // password. The first two give 403 and the last 400, and none of them may touch the file.
    EXPECT_EQ(send("PUT", QStringLiteral("/dbconfig/password"), change, ADMIN).status, 403);
    EXPECT_EQ(send("PUT", QStringLiteral("/dbconfig/password"), wrongPin, ADMIN).status, 403);
    EXPECT_EQ(send("PUT", QStringLiteral("/dbconfig/password"), {{"pin_code", PIN}}, ADMIN).status, 400);
    EXPECT_EQ(readRaw(dataPath()), stored);

    QVariantMap withPin = change;
    withPin.insert(QStringLiteral("pin_code"), PIN);
    const HttpReply reply = send("PUT", QStringLiteral("/dbconfig/password"), withPin, ADMIN);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"do_restart":true})");
    // The change must replace the password alone. Reading PIN and host back shows that the other
    // entries survive the rewrite of the file.
    const QVariantMap now = readData(dataPath());
    EXPECT_EQ(now.value(QStringLiteral("password")), QVariant("changed-pw"));
    EXPECT_EQ(now.value(QStringLiteral("pin_code")), QVariant(PIN));
    EXPECT_EQ(now.value(QStringLiteral("host")), setup.value("host"));
}

// Every line down to DUMP level: neither a PIN code, right or wrong, nor a
// database password, old or new, reaches the log.
TEST_F(DbAdminRoutesIT, NoLogLineHoldsAPinCodeOrADatabasePassword)
{
    // Created before the first request so that the lines of all the requests below are captured.
    testsupport::LogCapture capture;
    EXPECT_EQ(send("POST", QStringLiteral("/pincode/test"), {{"pin_code", PIN}}, QString()).status, 200);
    EXPECT_EQ(send("POST", QStringLiteral("/pincode/test"), {{"pin_code", "Wr0ng1"}}, QString()).status, 403);
    EXPECT_EQ(send("POST", QStringLiteral("/pincode"), {{"new_pin_code", "Zq8765"}, {"old_pin_code", PIN}}, QString())
                  .status,
              200);
    // The PIN was changed by the request above, so from here on the new one has to be sent; the
    // old one would be refused before the connection settings are used.
    const QVariantMap settings = cluster({{"pin_code", "Zq8765"}});
    EXPECT_EQ(send("POST", QStringLiteral("/dbconfig/testpgconnection"), settings, ADMIN).status, 200);
    EXPECT_EQ(send("POST", QStringLiteral("/dbconfig/savepgconnection"), settings, ADMIN).status, 200);
    EXPECT_EQ(send("PUT", QStringLiteral("/dbconfig/password"),
                   {{"new_password", "N3w-db-pass"}, {"is_changed_pg_password", false}, {"pin_code", "Zq8765"}}, ADMIN)
                  .status,
              200);

    const QList<QString> lines = capture.sync();
    // Guards against an empty success: if no DUMP lines were captured, the search below could pass
    // without having looked at the most detailed output.
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(),
                            [](const QString& line) { return line.contains(QLatin1String("DUMP ")); }))
        << "no DUMP line was captured";
    // Gives the lines that hold one of the values, so a failure shows the lines themselves. The
    // list covers the old, the wrong and the new PIN as well as both database passwords.
    EXPECT_EQ(testsupport::linesGivingAway(lines, {PIN, QStringLiteral("Wr0ng1"), QStringLiteral("Zq8765"),
                                                   setup.value("password").toString(), QStringLiteral("N3w-db-pass")}),
              QList<QString>());
}

// Bodies of the wrong JSON type are the caller's fault, on every route that
// reads one.
TEST_F(DbAdminRoutesIT, ABodyOfTheWrongJsonTypeAnswers400)
{
    const QByteArray stored = readRaw(dataPath());
    struct Case
    {
        const char* method;
        const char* path;
        QByteArray body;
        const char* key;
    };
    // Several bodies hold the right PIN inside a list, so the answer must come from the shape of
    // the body and not from a failed PIN check. The empty key in the last row sends the request
    // without a login, which that route allows.
    const Case cases[] = {
        {"PUT", "/admin/config/password", "[8]", "a1"},
        {"PUT", "/dbconfig/password", R"(["Ab12cd", "N3w-db-pass"])", "a1"},
        {"POST", "/dbconfig/savepgconnection", R"([{"pin_code": "Ab12cd"}])", "a1"},
        {"POST", "/dbconfig/testpgconnection", "[]", "a1"},
        {"POST", "/pincode", R"(["Ab12cd"])", "a1"},
        {"POST", "/pincode/test", R"(["Ab12cd"])", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const HttpReply reply = sendText(c.method, QString::fromLatin1(c.path), c.body, QString::fromLatin1(c.key));
        EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
        // Only the beginning is compared, because the name of the option that follows differs from
        // route to route.
        EXPECT_TRUE(reply.body.startsWith(R"({"err":"Invalid value type for option ')")) << reply.body.toStdString();
    }
    EXPECT_EQ(readRaw(dataPath()), stored);
    EXPECT_EQ(callers.store.getConfiguration(QStringLiteral("/admin/config/password")), firstStartPolicy);
    EXPECT_EQ(recorded(), QStringList());
    // The five PIN routes above compared nothing, so no guess was counted.
    EXPECT_EQ(send("POST", QStringLiteral("/pincode/test"), {{"pin_code", PIN}}, QString()).status, 200);
}

TEST_F(DbAdminRoutesIT, ThePasswordPolicyIsSetByUserAdministratorsOnly)
{
    const QString path = QStringLiteral("/admin/config/password");
    HttpReply reply = send("PUT", path, {{"minimum_password_length", 8}}, QString());
    EXPECT_EQ(reply.status, 401);
    reply = send("PUT", path, {{"minimum_password_length", 8}}, VIEWER);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, R"({"err":"Permission denied"})");
    EXPECT_EQ(callers.store.getConfiguration(path), firstStartPolicy);

    // The history range is left out on purpose: it must keep its stored 0, so a PUT changes the
    // fields it names and leaves the others alone.
    reply = send("PUT", path, {{"minimum_password_length", 20}, {"password_complexity", true}}, ADMIN);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"result":"Success"})");
    const QVariantMap policy{
        {"minimum_password_length", 20}, {"password_complexity", true}, {"password_history_range", 0}};
    EXPECT_EQ(callers.store.getConfiguration(path), policy);

    // A length of 129 is refused as a whole, and the policy with 20 from the request before stays
    // in force.
    reply = send("PUT", path, {{"minimum_password_length", 129}}, ADMIN);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Invalid password policy"})");
    EXPECT_EQ(callers.store.getConfiguration(path), policy);

    // Mail settings belong to their own subsystem, not to this route.
    reply = send("PUT", QStringLiteral("/admin/config/email"), {{"session_timeout", 60}}, ADMIN);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Invalid email configuration"})");
}

// A body that changes nothing or holds a number as text is a mistake of the
// client's, never a "Success" that stored nothing or a text.
TEST_F(DbAdminRoutesIT, AnEmptyPolicyOrANumberSentAsTextIsRefused)
{
    const QString path = QStringLiteral("/admin/config/password");
    // The empty list is answered here like an empty object, as an invalid policy, whereas a list
    // with an element such as [8] gets the error about the value type. For the empty body sendText
    // sends neither data nor a content type.
    const struct
    {
        const char* name;
        QByteArray body;
    } rows[] = {
        {"empty body", QByteArray()},
        {"empty object", "{}"},
        {"empty list", "[]"},
        {"length as text", R"({"minimum_password_length": "12"})"},
        {"history as text", R"({"password_history_range": "3"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const HttpReply reply = sendText("PUT", path, row.body, ADMIN);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, R"({"err":"Invalid password policy"})");
        EXPECT_EQ(callers.store.getConfiguration(path), firstStartPolicy);
    }
}

// Real accounts with real API keys: the administrator "root" and the local
// user "ann", whose own password changes the stored policy then judges.
class PasswordPolicyRoutesIT : public testsupport::DbpgSuite<PasswordPolicyRoutesIT>
{
public:
    static constexpr const char* database = "passwordpolicyroutes_it";
    static constexpr const char* instance = "policy-routes";

protected:
    // The stores have to be started before the accounts are inserted, because the settings for ann
    // are made with their user manager, and before the routes are loaded, because start() is also
    // handed the registry that load() reads.
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        ASSERT_TRUE(stores.start(manager, setup, services, dataFolder.path()));
        // The database assigns the user ids, so the second statement finds the new rows by name.
        // Only digests of the API keys are stored. All three arguments are filled in by one arg()
        // call, so a percent sign inside one is not taken for a placeholder. They are pasted
        // between single quotes and must not contain one.
        testsupport::runSql(
            setup, QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                                  "VALUES ('root', 'Root', 1, '%1', '{}'), ('ann', 'Ann', 1, '%2', '%3');"
                                  "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, 1 "
                                  "FROM setup.shared_user WHERE name IN ('root', 'ann')")
                       .arg(keyDigest(ROOT_KEY), keyDigest(ANN_KEY),
                            testsupport::passwordSettings(*stores.users, ANN_PASSWORD)));
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    // Takes things down in the reverse order of SetUp: serving ends first, then the backend and
    // the routes go, and the stores they work with go last.
    void TearDown() override
    {
        EXPECT_TRUE(served.stop());
        served.backend.reset();
        // A run may go on after its reply: none may reach the user manager
        // once it is gone.
        routes.manager.reset();
        stores.stop();
    }

    // Has to match the way the core digests a key it receives, or neither account would be found
    // by its key.
    static QString keyDigest(const QString& key) { return tesk::hashString(key, QCryptographicHash::Sha256); }

    // Unlike sendText of the other fixture, this sends the content type and the data argument in
    // every case, even for an empty body.
    HttpReply put(const QString& path, const QByteArray& body, const QString& key) const
    {
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                  QString::fromUtf8(body), served.url(path)});
    }

    inline static const QString ROOT_KEY = QStringLiteral("00000000000000000000000000000000root");
    inline static const QString ANN_KEY = QStringLiteral("000000000000000000000000000000000ann");
    // The test below spells this password out in its JSON body, so both places have to change
    // together.
    inline static const QString ANN_PASSWORD = QStringLiteral("Ann-secret-1");
    QTemporaryDir dataFolder;
    tesk::ServiceRegistry services;
    testsupport::UserAdminStores stores;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(PasswordPolicyRoutesIT, APolicySetOverTheRouteJudgesTheNextPasswordChange)
{
    // The new password has 7 characters. A minimum of 8 must refuse it and a minimum of 6 must
    // accept it, so the same body gives both results and only the policy differs.
    const QByteArray shortPassword = R"({"old_password": "Ann-secret-1", "new_password": "Sh0rt-1"})";
    EXPECT_EQ(put(QStringLiteral("/admin/config/password"), R"({"minimum_password_length": 8})", ROOT_KEY).status,
              200);
    const HttpReply refused = put(QStringLiteral("/user/password"), shortPassword, ANN_KEY);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"err":"Password must have at least 8 characters."})");

    EXPECT_EQ(put(QStringLiteral("/admin/config/password"), R"({"minimum_password_length": 6})", ROOT_KEY).status,
              200);
    // The old password in the body is still right, because the refused attempt changed nothing.
    // Success here, without a restart of the backend, shows that the new policy takes effect while
    // the core is running.
    const HttpReply changed = put(QStringLiteral("/user/password"), shortPassword, ANN_KEY);
    EXPECT_EQ(changed.status, 200) << changed.body.toStdString();
}

} // namespace dbadminroutes_it
