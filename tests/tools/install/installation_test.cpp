// The installer's text builders: the INI file of a new installation, the
// database URL it takes and the secrets it makes.

#include "tools/install/installation.h"

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresconstants.h"
#include "common/foundation/config/configloader.h"

#include "support/rowname.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace installation_test {

namespace {

using tesk::install::Layout;
namespace pg = tesk::core::postgres;

std::unique_ptr<tesk::core::CoreConfigLoader> loaded(const QTemporaryDir& dir, const QByteArray& text)
{
    const QString path = dir.filePath(QStringLiteral("quillon.conf"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    file.close();
    return tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(path);
}

// The core takes the file as written, and every folder it names is the layout's.
TEST(InstallationIniText, TheCoreReadsAStateInstallationsFileWithEveryFolderBelowTheState)
{
    const QTemporaryDir dir;
    const Layout layout = Layout::under(QStringLiteral("/srv/q/state/"));
    const auto loader = loaded(dir, tesk::install::iniText(layout, QStringLiteral("::1"), 18080));
    EXPECT_EQ(loader->restHost().toString(), QStringLiteral("::1"));
    EXPECT_EQ(loader->restPort(), 18080);
    for (const QString& folder :
         {loader->dataDirectory(), loader->runtimeDirectory(), loader->libraryPath(), loader->nginxLibraryPath(),
          loader->nginxPrefix(), loader->databaseCredentialPath(), loader->ignitionFileLocation(),
          loader->totpKeyFilePath(), loader->fileLogPath(), loader->nginxLogPath(), loader->resourcesPath(),
          loader->includedRestConfigPath(), loader->quarantineFolderPath(), loader->dbDataFilepath()})
        EXPECT_TRUE(folder.startsWith(QStringLiteral("/srv/q/state/"))) << folder.toStdString();
    EXPECT_EQ(loader->ignitionFileLocation(), layout.firstStartFile());
    EXPECT_EQ(tesk::core::dbModeType(loader->getDBMode()), tesk::core::DbModeType::Standalone);
    // The hub keys are there to be uncommented, and hidden until then.
    EXPECT_FALSE(loader->hasKey(QStringLiteral("cache/host")));
    EXPECT_FALSE(loader->hasKey(QStringLiteral("broker/password")));
}

TEST(InstallationIniText, TheSystemLayoutLeavesTheEngineFolderAndNginxPrefixToTheCore)
{
    const QTemporaryDir dir;
    const auto loader = loaded(dir, tesk::install::iniText(Layout::system(), QStringLiteral("127.0.0.1"), 8008));
    EXPECT_EQ(loader->dataDirectory(), QStringLiteral("/var/lib/quillon"));
    EXPECT_EQ(loader->nginxPrefix(), QStringLiteral("/"));
    EXPECT_EQ(loader->resourcesPath(), QStringLiteral("/var/lib/quillon/ekm/resources/"));
    EXPECT_EQ(loader->databaseCredentialPath(), QStringLiteral("/etc/quillon"));
    EXPECT_EQ(loader->fileLogPath(), QStringLiteral("/var/log/quillon/quillon.log"));
}

// Every key the file sets or offers commented out is one the core knows.
TEST(InstallationIniText, EveryKeyOfTheFileIsOneTheCoreKnows)
{
    const QByteArray text = tesk::install::iniText(Layout::system(), QStringLiteral("127.0.0.1"), 8008);
    const QList<QString> known = tesk::core::CoreConfigLoader::declaredKeys();
    QString group;
    int keys = 0;
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith(u'['))
            group = line.mid(1, line.size() - 2);
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'['))
            continue;
        QString name = line.section(u'=', 0, 0);
        if (name.startsWith(u'#'))
            name.remove(0, 1);
        const QString key = group + u'/' + name;
        EXPECT_TRUE(known.contains(key)) << key.toStdString();
        ++keys;
    }
    EXPECT_GT(keys, 30);
}

struct UrlRow
{
    const char* name;
    const char* url;
    // Empty: refused.
    QVariantMap connection;
};

class DatabaseUrl : public ::testing::TestWithParam<UrlRow>
{
};

