/*
 * Starts the database part shared by the core's stores and does the hour arithmetic behind their
 * retention. init() finds both services, binds the database layer, stores the instance name and
 * mode, and calls one mode hook last, so an overridden hook can already rely on the bound layer
 * and on both fields.
 */
#include "core/scandb/coredbprivate.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"

#include <algorithm>
#include <limits>

namespace tesk::core {

namespace {

// How often an armed retention clean-up runs one batch.
constexpr int CORE_DB_CLEANUP_INTERVAL_MS = 500;

constexpr qint64 MS_PER_HOUR = 3600000;

} // namespace

qint64 hoursToMs(qint64 hours)
{
    // Clamping before multiplying matters because signed overflow is undefined. The bound is
    // 2562047788015 hours; 3 hours pass unchanged and give 10800000 ms.
    constexpr qint64 longest = std::numeric_limits<qint64>::max() / MS_PER_HOUR;
    return std::clamp(hours, -longest, longest) * MS_PER_HOUR;
}

bool cutoffAfterEpoch(qint64 hours, qint64 nowMs)
{
    // Rejects what the multiplication below could not hold, so the two lines must keep this order.
    if (hours < 0 || hours > std::numeric_limits<qint64>::max() / MS_PER_HOUR)
        return false;
    // Strictly less: with nowMs at 7200000, 1 hour gives true, while 2 hours would land exactly on
    // the epoch and give false.
    return hours * MS_PER_HOUR < nowMs;
}

CoreDbPrivate::CoreDbPrivate(const QString& schemaName, int expectedVersion)
    : sql::DbPrivate(schemaName, expectedVersion)
{
}

CoreDbPrivate::~CoreDbPrivate() = default;

void CoreDbPrivate::init(ServiceRegistry* registry)
{
    auto* const manager = registry->get<Extension::ExtensionManager>();
    auto* const config = registry->get<CoreConfigLoader>();
    // If both services are missing, the message names the extension manager.
    if (!manager || !config)
        throw Exception(QStringLiteral("Cannot initialise the database of schema \"%1\": the %2 is not registered")
                            .arg(schemaName,
                                 manager ? QStringLiteral("core configuration") : QStringLiteral("extension manager")),
                        0);
    sql::DbPrivate::init(manager);
    instanceName = config->getInstanceName();
    dbMode = dbModeType(config->getDBMode());
    if (dbMode == DbModeType::Impersistent)
        handleNonPersistent();
    else
        handleStandalone();
}

void CoreDbPrivate::handleStandalone()
{
    registerCleanup(CORE_DB_CLEANUP_INTERVAL_MS);
}

void CoreDbPrivate::handleNonPersistent()
{
}

QString CoreDbPrivate::getInstanceName() const
{
    return instanceName;
}

bool CoreDbPrivate::isCoreDbModeMatch(DbModeType mode) const
{
    return dbMode == mode;
}

} // namespace tesk::core
