#include "tools/install/installation.h"

#include "core/config/coreconfigkeys.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresconstants.h"

#include <QtCore/QDir>
#include <QtCore/QRandomGenerator>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

namespace tesk::install {

namespace {

QString under(const QString& folder, const char* name)
{
    return QDir(folder).filePath(QString::fromLatin1(name));
}

// "name=value", or the same commented out ("#name=value": the loader
// hides such keys) when the layout leaves the value to the core.
QByteArray line(const char* name, const QString& value, bool active = true)
{
    return (active ? "" : "#") + QByteArray(name) + '=' + value.toUtf8() + '\n';
}

QString randomText(int length, QLatin1String alphabet)
{
    QString text;
    text.reserve(length);
    QRandomGenerator* random = QRandomGenerator::system();
    for (int i = 0; i < length; ++i)
        text += QLatin1Char(alphabet.at(int(random->bounded(quint32(alphabet.size())))));
    return text;
}

} // namespace

Layout Layout::system()
{
    Layout layout;
    layout.configFile = core::DEFAULT_CORE_CONFIGPATH;
    layout.etcFolder = QStringLiteral("/etc/quillon");
    layout.dataFolder = QStringLiteral("/var/lib/quillon");
    layout.logFolder = QStringLiteral("/var/log/quillon");
    layout.runtimeFolder = QStringLiteral("/run/quillon");
    layout.libraryFolder = QStringLiteral("/usr/lib/quillon");
    return layout;
}

Layout Layout::under(const QString& state)
{
    Layout layout;
    layout.state = QDir::cleanPath(QDir(state).absolutePath());
    layout.etcFolder = tesk::install::under(layout.state, "etc");
    layout.configFile = tesk::install::under(layout.etcFolder, "quillon.conf");
    layout.dataFolder = tesk::install::under(layout.state, "data");
    layout.logFolder = tesk::install::under(layout.state, "log");
    layout.runtimeFolder = tesk::install::under(layout.state, "run");
    layout.libraryFolder = tesk::install::under(layout.state, "lib");
    layout.tempFolder = tesk::install::under(layout.state, "tmp");
    layout.nginxPrefix = tesk::install::under(layout.state, "nginx");
    layout.installRoot = tesk::install::under(layout.state, "install");
    return layout;
}

QString Layout::firstStartFile() const
{
    return tesk::install::under(etcFolder, "first-start.conf");
}

QString Layout::pinFile() const
{
    return tesk::install::under(etcFolder, "pincode");
}

QByteArray iniText(const Layout& layout, const QString& address, int port)
{
    const bool ownTemp = !layout.tempFolder.isEmpty();
    const bool ownPrefix = !layout.nginxPrefix.isEmpty();
    QByteArray text;
    text += "; Quillon's settings, read by quillon-core at start (quillon-core --config <this file>).\n"
            "; A change takes effect at the next start. A key written \"#name\" is commented out:\n"
            "; remove the \"#\" to set it. README.md lists every key under \"Configuration reference\".\n"
            "\n[global]\n"
            "; Address and port of the REST front end (nginx), where clients connect.\n";
    text += line("restaddress", address);
    text += line("restport", QString::number(port));
    text += "; 1: a server of its own on its own database; 2: an instance of a hub deployment\n"
            "; (set [cache], [broker] and [nas] below); 3: nothing kept beyond the run.\n";
    text += line("dbmode", QStringLiteral("1"));
    text += "; Folder of the engines' working files.\n";
    text += line("tempdirectory", ownTemp ? layout.tempFolder : layout.dataFolder + QStringLiteral("/ekm"), ownTemp);
    text += "; Folders of the quarantined files and of the sanitized and DLP outputs.\n";
    text += line("quarantinepath", layout.dataFolder + QStringLiteral("/quarantine"), false);
    text += line("sanitizepath", layout.dataFolder + QStringLiteral("/sanitized"), false);
    text += line("dlppath", layout.dataFolder + QStringLiteral("/dlp"), false);
    text += "; Comma-separated addresses or networks of reverse proxies in front of the front end.\n";
    text += line("trusted_proxies", QString(), false);
    text += "; Comma-separated addresses or networks whose clients, besides this machine's, reach\n"
            "; the PIN and database connection routes without a session.\n";
    text += line("restricted_mode_networks", QString(), false);
    text += "; Name of this instance in a hub deployment (its first start picks one).\n";
    text += line("instance_name", QString(), false);

    text += "\n[logger]\n"
            "; The core's log file and its level (dump_internal, debug, info, warning, error).\n";
    text += line("logfile", layout.logFolder + QStringLiteral("/quillon.log"));
    text += line("loglevel", QStringLiteral("info"));
    text += "; The front end's (nginx's) log file.\n";
    text += line("nginx_logfile", layout.logFolder + QStringLiteral("/nginx.log"));

    text += "\n[internal]\n"
            "; The core's data (stores, the managed database server's cluster) and runtime folders.\n";
    text += line("data_directory", layout.dataFolder);
    text += line("runtime_directory", layout.runtimeFolder);
    text += "; The library folder: modules, PostgreSQL's programs, nginx and its handlers.\n";
    text += line("library_path", layout.libraryFolder);
    text += line("nginxlibrarypath", layout.libraryFolder);
    if (ownPrefix) {
        text += "; nginx's prefix: its configuration, temporary and handler folders.\n";
        text += line("nginxprefix", layout.nginxPrefix + u'/');
    }
    text += "; Extra nginx configuration included in the front end's server block.\n";
    text += line("included_rest_config", layout.etcFolder + QStringLiteral("/nginx.d/*.conf"));
    text += "; Folder of the encrypted database credential record (" + core::corekeys::DEFAULT_DBSERVER_DATA.toUtf8()
        + ") and its key.\n";
    text += line("db_credential_path", layout.etcFolder);
    text += "; The first-start file: the administrator made at the first start.\n";
    text += line("ignition_file_location", layout.firstStartFile());
    text += "; The key of the time-based one-time codes (a secret).\n";
    text += line("totp_key_file", layout.etcFolder + u'/' + core::corekeys::DEFAULT_TOTP_KEY_FILE);
    text += "; The PEM certificate whose key signs the update packages; by default one whose key signs\n"
            "; nothing, so that no update is taken until it names the update source's.\n";
    text += line("update_signer_certificate", layout.etcFolder + QStringLiteral("/update-signer.pem"), false);
    text += "; The update server's address.\n";
    text += line("updateurl", core::DEFAULT_UPDATE_URL, false);
    text += "; The largest request body the front end takes, in bytes (1 GiB).\n";
    text += line("max_request_body_size", QString::number(qint64(1) << 30), false);
    text += "; Database connections of the core.\n";
    text += line("db_connection", QStringLiteral("10"), false);

    text += "\n; A hub deployment (dbmode=2) shares a Redis server, a RabbitMQ broker and a folder:\n"
            "; see README.md, \"Outgrowing one machine\".\n"
            "[cache]\n";
    text += line("host", QStringLiteral("127.0.0.1"), false);
    text += line("port", QStringLiteral("6379"), false);
    text += "; A secret: the Redis server's requirepass.\n";
    text += line("password", QString(), false);
    text += "\n[broker]\n";
    text += line("host", QStringLiteral("127.0.0.1"), false);
    text += line("port", core::corekeys::DEFAULT_MQRBSERVER_PORT, false);
    text += line("user", QString(), false);
    text += "; A secret: the broker account's password.\n";
    text += line("password", QString(), false);
    text += "; 1: TLS, the broker's certificate checked against the system's authorities.\n";
    text += line("secure", core::corekeys::DEFAULT_MQRBSERVER_SECURE, false);
    text += "\n[nas]\n"
            "; The shared folder, mounted at the same path on every instance.\n";
    text += line("host", QStringLiteral("/srv/quillon-shared"), false);
    text += line("worker_count", QStringLiteral("4"), false);
    return text;
}

QByteArray firstStartText(const QString& name, const QString& password, const QString& email,
                          const QString& apiKey)
{
    return "; Read at the first start: the administrator it makes. It holds secrets: keep it 0600.\n"
           "eula=true\n\n[user]\nname="
        + name.toUtf8() + "\npassword=" + password.toUtf8() + "\nemail=" + email.toUtf8()
        + "\napikey=" + apiKey.toUtf8() + '\n';
}

std::optional<QVariantMap> parseDatabaseUrl(const QString& text, QString& error)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("postgresql") && scheme != QLatin1String("postgres"))
        || url.host().isEmpty()) {
        error = QStringLiteral("not a URL of the form postgresql://user:password@host:port/dbname");
        return std::nullopt;
    }
    if (url.hasQuery() || url.hasFragment()) {
        error = QStringLiteral("the URL takes no query or fragment");
        return std::nullopt;
    }
    const QString user = url.userName(QUrl::FullyDecoded);
    const QString password = url.password(QUrl::FullyDecoded);
    if (user.isEmpty() || password.isEmpty()) {
        error = QStringLiteral("the URL must name the user and the password");
        return std::nullopt;
    }
    QString dbName = url.path(QUrl::FullyDecoded);
    if (dbName.startsWith(u'/'))
        dbName.remove(0, 1);
    if (dbName.contains(u'/')) {
        error = QStringLiteral("the URL's path must be one database name");
        return std::nullopt;
    }
    return QVariantMap{
        {core::postgres::KEY_DBSERVER_TYPE, QStringLiteral("remote")},
        {core::postgres::KEY_DBSERVER_HOST, url.host(QUrl::FullyDecoded)},
        {core::postgres::KEY_DBSERVER_PORT, url.port(5432)},
        {core::postgres::KEY_DBSERVER_USER, user},
        {core::postgres::KEY_DBSERVER_PASSWORD, password},
        {core::postgres::KEY_DBSERVER_DBNAME, dbName},
    };
}

QString newPassword()
{
    // Four groups of five letters and digits: 119 bits, and the classes the
    // account rules ask for.
    static const QLatin1String alphabet("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789");
    for (;;) {
        QStringList groups;
        for (int i = 0; i < 4; ++i)
            groups << randomText(5, alphabet);
        const QString password = groups.join(u'-');
        bool upper = false;
        bool lower = false;
        bool digit = false;
        for (const QChar c : password) {
            upper |= c.isUpper();
            lower |= c.isLower();
            digit |= c.isDigit();
        }
        if (upper && lower && digit)
            return password;
    }
}

QString newApiKey()
{
    return randomText(36, QLatin1String("0123456789abcdef"));
}

QString newPin()
{
    return randomText(6, QLatin1String("0123456789"));
}

QString urlHost(const QString& address)
{
    const QHostAddress host(address);
    return host.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + address + u']' : address;
}

} // namespace tesk::install
