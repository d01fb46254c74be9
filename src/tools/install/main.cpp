// quillon-install: the installer's part of scripts/run. On the first run of
// an installation it writes the INI file, the credential record of its
// database, the PIN of the no-database mode and the first-start file that
// makes the administrator, and prints the administrator's secrets once; on
// later runs it reuses them. Every file is written whole or not at all, and
// the INI file last: an installation without it is set up again from the
// start. Exit status 0 when the core may start, 1 with one line on standard
// error naming the cause otherwise.

#include "tools/install/installation.h"

#include "common/foundation/util/atomicfile.h"
#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigkeys.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/dbcredential.h"
#include "core/postgres/postgresconstants.h"
#include "rest/dataencrypter.h"

#include "common/foundation/config/configloader.h"
#include "common/foundation/exception.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSettings>
#include <QtNetwork/QTcpServer>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

#include <iostream>
#include <optional>

#include <sys/stat.h>

namespace {

using tesk::install::Layout;
namespace corekeys = tesk::core::corekeys;
namespace pg = tesk::core::postgres;

constexpr QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// The managed server's port: the first free one from here.
constexpr int MANAGED_PORT_FIRST = 5433;
constexpr int MANAGED_PORT_COUNT = 100;
const QString SYSTEM_LIBRARY = QStringLiteral("/usr/lib/quillon");
const QString ADMIN_EMAIL = QStringLiteral("admin@localhost");

// What went wrong, for the one line the program ends with.
struct Failure
{
    QString text;
};

struct Options
{
    QString state;
    QString build;
    std::optional<QString> address;
    std::optional<int> port;
    QString database;
    bool printKey = false;
};

void printUsage(std::ostream& out)
{
    out << "Usage: quillon-install [--state DIR --build DIR] [--address A] [--port N]\n"
           "                      [--database postgresql://user:password@host:port/dbname] [--print-key]\n"
           "Sets up or reuses a Quillon installation for scripts/run.\n";
}

std::optional<Options> parse(const QStringList& arguments)
{
    Options options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--print-key")) {
            options.printKey = true;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            std::cerr << "Option \"" << argument.toStdString() << "\" needs a value or is unknown\n";
            return std::nullopt;
        }
        const QString value = arguments.at(++i);
        if (argument == QLatin1String("--state")) {
            options.state = value;
        } else if (argument == QLatin1String("--build")) {
            options.build = value;
        } else if (argument == QLatin1String("--address")) {
            if (QHostAddress(value).isNull()) {
                std::cerr << "The address \"" << value.toStdString() << "\" is no IPv4 or IPv6 address\n";
                return std::nullopt;
            }
            options.address = value;
        } else if (argument == QLatin1String("--port")) {
            bool ok = false;
            const int port = value.toInt(&ok);
            if (!ok || port < 1 || port > 65535) {
                std::cerr << "The port \"" << value.toStdString() << "\" is not a number from 1 to 65535\n";
                return std::nullopt;
            }
            options.port = port;
        } else if (argument == QLatin1String("--database")) {
            options.database = value;
        } else {
            std::cerr << "Unknown option \"" << argument.toStdString() << "\"\n";
            return std::nullopt;
        }
    }
    if (!options.state.isEmpty() && options.build.isEmpty()) {
        std::cerr << "--state needs --build\n";
        return std::nullopt;
    }
    return options;
}

QString credentialFile(const Layout& layout)
{
    return QDir(layout.etcFolder).filePath(corekeys::DEFAULT_DBSERVER_DATA);
}

QString credentialKeyFile(const Layout& layout)
{
    return QDir(layout.etcFolder).filePath(corekeys::DEFAULT_DBSERVER_KEY);
}

void checkPortFree(const QString& address, int port)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(address), quint16(port)))
        throw Failure{QStringLiteral("Cannot serve on %1:%2: %3 (choose another with --port or --address)")
                          .arg(tesk::install::urlHost(address))
                          .arg(port)
                          .arg(probe.errorString())};
}

int freeManagedPort()
{
    for (int port = MANAGED_PORT_FIRST; port < MANAGED_PORT_FIRST + MANAGED_PORT_COUNT; ++port) {
        QTcpServer probe;
        // A server of the port may listen on its socket folder alone.
        if (probe.listen(QHostAddress::LocalHost, quint16(port))
            && !QFileInfo::exists(QStringLiteral("/var/run/postgresql/.s.PGSQL.%1").arg(port)))
            return port;
    }
    throw Failure{QStringLiteral("Cannot find a free port for the database server from %1 to %2")
                      .arg(MANAGED_PORT_FIRST)
                      .arg(MANAGED_PORT_FIRST + MANAGED_PORT_COUNT - 1)};
}

