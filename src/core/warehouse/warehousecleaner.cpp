/*
 * Applies the configured retention to the statistics warehouse. A configuration change travels
 * from notify() through a queued signal to the range slot, which hands the range to the database
 * base class and starts or stops the reminder timer. The timer re-arms the base's clean-up, which
 * calls doCleanup() with a cut-off point, and the result decides whether the same pass is tried
 * again.
 */
#include "core/warehouse/warehousecleaner.h"

#include "common/extension/outage.h"
#include "core/config/coreconfigpaths.h"
#include "core/scandb/coredbprivate.h"
#include "core/warehouse/corewarehouse.h"
#include "core/warehouse/warehouselog.h"

#include "common/extension/dwpgwire.h"
#include "common/foundation/log/logger.h"

#include <limits>

namespace tesk::core {

namespace {

const QString STAT_CLEANUP_RANGE_KEY = QStringLiteral("cleanuprange");
constexpr int WAREHOUSE_REMINDER_MS = 3600000;
constexpr int WAREHOUSE_CLEANUP_TICK_MS = 500;
// Hours of aggregates the warehouse deletes at most per call.
constexpr int WAREHOUSE_CLEANUP_LIMIT = 24;

} // namespace

Warehouse::Warehouse(tesk::ServiceRegistry* registry, CoreWareHouse* wareHouse, bool noCleanup)
    : sql::DbPrivate(QStringLiteral("warehouse"), 3)
    , wareHouse(wareHouse)
    , registry(registry)
    , noCleanup(noCleanup)
    , reminderIntervalMs(WAREHOUSE_REMINDER_MS)
{
    if (!noCleanup)
        connect(&reminderTimer, &QTimer::timeout, this, &Warehouse::remindCleanup_slot);
    // Queued because notify() may run on another thread, while a QTimer may only be started and
    // stopped on its own.
    connect(this, &Warehouse::modifyCleanupRange_signal, this, &Warehouse::setCleanupRange_slot,
            Qt::QueuedConnection);
}

Warehouse::~Warehouse()
{
    // doCleanup() of this class must not run once it is gone.
    stopCleanup();
}

void Warehouse::init()
{
    if (!noCleanup)
        registerCleanup(WAREHOUSE_CLEANUP_TICK_MS);
}

QList<QString> Warehouse::registerFor()
{
    return {STAT_SETTING_CONFIG_PATH};
}

void Warehouse::notify(const QString& path, const QVariantMap& configuration)
{
    if (path != STAT_SETTING_CONFIG_PATH)
        return;
    Q_EMIT modifyCleanupRange_signal(configuration.value(STAT_CLEANUP_RANGE_KEY).toDouble());
}

void Warehouse::setCleanupRange_slot(double hours)
{
    // -1 switches retention off; it stays for 0, for negative hours and for NaN, which fails the
    // comparison below.
    qint64 range = -1;
    if (hours > 0.0) {
        reminderTimer.start(reminderIntervalMs);
        // A number of hours beyond 64 bits reaches before the epoch all the same.
        const qint64 whole = hours >= 9.0e18 ? std::numeric_limits<qint64>::max() : qint64(hours);
        range = hoursToMs(whole);
    } else {
        reminderTimer.stop();
    }
    setCleanupRange(range);
}

void Warehouse::remindCleanup_slot()
{
    remindCleanup();
}

bool Warehouse::doCleanup(qint64 point)
{
    TESK_LOG(Log::DEBUG, 4839, warehouseLogCategory(), QStringLiteral("Start cleaning up warehouse"),
             Log::createLogParameter(QStringLiteral("in_start_point"), QString::number(point)));
    // One successful call ends the pass, so a backlog shrinks by up to 24 hours of aggregates per
    // pass: 240 hours need at least ten.
    const QVariantMap input{{dwpg::key::startMsec(), qint64(point)}, {dwpg::key::limit(), WAREHOUSE_CLEANUP_LIMIT}};
    QVariant output;
    QString error;
    // The warehouse reports success as true, while the caller expects true for a failure, so the
    // result is turned round here.
    if (wareHouse->cleanupWarehouse(input, output, error))
        return false;
    // The warehouse lives on the database's server.
    TESK_LOG(Extension::besideDatabaseOutage(Log::WARNING), 4840, warehouseLogCategory(),
             QStringLiteral("Could not clean up warehouse database"),
             Log::createLogParameter(QStringLiteral("error"), error));
    return true;
}

} // namespace tesk::core
