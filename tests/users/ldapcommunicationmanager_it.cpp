/*
 * Runs LDAPCommunicationManager against test servers: finding accounts, proving passwords, testing
 * connections and checking certificates. The directory helper builds the settings, and the tests
 * vary its server entries between the running fixture, a closed port and a silent listener.
 * Results come back as return values, an error text or a details map, and log lines show what
 * these do not, such as the LDAP result code. The fixture base stops a test when the servers did
 * not start, so the bodies can rely on them. It also gives each test its own manager and data
 * directory.
 */
#include "common/foundation/logtestsupport.h"
#include "rest/entitykeys.h"
#include "rest/entitytestsupport.h"
#include "rest/userdirectorykeys.h"
#include "support/curlclient.h"
#include "support/testcertificates.h"
#include "users/ldapcommunicationmanager.h"
#include "users/ldapconnection.h"
#include "users/ldaptestserver.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>


#include <memory>

namespace tesk::ldap {

class TimeoutsTestAccess
{
public:
    static void set(int networkMs, int operationMs) { Timeouts::set(networkMs, operationMs); }
};

} // namespace tesk::ldap

using namespace tesk::rest;
using testsupport::LdapTestServer;

namespace {

constexpr const char* TLS_FAILURE_TEXT =
    "TLS: certificate missing or hostname does not match CN in peer certificate";
const QString PEOPLE = testsupport::LDAP_PEOPLE;
const QString GROUPS = testsupport::LDAP_GROUPS;
const QString READER = testsupport::LDAP_READER;

using testsupport::ldapServers;
using testsupport::SilentListener;

class ScopedTimeouts
{
public:
    ScopedTimeouts(int networkMs, int operationMs)
        : m_networkMs(tesk::ldap::Timeouts::networkMs())
        , m_operationMs(tesk::ldap::Timeouts::operationMs())
    {
        // The initialisers have saved the old values by now. Setting the new ones any earlier
        // would save those instead, and the destructor would restore nothing.
        tesk::ldap::TimeoutsTestAccess::set(networkMs, operationMs);
    }
    // The timeouts are static, so they would outlive the test. This runs as well when an ASSERT
    // leaves the test early.
    ~ScopedTimeouts() { tesk::ldap::TimeoutsTestAccess::set(m_networkMs, m_operationMs); }

private:
    const int m_networkMs;
    const int m_operationMs;
};

QVariantMap server(int port, LdapEncryptionType encryption = LdapEncryptionType::None)
{
    return testsupport::ldapServerEntry(port, encryption);
}

QVariantMap fixtureServer(LdapEncryptionType encryption = LdapEncryptionType::None)
{
    return testsupport::ldapFixtureServerEntry(encryption);
}

QVariantMap closedServer()
{
    return testsupport::ldapClosedServerEntry();
}

// Id 7 and the name CORP reappear in what findUser returns, as directoryId and as the prefix in
// CORP/alice. The defaults bind as the reader with the password that works; tests pass others to
// make the bind fail or to leave it out. The group schema names two object classes so that one
// directory finds both kinds of group.
UserDirectory directory(const QVariantList& serverList, const QString& bindDn = READER,
                        const QString& bindPassword = QStringLiteral("reader-secret"),
                        UserDirectoryType type = UserDirectoryType::Ldap)
{
    UserDirectory result;
    result.setId(7);
    result.name = QStringLiteral("CORP");
    result.type = type;
    result.enabled = true;
    result.settings = {
        {directorykey::SERVERS, serverList},
        {directorykey::USER, bindDn},
        {entitykey::PASSWORD, bindPassword},
        {directorykey::USER_BASE_DN, PEOPLE},
        {directorykey::GROUP_BASE_DN, GROUPS},
        {directorykey::SCHEMA,
         testsupport::jsonMap(R"({"user": {"object_classes": ["inetOrgPerson"], "account_attributes": ["uid"],
                                           "display_name_attributes": ["displayName"],
                                           "email_attributes": ["mail"]},
                                  "group": {"object_classes": ["groupOfNames", "posixGroup"],
                                            "account_attributes": ["cn"]}})")},
    };
    return result;
}

