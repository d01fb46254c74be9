/*
 * Holds the parts of the service that its other operations lean on: construction and teardown, the
 * log channel, and encrypted storage of the credentials. A data file passes through one pair of
 * functions: readDataFile() decrypts and parses it into a map, writeDataFile() serialises,
 * encrypts and replaces it. Both use the one encrypter, so ensureKeyLoaded() has to run before
 * either. A writer also holds dataFileLock() from its read to its write, since the lock is not
 * taken in here.
 */
#include "core/postgres/postgresservice.h"

#include "core/config/coreconfigloader.h"
#include "core/logcategory.h"
#include "core/postgres/postgresconstants.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/atomicfile.h"
#include "common/foundation/util/jsonutils.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMutex>

#include <cstdio>

#include <unistd.h>

namespace tesk::core {

PostgresService::PostgresService(CoreConfigLoader* configLoader, bool useLogger, bool ownsServer)
    : configLoader(configLoader)
    , useLogger(useLogger)
    , ownsServer(ownsServer)
{
    // A null loader is accepted here and leaves sharedDb false, but the key and data file
    // functions dereference configLoader, so they need a real one.
    if (configLoader) {
        sharedDb = isSharedDbMode(dbModeType(configLoader->getDBMode()));
    }
}

PostgresService::~PostgresService()
{
    // Other core instances may still use a shared database's server; a
    // remote database's service leaves the machine's own server alone.
    const bool mayStop = (!sharedDb || stopServerOnDestroy) && dbType == 1;
    // Before init() has set the paths there is nothing to stop.
    if ((startedByService || ownsServer) && mayStop && !pgDataPath.isEmpty() && !serviceCommand.isEmpty()) {
        try {
            stopPgService();
        } catch (...) {
            // A destructor must not throw; the stop reports through the log.
        }
    }
}

bool PostgresService::isSharedDB() const
{
    return sharedDb;
}

void PostgresService::unregisterService() {}

void PostgresService::setLogSink(LogSink sink)
{
    logSink = std::move(sink);
}

void PostgresService::logging(const QString& message, const QString& detail, const PG_LOG_LEVEL& level)
{
    // The sink comes first and gets every message, whatever useLogger and printToConsole say.
    if (logSink)
        logSink(level, message, detail);
    if (useLogger) {
        const QString param = QStringLiteral("param");
        switch (level) {
        case PG_LOG_ERROR:
            TESK_LOG(Log::ERROR, 4084, postgresLogCategory(), QStringLiteral("Postgres issue"),
                     Log::LogParameter(QStringLiteral("error"), message), Log::LogParameter(param, detail));
            break;
        case PG_LOG_DEBUG:
            TESK_LOG(Log::DEBUG, 4465, postgresLogCategory(), QStringLiteral("Postgres debug"),
                     Log::LogParameter(QStringLiteral("info"), message), Log::LogParameter(param, detail));
            break;
        default:
            TESK_LOG(Log::INFO, 4085, postgresLogCategory(), QStringLiteral("Postgres info"),
                     Log::LogParameter(QStringLiteral("info"), message), Log::LogParameter(param, detail));
            break;
        }
        // With the logger in use nothing goes to standard output, even when printing is on.
        return;
    }
    if (!printToConsole)
        return;
    QString prefix;
    switch (level) {
    case PG_LOG_ERROR:
        prefix = QStringLiteral("Postgres error: ");
        break;
    case PG_LOG_DEBUG:
        prefix = QStringLiteral("Postgres debug: ");
        break;
    default:
        prefix = QStringLiteral("Postgres info: ");
        break;
    }
    // Message "Started" with detail "5432" at the information level prints "Postgres info:
    // Started, 5432"; an empty detail still leaves the comma and space.
    const QByteArray line = QString(prefix + message + QStringLiteral(", ") + detail + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

DB_CREDENTIAL PostgresService::getCredential() const
{
    return credential;
}

QVariantMap PostgresService::getCredentialMap() const
{
    return credential.toMap();
}

QString PostgresService::getPrivate_user() const
{
    return privateUser;
}

QMutex& PostgresService::dataFileLock()
{
    // One mutex for the whole process, created on first use, which C++ makes thread-safe. It is
    // not recursive: a function called with the lock held must not take it again.
    static QMutex lock;
    return lock;
}

void PostgresService::loadKeyFile()
{
    const QString keyPath = configLoader->dbKeyFilePath();
    // A new key could never decrypt a data file written under the lost one;
    // creating it would only hide the loss until the next write replaced the
    // stored credentials for good.
    if (!QFileInfo::exists(keyPath)) {
        for (const QString& dataPath : {configLoader->dbDataFilepath(), configLoader->sharedDbDataFilepath()}) {
            if (QFileInfo::exists(dataPath)) {
                throw Exception(QStringLiteral("Key file %1 is missing while data file %2 exists; "
                                               "a new key would not decrypt it")
                                    .arg(keyPath, dataPath),
                                0);
            }
        }
    }
    encrypter.init(keyPath);
    // Set only after init() returned, so a throw leaves it false and the next ensureKeyLoaded()
    // tries again.
    keyLoaded = true;
}

void PostgresService::ensureKeyLoaded()
{
    if (!keyLoaded)
        loadKeyFile();
}

QString PostgresService::sharedFirstDataFilePath() const
{
    const QString shared = configLoader->sharedDbDataFilepath();
    // Existence is tested on every call, so a shared file that appears between two calls changes
    // the answer. Code that reads and then writes back should keep the path it got first.
    return QFileInfo::exists(shared) ? shared : configLoader->dbDataFilepath();
}

bool PostgresService::readDataFile(const QString& path, QVariantMap& map, bool* isObject)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString text = encrypter.decrypt(file.readAll());
    file.close();

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Content that is not a JSON object still returns true, with an empty map; only `isObject`
    // tells that apart from a stored empty object. When the file cannot be opened, `map` and
    // `isObject` stay untouched.
    const bool object = error.error == QJsonParseError::NoError && document.isObject();
    map = object ? document.object().toVariantMap() : QVariantMap();
    if (isObject)
        *isObject = object;
    return true;
}

bool PostgresService::writeDataFile(const QString& path, const QVariantMap& map)
{
    // The map becomes the entire new content, so a caller changing one key must pass the others
    // along too.
    const QByteArray cipher = encrypter.encrypt(mapToJson(map));
    // A crash or a full disk leaves the previous file whole.
    const bool written = writeFileAtomically(path, cipher, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!written)
        logging(QStringLiteral("Could not open file for write"), path, PG_LOG_ERROR);
    return written;
}

bool PostgresService::writeCredential()
{
    return writeDataFile(configLoader->dbDataFilepath(), credential.toMap());
}

} // namespace tesk::core
