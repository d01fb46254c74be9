#include "core/postgres/postgresservice.h"

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresconstants.h"

#include "common/foundation/util/hashutils.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMutex>

namespace tesk::core {

bool PostgresService::readPinCodeFile(QString& path, QVariantMap& map)
{
    loadKeyFile();
    path = sharedFirstDataFilePath();
    bool isObject = false;
    // A file that does not decrypt to an object (damaged, or another key) is
    // no file without a PIN code: treating it so would let anyone set one and
    // overwrite the stored credentials with a map holding the PIN code alone.
    if (!readDataFile(path, map, &isObject) || !isObject) {
        logging(postgres::DATA_FILE_UNREADABLE, path, PG_LOG_ERROR);
        return false;
    }
    return true;
}

bool PostgresService::samePinCode(const QString& stored, const QString& given)
{
    return equalInConstantTime(stored.toUtf8(), given.toUtf8());
}

QString PostgresService::getPinCode() const
{
    return credential.pin_code;
}

bool PostgresService::insertPinCodeToDatFile(const QString& newPinCode, const QString& currentPinCode)
{
    const QMutexLocker locker(&dataFileLock());
    pinCodeMismatch = false;
    QString path;
    QVariantMap map;
    if (!readPinCodeFile(path, map))
        return false;
    const QString storedPinCode = map.value(postgres::KEY_DBSERVER_PIN_CODE).toString();
    if (!storedPinCode.isEmpty() && !samePinCode(storedPinCode, currentPinCode)) {
        pinCodeMismatch = true;
        logging(QStringLiteral("Pin code verification failed"), QString(), PG_LOG_INFO);
        return false;
    }

    // Every other key stays as read, also those the record does not know.
    map.insert(postgres::KEY_DBSERVER_PIN_CODE, newPinCode);
    if (!writeDataFile(path, map))
        return false;

    // A shared twin seeds the private file, never replaces it.
    const QString privatePath = configLoader->dbDataFilepath();
    if (path != privatePath && !QFileInfo::exists(privatePath))
        writeDataFile(privatePath, map);
    return true;
}

bool PostgresService::checkPinCodeExists()
{
    QString path;
    QVariantMap map;
    if (!readPinCodeFile(path, map))
        return false;
    return !map.value(postgres::KEY_DBSERVER_PIN_CODE).toString().isEmpty();
}

bool PostgresService::testPinCode(const QString& pinCode)
{
    pinCodeMismatch = false;
    QString path;
    QVariantMap map;
    if (!readPinCodeFile(path, map))
        return false;
    const QString storedPinCode = map.value(postgres::KEY_DBSERVER_PIN_CODE).toString();
    if (storedPinCode.isEmpty())
        return true;
    if (samePinCode(storedPinCode, pinCode))
        return true;
    pinCodeMismatch = true;
    logging(QStringLiteral("Pin code verification failed"), QString(), PG_LOG_INFO);
    return false;
}

} // namespace tesk::core