TEST_P(DatabaseUrl, IsTakenApartOrRefused)
{
    QString error;
    const std::optional<QVariantMap> connection = tesk::install::parseDatabaseUrl(QString::fromUtf8(GetParam().url), error);
    if (GetParam().connection.isEmpty()) {
        EXPECT_FALSE(connection);
        EXPECT_FALSE(error.isEmpty());
        return;
    }
    ASSERT_TRUE(connection) << error.toStdString();
    EXPECT_EQ(*connection, GetParam().connection);
}

QVariantMap remote(const QString& host, int port, const QString& user, const QString& password, const QString& db)
{
    return {{pg::KEY_DBSERVER_TYPE, QStringLiteral("remote")}, {pg::KEY_DBSERVER_HOST, host},
            {pg::KEY_DBSERVER_PORT, port},   {pg::KEY_DBSERVER_USER, user},
            {pg::KEY_DBSERVER_PASSWORD, password}, {pg::KEY_DBSERVER_DBNAME, db}};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DatabaseUrl,
    ::testing::Values(
        UrlRow{"everything", "postgresql://scan:s3cret@db.example.test:6432/quillon",
               remote("db.example.test", 6432, "scan", "s3cret", "quillon")},
        UrlRow{"default port, no database", "postgres://scan:pw@127.0.0.1", remote("127.0.0.1", 5432, "scan", "pw", "")},
        UrlRow{"percent-encoded password", "postgresql://scan:p%40ss%3Aw%2Fd@[::1]:5433/db",
               remote("::1", 5433, "scan", "p@ss:w/d", "db")},
        UrlRow{"no password", "postgresql://scan@127.0.0.1/db", {}},
        UrlRow{"no user", "postgresql://:pw@127.0.0.1/db", {}},
        UrlRow{"another scheme", "mysql://scan:pw@127.0.0.1/db", {}},
        UrlRow{"no host", "postgresql:///db", {}},
        UrlRow{"a path of two names", "postgresql://scan:pw@127.0.0.1/db/more", {}},
        UrlRow{"a query", "postgresql://scan:pw@127.0.0.1/db?sslmode=disable", {}},
        UrlRow{"not a URL", "scan:pw@127.0.0.1", {}}),
    testsupport::rowName<UrlRow>);

TEST(InstallationSecrets, HaveTheirFormsAndDifferEachTime)
{
    const QRegularExpression apiKey(QStringLiteral("^[0-9a-f]{36}$"));
    const QRegularExpression pin(QStringLiteral("^[0-9]{6}$"));
    const QRegularExpression password(QStringLiteral("^[A-Za-z0-9]{5}(-[A-Za-z0-9]{5}){3}$"));
    QSet<QString> passwords;
    for (int i = 0; i < 50; ++i) {
        const QString made = tesk::install::newPassword();
        EXPECT_TRUE(password.match(made).hasMatch()) << made.toStdString();
        EXPECT_TRUE(made.contains(QRegularExpression(QStringLiteral("[A-Z]"))) && made.contains(QRegularExpression(QStringLiteral("[a-z]")))
                    && made.contains(QRegularExpression(QStringLiteral("[0-9]"))))
            << made.toStdString();
        passwords.insert(made);
        EXPECT_TRUE(apiKey.match(tesk::install::newApiKey()).hasMatch());
        EXPECT_TRUE(pin.match(tesk::install::newPin()).hasMatch());
    }
    EXPECT_EQ(passwords.size(), 50);
    EXPECT_NE(tesk::install::newApiKey(), tesk::install::newApiKey());
}

TEST(InstallationFirstStart, TheFileMakesTheAdministratorWithItsKey)
{
    const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("first-start.conf"));
    QFile file(path);
    const QByteArray text = tesk::install::firstStartText(QStringLiteral("admin"), QStringLiteral("Pw-1"),
                                                          QStringLiteral("admin@localhost"), QStringLiteral("abc"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    file.close();
    const QSettings settings(path, QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("eula")).toString(), QStringLiteral("true"));
    EXPECT_EQ(settings.value(QStringLiteral("user/name")).toString(), QStringLiteral("admin"));
    EXPECT_EQ(settings.value(QStringLiteral("user/password")).toString(), QStringLiteral("Pw-1"));
    EXPECT_EQ(settings.value(QStringLiteral("user/apikey")).toString(), QStringLiteral("abc"));
}

} // namespace

} // namespace installation_test