// Logs in to the server's maintenance database, as the core does at start.
void checkDatabaseLogin(const QVariantMap& connection)
{
    const QString name = QStringLiteral("quillon-install");
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(connection.value(pg::KEY_DBSERVER_HOST).toString());
        db.setPort(connection.value(pg::KEY_DBSERVER_PORT).toInt());
        db.setUserName(connection.value(pg::KEY_DBSERVER_USER).toString());
        db.setPassword(connection.value(pg::KEY_DBSERVER_PASSWORD).toString());
        db.setDatabaseName(QStringLiteral("postgres"));
        db.setConnectOptions(QStringLiteral("connect_timeout=10"));
        if (!db.open())
            error = db.lastError().databaseText().trimmed().section(u'\n', 0, 0);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!error.isEmpty())
        throw Failure{QStringLiteral("Could not log in to the database server at %1:%2 as \"%3\": %4")
                          .arg(connection.value(pg::KEY_DBSERVER_HOST).toString())
                          .arg(connection.value(pg::KEY_DBSERVER_PORT).toInt())
                          .arg(connection.value(pg::KEY_DBSERVER_USER).toString(), error)};
}

void makeFolder(const QString& path, QFileDevice::Permissions permissions)
{
    if (!QDir().mkpath(path) || !QFile::setPermissions(path, permissions))
        throw Failure{QStringLiteral("Could not create folder \"%1\"").arg(path)};
}

void writeSecretFile(const QString& path, const QByteArray& content)
{
    QString error;
    if (!tesk::writeFileAtomically(path, content, OWNER_ONLY, &error))
        throw Failure{error};
}

// `link` names target from now on, whatever it named before.
void relink(const QString& target, const QString& link)
{
    if (QFileInfo(link).isSymLink() || QFileInfo::exists(link))
        QFile::remove(link);
    if (!QFile::link(target, link))
        throw Failure{QStringLiteral("Could not link \"%1\" to \"%2\"").arg(link, target)};
}

// The library, front-end and tool folders of a state folder: links to the
// build's modules and tools and to what scripts/setup put in the system's
// library folder, made anew on every run so that they follow the build.
void linkStateFolders(const Layout& layout, const QString& build)
{
    constexpr QFileDevice::Permissions OPEN_FOLDER = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::ExeOther;
    makeFolder(layout.libraryFolder, OPEN_FOLDER);
    const QDir modules(QDir(build).filePath(QStringLiteral("lib")));
    const QStringList moduleFiles = modules.entryList({QStringLiteral("libyvo*.so")}, QDir::Files);
    if (moduleFiles.isEmpty())
        throw Failure{QStringLiteral("The build \"%1\" holds no modules: run scripts/setup first").arg(build)};
    for (const QString& module : moduleFiles)
        relink(modules.filePath(module), QDir(layout.libraryFolder).filePath(module));
    for (const QString& part : {QStringLiteral("postgres"), QStringLiteral("nginx"), QStringLiteral("resource"),
                                QStringLiteral("wkhtmltopdf")}) {
        const QString system = QDir(SYSTEM_LIBRARY).filePath(part);
        if (QFileInfo::exists(system))
            relink(system, QDir(layout.libraryFolder).filePath(part));
    }
    // nginx finds the handlers below its prefix, where the system's library folder would be.
    const QString handlers = layout.nginxPrefix + SYSTEM_LIBRARY;
    makeFolder(handlers, OPEN_FOLDER);
    relink(QDir(SYSTEM_LIBRARY).filePath(QStringLiteral("resource")), QDir(handlers).filePath(QStringLiteral("resource")));

    const QString tools = QDir(layout.installRoot).filePath(QStringLiteral("usr/sbin"));
    makeFolder(tools, OPEN_FOLDER);
    for (const auto& [folder, program] :
         {std::pair{"migrate-db", "quillon-migrate-db"}, std::pair{"upgrade-db", "quillon-upgrade-db-v2"},
          std::pair{"data-normalizer", "quillon-data-normalizer"}})
        relink(QDir(build).filePath(QStringLiteral("src/tools/%1/%2").arg(QLatin1String(folder), QLatin1String(program))),
               QDir(tools).filePath(QLatin1String(program)));
    // The managed server's service script goes here instead of the system's
    // folders (scripts/run mounts them over /etc/init.d and the unit folder).
    for (const char* folder : {"system/init.d", "system/units", "system/scratch"})
        makeFolder(QDir(layout.state).filePath(QLatin1String(folder)), OWNER_ONLY | QFileDevice::ExeOwner);
}

