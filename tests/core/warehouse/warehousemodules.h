#pragma once

#include "common/extension/extensionmanager.h"
#include "core/owninstance.h"
#include "support/pgcluster.h"

namespace testsupport {

// The real database and statistics-warehouse modules in a database of the
// suite's own, as the core instance id; sql (when given) runs before they
// start. Fills setup; undo with stopWarehouseModules.
inline tesk::Extension::ExtensionManager* startWarehouseModules(const QString& database, const QString& core, int id,
                                                                QVariantMap& setup, const QString& sql = QString())
{
    tesk::Extension::ExtensionManager* bootstrap = nullptr;
    startDbpgAsInstance(database, core, id, setup, bootstrap);
    stopDbpgModule(bootstrap);
    if (!sql.isEmpty())
        runSql(setup, sql);
    auto* manager = new tesk::Extension::ExtensionManager(QList<QString>{QStringLiteral("dbpg"), QStringLiteral("dwpg")},
                                                          QStringLiteral(QUILLON_MODULE_DIR));
    manager->init({{QStringLiteral("dbpg"), setup}, {QStringLiteral("dwpg"), setup}});
    return manager;
}

// Null is accepted.
inline void stopWarehouseModules(tesk::Extension::ExtensionManager*& manager)
{
    if (manager)
        manager->deinit();
    delete manager;
    manager = nullptr;
}

} // namespace testsupport
