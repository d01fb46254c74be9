// POST "/admin/export" as a client meets it: Debian's nginx on loopback in
// front of the shipped definitions, the core's own configuration store with
// settings, users and external items seeded in the test database, callers
// among the test's canned sessions; the package read back with unzip.

#include "core/configpackage/exportpackagesupport.h"
#include "core/configpackage/packageroutefixture.h"

#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigpaths.h"
#include "core/configpackage/configpackage.h"
#include "core/configpackage/packagesecrets.h"
#include "support/eventloopwait.h"

#include <gtest/gtest.h>

namespace exportroute_it {

using packageroutetest::ADMIN;
using packageroutetest::compact;
using packageroutetest::MAINTAINER;
using packageroutetest::READER;
using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

// Drives the export route with real requests and judges it by the reply and the archive inside it.
// SetUp seeds a user, a scanner and the proxy secret, and the tests look for these in the unpacked
// settings document. Requests go out through post(), which adds the caller's credential; the reply
// body becomes a Package, whose entries are decrypted by unzip and parsed into maps. The tests
// cover a full download, refusals and a failure, and which secrets reach which caller.
const QString PASSWORD = QStringLiteral("Route-package-passw0rd");

class ExportRouteIT : public packageroutetest::PackageRouteFixture<ExportRouteIT>
{
public:
    static constexpr const char* database = "exportroute_it";
    static constexpr const char* instance = "export-route";

protected:
    void SetUp() override
    {
        PackageRouteFixture::SetUp();
        // A skip or fatal failure in the base ends the base's SetUp alone, so it has to be looked
        // for here; otherwise the seeding would run against a database that may not be there.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Emptying the scanners first leaves exactly one row, which the download test counts. The
        // user starts without credentials; the last test gives it some.
        testsupport::runSql(
            setup,
            QStringLiteral("TRUNCATE setup.shared_external_scanner, setup.shared_external_action RESTART IDENTITY;"
                           "INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                           "VALUES ('ann', 'Ann', 1, '', '{}');"
                           "INSERT INTO setup.shared_external_scanner (name, command, cmd_hash) "
                           "VALUES ('scanner', '/usr/bin/scan', 'h1')"));
        ASSERT_TRUE(core.store().setSecret(tesk::core::PROXY_CONFIG_PATH, QStringLiteral("proxy-key")));
    }

    // --data-binary sends the JSON unchanged, and as the text starts with a brace curl cannot take
    // it for a file reference, which starts with @.
    HttpReply post(const QVariantMap& body, const QString& key) const
    {
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                  tesk::mapToJson(body), served.url(QStringLiteral("/admin/export"))});
    }
};

TEST_F(ExportRouteIT, AnAdministratorDownloadsThePackageEncryptedWithThePassword)
{
    // The setting is JSON text inside the JSON body. Turning wf_config off does not drop its
    // entry: the archive still lists both names, and the workflow entry holds an empty object.
    const HttpReply reply = post({{"password", PASSWORD}, {"setting", R"({"wf_config": {"value": false}})"}}, ADMIN);
    ASSERT_EQ(reply.status, 200) << reply.body.left(200).toStdString();
    EXPECT_EQ(reply.header("content-type"), QByteArray("application/zip"));
    EXPECT_EQ(reply.header("content-length"), QByteArray::number(reply.body.size()));
    EXPECT_EQ(reply.header("content-disposition"), QByteArray("attachment; filename=settings_export_package.zip"));
    // The work folder goes once the last chunk is handed over, which can be after the client has it.
    EXPECT_TRUE(testsupport::spinUntil([&] { return leftInImex().isEmpty(); }, 10000, 10))
        << leftInImex().join(QLatin1Char(' ')).toStdString();

    const exporttest::Package package(reply.body);
    EXPECT_EQ(package.entries(), (QStringList{"settings_export.json", "wf_config_export.json"}));
    // The listing above was read without a password; the contents need one. The one tried here is
    // a prefix of the right one and has to make unzip fail.
    EXPECT_NE(package.entry(QStringLiteral("settings_export.json"), QStringLiteral("Route")).exitCode, 0);
    const exporttest::Unzipped workflows = package.entry(QStringLiteral("wf_config_export.json"), PASSWORD);
    EXPECT_EQ(workflows.exitCode, 0);
    EXPECT_EQ(workflows.output, QByteArray("{}"));
    const QVariantMap settings = package.document(QStringLiteral("settings_export.json"), PASSWORD);
    EXPECT_EQ(settings.value("version"), QVariant(1));
    EXPECT_EQ(settings.value("settings").toMap().size(), 7);
    // A list that is too short gives an invalid QVariant for value(1), so a missing proxy record
    // fails the comparisons below instead of crashing.
    const QVariantList server = settings.value("settings").toMap().value("server_setting").toMap().value("values").toList();
    EXPECT_EQ(server.value(1).toMap().value("key").toString(), QStringLiteral("proxy"));
    EXPECT_TRUE(server.value(1).toMap().value("sec_key").toString().startsWith(tesk::core::configpackage::SEALED_PREFIX));
    const QVariantMap users = settings.value("users").toMap().value("shared_user").toMap().value("values").toMap();
    bool annExported = false;
    for (const QVariant& row : users)
        annExported = annExported || row.toMap().value("name") == QVariant("ann");
    EXPECT_TRUE(annExported);
    EXPECT_EQ(settings.value("inventory").toMap().value("shared_external_scanner").toMap().value("values").toMap().size(),
              1);
}

