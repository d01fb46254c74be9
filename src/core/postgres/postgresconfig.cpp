#include "core/postgres/postgresconfig.h"

#include "core/postgres/postgresconfigvalidator.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresexception.h"

#include "common/foundation/exception.h"

namespace tesk::core {

PostgresConfig::PostgresConfig(QVariantMap* source)
    : source(source)
{
    // "db_connection" is left out on purpose: the start-up takes it from the
    // configuration file, never from the data file.
    for (const QString& key :
         {postgres::KEY_DBSERVER_TYPE, postgres::KEY_DBSERVER_HOST, postgres::KEY_DBSERVER_PORT,
          postgres::KEY_DBSERVER_USER, postgres::KEY_DBSERVER_PASSWORD, postgres::KEY_DBSERVER_DBNAME,
          postgres::KEY_IS_NEED_UPGRADE, postgres::KEY_UPGRADE_V2_STATUS, postgres::KEY_DBSERVER_INSTANCE_NAME,
          postgres::KEY_DBSERVER_PRIVATE_PASSWORD, postgres::KEY_DBSERVER_PIN_CODE,
          postgres::KEY_DBSERVER_DEPLOYMENT_ID, postgres::KEY_DBSERVER_CORE_VERSION,
          postgres::KEY_DBSERVER_PG_DATA_PATH, postgres::KEY_DBSERVER_PRIVATE_USERNAME,
          postgres::KEY_DBSERVER_RETAIN_PRIVATE_USER})
        keyTable.insert(key, key);
}

void PostgresConfig::validateConfig() const
{
    try {
        PostgresConfigValidator(source, keyTable).validate();
    } catch (const Exception& e) {
        throw PostgresException(0, QStringLiteral("config file is invalid, %1").arg(e.message()));
    }
}

QVariant PostgresConfig::value(const QString& key) const
{
    return source ? source->value(keyTable.value(key)) : QVariant();
}

bool PostgresConfig::loadConfig(QString& error)
{
    try {
        validateConfig();
    } catch (const PostgresException& e) {
        error = e.message();
        return false;
    }

    credential.type = value(postgres::KEY_DBSERVER_TYPE).toString();
    credential.host = value(postgres::KEY_DBSERVER_HOST).toString();
    credential.user = value(postgres::KEY_DBSERVER_USER).toString();
    credential.password = value(postgres::KEY_DBSERVER_PASSWORD).toString();
    credential.port = value(postgres::KEY_DBSERVER_PORT).toInt();

    credential.dbname = value(postgres::KEY_DBSERVER_DBNAME).toString();
    credential.pin_code = value(postgres::KEY_DBSERVER_PIN_CODE).toString();
    credential.instance_name = value(postgres::KEY_DBSERVER_INSTANCE_NAME).toString();
    credential.deployment_id = value(postgres::KEY_DBSERVER_DEPLOYMENT_ID).toString();
    credential.core_version = value(postgres::KEY_DBSERVER_CORE_VERSION).toString();
    credential.is_need_db_upgrade = value(postgres::KEY_IS_NEED_UPGRADE).toBool();
    credential.upgrade_v2_status = value(postgres::KEY_UPGRADE_V2_STATUS).toBool();
    const QVariant pgDataPath = value(postgres::KEY_DBSERVER_PG_DATA_PATH);
    credential.pg_data_path = pgDataPath.isValid() ? pgDataPath.toString() : postgres::DEFAULT_PG_PATH;

    // The stored private password is kept whatever the user name holds: the
    // start-up generates one only when none is stored, and every start would
    // otherwise replace the password the database knows. A private user name
    // counts only together with a password.
    const QString privatePassword = value(postgres::KEY_DBSERVER_PRIVATE_PASSWORD).toString();
    if (!privatePassword.isEmpty()) {
        credential.private_password = privatePassword;
        const QString privateUsername = value(postgres::KEY_DBSERVER_PRIVATE_USERNAME).toString();
        if (!privateUsername.isEmpty())
            credential.private_username = privateUsername;
    }

    credential.retain_private_user = value(postgres::KEY_DBSERVER_RETAIN_PRIVATE_USER).toBool();
    return true;
}

} // namespace tesk::core
