// The certificate routes as a client meets them: Debian's nginx on loopback
// in front of the shipped definitions, the core's configuration store of a
// shared database with the certificate manager following it, and callers
// the user manager finds among the test's canned sessions.

#include "core/config/certtestfiles.h"
#include "core/config/coreconfigcallers.h"
#include "core/shippedroutestestsupport.h"

#include "common/extension/auditlog.h"
#include "core/config/coreconfigdb.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "rest/cert.h"
#include "rest/certmanagershared.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace certroutes_it {

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

namespace {

// Callers who may install certificates, who may only read them, and who
// may do neither.
const QString ADMIN = QStringLiteral("a1");
const QString READER = QStringLiteral("b2");
const QString NEITHER = QStringLiteral("c3");

// Both the path of the route and the key under which the store keeps the list, as storedList()
// shows.
const QString CERTS = QStringLiteral("/admin/config/certs");

// Starts a core in shared database mode for each test and serves its routes. A request carries a
// caller's key, the routes check that caller's rights, and an installation goes into the store,
// which tells the certificate manager.
class CertRoutesIT : public testsupport::DbpgSuite<CertRoutesIT>
{
public:
    static constexpr const char* database = "certroutes_it";
    static constexpr const char* instance = "cert-routes";

protected:
    void SetUp() override
    {
        // TearDown still runs after a skip, so finish() is then called on a backend that was never
        // served.
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        // The HTTPS settings are kept per instance.
        testsupport::runSql(setup, QStringLiteral("TRUNCATE setup.private_parameter"));
        // The audit log must be ready before the core starts, since the core was given a pointer
        // to it.
        audit.init(manager);
        ASSERT_FALSE(audit.doCleanup(0));
        services.add<tesk::audit::AuditLog>(&audit);
        ASSERT_EQ(core.start(manager, setup, services, tesk::core::DbModeType::Shared), QString());
        // Through this listener an installation reaches the manager, which the first test asks for
        // beta.
        core.store().addListener(&certs);
        const QStringList read{QStringLiteral("read")};
        // The third caller is known and holds a right, only none on certificates; that is what
        // separates a 403 from the 401 of an unknown caller.
        core.callers.add(ADMIN, QStringLiteral("admin"), {{"cert", QStringList{"read", "write"}}});
        core.callers.add(READER, QStringLiteral("reader"), {{"cert", read}});
        core.callers.add(NEITHER, QStringLiteral("scans"), {{"scanlog", read}});

        // The routes are loaded from the services, so these must be filled by now; serving comes
        // last.
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
    }

    HttpReply put(const QByteArray& body, const QString& key) const
    {
        // curl takes a --data-binary value that starts with @ as a file name. The bodies here
        // start with a brace or a bracket and go out as they are, broken JSON included.
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                  QString::fromUtf8(body), served.url(CERTS)});
    }

    HttpReply get(const QString& path, const QString& key) const
    {
        return curl(CannedCallers::as(key) + QStringList{served.url(path)});
    }

    // Wraps the entries in an object, the form the route accepts; a bare array is refused, as the
    // last test shows.
    static QByteArray listOf(const QVariantList& entries)
    {
        return QJsonDocument::fromVariant(QVariantMap{{"certs", entries}}).toJson(QJsonDocument::Compact);
    }

    // A body that is no JSON object gives an empty map, so a comparison with the expected map
    // fails with both shown.
    static QVariantMap json(const HttpReply& reply) { return QJsonDocument::fromJson(reply.body).toVariant().toMap(); }

    QVariantList storedList()
    {
        // Reads the store past the routes, so the tests see what was kept and not what a reply
        // chooses to show.
        return core.store().getConfiguration(CERTS).value(QStringLiteral("certs")).toList();
    }

    tesk::audit::AuditLog audit{false};
    // Declared before the store, which tells it of changes.
    tesk::rest::CertManagerShared certs;
    // Members are destroyed from the bottom up: the backend goes before the routes it serves, and
    // the core before the services, the certificate manager and the audit log.
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core{&audit, &certs};
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

