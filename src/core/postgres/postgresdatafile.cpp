#include "core/postgres/postgresservice.h"

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresconstants.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMutex>

namespace tesk::core {

QVariantMap PostgresService::getCredentialMapFromDatFile()
{
    loadKeyFile();
    const QString path = sharedFirstDataFilePath();
    QVariantMap map;
    if (!readDataFile(path, map)) {
        logging(postgres::DATA_FILE_UNREADABLE, path, PG_LOG_ERROR);
        return QVariantMap();
    }
    return map;
}

bool PostgresService::loadConfigFromDataFile(PostgresConfig& config, QVariantMap& map, QString& error,
                                             QString& errorDetail, QString& filePath, bool useSharedDataFile)
{
    loadKeyFile();
    filePath = configLoader->dbDataFilepath();
    const QString shared = configLoader->sharedDbDataFilepath();
    if (useSharedDataFile && QFileInfo::exists(shared))
        filePath = shared;

    bool isObject = false;
    if (!readDataFile(filePath, map, &isObject)) {
        error = postgres::DATA_FILE_UNREADABLE;
        errorDetail = filePath;
        return false;
    }
    if (!isObject) {
        // Validation would only report a missing "host"; the cause is the key or the file.
        error = QStringLiteral("Could not load postgres's information from file");
        errorDetail = QStringLiteral("does not decrypt to a JSON object with the current key file");
        return false;
    }
    config = PostgresConfig(&map);
    QString reason;
    if (!config.loadConfig(reason)) {
        error = QStringLiteral("Could not load postgres's information from file");
        errorDetail = reason;
        return false;
    }
    return true;
}

bool PostgresService::readStoredCredential(DB_CREDENTIAL& stored)
{
    loadKeyFile();
    const QString path = configLoader->dbDataFilepath();
    QVariantMap map;
    if (!readDataFile(path, map)) {
        logging(postgres::DATA_FILE_UNREADABLE, path, PG_LOG_ERROR);
        return false;
    }
    PostgresConfig config(&map);
    QString reason;
    if (!config.loadConfig(reason)) {
        logging(QStringLiteral("Could not load postgres's information from file"), reason, PG_LOG_ERROR);
        return false;
    }
    stored = config.credential;
    return true;
}

bool PostgresService::mergeExistingConfig(QVariantMap& map)
{
    DB_CREDENTIAL merged;
    if (!readStoredCredential(merged))
        return false;

    overlayConnectionSettings(map, merged);
    map = merged.toMap();
    return true;
}

void PostgresService::overlayConnectionSettings(const QVariantMap& map, DB_CREDENTIAL& merged)
{
    // Only the connection settings; the PIN code and the flags stay as stored.
    const auto overlay = [&map](const QString& key, QString& member) {
        const QString value = map.value(key).toString();
        if (!value.isEmpty())
            member = value;
    };
    overlay(postgres::KEY_DBSERVER_DBNAME, merged.dbname);
    overlay(postgres::KEY_DBSERVER_TYPE, merged.type);
    overlay(postgres::KEY_DBSERVER_HOST, merged.host);
    overlay(postgres::KEY_DBSERVER_USER, merged.user);
    overlay(postgres::KEY_DBSERVER_PASSWORD, merged.password);
    if (map.contains(postgres::KEY_DBSERVER_PORT))
        merged.port = map.value(postgres::KEY_DBSERVER_PORT).toInt();
}

bool PostgresService::saveConfigToDataFile(const QVariantMap& map)
{
    loadKeyFile();
    if (map.isEmpty())
        return false;

    const QMutexLocker locker(&dataFileLock());
    pinCodeMismatch = false;
    QVariantMap merged = map;
    if (!mergeExistingConfig(merged)) {
        logging(QStringLiteral("Merge config failed"), QString(), PG_LOG_INFO);
        return false;
    }
    const QString storedPinCode = merged.value(postgres::KEY_DBSERVER_PIN_CODE).toString();
    const QString givenPinCode = map.value(postgres::KEY_DBSERVER_PIN_CODE).toString();
    if (storedPinCode.isEmpty() || !samePinCode(storedPinCode, givenPinCode)) {
        pinCodeMismatch = !storedPinCode.isEmpty();
        logging(QStringLiteral("Pin code verification failed"), QString(), PG_LOG_INFO);
        return false;
    }
    PostgresConfig config(&merged);
    QString reason;
    if (!config.loadConfig(reason)) {
        logging(QStringLiteral("Could not load postgres's information"), reason, PG_LOG_ERROR);
        return false;
    }
    return writeDataFile(configLoader->dbDataFilepath(), config.credential.toMap());
}

void PostgresService::updateDatFile(bool upgradeStatus, const QString& coreVersion)
{
    const QMutexLocker locker(&dataFileLock());
    ensureKeyLoaded();
    credential.upgrade_v2_status = upgradeStatus;
    if (!coreVersion.isEmpty())
        credential.core_version = coreVersion;
    writeCredential();
}

bool PostgresService::deleteNeedMigrationMark()
{
    const QMutexLocker locker(&dataFileLock());
    ensureKeyLoaded();
    credential.is_need_db_upgrade = false;
    return writeCredential();
}

bool PostgresService::getNewSharedCredential(DB_CREDENTIAL& sharedCredential, bool& sharedFileExists)
{
    sharedFileExists = true;
    const QString path = configLoader->sharedDbDataFilepath();
    if (!QFileInfo::exists(path)) {
        sharedFileExists = false;
        return true;
    }
    ensureKeyLoaded();
    QVariantMap map;
    if (!readDataFile(path, map)) {
        logging(QStringLiteral("Could not read postgres's infomation file"), path, PG_LOG_ERROR);
        return false;
    }
    PostgresConfig config(&map);
    QString reason;
    if (!config.loadConfig(reason)) {
        logging(QStringLiteral("Could not load postgres's infomation from file"), reason, PG_LOG_ERROR);
        return false;
    }
    sharedCredential = config.credential;
    return true;
}

} // namespace tesk::core
