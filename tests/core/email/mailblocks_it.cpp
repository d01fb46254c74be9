// The sending and verification blocks against the tests' own SMTP server on
// loopback, its certificate made at test time and trusted only through the
// data directory's "smtp-ca.pem".

#include "core/coreblockrun.h"
#include "core/email/smtptestserver.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"
#include "core/email/emailblocks.h"
#include "support/curlclient.h"
#include "support/testservers.h"

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace mailblocks_it {

namespace {

using emailtest::SMTP_PASSWORD;
using emailtest::SMTP_USER;

// One data directory (with or without the test authority) and its loader.
struct MailRun
{
    // An empty authority writes no certificate file, which gives a run that does not trust the
    // test server. The ini file names the data directory, so it is written before the loader reads
    // it.
    MailRun(const QByteArray& authorityPem)
    {
        if (!authorityPem.isEmpty())
            testsupport::writePrivateFile(data.filePath(tesk::core::SMTP_CA_CERTIFICATE_FILE), authorityPem);
        const QString ini = files.write(QStringLiteral("core.ini"),
                                        "[internal]\ndata_directory=" + QFile::encodeName(data.path()) + '\n');
        loader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        // The registry holds a plain pointer; this struct owns the loader.
        services.add(loader.get());
        context.m_services = &services;
    }

    // Sends one mail through the SendMail block. "&settings" and "&mail" refer to the variables
    // inserted here, after the clearing that removes the results of the run before.
    bool send(const QVariantMap& settings, const QVariantMap& mail)
    {
        context.m_variables.clear();
        context.insert(QStringLiteral("settings"), settings);
        context.insert(QStringLiteral("mail"), mail);
        return coretest::startBlock(QStringLiteral("SendMail"), {{"input", "&settings"}, {"data", "&mail"}}, context);
    }

    // Takes the same settings map as send(), so a test can put one configuration through both
    // blocks. It shares the context with send(), and each call wipes the variables of the other.
    bool verify(const QVariantMap& settings)
    {
        context.m_variables.clear();
        context.insert(QStringLiteral("settings"), settings);
        return coretest::startBlock(QStringLiteral("VerifyEmail"), {{"input", "&settings"}}, context);
    }

    // An unset variable gives an invalid QVariant, which is how a test sees that no error code was
    // set.
    QVariant variable(const char* name) const { return context.m_variables.value(QLatin1String(name)); }

    // Destruction runs from the bottom up: the context goes before the registry, the registry
    // before the loader, and the loader before the directory and ini file it was made from.
    QTemporaryDir data;
    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

// An invalid connection type or login method leaves its key out, so the block has to fall back by
// itself. That differs from passing 0, which is written into the map.
QVariantMap settingsFor(int port, const QVariant& connectionType = {}, const QVariant& authMethod = {},
                        const QString& password = SMTP_PASSWORD)
{
    QVariantMap settings{{"server", "127.0.0.1"}, {"port", port}, {"username", SMTP_USER}, {"password", password}};
    if (connectionType.isValid())
        settings.insert(QStringLiteral("connectiontype"), connectionType);
    if (authMethod.isValid())
        settings.insert(QStringLiteral("authmethod"), authMethod);
    return settings;
}

// "to" may hold several addresses separated by commas; the one "name" then serves for each of
// them.
QVariantMap mailTo(const QString& to, const QString& subject = QStringLiteral("Hello"))
{
    return {{"to", to},
            {"name", "Ann Example"},
            {"email_from", "core@quillon.test"},
            {"name_from", "Quillon Core"},
            {"subject", subject},
            {"message", "<p>Body</p>"}};
}

// The certificates and the server are made once for the suite, while each test gets a MailRun of
// its own, with a fresh data directory and context. Messages gather in the shared server, so they
// are cleared between tests.
class MailBlocksIT : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Made first, as the server is built from its certificate.
        pki = std::make_unique<testsupport::TestPki>(testsupport::makeTestPki());
        try {
            server = std::make_unique<emailtest::SmtpTestServer>(pki->server);
        } catch (const std::exception& e) {
            // Turns the exception into a failure with its text. The server pointer stays null,
            // which SetUp() then reports for each test.
            FAIL() << e.what();
        }
    }
    static void TearDownTestSuite()
    {
        // Released in the reverse order of creation.
        server.reset();
        pki.reset();
    }

    void SetUp() override
    {
        // A fatal failure here skips the test body, so the tests may use the server pointer
        // unchecked.
        ASSERT_TRUE(server);
        server->clear();
    }

    static inline std::unique_ptr<testsupport::TestPki> pki;
    static inline std::unique_ptr<emailtest::SmtpTestServer> server;
    // Initialised when the test object is made, before SetUp() has checked anything, hence the
    // test for null.
    MailRun run{pki ? pki->authority.certificate.toPem() : QByteArray()};
};

} // namespace