// Holds the DN and nothing else, which is all the password checks here are given. The account need
// not exist: nobody yields a well formed DN that the server refuses. The two-argument arg fills
// both places in one pass, so a percent sign in the account is not expanded.
User userWithDn(const QString& account)
{
    User user;
    user.settings.insert(entitykey::DN, QStringLiteral("uid=%1,%2").arg(account, PEOPLE));
    return user;
}

class LdapIT : public testing::Test
{
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, where the servers are used.
    void SetUp() override { ASSERT_TRUE(ldapServers()) << "the LDAP test server did not start"; }

    QTemporaryDir dataDirectory;
    // Declared after the directory because its initialiser uses the path. The directory starts
    // empty, so there is no authority file unless the test writes one.
    LDAPCommunicationManager manager{dataDirectory.path()};
};

// The settings are raw strings. The account a*(b) puts a closing bracket right before a quote,
// which would end a plain raw string, so its row uses the delimiter json.
struct AccountRow
{
    const char* name;
    const char* account;
    bool group;
    const char* displayName;
    // The user's settings as JSON, "%1" standing for the suffix.
    const char* settings;
};

class LdapFindAccountIT : public LdapIT, public testing::WithParamInterface<AccountRow>
{
};

TEST_P(LdapFindAccountIT, FindsTheAccountWithItsAttributes)
{
    const AccountRow& row = GetParam();
    User user;
    // A marker text: a successful search must leave the caller's error as it was.
    QString error = QStringLiteral("as given");
    ASSERT_TRUE(manager.findUser(directory({fixtureServer()}), QString::fromUtf8(row.account), row.group, user, error));

    EXPECT_EQ(user.name, QStringLiteral("CORP/") + QString::fromUtf8(row.account));
    EXPECT_EQ(user.displayName, QString::fromUtf8(row.displayName));
    EXPECT_EQ(user.directoryId, 7u);
    EXPECT_EQ(user.directoryType, UserDirectoryType::Ldap);
    // arg replaces each %1 in the text, so the admins row gets the suffix in its own DN and in
    // both of its members.
    const QByteArray expected = QString::fromUtf8(row.settings).arg(LdapTestServer::SUFFIX).toUtf8();
    EXPECT_EQ(testsupport::compactJson(user.settings), testsupport::compactJson(testsupport::jsonMap(expected.constData())));
    EXPECT_EQ(error, QStringLiteral("as given"));
}

// OpenLDAP's memberOf is operational: a search for every user attribute
// leaves it out, so the users' member-of list holds gidNumber alone.
INSTANTIATE_TEST_SUITE_P(
    Fixture, LdapFindAccountIT,
    testing::Values(
        AccountRow{"UserWithEveryAttribute", "alice", false, "Alice Liddell",
                   R"({"dn": "uid=alice,ou=people,%1", "email": "alice@quillon.test", "gidNumber": ["2001"],
                       "uid": ["alice"], "group": false})"},
        AccountRow{"UserWithoutDisplayNameOrMail", "bob", false, "bob",
                   R"({"dn": "uid=bob,ou=people,%1", "gidNumber": ["2002"], "uid": ["bob"], "group": false})"},
        AccountRow{"PatternNameMatchesOnlyItself", "a*(b)", false, "a*(b)",
                   R"json({"dn": "uid=a*(b),ou=people,%1", "gidNumber": ["2002"], "uid": ["a*(b)"], "group": false})json"},
        AccountRow{"GroupOfNames", "admins", true, "admins",
                   R"({"dn": "cn=admins,ou=groups,%1", "member": ["uid=alice,ou=people,%1", "uid=bob,ou=people,%1"],
                       "group": true})"},
        AccountRow{"PosixGroup", "operators", true, "operators",
                   R"({"dn": "cn=operators,ou=groups,%1", "memberUid": ["alice"], "gidNumber": ["2001"],
                       "group": true})"}),
    testsupport::rowName<AccountRow>);

