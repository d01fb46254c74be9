// POST "/admin/export" as a client meets it: Debian's nginx on loopback in
// front of the shipped definitions, the core's own configuration store with
// settings, users and external items seeded in the test database, callers
// among the test's canned sessions; the package read back with unzip.

#include "core/configpackage/exportpackagesupport.h"
#include "core/configpackage/packageroutefixture.h"

#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigpaths.h"
#include "support/eventloopwait.h"

#include <gtest/gtest.h>

namespace exportroute_it {

using packageroutetest::ADMIN;
using packageroutetest::compact;
using packageroutetest::READER;
using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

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
        if (IsSkipped() || HasFatalFailure())
            return;
        testsupport::runSql(
            setup,
            QStringLiteral("TRUNCATE setup.shared_external_scanner, setup.shared_external_action RESTART IDENTITY;"
                           "INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                           "VALUES ('ann', 'Ann', 1, '', '{}');"
                           "INSERT INTO setup.shared_external_scanner (name, command, cmd_hash) "
                           "VALUES ('scanner', '/usr/bin/scan', 'h1')"));
        ASSERT_TRUE(core.store().setSecret(tesk::core::PROXY_CONFIG_PATH, QStringLiteral("proxy-key")));
    }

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
    EXPECT_NE(package.entry(QStringLiteral("settings_export.json"), QStringLiteral("Route")).exitCode, 0);
    const exporttest::Unzipped workflows = package.entry(QStringLiteral("wf_config_export.json"), PASSWORD);
    EXPECT_EQ(workflows.exitCode, 0);
    EXPECT_EQ(workflows.output, QByteArray("{}"));
    const QVariantMap settings = package.document(QStringLiteral("settings_export.json"), PASSWORD);
    EXPECT_EQ(settings.value("version"), QVariant(1));
    EXPECT_EQ(settings.value("settings").toMap().size(), 7);
    const QVariantList server = settings.value("settings").toMap().value("server_setting").toMap().value("values").toList();
    EXPECT_EQ(server.value(1).toMap().value("key").toString(), QStringLiteral("proxy"));
    EXPECT_EQ(server.value(1).toMap().value("sec_key").toString(), QStringLiteral("proxy-key"));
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

    const testsupport::ScopedSql renamed(
        setup, QStringLiteral("ALTER TABLE setup.shared_role RENAME TO shared_role_away"),
        QStringLiteral("ALTER TABLE setup.shared_role_away RENAME TO shared_role"));
    const HttpReply failed = post({{"password", PASSWORD}}, ADMIN);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(compact(failed.body), R"({"err":"Export failed"})");
    EXPECT_EQ(leftInImex(), QStringList());
}

} // namespace exportroute_it
