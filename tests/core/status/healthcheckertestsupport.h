#pragma once

// The health checker's test access and the services it runs on: the status
// manager, the global state, and a configuration store on a database module
// of the fixture's own.

#include "core/status/healthchecker.h"

#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "statustestsupport.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/globalasset.h"
#include "rest/configdb.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>
#include <utility>

namespace tesk::core {

class HealthCheckerTestAccess
{
public:
    static void setInterval(HealthChecker& checker, int milliseconds) { checker.checkTimer.setInterval(milliseconds); }

    // One check as the timer runs it, on the checker's thread; returns once
    // it has ended.
    static void check(HealthChecker& checker)
    {
        QMetaObject::invokeMethod(&checker, [&checker] { checker.healthChecker_slot(); },
                                  Qt::BlockingQueuedConnection);
    }

    static bool timerActive(HealthChecker& checker)
    {
        bool active = false;
        QMetaObject::invokeMethod(&checker, [&] { active = checker.checkTimer.isActive(); },
                                  Qt::BlockingQueuedConnection);
        return active;
    }

    // A check found the feature disabled; then the settings changed before
    // it left periodic checking off. Whether it stays on.
    static bool periodicAfterChangeDuringCheck(HealthChecker& checker, const QVariantMap& change)
    {
        checker.periodicCheck = true;
        checker.notify(HEALTHCHECK_CONFIGURATION_KEY, change);
        checker.stopPeriodicCheck();
        return checker.periodicCheck;
    }
};

} // namespace tesk::core

namespace statustest {

// A period no test waits for.
constexpr int NEVER_MS = 3600 * 1000;

// The status manager, the global state, and a configuration store on a
// database module set up on the given server.
class HealthCheckerFixture
{
public:
    explicit HealthCheckerFixture(const QVariantMap& setup)
        : manager(std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{QStringLiteral("dbpg")},
                                                                      QStringLiteral(QUILLON_MODULE_DIR)))
    {
        manager->init({{QStringLiteral("dbpg"), setup}});
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager.get());
    }

    ~HealthCheckerFixture()
    {
        if (checker)
            checker->waitForeverForQuit();
        checker.reset();
        manager->deinit();
        store.reset();
        manager.reset();
    }

    // Registers the checker as the core does, with the parts, and starts it;
    // returns once its first check has ended.
    void startChecker(int intervalMs = NEVER_MS)
    {
        checker = std::make_unique<tesk::core::HealthChecker>(&asset, store.get(), &status);
        for (const auto& [key, check] : parts)
            checker->addPart(key, check);
        tesk::core::HealthCheckerTestAccess::setInterval(*checker, intervalMs);
        store->addListener(checker.get());
        status.addListener(checker.get());
        checker->start();
        if (intervalMs == NEVER_MS)
            tesk::core::HealthCheckerTestAccess::check(*checker);
    }

    void setQueued(quint32 count) { statustest::setQueued(status, count); }

    void configure(const QVariantMap& healthCheck, const QVariantMap& scan = {})
    {
        store->setConfigurationWithoutSavingDb(tesk::core::HEALTHCHECK_CONFIGURATION_KEY, healthCheck);
        store->setConfigurationWithoutSavingDb(tesk::core::SCAN_CONFIGURATION_KEY, scan);
    }

    tesk::HealthCheckStruct check()
    {
        tesk::core::HealthCheckerTestAccess::check(*checker);
        return asset.getHealthCheckStatus();
    }

    // The deployment's parts startChecker() gives the checker.
    QList<std::pair<QString, std::function<bool()>>> parts;
    tesk::GlobalAsset asset;
    tesk::core::CoreStatusManager status;
    std::unique_ptr<tesk::Extension::ExtensionManager> manager;
    std::unique_ptr<tesk::rest::ConfigDb> store;
    std::unique_ptr<tesk::core::HealthChecker> checker;
};

} // namespace statustest