class LdapCommunicationManagerIT : public LdapIT
{
};

// Two matches are treated like none: the result is false and the caller's error text stays as
// given, which sets these cases apart from an unreachable server or a refused bind. The log is
// where the two matches show.
TEST_F(LdapCommunicationManagerIT, AnAccountOfTwoEntriesOrNoneIsNotFound)
{
    testsupport::LogCapture log;
    User user;
    QString error = QStringLiteral("as given");

    EXPECT_FALSE(manager.findUser(directory({fixtureServer()}), QStringLiteral("twin"), false, user, error));
    QList<QString> lines = log.sync();
    ASSERT_EQ(testsupport::linesOf(lines, 1988).size(), 1);
    ASSERT_EQ(testsupport::linesOf(lines, 1990).size(), 1);
    EXPECT_LT(lines.indexOf(testsupport::linesOf(lines, 1988).first()),
              lines.indexOf(testsupport::linesOf(lines, 1990).first()));
    EXPECT_TRUE(testsupport::linesOf(lines, 1988).first().contains(QLatin1String("error='Multpile results returned'")));

    EXPECT_FALSE(manager.findUser(directory({fixtureServer()}), QStringLiteral("nobody"), false, user, error));
    lines = log.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 1988).size(), 1);
    EXPECT_EQ(testsupport::linesOf(lines, 1990, QStringLiteral("(uid=nobody)")).size(), 1);
    EXPECT_EQ(error, QStringLiteral("as given"));
}

// An empty bind name together with an empty password means an anonymous search and is allowed. A
// name without a password is a different case and is refused.
TEST_F(LdapCommunicationManagerIT, AnAnonymousDirectorySearchesWithoutCredentials)
{
    User user;
    QString error;
    EXPECT_TRUE(
        manager.findUser(directory({fixtureServer()}, QString(), QString()), QStringLiteral("alice"), false, user, error));
    EXPECT_EQ(user.name, QStringLiteral("CORP/alice"));
}

TEST_F(LdapCommunicationManagerIT, AnUnreachableFirstServerIsReportedWhenTheSecondFinds)
{
    User user;
    QString error;
    // The result is true and error is set all the same, so a caller has to go by the result. The
    // text tells of the closed server that was passed over.
    EXPECT_TRUE(manager.findUser(directory({closedServer(), fixtureServer()}), QStringLiteral("alice"), false, user,
                                 error));
    EXPECT_EQ(error, QStringLiteral("Server unreachable"));
    EXPECT_EQ(user.name, QStringLiteral("CORP/alice"));
}

TEST_F(LdapCommunicationManagerIT, ThePasswordIsProvedAtTheFirstServerThatAnswers)
{
    // The closed server gives no answer, so the check moves on to the fixture. That answer is
    // final either way: true for alice, false for a DN the server does not know.
    const UserDirectory twoServers = directory({closedServer(), fixtureServer()});
    EXPECT_TRUE(manager.validateUserPassword(twoServers, userWithDn(QStringLiteral("alice")),
                                             QStringLiteral("alice-secret")));
    EXPECT_FALSE(manager.validateUserPassword(twoServers, userWithDn(QStringLiteral("nobody")),
                                              QStringLiteral("alice-secret")));
}

// A refused bind is an answer too, and going on to the next server would send the wrong password a
// second time.
TEST_F(LdapCommunicationManagerIT, AWrongPasswordEndsTheCheckAtTheFirstServer)
{
    testsupport::LogCapture log;
    SilentListener second;
    const QString password = QStringLiteral("not-alice-7f3a");

    EXPECT_FALSE(manager.validateUserPassword(directory({fixtureServer(), server(second.port())}),
                                              userWithDn(QStringLiteral("alice")), password));
    // Two refusing servers would also give false; the untouched listener is what shows that the
    // check stopped.
    EXPECT_FALSE(second.connectionArrived());
    const QList<QString> lines = log.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 1878, QStringLiteral("errorCode='49'")).size(), 1);
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(password)) << line.toStdString();
}