// Two certificates of their own subjects, as files.
struct TwoCertificates
{
    TwoCertificates()
        : alpha(coretest::selfSignedPem({{"O", "Example"}, {"CN", "alpha"}}))
        , beta(coretest::selfSignedPem({{"CN", "beta"}}))
    {
        list = {QVariantMap{{"name", "alpha"},
                            {"cert", coretest::writeTestFile(folder.path(), QStringLiteral("alpha.crt"), alpha.cert)},
                            {"key", coretest::writeTestFile(folder.path(), QStringLiteral("alpha.key"), alpha.key)}},
                QVariantMap{{"name", "beta"},
                            {"cert", coretest::writeTestFile(folder.path(), QStringLiteral("beta.crt"), beta.cert)},
                            {"key", coretest::writeTestFile(folder.path(), QStringLiteral("beta.key"), beta.key)}}};
    }

    // Declared first, so the directory exists before the files are written into it. It is deleted
    // with this object, so the paths in list hold only while the object lives.
    QTemporaryDir folder;
    coretest::PemPair alpha;
    coretest::PemPair beta;
    QVariantList list;
};

TEST_F(CertRoutesIT, AnAdministratorInstallsCertificatesFromFilesAndReadsTheirDescriptions)
{
    const TwoCertificates files;
    const HttpReply installed = put(listOf(files.list), ADMIN);
    ASSERT_EQ(installed.status, 200) << installed.body.toStdString();
    EXPECT_EQ(json(installed), (QVariantMap{{"result", "Success"}}));

    // Read back by the caller without the write right, since describing certificates needs only
    // read.
    const HttpReply list = get(CERTS, READER);
    ASSERT_EQ(list.status, 200) << list.body.toStdString();
    EXPECT_FALSE(coretest::showsPem(list.body, {&files.alpha, &files.beta}));
    const QVariantList entries = json(list).value(QStringLiteral("certs")).toList();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(0).toMap().value("name"), QVariant("alpha"));
    // The field is kept but empty, so not even the path of the installed file is shown.
    EXPECT_EQ(entries.at(0).toMap().value("cert"), QVariant(""));
    // The test sent no secret_key, so the value was made during installation and only its length
    // can be checked.
    EXPECT_EQ(entries.at(1).toMap().value("secret_key").toString().size(), 32);

    // The number in the path is the position in the installed list, counted from 0. With two
    // entries, 2 is the first position beyond the end and must give 404.
    const struct
    {
        const char* path;
        const char* name;
        const char* subject;
    } described[] = {{"/admin/certinfo/0", "alpha", "O=Example, CN=alpha"}, {"/admin/certinfo/1", "beta", "CN=beta"}};
    for (const auto& d : described) {
        SCOPED_TRACE(d.path);
        const HttpReply info = get(QString::fromLatin1(d.path), READER);
        ASSERT_EQ(info.status, 200) << info.body.toStdString();
        EXPECT_FALSE(coretest::showsPem(info.body, {&files.alpha, &files.beta}));
        const QVariantMap description = json(info);
        EXPECT_EQ(description.value("name"), QVariant(d.name));
        EXPECT_EQ(description.value("subject"), QVariant(d.subject));
        // A self-signed certificate is its own issuer, so both texts are the same.
        EXPECT_EQ(description.value("issuers"), QVariant(d.subject));
        EXPECT_EQ(description.value("cert"), QVariant(""));
        EXPECT_EQ(description.value("key"), QVariant(""));
        EXPECT_EQ(description.value("fingerprint").toString().size(), 59);
    }
    const HttpReply beyond = get(QStringLiteral("/admin/certinfo/2"), READER);
    EXPECT_EQ(beyond.status, 404);
    EXPECT_EQ(json(beyond), (QVariantMap{{"err", "Certificate not found"}}));

    // The manager serves what was installed, and what the store and the audit log keep holds no PEM text.
    const std::unique_ptr<tesk::rest::Cert> served(certs.getCert(QStringLiteral("beta")));
    // Null would mean that the installation never reached the manager. The comparison after it
    // shows that the manager holds the content of the key file and not its path.
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->getPrivateKey(), files.beta.key);
    // Each row is cast to text as a whole and all rows are joined, so PEM text would be found in
    // whichever column it stood.
    EXPECT_FALSE(coretest::showsPem(
        testsupport::runSql(setup, QStringLiteral("SELECT string_agg(s::text, ' ') FROM setup.shared_secret s")).toUtf8(),
        {&files.alpha, &files.beta}));
    const QList<tesk::audit::AuditLogItem> audited =
        audit.queryAuditLog(QStringLiteral("config"), 0, 100, -1, {}, -1, -1, {}, {}, true);
    // The loop below would pass on an empty list, so there must be at least one entry.
    ASSERT_FALSE(audited.isEmpty());
    EXPECT_EQ(audited.first().source, QStringLiteral("admin"));
    for (const tesk::audit::AuditLogItem& item : audited)
        EXPECT_FALSE(coretest::showsPem(item.message.toUtf8(), {&files.alpha, &files.beta})) << item.message.toStdString();
}