TEST_F(MailBlocksIT, EachConnectionKindAndLoginMethodDeliversTheMail)
{
    // Connection type 1 is SSL from the start and 2 is STARTTLS; 0, a missing key and the unknown
    // 5 all go out plain. Login method 1 is LOGIN and 2 logs in not at all, although user and
    // password are given; 0, 3 and a missing key end up as PLAIN.
    const struct
    {
        const char* name;
        QVariant connectionType;
        QVariant authMethod;
        quint16 (emailtest::SmtpTestServer::*port)() const;
        const char* mechanism;
    } cases[] = {
        {"both missing", {}, {}, &emailtest::SmtpTestServer::plainPort, "PLAIN"},
        {"kind 5, method 0", 5, 0, &emailtest::SmtpTestServer::plainPort, "PLAIN"},
        {"plain, method 3", 0, 3, &emailtest::SmtpTestServer::plainPort, "PLAIN"},
        {"plain, no login", 0, 2, &emailtest::SmtpTestServer::plainPort, ""},
        {"SSL, LOGIN", 1, 1, &emailtest::SmtpTestServer::sslPort, "LOGIN"},
        {"STARTTLS, PLAIN", 2, 0, &emailtest::SmtpTestServer::startTlsPort, "PLAIN"},
        {"STARTTLS, LOGIN", 2, 1, &emailtest::SmtpTestServer::startTlsPort, "LOGIN"},
    };
    for (const auto& c : cases) {
        server->clear();
        // The smart pointer has no "->*" operator, so the raw pointer is taken. The parentheses
        // are needed because a call binds more tightly than "->*".
        const QVariantMap settings = settingsFor((server.get()->*c.port)(), c.connectionType, c.authMethod);
        EXPECT_TRUE(run.send(settings, mailTo(QStringLiteral("ann@quillon.test")))) << c.name;
        const QList<QVariantMap> received = server->messages();
        // Fatal, as first() on an empty list is not allowed.
        ASSERT_EQ(received.size(), 1) << c.name;
        EXPECT_EQ(received.first().value("mechanism").toString(), QLatin1String(c.mechanism)) << c.name;
        // Whatever can send must also verify, including the case without a login.
        EXPECT_TRUE(run.verify(settings)) << c.name;
    }
}

TEST_F(MailBlocksIT, TheMailCarriesItsHeadersAndTheHtmlBodyFirst)
{
    // The doubled comma leaves an empty entry between the addresses, which must be skipped: two
    // recipients are expected, not three.
    QVariantMap mail = mailTo(QStringLiteral("ann@quillon.test,,bob@quillon.test"),
                              QStringLiteral("Gr\u00fc\u00dfe aus dem B\u00fcro \u2013 a longer subject that folds"));
    // The name holds both a letter outside ASCII, which needs encoding in a header, and quotation
    // marks, which have a meaning of their own in an address.
    mail.insert(QStringLiteral("name_from"), QStringLiteral("Qu\u00efllon \"Core\""));
    ASSERT_TRUE(run.send(settingsFor(server->plainPort()), mail));
    const QList<QVariantMap> received = server->messages();
    ASSERT_EQ(received.size(), 1);
    const QVariantMap message = received.first();
    EXPECT_EQ(message.value("rcpt_tos").toStringList(),
              (QStringList{QStringLiteral("ann@quillon.test"), QStringLiteral("bob@quillon.test")}));
    EXPECT_EQ(message.value("mail_from").toString(), QStringLiteral("core@quillon.test"));
    // The subject is long enough to fold and holds letters outside ASCII; it must come back
    // unchanged once the server has decoded it.
    EXPECT_EQ(message.value("subject").toString(), mail.value("subject").toString());
    EXPECT_TRUE(message.value("from").toString().contains(QStringLiteral("Qu\u00efllon"))) << message.value("from").toString().toStdString();
    // The second recipient carries the same display name as the first.
    EXPECT_TRUE(message.value("to").toString().contains(QStringLiteral("Ann Example <bob@quillon.test>")));
    const QVariantList parts = message.value("parts").toList();
    // Without an attachment the HTML body is the one part. The server hands over the content of a
    // part as Base64, so it is decoded before comparing.
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts.first().toMap().value("content_type").toString(), QStringLiteral("text/html"));
    EXPECT_EQ(QByteArray::fromBase64(parts.first().toMap().value("data").toByteArray()), QByteArray("<p>Body</p>"));
}