TEST_F(LdapCommunicationManagerIT, AnEmptyPasswordOrDnIsRefusedBeforeAnyConnection)
{
    SilentListener only;
    EXPECT_FALSE(manager.validateUserPassword(directory({server(only.port())}), userWithDn(QStringLiteral("alice")),
                                              QString()));
    // An anonymous bind with a password succeeds on many servers.
    for (const QString& dn : {QString(), QStringLiteral(" ")}) {
        User nameless;
        nameless.settings.insert(QStringLiteral("dn"), dn);
        EXPECT_FALSE(manager.validateUserPassword(directory({server(only.port())}), nameless,
                                                  QStringLiteral("any password")));
    }
    // The refusals above could also come from a server that does not answer. That no connection
    // arrived shows they were made beforehand.
    EXPECT_FALSE(only.connectionArrived());
}

// The test server takes a bind name with an empty password as an
// unauthenticated bind, so only a client that never sends one fails here.
TEST_F(LdapCommunicationManagerIT, ABindNameWithoutPasswordIsNeverSent)
{
    const UserDirectory noPassword = directory({fixtureServer()}, READER, QString());
    QVariantMap details;
    // Gives the same error as a refused bind, although the fixture would have accepted this one as
    // unauthenticated.
    EXPECT_FALSE(manager.testConnection(noPassword, details));
    EXPECT_EQ(testsupport::compactJson(details),
              testsupport::compactJson(testsupport::jsonMap(R"({"servers": [{"error": "Invalid credentials"}]})")));

    User user;
    QString error;
    EXPECT_FALSE(manager.findUser(noPassword, QStringLiteral("alice"), false, user, error));
    EXPECT_EQ(error, QStringLiteral("Invalid credentials"));
}

TEST_F(LdapCommunicationManagerIT, ASilentServerIsUnreachableWithinTheTimeouts)
{
    // Far below the layer's own bounds (10 s to connect, 30 s per call), so
    // a return within those shows the seam took effect.
    const ScopedTimeouts timeouts(1000, 1000);
    SilentListener silent;
    for (const LdapEncryptionType encryption :
         {LdapEncryptionType::None, LdapEncryptionType::Ssl, LdapEncryptionType::StartTls}) {
        SCOPED_TRACE(ldapEncryptionTypeToString(encryption).toStdString());
        const UserDirectory silentDirectory = directory({server(silent.port(), encryption)});
        QElapsedTimer clock;

        // Each operation is timed on its own. The limit of 10000 ms leaves room for several waits
        // of 1000 ms, while the usual bound for one connect would use it up.
        clock.start();
        User user;
        QString error;
        EXPECT_FALSE(manager.findUser(silentDirectory, QStringLiteral("alice"), false, user, error));
        EXPECT_EQ(error, QStringLiteral("Server unreachable"));
        EXPECT_LT(clock.elapsed(), 10000);

        clock.restart();
        EXPECT_FALSE(manager.validateUserPassword(silentDirectory, userWithDn(QStringLiteral("alice")),
                                                  QStringLiteral("alice-secret")));
        EXPECT_LT(clock.elapsed(), 10000);
    }
}

// Rows are built when gtest registers the tests. They name just a kind of server, and the test
// body looks up the entry with its port while it runs.
enum class Target { Fixture, Closed };

struct ConnectionRow
{
    const char* name;
    QList<Target> targets;
    const char* bindPassword;
    const char* givenDetails;
    bool result;
    const char* details;
};

class LdapTestConnectionIT : public LdapIT, public testing::WithParamInterface<ConnectionRow>
{
};