TEST_F(ExportRouteIT, ARefusedOrFailedExportAnswersWithoutAPackage)
{
    // The first two rows send a good password, so they are refused for the caller alone. A missing
    // and an empty password get the same answer.
    const struct
    {
        const char* name;
        QVariantMap body;
        QString key;
        int status;
        std::string answer;
    } refused[] = {
        {"no credential", {{"password", PASSWORD}}, QString(), 401, R"({"err":"Authentication required"})"},
        {"only maintain: read", {{"password", PASSWORD}}, READER, 403, R"({"err":"Permission denied"})"},
        {"no password", {{"setting", "{}"}}, ADMIN, 400, R"({"err":"Password is missing"})"},
        {"an empty password", {{"password", ""}}, ADMIN, 400, R"({"err":"Password is missing"})"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const HttpReply reply = post(row.body, row.key);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(compact(reply.body), row.answer);
    }

    // With the table renamed the export cannot read the roles, although the caller and the
    // password are accepted. The second statement gives the name back at the end of the scope, for
    // the tests that follow.
    const testsupport::ScopedSql renamed(
        setup, QStringLiteral("ALTER TABLE setup.shared_role RENAME TO shared_role_away"),
        QStringLiteral("ALTER TABLE setup.shared_role_away RENAME TO shared_role"));
    const HttpReply failed = post({{"password", PASSWORD}}, ADMIN);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(compact(failed.body), R"({"err":"Export failed"})");
    // Checked at once, unlike after a download: no chunks are being handed over that could keep
    // the work folder alive.
    EXPECT_EQ(leftInImex(), QStringList());
}

// The accounts' credentials and the entity features' key leave only for a
// caller who may manage the accounts, and then sealed under the password:
// the document as a reader of the ZIP layer alone gets it holds none of them
// in clear, a wrong password opens none, the right one opens all.
TEST_F(ExportRouteIT, CredentialsLeaveOnlyForACallerWithUsersWriteAndSealed)
{
    testsupport::runSql(setup, QStringLiteral("UPDATE setup.shared_user SET api_key = 'ann-key-digest', settings = "
                                              "'{\"password\": \"pbkdf2-sha256$ann\", \"salt\": \"ann-salt\", "
                                              "\"email\": \"ann@quillon.test\"}' WHERE name = 'ann'"));
    const QString entityKey = core.store().getSecret(tesk::core::configpackage::CONFIG_FEATURE_SECRET_KEY);
    // An empty key would be found in whatever text is searched, so the checks below would mean
    // nothing.
    ASSERT_FALSE(entityKey.isEmpty());
    const QList<QByteArray> secrets{"ann-key-digest", "pbkdf2-sha256$ann", "ann-salt", entityKey.toUtf8(),
                                    "proxy-key"};
    for (const auto& [key, withCredentials] : {std::pair{ADMIN, true}, std::pair{MAINTAINER, false}}) {
        SCOPED_TRACE(key.toStdString());
        const HttpReply reply = post({{"password", PASSWORD}, {"setting", R"({"wf_config": {"value": false}})"}}, key);
        ASSERT_EQ(reply.status, 200) << reply.body.left(200).toStdString();
        const exporttest::Package package(reply.body);
        const exporttest::Unzipped document = package.entry(QStringLiteral("settings_export.json"), PASSWORD);
        ASSERT_EQ(document.exitCode, 0);
        for (const QByteArray& secret : secrets)
            EXPECT_FALSE(document.output.contains(secret)) << secret.toStdString();

        const QVariantMap read = tesk::jsonToMap(QString::fromUtf8(document.output));
        // openSecrets works on the map it is given, so each attempt gets its own copy. The wrong
        // password differs from the right one in the case of its last letter.
        QVariantMap wrong = read;
        EXPECT_FALSE(tesk::core::configpackage::openSecrets(wrong, QStringLiteral("Route-package-passw0rD")));
        QVariantMap opened = read;
        ASSERT_TRUE(tesk::core::configpackage::openSecrets(opened, PASSWORD));
        const QByteArray clear = tesk::compactJson(opened);
        // For the administrator all five must show up once opened. For the maintainer
        // ann-key-digest must be absent while proxy-key is still there.
        for (const QByteArray& secret : secrets)
            EXPECT_EQ(clear.contains(secret), withCredentials || secret == "proxy-key") << secret.toStdString();

        const QVariantMap users = opened.value("users").toMap();
        EXPECT_EQ(users.contains("sec_key"), withCredentials);
        bool annExported = false;
        // The settings column is itself JSON text and is parsed a second time. The email stays for
        // both callers while api_key is gone for the maintainer: credentials are cut out of the
        // row, not the row out of the export.
        for (const QVariant& row : users.value("shared_user").toMap().value("values").toMap()) {
            if (row.toMap().value("name") != QVariant("ann"))
                continue;
            annExported = true;
            EXPECT_EQ(tesk::jsonToMap(row.toMap().value("settings").toString()).value("email"),
                      QVariant("ann@quillon.test"));
            EXPECT_EQ(row.toMap().contains("api_key"), withCredentials);
        }
        EXPECT_TRUE(annExported);
    }
}

} // namespace exportroute_it
