/*
 * Keeps the readiness record in GlobalAsset current by running one check after another on its own
 * thread. healthChecker_slot() runs checking() and then restarts a single-shot timer, while
 * notify() and coreStatusNotify() leave new settings and a pending flag for a later check to pick
 * up. With the feature enabled, checking() starts from the last published record, refreshes the
 * parts, database and queue fields, recounts the engines only when the flag is set, and publishes
 * the whole record at the end. configLock guards the two settings maps.
 */
#include "core/status/healthchecker.h"

#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"

#include "common/foundation/log/logger.h"
#include "rest/healthchecksettings.h"

#include <mutex>

namespace tesk::core {

namespace {

constexpr int CHECK_INTERVAL_MS = 5000;
constexpr int DEFAULT_SCAN_QUEUE_THRESHOLD = 100;

// A missing or unconvertible value counts as enabled; only a value that converts to false turns
// the feature off.
bool isFeatureDisabled(const QVariantMap& healthCheckConfig)
{
    const auto it = healthCheckConfig.constFind(rest::healthchecksetting::ENABLE_FEATURE);
    return it != healthCheckConfig.cend() && it->canConvert<bool>() && !it->toBool();
}

QStringList requiredEngines(const QVariantMap& healthCheckConfig)
{
    const QVariant value = healthCheckConfig.value(rest::healthchecksetting::REQUIRED_ENGINES);
    if (!value.isValid() || !value.canConvert<QVariantList>())
        return {};
    QStringList engines = value.toStringList();
    engines.removeAll(QString());
    return engines;
}

} // namespace

HealthChecker::HealthChecker(GlobalAsset* globalAsset, rest::ConfigDb* configDb, CoreStatusManager* statusManager)
    : globalAsset(globalAsset)
    , configDb(configDb)
    , statusManager(statusManager)
{
    // A child would need the parent's thread at construction; the timer
    // follows the checker there instead.
    checkTimer.moveToThread(this);
    // Single shot, because a repeating timer would not wait for the check to end, and a slow
    // database test would eat into the pause.
    checkTimer.setSingleShot(true);
    checkTimer.setInterval(CHECK_INTERVAL_MS);
    connect(&checkTimer, &QTimer::timeout, this, &HealthChecker::healthChecker_slot, Qt::QueuedConnection);
    // Queued, since notify() emits while it holds configLock: a direct call would run the check on
    // the notifying thread and block on that lock in getConfig().
    connect(this, &HealthChecker::modifyHealthCheckConfig_signal, this, &HealthChecker::healthChecker_slot,
            Qt::QueuedConnection);
}

HealthChecker::~HealthChecker() = default;

void HealthChecker::init()
{
    healthChecker_slot();
}

void HealthChecker::addPart(const QString& key, std::function<bool()> check)
{
    parts.append({key, std::move(check)});
}

void HealthChecker::healthChecker_slot()
{
    checking();
    // The parts' outages are logged by their checks, feature or not.
    if (periodicCheck || !parts.isEmpty())
        checkTimer.start();
}

void HealthChecker::deinit()
{
    if (checkTimer.isActive())
        checkTimer.stop();
}

void HealthChecker::notify(const QString& key, const QVariantMap& value)
{
    if (key == HEALTHCHECK_CONFIGURATION_KEY) {
        std::unique_lock locker(configLock);
        healthCheckConfig = value;
        engineCheckPending = true;
        if (!periodicCheck)
            Q_EMIT modifyHealthCheckConfig_signal();
    } else if (key == SCAN_CONFIGURATION_KEY) {
        std::unique_lock locker(configLock);
        scanConfig = value;
    }
}

QList<QString> HealthChecker::registerFor()
{
    return {HEALTHCHECK_CONFIGURATION_KEY, SCAN_CONFIGURATION_KEY};
}

// Does not wake the checker: the flag waits for the next check with the feature enabled, so
// several engine changes within one period cost one recount.
void HealthChecker::coreStatusNotify(const QString& name)
{
    if (name == SET_ENGINE_STATUS_NOTIFY)
        engineCheckPending = true;
}

QList<QString> HealthChecker::coreStatusRegisterFor()
{
    return {SET_ENGINE_STATUS_NOTIFY};
}

void HealthChecker::getConfig(QVariantMap& healthCheck, QVariantMap& scan) const
{
    std::shared_lock locker(configLock);
    healthCheck = healthCheckConfig;
    scan = scanConfig;
}

bool HealthChecker::checkDatabaseConnection()
{
    return configDb->testDbConnection();
}

void HealthChecker::checking()
{
    TESK_LOG(Log::DEBUG, 4714, workflowLogCategory(), QStringLiteral("Checking core information periodically for readyz"));
    // Starting from the published record keeps the engine fields when no recount is due, and
    // everything but the parts and "enabled" when the feature is off.
    HealthCheckStruct record = globalAsset->getHealthCheckStatus();
    QVariantMap healthCheck;
    QVariantMap scan;
    getConfig(healthCheck, scan);
    checkParts(record);

    if (isFeatureDisabled(healthCheck)) {
        TESK_LOG(Log::DEBUG, 4715, workflowLogCategory(), QStringLiteral("Health check feature is disabled"));
        record.enabled = false;
        globalAsset->updateHealthCheckStatus(record);
        stopPeriodicCheck();
        return;
    }

    periodicCheck = true;
    record.enabled = true;
    const auto threshold =
        qint8(healthCheck.value(rest::healthchecksetting::SCAN_QUEUE, DEFAULT_SCAN_QUEUE_THRESHOLD).toInt());
    const int engineMinimum = healthCheck.value(rest::healthchecksetting::NUMBER_ACTIVE_AV_ENGINES, 0).toInt();
    const QStringList required = requiredEngines(healthCheck);

    record.database = checkDatabaseConnection();
    checkScanQueue(scan, threshold, record);

    // exchange() clears the flag before the engines are read, so a status change that arrives
    // during the count sets it again and is handled by the next check.
    if (engineCheckPending.exchange(false)) {
        int activeAvCount = 0;
        QMap<QString, EngineHealthCheckStruct> engineMap;
        checkEngines(required, activeAvCount, engineMap);
        record.activeEnginesThreshold = engineMinimum;
        record.activeEnginesOk = activeAvCount >= engineMinimum;
        record.engines = engineMap.values();
    }
    globalAsset->updateHealthCheckStatus(record);
}

void HealthChecker::checkParts(HealthCheckStruct& record) const
{
    record.parts.clear();
    for (const auto& [key, check] : parts)
        record.parts.append(PartHealthCheckStruct{key, check()});
}

void HealthChecker::stopPeriodicCheck()
{
    // notify() tests periodicCheck under the same lock: a change stored
    // before this point is read here, one stored after it sees periodic
    // checking off and asks for a check itself.
    std::unique_lock locker(configLock);
    // True here means the feature was enabled again while the check ran; healthChecker_slot() then
    // restarts the timer and the new settings are applied one period later.
    periodicCheck = !isFeatureDisabled(healthCheckConfig);
}

void HealthChecker::checkScanQueue(const QVariantMap& scan, qint8 threshold, HealthCheckStruct& record) const
{
    record.maxNumberInQueue = scan.value(MAX_QUEUE_PER_AGENT).toUInt();
    record.numberInQueue = statusManager->getScanQueueInformation();
    record.scanQueueThreshold = threshold;
    // A capacity of 0, which is also what a missing setting gives, is never ready and is tested
    // first to avoid the division. With a capacity of 50 and a threshold of 50, 25 queued scans
    // make 50 percent and pass, 26 make 52 percent and fail.
    record.scanQueueOk = record.maxNumberInQueue != 0
                         && float(threshold) >= float(record.numberInQueue) / float(record.maxNumberInQueue) * 100.0f;
}

void HealthChecker::checkEngines(const QStringList& required, int& activeAvCount,
                                 QMap<QString, EngineHealthCheckStruct>& engineMap) const
{
    activeAvCount = int(statusManager->getEngineStatus(quint32(AV_ENGINE)).size());
    const QList<QString> onlineIds = statusManager->getOnlineEngineIds();
    for (const QString& engineId : required)
        engineMap.insert(engineId, EngineHealthCheckStruct{engineId, true, isInOnlineEngineList(engineId, onlineIds)});
}

bool HealthChecker::isInOnlineEngineList(const QString& engineId, const QList<QString>& onlineIds)
{
    // Only the required id is lowered, the online ids are compared as they are: "Ab" matches "ab"
    // and "ab_1" but not "abc_1".
    const QString name = engineId.toLower();
    const QString prefix = name + QLatin1Char('_');
    for (const QString& id : onlineIds) {
        if (id == name || id.startsWith(prefix))
            return true;
    }
    return false;
}

} // namespace tesk::core