// Answers are stored by position: entry n of servers in the details belongs to server n of the
// directory. With as many given entries as servers, the entries keep their keys and gain an error,
// so the one with tag a also gets an empty error after a good bind. Three entries for two servers
// cannot be paired and are replaced by new ones. The key named other is left alone.
TEST_P(LdapTestConnectionIT, ReportsEveryServer)
{
    const ConnectionRow& row = GetParam();
    QVariantList serverList;
    for (const Target target : row.targets)
        serverList.append(target == Target::Fixture ? fixtureServer() : closedServer());
    QVariantMap details = testsupport::jsonMap(row.givenDetails);

    // True needs a bind at each listed server, so one closed server beside a good one gives false.
    // An empty list has no server that fails and gives true.
    EXPECT_EQ(manager.testConnection(directory(serverList, READER, QString::fromUtf8(row.bindPassword)), details),
              row.result);
    EXPECT_EQ(testsupport::compactJson(details), testsupport::compactJson(testsupport::jsonMap(row.details)));
}

INSTANTIATE_TEST_SUITE_P(
    Directories, LdapTestConnectionIT,
    testing::Values(
        ConnectionRow{"GivenEntriesKept", {Target::Fixture, Target::Closed}, "reader-secret",
                      R"({"servers": [{"tag": "a"}, {"tag": "b"}], "other": 1})", false,
                      R"({"servers": [{"tag": "a", "error": ""}, {"tag": "b", "error": "Server unreachable"}],
                          "other": 1})"},
        ConnectionRow{"ListOfWrongLengthReplaced", {Target::Fixture, Target::Closed}, "reader-secret",
                      R"({"servers": [{"tag": "a"}, {"tag": "b"}, {"tag": "c"}]})", false,
                      R"({"servers": [{"error": ""}, {"error": "Server unreachable"}]})"},
        ConnectionRow{"AllServersBind", {Target::Fixture, Target::Fixture}, "reader-secret", "{}", true,
                      R"({"servers": [{"error": ""}, {"error": ""}]})"},
        ConnectionRow{"WrongBindPassword", {Target::Fixture}, "not-the-secret", "{}", false,
                      R"({"servers": [{"error": "Invalid credentials"}]})"},
        ConnectionRow{"NoServers", {}, "reader-secret", R"({"servers": [{"tag": "a"}]})", true,
                      R"({"servers": []})"}),
    testsupport::rowName<ConnectionRow>);

// The listed server would accept the bind, so the false is due to the type Local. The marker text
// shows that servers in the details is not replaced by a list either.
TEST_F(LdapCommunicationManagerIT, OnlyRemoteDirectoriesAreTested)
{
    UserDirectory local = directory({fixtureServer()});
    local.type = UserDirectoryType::Local;
    QVariantMap details{{QStringLiteral("servers"), QStringLiteral("as given")}};
    EXPECT_FALSE(manager.testConnection(local, details));
    EXPECT_EQ(details.value(QStringLiteral("servers")).toString(), QStringLiteral("as given"));
}

// What is put in the authority file before connecting. Test and WrongHost fit the server they are
// used with, Other is a proper certificate that does not, and the last two supply no authority at
// all.
enum class Authority { Test, Other, WrongHost, NoFile, EmptyFile };

struct TlsRow
{
    const char* name;
    LdapEncryptionType encryption;
    bool wrongHostServer;
    Authority authority;
    const char* error;
    // libldap's result code in the connection failure's log line.
    int resultCode;
};

