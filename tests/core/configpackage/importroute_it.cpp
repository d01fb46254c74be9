// POST "/admin/import" as a client meets it: Debian's nginx on loopback in
// front of the shipped definitions, the core's own configuration store on
// the test database, callers among the test's canned sessions; the package
// is the one POST "/admin/export" gives.

#include "core/configpackage/packageroutefixture.h"

#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigpaths.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace importroute_it {

using packageroutetest::ADMIN;
using packageroutetest::compact;
using packageroutetest::READER;
using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

const QString PASSWORD = QStringLiteral("Route-package-passw0rd");

class ImportRouteIT : public packageroutetest::PackageRouteFixture<ImportRouteIT>
{
public:
    static constexpr const char* database = "importroute_it";
    static constexpr const char* instance = "import-route";

protected:
    void SetUp() override
    {
        PackageRouteFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        testsupport::runSql(
            setup,
            QStringLiteral("TRUNCATE setup.shared_external_scanner, setup.shared_external_action RESTART IDENTITY;"
                           "INSERT INTO setup.shared_external_scanner (name, command, cmd_hash) "
                           "VALUES ('scanner', '/usr/bin/scan', 'h1')"));
        QString error;
        ASSERT_TRUE(core.store().setConfiguration(tesk::core::EMAIL_CONFIG_PATH,
                                                  {{"server", "mail.quillon.test"}, {"port", 25}}, QString(), error));
        ASSERT_TRUE(core.store().setSecret(tesk::core::PROXY_CONFIG_PATH, QStringLiteral("proxy-key")));
    }

    QByteArray exported()
    {
        const HttpReply reply =
            curl(CannedCallers::as(ADMIN)
                 + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                               QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                               tesk::mapToJson({{"password", PASSWORD}, {"setting", R"({"wf_config": {"value": false}})"}}),
                               served.url(QStringLiteral("/admin/export"))});
        EXPECT_EQ(reply.status, 200);
        return reply.body;
    }

    HttpReply upload(const QByteArray& body, const QString& key, const QString& password = PASSWORD) const
    {
        const QString path = files.filePath(QStringLiteral("body"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(body);
        file.close();
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                  QStringLiteral("password: ") + password, QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/octet-stream"),
                                  QStringLiteral("--data-binary"), QLatin1Char('@') + path,
                                  served.url(QStringLiteral("/admin/import"))});
    }

    QString scannerCommand() const
    {
        return testsupport::runSql(setup, QStringLiteral("SELECT command FROM setup.shared_external_scanner"));
    }

    QTemporaryDir files;
};

TEST_F(ImportRouteIT, AnExportedPackageImportsBackWhatWasChanged)
{
    const QByteArray package = exported();
    QString error;
    ASSERT_TRUE(core.store().setConfiguration(tesk::core::EMAIL_CONFIG_PATH,
                                              {{"server", "other.quillon.test"}, {"port", 587}}, QString(), error));
    ASSERT_TRUE(core.store().setSecret(tesk::core::PROXY_CONFIG_PATH, QStringLiteral("changed")));
    testsupport::runSql(setup, QStringLiteral("UPDATE setup.shared_external_scanner SET command = '/usr/bin/other'"));

    const HttpReply reply = upload(package, ADMIN);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(compact(reply.body), "{}");
    EXPECT_EQ(core.store().getConfiguration(tesk::core::EMAIL_CONFIG_PATH).value("server"),
              QVariant("mail.quillon.test"));
    EXPECT_EQ(core.store().getSecret(tesk::core::PROXY_CONFIG_PATH), QStringLiteral("proxy-key"));
    EXPECT_EQ(scannerCommand(), QStringLiteral("/usr/bin/scan"));
    EXPECT_EQ(leftInImex(), QStringList());
}

TEST_F(ImportRouteIT, ARefusedImportChangesNothing)
{
    const QByteArray package = exported();
    testsupport::runSql(setup, QStringLiteral("UPDATE setup.shared_external_scanner SET command = '/usr/bin/kept'"));
    const struct
    {
        const char* name;
        QByteArray body;
        QString key;
        QString password;
        int status;
        std::string answer;
    } refused[] = {
        {"no credential", package, QString(), PASSWORD, 401, R"({"err":"Authentication required"})"},
        {"only maintain: read", package, READER, PASSWORD, 403, R"({"err":"Permission denied"})"},
        {"a JSON array", "[1, 2]", ADMIN, PASSWORD, 400,
         R"({"err":"Archive could not be opened; archive_name='settings_export_package.zip'"})"},
        {"a wrong password", package, ADMIN, QStringLiteral("wrong"), 400, {}},
        {"an empty body", QByteArray(), ADMIN, PASSWORD, 500, R"({"err":"Import failed"})"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const HttpReply reply = upload(row.body, row.key, row.password);
        EXPECT_EQ(reply.status, row.status);
        if (!row.answer.empty()) {
            EXPECT_EQ(compact(reply.body), row.answer);
        }
        EXPECT_EQ(scannerCommand(), QStringLiteral("/usr/bin/kept"));
        EXPECT_EQ(leftInImex(), QStringList());
    }
}

} // namespace importroute_it
