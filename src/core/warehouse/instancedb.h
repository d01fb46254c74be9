#pragma once

#include "common/extension/dbprivate.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

namespace tesk::core {

// One core instance registered in the database.
struct CoreInstance
{
    quint16 id = 0;
    QString name;
};

// The core instances registered in a database several cores may share. Only
// reads, through the database command "register.getInstanceNames"; keeps
// nothing in memory. init() once, then any thread, also at once.
class InstanceDb : public QObject, public tesk::sql::DbPrivate
{
    Q_OBJECT

public:
    InstanceDb();
    ~InstanceDb() override;

    // The database base's init for the schema "register" at version 1; throws what it throws.
    void init(tesk::Extension::ExtensionManager* extensionManager) override;

    // Appends one record per registered instance, in the command's order;
    // rows of fewer than two columns are skipped. False when the command
    // failed (logged as ERROR 4404 under "core.db") or returned no row
    // (nothing logged); instances is then unchanged.
    bool getAllInstances(QList<CoreInstance>& instances);
};

} // namespace tesk::core
