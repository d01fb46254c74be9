#pragma once

#include <QtCore/QString>

namespace tesk::dbpg {
class PgConnection;
}

namespace tesk::dwpg {

// The warehouse schema version this module writes and reads.
constexpr int WarehouseSchemaVersion = 3;

// Applies the warehouse's schema files (src/modules/dwpg/sql/) in one
// transaction under the lock the database module's installer takes, so
// several installers, also in other processes, may run at once; records
// version 3 for the instance unless a version is stored for it, and its
// refresh position unless it has one. The instance must be registered
// (register.instance) under instanceName. Idempotent. Blocking; the caller
// holds the connection alone. Returns the instance id, or -1 with the
// reason in error. For the module's set-up and for the upgrade tool.
int installWarehouse(dbpg::PgConnection& connection, const QString& instanceName, QString* error);

} // namespace tesk::dwpg
