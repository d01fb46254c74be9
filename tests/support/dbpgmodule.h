#pragma once

#include "common/extension/dbprivate.h"
#include "common/extension/extensionmanager.h"

#include <QtCore/QVariantMap>

namespace testsupport {

// The real database module set up with a dbpg set-up map (pgcluster.h), and
// the clean-up thread running; for a suite's set-up. QUILLON_MODULE_DIR is
// where the test executable finds the module, and the other modules named
// (set up with an empty map) beside it.
inline tesk::Extension::ExtensionManager* startDbpgModule(const QVariantMap& setup, const QList<QString>& others = {})
{
    auto* manager = new tesk::Extension::ExtensionManager(QList<QString>{QStringLiteral("dbpg")} + others,
                                                          QStringLiteral(QUILLON_MODULE_DIR));
    manager->init({{QStringLiteral("dbpg"), setup}});
    tesk::sql::initCleanup();
    return manager;
}

// Undoes startDbpgModule; null is accepted.
inline void stopDbpgModule(tesk::Extension::ExtensionManager*& manager)
{
    tesk::sql::deinitCleanup();
    if (manager)
        manager->deinit();
    delete manager;
    manager = nullptr;
}

} // namespace testsupport
