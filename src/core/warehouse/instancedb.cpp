/*
 * Lists the registered core instances: the constructor fixes the schema and its version, init()
 * hands over to the database base, and getAllInstances() then runs one named command and turns its
 * rows into records.
 */
#include "core/warehouse/instancedb.h"

#include "core/logcategory.h"

#include "common/extension/pgdbversion.h"
#include "common/foundation/log/logger.h"

namespace tesk::core {

namespace {

const QString GET_INSTANCE_NAMES = QStringLiteral("register.getInstanceNames");

} // namespace

InstanceDb::InstanceDb()
    : tesk::sql::DbPrivate(pgdb_version::REGISTER_SCHEMA,
                           pgdb_version::schemaNameAndVersionNumMap.value(pgdb_version::REGISTER_SCHEMA))
{
}

InstanceDb::~InstanceDb() = default;

void InstanceDb::init(tesk::Extension::ExtensionManager* extensionManager)
{
    tesk::sql::DbPrivate::init(extensionManager);
}

bool InstanceDb::getAllInstances(QList<CoreInstance>& instances)
{
    QVariant result;
    QString error;
    if (!invoke(QString(GET_INSTANCE_NAMES), QVariantList(), result, error, nullptr, false)) {
        TESK_LOG(Log::ERROR, 4404, scanDbLogCategory(), QStringLiteral("Failed to get instances"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return false;
    for (const QVariant& row : rows) {
        const QVariantList columns = row.toList();
        // When each row is too short, nothing is appended and the method still returns true.
        if (columns.size() < 2)
            continue;
        // An id cell that is not a number becomes 0, and an id above 65535 keeps only its low 16
        // bits.
        instances.append(CoreInstance{quint16(columns.at(0).toUInt()), columns.at(1).toString()});
    }
    return true;
}

} // namespace tesk::core