TEST_F(MailBlocksIT, ASecondRecipientAfterABlankKeepsIt)
{
    // The address goes out as written, blank included ("RCPT TO:< bob@...>");
    // this server takes it and drops the blank itself.
    ASSERT_TRUE(run.send(settingsFor(server->plainPort()), mailTo(QStringLiteral("ann@quillon.test, bob@quillon.test"))));
    const QList<QVariantMap> received = server->messages();
    ASSERT_EQ(received.size(), 1);
    // Counted as well as compared, so that the blank does not produce an additional recipient.
    EXPECT_EQ(received.first().value("rcpt_tos").toStringList().size(), 2);
    EXPECT_EQ(received.first().value("rcpt_tos").toStringList().value(1), QStringLiteral("bob@quillon.test"));
}

TEST_F(MailBlocksIT, OnlyANonEmptyMapGivesAnAttachment)
{
    // The length is given because the data holds a zero byte, where a C string would end. Ten
    // bytes of text, the zero, the 0xff and the closing zero of the literal make 13.
    const QByteArray content("a,b\r\n1,2\r\n\x00\xff", 13);
    const struct
    {
        const char* name;
        QVariant attachment;
        // Counts the body too: 2 means that there is an attachment, 1 that the value was ignored
        // and the mail still went out.
        int parts;
        const char* contentType;
    } cases[] = {
        {"with its type", QVariantMap{{"Data", content}, {"FileName", "t\u00e4ble.csv"}, {"ContentType", "text/csv"}}, 2,
         "text/csv"},
        {"without a type", QVariantMap{{"Data", content}, {"FileName", "t\u00e4ble.csv"}}, 2, ""},
        {"an empty map", QVariantMap{}, 1, nullptr},
        {"a list", QVariantList{QStringLiteral("x")}, 1, nullptr},
        {"a text", QStringLiteral("x"), 1, nullptr},
    };
    for (const auto& c : cases) {
        server->clear();
        QVariantMap mail = mailTo(QStringLiteral("ann@quillon.test"));
        mail.insert(QStringLiteral("attachment"), c.attachment);
        ASSERT_TRUE(run.send(settingsFor(server->plainPort()), mail)) << c.name;
        const QList<QVariantMap> received = server->messages();
        ASSERT_EQ(received.size(), 1) << c.name;
        const QVariantList parts = received.first().value("parts").toList();
        ASSERT_EQ(parts.size(), c.parts) << c.name;
        // Also keeps the null content type of the other cases from being read.
        if (c.parts == 2) {
            // The body comes first, so the attachment is at index 1. Without a type of its own,
            // its content type is expected to be empty.
            const QVariantMap part = parts.at(1).toMap();
            EXPECT_EQ(part.value("content_type").toString(), QLatin1String(c.contentType)) << c.name;
            EXPECT_EQ(part.value("filename").toString(), QStringLiteral("t\u00e4ble.csv")) << c.name;
            EXPECT_EQ(QByteArray::fromBase64(part.value("data").toByteArray()), content) << c.name;
        }
    }
}

TEST_F(MailBlocksIT, ARefusedConnectionFailsWithTheResponseText)
{
    testsupport::LogCapture capture;
    // The port is a free one, so nothing listens there and the connection is refused at once.
    EXPECT_FALSE(run.send(settingsFor(testsupport::freeLoopbackTcpPort()), mailTo(QStringLiteral("ann@quillon.test"))));
    EXPECT_EQ(run.variable("err_code"), QVariant(2000017));
    EXPECT_EQ(run.variable("err_desc").toString(), QStringLiteral("Error occurred sending email"));
    // The caller gets a general text in "err_desc"; the actual cause stands in this single log
    // line.
    const QList<QString> lines = capture.linesWithId(3517);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("connect"), Qt::CaseInsensitive)) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("common.workflow")));
}