TEST_F(CertRoutesIT, EachCertificateRouteNeedsItsRight)
{
    // The same kind of list installs with 200 for the administrator, so a refusal here can come
    // only from the caller.
    const TwoCertificates files;
    const struct
    {
        const char* what;
        QString key;
        bool write;
        QString path;
    } cases[] = {
        {"install without write", READER, true, CERTS},
        {"list without the right", NEITHER, false, CERTS},
        {"describe without the right", NEITHER, false, QStringLiteral("/admin/certinfo/0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The path counts for reads only; put() goes to the list route by itself.
        const HttpReply reply = c.write ? put(listOf(files.list), c.key) : get(c.path, c.key);
        EXPECT_EQ(reply.status, 403) << reply.body.toStdString();
    }
    // The table was emptied in set-up, so an empty list shows that the refused installation stored
    // nothing.
    EXPECT_TRUE(storedList().isEmpty());
    // An empty key belongs to none of the canned callers, which gives 401 instead of 403.
    EXPECT_EQ(put(listOf(files.list), QString()).status, 401);
}

TEST_F(CertRoutesIT, ARefusedInstallationAnswers400WithItsReasonAndChangesNothing)
{
    const TwoCertificates files;
    ASSERT_EQ(put(listOf(files.list), ADMIN).status, 200);
    // A valid list is in place before the refusals, because with an empty store a wiped list would
    // look unchanged.
    const QVariantList before = storedList();
    // Both bad entries are copies of the valid alpha entry with one key altered, so the reason in
    // the reply concerns that key alone.
    QVariantMap relative = files.list.first().toMap();
    relative.insert("cert", QStringLiteral("alpha.crt"));
    QVariantMap nameless = files.list.first().toMap();
    nameless.remove("name");
    const struct
    {
        const char* what;
        QByteArray body;
        QString error;
    } cases[] = {
        {"a relative path", listOf({relative}),
         QStringLiteral("The cert file is not valid or the file does not exist")},
        {"an entry without a name", listOf({nameless}),
         QStringLiteral("Error while modifying cert information. Missing key: name")},
        {"a JSON array", "[]", QStringLiteral("Invalid value type for option 'input'")},
        {"no JSON", "{", QStringLiteral("Invalid JSON body")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = put(c.body, ADMIN);
        EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
        EXPECT_EQ(json(reply), (QVariantMap{{"err", c.error}}));
        // Compared after every case, so a partial change shows up in the case that made it.
        EXPECT_EQ(storedList(), before);
    }
}

} // namespace

} // namespace certroutes_it