// Lets the accounts pass through the folder without listing it: named
// entries, because with an access list the folder's group bits are only its
// mask. False when the file system takes no access list.
bool letPass(const QString& folder, const QStringList& accounts)
{
    QStringList entries;
    for (const QString& account : accounts)
        entries.append(QStringLiteral("u:%1:--x").arg(account));
    return QProcess::execute(QStringLiteral("setfacl"), {QStringLiteral("-m"), entries.join(u','), folder}) == 0;
}

void makeFolders(const Layout& layout)
{
    const QFileDevice::Permissions ownerFolder = OWNER_ONLY | QFileDevice::ExeOwner;
    // Nobody else lists or passes it, but the database server's account
    // passes through to the password file the core hands initdb there; where
    // no access list can say so, every account may pass.
    makeFolder(layout.etcFolder, ownerFolder);
    if (!letPass(layout.etcFolder, {pg::SERVICE_ACCOUNT}))
        makeFolder(layout.etcFolder, ownerFolder | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    makeFolder(layout.etcFolder + QStringLiteral("/nginx.d"), ownerFolder);
    makeFolder(layout.logFolder, ownerFolder);
    // nginx's workers reach the core's socket through it.
    makeFolder(layout.runtimeFolder, ownerFolder | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                         | QFileDevice::ReadOther | QFileDevice::ExeOther);
    if (!layout.tempFolder.isEmpty())
        makeFolder(layout.tempFolder, ownerFolder);
    if (!QFileInfo::exists(layout.dataFolder)) {
        makeFolder(layout.dataFolder, ownerFolder);
        // As scripts/setup does for the system's: the front end's account
        // passes through to the static content and the database server's to
        // its cluster, neither listing it.
        letPass(layout.dataFolder, {QLatin1String(tesk::config::DEFAULT_NGINX_USER), pg::SERVICE_ACCOUNT});
    }
}

tesk::rest::DataEncrypter credentialEncrypter(const Layout& layout)
{
    tesk::rest::DataEncrypter encrypter;
    try {
        encrypter.init(credentialKeyFile(layout));
    } catch (const tesk::Exception& e) {
        throw Failure{e.message()};
    }
    return encrypter;
}

QVariantMap readCredential(const Layout& layout)
{
    QFile file(credentialFile(layout));
    if (!file.open(QIODevice::ReadOnly))
        throw Failure{QStringLiteral("Could not read the credential record \"%1\"").arg(file.fileName())};
    return tesk::jsonToMap(credentialEncrypter(layout).decrypt(file.readAll()));
}

// The record of a new installation: on the given server, or on one the core
// makes and runs in its data folder; ready for its first set-up.
QVariantMap newCredential(const std::optional<QVariantMap>& remote, const QString& pin)
{
    tesk::core::DB_CREDENTIAL credential;
    if (remote) {
        credential.type = remote->value(pg::KEY_DBSERVER_TYPE).toString();
        credential.host = remote->value(pg::KEY_DBSERVER_HOST).toString();
        credential.port = remote->value(pg::KEY_DBSERVER_PORT).toInt();
        credential.user = remote->value(pg::KEY_DBSERVER_USER).toString();
        credential.password = remote->value(pg::KEY_DBSERVER_PASSWORD).toString();
        credential.dbname = remote->value(pg::KEY_DBSERVER_DBNAME).toString();
    } else {
        credential.type = QStringLiteral("local");
        credential.host = QStringLiteral("localhost");
        credential.port = freeManagedPort();
        credential.user = QStringLiteral("postgres");
        credential.password = tesk::install::newPassword() + u'-' + tesk::install::newPassword();
    }
    credential.pin_code = pin;
    QVariantMap record = credential.toMap();
    record.insert(pg::POSTGRES_FIRST_SETUP, true);
    return record;
}

bool sameServer(const QVariantMap& stored, const QVariantMap& given)
{
    for (const QString& key : {pg::KEY_DBSERVER_TYPE, pg::KEY_DBSERVER_HOST, pg::KEY_DBSERVER_PORT,
                               pg::KEY_DBSERVER_USER, pg::KEY_DBSERVER_PASSWORD})
        if (stored.value(key).toString() != given.value(key).toString())
            return false;
    const QString dbName = given.value(pg::KEY_DBSERVER_DBNAME).toString();
    return dbName.isEmpty() || dbName == stored.value(pg::KEY_DBSERVER_DBNAME).toString();
}

std::optional<QVariantMap> givenDatabase(const Options& options)
{
    if (options.database.isEmpty())
        return std::nullopt;
    QString error;
    std::optional<QVariantMap> connection = tesk::install::parseDatabaseUrl(options.database, error);
    if (!connection)
        throw Failure{QStringLiteral("The --database value is %1").arg(error)};
    return connection;
}

void install(const Layout& layout, const Options& options)
{
    const QString address = options.address.value_or(tesk::install::DEFAULT_REST_ADDRESS);
    const int port = options.port.value_or(tesk::install::DEFAULT_REST_PORT);
    checkPortFree(address, port);
    const std::optional<QVariantMap> remote = givenDatabase(options);
    if (remote)
        checkDatabaseLogin(*remote);

    makeFolders(layout);

    const QString pin = tesk::install::newPin();
    const QString password = tesk::install::newPassword();
    const QString apiKey = tesk::install::newApiKey();
    const tesk::rest::DataEncrypter encrypter = credentialEncrypter(layout);
    writeSecretFile(credentialFile(layout), encrypter.encrypt(tesk::mapToJson(newCredential(remote, pin))));
    writeSecretFile(layout.pinFile(), pin.toLatin1() + '\n');
    writeSecretFile(layout.firstStartFile(),
                    tesk::install::firstStartText(tesk::install::ADMIN_NAME, password, ADMIN_EMAIL, apiKey));
    // Last: from now on the installation is there.
    QString error;
    if (!tesk::writeFileAtomically(layout.configFile, tesk::install::iniText(layout, address, port), OWNER_ONLY, &error))
        throw Failure{error};

    std::cout << "Quillon is set up" << (layout.state.isEmpty() ? QString() : QStringLiteral(" in ") + layout.state).toStdString()
              << ". Its administrator, shown this once:\n"
              << "  User:     " << tesk::install::ADMIN_NAME.toStdString() << "\n"
              << "  Password: " << password.toStdString() << "\n"
              << "  API key:  " << apiKey.toStdString() << "\n"
              << "Both are kept in " << layout.firstStartFile().toStdString()
              << " (0600); scripts/run --print-key shows the key again.\n"
              << "The PIN of the no-database mode is in " << layout.pinFile().toStdString() << ".\n";
}

std::unique_ptr<tesk::core::CoreConfigLoader> load(const Layout& layout)
{
    try {
        return tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(layout.configFile);
    } catch (const tesk::Exception& e) {
        throw Failure{QStringLiteral("Cannot use the settings \"%1\": %2").arg(layout.configFile, e.message())};
    }
}

// Loads an earlier run's INI file, applying the address and port given, and
// checks that a database given is the installation's.
std::unique_ptr<tesk::core::CoreConfigLoader> reuse(const Layout& layout, const Options& options)
{
    std::unique_ptr<tesk::core::CoreConfigLoader> loader = load(layout);
    try {
        if (options.address && QHostAddress(*options.address) != loader->restHost())
            loader->setRestAddress(*options.address);
        if (options.port && *options.port != loader->restPort())
            loader->setRestPort(*options.port);
    } catch (const tesk::Exception& e) {
        throw Failure{QStringLiteral("Cannot use the settings \"%1\": %2").arg(layout.configFile, e.message())};
    }
    if (const std::optional<QVariantMap> given = givenDatabase(options);
        given && !sameServer(readCredential(layout), *given))
        throw Failure{QStringLiteral("This installation keeps its data on another database server: "
                                     "run without --database, or set up a new installation in another folder")};
    checkPortFree(loader->restHost().toString(), loader->restPort());
    return loader;
}

void printKey(const Layout& layout)
{
    const QString path = layout.firstStartFile();
    if (!QFileInfo(path).isFile())
        throw Failure{QStringLiteral("Cannot show the API key: \"%1\" is not there").arg(path)};
    const QSettings file(path, QSettings::IniFormat);
    const QString key = file.value(QStringLiteral("user/apikey")).toString();
    if (key.isEmpty())
        throw Failure{QStringLiteral("Cannot show the API key: \"%1\" holds none").arg(path)};
    std::cout << "API key:  " << key.toStdString() << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const std::optional<Options> options = parse(QCoreApplication::arguments());
    if (!options) {
        printUsage(std::cerr);
        return 1;
    }
    const Layout layout = options->state.isEmpty() ? Layout::system() : Layout::under(options->state);
    try {
        if (options->printKey) {
            printKey(layout);
            return 0;
        }
        std::unique_ptr<tesk::core::CoreConfigLoader> loader;
        if (QFileInfo::exists(layout.configFile)) {
            loader = reuse(layout, *options);
        } else {
            // Checks the port and the database before it writes anything.
            install(layout, *options);
            loader = load(layout);
        }
        if (!layout.state.isEmpty())
            linkStateFolders(layout, options->build);
        const QString address = loader->restHost().toString();
        std::cout << "Starting Quillon on http://" << tesk::install::urlHost(address).toStdString() << ':'
                  << loader->restPort() << "/ (log: " << loader->fileLogPath().toStdString()
                  << "); Ctrl-C stops it." << std::endl;
    } catch (const Failure& failure) {
        std::cerr << failure.text.toStdString() << std::endl;
        return 1;
    }
    return 0;
}
