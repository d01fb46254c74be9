#pragma once

#include "common/extension/dbprivate.h"
#include "common/extension/extensionmanager.h"
#include "pgcluster.h"

#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

namespace testsupport {

// The real database module set up with a dbpg set-up map (pgcluster.h), and
// the clean-up thread running; for a suite's set-up. QUILLON_MODULE_DIR is
// where the test executable finds the module, and the other modules named
// beside it, each set up with its map in otherSetups (an empty one when it
// has none there).
inline tesk::Extension::ExtensionManager* startDbpgModule(const QVariantMap& setup, const QList<QString>& others = {},
                                                          const QVariantMap& otherSetups = {})
{
    auto* manager = new tesk::Extension::ExtensionManager(QList<QString>{QStringLiteral("dbpg")} + others,
                                                          QStringLiteral(QUILLON_MODULE_DIR));
    QVariantMap setups = otherSetups;
    setups.insert(QStringLiteral("dbpg"), setup);
    manager->init(setups);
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

// A suite on the real database module in a database of its own: derive as
// "class Suite : public DbpgSuite<Suite>" and name, as public static
// constexpr members, the database's prefix ("database") and the instance
// ("instance"). The suite's set-up starts the module on the test cluster, or
// leaves "manager" null when there is none; with "requireCluster" true a
// missing cluster fails the suite instead. A suite may add, public,
// "otherModules()", the modules started beside (as startDbpgModule takes
// them), and "startedDbpg()", run once the module is up.
template <typename Suite>
class DbpgSuite : public ::testing::Test
{
protected:
    static constexpr bool requireCluster = false;

    static QList<QString> otherModules() { return {}; }

    static void startedDbpg() {}

    static void SetUpTestSuite()
    {
        setup = dbpgSetup(QString::fromUtf8(Suite::database), QString::fromUtf8(Suite::instance));
        if constexpr (Suite::requireCluster) {
            ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        }
        if (setup.isEmpty())
            return;
        manager = startDbpgModule(setup, Suite::otherModules());
        Suite::startedDbpg();
    }

    static void TearDownTestSuite() { stopDbpgModule(manager); }

    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;
};

} // namespace testsupport