TEST_F(MailBlocksIT, AHeaderFieldWithALineBreakIsRefusedBeforeAnythingIsSent)
{
    const QVariantMap settings = settingsFor(server->plainPort());
    QVariantMap withName = mailTo(QStringLiteral("ann@quillon.test"));
    // Put into a header as it is, the line break would end the name and start a Bcc line with a
    // further recipient.
    withName.insert(QStringLiteral("name"), QStringLiteral("Ann\r\nBcc: eve@quillon.test"));
    QVariantMap withFile = mailTo(QStringLiteral("ann@quillon.test"));
    // The file name ends up in a header of its part, so the rule holds for it as well, and for a
    // lone "\n" as much as for "\r\n".
    withFile.insert(QStringLiteral("attachment"), QVariantMap{{"Data", "x"}, {"FileName", "a\nb.txt"}});
    // One mail for each field that is checked: subject, address, recipient name and file name. The
    // address would otherwise add an SMTP command rather than a header.
    for (const QVariantMap& mail : {mailTo(QStringLiteral("ann@quillon.test"), QStringLiteral("Hi\nBcc: eve@quillon.test")),
                                    mailTo(QStringLiteral("ann@quillon.test\r\nRCPT TO:<eve@quillon.test>")), withName,
                                    withFile}) {
        EXPECT_FALSE(run.send(settings, mail));
        EXPECT_EQ(run.variable("err_desc").toString(), QStringLiteral("Error occurred sending email"));
    }
    // Checked once after the loop: SetUp() emptied the list, so a message from any of the four
    // runs would show.
    EXPECT_TRUE(server->messages().isEmpty());
}

TEST_F(MailBlocksIT, AnUntrustedCertificateFailsBothBlocks)
{
    // The same server as in the other tests, but no authority in the data directory. The failure
    // therefore comes from the missing trust, both for SSL from the start and for STARTTLS.
    MailRun untrusting(QByteArray{});
    for (const QVariantMap& settings : {settingsFor(server->sslPort(), 1), settingsFor(server->startTlsPort(), 2)}) {
        EXPECT_FALSE(untrusting.send(settings, mailTo(QStringLiteral("ann@quillon.test"))));
        EXPECT_FALSE(untrusting.verify(settings));
        // The variables are those of the verification, which ran last and cleared what the sending
        // had left.
        EXPECT_EQ(untrusting.variable("err_desc").toString(), QStringLiteral("Invalid email configuration"));
    }
    EXPECT_TRUE(server->messages().isEmpty());
}

TEST_F(MailBlocksIT, VerificationFailsForAWrongPasswordOrAnUnreachableServer)
{
    const struct
    {
        const char* name;
        QVariantMap settings;
        // The log tells the two causes apart, 3523 for a refused login and 3524 for a server that
        // cannot be reached, while the caller sees the same code and text for both.
        quint64 logged;
    } cases[] = {
        {"wrong password, PLAIN", settingsFor(server->plainPort(), 0, 0, QStringLiteral("wrong")), 3523},
        {"wrong password, LOGIN over STARTTLS", settingsFor(server->startTlsPort(), 2, 1, QStringLiteral("wrong")), 3523},
        {"unreachable", settingsFor(testsupport::freeLoopbackTcpPort()), 3524},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that the count of 1 does not include entries of the case
        // before.
        testsupport::LogCapture capture;
        EXPECT_FALSE(run.verify(c.settings)) << c.name;
        EXPECT_EQ(run.variable("err_code"), QVariant(2000017)) << c.name;
        EXPECT_EQ(run.variable("err_desc").toString(), QStringLiteral("Invalid email configuration")) << c.name;
        EXPECT_EQ(capture.countId(c.logged), 1) << c.name;
        const QList<QString> lines = capture.sync();
        // Neither the real password nor the mistyped one may turn up in the log, even when the
        // login fails.
        EXPECT_TRUE(testsupport::linesGivingAway(lines, {SMTP_PASSWORD, QStringLiteral("wrong")}).isEmpty()) << c.name;
    }
    // Verification logs in at most; it must not leave a message on the server.
    EXPECT_TRUE(server->messages().isEmpty());
}

TEST_F(MailBlocksIT, AnUnverifiedSettingIsTakenWithoutContactingTheServer)
{
    // A wrong password would fail a login, an address of the documentation
    // range would hold the run until the connect time-out.
    for (QVariantMap settings : {settingsFor(server->plainPort(), 0, 0, QStringLiteral("wrong")),
                                 QVariantMap{{"server", "192.0.2.1"}, {"port", 25}}}) {
        // The loop takes each map by value, since the elements of an initializer list are const
        // and the flag is added here. Without the flag, both settings would fail.
        settings.insert(QStringLiteral("isverified"), false);
        EXPECT_TRUE(run.verify(settings));
        EXPECT_FALSE(run.variable("err_code").isValid());
    }
}

} // namespace mailblocks_it