class LdapTlsIT : public LdapIT, public testing::WithParamInterface<TlsRow>
{
protected:
    // Has to run before the manager connects. EmptyFile goes on to the write with no bytes and so
    // creates the file, while NoFile returns ahead of it.
    void writeAuthority(Authority authority)
    {
        QByteArray pem;
        switch (authority) {
        case Authority::Test:
            pem = ldapServers()->pki.authority.certificate.toPem();
            break;
        case Authority::Other:
            // A newly made authority: its certificate is well formed, but it did not sign the one
            // the fixture presents.
            pem = testsupport::makeTestPki().authority.certificate.toPem();
            break;
        case Authority::WrongHost:
            // The authority that fits this server, so that the host name is the one thing left to
            // fail.
            pem = ldapServers()->wrongHostPki.authority.certificate.toPem();
            break;
        case Authority::EmptyFile:
            break;
        case Authority::NoFile:
            return;
        }
        QFile file(dataDirectory.filePath(LDAP_CA_CERTIFICATE_FILE));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pem);
    }
};

TEST_P(LdapTlsIT, VerifiesTheServerCertificate)
{
    const TlsRow& row = GetParam();
    // Guards the dereference below. Rows that do not use the second server run even if it is
    // missing.
    ASSERT_TRUE(!row.wrongHostServer || ldapServers()->wrongHostServer);
    writeAuthority(row.authority);
    const LdapTestServer& target = row.wrongHostServer ? *ldapServers()->wrongHostServer : *ldapServers()->server;
    // StartTls begins on the plain port and upgrades there, whereas Ssl needs the port that speaks
    // TLS from the first byte.
    const int port = row.encryption == LdapEncryptionType::Ssl ? target.ldapsPort() : target.ldapPort();
    testsupport::LogCapture log;

    QVariantMap details;
    // An empty expected error stands for success, so the expected return value is derived from it.
    EXPECT_EQ(manager.testConnection(directory({server(port, row.encryption)}), details), *row.error == '\0');
    // value(0) of an empty list is an invalid variant, so missing details fail the comparison
    // instead of crashing the test.
    EXPECT_EQ(details.value(directorykey::SERVERS).toList().value(0).toMap().value(QStringLiteral("error")),
              QString::fromUtf8(row.error));
    const QList<QString> failures = log.linesWithId(1878);
    // 0 marks the rows without a failure line. The others must log exactly one with their code, so
    // a second attempt that fails and is logged would be noticed.
    if (row.resultCode == 0) {
        EXPECT_TRUE(failures.isEmpty());
    } else {
        ASSERT_EQ(failures.size(), 1);
        EXPECT_TRUE(failures.first().contains(QStringLiteral("errorCode='%1'").arg(row.resultCode)))
            << failures.first().toStdString();
    }
}

// libldap reports a failed handshake as "server down" (-1) on an ldaps
// connection and as "connect error" (-11) after StartTLS.
INSTANTIATE_TEST_SUITE_P(
    Certificates, LdapTlsIT,
    testing::Values(
        TlsRow{"SslTrusted", LdapEncryptionType::Ssl, false, Authority::Test, "", 0},
        TlsRow{"StartTlsTrusted", LdapEncryptionType::StartTls, false, Authority::Test, "", 0},
        TlsRow{"SslUntrustedAuthority", LdapEncryptionType::Ssl, false, Authority::Other, TLS_FAILURE_TEXT, -1},
        TlsRow{"StartTlsUntrustedAuthority", LdapEncryptionType::StartTls, false, Authority::Other, TLS_FAILURE_TEXT,
               -11},
        TlsRow{"SslWrongHostName", LdapEncryptionType::Ssl, true, Authority::WrongHost, TLS_FAILURE_TEXT, -1},
        TlsRow{"StartTlsWrongHostName", LdapEncryptionType::StartTls, true, Authority::WrongHost, TLS_FAILURE_TEXT,
               -11},
        // Without a usable file of our own the system's trust store decides,
        // and it does not know the test authority.
        TlsRow{"SslSystemTrustStore", LdapEncryptionType::Ssl, false, Authority::NoFile, TLS_FAILURE_TEXT, -1},
        TlsRow{"StartTlsEmptyFile", LdapEncryptionType::StartTls, false, Authority::EmptyFile, TLS_FAILURE_TEXT,
               -11}),
    testsupport::rowName<TlsRow>);

} // namespace
