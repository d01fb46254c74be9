#include "core/postgres/postgresconfigvalidator.h"

#include "core/postgres/postgresconstants.h"

#include "common/foundation/exception.h"

namespace tesk::core {

PostgresConfigValidator::PostgresConfigValidator(const QVariantMap* source, const QMap<QString, QString>& keyTable)
    : m_source(source)
    , m_validatedKeys(keyTable.values())
    , m_emptyAllowedKeys{postgres::KEY_DBSERVER_DBNAME,
                         postgres::KEY_IS_NEED_UPGRADE,
                         postgres::KEY_DBSERVER_PRIVATE_PASSWORD,
                         postgres::KEY_DBSERVER_INSTANCE_NAME,
                         postgres::KEY_UPGRADE_V2_STATUS,
                         postgres::KEY_DBSERVER_PG_DATA_PATH,
                         postgres::KEY_DBSERVER_PIN_CODE,
                         postgres::KEY_DBSERVER_DEPLOYMENT_ID,
                         postgres::KEY_DBSERVER_CORE_VERSION,
                         postgres::KEY_DBSERVER_PRIVATE_USERNAME,
                         postgres::KEY_DBSERVER_RETAIN_PRIVATE_USER}
{ }

void PostgresConfigValidator::validate() const
{
    for (const QString& key : m_validatedKeys) {
        const QString value = m_source ? m_source->value(key).toString() : QString();
        if (value.isEmpty() && !m_emptyAllowedKeys.contains(key))
            throw Exception(QStringLiteral("%1 is empty").arg(key), 0);
        if (key == postgres::KEY_DBSERVER_TYPE && !postgres::VALID_DB_TYPES.contains(value))
            throw Exception(QStringLiteral("%1 is invalid").arg(key), 0);
    }
}

} // namespace tesk::core
